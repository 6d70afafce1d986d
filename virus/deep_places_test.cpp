// A remedy in a deep directory after a level of its path moved: whether the
// path is short enough to be looked at whole before every change or deep
// enough to be watched, and whichever level moved, above the depth the
// watching starts from or below it, the remedy finds it and changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/services/services.h"
#include "testing/in_process.h"
#include "testing/sample.h"
#include "testing/seam.h"
#include "testing/transcript.h"
#include "testing/tree.h"

namespace {

using namespace testing_support;

constexpr std::size_t Whole = host::PlacesLookedAtWhole;

// "d/d/d" for three levels.
std::string Levels(std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += i == 0 ? "d" : "/d";
  return path;
}

// The lines of the walk entering each of count levels named D.
std::string Entered(std::size_t count) {
  std::string lines, shown = "C:";
  for (std::size_t i = 0; i < count; ++i) {
    shown += "\\D";
    lines += shown + "\n";
  }
  return lines;
}

struct DeepCase {
  const char* title;
  std::size_t depth;  // levels below the root down to the two infected files
  std::size_t moved;  // the level moved, from 1 at the top
  bool symlink;       // a symlink to it put in its place
};

void PrintTo(const DeepCase& c, std::ostream* out) {
  *out << c.title;
}

class DeepLevelMoved : public ::testing::TestWithParam<DeepCase> {};

// The first heal found the whole path in place; the level moves during it.
TEST_P(DeepLevelMoved, BetweenTwoHealsTheSecondStops) {
  const DeepCase& c = GetParam();
  TempTree tree;
  std::string first = ProgramBytes(3000, 27);
  std::string infected = InfectedCopy(ProgramBytes(2800, 28));
  std::string bottom = Levels(c.depth);
  tree.File(bottom + "/a.com", InfectedCopy(first));
  tree.File(bottom + "/b.com", infected);
  std::string level = tree / Levels(c.moved);
  std::string aside = level + "x";
  RunResult run;
  {
    Seam seam("ftruncate", 1, [&] {
      if (::rename(level.c_str(), aside.c_str()) != 0) return EIO;
      return !c.symlink || ::symlink(aside.c_str(), level.c_str()) == 0 ? 0 : EIO;
    });
    run = RunInProcess({"C:"}, tree.Path());
  }
  EXPECT_EQ(
      run.out,
      Crlf(Banner + "C:\\\n" + Entered(c.depth) + Field("A.COM") + Infected +
           Healed(FirstThree(first)) + Field("B.COM") + Infected +
           "  Not healed: its directory has moved since the walk entered it.\n\n" +
           "2 files found.\n2 were infected with the `1701 virus'.\n1 were healed.\n" + Reboot));
  EXPECT_EQ(run.status, 2);
  std::string moved = aside + bottom.substr(Levels(c.moved).size());
  EXPECT_EQ(ReadBytes(moved + "/a.com"), first);
  EXPECT_EQ(ReadBytes(moved + "/b.com"), infected);
}

INSTANTIATE_TEST_SUITE_P(
    Depths, DeepLevelMoved,
    ::testing::Values(DeepCase{"LookedAtWholeTopRenamed", Whole, 1, false},
                      DeepCase{"LookedAtWholeBottomSymlinked", Whole, Whole, true},
                      DeepCase{"JustWatchedBottomRenamed", Whole + 1, Whole + 1, false},
                      DeepCase{"WatchedAboveTheLimitRenamed", Whole + 8, 3, false},
                      DeepCase{"WatchedAboveTheLimitSymlinked", Whole + 8, Whole, true},
                      DeepCase{"WatchedBelowTheLimitRenamed", Whole + 8, Whole + 4, false},
                      DeepCase{"WatchedBelowTheLimitSymlinked", Whole + 8, Whole + 8, true}),
    [](const ::testing::TestParamInfo<DeepCase>& param) { return std::string(param.param.title); });

// The top level is swapped for a symlink to it while the walk heals deep; the
// heal after it, in a shallow directory, finds the swap, and so does the next
// one, deep again in another branch, though the swap's notice came while the
// path was shallow.
TEST(DeepPlaces, AMoveFoundWhileThePathWasShallowStopsTheNextDeepHeal) {
  TempTree tree;
  std::string first = ProgramBytes(3000, 29);
  std::string infected = InfectedCopy(ProgramBytes(2800, 31));
  std::string deep = Levels(Whole + 4);
  tree.File("top/a/" + deep + "/a.com", InfectedCopy(first));
  tree.File("top/b/b.com", infected);
  tree.File("top/c/" + deep + "/c.com", infected);
  std::string level = tree / "top";
  std::string aside = tree / "moved";
  RunResult run;
  {
    Seam seam("ftruncate", 1, [&] {
      if (::rename(level.c_str(), aside.c_str()) != 0) return EIO;
      return ::symlink(aside.c_str(), level.c_str()) == 0 ? 0 : EIO;
    });
    run = RunInProcess({"C:"}, tree.Path());
  }
  const std::string refused =
      Infected + "  Not healed: its directory has moved since the walk entered it.\n";
  for (const std::string& expected :
       {Field("A.COM") + Infected + Healed(FirstThree(first)),
        "C:\\TOP\\B\n" + Field("B.COM") + refused, Field("C.COM") + refused,
        std::string("3 files found.\n3 were infected with the `1701 virus'.\n1 were healed.\n")}) {
    EXPECT_NE(run.out.find(Crlf(expected)), std::string::npos) << expected << "\n" << run.out;
  }
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(ReadBytes(aside + "/a/" + deep + "/a.com"), first);
  EXPECT_EQ(ReadBytes(aside + "/b/b.com"), infected);
  EXPECT_EQ(ReadBytes(aside + "/c/" + deep + "/c.com"), infected);
}

}  // namespace
