/*
 * Folds bytes into a running CRC-16 with one table lookup per byte, so data split over several
 * calls gives the same sum if each result is passed on as the next crc.
 */
#include "platform/archives/crc16.h"

#include <array>

namespace host::archives {

std::uint16_t Crc16(std::uint16_t crc, const void* bytes, std::size_t count) {
  // Built once, on the first call, and shared by later ones.
  static const auto table = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned n = 0; n < 256; ++n) {
      unsigned c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
      t[n] = static_cast<std::uint16_t>(c);
    }
    return t;
  }();
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ p[i]) & 0xFF]);
  }
  return crc;
}

}  // namespace host::archives
