// Cabinet sets for the tests, written here from the format's published
// description, since no Debian tool writes a set (gcab writes one cabinet).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support {

// A member of a cabinet set: its name and data, stored.
struct CabMember {
  std::string name;
  std::string data;
};

// The cabinets of a set named names (one each, in order), holding members
// stored one after the other in one folder that runs on from each cabinet
// into the next, perCabinet bytes of it in each but the last, in data
// blocks of 32 KiB (the last shorter): a block that a cabinet's end cuts
// is split there, as the format says, its part in the first cabinet
// unpacking to 0 bytes and the rest, in the next, to the whole block. Each
// header gives the set's number, the cabinet's place in it and the names of
// the cabinets before and after it; a member that runs on into the next
// cabinet is listed in each cabinet that holds part of it, flagged as
// continued from the one before, in the next, or both. The blocks carry no
// checksum (0).
std::vector<std::string> CabSet(const std::vector<CabMember>& members,
                                const std::vector<std::string>& names, std::size_t perCabinet);

}  // namespace testing_support
