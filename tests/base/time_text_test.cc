/*
 * Checks FormatTime's text in several local time zones. The zone is process-wide state read from
 * TZ, so a ZoneGuard sets it before each call and puts the old one back when it leaves scope.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace qm {
namespace {

using namespace std::chrono_literals;

// Sets TZ for the test and restores it afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // Copied into a string, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (saved_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", saved_.c_str(), 1);
    tzset();
  }

 private:
  std::string saved_;
};

TEST(FormatTime, LocalTimeWithTrimmedFractionOffsetAndZone) {
  // 2026-12-15 02:43:00 UTC.
  const std::chrono::system_clock::time_point t(1797302580s);
  // POSIX zone strings count hours west of UTC as positive, so CET-1 prints +0100 and EST5 prints
  // -0500.
  const struct {
    const char* zone;
    std::chrono::nanoseconds extra;
    const char* want;
  } cases[] = {
      {"UTC0", 123456789ns, "2026-12-15 02:43:00.123456789 +0000 UTC"},
      {"UTC0", 500ms, "2026-12-15 02:43:00.5 +0000 UTC"},
      {"UTC0", 0ns, "2026-12-15 02:43:00 +0000 UTC"},
      {"CET-1", 10ms, "2026-12-15 03:43:00.01 +0100 CET"},
      {"EST5", 0ns, "2026-12-14 21:43:00 -0500 EST"},
      {"<+0530>-5:30", 0ns, "2026-12-15 08:13:00 +0530 +0530"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(FormatTime(t + c.extra), c.want) << c.zone;
  }
  ZoneGuard utc("UTC0");
  // Before the epoch the seconds round down: -1.5 s is -2 s plus 500 ms, hence 58.5.
  EXPECT_EQ(FormatTime(std::chrono::system_clock::time_point(-1500ms)),
            "1969-12-31 23:59:58.5 +0000 UTC");
}

}  // namespace
}  // namespace qm
