// RAR archives for the tests, written here from the format's published
// description, since no Debian tool writes one: one member, stored.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

// A RAR 1.5-4 archive: the mark, the main header, the file header (method
// 0x30, stored), the data, the end header; each header's CRC the low half of
// the CRC-32 of its bytes after the CRC.
std::string Rar4(const std::string& name, const std::string& data);

// A RAR 5 archive: the mark, the main header, the file header (stored, with
// the data's CRC-32), the data, the end header; each header led by the
// CRC-32 of its size and fields.
std::string Rar5(const std::string& name, const std::string& data);

// A member of a RAR set: its name and data, stored.
struct RarMember {
  std::string name;
  std::string data;
};

// The volumes of a RAR set (RAR 5 if five, else RAR 4), holding members
// stored one after the other, at most perVolume bytes of their data in each
// volume: a member that does not fit goes on in the next volume, in a part
// with a file header of its own flagged as continued from the one before,
// the part before it flagged as continued in the next. Each part's CRC-32
// is that of its own data, the last part's that of the whole member, as the
// format says of a member split between volumes. Each volume's main header
// says it is a volume (and, in RAR 4, the first which is the first, and the
// naming NAME.partN.rar where partNaming); its end header, whether another
// follows it; a RAR 5 volume after the first gives its number.
std::vector<std::string> RarVolumes(bool five, const std::vector<RarMember>& members,
                                    std::size_t perVolume, bool partNaming);

}  // namespace testing_support
