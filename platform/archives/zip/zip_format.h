// The ZIP format: an archive's records found, read and checked, and an
// archive written anew with one member changed. Part of the platform's
// insides; the ZIP format of the archive kind (zip_archive.h) is built on it.
//
// Offsets here are from the start of the file that holds the archive. What
// lies before the first member (a self-extractor's program) and between
// members is kept as it is by a rewrite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/archives/archive_format.h"

namespace host::zip {

using archives::Bytes;
using archives::Producer;
using archives::Put;

enum Flag : std::uint16_t {
  FlagEncrypted = 1,
  FlagDescriptor = 8,  // CRC and sizes follow the data
  FlagStrongEncryption = 64,
};

// One member as its central and local headers record it.
struct MemberRecord {
  std::string name;  // as stored, "/" or "\" between its parts
  std::uint16_t madeBy = 0;
  std::uint16_t needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc = 0;
  std::uint64_t packed = 0;  // the size of its data as stored
  std::uint64_t size = 0;    // unpacked
  std::uint16_t internal = 0;
  std::uint32_t external = 0;
  std::string extra;        // of its central header
  std::string comment;      // of its central header
  std::uint64_t local = 0;  // its local header
  std::uint64_t data = 0;   // its data
  std::uint64_t end = 0;    // past its data and data descriptor
};

// Where everything of one ZIP archive lies: its records, read.
struct ArchiveRecords {
  // The stored offsets count from here: 0, or where the archive starts after
  // a self-extractor's program whose offsets were never adjusted.
  std::uint64_t base = 0;
  std::uint64_t central = 0;  // the central directory
  std::uint64_t centralSize = 0;
  // Past the end record and its comment; what follows (padding) is kept.
  std::uint64_t after = 0;
  bool zip64 = false;               // it has Zip64 end records
  std::uint32_t zip64Versions = 0;  // made by, and needed, of its Zip64 end record
  // Which fields of its end record are all ones, standing for the Zip64
  // values: 1 the members on this disk, 2 all members, 4 the central
  // directory's size, 8 its offset.
  unsigned endMarks = 0;
  std::string comment;
  std::vector<MemberRecord> members;  // in the order of the central directory
  // Read from a split archive's volumes joined: its members' offsets are
  // the joined bytes', no longer those its central directory stores.
  bool split = false;
};

// How far from the end of a file its end record is looked for: past the
// longest comment the format allows, and a little padding after it.
constexpr std::uint64_t EndWindow = 22 + 0xFFFF + 1024;

// Where the end record lies within the last bytes of a file (tail holds the
// file's last tail.size() bytes): the offset in tail, or -1. The comment
// length must end it exactly at the end of the file.
long FindEndRecord(const std::string& tail);

// Whether the file is meant to be an archive: its last `window` bytes hold
// an end record, or it starts with a local header (an archive that lost
// its end). Reading it then says whether it is whole.
bool MeantAsArchive(Bytes& bytes, std::uint64_t window);

// Whether the file's last `window` bytes hold an end record whose central
// directory lies where it says, starting with a central header: cheap
// enough to ask of every file that might be an archive.
bool LooksLikeArchive(Bytes& bytes, std::uint64_t window);

// Reads the whole central directory and every local header, and checks that
// they agree and that no member's data leaves its place or overlaps another.
// False, with ErrorDamaged and why (or ErrorNotAllowed for an archive that
// spans disks), if not.
bool ReadArchive(Bytes& bytes, ArchiveRecords& archive);

// A member's part in a rewrite.
struct MemberChange {
  std::size_t index = 0;
  std::string name;      // its new name, or empty to keep it
  Producer contents;     // its new unpacked contents, or empty to keep its data
  bool deflate = false;  // stored with method 8, else method 0
};

// Writes the archive anew into out (empty, at position 0): every byte before
// the changed member and after it up to the central directory copied as it
// is, the member written as change says, and a new central directory and
// end records with the shifted offsets. written is the new archive.
bool Rewrite(Bytes& old, const ArchiveRecords& archive, const MemberChange& change, File& out,
             ArchiveRecords& written);

// Checks a rewritten archive against the old one: each copied range read back
// and compared, the changed member's contents unpacked and its CRC checked.
bool CheckRewrite(Bytes& old, const ArchiveRecords& before, Bytes& now, const ArchiveRecords& after,
                  const MemberChange& change);

// The unpacked contents of member, given piece by piece to put, with its CRC
// and size checked at the end. budget counts the unpacked bytes left for the
// archive; past it the unpacking stops with ErrorDamaged.
bool Unpack(Bytes& bytes, const MemberRecord& member, std::uint64_t& budget, const Put& put);

// Why the member cannot be unpacked here (encrypted, a method klaricom does
// not read), or empty.
std::string CannotUnpack(const MemberRecord& member);

}  // namespace host::zip
