// Schedules: the three grammars, every error text, daylight-saving changes in named and local
// zones (New York, London, Lord Howe's half hour, Kathmandu's +05:45), and the cron search
// against a minute-by-minute reference.
#include "domain/scheduled_tasks/schedules.h"

#include <random>
#include <set>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/time_zones.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

// Turns literal instants into Timestamps for next() and the direct calls below. A bad literal is
// reported through EXPECT_TRUE, since an ASSERT can't be used in a function that returns a value.
// The default instant then stands in, so the caller goes on and will most likely report a second
// mismatch as well.
Timestamp at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Timestamp{};
}

// The next run as text, or the error text.
std::string next(std::string_view type, std::string_view value, std::string_view now,
                 std::optional<std::string> zone) {
  auto r = compute_next_run_at(type, value, at(now), zone);
  return r ? format_rfc3339(*r) : r.error().text();
}

// One table row. An absent zone means the machine's local one, while an empty string counts as a
// zone name and is refused, so the two are not interchangeable.
struct Case {
  std::string type;
  std::string value;
  std::string now;
  std::optional<std::string> zone;
  std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
  // EXPECT and not ASSERT, so one bad row doesn't hide the rows after it. The streamed description
  // is built only for a row that fails.
  for (const Case& c : cases) {
    EXPECT_EQ(next(c.type, c.value, c.now, c.zone), c.expected)
        << c.type << " " << c.value << " at " << c.now << " in " << c.zone.value_or("<local>");
  }
}

// A bare number counts minutes: 30 from 10:00:00.5 gives 10:30:00.5, so intervals are added to the
// exact instant and not rounded. Units are read without regard to case, and white space around the
// number and the unit is ignored. The 106751991167 d row comes to about 9.2e15 seconds, which
// still fits a signed 64-bit count of seconds, so it covers a limit other than that of the seconds
// themselves.
TEST(Schedules, IntervalsCarryTheFractionOfNowAndNameTheirErrors) {
  // Rows without a zone resolve the local one even for intervals, so it is fixed here to keep the
  // results independent of the machine.
  platform::ScopedLocalTimeZone utc("UTC");
  run_cases({
      {"interval", "30", "2026-03-01T10:00:00.5+00:00", std::nullopt,
       "2026-03-01T10:30:00.500+00:00"},
      {"interval", "15 minutes", "2026-03-01T10:00:00+00:00", std::nullopt,
       "2026-03-01T10:15:00+00:00"},
      {"interval", "2H", "2026-03-01T10:00:00+00:00", std::nullopt, "2026-03-01T12:00:00+00:00"},
      {"interval", " 1 d ", "2026-03-01T10:00:00+00:00", std::nullopt, "2026-03-02T10:00:00+00:00"},
      {"interval", "10s", "2026-03-01T10:00:00.000000001+00:00", std::nullopt,
       "2026-03-01T10:00:10.000000001+00:00"},
      {"interval", "", "2026-03-01T10:00:00+00:00", std::nullopt, "间隔不能为空"},
      {"interval", "1h30m", "2026-03-01T10:00:00+00:00", std::nullopt, "无效间隔: 1h30m"},
      {"interval", "-5m", "2026-03-01T10:00:00+00:00", std::nullopt, "无效间隔: -5m"},
      {"interval", "minutes", "2026-03-01T10:00:00+00:00", std::nullopt, "无效间隔数值: minutes"},
      {"interval", "99999999999999999999", "2026-03-01T10:00:00+00:00", std::nullopt,
       "无效间隔数值: 99999999999999999999"},
      {"interval", "0", "2026-03-01T10:00:00+00:00", std::nullopt, "间隔必须大于 0"},
      {"interval", "90 sek", "2026-03-01T10:00:00+00:00", std::nullopt, "不支持的间隔单位: sek"},
      {"interval", "3 weeks", "2026-03-01T10:00:00+00:00", std::nullopt, "不支持的间隔单位: weeks"},
      // Beyond what an instant can hold, refused rather than wrapped.
      {"interval", "9223372036854775807 s", "2026-03-01T10:00:00+00:00", std::nullopt,
       std::string(kTimeOutOfRange)},
      {"interval", "106751991167 d", "2026-03-01T10:00:00+00:00", std::nullopt,
       std::string(kTimeOutOfRange)},
      // A zone is resolved first even though an interval does not use it.
      {"interval", "5", "2026-03-01T10:00:00+00:00", "Mars/Olympus", std::string(kInvalidTimeZone)},
      {"interval", "5", "2026-03-01T10:00:00+00:00", "", std::string(kInvalidTimeZone)},
      {"interval", "5", "2026-03-01T10:00:00+00:00", " UTC", std::string(kInvalidTimeZone)},
      {"interval", "5", "2026-03-01T10:00:00+00:00", std::string(256, 'a'),
       std::string(kInvalidTimeZone)},
      {"weekly", "5", "2026-03-01T10:00:00+00:00", std::nullopt, "不支持的计划类型: weekly"},
  });
}

// The texts tell apart which check refused the field. 18446744073709551616 is 2^64, one more than
// 64 bits hold, so it is reported as an invalid number, while 60 is a readable number out of
// range. "0 0 30 2 *" passes the grammar and fails only once the search has found no 30 February.
TEST(Schedules, CronFieldsRefuseWhatTheGrammarLacks) {
  run_cases({
      {"cron", "*/0 * * * *", "2026-03-01T10:00:00+00:00", "UTC", "cron 步长必须大于 0"},
      {"cron", "5-1 * * * *", "2026-03-01T10:00:00+00:00", "UTC", "cron 范围无效: 5-1"},
      {"cron", "1,,2 * * * *", "2026-03-01T10:00:00+00:00", "UTC", "无效 cron 字段: 1,,2"},
      {"cron", "* * * *", "2026-03-01T10:00:00+00:00", "UTC",
       "cron 表达式需要 5 段: 分 时 日 月 周"},
      {"cron", "* * * * * *", "2026-03-01T10:00:00+00:00", "UTC",
       "cron 表达式需要 5 段: 分 时 日 月 周"},
      {"cron", "*/x * * * *", "2026-03-01T10:00:00+00:00", "UTC", "无效 cron 步长: */x"},
      {"cron", "*/ * * * *", "2026-03-01T10:00:00+00:00", "UTC", "无效 cron 步长: */"},
      {"cron", "60 * * * *", "2026-03-01T10:00:00+00:00", "UTC", "cron 数值超出范围: 60"},
      {"cron", "0 0 * * 8", "2026-03-01T10:00:00+00:00", "UTC", "cron 数值超出范围: 8"},
      {"cron", "0 0 0 * *", "2026-03-01T10:00:00+00:00", "UTC", "cron 数值超出范围: 0"},
      {"cron", "+ * * * *", "2026-03-01T10:00:00+00:00", "UTC", "无效 cron 数值: +"},
      {"cron", "MON * * * *", "2026-03-01T10:00:00+00:00", "UTC", "无效 cron 数值: MON"},
      {"cron", "0 0 * JAN *", "2026-03-01T10:00:00+00:00", "UTC", "无效 cron 数值: JAN"},
      {"cron", "0 0 L * *", "2026-03-01T10:00:00+00:00", "UTC", "无效 cron 数值: L"},
      {"cron", "18446744073709551616 * * * *", "2026-03-01T10:00:00+00:00", "UTC",
       "无效 cron 数值: 18446744073709551616"},
      {"cron", "0 0 30 2 *", "2026-03-01T10:00:00+00:00", "UTC",
       "未来一年内没有匹配的 cron 触发时间"},
      {"cron", "* * * * *", "2026-03-01T10:00:00+00:00", "Nowhere/Else",
       std::string(kInvalidTimeZone)},
  });
}

