// RAR archives for the tests, written here from the format's published
// description, since no Debian tool writes one: one member, stored.
#pragma once

#include <string>

namespace testing_support {

// A RAR 1.5-4 archive: the mark, the main header, the file header (method
// 0x30, stored), the data, the end header; each header's CRC the low half of
// the CRC-32 of its bytes after the CRC.
std::string Rar4(const std::string& name, const std::string& data);

// A RAR 5 archive: the mark, the main header, the file header (stored, with
// the data's CRC-32), the data, the end header; each header led by the
// CRC-32 of its size and fields.
std::string Rar5(const std::string& name, const std::string& data);

}  // namespace testing_support
