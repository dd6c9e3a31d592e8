// The schedule grammars and the next-run computation.
#include "domain/scheduled_tasks/schedules.h"

#include <limits>
#include <vector>

#include <date/tz.h>

#include "platform/time_zones.h"
#include "utils/text.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

using std::chrono::seconds;
using SysSeconds = date::sys_seconds;

// Timestamps count nanoseconds in 64 bits, which limits whole seconds to 9,223,372,036 on either
// side of 1970. A second within these bounds can be multiplied by kNanosPerSecond without
// overflow.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond;
constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond;

// C++ division cuts towards zero, which would round times before 1970 the wrong way: -1 / 60 is 0,
// but the minute containing second -1 is minute -1. Every caller passes a positive divisor.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Whole seconds and the nanoseconds beyond them (always 0..999,999,999).
std::int64_t whole_seconds(Timestamp t) {
  // One nanosecond before 1970 gives second -1, with 999,999,999 nanoseconds beyond it.
  return floor_div(t.time_since_epoch().count(), kNanosPerSecond);
}

// The caller supplies the error text because cron and the other schedules word this failure
// differently.
Result<Timestamp> from_seconds(std::int64_t s, std::int64_t nanos, std::string_view error) {
  if (s > kMaxSeconds || s < kMinSeconds) return fail(std::string(error));
  const std::int64_t base = s * kNanosPerSecond;
  // Needed for the last allowed second alone: after 9,223,372,036 seconds, 64 bits have room for
  // only 854,775,807 more nanoseconds.
  if (nanos > 0 && base > std::numeric_limits<std::int64_t>::max() - nanos) {
    return fail(std::string(error));
  }
  return Timestamp(std::chrono::nanoseconds(base + nanos));
}

// The zone's offset at a UTC second; UTC when there is no zone.
std::int64_t offset_at(const date::time_zone* zone, std::int64_t utc_seconds) {
  if (zone == nullptr) return 0;
  return platform::zone_info(zone, SysSeconds(seconds(utc_seconds))).offset.count();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unsigned decimal with an optional leading "+"; none for a lone sign, another character or
// more than 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently into a
    // small value that looks valid.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Fields separated by runs of (Unicode) white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  // The parts are views into the given text, so they are valid only as long as it is.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    // next_utf8_scalar moves i past the character, so its first byte is kept here. A field must
    // end before a separator that may be several bytes long.
    const std::size_t at = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      if (start != std::string_view::npos) parts.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // The last field is still open when the text does not end in white space.
  if (start != std::string_view::npos) parts.push_back(text.substr(start));
  return parts;
}

// A wall-clock date and time read from one of the three strftime forms.
struct WallTime {
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// A cursor over the text in which each successful read moves on. A failed read may already have
// passed a sign, so the reader must be dropped after a failure; read_wall_form makes a new one for
// each form it tries.
class WallTimeReader {
 public:
  explicit WallTimeReader(std::string_view text) : text_(text) {}

