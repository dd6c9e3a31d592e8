// The process logger over spdlog: one distributing sink holds standard error, the file sinks
// or a test capture; the filter is swapped whole under a lock and read with a quick check.
#include "utils/logging.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "utils/redaction.h"
#include "utils/text.h"

namespace nuvra::log {
namespace {

// The name spdlog's default logger carries, so direct spdlog calls have a target too.
constexpr std::string_view kSpdlogTarget = "nuvra";
// The target under which the logger reports problems with its own configuration.
constexpr std::string_view kOwnTarget = "nuvra::log";
// Time in UTC with milliseconds, the level, the target, then the message.
constexpr const char* kPattern = "[%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %n] %v";

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      break;
  }
  return spdlog::level::err;
}

spdlog::level::level_enum to_spdlog(LevelFilter filter) {
  // The cast relies on `LevelFilter` giving trace to error the same numbers as `Level`; off has no
  // matching level and is handled first.
  return filter == LevelFilter::kOff ? spdlog::level::off : to_spdlog(static_cast<Level>(filter));
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::kTrace;
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarn;
    // spdlog's critical level has no counterpart here and is reported as an error.
    default:
      return Level::kError;
  }
}

// Upper-case level names padded to five, as env-logger shows them ("WARN " not "warning").
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Indexed by the value of `Level`, so the names must stay in its order, from trace at 0 to
    // error at 4.
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR"};
    const std::string_view name = kNames[static_cast<int>(from_spdlog(msg.level))];
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog copies a formatter by cloning it, and each custom flag in it has to supply its own
  // copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag has to be registered before the pattern is set, because `set_pattern` compiles the
  // pattern with the flags known at that moment.
  formatter->add_flag<LevelFlag>('*').set_pattern(kPattern);
  return formatter;
}

spdlog::color_mode to_color_mode(Style style) {
  switch (style) {
    case Style::kAlways:
      return spdlog::color_mode::always;
    case Style::kNever:
      return spdlog::color_mode::never;
    case Style::kAuto:
      break;
  }
  return spdlog::color_mode::automatic;
}

bool target_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  // A prefix must end at a "::" boundary: "nuvra" covers "nuvra" and "nuvra::log" but not
  // "nuvrax".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

