// The one loop that moves a drive's file's bytes elsewhere: every copy of a
// file (to a backup, into a rewritten archive) goes through it, in pieces of
// one size. Part of the platform's insides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/drive/drive.h"

namespace host {

// Where a copy puts its bytes, a piece at a time; false, with the error set,
// stops it.
using PutBytes = std::function<bool(const char* bytes, std::size_t count)>;

// The size of a piece: large enough that a copy costs few calls, small
// enough that a copy's buffer is no burden beside the walk's.
inline constexpr unsigned CopyPiece = 1u << 16;

// Gives the first length bytes of from to put, in order. False, with the
// error set, if a read fails, put fails, or the file ends first (a file that
// grew shorter while it was copied: ErrorChanged).
bool CopyOut(File& from, std::uint64_t length, const PutBytes& put);

}  // namespace host
