// Date texts as instants on the local wall clock, and the expression date functions.
#include "domain/workflow_expressions/expression_dates.h"

#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <boost/json/string.hpp>

#include "domain/workflow_expressions/expression.h"
#include "domain/workflow_expressions/expression_functions.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow_expressions {
namespace {

namespace bj = boost::json;

constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count as months 10 and 11 of the year before, which puts the leap day at
  // the very end of the shifted year.
  y -= m <= 2 ? 1 : 0;
  // An era is 400 years, always 146097 days. Subtracting 399 first makes the division round down
  // for negative years: y = -1 gives era -1 and yoe 399, not era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day within the year that starts on 1 March. The 153/5 ratio reproduces the 31/30 day month
  // pattern: April is month 1, (153 + 2) / 5 = 31 days after 1 March.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, so 1970-01-01 itself gives 4 *
  // 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil, through the same March-based year. Results go to the references, and
// z is taken by value, so a caller may overwrite the fields it computed the day number from.
void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections take out the leap days so that dividing by 365 gives the year. The last term
  // keeps the final day of an era in it: doe 146096 becomes 145999, which is year 399, not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March = 0. Day 306 gives (1530 + 2) / 153 = 10, which the lines below turn
  // into 1 January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous March-based year, so the calendar year is
  // one higher.
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1..12, since it indexes the table directly. valid_wall tests the month first for this
// reason.
int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The range of instants the date functions accept (that of common date libraries).
constexpr std::int64_t kMinSeconds = days_from_civil(-262143, 1, 1) * 86400;
// Both bounds are inclusive and in UTC seconds. A wall time in the first or last hours of the
// range can therefore pass the year check in local_to_instant and still fall outside once its
// offset is applied.
constexpr std::int64_t kMaxSeconds = days_from_civil(262142, 12, 31) * 86400 + 86399;

bool in_range(std::int64_t seconds) { return seconds >= kMinSeconds && seconds <= kMaxSeconds; }

// An instant broken down for the process's local zone, with the weekday and ordinal the format
// tokens, week numbers and part function need. to_local fills every field; sample_local builds one
// by hand.
struct Local {
  WallClock wall;
  int weekday = 1;  // 1 Monday .. 7 Sunday
  int ordinal = 1;  // day of the year
  long offset = 0;  // seconds east of UTC
};

// The offset in force at that very moment, daylight saving included, so it must be asked again for
// each instant and not reused. Empty when the C library cannot represent the time.
std::optional<long> offset_at(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
}

// Adds the offset to the UTC seconds and splits the sum with plain calendar arithmetic. Empty when
// the instant is out of range or has no offset; callers pass that on as an empty result or null.
std::optional<Local> to_local(const Instant& instant) {
  if (!in_range(instant.seconds)) return std::nullopt;
  auto offset = offset_at(instant.seconds);
  if (!offset) return std::nullopt;
  Local local;
  local.offset = *offset;
  const std::int64_t shifted = instant.seconds + *offset;
  // Rounds down so that the time of day stays in 0..86399 before 1970: shifted = -1 gives day -1
  // and second 86399.
  std::int64_t days = shifted >= 0 ? shifted / 86400 : (shifted - 86399) / 86400;
  std::int64_t secs = shifted - days * 86400;
  civil_from_days(days, local.wall.year, local.wall.month, local.wall.day);
  local.wall.hour = static_cast<int>(secs / 3600);
  local.wall.minute = static_cast<int>(secs / 60 % 60);
  local.wall.second = static_cast<int>(secs % 60);
  local.wall.nanos = instant.nanos;
  // 1970-01-01 was a Thursday.
  std::int64_t wd = (days % 7 + 7 + 3) % 7;  // 0 Monday
  // Day 0 gives (0 + 7 + 3) % 7 = 3, so weekday 4, Thursday. The extra + 7 keeps the remainder
  // positive for days before 1970.
  local.weekday = static_cast<int>(wd) + 1;
  local.ordinal = static_cast<int>(days - days_from_civil(local.wall.year, 1, 1)) + 1;
  return local;
}

// Both amounts may be negative. The result has nanos in 0..999999999, the form the other functions
// here rely on, with seconds rounded down for times before 1970.
std::optional<Instant> add_nanos(const Instant& instant, std::int64_t seconds, std::int64_t nanos) {
  std::int64_t s = 0;
  if (__builtin_add_overflow(instant.seconds, seconds, &s)) return std::nullopt;
  std::int64_t n = instant.nanos + nanos;
  s += n / kNanosPerSecond;
  n %= kNanosPerSecond;
  // C++ remainders keep the sign, so a negative one borrows a second: 10 s minus 1 ms leaves n =
  // -1000000, which becomes 9 s and 999000000 ns.
  if (n < 0) {
    n += kNanosPerSecond;
    --s;
  }
  if (!in_range(s)) return std::nullopt;
  return Instant{s, static_cast<std::int32_t>(n)};
}

std::optional<Instant> add_millis(const Instant& instant, std::int64_t millis) {
  // Quotient and remainder share the sign of millis: -1500 becomes -1 s and -500 ms, and add_nanos
  // does the borrowing.
  return add_nanos(instant, millis / 1000, (millis % 1000) * kNanosPerMilli);
}

// ---- reading texts ----

struct Cursor {
  // A view only: the text must outlive the cursor. A failed read does not move the cursor back, so
  // the callers give up on the whole text at the first failure.
  std::string_view text;
  std::size_t at = 0;
  bool done() const { return at >= text.size(); }
  bool take(char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  // Between min and max ASCII digits.
  bool digits(std::size_t min, std::size_t max, std::int64_t& out) {
    // Stops after max digits even if more follow; the surplus digit then makes the caller's next
    // step fail. Too few digits return false with the cursor already moved.
    std::size_t start = at;
    out = 0;
    while (at < text.size() && at - start < max && text[at] >= '0' && text[at] <= '9') {
      out = out * 10 + (text[at] - '0');
      ++at;
    }
    return at - start >= min;
  }
};

// The month test must come before days_in_month, which would index outside its table otherwise.
// Second 60 is refused.
bool valid_wall(const WallClock& w) {
  return w.month >= 1 && w.month <= 12 && w.day >= 1 && w.day <= days_in_month(w.year, w.month) &&
         w.hour >= 0 && w.hour <= 23 && w.minute >= 0 && w.minute <= 59 && w.second >= 0 &&
         w.second <= 59;
}

// Reads year, month and day without checking their ranges; callers run valid_wall afterwards.
// One-digit months and days are accepted, as in "2024-3-6", but a sign before the year is not.
bool read_date_part(Cursor& c, WallClock& w) {
  std::int64_t year = 0, month = 0, day = 0;
  if (!c.digits(4, 9, year) || !c.take('-') || !c.digits(1, 2, month) || !c.take('-') ||
      !c.digits(1, 2, day)) {
    return false;
  }
  w.year = year;
  w.month = static_cast<int>(month);
  w.day = static_cast<int>(day);
  return true;
}

// "%Y-%m-%d[T| ]%H:%M[:%S[.f]]" on the local wall clock.
std::optional<WallClock> read_local_date_time(std::string_view text) {
  Cursor c{text};
  WallClock w;
  if (!read_date_part(c, w)) return std::nullopt;
  if (!c.take('T') && !c.take(' ')) return std::nullopt;
  std::int64_t hour = 0, minute = 0, second = 0;
  if (!c.digits(1, 2, hour) || !c.take(':') || !c.digits(1, 2, minute)) return std::nullopt;
  // Seconds are optional, and a fraction is only looked for after them.
  if (c.take(':')) {
    if (!c.digits(1, 2, second)) return std::nullopt;
    if (c.take('.')) {
      std::size_t start = c.at;
      // Weight of the first fraction digit in nanoseconds: ".25" gives 2 * 100000000 + 5 *
      // 10000000 = 250000000. After nine digits the scale reaches 0, so further digits are
      // accepted but add nothing.
      std::int64_t scale = 100'000'000;
      std::int64_t nanos = 0;
      while (!c.done() && c.text[c.at] >= '0' && c.text[c.at] <= '9') {
        nanos += (c.text[c.at] - '0') * scale;
        scale /= 10;
        ++c.at;
      }
      // A dot with no digit after it is an error.
      if (c.at == start) return std::nullopt;
      w.nanos = static_cast<std::int32_t>(nanos);
    }
  }
  // Anything left over, such as a zone suffix, rejects the text.
  if (!c.done()) return std::nullopt;
  w.hour = static_cast<int>(hour);
  w.minute = static_cast<int>(minute);
  w.second = static_cast<int>(second);
  if (!valid_wall(w)) return std::nullopt;
  return w;
}

// Takes a date alone and leaves the time fields as WallClock initializes them. Trailing text makes
// it fail, so a date with a time is not cut down to its date.
std::optional<WallClock> read_local_date(std::string_view text) {
  Cursor c{text};
  WallClock w;
  if (!read_date_part(c, w) || !c.done() || !valid_wall(w)) return std::nullopt;
  return w;
}

// ---- units ----

std::int64_t unit_milliseconds(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::kMillisecond:
      return 1;
    case TimeUnit::kSecond:
      return 1000;
    case TimeUnit::kMinute:
      return 60'000;
    case TimeUnit::kHour:
      return 3'600'000;
    case TimeUnit::kDay:
      return 86'400'000;
    default:
      // Reached for weeks, 7 * 86400000. Longer units have no fixed length and would land here
      // too, so callers must keep them out: shift_instant asks only up to hours, and diff refuses
      // them first.
      return 604'800'000;
  }
}

// Units up to the hour add elapsed time. Days and longer move the wall-clock date and convert
// back, so 09:00 plus one day is 09:00 even when the offset changes in between. Amounts are
// rounded to whole milliseconds, days or months, halves away from zero: half a week is 3.5, so 4
// days.
std::optional<Instant> shift_instant(const Instant& instant, double amount, TimeUnit unit) {
  switch (unit) {
    case TimeUnit::kMillisecond:
    case TimeUnit::kSecond:
    case TimeUnit::kMinute:
    case TimeUnit::kHour: {
      double millis = std::round(amount * static_cast<double>(unit_milliseconds(unit)));
      // Written as a negated "less than" so that NaN is refused as well. The limit lies just under
      // the 64-bit maximum, which keeps the cast defined.
      if (!(std::abs(millis) < 9.2e18)) return std::nullopt;
      return add_millis(instant, static_cast<std::int64_t>(millis));
    }
    case TimeUnit::kDay:
    case TimeUnit::kWeek: {
      double days = std::round(amount * (unit == TimeUnit::kWeek ? 7 : 1));
      // 200 million days exceeds the whole accepted range of years, so no reachable date is lost.
      if (!(std::abs(days) < 2e8)) return std::nullopt;
      auto local = to_local(instant);
      if (!local) return std::nullopt;
      WallClock w = local->wall;
      std::int64_t day_number =
          days_from_civil(w.year, w.month, w.day) + static_cast<std::int64_t>(days);
      civil_from_days(day_number, w.year, w.month, w.day);
      return local_to_instant(w);
    }
    default: {
      // Months in one unit; a plain month takes the final 1.
      const double per = unit == TimeUnit::kQuarter ? 3 : unit == TimeUnit::kYear ? 12 : 1;
      double months = std::round(amount * per);
      if (!(std::abs(months) < 1e7)) return std::nullopt;
      auto local = to_local(instant);
      if (!local) return std::nullopt;
      WallClock w = local->wall;
      // Months counted from January of year 0. 2024-01-31 plus one month is 2024 * 12 + 0 + 1 =
      // 24289, which splits into year 2024 and month 2.
      std::int64_t index = w.year * 12 + (w.month - 1) + static_cast<std::int64_t>(months);
      // Rounds down for negative indexes so that the month below stays in 1..12.
      std::int64_t year = index >= 0 ? index / 12 : (index - 11) / 12;
      w.year = year;
      w.month = static_cast<int>(index - year * 12) + 1;
      // Keeps the day inside the target month: 31 January plus one month gives 29 February in
      // 2024.
      w.day = std::min(w.day, days_in_month(w.year, w.month));
      return local_to_instant(w);
    }
  }
}

// Clears the wall-clock fields from the smallest up and returns as soon as the unit is reached, so
// the order of these steps matters. Day has no branch of its own: clearing the hour is all it
// needs.
std::optional<Instant> start_of(const Instant& instant, TimeUnit unit) {
  if (unit == TimeUnit::kMillisecond) return instant;
  auto local = to_local(instant);
  if (!local) return std::nullopt;
  WallClock w = local->wall;
  w.nanos = 0;
  if (unit == TimeUnit::kSecond) return local_to_instant(w);
  w.second = 0;
  if (unit == TimeUnit::kMinute) return local_to_instant(w);
  w.minute = 0;
  if (unit == TimeUnit::kHour) return local_to_instant(w);
  w.hour = 0;
  if (unit == TimeUnit::kWeek) {
    // Weeks start on Monday: a Wednesday, weekday 3, goes back 2 days. Working on day numbers lets
    // the start fall in the previous month or year.
    std::int64_t day_number = days_from_civil(w.year, w.month, w.day) - (local->weekday - 1);
    civil_from_days(day_number, w.year, w.month, w.day);
  } else if (unit == TimeUnit::kMonth) {
    w.day = 1;
  } else if (unit == TimeUnit::kQuarter) {
    w.day = 1;
    // First month of the quarter: August gives 7 / 3 * 3 + 1 = 7.
    w.month = (w.month - 1) / 3 * 3 + 1;
  } else if (unit == TimeUnit::kYear) {
    w.day = 1;
    w.month = 1;
  }
  return local_to_instant(w);
}

// The last millisecond before the next unit starts, so a day ends at 23:59:59.999. Because
// shift_instant moves by calendar for days and longer, month lengths and leap years need no
// handling here.
std::optional<Instant> end_of(const Instant& instant, TimeUnit unit) {
  auto start = start_of(instant, unit);
  if (!start) return std::nullopt;
  auto next = shift_instant(*start, 1, unit);
  if (!next) return std::nullopt;
  return add_millis(*next, -1);
}

// ---- format patterns ----

constexpr std::string_view kMonthNames[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
// Monday first, matching Local::weekday minus 1. The three-letter forms are cut from these names.
constexpr std::string_view kWeekdayNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                              "Friday", "Saturday", "Sunday"};

int iso_weeks_in_year(std::int64_t year) {
  std::int64_t jan1 = days_from_civil(year, 1, 1);
  int wd = static_cast<int>((jan1 % 7 + 7 + 3) % 7) + 1;
  // An ISO year has 53 weeks when 1 January is a Thursday, or a Wednesday in a leap year, as in
  // 2020.
  return wd == 4 || (is_leap(year) && wd == 3) ? 53 : 52;
}

// ISO 8601 week number. Days around New Year may belong to a neighbouring year: Friday 1 January
// 2021 gives (1 - 5 + 10) / 7 = 0, so the last week of 2020, 53. Tuesday 31 December 2024 gives
// 53, more than that year's 52, so week 1.
int iso_week(const Local& local) {
  int week = (local.ordinal - local.weekday + 10) / 7;
  if (week < 1) return iso_weeks_in_year(local.wall.year - 1);
  if (week > iso_weeks_in_year(local.wall.year)) return 1;
  return week;
}

std::string padded(std::int64_t v, int width) {
  // The sign goes in front of the full width: -5 at width 4 is "-0005".
  if (v < 0) return "-" + fmt::format("{:0{}}", -v, width);
  return fmt::format("{:0{}}", v, width);
}

// Renders one run of a repeated letter, which must not be empty; the letter picks the field and
// the run length its form. Whether it fails depends only on those two, not on the date, and this
// lets validation try a pattern on a sample.
Result<std::string> render_token(std::string_view run, const Local& l) {
  const char letter = run.front();
  const std::size_t n = run.size();
  const WallClock& w = l.wall;
  // Looked up before the switch, so month and weekday must be in range whatever the token is.
  auto month_name = kMonthNames[w.month - 1];
  auto weekday_name = kWeekdayNames[l.weekday - 1];
  switch (letter) {
    case 'y':
      if (n == 1) return std::to_string(w.year);
      // The double remainder keeps the two digits non-negative for years below zero.
      if (n == 2) return padded((w.year % 100 + 100) % 100, 2);
      if (n == 4) return padded(w.year, 4);
      break;
    case 'M':
    case 'L':
      if (n == 1) return std::to_string(w.month);
      if (n == 2) return padded(w.month, 2);
      if (n == 3) return std::string(month_name.substr(0, 3));
      if (n == 4) return std::string(month_name);
      break;
    case 'd':
      if (n <= 2) return padded(w.day, static_cast<int>(n));
      break;
    case 'H':
      if (n <= 2) return padded(w.hour, static_cast<int>(n));
      break;
    case 'h':
      // Twelve-hour clock: hours 0 and 12 both show as 12, and 13 shows as 1.
      if (n <= 2) return padded(w.hour % 12 == 0 ? 12 : w.hour % 12, static_cast<int>(n));
      break;
    case 'm':
      if (n <= 2) return padded(w.minute, static_cast<int>(n));
      break;
    case 's':
      if (n <= 2) return padded(w.second, static_cast<int>(n));
      break;
    case 'S':
      if (n == 3) return padded(w.nanos / kNanosPerMilli, 3);
      break;
    case 'a':
      if (n == 1) return std::string(w.hour < 12 ? "AM" : "PM");
      break;
    case 'E':
    case 'c':
      if (n == 1) return std::to_string(l.weekday);
      if (n == 3) return std::string(weekday_name.substr(0, 3));
      if (n == 4) return std::string(weekday_name);
      break;
    case 'q':
      if (n == 1) return std::to_string((w.month - 1) / 3 + 1);
      break;
    case 'o':
      if (n == 3) return padded(l.ordinal, 3);
      break;
    case 'W':
      if (n <= 2) return padded(iso_week(l), static_cast<int>(n));
      break;
    default:
      break;
  }
  // Reached by unknown letters and by known letters with an unsupported length, such as "yyy".
  return fail("不支持的日期格式: " + std::string(run));
}

// Tests ASCII ranges only, so the bytes of UTF-8 text are copied through as literals and never
// taken for tokens.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the run of one repeated letter that starts at `i`.
std::size_t letter_run_end(std::string_view pattern, std::size_t i) {
  std::size_t end = i;
  while (end < pattern.size() && pattern[end] == pattern[i]) ++end;
  return end;
}

// Builds the text token by token. Single quotes mark literal text, and other characters that are
// not ASCII letters are copied. The first unsupported token ends the rendering with its error.
Result<std::string> render_pattern(std::string_view pattern, const Local& local) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '\'') {
      // A quote as the very last character stands for itself. It must be caught before the next
      // test reads pattern[i + 1].
      if (i + 1 == pattern.size()) {
        out.push_back('\'');
        ++i;
      } else if (pattern[i + 1] == '\'') {
        out.push_back('\'');
        i += 2;
      } else {
        std::size_t close = pattern.find('\'', i + 1);
        // With no closing quote, the rest of the pattern is literal.
        if (close == std::string_view::npos) {
          out.append(pattern.substr(i + 1));
          break;
        }
        out.append(pattern.substr(i + 1, close - i - 1));
        i = close + 1;
      }
      continue;
    }
    if (!is_ascii_letter(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t end = letter_run_end(pattern, i);
    NUVRA_TRY_LET(auto text, render_token(pattern.substr(i, end - i), local));
    out += text;
    i = end;
  }
  return out;
}

