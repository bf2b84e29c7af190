/*
 * Checks that times are written with a fitting fraction in the RFC 3339 and store forms, and that
 * the stored spellings of one instant read back as equal while malformed texts yield no value.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Fractions grow in groups of three digits, so 120 ms is written .120 and not .12, and a whole
// second has no fraction.
TEST(TimeTest, FractionUsesFewestExactDigits) {
  struct Row {
    long long extra_ns;
    const char* rfc;
    const char* store;
  };
  const Row rows[] = {
      {0, "2025-01-02T03:04:05Z", "2025-01-02 03:04:05+00:00"},
      {120'000'000, "2025-01-02T03:04:05.120Z", "2025-01-02 03:04:05.120+00:00"},
      {123'456'000, "2025-01-02T03:04:05.123456Z", "2025-01-02 03:04:05.123456+00:00"},
      {123'456'789, "2025-01-02T03:04:05.123456789Z", "2025-01-02 03:04:05.123456789+00:00"},
  };
  auto base = parse_time_text("2025-01-02 03:04:05");
  ASSERT_TRUE(base);
  for (const auto& r : rows) {
    UtcTime t = *base + std::chrono::nanoseconds(r.extra_ns);
    EXPECT_EQ(format_rfc3339(t), r.rfc);
    EXPECT_EQ(format_store_time(t), r.store);
    EXPECT_EQ(parse_time_text(format_store_time(t)), t);
  }
}

TEST(TimeTest, ParsesEveryStoredForm) {
  auto utc = parse_time_text("2025-01-02T03:04:05Z");
  ASSERT_TRUE(utc);
  // Offsets are subtracted: 05:34:05+0230 is 03:04:05 UTC, and 22:04:05-05:00 on the first falls
  // on the second.
  for (const char* text : {"2025-01-02 03:04:05", "2025-01-02T03:04:05+00:00", "2025-01-02 05:04:05+02",
                           "2025-01-02 05:34:05+0230", "2025-01-01 22:04:05-05:00"}) {
    EXPECT_EQ(parse_time_text(text), utc) << text;
  }
  for (const char* bad : {"", "2025-01-02", "2025-13-02 03:04:05", "2025-01-02 03:04:05 junk",
                          "2025-01-02 03:04:05.", "2025/01/02 03:04:05"}) {
    EXPECT_FALSE(parse_time_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv
