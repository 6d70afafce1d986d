// The DOS date and time of a host time: packed as DOS packs it, and the
// nearest DOS holds outside 1980 to 2107.
#include "platform/base/dos_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ctime>

namespace {

// Seconds after 1970 of a local time, from its parts.
std::int64_t Local(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // Summer time is left to mktime, as in DosTimeOnHost, so the expected values follow whatever
  // zone the tests run in.
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// A DOS date and time from their parts, as DOS lays their bits out.
std::uint16_t Date(int year, int month, int day) {
  // For 15 June 1995 this is 15 << 9 | 6 << 5 | 15, or 0x1ECF. The fields are not masked, so a
  // year outside 1980 to 2107 would not give a valid date.
  return static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
}
std::uint16_t Time(int hour, int minute, int second) {
  // Seconds are stored halved: 13:45:30 and 13:45:31 both end in 15 and give 0x6DAF.
  return static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
}

// The two INT64 extremes lie past the years a tm can hold, so they reach the branches taken when
// localtime_r fails, while 1979 and 2108 are clamped by their year.
TEST(DosTime, AHostTimeIsTheDosStampOfItsLocalTimeAndTheNearestOneOutsideWhatDosHolds) {
  struct Case {
    const char* what;
    std::int64_t seconds;
    std::uint16_t date, time;
  } cases[] = {
      {"the first second DOS holds", Local(1980, 1, 1, 0, 0, 0), Date(1980, 1, 1), Time(0, 0, 0)},
      {"an odd second, to the even one below", Local(1995, 6, 15, 13, 45, 31), Date(1995, 6, 15),
       Time(13, 45, 30)},
      {"the last day of a leap year", Local(2024, 12, 31, 23, 59, 58), Date(2024, 12, 31),
       Time(23, 59, 58)},
      {"the last second DOS holds", Local(2107, 12, 31, 23, 59, 59), Date(2107, 12, 31),
       Time(23, 59, 58)},
      {"1979, as the first", Local(1979, 12, 31, 23, 59, 59), Date(1980, 1, 1), Time(0, 0, 0)},
      {"1970, as the first", 0, Date(1980, 1, 1), Time(0, 0, 0)},
      {"before 1970, as the first", -86400 * 400, Date(1980, 1, 1), Time(0, 0, 0)},
      {"2108, as the last", Local(2108, 1, 1, 0, 0, 0), Date(2107, 12, 31), Time(23, 59, 58)},
      {"past any calendar, as the last", INT64_MAX, Date(2107, 12, 31), Time(23, 59, 58)},
      {"before any calendar, as the first", INT64_MIN, Date(1980, 1, 1), Time(0, 0, 0)},
  };
  for (const Case& c : cases) {
    // 0xFFFF is no real stamp, as its month would be 15, so an output that DosStampOf left
    // unwritten fails the comparison.
    std::uint16_t date = 0xFFFF, time = 0xFFFF;
    host::DosStampOf(c.seconds, date, time);
    EXPECT_EQ(date, c.date) << c.what;
    EXPECT_EQ(time, c.time) << c.what;
  }
}

// Each time here has an even second within 1980 to 2107, since an odd one would come back a second
// early and one outside would come back clamped. The 2038 and 2107 cases also need a time_t wider
// than 32 bits.
TEST(DosTime, ADosStampReadsBackAsTheHostTimeItWasMadeFrom) {
  for (std::int64_t seconds : {Local(1980, 1, 1, 0, 0, 0), Local(1999, 12, 31, 23, 59, 58),
                               Local(2038, 1, 19, 3, 14, 8), Local(2107, 12, 31, 23, 59, 58)}) {
    std::uint16_t date = 0, time = 0;
    host::DosStampOf(seconds, date, time);
    EXPECT_EQ(host::DosTimeOnHost(date, time).tv_sec, seconds) << seconds;
  }
}

}  // namespace
