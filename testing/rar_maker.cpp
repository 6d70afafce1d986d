// RAR archives for the tests.
#include "testing/rar_maker.h"

#include <cstdint>

#include "testing/zip_maker.h"

namespace testing_support {

namespace {

std::string Le16(unsigned value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}
std::string Le32(std::uint32_t value) {
  return Le16(value & 0xFFFF) + Le16(value >> 16);
}

// RAR 5's variable-length number: seven bits a byte, the top bit "more".
std::string Vint(std::uint64_t value) {
  std::string out;
  do {
    unsigned char byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (value != 0);
  return out;
}

}  // namespace

std::string Rar4(const std::string& name, const std::string& data) {
  auto block = [](const std::string& fields) { return Le16(Crc32(fields) & 0xFFFF) + fields; };
  std::string main(1, '\x73');
  main += Le16(0);
  main += Le16(13);
  main += std::string(6, '\0');
  std::string file(1, '\x74');
  file += Le16(0x8000);
  file += Le16(32 + static_cast<unsigned>(name.size()));
  file += Le32(static_cast<std::uint32_t>(data.size()));  // packed
  file += Le32(static_cast<std::uint32_t>(data.size()));  // unpacked
  file += std::string(1, '\0');                           // made on DOS
  file += Le32(Crc32(data));
  file += Le32(0x5A210000);  // its DOS time
  file += "\x14\x30";        // version 2.0, stored
  file += Le16(static_cast<unsigned>(name.size()));
  file += Le32(0x20);
  file += name;
  std::string end(1, '\x7B');
  end += Le16(0x4000);
  end += Le16(7);
  std::string out("Rar!\x1A\x07\x00", 7);
  out += block(main);
  out += block(file);
  out += data;
  out += block(end);
  return out;
}

std::string Rar5(const std::string& name, const std::string& data) {
  auto header = [](const std::string& fields) {
    std::string sized = Vint(fields.size()) + fields;
    return Le32(Crc32(sized)) + sized;
  };
  std::string main = header(Vint(1) + Vint(0) + Vint(0));
  // Type 2, a data area; file flags 0x0004: its CRC-32 is given; method 0,
  // made on Windows (0).
  std::string file = header(Vint(2) + Vint(0x0002) + Vint(data.size()) + Vint(0x0004) +
                            Vint(data.size()) + Vint(0x20) + Le32(Crc32(data)) + Vint(0) +
                            Vint(0) + Vint(name.size()) + name);
  std::string end = header(Vint(5) + Vint(0) + Vint(0));
  return std::string("Rar!\x1A\x07\x01\x00", 8) + main + file + data + end;
}

}  // namespace testing_support
