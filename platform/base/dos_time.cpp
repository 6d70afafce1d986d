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

}  // namespace host