// Translates a letter pattern into the percent directives that parse_with_directives reads:
// "yyyy-MM-dd" becomes "%Y-%m-%d". It accepts fewer tokens than render_token; month names, for
// example, are an error here.
Result<std::string> convert_parse_pattern(std::string_view pattern) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '\'') {
      std::size_t close = pattern.find('\'', i + 1);
      // An unclosed quote runs to the end of the pattern; i then passes the size and the loop
      // ends.
      if (close == std::string_view::npos) close = pattern.size();
      for (char q : pattern.substr(i + 1, close - i - 1)) {
        // Doubled so that a literal percent sign is not read back as the start of a directive.
        if (q == '%') out.push_back('%');
        out.push_back(q);
      }
      i = close + 1;
      continue;
    }
    if (c == '%') {
      out += "%%";
      ++i;
      continue;
    }
    if (!is_ascii_letter(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t end = letter_run_end(pattern, i);
    std::string_view run = pattern.substr(i, end - i);
    if (run == "yyyy") {
      out += "%Y";
    } else if (run == "yy") {
      out += "%y";
    } else if (run == "M" || run == "MM") {
      out += "%m";
    } else if (run == "d" || run == "dd") {
      out += "%d";
    } else if (run == "H" || run == "HH") {
      out += "%H";
    } else if (run == "m" || run == "mm") {
      out += "%M";
    } else if (run == "s" || run == "ss") {
      out += "%S";
    } else {
      return fail("不支持的日期解析格式: " + std::string(run));
    }
    i = end;
  }
  return out;
}