bool is_target_text(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Everything the logger holds. Sinks are rebuilt whenever one of their sources changes.
class Logger {
 public:
  // The logger works before any `init`, with standard error and the default info filter. The
  // `_locked` helpers run here without the configuration lock, since no other thread can reach the
  // object until `get` has finished building it.
  Logger()
      : dist_(std::make_shared<spdlog::sinks::dist_sink_mt>()),
        stderr_sink_(make_stderr_sink(Style::kAuto)) {
    // The shared sink lets everything through; the filtering is done ahead of it, by `enabled` or
    // by the level of the spdlog logger.
    dist_->set_level(spdlog::level::trace);
    spdlog_logger_ = std::make_shared<spdlog::logger>(std::string(kSpdlogTarget), dist_);
    // This flushes after every record from a direct spdlog call; `write` goes round this logger
    // and flushes for itself.
    spdlog_logger_->flush_on(spdlog::level::trace);
    rebuild_sinks_locked();
    apply_filter_locked(Filter());
    spdlog::set_default_logger(spdlog_logger_);
  }

  static Logger& get() {
    static Logger* const kLogger = new Logger();  // never destroyed: logging may run at exit
    return *kLogger;
  }

  bool enabled(Level level, std::string_view target) const {
    // `most_verbose_` is the lowest level number that any rule lets through, so a level below it
    // can be refused without the lock. With a default of off and one target at debug (1), trace
    // (0) stops here, while debug goes on to the full check by target.
    if (static_cast<int>(level) < most_verbose_.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(filter_mutex_);
    return active_filter_.enabled(level, target);
  }

  void write(Level level, std::string_view target, std::string_view message) {
    // No filter is applied here, so callers that want one ask `enabled` first. The target takes
    // the place of the logger name, which is where the pattern's `%n` and the capture sink read
    // it.
    const spdlog::details::log_msg msg(target, to_spdlog(level), message);
    try {
      dist_->log(msg);
      dist_->flush();
    } catch (const std::exception& e) {
      // A full disk or closed stream must not take the caller down with it.
      std::fprintf(stderr, "log record lost: %s\n", e.what());
    }
  }

  bool init(const Filter& filter, Style style, const std::vector<std::string>& warnings) {
    {
      std::lock_guard lock(config_mutex_);
      // The first `init` wins; a later one changes nothing, and its warnings are not written.
      if (initialised_) return false;
      initialised_ = true;
      stderr_sink_ = make_stderr_sink(style);
      configured_filter_ = filter;
      rebuild_sinks_locked();
      // While a capture is active its own filter stays in force. The configured one is stored
      // above and takes effect when the last capture is removed.
      if (captures_.empty()) apply_filter_locked(configured_filter_);
    }
    // Warnings about the configuration itself pass whatever the filter says.
    for (const std::string& warning : warnings) write(Level::kWarn, kOwnTarget, warning);
    return true;
  }

  Status add_file(const std::string& path) {
    std::shared_ptr<spdlog::sinks::sink> sink;
    try {
      // The `false` means that an existing file is appended to, not truncated. The file is opened
      // before the lock is taken, so a failure leaves the list of sinks as it was.
      sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    } catch (const std::exception& e) {
      return fail("open log file {} failed: {}", path, e.what());
    }
    sink->set_formatter(make_formatter());
    std::lock_guard lock(config_mutex_);
    // A file added during a capture is remembered but receives nothing until the captures are
    // gone.
    file_sinks_.push_back(std::move(sink));
    rebuild_sinks_locked();
    return ok();
  }

  void push_capture(std::shared_ptr<spdlog::sinks::sink> sink, const Filter& filter) {
    std::lock_guard lock(config_mutex_);
    captures_.push_back({std::move(sink), filter});
    rebuild_sinks_locked();
    apply_filter_locked(filter);
  }

  void remove_capture(const spdlog::sinks::sink* sink) {
    std::lock_guard lock(config_mutex_);
    // Captures are found by address, so they may end in any order: when an older one goes, the
    // newest keeps the records and its filter.
    std::erase_if(captures_, [sink](const Capture& c) { return c.sink.get() == sink; });
    rebuild_sinks_locked();
    apply_filter_locked(captures_.empty() ? configured_filter_ : captures_.back().filter);
  }

 private:
  struct Capture {
    std::shared_ptr<spdlog::sinks::sink> sink;
    Filter filter;
  };

  static std::shared_ptr<spdlog::sinks::sink> make_stderr_sink(Style style) {
    // This sink has no lock of its own; it is called through `dist_`, which holds its mutex while
    // it passes a record on.
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_st>(to_color_mode(style));
    sink->set_formatter(make_formatter());
    return sink;
  }

  // The newest capture takes every record; without one, standard error and the files do.
  void rebuild_sinks_locked() {
    if (!captures_.empty()) {
      dist_->set_sinks({captures_.back().sink});
      return;
    }
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks{stderr_sink_};
    sinks.insert(sinks.end(), file_sinks_.begin(), file_sinks_.end());
    dist_->set_sinks(std::move(sinks));
  }

  void apply_filter_locked(const Filter& filter) {
    // This lock is taken inside `config_mutex_`; keep that order, since taking them the other way
    // round elsewhere could deadlock.
    std::unique_lock lock(filter_mutex_);
    active_filter_ = filter;
    most_verbose_.store(static_cast<int>(filter.most_verbose()), std::memory_order_relaxed);
    // Direct spdlog calls do not pass through `enabled`, so their logger is given the level that
    // the filter sets for its target.
    spdlog_logger_->set_level(to_spdlog(filter.level_for(kSpdlogTarget)));
  }

  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
  std::shared_ptr<spdlog::logger> spdlog_logger_;

  // Guards the fields from here down to `configured_filter_`; the filter in force has its own
  // lock, so checking a level does not wait while sinks are rebuilt.
  std::mutex config_mutex_;
  bool initialised_ = false;
  std::shared_ptr<spdlog::sinks::sink> stderr_sink_;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> file_sinks_;
  // Oldest first; the last entry is the one that receives the records.
  std::vector<Capture> captures_;
  Filter configured_filter_;

  mutable std::shared_mutex filter_mutex_;
  Filter active_filter_;
  std::atomic<int> most_verbose_{static_cast<int>(LevelFilter::kInfo)};
};

std::optional<std::string> env_text(std::string_view name) {
  // `getenv` needs a terminated string, which a view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string_view level_name(Level level) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error"};
  return kNames[static_cast<int>(level)];
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  // Case is ignored but spaces are not, so callers trim first; a longer form such as "warning" is
  // not recognised.
  const std::string lower = ascii_lowercase(text);
  if (lower == "trace") return LevelFilter::kTrace;
  if (lower == "debug") return LevelFilter::kDebug;
  if (lower == "info") return LevelFilter::kInfo;
  if (lower == "warn") return LevelFilter::kWarn;
  if (lower == "error") return LevelFilter::kError;
  if (lower == "off") return LevelFilter::kOff;
  return std::nullopt;
}

Filter::Filter() : default_level_(LevelFilter::kInfo) {}

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  // As env-logger: once any directive is given, targets that none of them names are off.
  filter.default_level_ = LevelFilter::kOff;
  // Tells a text with at least one usable directive from an empty or wholly malformed one, which
  // falls back to info at the end instead of turning everything off.
  bool any_valid = false;
  std::size_t start = 0;
  while (start <= directives.size()) {
    std::size_t end = directives.find(',', start);
    if (end == std::string_view::npos) end = directives.size();
    const std::string_view piece = trim(directives.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;

    std::string target;
    // A target given without a level gets everything: "nuvra::log" means the same as
    // "nuvra::log=trace".
    LevelFilter level = LevelFilter::kTrace;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A bare level name is taken as the default level before it is tried as a target, and the
      // last one given wins.
      if (const auto bare = parse_level_filter(piece)) {
        filter.default_level_ = *bare;
        any_valid = true;
        continue;
      }
      if (!is_target_text(piece)) {
        filter.problems_.push_back(
            fmt::format("malformed directive \"{}\" (neither a level nor a target)", piece));
        continue;
      }
      target = std::string(piece);
    } else {
      const std::string_view name = trim(piece.substr(0, eq));
      const std::string_view level_text = trim(piece.substr(eq + 1));
      if (!is_target_text(name)) {
        filter.problems_.push_back(
            fmt::format("malformed directive \"{}\" (bad target \"{}\")", piece, name));
        continue;
      }
      const auto parsed = parse_level_filter(level_text);
      if (!parsed) {
        filter.problems_.push_back(
            fmt::format("malformed directive \"{}\" (unknown level \"{}\")", piece, level_text));
        continue;
      }
      target = std::string(name);
      level = *parsed;
    }
    any_valid = true;
    // A repeated target replaces its earlier entry, so "nuvra=warn,nuvra=debug" leaves debug
    // alone.
    std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == target; });
    filter.directives_.push_back({std::move(target), level});
  }
  if (!any_valid) filter.default_level_ = LevelFilter::kInfo;
  return filter;
}

