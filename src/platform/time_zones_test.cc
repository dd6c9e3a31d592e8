// Zone offsets past the last transition a zone file lists: the POSIX TZ rule of the file's
// footer, read as the database's files write it, and applied at instants and wall times.
#include "platform/time_zones.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvra::platform {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

date::sys_seconds utc(int y, unsigned m, unsigned d, int h, int min = 0) {
  return date::sys_days(date::year(y) / m / d) + hours(h) + minutes(min);
}

date::local_seconds wall(int y, unsigned m, unsigned d, int h, int min = 0) {
  return date::local_days(date::year(y) / m / d) + hours(h) + minutes(min);
}

TEST(PosixZoneRule, ReadsTheFootersOfTheZoneFiles) {
  const auto york = parse_posix_zone_rule("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(york);
  EXPECT_EQ(york->std_abbrev, "EST");
  EXPECT_EQ(york->std_offset, hours(-5));
  EXPECT_EQ(york->dst_abbrev, "EDT");
  EXPECT_EQ(york->dst_offset, hours(-4));  // an hour ahead when not given
  EXPECT_EQ(york->start_day.month, 3);
  EXPECT_EQ(york->start_day.week, 2);
  EXPECT_EQ(york->start_time, hours(2));
  // Quoted names, minutes in the offsets, a change at a time of day after midnight.
  const auto howe = parse_posix_zone_rule("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");
  ASSERT_TRUE(howe);
  EXPECT_EQ(howe->std_abbrev, "+1030");
  EXPECT_EQ(howe->std_offset, hours(10) + minutes(30));
  EXPECT_EQ(howe->dst_offset, hours(11));
  const auto sydney = parse_posix_zone_rule("AEST-10AEDT,M10.1.0,M4.1.0/3");
  ASSERT_TRUE(sydney);
  EXPECT_EQ(sydney->end_time, hours(3));
  // Version 3 times of day: negative, or past a day.
  const auto godthab = parse_posix_zone_rule("<-02>2<-01>,M3.5.0/-1,M10.5.0/0");
  ASSERT_TRUE(godthab);
  EXPECT_EQ(godthab->start_time, hours(-1));
  EXPECT_EQ(parse_posix_zone_rule("EST5EDT,J60/25,300/1")->start_time, hours(25));
  // No daylight saving, or a text that does not parse: no rule.
  for (std::string_view text :
       {"CST-8", "<+08>-8", "", "E5EDT,M3.2.0,M11.1.0", "EST5EDT,M13.2.0,M11.1.0", "EST5EDT,M3.2.0",
        "EST5EDT,M3.2.0,M11.1.0x", "EST5EDT", "EST168EDT,M3.2.0,M11.1.0"}) {
    EXPECT_FALSE(parse_posix_zone_rule(text)) << text;
  }
}

TEST(PosixZoneRule, GivesTheOffsetAndItsSpanAtAnInstant) {
  const PosixZoneRule york = *parse_posix_zone_rule("EST5EDT,M3.2.0,M11.1.0");
  // 2040: daylight saving from March 11, 02:00 EST, to November 4, 02:00 EDT.
  const date::sys_info summer = posix_zone_info(york, utc(2040, 7, 1, 12));
  EXPECT_EQ(summer.offset, hours(-4));
  EXPECT_EQ(summer.save, minutes(60));
  EXPECT_EQ(summer.abbrev, "EDT");
  EXPECT_EQ(summer.begin, utc(2040, 3, 11, 7));
  EXPECT_EQ(summer.end, utc(2040, 11, 4, 6));
  const date::sys_info winter = posix_zone_info(york, utc(2040, 12, 31, 23));
  EXPECT_EQ(winter.offset, hours(-5));
  EXPECT_EQ(winter.save, minutes(0));
  EXPECT_EQ(winter.begin, utc(2040, 11, 4, 6));
  EXPECT_EQ(winter.end, utc(2041, 3, 10, 7));
  // The southern summer spans the new year.
  const PosixZoneRule sydney = *parse_posix_zone_rule("AEST-10AEDT,M10.1.0,M4.1.0/3");
  const date::sys_info january = posix_zone_info(sydney, utc(2045, 1, 1, 0));
  EXPECT_EQ(january.offset, hours(11));
  EXPECT_EQ(january.begin, utc(2044, 10, 1, 16));
  EXPECT_EQ(january.end, utc(2045, 4, 1, 16));
  // Jn never counts February 29: J60 is March 1 in a leap year too.
  const PosixZoneRule julian = *parse_posix_zone_rule("EST5EDT,J60,J300");
  EXPECT_EQ(posix_zone_info(julian, utc(2040, 3, 1, 8)).begin, utc(2040, 3, 1, 7));
}

TEST(ZoneInfo, FollowsTheFooterPastTheLastListedTransition) {
  auto york = find_iana_time_zone("America/New_York");
  ASSERT_TRUE(york);
  for (int year : {2036, 2038, 2040, 2099}) {
    SCOPED_TRACE(year);
    EXPECT_EQ(zone_info(*york, utc(year, 7, 1, 12)).offset, hours(-4));
    EXPECT_EQ(zone_info(*york, utc(year, 1, 15, 12)).offset, hours(-5));
  }
  // The span after the last listed change (November 2037) ends at the next one by the rule.
  const date::sys_info after = zone_info(*york, utc(2037, 12, 1, 0));
  EXPECT_EQ(after.offset, hours(-5));
  EXPECT_EQ(after.begin, utc(2037, 11, 1, 6));
  EXPECT_EQ(after.end, utc(2038, 3, 14, 7));

  // Wall times: skipped when the clocks go forward, repeated when they go back.
  const date::local_info skipped = zone_info(*york, wall(2040, 3, 11, 2, 30));
  EXPECT_EQ(skipped.result, date::local_info::nonexistent);
  EXPECT_EQ(skipped.first.offset, hours(-5));
  EXPECT_EQ(skipped.second.offset, hours(-4));
  const date::local_info repeated = zone_info(*york, wall(2040, 11, 4, 1, 30));
  EXPECT_EQ(repeated.result, date::local_info::ambiguous);
  EXPECT_EQ(repeated.first.offset, hours(-4));
  EXPECT_EQ(repeated.second.offset, hours(-5));
  const date::local_info summer = zone_info(*york, wall(2040, 7, 1, 9));
  EXPECT_EQ(summer.result, date::local_info::unique);
  EXPECT_EQ(summer.first.offset, hours(-4));
  // A zone without daylight saving, and no zone at all.
  auto shanghai = find_iana_time_zone("Asia/Shanghai");
  ASSERT_TRUE(shanghai);
  EXPECT_EQ(zone_info(*shanghai, utc(2045, 7, 1, 0)).offset, hours(8));
  EXPECT_EQ(zone_info(nullptr, utc(2045, 7, 1, 0)).offset, seconds(0));
  EXPECT_EQ(zone_info(nullptr, wall(2045, 7, 1, 0)).result, date::local_info::unique);
}

}  // namespace
}  // namespace nuvra::platform
