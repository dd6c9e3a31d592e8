// The zone look-ups over Howard Hinnant's date library on the system's tzdata.
#include "platform/time_zones.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace nuvra::platform {
namespace {

constexpr std::string_view kInvalidZone = "scheduled_task_invalid_iana_timezone";

std::atomic<const date::time_zone*>& local_override() {
  static std::atomic<const date::time_zone*> zone{nullptr};
  return zone;
}

const date::time_zone* lookup(std::string_view name) {
  try {
    // The first call reads the database; later calls share it.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

using std::chrono::seconds;

// Where the zone database's files are; the date library reads the same folder.
constexpr std::string_view kZoneFolder = "/usr/share/zoneinfo";

// The date library's span after a zone's last listed transition ends in the year 32767.
bool is_final_span(const date::sys_info& info) {
  return info.end >= date::sys_days(date::year(32767) / 1 / 1);
}

// An abbreviation: three or more letters, or any text in angle brackets.
std::optional<std::string> read_abbrev(std::string_view text, std::size_t& pos) {
  if (pos < text.size() && text[pos] == '<') {
    const std::size_t close = text.find('>', pos + 1);
    if (close == std::string_view::npos || close - pos - 1 < 3) return std::nullopt;
    std::string out(text.substr(pos + 1, close - pos - 1));
    pos = close + 1;
    return out;
  }
  const std::size_t start = pos;
  while (pos < text.size() &&
         ((text[pos] >= 'A' && text[pos] <= 'Z') || (text[pos] >= 'a' && text[pos] <= 'z'))) {
    ++pos;
  }
  if (pos - start < 3) return std::nullopt;
  return std::string(text.substr(start, pos - start));
}

std::optional<int> read_number(std::string_view text, std::size_t& pos, int max_digits) {
  int value = 0;
  int digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < max_digits) {
    value = value * 10 + (text[pos++] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// [+|-]hh[:mm[:ss]], hours up to 167 (the extension of version 3 files).
std::optional<seconds> read_clock(std::string_view text, std::size_t& pos) {
  int sign = 1;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    sign = text[pos] == '-' ? -1 : 1;
    ++pos;
  }
  auto hours = read_number(text, pos, 3);
  if (!hours || *hours > 167) return std::nullopt;
  int total = *hours * 3600;
  for (int unit : {60, 1}) {
    if (pos >= text.size() || text[pos] != ':') break;
    ++pos;
    auto part = read_number(text, pos, 2);
    if (!part || *part > 59) return std::nullopt;
    total += *part * unit;
  }
  return seconds(sign * total);
}

std::optional<PosixZoneRule::Day> read_day(std::string_view text, std::size_t& pos) {
  PosixZoneRule::Day day;
  if (pos < text.size() && text[pos] == 'M') {
    ++pos;
    auto month = read_number(text, pos, 2);
    if (!month || *month < 1 || *month > 12 || pos >= text.size() || text[pos++] != '.') {
      return std::nullopt;
    }
    auto week = read_number(text, pos, 1);
    if (!week || *week < 1 || *week > 5 || pos >= text.size() || text[pos++] != '.') {
      return std::nullopt;
    }
    auto weekday = read_number(text, pos, 1);
    if (!weekday || *weekday > 6) return std::nullopt;
    day = {'M', *month, *week, *weekday, 0};
    return day;
  }
  const bool julian = pos < text.size() && text[pos] == 'J';
  if (julian) ++pos;
  auto number = read_number(text, pos, 3);
  if (!number || *number > 365 || (julian && *number < 1)) return std::nullopt;
  day.form = julian ? 'J' : 'n';
  day.number = *number;
  return day;
}

// The local midnight that starts the rule's day in a year.
date::local_days day_in_year(const PosixZoneRule::Day& day, date::year year) {
  using date::local_days;
  if (day.form == 'M') {
    const date::month month(static_cast<unsigned>(day.month));
    const date::weekday weekday(static_cast<unsigned>(day.weekday));
    if (day.week == 5) return local_days(year / month / weekday[date::last]);
    return local_days(year / month / weekday[static_cast<unsigned>(day.week)]);
  }
  const local_days first(year / 1 / 1);
  if (day.form == 'n') return first + date::days(day.number);
  // Jn counts February 29 never: from March on a leap year is a day further.
  const int extra = year.is_leap() && day.number >= 60 ? 1 : 0;
  return first + date::days(day.number - 1 + extra);
}

// The TZ string at the end of a zone file of version 2 or later, between its last two line
// breaks; none for a version 1 file or one without it.
std::optional<std::string> zone_file_footer(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
  std::ifstream in(std::string(kZoneFolder) + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  if (data.size() < 44 || data.compare(0, 4, "TZif") != 0 || data[4] < '2') return std::nullopt;
  if (data.back() != '\n') return std::nullopt;
  const std::size_t open = data.rfind('\n', data.size() - 2);
  if (open == std::string::npos) return std::nullopt;
  return data.substr(open + 1, data.size() - open - 2);
}

// The footer rule of each zone, read once: the database is shared read-only, so its zones are
// known by address for the process's lifetime.
const std::optional<PosixZoneRule>& footer_rule(const date::time_zone* zone) {
  static std::mutex mutex;
  static std::map<const date::time_zone*, std::optional<PosixZoneRule>> rules;
  std::lock_guard lock(mutex);
  auto found = rules.find(zone);
  if (found != rules.end()) return found->second;
  std::optional<PosixZoneRule> rule;
  if (auto footer = zone_file_footer(std::string(zone->name()))) {
    rule = parse_posix_zone_rule(*footer);
  }
  return rules.emplace(zone, std::move(rule)).first->second;
}

}  // namespace

std::optional<PosixZoneRule> parse_posix_zone_rule(std::string_view text) {
  PosixZoneRule rule;
  std::size_t pos = 0;
  auto std_abbrev = read_abbrev(text, pos);
  if (!std_abbrev) return std::nullopt;
  auto std_clock = read_clock(text, pos);
  if (!std_clock) return std::nullopt;
  // POSIX counts hours west of Greenwich; the offsets here are east of it.
  rule.std_abbrev = *std_abbrev;
  rule.std_offset = -*std_clock;
  if (pos == text.size()) return std::nullopt;
  auto dst_abbrev = read_abbrev(text, pos);
  if (!dst_abbrev) return std::nullopt;
  rule.dst_abbrev = *dst_abbrev;
  rule.dst_offset = rule.std_offset + std::chrono::hours(1);
  if (pos < text.size() && text[pos] != ',') {
    auto dst_clock = read_clock(text, pos);
    if (!dst_clock) return std::nullopt;
    rule.dst_offset = -*dst_clock;
  }
  for (auto [day, time] :
       {std::pair{&rule.start_day, &rule.start_time}, std::pair{&rule.end_day, &rule.end_time}}) {
    if (pos >= text.size() || text[pos++] != ',') return std::nullopt;
    auto read = read_day(text, pos);
    if (!read) return std::nullopt;
    *day = *read;
    if (pos < text.size() && text[pos] == '/') {
      ++pos;
      auto clock = read_clock(text, pos);
      if (!clock) return std::nullopt;
      *time = *clock;
    }
  }
  if (pos != text.size()) return std::nullopt;
  return rule;
}

date::sys_info posix_zone_info(const PosixZoneRule& rule, date::sys_seconds instant) {
  struct Change {
    date::sys_seconds at;
    bool to_dst;
  };
  // The changes of the year around the instant and of the years beside it, in order.
  const date::year year = date::year_month_day(date::floor<date::days>(instant)).year();
  std::vector<Change> changes;
  for (const date::year y : {year - date::years(1), year, year + date::years(1)}) {
    const date::local_seconds start = day_in_year(rule.start_day, y) + rule.start_time;
    const date::local_seconds end = day_in_year(rule.end_day, y) + rule.end_time;
    changes.push_back({date::sys_seconds((start - rule.std_offset).time_since_epoch()), true});
    changes.push_back({date::sys_seconds((end - rule.dst_offset).time_since_epoch()), false});
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.at < b.at; });
  date::sys_info info;
  std::size_t next = 0;
  while (next < changes.size() && changes[next].at <= instant) ++next;
  const bool dst = next > 0 && changes[next - 1].to_dst;
  info.begin = next > 0 ? changes[next - 1].at : date::sys_seconds::min();
  info.end = next < changes.size() ? changes[next].at : date::sys_seconds::max();
  info.offset = dst ? rule.dst_offset : rule.std_offset;
  info.save =
      dst ? std::chrono::duration_cast<std::chrono::minutes>(rule.dst_offset - rule.std_offset)
          : std::chrono::minutes(0);
  info.abbrev = dst ? rule.dst_abbrev : rule.std_abbrev;
  return info;
}

date::sys_info zone_info(const date::time_zone* zone, date::sys_seconds instant) {
  if (zone == nullptr) {
    return date::sys_info{date::sys_seconds::min(), date::sys_seconds::max(), seconds(0),
                          std::chrono::minutes(0), "UTC"};
  }
  date::sys_info info = zone->get_info(instant);
  if (!is_final_span(info)) return info;
  const std::optional<PosixZoneRule>& rule = footer_rule(zone);
  if (!rule) return info;
  date::sys_info ruled = posix_zone_info(*rule, instant);
  // The span starts no earlier than the last listed transition.
  ruled.begin = std::max(ruled.begin, info.begin);
  return ruled;
}

date::local_info zone_info(const date::time_zone* zone, date::local_seconds wall) {
  if (zone == nullptr) {
    return date::local_info{
        date::local_info::unique, zone_info(zone, date::sys_seconds(wall.time_since_epoch())), {}};
  }
  date::local_info listed = zone->get_info(wall);
  const bool final = listed.result == date::local_info::unique ? is_final_span(listed.first)
                                                               : is_final_span(listed.second);
  if (!final || !footer_rule(zone)) return listed;
  // A wall time is each offset it could have had that holds at the instant that offset gives.
  const PosixZoneRule& rule = *footer_rule(zone);
  const seconds larger = std::max(rule.std_offset, rule.dst_offset);
  const seconds smaller = std::min(rule.std_offset, rule.dst_offset);
  const date::sys_info early =
      zone_info(zone, date::sys_seconds((wall - larger).time_since_epoch()));
  const date::sys_info late =
      zone_info(zone, date::sys_seconds((wall - smaller).time_since_epoch()));
  const bool early_holds = early.offset == larger;
  const bool late_holds = late.offset == smaller;
  date::local_info out;
  out.first = early;
  out.second = late;
  if (early_holds && late_holds) {
    out.result = early.begin == late.begin ? date::local_info::unique : date::local_info::ambiguous;
  } else if (early_holds || late_holds) {
    out.result = date::local_info::unique;
    out.first = early_holds ? early : late;
  } else {
    out.result = date::local_info::nonexistent;
  }
  if (out.result == date::local_info::unique) out.second = {};
  return out;
}

Result<const date::time_zone*> find_iana_time_zone(std::string_view name) {
  if (name.empty()) return fail(std::string(kInvalidZone));
  const date::time_zone* zone = lookup(name);
  if (zone == nullptr) return fail(std::string(kInvalidZone));
  return zone;
}

const date::time_zone* local_time_zone() {
  if (const date::time_zone* zone = local_override().load()) return zone;
  try {
    if (const date::time_zone* zone = date::current_zone()) return zone;
  } catch (const std::exception&) {
  }
  return lookup("UTC");
}

ScopedLocalTimeZone::ScopedLocalTimeZone(std::string_view name)
    : previous_(local_override().exchange(lookup(name))) {}

ScopedLocalTimeZone::~ScopedLocalTimeZone() { local_override().store(previous_); }

}  // namespace nuvra::platform
