// The launcher log's date, worked out without the C library's calendar:
// days and months across leap years, century years and the end of a day.
#include "core/launcher_log.h"

#include <gtest/gtest.h>

namespace {

TEST(UtcDateTime, CountsTheCalendarFrom1970) {
  const struct {
    std::int64_t seconds;
    const char* expected;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},          {86399, "1970-01-01 23:59:59"},
      {951782400, "2000-02-29 00:00:00"}, // a leap day of a year divisible by 400
      {951868799, "2000-02-29 23:59:59"},  {1709164799, "2024-02-28 23:59:59"},
      {1709251199, "2024-02-29 23:59:59"}, {1735689599, "2024-12-31 23:59:59"},
      {1798113600, "2026-12-24 12:00:00"}, {4107542400, "2100-03-01 00:00:00"}, // 2100 has no 29 February
      {4107542399, "2100-02-28 23:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(UtcDateTime(c.seconds), c.expected) << c.seconds;
}

} // namespace
