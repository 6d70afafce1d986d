// The ZIP format's records as bytes: their signatures and lengths, and the
// little-endian fields and extra fields they are made of. Shared by the
// reading of an archive (zip_format.cpp) and its writing (zip_rewrite.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/archives/zip/zip_format.h"
#include "platform/base/errors.h"
#include "platform/base/little_endian.h"

namespace host::zip::records {

inline constexpr std::uint32_t LocalSignature = 0x04034b50;
inline constexpr std::uint32_t CentralSignature = 0x02014b50;
inline constexpr std::uint32_t EndSignature = 0x06054b50;
inline constexpr std::uint32_t Zip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t Zip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t DescriptorSignature = 0x08074b50;
inline constexpr std::uint16_t Zip64Extra = 0x0001;
inline constexpr std::size_t LocalLength = 30;
inline constexpr std::size_t CentralLength = 46;
inline constexpr std::size_t EndLength = 22;
inline constexpr std::size_t Zip64EndLength = 56;
inline constexpr std::size_t LocatorLength = 20;
// The largest central directory read: some 500,000 members.
inline constexpr std::uint64_t MostCentral = 64u << 20;

inline const unsigned char* Bytes8(const std::string& s, std::size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

// Where a field of a record being built is set.
inline unsigned char* Bytes8(std::string& s, std::size_t at) {
  return reinterpret_cast<unsigned char*>(s.data()) + at;
}

using archives::Damaged;

inline bool ReadString(Bytes& bytes, std::uint64_t position, std::size_t count, std::string& out) {
  out.resize(count);
  return count == 0 || bytes.ReadAt(position, out.data(), count);
}

// One extra field of a block of them: its place and length, or false.
struct Field {
  std::uint16_t id = 0;
  std::size_t at = 0;  // its data
  std::size_t length = 0;
};
inline bool NextField(const std::string& extra, std::size_t& at, Field& field) {
  if (at + 4 > extra.size()) return false;
  field.id = Get16(Bytes8(extra, at));
  field.length = Get16(Bytes8(extra, at + 2));
  field.at = at + 4;
  if (field.at + field.length > extra.size()) return false;
  at = field.at + field.length;
  return true;
}

}  // namespace host::zip::records