// Reads `text` against converted directives; white space in the pattern matches any run of
// white space (none included).
std::optional<WallClock> parse_with_directives(std::string_view directives, std::string_view text) {
  Cursor c{text};
  // Optionals tell a field that was never read from one that was read as 0. When a directive
  // occurs twice, the later value wins.
  std::optional<std::int64_t> year, month, day, hour, minute, second;
  auto is_space = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
  for (std::size_t i = 0; i < directives.size(); ++i) {
    char d = directives[i];
    if (d == '%' && i + 1 < directives.size()) {
      char k = directives[++i];
      std::int64_t v = 0;
      switch (k) {
        case '%':
          if (!c.take('%')) return std::nullopt;
          // Continues the loop over the directives, as do the other cases; none falls through to
          // the literal handling below.
          continue;
        case 'Y':
          if (!c.digits(4, 4, v)) return std::nullopt;
          year = v;
          continue;
        case 'y':
          if (!c.digits(2, 2, v)) return std::nullopt;
          // Two-digit years pivot at 70: 69 is 2069 and 70 is 1970.
          year = v < 70 ? 2000 + v : 1900 + v;
          continue;
        default:
          // Covers month, day, hour, minute and, as the last choice, second, the remaining
          // directives convert_parse_pattern writes. Ranges are left to valid_wall.
          if (!c.digits(1, 2, v)) return std::nullopt;
          (k == 'm' ? month : k == 'd' ? day : k == 'H' ? hour : k == 'M' ? minute : second) = v;
          continue;
      }
    }
    if (is_space(d)) {
      while (!c.done() && is_space(c.text[c.at])) ++c.at;
      continue;
    }
    if (!c.take(d)) return std::nullopt;
  }
  // The whole text must be used up, and year, month and day are all required.
  if (!c.done() || !year || !month || !day) return std::nullopt;
  WallClock w;
  w.year = *year;
  w.month = static_cast<int>(*month);
  w.day = static_cast<int>(*day);
  // The time is set only when both hour and minute were read; missing seconds count as 0.
  if (hour && minute) {
    w.hour = static_cast<int>(*hour);
    w.minute = static_cast<int>(*minute);
    w.second = static_cast<int>(second.value_or(0));
  }
  if (!valid_wall(w)) return std::nullopt;
  return w;
}

