// The blocks of a TAR archive as the reader finds them and the rewrite keeps
// them: where each member's headers and data lie, and the header fields
// read and written. Part of the TAR format's insides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/archives/archive_format.h"

namespace host::archives::tar {

constexpr std::size_t Block = 512;
constexpr std::uint64_t None = UINT64_MAX;

using Header = std::array<unsigned char, Block>;

// Where the fields of a header lie.
enum Field : std::size_t {
  NameAt = 0,
  NameSize = 100,
  SizeAt = 124,
  SizeSize = 12,
  MtimeAt = 136,
  MtimeSize = 12,
  SumAt = 148,
  SumSize = 8,
  TypeAt = 156,
  LinkAt = 157,
  LinkSize = 100,
  MagicAt = 257,
  PrefixAt = 345,
  PrefixSize = 155,
};

// One member's blocks: the extended headers before it, its own header, its
// data.
struct Entry {
  std::uint64_t start = 0;   // its first block (a pax or GNU header before it)
  std::uint64_t header = 0;  // its own header
  std::uint64_t data = 0;
  std::uint64_t stored = 0;  // the size of its data in the archive
  std::uint64_t end = 0;     // past its data's last block
  std::uint64_t pax = None;  // its pax extended header, if it has one
  std::uint64_t paxSize = 0;
  bool paxPath = false;           // its pax header names it
  std::uint64_t longName = None;  // its GNU long name header, if it has one
  std::uint64_t longNameSize = 0;
  std::string headerName;  // the name its own header holds (prefix joined)
  // A hard link: the name it links to, where that is held (its pax header's
  // linkpath, a GNU long link header before it), the member it names, and
  // the member whose data it shows (the end of a chain of links).
  std::string linkName;
  bool paxLink = false;
  std::uint64_t longLink = None;
  std::uint64_t longLinkSize = 0;
  std::size_t target = SIZE_MAX;
  std::size_t holder = SIZE_MAX;  // itself, for a member with data of its own
  // A sparse member's pieces of data, in the order they are stored from
  // data + mapSize on (GNU's pax format 1.0 stores its map before them).
  struct Piece {
    std::uint64_t at, size;  // in the member as extracted
  };
  bool sparse = false;
  bool oldSparse = false;  // GNU's own sparse header, not pax records
  std::vector<Piece> pieces;
  std::uint64_t mapSize = 0;
  std::string sparseName;  // the name a pax sparse header gives the member
};

struct Listing {
  std::vector<Entry> entries;  // one for each member
  std::vector<Member> members;
  std::uint64_t rest = 0;  // the end blocks and whatever follows: kept as they are
};

// Reads every header and checks it; false, with ErrorDamaged and why, where
// one fails its checksum, holds a number that is none, or runs off the file.
bool ReadArchive(Bytes& bytes, Listing& archive);

// Whether the header's checksum is right (the sum of its bytes, its own
// field counted as spaces, unsigned or, as old writers made it, signed).
bool ChecksumHolds(const Header& h);
void SetChecksum(Header& h);
// A number field: octal digits, or base-256 with the top bit set.
bool NumberOf(const unsigned char* field, std::size_t size, std::uint64_t& value);
bool SetNumber(unsigned char* field, std::size_t size, std::uint64_t value);

// One "length key=value\n" record of a pax header, and its bytes.
struct PaxRecord {
  std::string key, value, raw;
};
bool PaxRecords(const std::string& data, std::vector<PaxRecord>& records);
std::string PaxRecordOf(const std::string& key, const std::string& value);

// What a rewrite made of the changed member, for the check of it.
struct Written {
  std::size_t index = 0;  // the member written anew: a hard link's heal writes the data it shows
  std::string name;       // its stored name now
  std::uint64_t size = 0;
  std::uint32_t crc = 0;  // of its contents, CRC-32
  // The hard links that name a renamed member, each written to name it anew
  // (their blocks as written).
  std::vector<std::pair<std::size_t, std::string>> relinked;
};

// Writes the archive anew into out, every member but change's copied as it
// is; written says what the changed one became.
bool Rewrite(Bytes& old, const Listing& archive, const Change& change, File& out, Written& written);

// Reads now back and checks it against old: every other member and the rest
// byte for byte, the changed one as written says. after is now's reading.
bool CheckRewrite(Bytes& old, const Listing& before, Bytes& now, const Change& change,
                  const Written& written, Listing& after);

}  // namespace host::archives::tar