TEST(Schedules, InstantsBeyondWhatTheClockHoldsAreRefused) {
  // No whole minute after this instant can be represented, so the step to the next minute has to
  // be caught before the search begins.
  const Timestamp last = Timestamp::max();
  auto cron = compute_next_run_at("cron", "* * * * *", last, std::string("UTC"));
  EXPECT_EQ(cron ? std::string("<ok>") : cron.error().text(), kCronOutOfRange);
  // The value is well formed and the zone valid; it is the conversion to an instant that fails. It
  // reports kTimeOutOfRange, where cron has its own constant, kCronOutOfRange.
  auto once = compute_next_run_at("once", "2300-01-01 00:00", at("2026-01-01T00:00:00Z"),
                                  std::string("UTC"));
  EXPECT_EQ(once ? std::string("<ok>") : once.error().text(), kTimeOutOfRange);
  // A field whose only value lies beyond its table allows nothing.
  auto field = parse_cron_field("7", 0, 6, true);
  // The text differs from the out-of-range one that 8 gets in the weekday field: with
  // seven_is_sunday, 7 is accepted as a value though max is 6, and the field then fails because no
  // bit is left set.
  EXPECT_EQ(field ? std::string("<ok>") : field.error().text(), "cron 字段没有有效值: 7");
}

TEST(Schedules, CronFieldWalksAndSteps) {
  // Lists the set bits of the mask as numbers. A refused field comes back as an empty set, which
  // can't equal any of the expected sets below, so an error still fails the check.
  auto bits = [](std::string_view field, std::uint64_t min, std::uint64_t max) {
    auto r = parse_cron_field(field, min, max, false);
    std::set<unsigned> out;
    if (!r) return out;
    // The bound of 64 keeps the shift defined, as shifting a 64-bit value by 64 or more is not.
    for (unsigned v = 0; v < 64; ++v) {
      if ((*r >> v) & 1u) out.insert(v);
    }
    return out;
  };
  EXPECT_EQ(bits("*/15", 0, 59), (std::set<unsigned>{0, 15, 30, 45}));
  EXPECT_EQ(bits("10-40/10", 0, 59), (std::set<unsigned>{10, 20, 30, 40}));
  // A step after a single value does not open a range up to the maximum: 5/15 is 5 alone, not 5,
  // 20, 35 and 50.
  EXPECT_EQ(bits("5/15", 0, 59), (std::set<unsigned>{5}));
  // A leading plus sign is accepted before digits, though a lone + is refused, and list items may
  // come in any order.
  EXPECT_EQ(bits("+3,1-2", 0, 59), (std::set<unsigned>{1, 2, 3}));
  // The largest 64-bit step is valid and leaves only the first value. Adding it to anything above
  // zero would wrap around, so the walk must not rely on a plain sum staying above the maximum.
  EXPECT_EQ(bits("*/18446744073709551615", 0, 59), (std::set<unsigned>{0}));
  auto week = parse_cron_field("7", 0, 7, true);
  ASSERT_TRUE(week);
  // Sunday written as 7 stays at bit 7 here and is not moved to bit 0. Whoever matches weekdays
  // numbered 0 to 6 must fold the two together.
  EXPECT_EQ(*week, std::uint64_t{1} << 7);
}