// Names are case sensitive and must come already trimmed. Keep the list in step with part_of,
// which does not report unknown names.
Status check_part_name(std::string_view name) {
  constexpr std::string_view kParts[] = {"year",   "quarter", "month",   "day",    "hour",
                                         "minute", "second",  "weekday", "ordinal"};
  for (auto part : kParts) {
    if (part == name) return ok();
  }
  return fail("不认识的日期部分: " + std::string(name));
}

std::int64_t part_of(std::string_view name, const Local& l) {
  const WallClock& w = l.wall;
  if (name == "year") return w.year;
  if (name == "quarter") return (w.month - 1) / 3 + 1;
  if (name == "month") return w.month;
  if (name == "day") return w.day;
  if (name == "hour") return w.hour;
  if (name == "minute") return w.minute;
  if (name == "second") return w.second;
  if (name == "weekday") return l.weekday;
  // Anything not matched above ends up here, so the name must have passed check_part_name first.
  return l.ordinal;
}

// A fixed, consistent date for trying out format patterns when there is no data: Wednesday 6 March
// 2024, day 31 + 29 + 6 = 66. Built once, on first use.
const Local& sample_local() {
  static const Local sample = [] {
    Local l;
    l.wall = WallClock{2024, 3, 6, 9, 5, 7, 0};
    l.weekday = 3;
    l.ordinal = 66;
    return l;
  }();
  return sample;
}

