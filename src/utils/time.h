// Wall-clock time: an injectable clock for tests, the UTC text forms the system writes
// (RFC 3339 with "+00:00" or "Z", millisecond "Z" form), local dates and ISO weeks, epoch
// milliseconds and RFC 3339 parsing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra {

// A UTC instant with nanosecond resolution (the finest the text forms hold).
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;
};

// The system's precise wall clock.
const Clock& system_wall_clock();

// A clock that stands still until told otherwise; safe to read from any thread.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Timestamp start = Timestamp{}) : ns_(start.time_since_epoch().count()) {}

  Timestamp now() const override {
    return Timestamp(std::chrono::nanoseconds(ns_.load(std::memory_order_relaxed)));
  }
  void set(Timestamp t) { ns_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count(), std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> ns_;
};

// The system wall clock moved by a fixed offset: a restarted process sees the leases of the one
// before it run out without waiting.
class OffsetClock : public Clock {
 public:
  explicit OffsetClock(std::chrono::nanoseconds offset) : offset_(offset) {}
  Timestamp now() const override { return system_wall_clock().now() + offset_; }

 private:
  std::chrono::nanoseconds offset_;
};

// Installs `clock` as the process clock (nullptr restores the system clock) and returns the
// previous one. The clock must outlive its installation.
const Clock* set_clock_for_testing(const Clock* clock);

// Installs a clock for the lifetime of the object and restores the previous one after.
class ScopedClockForTesting {
 public:
  explicit ScopedClockForTesting(const Clock& clock) : previous_(set_clock_for_testing(&clock)) {}
  ~ScopedClockForTesting() { set_clock_for_testing(previous_); }
  ScopedClockForTesting(const ScopedClockForTesting&) = delete;
  ScopedClockForTesting& operator=(const ScopedClockForTesting&) = delete;

 private:
  const Clock* previous_;
};

// The current time from the installed clock.
Timestamp now();

// "2025-03-07T09:41:05.12+00:00" style: offset "+00:00" and no fraction, or 3, 6 or 9 digits,
// the shortest that holds the time exactly.
std::string format_rfc3339(Timestamp t);
// The same with "Z" as the zone (the component store records).
std::string format_rfc3339_z(Timestamp t);
// Exactly three fraction digits (truncated, not rounded) and "Z": 24 characters, the form of
// SQLite's strftime('%Y-%m-%dT%H:%M:%fZ','now').
std::string format_rfc3339_millis(Timestamp t);

std::string now_rfc3339();
std::string now_rfc3339_z();
std::string now_rfc3339_millis();
// The overview's "UTC ISO 8601 with milliseconds and Z" is the same text.
inline std::string now_iso8601_millis() { return now_rfc3339_millis(); }

// The given text trimmed when it is present and not blank, else now_rfc3339().
std::string timestamp_or_now(std::optional<std::string_view> text);

// Milliseconds since 1970-01-01 UTC; 0 for an instant before it.
std::uint64_t epoch_millis(Timestamp t);
std::uint64_t now_epoch_millis();

// The local calendar date of an instant ("%Y-%m-%d") and its ISO 8601 week ("2026-W05"), in
// the machine's local time as the C library keeps it (TZ when set, else the system's zone; TZ
// is read again at every call). None for an instant the C library cannot convert.
std::optional<std::string> local_date_text(Timestamp t);
std::optional<std::string> local_iso_week_stamp(Timestamp t);

// Reads RFC 3339 text ("T", "t" or a space between date and time; "Z", "z" or a numeric
// offset, converted to UTC). Fraction digits beyond nine are dropped; a leap second 60 reads
// as the last nanosecond of its minute.
Result<Timestamp> parse_rfc3339(std::string_view text);
// The same text as milliseconds since 1970-01-01 UTC (negative before it; the fraction
// truncated to whole milliseconds), over every year the text can name. A leap second 60 reads
// as 59 seconds and one more second of fraction: "23:59:60.5Z" is half a second into the next
// minute.
Result<std::int64_t> parse_rfc3339_epoch_millis(std::string_view text);

}  // namespace nuvra