// The search starts at the next whole minute even when now is exactly on one, so a run that fires
// on time is not scheduled again for the same minute. The two day fields are joined with "and",
// unlike the classic cron rule that takes either: with "or", "0 9 13 * 5" from Thursday 2026-01-01
// would give Friday 2 January instead of 13 February.
TEST(Schedules, CronNeverTheCurrentMinuteAndBothDayFieldsMustMatch) {
  run_cases({
      {"cron", "* * * * *", "2026-03-02T10:00:30+00:00", "UTC", "2026-03-02T10:01:00+00:00"},
      {"cron", "* * * * *", "2026-03-02T10:00:00.000+00:00", "UTC", "2026-03-02T10:01:00+00:00"},
      // Friday 2026-03-06 after nine gives Monday nine, in the schedule's zone.
      {"cron", "0 9 * * 1-5", "2026-03-06T15:00:00+00:00", "Asia/Shanghai",
       "2026-03-09T01:00:00+00:00"},
      // Day of month and day of week together: only a Friday the 13th.
      {"cron", "0 9 13 * 5", "2026-01-01T00:00:00+00:00", "UTC", "2026-02-13T09:00:00+00:00"},
      {"cron", "0 0 1 * 1", "2026-01-01T00:00:00+00:00", "UTC", "2026-06-01T00:00:00+00:00"},
      // 7 and 0 are both Sunday.
      {"cron", "0 0 * * 7", "2026-03-02T10:00:00+00:00", "UTC", "2026-03-08T00:00:00+00:00"},
      {"cron", "0 0 * * 0", "2026-03-02T10:00:00+00:00", "UTC", "2026-03-08T00:00:00+00:00"},
      // The next 29 February within 366 days, and none from just after one.
      {"cron", "0 0 29 2 *", "2027-03-01T00:00:00+00:00", "UTC", "2028-02-29T00:00:00+00:00"},
      {"cron", "0 0 29 2 *", "2028-03-01T00:00:00+00:00", "UTC",
       "未来一年内没有匹配的 cron 触发时间"},
      // Kathmandu is +05:45.
      {"cron", "0 9 * * *", "2026-03-01T00:00:00+00:00", "Asia/Kathmandu",
       "2026-03-01T03:15:00+00:00"},
  });
}

// These results follow from walking UTC minutes and reading the wall time of each: a skipped wall
// time never comes up, and a repeated one comes up twice. The second row of each repeated pair
// passes the first row's result as now, as a scheduler would after that run, and gets the second
// occurrence.
TEST(Schedules, NamedZonesSkipAMissingMinuteAndMatchARepeatedOneTwice) {
  run_cases({
      // New York springs forward on 2026-03-08 at 02:00: 02:30 does not exist that day.
      {"cron", "30 2 * * *", "2026-03-07T12:00:00+00:00", "America/New_York",
       "2026-03-09T06:30:00+00:00"},
      // It falls back on 2026-11-01: 01:30 happens at 05:30 and again at 06:30 UTC.
      {"cron", "30 1 * * *", "2026-11-01T04:00:00+00:00", "America/New_York",
       "2026-11-01T05:30:00+00:00"},
      {"cron", "30 1 * * *", "2026-11-01T05:30:00+00:00", "America/New_York",
       "2026-11-01T06:30:00+00:00"},
      // London: 01:30 is skipped on 2026-03-29 and repeated on 2026-10-25.
      {"cron", "30 1 * * *", "2026-03-28T12:00:00+00:00", "Europe/London",
       "2026-03-30T00:30:00+00:00"},
      {"cron", "30 1 * * *", "2026-10-25T00:00:00+00:00", "Europe/London",
       "2026-10-25T00:30:00+00:00"},
      {"cron", "30 1 * * *", "2026-10-25T00:30:00+00:00", "Europe/London",
       "2026-10-25T01:30:00+00:00"},
      // Lord Howe moves half an hour: 02:00-02:30 is missing on 2026-10-04, and 01:30-02:00 is
      // repeated on 2026-04-05.
      {"cron", "15 2 * * *", "2026-10-03T12:00:00+00:00", "Australia/Lord_Howe",
       "2026-10-04T15:15:00+00:00"},
      {"cron", "45 1 * * *", "2026-04-04T14:00:00+00:00", "Australia/Lord_Howe",
       "2026-04-04T14:45:00+00:00"},
      {"cron", "45 1 * * *", "2026-04-04T14:45:00+00:00", "Australia/Lord_Howe",
       "2026-04-04T15:15:00+00:00"},
  });
}