  // Takes between one and max_digits digits, so "9" and "09" read alike. Surplus digits stay for
  // the next read, which then fails: in "2026-003-01" the month takes "00" and the "-" expected
  // next meets "3". The small limits used here also keep value from overflowing.
  bool number(std::size_t max_digits, std::int64_t& out, bool allow_sign) {
    bool negative = false;
    if (allow_sign && pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) {
      negative = text_[pos_] == '-';
      ++pos_;
    }
    const std::size_t start = pos_;
    std::int64_t value = 0;
    while (pos_ < text_.size() && pos_ - start < max_digits && is_digit(text_[pos_])) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (pos_ == start) return false;
    out = negative ? -value : value;
    return true;
  }
  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Accepts the text only if one form fits it from start to end and the date exists, so 30 February
// gives none.
std::optional<WallTime> read_wall_form(std::string_view text, char separator, bool with_seconds) {
  WallTimeReader r(text);
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!r.number(6, year, true) || !r.literal('-') || !r.number(2, month, false) ||
      !r.literal('-') || !r.number(2, day, false) || !r.literal(separator) ||
      !r.number(2, hour, false) || !r.literal(':') || !r.number(2, minute, false)) {
    return std::nullopt;
  }
  if (with_seconds && (!r.literal(':') || !r.number(2, second, false))) return std::nullopt;
  if (!r.at_end()) return std::nullopt;
  const date::year_month_day ymd{date::year(static_cast<int>(year)),
                                 date::month(static_cast<unsigned>(month)),
                                 date::day(static_cast<unsigned>(day))};
  // The year is tested on the full number because date::year keeps just 16 bits: 100000 would wrap
  // to -31072, which ymd.ok() accepts. Second 60 is refused, so a leap second cannot be entered.
  if (year < -32767 || year > 32767 || !ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return WallTime{year,
                  static_cast<unsigned>(month),
                  static_cast<unsigned>(day),
                  static_cast<unsigned>(hour),
                  static_cast<unsigned>(minute),
                  static_cast<unsigned>(second)};
}

// The forms exclude one another, since each must use up the whole text, so their order does not
// affect the result. A "T" form with seconds is not among them.
std::optional<WallTime> read_wall_time(std::string_view text) {
  if (auto t = read_wall_form(text, 'T', false)) return t;
  if (auto t = read_wall_form(text, ' ', true)) return t;
  return read_wall_form(text, ' ', false);
}

// The result carries no zone, so the caller must still subtract an offset. The fields must already
// have been checked, as they are in read_wall_form.
date::local_seconds local_seconds_of(const WallTime& w) {
  const date::year_month_day ymd{date::year(static_cast<int>(w.year)), date::month(w.month),
                                 date::day(w.day)};
  return date::local_days(ymd) + std::chrono::hours(w.hour) + std::chrono::minutes(w.minute) +
         seconds(w.second);
}

// The value must be below 64, because a wider shift is undefined. Minutes, hours, days, months and
// weekdays all fit.
bool allowed(std::uint64_t bits, unsigned value) { return ((bits >> value) & 1u) != 0; }

Result<Timestamp> cron_search_in_zone(std::string_view value, Timestamp now,
                                      const date::time_zone* zone) {
  NUVRA_TRY_LET(CronSchedule cron, parse_cron_schedule(value));
  const std::int64_t now_seconds = whole_seconds(now);
  if (now_seconds > kMaxSeconds - 60) return fail(std::string(kCronOutOfRange));
  // Moves to the next whole minute after now, so a slot that has just fired is not found again:
  // both 10:00:00 and 10:00:30 start the search at 10:01:00. The test above keeps the added minute
  // within range.
  const std::int64_t start = floor_div(now_seconds + 60, 60) * 60;
  NUVRA_TRY_LET(Timestamp first, from_seconds(start, 0, kCronOutOfRange));
  return search_cron_minutes(cron, first, zone);
}

// Unlike cron_search_in_zone, this rounds up on the local wall clock and then turns the result
// back into UTC, so the next local minute must stand for exactly one instant.
Result<Timestamp> cron_search_local(std::string_view value, Timestamp now) {
  NUVRA_TRY_LET(CronSchedule cron, parse_cron_schedule(value));
  const date::time_zone* zone = platform::local_time_zone();
  const std::int64_t now_seconds = whole_seconds(now);
  const std::int64_t offset = offset_at(zone, now_seconds);
  // The offset is taken into account here because the sum below adds it to the current second
  // together with the extra minute.
  if (now_seconds > kMaxSeconds - 60 - offset) return fail(std::string(kCronOutOfRange));
  const std::int64_t local_minute = floor_div(now_seconds + offset + 60, 60) * 60;
  std::int64_t start = local_minute;
  if (zone != nullptr) {
    const date::local_info info =
        platform::zone_info(zone, date::local_seconds(seconds(local_minute)));
    if (info.result != date::local_info::unique) return fail("无法计算下一次 cron 时间");
    // UTC is local time less the offset: 18:01 in a zone at +08:00 starts the search at 10:01 UTC.
    start = local_minute - info.first.offset.count();
  }
  NUVRA_TRY_LET(Timestamp first, from_seconds(start, 0, kCronOutOfRange));
  return search_cron_minutes(cron, first, zone);
}

}  // namespace

Result<const date::time_zone*> parse_schedule_timezone(std::string_view name) {
  // Surrounding white space is refused, not removed, so a name that passes is looked up exactly as
  // it was given.
  if (name.empty() || name.size() > 255 || trim(name).size() != name.size()) {
    return fail(std::string(kInvalidTimeZone));
  }
  return platform::find_iana_time_zone(name);
}

// A given zone is checked first and a bad one fails every type, even an interval, whose length
// does not depend on it. Only "once" and "cron" use the zone; the rest goes to
// compute_next_run_local, which also reports unknown types.
Result<Timestamp> compute_next_run_at(std::string_view schedule_type, std::string_view value,
                                      Timestamp now, const std::optional<std::string>& time_zone) {
  if (!time_zone) return compute_next_run_local(schedule_type, value, now);
  NUVRA_TRY_LET(const date::time_zone* zone, parse_schedule_timezone(*time_zone));
  const std::string_view type = trim(schedule_type);
  if (type == "once") return parse_once_schedule(value, zone);
  if (type == "cron") return cron_search_in_zone(value, now, zone);
  return compute_next_run_local(schedule_type, value, now);
}

Result<Timestamp> compute_next_run_local(std::string_view schedule_type, std::string_view value,
                                         Timestamp now) {
  const std::string_view type = trim(schedule_type);
  if (type == "interval") {
    NUVRA_TRY_LET(std::int64_t length, parse_interval_schedule(value));
    const std::int64_t now_seconds = whole_seconds(now);
    // The part of a second beyond the whole one is carried over, so ten minutes after 10:00:00.25
    // is 10:10:00.25.
    const std::int64_t nanos = now.time_since_epoch().count() - now_seconds * kNanosPerSecond;
    // The subtraction is on the side that cannot overflow, since length may be almost as large as
    // 64 bits allow.
    if (length > kMaxSeconds - now_seconds) return fail(std::string(kTimeOutOfRange));
    return from_seconds(now_seconds + length, nanos, kTimeOutOfRange);
  }
  if (type == "once") return parse_once_schedule(value, nullptr);
  if (type == "cron") return cron_search_local(value, now);
  return fail("不支持的计划类型: {}", type);
}

// Takes no current time, so a moment in the past is returned like any other and the caller must
// decide what to do with it.
Result<Timestamp> parse_once_schedule(std::string_view value, const date::time_zone* zone) {
  const std::string_view text = trim(value);
  // A text with its own offset already names an instant, so it takes precedence over the zone.
  if (auto instant = parse_rfc3339(text)) return *instant;
  std::optional<WallTime> wall = read_wall_time(text);
  if (!wall) return fail("无法解析一次性触发时间: {}", text);
  const date::local_seconds local = local_seconds_of(*wall);
  const std::int64_t local_count = local.time_since_epoch().count();
  std::int64_t utc = local_count;
  if (zone != nullptr) {
    // A named zone: the wall time must be one instant, within the years the database covers.
    if (wall->year < -9999 || wall->year > 9999) return fail(std::string(kAmbiguousLocalTime));
    const date::local_info info = platform::zone_info(zone, local);
    if (info.result != date::local_info::unique) return fail(std::string(kAmbiguousLocalTime));
    // A wall time of 10:00 at an offset of 28,800 seconds becomes 02:00 UTC.
    utc = local_count - info.first.offset.count();
    return from_seconds(utc, 0, kTimeOutOfRange);
  }
  // The local zone is treated less strictly than a named one: a skipped wall time is refused, but
  // a repeated one is accepted. Without any zone the wall time is read as UTC.
  if (const date::time_zone* local_zone = platform::local_time_zone()) {
    const date::local_info info = platform::zone_info(local_zone, local);
    if (info.result == date::local_info::nonexistent) {
      return fail("本地时区中不存在该时间: {}", text);
    }
    // Of a repeated wall time the earlier instant, which carries the offset before the change.
    utc = local_count - info.first.offset.count();
  }
  return from_seconds(utc, 0, kTimeOutOfRange);
}

// Splits the text into one number and one unit and returns seconds. White space is dropped
// wherever it stands and case is ignored, so "10 M" and "1 0m" both give 600.
Result<std::int64_t> parse_interval_schedule(std::string_view value) {
  const std::string normalized = ascii_lowercase(trim(value));
  if (normalized.empty()) return fail("间隔不能为空");
  std::string number;
  std::string unit;
  std::size_t i = 0;
  while (i < normalized.size()) {
    const std::size_t at = i;
    const char32_t c = next_utf8_scalar(normalized, i);
    if (c >= U'0' && c <= U'9') {
      // A digit after a unit is refused, so "1h30m" fails at the 3 and is not read as 130 of some
      // unit.
      if (!unit.empty()) return fail("无效间隔: {}", normalized);
      number.push_back(static_cast<char>(c));
    } else if (!is_unicode_white_space(c)) {
      // Copies all the bytes of the character, so the error for an unknown unit can quote it
      // intact.
      unit.append(normalized, at, i - at);
    }
  }
  std::int64_t count = 0;
  if (number.empty()) return fail("无效间隔数值: {}", normalized);
  for (char c : number) {
    const int digit = c - '0';
    if (count > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      return fail("无效间隔数值: {}", normalized);
    }
    count = count * 10 + digit;
  }
  // Tested on the value, not the text, so "000" is caught too. A length of 0 would make the next
  // run the present moment.
  if (count == 0) return fail("间隔必须大于 0");
  std::int64_t length = 0;
  // A bare number means minutes: "10" is 600 seconds.
  if (unit.empty() || unit == "m" || unit == "min" || unit == "mins" || unit == "minute" ||
      unit == "minutes") {
    length = 60;
  } else if (unit == "s" || unit == "sec" || unit == "secs" || unit == "second" ||
             unit == "seconds") {
    length = 1;
  } else if (unit == "h" || unit == "hr" || unit == "hour" || unit == "hours") {
    length = 3'600;
  } else if (unit == "d" || unit == "day" || unit == "days") {
    length = 86'400;
  } else {
    return fail("不支持的间隔单位: {}", unit);
  }
  // Guards only the multiplication. Whether now plus the interval is still a valid time is tested
  // later, in compute_next_run_local.
  if (count > std::numeric_limits<std::int64_t>::max() / length) {
    return fail(std::string(kTimeOutOfRange));
  }
  return count * length;
}

// A Sunday written as 7 is returned as 7 and not changed to 0, so it gets a bit of its own that
// search_cron_minutes has to look at.
Result<std::uint64_t> parse_cron_value(std::string_view text, std::uint64_t min, std::uint64_t max,
                                       bool seven_is_sunday) {
  const std::string_view t = trim(text);
  std::optional<std::uint64_t> value = parse_unsigned(t);
  if (!value) return fail("无效 cron 数值: {}", t);
  if (seven_is_sunday && *value == 7) return *value;
  if (*value < min || *value > max) return fail("cron 数值超出范围: {}", t);
  return *value;
}

Result<std::uint64_t> parse_cron_field(std::string_view field, std::uint64_t min, std::uint64_t max,
                                       bool seven_is_sunday) {
  std::uint64_t bits = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = field.find(',', start);
    const std::string_view raw = field.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view item = trim(raw);
    // Refuses empty items, as in "1,,2" or after a trailing comma.
    if (item.empty()) return fail("无效 cron 字段: {}", field);
    std::string_view base = item;
    std::uint64_t step = 1;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      // Everything after the first slash must be digits, with an optional "+", so "1/2/3" fails
      // here. A step of 0 is refused below because the loop would never advance.
      std::optional<std::uint64_t> parsed = parse_unsigned(item.substr(slash + 1));
      if (!parsed) return fail("无效 cron 步长: {}", item);
      if (*parsed == 0) return fail("cron 步长必须大于 0");
      step = *parsed;
    }
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    if (base == "*") {
      from = min;
      to = max;
    } else if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
      NUVRA_TRY_ASSIGN(from, parse_cron_value(base.substr(0, dash), min, max, seven_is_sunday));
      NUVRA_TRY_ASSIGN(to, parse_cron_value(base.substr(dash + 1), min, max, seven_is_sunday));
      // Ranges do not wrap round: "5-0" is refused for weekdays, and "5-7" is the way to write
      // Friday to Sunday.
      if (to < from) return fail("cron 范围无效: {}", item);
    } else {
      NUVRA_TRY_ASSIGN(from, parse_cron_value(base, min, max, seven_is_sunday));
      // A single value is a range of one, so a step after it adds nothing: "5/10" sets bit 5
      // alone.
      to = from;
    }
    for (std::uint64_t v = from; v <= to;) {
      // Keeps the shift below within the 64 bits of the set.
      if (v > max || v > 63) break;
      bits |= std::uint64_t{1} << v;
      // A huge step could wrap v round to a small number and set bits that were not asked for.
      if (v > std::numeric_limits<std::uint64_t>::max() - step) break;
      v += step;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (bits == 0) return fail("cron 字段没有有效值: {}", field);
  return bits;
}

