// The CRC-16 that ARC, LHA and ZOO check their members and headers by.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::archives {

// Polynomial 0xA001, bits reflected, starting at crc (0 for a new sum).
std::uint16_t Crc16(std::uint16_t crc, const void* bytes, std::size_t count);

}  // namespace host::archives