// Turns a missing or unprintable instant into JSON null, so date arithmetic that leaves the range
// yields null and not an error.
bj::value text_or_null(std::optional<Instant> instant) {
  auto text = date_text(instant);
  return text ? bj::value(bj::string(*text)) : bj::value();
}

// Accepts JSON numbers and texts holding a decimal number; other values and non-finite numbers
// give nothing.
std::optional<double> number_argument(const bj::value& v) {
  if (v.is_number()) {
    double d = v.is_double()  ? v.get_double()
               : v.is_int64() ? static_cast<double>(v.get_int64())
                              : static_cast<double>(v.get_uint64());
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (const auto* s = v.if_string()) return parse_decimal_float(trim(*s));
  return std::nullopt;
}

std::optional<Instant> from_epoch_millis(double millis) {
  double rounded = std::round(millis);
  std::int64_t ms = 0;
  // Casting a double outside the 64-bit range is undefined, so such values are clamped. The
  // clamped ones are still far outside the accepted dates, and in_range then refuses them.
  if (rounded >= 9.223372036854775807e18) {
    ms = std::numeric_limits<std::int64_t>::max();
  } else if (rounded <= -9.223372036854775808e18) {
    ms = std::numeric_limits<std::int64_t>::min();
  } else {
    ms = static_cast<std::int64_t>(rounded);
  }
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  // Rounds down before 1970: -1 ms becomes second -1 with 999 ms.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  if (!in_range(seconds)) return std::nullopt;
  return Instant{seconds, static_cast<std::int32_t>(rest * kNanosPerMilli)};
}

}  // namespace

