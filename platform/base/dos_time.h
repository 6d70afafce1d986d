// DOS dates and times, which are local time, as host times and back.
#pragma once

#include <time.h>

#include <cstdint>

namespace host {

struct timespec DosTimeOnHost(std::uint16_t date, std::uint16_t time);

// The DOS date and time that seconds after 1970 (UTC) show in local time, to
// the even second below. DOS holds 1980 to 2107: a time before is 1 January
// 1980 00:00:00, one after 31 December 2107 23:59:58, the nearest it holds,
// so that a stamp stays a real date and keeps its order among the others.
void DosStampOf(std::int64_t seconds, std::uint16_t& date, std::uint16_t& time);

}  // namespace host
