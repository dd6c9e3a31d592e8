// Tests of the timestamp text forms, the clock seam, epoch milliseconds and RFC 3339 parsing.
#include "utils/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace nuvra {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Checks the time functions against instants built from calendar fields. The helper below turns
// UTC fields plus nanoseconds into a Timestamp, and the format, epoch and parse tables compare
// against its results. Tests that need a known present install a ManualClock through
// ScopedClockForTesting, whose scope has to end before that clock goes away. The local-date tests
// depend instead on the TZ variable, which belongs to the whole process, so their fixture saves
// and restores it. Parsing to an instant and parsing to milliseconds are tested apart because they
// differ on leap seconds and on far years.
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return Timestamp(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s) + nanoseconds(ns);
}

struct FormatCase {
  const char* name;
  Timestamp time;
  // The fraction takes zero, three, six or nine digits, whichever is the shortest group that loses
  // nothing: 1 ms gives .001, 1 µs gives .000001 and 1 ns gives .000000001.
  const char* rfc3339;
  const char* rfc3339_z;
  const char* millis;
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, WritesEachForm) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(format_rfc3339(c.time), c.rfc3339);
  EXPECT_EQ(format_rfc3339_z(c.time), c.rfc3339_z);
  EXPECT_EQ(format_rfc3339_millis(c.time), c.millis);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FormatTest,
    ::testing::Values(
        FormatCase{"whole_second", at(2025, 3, 7, 9, 41, 5), "2025-03-07T09:41:05+00:00",
                   "2025-03-07T09:41:05Z", "2025-03-07T09:41:05.000Z"},
        FormatCase{"millis", at(2025, 3, 7, 9, 41, 5, 120'000'000), "2025-03-07T09:41:05.120+00:00",
                   "2025-03-07T09:41:05.120Z", "2025-03-07T09:41:05.120Z"},
        FormatCase{"one_milli", at(2025, 3, 7, 9, 41, 5, 1'000'000),
                   "2025-03-07T09:41:05.001+00:00", "2025-03-07T09:41:05.001Z",
                   "2025-03-07T09:41:05.001Z"},
        // Milliseconds are truncated, never rounded.
        FormatCase{"micros", at(2025, 3, 7, 9, 41, 5, 120'900'000),
                   "2025-03-07T09:41:05.120900+00:00", "2025-03-07T09:41:05.120900Z",
                   "2025-03-07T09:41:05.120Z"},
        FormatCase{"one_micro", at(2025, 3, 7, 9, 41, 5, 1'000), "2025-03-07T09:41:05.000001+00:00",
                   "2025-03-07T09:41:05.000001Z", "2025-03-07T09:41:05.000Z"},
        FormatCase{"nanos", at(2025, 3, 7, 9, 41, 5, 999'999'999),
                   "2025-03-07T09:41:05.999999999+00:00", "2025-03-07T09:41:05.999999999Z",
                   "2025-03-07T09:41:05.999Z"},
        FormatCase{"one_nano", at(2025, 3, 7, 9, 41, 5, 1), "2025-03-07T09:41:05.000000001+00:00",
                   "2025-03-07T09:41:05.000000001Z", "2025-03-07T09:41:05.000Z"},
        FormatCase{"epoch", Timestamp{}, "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00Z",
                   "1970-01-01T00:00:00.000Z"},
        // Before 1970 the fraction still counts forward from the whole second below.
        FormatCase{"before_epoch", Timestamp{} - 1ms, "1969-12-31T23:59:59.999+00:00",
                   "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
        FormatCase{"leap_day_end", at(2024, 2, 29, 23, 59, 59, 500'000'000),
                   "2024-02-29T23:59:59.500+00:00", "2024-02-29T23:59:59.500Z",
                   "2024-02-29T23:59:59.500Z"},
        FormatCase{"year_start", at(2000, 1, 1, 0, 0, 0), "2000-01-01T00:00:00+00:00",
                   "2000-01-01T00:00:00Z", "2000-01-01T00:00:00.000Z"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClockTest, NowFormsFollowTheInstalledClock) {
  ManualClock clock(at(2025, 3, 7, 9, 41, 5, 120'900'000));
  // Declared after the clock, so it is destroyed first and the previous clock is back before this
  // one is gone.
  ScopedClockForTesting scoped(clock);
  EXPECT_EQ(now_rfc3339(), "2025-03-07T09:41:05.120900+00:00");
  EXPECT_EQ(now_rfc3339_z(), "2025-03-07T09:41:05.120900Z");
  EXPECT_EQ(now_rfc3339_millis(), "2025-03-07T09:41:05.120Z");
  EXPECT_EQ(now_iso8601_millis(), "2025-03-07T09:41:05.120Z");
  EXPECT_EQ(now_epoch_millis(), 1741340465120u);
  clock.advance(880ms);
  // Advancing the object after it was installed changes what the now functions read: .120900 plus
  // .880 is 1.000900, so the second carries from 05 to 06.
  EXPECT_EQ(now_rfc3339(), "2025-03-07T09:41:06.000900+00:00");
}

TEST(ClockTest, ScopeEndRestoresThePreviousClock) {
  ManualClock outer(at(2001, 1, 1, 0, 0, 0));
  ManualClock inner(at(2002, 1, 1, 0, 0, 0));
  {
    ScopedClockForTesting a(outer);
    {
      ScopedClockForTesting b(inner);
      EXPECT_EQ(now_rfc3339(), "2002-01-01T00:00:00+00:00");
    }
    EXPECT_EQ(now_rfc3339(), "2001-01-01T00:00:00+00:00");
  }
  // Back on the system clock: a present-day time, not either fixed one.
  EXPECT_GT(now(), at(2020, 1, 1, 0, 0, 0));
}

// Runs on the real clock, so only the shape can be checked. The length 24 is 19 characters of date
// and time, a dot, three digits and the Z; the +00:00 form has no fixed length because its
// fraction varies.
TEST(ClockTest, SystemClockTextsHaveTheirShapes) {
  EXPECT_EQ(now_rfc3339_millis().size(), 24u);
  EXPECT_TRUE(now_rfc3339_millis().ends_with("Z"));
  EXPECT_TRUE(now_rfc3339().ends_with("+00:00"));
  EXPECT_TRUE(parse_rfc3339(now_rfc3339()).has_value());
}

struct EpochCase {
  const char* name;
  Timestamp time;
  std::uint64_t millis;
};

class EpochMillisTest : public ::testing::TestWithParam<EpochCase> {};

TEST_P(EpochMillisTest, CountsWholeMillisecondsAndClampsBefore1970) {
  EXPECT_EQ(epoch_millis(GetParam().time), GetParam().millis);
}

// The last millisecond is not rounded up: 999'999 ns is still 0, and .120999999 ends in 120. One
// nanosecond before the epoch and the year 1900 both give 0, since the count is unsigned.
INSTANTIATE_TEST_SUITE_P(
    Cases, EpochMillisTest,
    ::testing::Values(EpochCase{"epoch", Timestamp{}, 0},
                      EpochCase{"sub_milli", Timestamp{} + 999'999ns, 0},
                      EpochCase{"one_milli", Timestamp{} + 1ms, 1},
                      EpochCase{"truncates", at(2025, 3, 7, 9, 41, 5, 120'999'999), 1741340465120},
                      EpochCase{"just_before", Timestamp{} - 1ns, 0},
                      EpochCase{"long_before", at(1900, 1, 1, 0, 0, 0), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Given text is trimmed but not parsed, so "not a time" comes back as it is. Absent, empty and
// all-white input, the ideographic space U+3000 included, give the current time in the +00:00
// form.
TEST(TimestampOrNowTest, KeepsGivenTextTrimmedAndFallsBackToNow) {
  ManualClock clock(at(2025, 3, 7, 9, 41, 5, 120'000'000));
  ScopedClockForTesting scoped(clock);
  const std::string now_text = "2025-03-07T09:41:05.120+00:00";
  struct Case {
    std::optional<std::string_view> input;
    std::string expected;
  } cases[] = {
      {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"},
      {"  2024-01-01T00:00:00Z\n", "2024-01-01T00:00:00Z"},
      {"not a time", "not a time"},
      {std::nullopt, now_text},
      {"", now_text},
      {" \t\u3000", now_text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timestamp_or_now(c.input), c.expected) << c.input.value_or("<absent>");
  }
}

struct ParseCase {
  const char* text;
  Timestamp expected;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsToUtc) {
  auto parsed = parse_rfc3339(GetParam().text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(*parsed, GetParam().expected) << format_rfc3339(*parsed);
}

// An offset is subtracted to reach UTC: 04:11:05-05:30 is 09:41:05, and 00:30 at +01:00 falls in
// the previous year. A tenth fraction digit is dropped without rounding. A leap second is held at
// the last nanosecond of second 59, so it stays inside its own day.
INSTANTIATE_TEST_SUITE_P(
    Valid, ParseTest,
    ::testing::Values(
        ParseCase{"2025-03-07T09:41:05Z", at(2025, 3, 7, 9, 41, 5)},
        ParseCase{"2025-03-07T09:41:05+00:00", at(2025, 3, 7, 9, 41, 5)},
        ParseCase{"2025-03-07T09:41:05.12+00:00", at(2025, 3, 7, 9, 41, 5, 120'000'000)},
        ParseCase{"2025-03-07T09:41:05.120900Z", at(2025, 3, 7, 9, 41, 5, 120'900'000)},
        ParseCase{"2025-03-07T09:41:05.000000001Z", at(2025, 3, 7, 9, 41, 5, 1)},
        ParseCase{"2025-03-07T09:41:05.9999999999Z", at(2025, 3, 7, 9, 41, 5, 999'999'999)},
        ParseCase{"2025-03-07t09:41:05z", at(2025, 3, 7, 9, 41, 5)},
        ParseCase{"2025-03-07 09:41:05Z", at(2025, 3, 7, 9, 41, 5)},
        ParseCase{"2025-03-07T11:41:05+02:00", at(2025, 3, 7, 9, 41, 5)},
        ParseCase{"2025-03-07T04:11:05-05:30", at(2025, 3, 7, 9, 41, 5)},
        ParseCase{"2025-01-01T00:30:00+01:00", at(2024, 12, 31, 23, 30, 0)},
        ParseCase{"2024-02-29T12:00:00Z", at(2024, 2, 29, 12, 0, 0)},
        ParseCase{"1969-12-31T23:59:59.999Z", Timestamp{} - 1ms},
        ParseCase{"2016-12-31T23:59:60Z", at(2016, 12, 31, 23, 59, 59, 999'999'999)}));

// Differs from parse_rfc3339 in two ways shown here: second 60 is not held back at 59, and the
// year 9999 is accepted. With an offset, 18:59:60.25-05:00 is 23:59:60.25 UTC, 250 ms past the
// next midnight.
TEST(ParseEpochMillisTest, ReadsEveryFormAsMilliseconds) {
  struct Case {
    const char* text;
    // Signed, unlike the result of epoch_millis: half a second before 1970 is -500 and not 0.
    std::int64_t millis;
  };
  const Case cases[] = {
      {"2016-12-31T23:59:59Z", 1483228799000},
      // A leap second is 59 s and one second of fraction: the next minute's first instant.
      {"2016-12-31T23:59:60Z", 1483228800000},
      {"2016-12-31T23:59:60.5Z", 1483228800500},
      {"2016-12-31 18:59:60.25-05:00", 1483228800250},
      {"2016-12-31t23:59:60z", 1483228800000},
      {"2025-03-07T09:41:05.9999Z", 1741340465999},
      {"2025-03-07T11:41:05.120+02:00", 1741340465120},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.5Z", -500},
      // Past the nanosecond range of an instant, still a valid time.
      {"9999-12-31T23:59:59.999Z", 253402300799999},
      {"2300-01-01T00:00:00Z", 10413792000000},
  };
  for (const Case& c : cases) {
    auto millis = parse_rfc3339_epoch_millis(c.text);
    ASSERT_TRUE(millis.has_value()) << c.text << ": " << millis.error().text();
    EXPECT_EQ(*millis, c.millis) << c.text;
  }
  for (const char* text :
       {"", "2016-12-31T23:59:61Z", "2025-02-29T00:00:00Z", "yesterday", "2025-03-07T09:41:05"}) {
    auto millis = parse_rfc3339_epoch_millis(text);
    ASSERT_FALSE(millis.has_value()) << text << ": " << *millis;
    EXPECT_TRUE(millis.error().text().starts_with("invalid RFC 3339 timestamp")) << text;
  }
}

// The four instants cover fractions of zero, three, six and nine digits, so each width the writers
// produce is read back without loss.
TEST(ParseRoundTripTest, ReadsBackEveryWrittenForm) {
  for (Timestamp t : {at(2025, 3, 7, 9, 41, 5), at(2025, 3, 7, 9, 41, 5, 120'000'000),
                      at(2025, 3, 7, 9, 41, 5, 120'900'000), at(2025, 3, 7, 9, 41, 5, 7)}) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
    EXPECT_EQ(parse_rfc3339(format_rfc3339_z(t)), t);
  }
}

class ParseErrorTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ParseErrorTest, RejectsWithTheTextNamed) {
  auto parsed = parse_rfc3339(GetParam());
  ASSERT_FALSE(parsed.has_value()) << format_rfc3339(*parsed);
  // The message quotes the input unchanged, so a stray space at either end stays visible and empty
  // input shows as a pair of quotes.
  EXPECT_TRUE(parsed.error().text().starts_with(std::string("invalid RFC 3339 timestamp \"") +
                                                GetParam() + "\": "))
      << parsed.error().text();
}

// Some texts look right but name no real time, such as 29 February 2025, 31 April and hour 24. The
// last two are real dates, refused because a 64-bit count of nanoseconds from 1970 reaches only
// from 1677 to 2262.
INSTANTIATE_TEST_SUITE_P(
    Invalid, ParseErrorTest,
    ::testing::Values("", "2025-03-07", "2025-03-07T09:41:05", "2025-03-07T09:41:05+0000",
                      "2025-03-07T09:41:05+00", "2025-03-07T09:41:05.Z", "2025-03-07T09:41Z",
                      "2025-3-7T09:41:05Z", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
                      "2025-04-31T00:00:00Z", "2025-03-07T24:00:00Z", "2025-03-07T09:60:00Z",
                      "2025-03-07T09:41:61Z", "2025-03-07T09:41:05+24:00", "2025-03-07T09:41:05Z ",
                      " 2025-03-07T09:41:05Z", "2025-03-07X09:41:05Z", "+025-03-07T09:41:05Z",
                      "9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z"));

// TZ set for a test and put back after.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since the pointer from getenv may not survive the setenv calls in the
    // tests.
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Changes only the environment and does not call tzset, so the functions under test have to pick
  // up the new zone themselves.
  static void zone(const char* tz) { ::setenv("TZ", tz, 1); }
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, LocalDatesFollowTz) {
  // 23:30 UTC is 07:30 the next day in Shanghai, eight hours ahead. For Los Angeles, 03:00 UTC on
  // the 8th is still 19:00 on the 7th.
  const Timestamp late = at(2026, 3, 7, 23, 30, 0);
  zone("UTC");
  EXPECT_EQ(local_date_text(late), "2026-03-07");
  zone("Asia/Shanghai");
  EXPECT_EQ(local_date_text(late), "2026-03-08");
  zone("America/Los_Angeles");
  EXPECT_EQ(local_date_text(at(2026, 3, 8, 3, 0, 0)), "2026-03-07");
}

TEST_F(LocalZoneTest, IsoWeekStampsAtTheTurnOfTheYear) {
  zone("UTC");
  struct Case {
    Timestamp time;
    const char* week;
  };
  // An ISO week belongs to the year that holds its Thursday. Monday 30 December 2024 has its
  // Thursday on 2 January, so it is 2025-W01; Sunday 3 January 2021 closes the week of Thursday 31
  // December, so it is 2020-W53.
  const Case cases[] = {{at(2026, 1, 29, 12, 0, 0), "2026-W05"},
                        {at(2024, 12, 30, 12, 0, 0), "2025-W01"},
                        {at(2021, 1, 3, 12, 0, 0), "2020-W53"},
                        {at(2023, 1, 1, 12, 0, 0), "2022-W52"}};
  for (const Case& c : cases) EXPECT_EQ(local_iso_week_stamp(c.time), c.week) << c.week;
  // The local day decides: Monday 00:30 in Tokyo is still Sunday in UTC.
  zone("Asia/Tokyo");
  // 15:30 UTC plus nine hours is 00:30 on Monday 26 January, the first day of week 5; the UTC day
  // would give week 4.
  EXPECT_EQ(local_iso_week_stamp(at(2026, 1, 25, 15, 30, 0)), "2026-W05");
}

}  // namespace
}  // namespace nuvra
