// The files an analysis run reports as its outputs, each described for the chat: where it lies
// inside the run's "out" folder, its kind, its text or image preview, and whether the run
// produced it and left it unchanged.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

inline constexpr std::size_t kAnalysisOutputTextLimit = 524'288;
inline constexpr std::size_t kAnalysisOutputImageLimit = 4'194'304;

struct AnalysisOutputFile {
  std::string path;
  std::optional<std::string> relative_path;
  bool produced = false;
  bool unchanged = false;
  std::optional<std::string> kind;
  std::optional<std::string> text;
  bool truncated = false;
  std::optional<std::string> data_url;
  friend bool operator==(const AnalysisOutputFile&, const AnalysisOutputFile&) = default;
};
NUVRA_RECORD(AnalysisOutputFile, "AnalysisOutputFile", field("path", &T::path),
             field("relativePath", &T::relative_path), field("produced", &T::produced),
             field("unchanged", &T::unchanged), field("kind", &T::kind), field("text", &T::text),
             field("truncated", &T::truncated), field("dataUrl", &T::data_url))

// The path under `root` with its components joined by "/"; nothing when it does not lie there
// (whole components compared).
std::optional<std::string> relative_slash_path(const std::filesystem::path& root,
                                               const std::filesystem::path& path);
// "text", "json", "html", "table", "image", "workbook" or "other", by the lowered extension.
std::string classify_analysis_output_kind(std::string_view path);
// "image/png", "image/jpeg", "image/webp", "image/gif", "image/svg+xml" or nothing.
std::optional<std::string> image_mime_for_path(std::string_view path);

struct TextPrefix {
  std::string text;
  bool truncated = false;
};
// The longest valid UTF-8 prefix of the first `limit` bytes; truncated when there were more.
TextPrefix read_text_prefix(std::string_view bytes, std::size_t limit);

// "<run dir>/.nuvra/outputs.json" as relative path -> SHA-256 hex; empty for a missing or
// unreadable file or any other shape.
std::map<std::string, std::string> read_analysis_outputs_manifest(
    const std::filesystem::path& run_dir);

// Never fails: a listed path that is missing, outside the output folder, a link or a folder
// gives a record with only its "path".
AnalysisOutputFile describe_analysis_output_file(
    std::string_view listed_path, const std::filesystem::path& output_dir,
    const std::optional<std::filesystem::path>& canonical_output_dir,
    const std::map<std::string, std::string>& produced);

}  // namespace nuvra::domain::shared_helpers