std::optional<Instant> parse_date_value(const bj::value& value) {
  const auto* s = value.if_string();
  if (s == nullptr) return std::nullopt;
  std::string_view text = trim(*s);
  // Tried first because such a text carries its own offset. The two forms after it have none and
  // are read on the local wall clock.
  if (auto stamp = parse_rfc3339(text)) {
    auto ns = stamp->time_since_epoch().count();
    std::int64_t seconds = ns / kNanosPerSecond;
    std::int64_t nanos = ns % kNanosPerSecond;
    // Same borrow as in add_nanos, so that nanos is not negative before 1970.
    if (nanos < 0) {
      nanos += kNanosPerSecond;
      --seconds;
    }
    return Instant{seconds, static_cast<std::int32_t>(nanos)};
  }
  if (auto wall = read_local_date_time(text)) return local_to_instant(*wall);
  if (auto wall = read_local_date(text)) return local_to_instant(*wall);
  return std::nullopt;
}

// Stricter than parse_date_value, so that ordinary texts are not taken for dates: at least 10
// characters, a leading digit and a dash after the fourth character. "2024-3-6" is therefore not
// comparable, though it parses.
std::optional<Instant> comparable_instant(const bj::value& value) {
  const auto* s = value.if_string();
  if (s == nullptr) return std::nullopt;
  std::string_view text = trim(*s);
  // The length test must come first; it is what makes reading text[0] and text[4] valid.
  if (text.size() < 10 || text[0] < '0' || text[0] > '9' || text[4] != '-') return std::nullopt;
  return parse_date_value(value);
}

