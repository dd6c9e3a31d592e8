// Spinner, insert-asset spans and the log file filter.
#include "aux_bins/cli/support_routines.h"

#include <chrono>
#include <ostream>

#include "domain/operations/usage_export.h"
#include "storage/read_only_guard.h"

namespace nuvra::aux_bins::cli {

// Gives single commands terminal progress and three helpers: a guarded usage export, time spans
// from edit plan steps and a log file filter. The spinner draws from its own thread until its
// destructor sets the shared stop flag, joins the thread and erases the line, so the stream must
// outlive the spinner. The progress line has no thread and erases only after something was shown.
const std::vector<std::string>& spinner_frames(bool color) {
  static const std::vector<std::string> kColor = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  static const std::vector<std::string> kPlain = {"-", "\\", "|", "/"};
  return color ? kColor : kPlain;
}

ProgressSpinner::ProgressSpinner(std::ostream& err, std::string message, bool color) : err_(err) {
  // The message is moved into the closure, so the thread owns its text. `this` is captured, so the
  // object must stay at its address while the thread runs.
  thread_ = std::thread([this, message = std::move(message), color] {
    const auto& frames = spinner_frames(color);
    for (std::size_t i = 0; !stop_.load(); ++i) {
      const std::string& frame = frames[i % frames.size()];
      err_ << "\r" << (color ? "\x1b[36m" + frame + "\x1b[39m" : frame) << " " << message
           << std::flush;
      // Eight sleeps of 10 ms make up one frame; checking the flag between them lets the
      // destructor wait for about 10 ms instead of 80.
      for (int t = 0; t < 8 && !stop_.load(); ++t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
}

ProgressSpinner::~ProgressSpinner() {
  // Flag, join, erase, in this order: erasing before the join could be followed by one more frame.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  err_ << "\r\x1b[2K" << std::flush;
}

void ProgressLine::show(std::string_view text) {
  err_ << "\r\x1b[2K" << text << std::flush;
  showing_ = true;
}

void ProgressLine::clear_progress_line() {
  if (!showing_) return;
  err_ << "\r\x1b[2K" << std::flush;
  showing_ = false;
}

Result<domain::operations::OperationsUsageExportResult> export_usage_report_guarded(
    const std::optional<domain::operations::OperationsUsageQuery>& query,
    const std::string& format) {
  namespace ops = domain::operations;
  NUVRA_TRY(storage::guard_read_only_write("operations.export_usage_report"));
  return ops::export_usage_report(query ? *query : ops::default_usage_query(now()), format);
}

Result<std::unique_ptr<ProgressSpinner>> new_progress_spinner(std::ostream& err,
                                                              std::string message, bool color) {
  return std::make_unique<ProgressSpinner>(err, std::move(message), color);
}

std::vector<InsertAssetSpan> insert_asset_spans(const std::vector<boost::json::value>& steps) {
  std::vector<InsertAssetSpan> out;
  // A missing or non-numeric member counts as 0. JSON integers may be held signed or unsigned,
  // hence the three kinds.
  const auto number = [](const boost::json::object& o, std::string_view key) {
    const boost::json::value* v = o.if_contains(key);
    if (v == nullptr) return 0.0;
    if (v->is_double()) return v->as_double();
    if (v->is_int64()) return static_cast<double>(v->as_int64());
    if (v->is_uint64()) return static_cast<double>(v->as_uint64());
    return 0.0;
  };
  for (const auto& step : steps) {
    if (!step.is_object()) continue;
    const auto& o = step.as_object();
    const boost::json::value* type = o.if_contains("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "insert-asset") continue;
    const double in = number(o, "sourceInFrame");
    const double duration = number(o, "durationFrames");
    // A start at frame 45 with a duration of 30 gives 1500 ms to 2500 ms.
    InsertAssetSpan span{in / 30.0 * 1000.0, (in + duration) / 30.0 * 1000.0, std::nullopt};
    if (const boost::json::value* id = o.if_contains("assetId"); id && id->is_string()) {
      span.asset_id = std::string(id->as_string());
    }
    out.push_back(std::move(span));
  }
  return out;
}

std::optional<KeptLogFile> keep_log_file(const std::filesystem::path& candidate) {
  std::error_code ec;
  // Does not follow links, so a link to a regular file is left out too.
  const auto st = std::filesystem::symlink_status(candidate, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
  // On failure the size is a meaningless maximum value, so `ec` is checked before `kept` is used.
  KeptLogFile kept{candidate, std::filesystem::file_size(candidate, ec), {}};
  if (ec) return std::nullopt;
  kept.modified = std::filesystem::last_write_time(candidate, ec);
  if (ec) return std::nullopt;
  return kept;
}

}  // namespace nuvra::aux_bins::cli
