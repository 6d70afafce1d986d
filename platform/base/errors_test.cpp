// The platform's error: set as parts, read as parts or as one line of words,
// each thread its own.
#include "platform/base/errors.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Errors, TheWordsAreMadeFromThePartsOfTheLastFailureSet) {
  struct Case {
    host::Failure set;
    const char* text;
  } cases[] = {
      {{ErrorDamaged, "the volume is damaged", "its FAT copies differ"},
       "the volume is damaged: its FAT copies differ"},
      {{ErrorReadOnly, "", "the drive is read-only"}, "the drive is read-only"},
      {{ErrorNotAllowed, "the image cannot be written here", "the drive is read-only"},
       "the image cannot be written here: the drive is read-only"},
  };
  for (const Case& c : cases) {
    // The words asked for before the failure is set are never the ones after.
    EXPECT_STRNE(DosErrorText(), c.text);
    EXPECT_FALSE(host::Fail(c.set));
    EXPECT_EQ(DosError(), c.set.code);
    EXPECT_STREQ(DosErrorText(), c.text);
    EXPECT_EQ(host::LastFailure().what, c.set.what);
    EXPECT_EQ(host::LastFailure().why, c.set.why);
  }
  host::SetError(ErrorFileNotFound, "it does not exist");
  EXPECT_STREQ(DosErrorText(), "it does not exist");
  EXPECT_TRUE(host::LastFailure().what.empty());
}

TEST(Errors, AFailureOnAnotherThreadLeavesThisThreadsAlone) {
  host::Fail({ErrorDamaged, "the archive is damaged", "a member fails its CRC check"});
  std::thread other([] { host::SetError(ErrorSystem, "input/output error"); });
  other.join();
  EXPECT_EQ(DosError(), ErrorDamaged);
  EXPECT_STREQ(DosErrorText(), "the archive is damaged: a member fails its CRC check");
}

}  // namespace