std::optional<Instant> local_to_instant(const WallClock& wall) {
  // Readers accept years of up to nine digits; those beyond the supported range stop here.
  if (wall.year < -262143 || wall.year > 262142) return std::nullopt;
  // Finds the UTC second whose local time is w. It collects the offsets in force a day before, at
  // and a day after, and keeps a candidate only if its own offset is the one assumed. Three probes
  // give at most three distinct offsets, so seen cannot overflow.
  auto lookup = [&](std::int64_t w) -> std::optional<std::int64_t> {
    std::optional<std::int64_t> best;
    long seen[3];
    int count = 0;
    for (std::int64_t probe : {w - 86400, w, w + 86400}) {
      auto off = offset_at(probe);
      if (!off) continue;
      bool repeat = false;
      for (int i = 0; i < count; ++i) repeat |= seen[i] == *off;
      if (repeat) continue;
      seen[count++] = *off;
      std::int64_t candidate = w - *off;
      auto actual = offset_at(candidate);
      // A wall time that occurs twice when clocks go back resolves to the earlier instant. With
      // offsets of 7200 and 3600 s, both candidates hold and w - 7200 is taken.
      if (actual && *actual == *off && (!best || candidate < *best)) best = candidate;
    }
    return best;
  };
  // The wall time counted as if it were UTC; lookup removes the offset.
  const std::int64_t w = days_from_civil(wall.year, wall.month, wall.day) * 86400 +
                         wall.hour * 3600 + wall.minute * 60 + wall.second;
  auto found = lookup(w);
  // No match means the wall time was skipped when clocks went forward. One hour later is tried
  // instead, so 02:30 in a one-hour gap becomes 03:30.
  if (!found) found = lookup(w + 3600);
  if (!found || !in_range(*found)) return std::nullopt;
  return Instant{*found, wall.nanos};
}

std::optional<std::string> date_text(std::optional<Instant> instant) {
  if (!instant) return std::nullopt;
  auto local = to_local(*instant);
  if (!local) return std::nullopt;
  const WallClock& w = local->wall;
  long off = local->offset;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that hours and minutes come out positive: -12600 prints as
  // "-03:30".
  off = off < 0 ? -off : off;
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", padded(w.year, 4),
                     w.month, w.day, w.hour, w.minute, w.second, w.nanos / kNanosPerMilli, sign,
                     off / 3600, off / 60 % 60);
}

// Ignores case, surrounding space and one final "s", so " Days" is a day. The error quotes the
// literal as it was written.
Result<TimeUnit> parse_time_unit(std::string_view literal) {
  std::string unit = ascii_lowercase(trim(literal));
  if (!unit.empty() && unit.back() == 's') unit.pop_back();
  constexpr std::pair<std::string_view, TimeUnit> kUnits[] = {
      {"millisecond", TimeUnit::kMillisecond},
      {"second", TimeUnit::kSecond},
      {"minute", TimeUnit::kMinute},
      {"hour", TimeUnit::kHour},
      {"day", TimeUnit::kDay},
      {"week", TimeUnit::kWeek},
      {"month", TimeUnit::kMonth},
      {"quarter", TimeUnit::kQuarter},
      {"year", TimeUnit::kYear}};
  for (const auto& [name, value] : kUnits) {
    if (name == unit) return value;
  }
  return fail("不认识的时间单位: " + std::string(literal));
}

