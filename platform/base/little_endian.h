// Little-endian fields of the formats read here (FAT, partition tables,
// VHD, ZIP, CD images, the old archivers): the one place that reads and
// writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

inline std::uint16_t Get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t Get64(const unsigned char* p) {
  return Get32(p) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

inline void Set16(unsigned char* p, std::uint16_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}
inline void Set32(unsigned char* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}
inline void Set64(unsigned char* p, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Appended to a record being built.
inline void Append16(std::string& out, std::uint64_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
inline void Append32(std::string& out, std::uint64_t value) {
  Append16(out, value & 0xFFFF);
  Append16(out, (value >> 16) & 0xFFFF);
}
inline void Append64(std::string& out, std::uint64_t value) {
  Append32(out, value & 0xFFFFFFFF);
  Append32(out, value >> 32);
}

}  // namespace host