// The zone files list transitions up to 2037 and state the rule that goes on in their footer:
// daylight saving still begins and ends after it, in both hemispheres, by half hours, and where
// the summer time is the zone's standard one (Dublin).
TEST(Schedules, NamedZonesKeepTheirDaylightSavingAfter2037) {
  // Summer and winter rows are paired so that a zone frozen at one offset fails one of them: New
  // York's nine o'clock is 13:00 UTC in July and 14:00 UTC in January. The once rows in March and
  // November also need the exact days of the changes, as they expect a refusal inside the gap and
  // the overlap.
  run_cases({
      {"cron", "0 9 * * *", "2040-07-01T00:00:00+00:00", "America/New_York",
       "2040-07-01T13:00:00+00:00"},
      {"cron", "0 9 * * *", "2040-01-15T00:00:00+00:00", "America/New_York",
       "2040-01-15T14:00:00+00:00"},
      // New York springs forward on 2040-03-11: 02:30 does not exist that day.
      {"cron", "30 2 * * *", "2040-03-10T12:00:00+00:00", "America/New_York",
       "2040-03-12T06:30:00+00:00"},
      {"once", "2040-03-11 02:30", "2026-01-01T00:00:00+00:00", "America/New_York",
       std::string(kAmbiguousLocalTime)},
      {"once", "2040-11-04 01:30", "2026-01-01T00:00:00+00:00", "America/New_York",
       std::string(kAmbiguousLocalTime)},
      {"once", "2040-11-04 03:00", "2026-01-01T00:00:00+00:00", "America/New_York",
       "2040-11-04T08:00:00+00:00"},
      {"once", "2045-01-15 09:00", "2026-01-01T00:00:00+00:00", "Australia/Sydney",
       "2045-01-14T22:00:00+00:00"},
      {"once", "2045-07-15 09:00", "2026-01-01T00:00:00+00:00", "Australia/Sydney",
       "2045-07-14T23:00:00+00:00"},
      {"once", "2045-07-15 09:00", "2026-01-01T00:00:00+00:00", "Australia/Lord_Howe",
       "2045-07-14T22:30:00+00:00"},
      {"once", "2045-01-15 09:00", "2026-01-01T00:00:00+00:00", "Australia/Lord_Howe",
       "2045-01-14T22:00:00+00:00"},
      {"once", "2045-07-15 09:00", "2026-01-01T00:00:00+00:00", "Europe/Dublin",
       "2045-07-15T08:00:00+00:00"},
      {"once", "2045-01-15 09:00", "2026-01-01T00:00:00+00:00", "Europe/Dublin",
       "2045-01-15T09:00:00+00:00"},
      // A zone without daylight saving keeps its one offset.
      {"once", "2045-07-15 09:00", "2026-01-01T00:00:00+00:00", "Asia/Shanghai",
       "2045-07-15T01:00:00+00:00"},
  });
  // The rows above all name their zone; these two leave it out, to check that the local zone
  // follows the same rule after 2037.
  platform::ScopedLocalTimeZone local("America/New_York");
  run_cases({
      {"once", "2040-07-01 09:00", "2026-01-01T00:00:00+00:00", std::nullopt,
       "2040-07-01T13:00:00+00:00"},
      {"cron", "0 9 * * *", "2040-07-01T00:00:00+00:00", std::nullopt, "2040-07-01T13:00:00+00:00"},
  });
}

