// Where a program's image ends, so that an archive behind it (a
// self-extractor's) is looked for there. Part of the platform's insides.
#pragma once

#include <cstdint>
#include <vector>

namespace host::archives {

// Where a program's image ends, as its own headers give it (DOS, Windows
// and Linux programs), from the bytes at its start; 0 if they are none.
std::uint64_t ProgramEnd(const std::vector<std::uint8_t>& start);

}  // namespace host::archives
