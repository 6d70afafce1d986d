// DOS dates and times, which are local time, as host times.
#pragma once

#include <time.h>

#include <cstdint>

namespace host {

struct timespec DosTimeOnHost(std::uint16_t date, std::uint16_t time);

}  // namespace host
