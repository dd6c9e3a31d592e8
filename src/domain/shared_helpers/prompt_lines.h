// Small text and list pieces other subsystems use, built ahead of them: the knowledge answer's
// citation blocks, the filmstrip intervals of video ingest, and the PATH lookup of the
// command-line program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::domain::shared_helpers {

struct KnowledgeCitationHit {
  std::string title;
  std::string snippet;
  double score = 0;
  std::optional<std::uint64_t> chunk_index;
  std::string document_ref;
  std::optional<std::string> primary_source;
  std::optional<std::string> secondary_source;
};
// The n-th (from 1) block under the answer prompt's "Citations:" heading.
std::string knowledge_citation_block(std::size_t n, const KnowledgeCitationHit& hit);

struct FilmstripFrame {
  double time_seconds = 0;
};
struct FilmstripInterval {
  std::string kind = "filmstrip-interval";
  double start = 0;
  double end = 0;
  double weight = 0.35;
  std::uint32_t number = 0;
};
// Each frame to the interval up to the next frame (or the end time, or its step), at least
// half a second long.
std::vector<FilmstripInterval> filmstrip_intervals(const std::vector<FilmstripFrame>& frames,
                                                   double step_seconds,
                                                   std::optional<double> end_seconds);

// The PATH value split by Windows rules (";", quotes dropped); in each folder "nuvra.exe" then
// "nuvra.cmd"; the first regular file.
std::optional<std::filesystem::path> find_cli_on_path(std::string_view path_value);

}  // namespace nuvra::domain::shared_helpers
