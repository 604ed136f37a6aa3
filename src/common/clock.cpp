#include "common/clock.h"

#include <time.h>

#include <cstdio>

namespace zivora {

double unix_seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

double unix_seconds(std::chrono::file_clock::time_point time) {
  return unix_seconds(std::chrono::file_clock::to_sys(time));
}

double unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double boottime_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::string time_text(std::chrono::system_clock::time_point time) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(micros);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{micros - day};
  char buffer[48];
  const auto fraction = clock.subseconds().count();
  int length = std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()));
  std::string text(buffer, length);
  if (fraction != 0) {
    length = std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(fraction));
    text.append(buffer, length);
  }
  return text + "+00:00";
}

}  // namespace zivora
