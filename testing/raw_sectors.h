// CD images in raw sectors for the tests, written here from the layout of a
// disc's sectors rather than by the code under test; bchunk and nrg2iso
// convert them back.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// The ISO image's 2048-byte sectors as a disc's 2352-byte raw sectors: the
// sync pattern, the header with the sector's address (minutes, seconds,
// frames, counted from the two-second lead-in) and mode (1, or 2 for form 1
// with its subheader), the user data, and the error codes, which readers of
// the data track do not check (left zero).
inline std::string RawSectors(const std::string& iso, int mode) {
  constexpr std::size_t User = 2048, Raw = 2352;
  auto bcd = [](unsigned value) { return static_cast<char>((value / 10) << 4 | (value % 10)); };
  std::string out;
  for (std::size_t sector = 0; sector * User < iso.size(); ++sector) {
    std::string raw(Raw, '\0');
    for (int i = 1; i <= 10; ++i) raw[i] = '\xFF';
    unsigned address = static_cast<unsigned>(sector) + 150;
    raw[12] = bcd(address / (60 * 75));
    raw[13] = bcd(address / 75 % 60);
    raw[14] = bcd(address % 75);
    raw[15] = static_cast<char>(mode);
    std::size_t data = 16;
    if (mode == 2) {
      // File, channel, submode (data), coding: twice.
      const char subheader[8] = {0, 0, 0x08, 0, 0, 0, 0x08, 0};
      raw.replace(16, 8, subheader, 8);
      data = 24;
    }
    raw.replace(data, User, iso.substr(sector * User, User));
    out += raw;
  }
  return out;
}

}  // namespace testing_support
