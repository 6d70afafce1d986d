// ZIP archives for the tests, written here from the format's description
// rather than by the code under test: members stored, deflated (zlib),
// shrunk or imploded (encoders of our own, which Debian's unzip checks), in
// archives whose records a test may then damage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct ZipMember {
  std::string name;
  std::string data;               // unpacked
  int method = 0;                 // 0 stored, 1 shrunk, 6 imploded, 8 deflated
  std::uint16_t flags = 0;        // for method 6: bit 1 an 8K window, bit 2 a literal tree
  std::uint16_t madeBy = 0x0014;  // MS-DOS, version 2.0
  std::uint32_t external = 0x20;  // the DOS attribute byte
  std::uint16_t time = 0x6000;
  std::uint16_t date = 0x1021;
  // The data as stored, where the test packed it by another tool (a method
  // of its own); empty to pack data here by method.
  std::string packed = std::string();
};

// Where each member's records went, for a test that damages them.
struct ZipLayout {
  std::vector<std::size_t> local;    // each local header
  std::vector<std::size_t> central;  // each central header
  std::size_t end = 0;               // the end record
};

std::string MakeZip(const std::vector<ZipMember>& members, const std::string& comment = "",
                    ZipLayout* layout = nullptr);

std::uint32_t Crc32(const std::string& bytes);
std::string Deflated(const std::string& bytes);
// LZW codes of 9 to 13 bits, as PKZIP 1.x shrinks; never a partial clear, so
// only for bytes that do not fill its table of 8,192 codes (Info-ZIP refuses
// a stream whose table fills without one).
std::string Shrunk(const std::string& bytes);
// Back-references and literals under Shannon-Fano trees of one code length
// each, as PKZIP 1.x implodes; flags as in ZipMember.
std::string Imploded(const std::string& bytes, std::uint16_t flags);

}  // namespace testing_support
