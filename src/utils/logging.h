// The process logger: levels, records with a target ("nuvra::storage::app_database",
// "nuvra_desktop"), the env-logger style filter, and the sinks records are written to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "utils/error.h"

namespace nuvra::log {

enum class Level : std::uint8_t { kTrace, kDebug, kInfo, kWarn, kError };

// A filter verdict may also be "off", which no record passes.
enum class LevelFilter : std::uint8_t { kTrace, kDebug, kInfo, kWarn, kError, kOff };

// "trace", "debug", "info", "warn", "error".
std::string_view level_name(Level level);
// A level filter name, ASCII case-insensitive, "off" included; absent for anything else.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

inline constexpr std::string_view kFilterVariable = "NUVRA_LOG";
inline constexpr std::string_view kStyleVariable = "NUVRA_LOG_STYLE";
inline constexpr std::string_view kDefaultFilter = "info";

// Comma-separated directives, each a bare level ("warn"), a bare target (everything from it)
// or "target=level". A target matches itself and the targets below it on "::" boundaries;
// the longest matching target wins, and a later directive for the same target replaces an
// earlier one. Malformed directives are skipped and described in problems().
class Filter {
 public:
  // Only the default level, "info".
  Filter();
  static Filter parse(std::string_view directives);

  LevelFilter level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const {
    return static_cast<int>(level) >= static_cast<int>(level_for(target));
  }
  // The most verbose level any target may pass; a quick test before the lookup.
  LevelFilter most_verbose() const;

  const std::vector<std::string>& problems() const { return problems_; }

 private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };
  LevelFilter default_level_;
  std::vector<Directive> directives_;
  std::vector<std::string> problems_;
};

// Colours on standard error: "auto" (only on a terminal), "always", "never".
enum class Style : std::uint8_t { kAuto, kAlways, kNever };
// Absent for a value other than the three names (after trimming, case-insensitive).
std::optional<Style> parse_style(std::string_view text);

// Installs the logger from NUVRA_LOG and NUVRA_LOG_STYLE: unset or blank filter means
// "info"; a bad directive or style gives one warning record each. Output goes to standard
// error and spdlog's default logger writes through the same sinks. Only the first call in
// the process does anything; it returns whether this call installed the logger.
bool init_from_env();
// The same with another level for an unset or blank filter ("debug" for `nuvra --verbose`;
// "off" installs a logger that writes nothing).
bool init_from_env(std::string_view default_filter);
// Installs a logger that writes nothing, whatever NUVRA_LOG says (`nuvra` without --verbose).
bool init_silent();

// Records are also appended to the file at `path` (created when missing) from now on.
Status add_file_sink(const std::string& path);

// True when a record of this level and target would be written; checked before formatting.
bool enabled(Level level, std::string_view target);

// Writes one record that has passed enabled(); the message is taken as it is.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

// Text from outside the program (service error bodies, tool output) with credentials and
// e-mail addresses scrubbed, for use as a log argument.
std::string redacted(std::string_view text);

// One captured record.
struct Record {
  Level level;
  std::string target;
  std::string message;

  friend bool operator==(const Record&, const Record&) = default;
};

// For tests: while alive, records go to this sink (instead of standard error and any file)
// under the given filter; the previous sinks and filter come back when it goes away.
class CaptureSink {
 public:
  explicit CaptureSink(std::string_view filter = "trace");
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // The records formatted as they would appear on standard error, without colours.
  std::vector<std::string> lines() const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nuvra::log

// Arguments are evaluated only when the record passes the filter.
#define NUVRA_LOG_AT(level, target, ...)                                  \
  do {                                                                    \
    if (::nuvra::log::enabled((level), (target))) {                       \
      ::nuvra::log::write((level), (target), ::fmt::format(__VA_ARGS__)); \
    }                                                                     \
  } while (0)

#define NUVRA_LOG_TRACE(target, ...) NUVRA_LOG_AT(::nuvra::log::Level::kTrace, target, __VA_ARGS__)
#define NUVRA_LOG_DEBUG(target, ...) NUVRA_LOG_AT(::nuvra::log::Level::kDebug, target, __VA_ARGS__)
#define NUVRA_LOG_INFO(target, ...) NUVRA_LOG_AT(::nuvra::log::Level::kInfo, target, __VA_ARGS__)
#define NUVRA_LOG_WARN(target, ...) NUVRA_LOG_AT(::nuvra::log::Level::kWarn, target, __VA_ARGS__)
#define NUVRA_LOG_ERROR(target, ...) NUVRA_LOG_AT(::nuvra::log::Level::kError, target, __VA_ARGS__)