// The accepted shapes are narrow: without an offset, seconds may follow the form with a space but
// not the one with T. In the row with +02:00, 09:00 becomes 07:00 UTC, where Shanghai's +08:00
// would have given 01:00. The year 10000 passes the grammar and is refused later, with the same
// text as a gap or an overlap.
TEST(Schedules, OnceValuesInNamedZones) {
  run_cases({
      {"once", "2026-03-01 09:00", "2026-01-01T00:00:00+00:00", "Asia/Shanghai",
       "2026-03-01T01:00:00+00:00"},
      {"once", "2026-03-01T09:00", "2026-01-01T00:00:00+00:00", "Asia/Kathmandu",
       "2026-03-01T03:15:00+00:00"},
      {"once", "2026-03-01 09:00:30", "2026-01-01T00:00:00+00:00", "UTC",
       "2026-03-01T09:00:30+00:00"},
      // An offset wins over the zone, and a past instant is returned as it is.
      {"once", "2026-03-01T09:00:00+02:00", "2026-06-01T00:00:00+00:00", "Asia/Shanghai",
       "2026-03-01T07:00:00+00:00"},
      {"once", " 2026-03-01T09:00:00Z ", "2026-06-01T00:00:00+00:00", "UTC",
       "2026-03-01T09:00:00+00:00"},
      {"once", "2026-03-01T09:00:00", "2026-01-01T00:00:00+00:00", "UTC",
       "无法解析一次性触发时间: 2026-03-01T09:00:00"},
      {"once", "2026-03-01 09:00:00.5", "2026-01-01T00:00:00+00:00", "UTC",
       "无法解析一次性触发时间: 2026-03-01 09:00:00.5"},
      {"once", "2026-02-30 09:00", "2026-01-01T00:00:00+00:00", "UTC",
       "无法解析一次性触发时间: 2026-02-30 09:00"},
      {"once", "tomorrow", "2026-01-01T00:00:00+00:00", "UTC", "无法解析一次性触发时间: tomorrow"},
      // Gaps and overlaps of named zones are refused, Lord Howe's half hour included.
      {"once", "2026-03-08 02:30", "2026-01-01T00:00:00+00:00", "America/New_York",
       std::string(kAmbiguousLocalTime)},
      {"once", "2026-11-01 01:30", "2026-01-01T00:00:00+00:00", "America/New_York",
       std::string(kAmbiguousLocalTime)},
      {"once", "2026-10-04 02:15", "2026-01-01T00:00:00+00:00", "Australia/Lord_Howe",
       std::string(kAmbiguousLocalTime)},
      {"once", "2026-04-05 01:45", "2026-01-01T00:00:00+00:00", "Australia/Lord_Howe",
       std::string(kAmbiguousLocalTime)},
      {"once", "10000-01-01 00:00", "2026-01-01T00:00:00+00:00", "UTC",
       std::string(kAmbiguousLocalTime)},
      {"once", "2026-03-01 09:00", "2026-01-01T00:00:00+00:00", "Asia/Nowhere",
       std::string(kInvalidTimeZone)},
  });
}

// The same wall times as in the named New York rows, with other outcomes: the repeated 01:30 gives
// 05:30 UTC, its daylight-saving occurrence, and the missing 02:30 has a text of its own that
// quotes the value. For cron, a start at 01:11, a wall time that comes twice that day, is refused,
// while 07:11 UTC is 02:11 standard time and unique, so it is found.
TEST(Schedules, TheLocalZoneTakesTheEarlierOfARepeatedTimeAndRefusesAMissingOne) {
  platform::ScopedLocalTimeZone local("America/New_York");
  run_cases({
      {"once", "2026-11-01 01:30", "2026-01-01T00:00:00+00:00", std::nullopt,
       "2026-11-01T05:30:00+00:00"},
      {"once", "2026-03-08 02:30", "2026-01-01T00:00:00+00:00", std::nullopt,
       "本地时区中不存在该时间: 2026-03-08 02:30"},
      {"once", "2026-07-01 09:00", "2026-01-01T00:00:00+00:00", std::nullopt,
       "2026-07-01T13:00:00+00:00"},
      {"cron", "30 2 * * *", "2026-03-07T12:00:00+00:00", std::nullopt,
       "2026-03-09T06:30:00+00:00"},
      // The start minute lies in the repeated hour after the clocks went back.
      {"cron", "* * * * *", "2026-11-01T05:10:00+00:00", std::nullopt, "无法计算下一次 cron 时间"},
      {"cron", "* * * * *", "2026-11-01T07:10:00+00:00", std::nullopt, "2026-11-01T07:11:00+00:00"},
  });
  // Declared while the New York override is still alive, so this later one has to take effect over
  // it. Being destroyed in reverse order, it is undone first.
  platform::ScopedLocalTimeZone lord_howe("Australia/Lord_Howe");
  run_cases({
      {"once", "2026-04-05 01:45", "2026-01-01T00:00:00+00:00", std::nullopt,
       "2026-04-04T14:45:00+00:00"},
      {"once", "2026-10-04 02:15", "2026-01-01T00:00:00+00:00", std::nullopt,
       "本地时区中不存在该时间: 2026-10-04 02:15"},
  });
}

