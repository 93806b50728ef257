/*
 * Builds a local time's text from three parts: the calendar fields, a trimmed fraction, and the
 * zone as offset and name.
 */
#include "base/time_text.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace qm {

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor to whole seconds so times before 1970 keep a non-negative fraction.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);

  char buf[96];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    // Padding to nine digits keeps the place value: 500000000 ns gives ".500000000", trimmed to
    // ".5". As nanos is not zero, the trimming stops at a digit.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  const long offset = tm.tm_gmtoff;
  // The sign is written apart from the digits: -12600 seconds gives '-', 3 and 30, so "-0330".
  const long abs_offset = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", offset < 0 ? '-' : '+', abs_offset / 3600,
                abs_offset / 60 % 60);
  const std::string numeric = buf;
  // A zone without an abbreviation is named by its offset.
  const bool named = tm.tm_zone != nullptr && tm.tm_zone[0] != '\0';
  return out + " " + numeric + " " + (named ? std::string(tm.tm_zone) : numeric);
}

}  // namespace qm
