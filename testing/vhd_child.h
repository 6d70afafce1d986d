// A differencing VHD written from the VHD format's own description (qemu-img
// writes none), for the tests of the VHD layout and of the walk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace testing_support {

namespace vhd_fields {

inline std::uint64_t Be(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

inline void PutBe(std::string& bytes, std::size_t at, int width, std::uint64_t value) {
  for (int i = width - 1; i >= 0; --i, value >>= 8) bytes[at + i] = static_cast<char>(value & 0xFF);
}

// The ones' complement of the sum of every byte but the checksum field's.
inline void Checksum(std::string& bytes, std::size_t field) {
  PutBe(bytes, field, 4, 0);
  std::uint32_t sum = 0;
  for (unsigned char c : bytes) sum += c;
  PutBe(bytes, field, 4, ~sum);
}

inline std::string Utf16(const std::string& ascii, bool bigEndian) {
  std::string units;
  for (char c : ascii) units += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  return units;
}

}  // namespace vhd_fields

// A differencing VHD over the VHD parent: its footer the parent's but of
// type 4 and its own id, its header naming the parent by id, by name and by
// a relative locator ("W2ru"). Held says which of its sectors the child
// holds: none (every block is the parent's), all (every block stored, every
// sector marked, holding the bytes of disk), or every other run of eight
// sectors, the runs between stored as bytes no reader may take for the
// disk's.
enum class Held { None, All, Alternate };

inline std::string DifferencingVhd(const std::string& parent, const std::string& disk,
                                   const std::string& locator, Held held,
                                   const std::string& parentId) {
  using namespace vhd_fields;
  const std::string parentFooter = parent.substr(parent.size() - 512);
  const std::string parentHeader = parent.substr(Be(parentFooter, 16, 8), 1024);
  const std::uint64_t size = Be(parentFooter, 48, 8);
  const std::uint32_t blockSize = static_cast<std::uint32_t>(Be(parentHeader, 32, 4));
  const std::size_t entries = (size + blockSize - 1) / blockSize;
  const std::size_t tableAt = 1536, locatorAt = tableAt + (entries * 4 + 511) / 512 * 512;
  std::size_t at = locatorAt + 512;

  std::string footer = parentFooter;
  PutBe(footer, 16, 8, 512);
  PutBe(footer, 60, 4, 4);
  for (int i = 0; i < 16; ++i) footer[68 + i] = static_cast<char>(0xA0 + i);
  Checksum(footer, 64);

  std::string header(1024, '\0');
  header.replace(0, 8, "cxsparse");
  PutBe(header, 8, 8, ~std::uint64_t{0});
  PutBe(header, 16, 8, tableAt);
  PutBe(header, 24, 4, 0x00010000);
  PutBe(header, 28, 4, entries);
  PutBe(header, 32, 4, blockSize);
  header.replace(40, 16, parentId);
  header.replace(64, 20, Utf16("PARENT.DAT", true));
  std::string path = Utf16(locator, false);
  header.replace(576, 4, "W2ru");
  PutBe(header, 576 + 4, 4, 512);
  PutBe(header, 576 + 8, 4, path.size());
  PutBe(header, 576 + 16, 8, locatorAt);
  Checksum(header, 36);

  std::string table(locatorAt - tableAt, '\xFF');
  std::string body;
  for (std::size_t block = 0; held != Held::None && block < entries; ++block) {
    PutBe(table, block * 4, 4, at / 512);
    std::string data = disk.substr(std::min(disk.size(), block * blockSize), blockSize);
    data.resize(blockSize, '\0');
    std::string bitmap(512, '\xFF');
    if (held == Held::Alternate) {
      for (std::size_t run = 1; run < blockSize / 512 / 8; run += 2) {
        bitmap[run] = '\0';
        std::fill(data.begin() + run * 4096, data.begin() + run * 4096 + 4096, '\xEE');
      }
    }
    body += bitmap + data;
    at += 512 + blockSize;
  }
  std::string locatorData = path;
  locatorData.resize(512, '\0');
  return footer + header + table + locatorData + body + footer;
}

}  // namespace testing_support
