// What the readers of the old archivers' formats (ARJ, ARC and PAK, LZH,
// ZOO) share beside the reading and writing of packed_range.h and the
// counting of member_meter.h: ranges compared. Part of the platform's insides.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/archives/archive_format.h"
#include "platform/archives/crc16.h"
#include "platform/archives/member_meter.h"
#include "platform/archives/packed.h"
#include "platform/archives/packed_range.h"
#include "platform/base/errors.h"
#include "platform/drive/drive.h"

namespace host::old {

using archives::Copy;
using archives::Crc16;
using archives::Damaged;
using archives::Meter;
using archives::Packed;
using archives::PackedRange;
using archives::Put;
using archives::Writer;

// Whether the member can be unpacked here: false, with the reason it gives,
// where it cannot.
inline bool Unpackable(const archives::Member& m) {
  if (m.cannotUnpack.empty()) return true;
  SetError(ErrorCannotRead, m.cannotUnpack, m.cannotUnpackVerdict);
  return false;
}

// count bytes at position, which must lie within the file.
inline bool ReadIn(archives::Bytes& bytes, std::uint64_t position, std::size_t count,
                   std::string& out) {
  if (position > bytes.Size() || count > bytes.Size() - position) return Damaged("it ends early");
  out.resize(count);
  return count == 0 || bytes.ReadAt(position, out.data(), count);
}

inline const unsigned char* U8(const std::string& s, std::size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

// A changed member's new contents given to to as they come, sum keeping
// their check value and size their length: false, with the error set, where
// they are not all given or pass the 4 GiB a header holds ("the new member
// is too large for" archive).
inline bool PutContents(const archives::Change& change, Writer& to, const Meter::Sum& sum,
                        const char* archive, std::uint64_t& size) {
  bool fits = true;
  bool given = change.contents([&](const char* p, std::size_t n) {
    sum(p, n);
    size += n;
    if (size > 0xFFFFFFFFu) return fits = false;
    return to.Put(p, n);
  });
  if (!fits) {
    SetError(ErrorCannotRead, std::string("the new member is too large for ") + archive);
    return false;
  }
  return given;
}

// Whether old's bytes from..to are now's from at on: false, with the error
// set, where they differ or cannot be read.
inline bool Same(archives::Bytes& old, std::uint64_t from, std::uint64_t to, archives::Bytes& now,
                 std::uint64_t at) {
  if (to < from || at > now.Size() || to - from > now.Size() - at)
    return Damaged("the new archive did not read back as it was written");
  return archives::SameBytes(old, from, to, now, at);
}

// Whether old's bytes from its end are now's from at to its end, no byte
// more (Same finds one less).
inline bool SameToEnd(archives::Bytes& old, std::uint64_t from, archives::Bytes& now,
                      std::uint64_t at) {
  if (from <= old.Size() && at <= now.Size() && now.Size() - at > old.Size() - from)
    return Damaged("the new archive did not read back as it was written");
  return Same(old, from, old.Size(), now, at);
}

}  // namespace host::old
