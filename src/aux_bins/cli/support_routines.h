// Small routines of single commands: the progress spinner on standard error, the insert-asset
// spans of a video-shorts edit plan and the logs command's candidate filter.
#pragma once

#include <atomic>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::operations {
struct OperationsUsageExportResult;
struct OperationsUsageQuery;
}  // namespace nuvra::domain::operations

namespace nuvra::aux_bins::cli {

// Draws "<frame> <message>" in place every 80 ms until destroyed, then erases the line.
class ProgressSpinner {
 public:
  ProgressSpinner(std::ostream& err, std::string message, bool color);
  ~ProgressSpinner();
  ProgressSpinner(const ProgressSpinner&) = delete;
  ProgressSpinner& operator=(const ProgressSpinner&) = delete;

 private:
  std::ostream& err_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
Result<std::unique_ptr<ProgressSpinner>> new_progress_spinner(std::ostream& err,
                                                              std::string message, bool color);
// The frames the spinner cycles through.
const std::vector<std::string>& spinner_frames(bool color);

// An in-place progress line on standard error. Whenever it goes away while showing, a carriage
// return and the erase-line sequence are written, so no half line is left before the result
// or an error.
class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& err) : err_(err) {}
  ~ProgressLine() { clear_progress_line(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Replaces the line with `text`.
  void show(std::string_view text);
  // Erases the line when it is showing; nothing otherwise.
  void clear_progress_line();

 private:
  std::ostream& err_;
  bool showing_ = false;
};

// The usage report export behind the read-only guard ("operations.export_usage_report"): in
// read-only mode the guard's text comes back and nothing is written.
// `query` nothing: the default usage filter.
Result<domain::operations::OperationsUsageExportResult> export_usage_report_guarded(
    const std::optional<domain::operations::OperationsUsageQuery>& query,
    const std::string& format);

struct InsertAssetSpan {
  double start_ms = 0;
  double end_ms = 0;
  std::optional<std::string> asset_id;
};
// Frames count at 30 per second, in floating point.
std::vector<InsertAssetSpan> insert_asset_spans(const std::vector<boost::json::value>& steps);

struct KeptLogFile {
  std::filesystem::path path;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
};
// Regular files only: directories, links and vanished paths are left out without an error.
std::optional<KeptLogFile> keep_log_file(const std::filesystem::path& candidate);

}  // namespace nuvra::aux_bins::cli
