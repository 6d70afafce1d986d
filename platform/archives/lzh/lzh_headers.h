// The headers of an LZH (LHarc, LHA) archive as bytes: one member's header
// parsed, checked and made again. Levels 0 and 1 lead with the header's
// length and the sum of its bytes; levels 1 to 3 add a chain of extended
// headers, each led by its type and ended by the next one's size; levels 2
// and 3 lead with the whole header's length and check it with a CRC-16 in
// the common extended header. Part of the platform's insides, for the LZH
// format (lzh_format.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host::lzh {

enum Extension : std::uint8_t {
  ExtensionCommon = 0x00,  // the header's CRC-16
  ExtensionName = 0x01,
  ExtensionDirectory = 0x02,  // its parts ended by 0xFF
  ExtensionAttribute = 0x40,  // DOS attributes, 16 bits
  ExtensionSizes = 0x42,      // 64-bit packed and unpacked sizes
};

struct Extended {
  std::uint8_t type = 0;
  std::string data;
};

// One member's header, every field kept so that it can be made again
// byte for byte.
struct Header {
  int level = 0;
  std::string method;  // "-lh5-"
  // As stored: for level 1, the packed size counts the extended headers.
  std::uint64_t packedField = 0;
  std::uint64_t sizeField = 0;
  std::uint32_t stamp = 0;     // DOS time (low) and date (high), or Unix time for levels 2 and 3
  std::uint8_t attribute = 0;  // levels 0 and 1; 0x20 for levels 2 and 3
  std::string name;            // of the base header (levels 0 and 1)
  std::uint16_t crc = 0;       // of the unpacked data
  // Levels 0 and 1: what follows the CRC in the base header (the system's
  // id, a level 0 header's own additions). Levels 2 and 3: the system's id.
  std::string rest;
  std::vector<Extended> extended;
  std::string padding;  // levels 2 and 3: bytes past the chain inside the length
};

// What a header gives a reader, once parsed.
struct Parsed {
  Header header;
  std::uint64_t length = 0;  // the header's bytes, extended headers included
  std::uint64_t packed = 0;  // the data's
  std::uint64_t size = 0;    // unpacked
  std::string path;          // directory and name, "/" between directories
};

// How many bytes a header at some place needs to be read whole, from its
// first `got` bytes (22 are always enough to start): 0 if those bytes are
// enough, or the number wanted in all. Sets why (and returns 0) if they
// cannot lead a header.
std::uint64_t HeaderLength(const unsigned char* first, std::size_t got, std::string& why);

// Parses and checks the header held whole in bytes; false with why set.
// The data follow the header, packed bytes long.
bool ParseHeader(const std::string& bytes, Parsed& parsed, std::string& why);

// The header made again: its length, sum and CRC computed anew from its
// fields. A parsed header made again is its bytes. False with why set if
// the fields do not fit the level (a name too long for a level 0 header).
bool MakeHeader(const Header& header, std::string& out, std::string& why);

// The header's path as a member's name, directories before the name.
std::string PathOf(const Header& header);

}  // namespace host::lzh
