// Clock seam, UTC timestamp text forms and RFC 3339 parsing.
#include "utils/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "utils/text.h"

namespace nuvra {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class SystemWallClock final : public Clock {
 public:
  // The system clock's own tick differs between standard libraries, so the value is converted to
  // the nanoseconds that Timestamp holds.
  Timestamp now() const override {
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  }
};

// Never destroyed: detached threads may still read the clock while the process's statics are
// torn down at exit, and a destroyed clock there is a call through a dead vtable.
union ImmortalClock {
  // Being constexpr, this lets the clock be set up at compile time.
  constexpr ImmortalClock() : clock() {}
  // A union does not destroy its members by itself, so this empty body is what keeps the clock
  // alive through exit.
  ~ImmortalClock() {}
  SystemWallClock clock;
};
// With constinit the build fails if this ever needs work at run time. Static initialisers
// elsewhere can therefore read the clock in any order.
constinit ImmortalClock g_system_clock;
constexpr const Clock* kSystemClock = &g_system_clock.clock;
// Never null: it starts at the system clock, and set_clock_for_testing replaces nullptr with it,
// so now() calls through it without a check. The atomic covers the pointer only, not the lifetime
// of the clock behind it.
std::atomic<const Clock*> g_clock{kSystemClock};

enum class Fraction { kShortest, kMillis };

std::string format_utc(Timestamp t, Fraction fraction, std::string_view zone) {
  // Floor rounds toward the past, so the time within the day is never negative. One nanosecond
  // before 1970 falls on 1969-12-31 at 23:59:59.999999999, where truncation would pick the wrong
  // day.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd(day);
  const auto in_day = t - day;
  const std::chrono::hh_mm_ss<nanoseconds> hms(in_day);
  const auto ns = static_cast<std::uint32_t>(hms.subseconds().count());

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (fraction == Fraction::kMillis) {
    // Whole division cuts the rest off: 999'999'999 ns gives ".999" and never carries into the
    // seconds already written.
    fmt::format_to(std::back_inserter(out), ".{:03}", ns / 1'000'000);
  } else if (ns != 0) {
    // The coarsest unit that divides evenly wins, so the order of the tests matters. 120'000'000
    // ns gives ".120", 1'500'000 gives ".001500" and 1'500 gives ".000001500".
    if (ns % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", ns / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", ns);
    }
  }
  out.append(zone);
  return out;
}