// A reference that shares nothing with the search but the zone library: each field expanded
// by brute force, each minute converted through zoned_time.
struct ReferenceCron {
  std::set<int> fields[5];
};

// Handles only well-formed fields: std::stoi throws on text without a number, and a step of zero
// would never leave the inner loop. random_field() keeps to both conditions. For example, 10-40/10
// gives 10, 20, 30 and 40.
std::set<int> expand(const std::string& field, int min, int max) {
  std::set<int> out;
  std::size_t start = 0;
  while (start <= field.size()) {
    std::size_t comma = field.find(',', start);
    // Besides letting the last item run to the end, this makes the advance below end the loop:
    // npos plus one would wrap to 0 and start over.
    if (comma == std::string::npos) comma = field.size();
    const std::string item = field.substr(start, comma - start);
    int step = 1;
    std::string base = item;
    if (auto slash = item.find('/'); slash != std::string::npos) {
      step = std::stoi(item.substr(slash + 1));
      base = item.substr(0, slash);
    }
    int from = min, to = max;
    if (base != "*") {
      if (auto dash = base.find('-'); dash != std::string::npos) {
        from = std::stoi(base.substr(0, dash));
        to = std::stoi(base.substr(dash + 1));
      } else {
        // With both ends equal, a step after a single value has no effect, in line with what
        // parse_cron_field() is expected to do for 5/15.
        from = to = std::stoi(base);
      }
    }
    for (int v = from; v <= to; v += step) out.insert(v);
    start = comma + 1;
  }
  return out;
}

// Returns nothing when no minute matches, which the caller pairs with the search's "no match
// within a year" error.
std::optional<Timestamp> reference_next(const std::vector<std::string>& fields, Timestamp now,
                                        const date::time_zone* zone) {
  const auto minutes = expand(fields[0], 0, 59), hours = expand(fields[1], 0, 23),
             days = expand(fields[2], 1, 31), months = expand(fields[3], 1, 12);
  auto weekdays = expand(fields[4], 0, 7);
  // c_encoding() below numbers the weekdays 0 to 6 from Sunday, so a 7 would never match by
  // itself. It may stay in the set beside the 0.
  if (weekdays.contains(7)) weekdays.insert(0);
  // Adding a minute before rounding down gives the first whole minute strictly after now: 10:00:30
  // becomes 10:01:30 and then 10:01, and 10:00:00 also becomes 10:01.
  auto t = std::chrono::floor<std::chrono::minutes>(std::chrono::floor<std::chrono::seconds>(now) +
                                                    std::chrono::minutes(1));
  // The same count as kCronSearchLimit, 366 days of 1,440 minutes, written out to keep the
  // reference independent. If the limit changes, this must change too, or the two will disagree on
  // late matches.
  for (int i = 0; i < 527'040; ++i, t += std::chrono::minutes(1)) {
    const auto local = date::zoned_time<std::chrono::seconds>(zone, t).get_local_time();
    // The day is cut from the local time and not from UTC, so the date, the weekday and the time
    // of day all belong to the zone's own calendar.
    const auto day = std::chrono::floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<std::chrono::seconds> hms{local - day};
    const int weekday = static_cast<int>(date::weekday(day).c_encoding());
    // All five fields must hold, day of month and day of week included, which is the "and" rule
    // the search follows.
    if (minutes.contains(static_cast<int>(hms.minutes().count())) &&
        hours.contains(static_cast<int>(hms.hours().count())) &&
        days.contains(static_cast<int>(static_cast<unsigned>(ymd.day()))) &&
        months.contains(static_cast<int>(static_cast<unsigned>(ymd.month()))) &&
        weekdays.contains(weekday)) {
      return Timestamp(t);
    }
  }
  return std::nullopt;
}