LevelFilter Filter::level_for(std::string_view target) const {
  LevelFilter level = default_level_;
  std::size_t best = 0;
  bool found = false;
  for (const Directive& d : directives_) {
    // The longest matching target decides, whatever the order. With "nuvra=warn,nuvra::log=debug",
    // the target "nuvra::log" gets debug and "nuvra::other" gets warn.
    if ((!found || d.target.size() > best) && target_matches(target, d.target)) {
      level = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return level;
}

LevelFilter Filter::most_verbose() const {
  LevelFilter most = default_level_;
  for (const Directive& d : directives_) {
    // A smaller number is more verbose, so the minimum over the default and the directives is what
    // the quick check in `Logger::enabled` needs.
    if (static_cast<int>(d.level) < static_cast<int>(most)) most = d.level;
  }
  return most;
}

std::optional<Style> parse_style(std::string_view text) {
  const std::string lower = ascii_lowercase(trim(text));
  if (lower == "auto") return Style::kAuto;
  if (lower == "always") return Style::kAlways;
  if (lower == "never") return Style::kNever;
  return std::nullopt;
}

bool init_from_env() { return init_from_env(kDefaultFilter); }

bool init_from_env(std::string_view default_filter) {
  static std::atomic<bool> done{false};
  // The exchange lets one caller through even when several arrive at once; the others return
  // before they read the environment.
  if (done.exchange(true)) return false;

  std::vector<std::string> warnings;
  const std::optional<std::string> filter_text = env_text(kFilterVariable);
  // A variable that is set but blank counts as unset, so the default filter applies.
  const Filter filter = filter_text && !is_blank(*filter_text) ? Filter::parse(*filter_text)
                                                               : Filter::parse(default_filter);
  for (const std::string& problem : filter.problems()) {
    // Problems are collected first and written by `init`, once the chosen style is in place.
    warnings.push_back(fmt::format("{}: ignoring {}", kFilterVariable, problem));
  }

  Style style = Style::kAuto;
  if (const std::optional<std::string> style_text = env_text(kStyleVariable);
      style_text && !is_blank(*style_text)) {
    if (const auto parsed = parse_style(*style_text)) {
      style = *parsed;
    } else {
      warnings.push_back(fmt::format("{}: ignoring unknown style \"{}\" (auto, always or never)",
                                     kStyleVariable, trim(*style_text)));
    }
  }
  return Logger::get().init(filter, style, warnings);
}

// This uses up the single `init`, so a later `init_from_env` returns false and leaves the logger
// silent.
bool init_silent() { return Logger::get().init(Filter::parse("off"), Style::kNever, {}); }

Status add_file_sink(const std::string& path) { return Logger::get().add_file(path); }

bool enabled(Level level, std::string_view target) { return Logger::get().enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message) {
  Logger::get().write(level, target, message);
}

std::string redacted(std::string_view text) { return redact_secrets_and_truncate(text); }

// Shared between the `CaptureSink` and the logger. The base class's mutex puts incoming records in
// sequence; `records_mutex` also covers the readers, which do not go through the sink.
struct CaptureSink::State final : spdlog::sinks::base_sink<std::mutex> {
  State() { set_formatter_(make_formatter()); }

  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The formatter ends each record with a line break, which is stripped so that tests can
    // compare whole lines.
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard lock(records_mutex);
    // The message's views are valid only during this call, so the texts are copied. Each record
    // adds one entry to both lists, which keeps their indexes in step.
    records.push_back({from_spdlog(msg.level),
                       std::string(msg.logger_name.data(), msg.logger_name.size()),
                       std::string(msg.payload.data(), msg.payload.size())});
    lines.push_back(std::move(line));
  }
  void flush_() override {}

  mutable std::mutex records_mutex;
  std::vector<Record> records;
  std::vector<std::string> lines;
};

CaptureSink::CaptureSink(std::string_view filter) : state_(std::make_shared<State>()) {
  Logger::get().push_capture(state_, Filter::parse(filter));
}

// The sink is taken out of the logger before the state is released, and the previous capture or
// the configured sinks take over again.
CaptureSink::~CaptureSink() { Logger::get().remove_capture(state_.get()); }

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(state_->records_mutex);
  // Returns a copy made under the lock, so records that arrive later do not change what the caller
  // holds.
  return state_->records;
}

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lock(state_->records_mutex);
  return state_->lines;
}

void CaptureSink::clear() {
  // Both lists are emptied under one lock, so no record can land between the two and put their
  // indexes out of step.
  std::lock_guard lock(state_->records_mutex);
  state_->records.clear();
  state_->lines.clear();
}

}  // namespace nuvra::log
