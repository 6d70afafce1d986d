// How host names are shown, matched and printed.
#include "platform/base/names.h"

#include <gtest/gtest.h>

#include "platform/drive/drive.h"

namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  bool matches;
};

TEST(Names, PatternsMatchOnTheLastExtensionIgnoringCase) {
  const MatchCase cases[] = {
      {"*.COM", "GAME.COM", true},
      {"*.COM", "game.com", true},
      {"*.com", "GAME.COM", true},
      {"*.COM", "MY.GAME.COM", true},
      {"*.COM", "GAME.COM.TXT", false},
      {"*.COM", "COM", false},
      {"*.COM", "GAME.COMX", false},
      {"*.COM", ".COM", true},
      {"*.COM", "GAME.", false},
      {"*.*", "ANYTHING", true},
      {"*.*", ".", true},
      {"GAME.COM", "game.com", true},
      {"GAME.COM", "GAME.EXE", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(host::MatchPattern(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
  }
}

TEST(Names, FoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(host::FoldName("game-1.com"), "GAME-1.COM");
  EXPECT_EQ(host::FoldName("\xc3\xa9t\xc3\xa9.com"), "\xc3\xa9T\xc3\xa9.COM");
  EXPECT_EQ(host::FoldName(std::string("a\0b", 3)), std::string("A\0B", 3));
  EXPECT_TRUE(host::EqualIgnoringCase("Game.Vir", "GAME.VIR"));
  EXPECT_FALSE(host::EqualIgnoringCase("GAME.VIR", "GAME.VI"));
  EXPECT_FALSE(host::EqualIgnoringCase("\xc3\xa9", "\xc3\x89"));  // é and É differ
}

TEST(Names, PrintingReplacesEveryControlCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"PLAIN.COM", "PLAIN.COM"},
      {"A\nB\rC\tD", "A?B?C?D"},
      {"\x1b[2J", "?[2J"},
      {"DEL\x7f", "DEL?"},
      {"C1\xc2\x9b"
       "31m",
       "C1?31m"},  // U+009B, the one-byte CSI
      {"STRAY\x9b"
       "31m",
       "STRAY?31m"},                     // a bare C1 byte
      {"\xc2\xa0NBSP", "\xc2\xa0NBSP"},  // U+00A0 is printable
      {"\xc3\xa9T\xc3\xa9", "\xc3\xa9T\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // the euro sign
      {"\xe2\x82", "\xe2?"},             // cut short: the stray byte is a C1 control
      {"\xff\xfe", "\xff\xfe"},
      {"\xc2", "\xc2"},
  };
  for (const auto& [text, printed] : cases) EXPECT_EQ(host::PrintableText(text), printed);
}

TEST(Names, NamesThatFoldAlikeKeepTheirSpellingInTheirOrder) {
  const struct {
    std::vector<std::string> names;
    std::vector<std::string> shown;
  } cases[] = {
      {{}, {}},
      {{"game.com", "Play.Com", "X"}, {"GAME.COM", "PLAY.COM", "X"}},
      {{"b.com", "A.COM", "B.COM", "a.com", "c"}, {"b.com", "A.COM", "B.COM", "a.com", "C"}},
      {{"x", "X", "y", "x"}, {"x", "X", "Y", "x"}},
      {{"\xc3\xa9", "\xc3\x89"}, {"\xc3\xa9", "\xc3\x89"}},  // only ASCII folds
  };
  for (const auto& c : cases) {
    std::vector<host::Entry> entries(c.names.size());
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = c.names[i];
    host::ShowFoldedNames(entries);
    ASSERT_EQ(entries.size(), c.shown.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].name, c.names[i]);
      EXPECT_EQ(entries[i].shown, c.shown[i]) << i;
    }
  }
}

}  // namespace