// The fields are minute, hour, day of month, month and weekday, in that order. Each takes numbers
// only, so names such as "MON" are refused.
Result<CronSchedule> parse_cron_schedule(std::string_view value) {
  const std::vector<std::string_view> fields = split_white_space(value);
  if (fields.size() != 5) return fail("cron 表达式需要 5 段: 分 时 日 月 周");
  CronSchedule cron;
  NUVRA_TRY_ASSIGN(cron.minutes, parse_cron_field(fields[0], 0, 59, false));
  NUVRA_TRY_ASSIGN(cron.hours, parse_cron_field(fields[1], 0, 23, false));
  NUVRA_TRY_ASSIGN(cron.days_of_month, parse_cron_field(fields[2], 1, 31, false));
  NUVRA_TRY_ASSIGN(cron.months, parse_cron_field(fields[3], 1, 12, false));
  NUVRA_TRY_ASSIGN(cron.days_of_week, parse_cron_field(fields[4], 0, 7, true));
  return cron;
}

// Tests one minute after another, starting with the given one, which callers must pass as a whole
// minute. It counts in UTC but matches on local fields: a wall time skipped by a clock change
// never matches, and of a repeated one the earlier is found first. The search gives up after
// kCronSearchLimit steps.
Result<Timestamp> search_cron_minutes(const CronSchedule& cron, Timestamp start,
                                      const date::time_zone* zone) {
  std::int64_t candidate = whole_seconds(start);
  // The zone's offset holds between two of its transitions, so one look-up serves every
  // minute of that span.
  date::sys_info info;
  bool have_info = false;
  std::int64_t span_begin = 0;
  std::int64_t span_end = 0;
  // Date fields change once a day; they are worked out again only then.
  std::int64_t cached_day = std::numeric_limits<std::int64_t>::min();
  bool day_allowed = false;
  for (std::uint32_t i = 0; i < kCronSearchLimit; ++i) {
    std::int64_t offset = 0;
    if (zone != nullptr) {
      // The end of a span belongs to the next one, hence ">=": at the transition itself the new
      // offset already holds.
      if (!have_info || candidate < span_begin || candidate >= span_end) {
        info = platform::zone_info(zone, SysSeconds(seconds(candidate)));
        have_info = true;
        span_begin = info.begin.time_since_epoch().count();
        span_end = info.end.time_since_epoch().count();
      }
      offset = info.offset.count();
    }
    const std::int64_t local = candidate + offset;
    // Rounds down so that second_of_day stays within 0 to 86,399 even for local times before 1970.
    const std::int64_t day = floor_div(local, 86'400);
    const std::int64_t second_of_day = local - day * 86'400;
    if (day != cached_day) {
      cached_day = day;
      const date::year_month_day ymd{date::sys_days(date::days(day))};
      // 1970-01-01 was a Thursday (4); Sunday is 0.
      const auto weekday = static_cast<unsigned>((day + 4) - 7 * floor_div(day + 4, 7));
      // Month, day of month and weekday must all match: "0 9 13 * 5" runs only on a Friday the
      // 13th. Sunday may have been written as 0 or 7, so both bits are tried.
      day_allowed =
          allowed(cron.months, static_cast<unsigned>(ymd.month())) &&
          allowed(cron.days_of_month, static_cast<unsigned>(ymd.day())) &&
          (allowed(cron.days_of_week, weekday) || (weekday == 0 && allowed(cron.days_of_week, 7)));
    }
    // Second 36,660 of the day gives hour 10, and the remaining 660 seconds give minute 11.
    if (day_allowed && allowed(cron.hours, static_cast<unsigned>(second_of_day / 3'600)) &&
        allowed(cron.minutes, static_cast<unsigned>((second_of_day % 3'600) / 60))) {
      return from_seconds(candidate, 0, kCronOutOfRange);
    }
    // Tested before the step, so that candidate never passes the last second a Timestamp can hold.
    if (candidate > kMaxSeconds - 60) return fail(std::string(kCronOutOfRange));
    candidate += 60;
  }
  return fail("未来一年内没有匹配的 cron 触发时间");
}

}  // namespace nuvra::domain::scheduled_tasks
