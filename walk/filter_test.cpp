// The globs of --exclude, --exclude-dir and --include, against the C
// library's fnmatch with case folded and backslash as a plain character.
#include "walk/filter.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// A case holds no expected result, since the test asks fnmatch for it; a new row therefore needs
// only a glob and a text.
struct GlobCase {
  const char* glob;
  const char* text;
};

class Globs : public ::testing::TestWithParam<GlobCase> {};

TEST_P(Globs, MatchAsFnmatchDoes) {
  std::string glob = GetParam().glob;
  std::string text = GetParam().text;
  // "/" stands for "\" in a glob; fnmatch is given the glob with it put so.
  std::string oracle = glob;
  // Only the glob is rewritten, so a case's text must spell its separators "\": MatchesGlob folds
  // a "/" there too, fnmatch does not.
  for (char& c : oracle) {
    if (c == '/') c = '\\';
  }
  // Without FNM_NOESCAPE the "\*" in "C:\*" would mean a literal star. Any nonzero answer, an
  // error included, counts as no match.
  bool expected = ::fnmatch(oracle.c_str(), text.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) == 0;
  EXPECT_EQ(MatchesGlob(glob, text), expected) << glob << " against " << text;
}

// "a*a*a*a*b" makes the last star retry to the end of the text and fail. "[abc" has no closing
// "]", so its "[" is matched literally. "?" takes one byte, so "?.COM" fails on the two-byte
// letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, Globs,
    ::testing::Values(
        GlobCase{"GAME.COM", "GAME.COM"}, GlobCase{"game.com", "GAME.COM"},
        GlobCase{"game.co", "GAME.COM"}, GlobCase{"*", ""}, GlobCase{"?", ""},
        GlobCase{"*.COM", "C:\\GAMES\\X.COM"}, GlobCase{"C:\\*", "C:\\GAMES\\OLD\\X.COM"},
        GlobCase{"C:/games/*", "C:\\GAMES\\OLD\\X.COM"},
        GlobCase{"C:\\GAMES\\?.COM", "C:\\GAMES\\X.COM"},
        GlobCase{"C:\\GAMES\\?.COM", "C:\\GAMES\\XY.COM"},
        GlobCase{"*\\OLD\\*", "C:\\GAMES\\OLD\\X.COM"}, GlobCase{"*\\OLD\\*", "C:\\OLD"},
        GlobCase{"*a*b*c", "xaybzc"}, GlobCase{"*a*b*c", "xaybzcd"}, GlobCase{"**.com", "A.COM"},
        GlobCase{"*.com*", "A.COM"}, GlobCase{"a*a*a*a*b", "aaaaaaaaaaaaaaaa"},
        GlobCase{"[abc].COM", "B.COM"}, GlobCase{"[a-c]*", "D.COM"}, GlobCase{"[!a-c]*", "D.COM"},
        GlobCase{"[^a-c]*", "B.COM"}, GlobCase{"[]]", "]"}, GlobCase{"[!]]", "]"},
        GlobCase{"[a-]", "-"}, GlobCase{"[", "["}, GlobCase{"[abc", "[abc"}, GlobCase{"a[", "A["},
        GlobCase{"x[0-9][0-9]", "X42"}, GlobCase{"x[0-9][0-9]", "X4A"},
        GlobCase{"\xc3\xa4*", "\xc3\xa4.COM"}, GlobCase{"?.COM", "\xc3\xa4.COM"},
        GlobCase{"C:\\", "C:\\"}, GlobCase{"c:\\*\\", "C:\\A\\"}));

}  // namespace
