// What the tests of the old archivers' formats ask of each through its
// interface alone: an archive read, a member found and unpacked, a heal and
// its read-back, and the same refusals and failed rewrites checked for every
// format.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/archives/archive_format.h"
#include "platform/base/errors.h"
#include "platform/dos.h"
#include "testing/archive_bytes.h"

namespace testing_support {

// The archive as format reads it; the reading must pass.
inline std::unique_ptr<host::archives::Archive> ReadWith(const host::archives::Format& format,
                                                         StringBytes& bytes) {
  auto archive = format.Make();
  EXPECT_TRUE(archive->Read(bytes)) << DosErrorText();
  return archive;
}

inline std::size_t IndexOf(const host::archives::Archive& archive, const std::string& name) {
  const auto& members = archive.Members();
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].name == name) return i;
  ADD_FAILURE() << "no member " << name;
  return 0;
}

// All that member index unpacks to; the unpacking must pass.
inline std::string Unpacked(host::archives::Archive& archive, StringBytes& bytes,
                            std::size_t index) {
  std::string out;
  std::uint64_t budget = 1u << 30;
  EXPECT_TRUE(archive.Unpack(bytes, index, budget, [&out](const char* p, std::size_t n) {
    out.append(p, n);
    return true;
  })) << DosErrorText();
  return out;
}

// Member index given contents in place of its own.
inline host::archives::Change Heal(std::size_t index, const std::string& contents) {
  host::archives::Change change;
  change.index = index;
  change.contents = [contents](const host::archives::Put& put) {
    return put(contents.data(), contents.size());
  };
  return change;
}

// The archive written anew with change, checked by the format's read-back.
inline std::string Rewritten(const host::archives::Format& format, const std::string& archive,
                             const host::archives::Change& change) {
  StringBytes old(archive);
  auto read = ReadWith(format, old);
  MemoryFile out;
  EXPECT_TRUE(read->Rewrite(old, change, out)) << DosErrorText();
  StringBytes now(out.bytes);
  EXPECT_TRUE(read->CheckRewrite(old, now, change)) << DosErrorText();
  return out.bytes;
}

// Lines of text, size bytes of them.
inline std::string Text(std::size_t size) {
  std::string s;
  for (int line = 0; s.size() < size; ++line)
    s += "Line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\r\n";
  s.resize(size);
  return s;
}

// An archive that cannot all be true, and the reason it is refused with.
struct Refusal {
  const char* what;
  std::string bytes;
  bool read;  // the headers pass, and member 0 fails to unpack
  std::uint64_t budget;
  const char* why;  // after "the archive is damaged: ", unless it starts "the archive"
};

// Each archive refused as damaged with its reason, by the reading or, where
// the headers pass, by the unpacking of member 0 within the budget.
inline void ExpectRefused(const host::archives::Format& format, std::span<const Refusal> cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    StringBytes bytes(c.bytes);
    auto archive = format.Make();
    bool read = archive->Read(bytes);
    ASSERT_EQ(read, c.read) << DosErrorText();
    if (read) {
      std::uint64_t budget = c.budget;
      EXPECT_FALSE(
          archive->Unpack(bytes, 0, budget, [](const char*, std::size_t) { return true; }));
      EXPECT_LE(budget, c.budget);
    }
    EXPECT_EQ(DosError(), ErrorDamaged);
    std::string why = c.why;
    EXPECT_EQ(DosErrorText(),
              why.find("the archive") == 0 ? why : "the archive is damaged: " + why);
  }
}

// Where a byte is changed in the archive a rewrite wrote.
using Places = std::function<std::vector<std::size_t>(const std::string& written)>;

// The rewrite change makes of archive fails its read-back when a byte at any
// of places is changed, and fails when any one of its writes fails. Where
// rewriteFirst, each read-back follows a rewrite of its own, as a run's does.
inline void ExpectRewriteChecked(const host::archives::Format& format, const std::string& archive,
                                 const host::archives::Change& change, const Places& places,
                                 bool rewriteFirst = false) {
  StringBytes old(archive);
  auto read = ReadWith(format, old);
  MemoryFile out;
  ASSERT_TRUE(read->Rewrite(old, change, out));
  for (std::size_t at : places(out.bytes)) {
    std::string damaged = out.bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x08);
    StringBytes now(damaged);
    auto fresh = ReadWith(format, old);
    if (rewriteFirst) {
      MemoryFile again;
      ASSERT_TRUE(fresh->Rewrite(old, change, again));
    }
    EXPECT_FALSE(fresh->CheckRewrite(old, now, change)) << "byte " << at;
  }
  for (int failAt = 1; failAt <= out.writes; ++failAt) {
    MemoryFile failing;
    failing.failAt = failAt;
    auto fresh = ReadWith(format, old);
    EXPECT_FALSE(fresh->Rewrite(old, change, failing)) << "write " << failAt;
  }
}

// What follows an archive's members (a transfer's filler) is copied and
// compared too: each new archive cut short there, or grown by a byte, fails
// its read-back with the line why.
inline void ExpectTailChecked(const host::archives::Format& format, const std::string& archive,
                              const host::archives::Change& change,
                              const std::string& why =
                                  "the archive is damaged: the new archive did not read back as "
                                  "it was written") {
  const std::string padded = archive + std::string(1024, '\0');
  StringBytes old(padded);
  auto read = ReadWith(format, old);
  MemoryFile out;
  ASSERT_TRUE(read->Rewrite(old, change, out)) << DosErrorText();
  const std::string& written = out.bytes;
  for (const std::string& now :
       {written.substr(0, written.size() - 1), written.substr(0, written.size() - 300),
        written.substr(0, written.size() - 1024), written + '\0'}) {
    SCOPED_TRACE("a new archive of " + std::to_string(now.size()) + " bytes for " +
                 std::to_string(written.size()));
    StringBytes bytes(now);
    auto fresh = ReadWith(format, old);
    MemoryFile again;
    ASSERT_TRUE(fresh->Rewrite(old, change, again));
    host::SetError(ErrorNone, "");
    EXPECT_FALSE(fresh->CheckRewrite(old, bytes, change));
    EXPECT_EQ(DosErrorText(), why);
  }
}

}  // namespace testing_support