// Produces only valid fields, so any error from the search other than "no match" is a real
// disagreement. Ranges are put in ascending order because a reversed one is refused.
std::string random_field(std::mt19937& rng, int min, int max) {
  std::uniform_int_distribution<int> shape(0, 5), value(min, max);
  switch (shape(rng)) {
    case 0:
      return "*";
    case 1:
      return std::to_string(value(rng));
    case 2: {
      int a = value(rng), b = value(rng);
      return fmt::format("{}-{}", std::min(a, b), std::max(a, b));
    }
    case 3:
      return fmt::format("*/{}", std::uniform_int_distribution<int>(1, max - min + 1)(rng));
    case 4:
      // The order in which the two arguments are drawn is unspecified in C++, but both orders
      // describe the same set. Equal values such as 5,5 are valid too.
      return fmt::format("{},{}", value(rng), value(rng));
    default: {
      int a = value(rng), b = value(rng);
      return fmt::format("{}-{}/{}", std::min(a, b), std::max(a, b),
                         std::uniform_int_distribution<int>(1, 5)(rng));
    }
  }
}

// Each of the 150 rounds builds an expression, picks one of five zones in turn and a random second
// within about a year, then compares both answers. The zones cover whole-hour and half-hour
// changes, a fixed offset that is not a whole hour, and UTC.
TEST(Schedules, CronSearchAgreesWithAMinuteByMinuteReference) {
  // A fixed seed makes a failure repeatable with the same standard library; the distributions may
  // map the same engine output differently in another one.
  std::mt19937 rng(20260301);
  const std::vector<std::string> zones = {"UTC", "America/New_York", "Europe/London",
                                          "Australia/Lord_Howe", "Asia/Kathmandu"};
  const Timestamp base = at("2026-01-01T00:00:00+00:00");
  for (int i = 0; i < 150; ++i) {
    // Elements of a braced list are evaluated from left to right, so the fields draw from the
    // generator in a fixed order. Each is drawn before some are replaced below, so the replacement
    // doesn't shift the later draws.
    std::vector<std::string> fields = {random_field(rng, 0, 59), random_field(rng, 0, 23),
                                       random_field(rng, 1, 31), random_field(rng, 1, 12),
                                       random_field(rng, 0, 7)};
    // Mostly wide day fields, so that most expressions match within the year.
    if (i % 3 != 0) fields[2] = "*";
    // Both day fields stay random only when i is a multiple of 12, 13 rounds in all; those are the
    // ones that can test how the two combine.
    if (i % 4 != 0) fields[4] = "*";
    const std::string value =
        fmt::format("{} {} {} {} {}", fields[0], fields[1], fields[2], fields[3], fields[4]);
    const std::string& zone_name = zones[i % zones.size()];
    const Timestamp now =
        base + std::chrono::seconds(std::uniform_int_distribution<int>(0, 365 * 86'400)(rng));
    const date::time_zone* zone = date::locate_zone(zone_name);
    auto ours = compute_next_run_at("cron", value, now, zone_name);
    auto reference = reference_next(fields, now, zone);
    if (reference) {
      // ASSERT, because the result is dereferenced next. The error text is read only if the check
      // fails, when there is an error to read.
      ASSERT_TRUE(ours) << value << " in " << zone_name << ": " << ours.error().text();
      EXPECT_EQ(format_rfc3339(*ours), format_rfc3339(*reference))
          << value << " in " << zone_name << " from " << format_rfc3339(now);
    } else {
      ASSERT_FALSE(ours) << value;
      EXPECT_EQ(ours.error().text(), "未来一年内没有匹配的 cron 触发时间");
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::scheduled_tasks
