#pragma once

#include <ctime>

namespace orbilune::test {

// A local broken-down time; the zone decides daylight saving.
inline std::tm local_tm(int year, int month, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return t;
}

}  // namespace orbilune::test