// Reads exactly `n` decimal digits at `pos`.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  // Checked before any character is read, so a text that is too short fails here. After a failure
  // the value may hold some of the digits and must not be used.
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// A position past the end is simply no match, which lets read_rfc3339 probe fixed positions
// without checking the length first.
bool expect(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

const Clock& system_wall_clock() { return *kSystemClock; }

const Clock* set_clock_for_testing(const Clock* clock) {
  // The exchange swaps and returns the old clock in one step, so that the caller can put it back
  // later.
  return g_clock.exchange(clock != nullptr ? clock : kSystemClock);
}

Timestamp now() { return g_clock.load()->now(); }

std::string format_rfc3339(Timestamp t) { return format_utc(t, Fraction::kShortest, "+00:00"); }
std::string format_rfc3339_z(Timestamp t) { return format_utc(t, Fraction::kShortest, "Z"); }
std::string format_rfc3339_millis(Timestamp t) { return format_utc(t, Fraction::kMillis, "Z"); }

namespace {

std::optional<std::string> local_strftime(Timestamp t, const char* format) {
  // Floor keeps instants before 1970 in their own second: half a second before the epoch is second
  // -1, not 0.
  const auto secs = std::chrono::floor<seconds>(t).time_since_epoch().count();
  const std::time_t time = static_cast<std::time_t>(secs);
  ::tzset();
  std::tm tm{};
  // Fills the caller's own struct, so threads do not share a result. POSIX does not require this
  // function to read TZ again, hence the tzset call before it.
  if (::localtime_r(&time, &tm) == nullptr) return std::nullopt;
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  // strftime returns 0 when the text does not fit, and the buffer's content is then unspecified.
  if (n == 0) return std::nullopt;
  return std::string(buffer, n);
}

}  // namespace

std::optional<std::string> local_date_text(Timestamp t) { return local_strftime(t, "%Y-%m-%d"); }
// %G is the year that the ISO week belongs to, and it must go with %V. Friday 2027-01-01 lies in
// 2026-W53; with %Y it would read 2027-W53.
std::optional<std::string> local_iso_week_stamp(Timestamp t) { return local_strftime(t, "%G-W%V"); }

std::string now_rfc3339() { return format_rfc3339(now()); }
std::string now_rfc3339_z() { return format_rfc3339_z(now()); }
std::string now_rfc3339_millis() { return format_rfc3339_millis(now()); }

std::string timestamp_or_now(std::optional<std::string_view> text) {
  // Text that is not blank is returned as given apart from trimming; it is not parsed as a
  // timestamp.
  if (auto given = trimmed_non_blank_owned(text)) return *std::move(given);
  return now_rfc3339();
}

std::uint64_t epoch_millis(Timestamp t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // A negative count would wrap to a huge unsigned number, so it becomes 0 first.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_epoch_millis() { return epoch_millis(now()); }

namespace {

// An RFC 3339 text taken apart: whole seconds since the epoch in UTC (a leap second 60 counted
// as 59), the fraction in nanoseconds and whether the seconds read 60.
struct Rfc3339Reading {
  std::int64_t utc_seconds = 0;
  // From 0 to 999'999'999 and added to utc_seconds even before 1970: 1969-12-31T23:59:59.5Z reads
  // as -1 and 500'000'000.
  std::int64_t fraction_ns = 0;
  bool leap_second = false;
};

Result<Rfc3339Reading> read_rfc3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail("invalid RFC 3339 timestamp \"{}\": {}", text, why);
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, 0, 4, year) || !expect(text, 4, '-') || !read_digits(text, 5, 2, month) ||
      !expect(text, 7, '-') || !read_digits(text, 8, 2, day)) {
    return bad("expected a date YYYY-MM-DD");
  }
  if (!(expect(text, 10, 'T') || expect(text, 10, 't') || expect(text, 10, ' '))) {
    return bad("expected \"T\" after the date");
  }
  if (!read_digits(text, 11, 2, hour) || !expect(text, 13, ':') ||
      !read_digits(text, 14, 2, minute) || !expect(text, 16, ':') ||
      !read_digits(text, 17, 2, second)) {
    return bad("expected a time HH:MM:SS");
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // The digits alone allow dates such as 2025-02-30 or month 00, which the calendar check refuses
  // before the date is turned into days.
  if (!ymd.ok()) return bad("no such date");
  // Second 60 is let through in any minute, as no table of leap seconds is consulted.
  if (hour > 23 || minute > 59 || second > 60) return bad("no such time of day");

  // The date, the separator and the time take exactly 19 characters. From here on the length
  // varies and pos moves along.
  std::size_t pos = 19;
  std::int64_t fraction_ns = 0;
  if (expect(text, pos, '.')) {
    ++pos;
    const std::size_t start = pos;
    // The weight in nanoseconds of the first fraction digit. ".12" adds 100'000'000 and
    // 20'000'000. After nine digits the weight is 0, so further digits add nothing, but the loop
    // still steps over them to reach the offset.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction_ns += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("expected digits after \".\"");
  }
  const bool leap_second = second == 60;
  if (leap_second) second = 59;

  std::int64_t offset_seconds = 0;
  if (expect(text, pos, 'Z') || expect(text, pos, 'z')) {
    ++pos;
  } else if (expect(text, pos, '+') || expect(text, pos, '-')) {
    const bool negative = text[pos] == '-';
    int off_hour = 0, off_minute = 0;
    if (!read_digits(text, pos + 1, 2, off_hour) || !expect(text, pos + 3, ':') ||
        !read_digits(text, pos + 4, 2, off_minute)) {
      return bad("expected an offset +HH:MM");
    }
    if (off_hour > 23 || off_minute > 59) return bad("no such offset");
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
    // 12:00:00+02:00 gives 7200 and becomes 10:00:00 UTC.
    offset_seconds = (off_hour * 3600 + off_minute * 60) * (negative ? -1 : 1);
    pos += 6;
  } else {
    return bad("expected \"Z\" or an offset");
  }
  if (pos != text.size()) return bad("unexpected text after the offset");

  const std::int64_t day_count = std::chrono::sys_days(ymd).time_since_epoch().count();
  return Rfc3339Reading{day_count * 86'400 + hour * 3600 + minute * 60 + second - offset_seconds,
                        fraction_ns, leap_second};
}

}  // namespace

Result<Timestamp> parse_rfc3339(std::string_view text) {
  NUVRA_TRY_LET(Rfc3339Reading r, read_rfc3339(text));
  // A leap second sorts after every other instant of its minute.
  const std::int64_t fraction_ns = r.leap_second ? 999'999'999 : r.fraction_ns;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Tested before multiplying, since signed overflow is undefined. Nanoseconds in 64 bits reach
  // only into the year 2262, so a valid text from the year 9999 is refused here. The lower limit
  // is rounded toward zero, so the product cannot pass kMin.
  if (r.utc_seconds > (kMax - fraction_ns) / 1'000'000'000 ||
      r.utc_seconds < kMin / 1'000'000'000) {
    return fail("invalid RFC 3339 timestamp \"{}\": outside the representable range", text);
  }
  return Timestamp(nanoseconds(r.utc_seconds * 1'000'000'000 + fraction_ns));
}

Result<std::int64_t> parse_rfc3339_epoch_millis(std::string_view text) {
  NUVRA_TRY_LET(Rfc3339Reading r, read_rfc3339(text));
  // Four-digit years keep every value far inside the range of milliseconds.
  return r.utc_seconds * 1000 + (r.leap_second ? 1000 : 0) + r.fraction_ns / 1'000'000;
}

}  // namespace nuvra
