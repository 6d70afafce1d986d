#include "platform/base/dos_time.h"

#include <ctime>

namespace host {

struct timespec DosTimeOnHost(std::uint16_t date, std::uint16_t time) {
  // DOS times are local time.
  std::tm local{};
  local.tm_year = ((date >> 9) & 0x7F) + 80;
  local.tm_mon = ((date >> 5) & 0x0F) - 1;
  local.tm_mday = date & 0x1F;
  local.tm_hour = (time >> 11) & 0x1F;
  local.tm_min = (time >> 5) & 0x3F;
  local.tm_sec = (time & 0x1F) * 2;
  local.tm_isdst = -1;
  std::time_t when = std::mktime(&local);
  return {when < 0 ? 0 : when, 0};
}

void DosStampOf(std::int64_t seconds, std::uint16_t& date, std::uint16_t& time) {
  std::time_t at = static_cast<std::time_t>(seconds);
  std::tm local{};
  bool known = localtime_r(&at, &local) != nullptr;
  if ((known && local.tm_year < 80) || (!known && seconds < 0)) {
    date = static_cast<std::uint16_t>(1 << 5 | 1);
    time = 0;
    return;
  }
  if (!known || local.tm_year > 207) {
    date = static_cast<std::uint16_t>(127 << 9 | 12 << 5 | 31);
    time = static_cast<std::uint16_t>(23 << 11 | 59 << 5 | 29);
    return;
  }
  date = static_cast<std::uint16_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 |
                                    local.tm_mday);
  time = static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
}

}  // namespace host