// An empty optional means the name is not a date function; otherwise the inner result holds a
// value, null for unusable data, or an error for a bad literal. Argument counts are not checked
// here: shift and diff need three, fromSeconds and fromMillis one, the others two.
std::optional<Result<bj::value>> call_date_function(std::string_view name,
                                                    std::span<const std::string_view> args,
                                                    const bj::value& context) {
  auto run = [&]() -> Result<bj::value> {
    if (name == "part") {
      NUVRA_TRY_LET(auto date, evaluate_operand(args[0], context));
      auto instant = parse_date_value(date);
      // Returns null before the part name is looked at, so a wrong name is only reported when the
      // date is usable.
      if (!instant) return bj::value();
      NUVRA_TRY_LET(auto part, literal_text_argument(args[1]));
      std::string_view trimmed = trim(part);
      NUVRA_TRY(check_part_name(trimmed));
      auto local = to_local(*instant);
      if (!local) return bj::value();
      return bj::value(part_of(trimmed, *local));
    }
    if (name == "shift") {
      NUVRA_TRY_LET(auto date, evaluate_operand(args[0], context));
      NUVRA_TRY_LET(auto amount, evaluate_operand(args[1], context));
      NUVRA_TRY_LET(auto unit_text, literal_text_argument(args[2]));
      NUVRA_TRY_LET(auto unit, parse_time_unit(unit_text));
      auto instant = parse_date_value(date);
      // Unlike fromSeconds and fromMillis, a numeric text is not accepted as the amount here and
      // gives null.
      if (!instant || !amount.is_number()) return bj::value();
      auto a = number_argument(amount);
      if (!a) return bj::value();
      return text_or_null(shift_instant(*instant, *a, unit));
    }
    if (name == "startOf" || name == "endOf") {
      // The unit is read before the date, so a wrong unit is an error even when the date is null.
      NUVRA_TRY_LET(auto unit_text, literal_text_argument(args[1]));
      NUVRA_TRY_LET(auto unit, parse_time_unit(unit_text));
      NUVRA_TRY_LET(auto date, evaluate_operand(args[0], context));
      auto instant = parse_date_value(date);
      if (!instant) return bj::value();
      return text_or_null(name == "startOf" ? start_of(*instant, unit) : end_of(*instant, unit));
    }
    if (name == "diff") {
      NUVRA_TRY_LET(auto unit_text, literal_text_argument(args[2]));
      NUVRA_TRY_LET(auto unit, parse_time_unit(unit_text));
      // Months and longer have no fixed length in milliseconds to divide by. The comparison relies
      // on TimeUnit listing those units from kMonth on.
      if (unit >= TimeUnit::kMonth) return fail("diff 只能按毫秒到周计算");
      NUVRA_TRY_LET(auto a_value, evaluate_operand(args[0], context));
      NUVRA_TRY_LET(auto b_value, evaluate_operand(args[1], context));
      auto a = parse_date_value(a_value);
      auto b = parse_date_value(b_value);
      if (!a || !b) return bj::value();
      // Whole milliseconds of a - b, the remainder dropped toward zero.
      __int128 ns = (static_cast<__int128>(a->seconds) - b->seconds) * kNanosPerSecond +
                    (a->nanos - b->nanos);
      // The full range spans more nanoseconds than 64 bits hold, hence the 128-bit step; as
      // milliseconds the difference fits again.
      auto millis = static_cast<std::int64_t>(ns / kNanosPerMilli);
      // The result keeps its fraction: 90 minutes measured in hours is 1.5.
      return bj::value(static_cast<double>(millis) / static_cast<double>(unit_milliseconds(unit)));
    }
    if (name == "format") {
      NUVRA_TRY_LET(auto date, evaluate_operand(args[0], context));
      auto instant = parse_date_value(date);
      if (!instant) return bj::value();
      NUVRA_TRY_LET(auto pattern, literal_text_argument(args[1]));
      auto local = to_local(*instant);
      if (!local) return bj::value();
      NUVRA_TRY_LET(auto text, render_pattern(pattern, *local));
      return bj::value(bj::string(text));
    }
    if (name == "fromFormat") {
      // The pattern is converted before the text is evaluated, so a bad pattern is an error
      // whatever the data holds. A text that does not match it gives null.
      NUVRA_TRY_LET(auto pattern, literal_text_argument(args[1]));
      NUVRA_TRY_LET(auto directives, convert_parse_pattern(pattern));
      NUVRA_TRY_LET(auto text, evaluate_operand(args[0], context));
      const auto* s = text.if_string();
      if (s == nullptr) return bj::value();
      auto wall = parse_with_directives(directives, trim(*s));
      if (!wall) return bj::value();
      return text_or_null(local_to_instant(*wall));
    }
    // fromSeconds, fromMillis
    NUVRA_TRY_LET(auto value, evaluate_operand(args[0], context));
    auto number = number_argument(value);
    if (!number) return bj::value();
    // Scaled before rounding, so fractions of a second survive down to the millisecond: 1.5
    // becomes 1500.
    double millis = name == "fromSeconds" ? *number * 1000 : *number;
    return text_or_null(from_epoch_millis(millis));
  };
  constexpr std::string_view kDateFunctions[] = {"part",       "shift",       "startOf",
                                                 "endOf",      "diff",        "format",
                                                 "fromFormat", "fromSeconds", "fromMillis"};
  // Guards run, whose last branch treats every name it has not matched as fromSeconds or
  // fromMillis. A new function needs both an entry in this list and a branch above.
  for (auto known : kDateFunctions) {
    if (known == name) return run();
  }
  return std::nullopt;
}

// Checks the literal arguments without any data, through the same helpers call_date_function uses,
// so both accept the same names, units and patterns. It indexes args in the same way and needs the
// same argument counts.
Status validate_date_function_literals(std::string_view name,
                                       std::span<const std::string_view> args) {
  if (name == "part") {
    NUVRA_TRY_LET(auto part, literal_text_argument(args[1]));
    return check_part_name(trim(part));
  }
  if (name == "format") {
    NUVRA_TRY_LET(auto pattern, literal_text_argument(args[1]));
    // Only success or failure matters; the rendered text is dropped.
    NUVRA_TRY(render_pattern(pattern, sample_local()));
    return ok();
  }
  if (name == "shift" || name == "diff") {
    NUVRA_TRY_LET(auto unit_text, literal_text_argument(args[2]));
    NUVRA_TRY_LET(auto unit, parse_time_unit(unit_text));
    if (name == "diff" && unit >= TimeUnit::kMonth) return fail("diff 只能按毫秒到周计算");
    return ok();
  }
  if (name == "startOf" || name == "endOf") {
    NUVRA_TRY_LET(auto unit_text, literal_text_argument(args[1]));
    NUVRA_TRY(parse_time_unit(unit_text));
    return ok();
  }
  if (name == "fromFormat") {
    NUVRA_TRY_LET(auto pattern, literal_text_argument(args[1]));
    NUVRA_TRY(convert_parse_pattern(pattern));
    return ok();
  }
  // Names with no literal argument to check, such as fromSeconds, pass, and so do names that are
  // not date functions.
  return ok();
}

}  // namespace nuvra::domain::workflow_expressions
