#include "domain/shared_helpers/prompt_lines.h"

#include <algorithm>

#include <fmt/format.h>

namespace nuvra::domain::shared_helpers {

std::string knowledge_citation_block(std::size_t n, const KnowledgeCitationHit& hit) {
  const std::string& source = hit.primary_source     ? *hit.primary_source
                              : hit.secondary_source ? *hit.secondary_source
                                                     : hit.document_ref;
  return fmt::format("[{}] title: {}\nsource: {}\nchunk: {}\nscore: {:.3f}\n\nsnippet: {}", n,
                     hit.title, source,
                     hit.chunk_index ? std::to_string(*hit.chunk_index) : std::string("-"),
                     hit.score, hit.snippet);
}

std::vector<FilmstripInterval> filmstrip_intervals(const std::vector<FilmstripFrame>& frames,
                                                   double step_seconds,
                                                   std::optional<double> end_seconds) {
  std::vector<FilmstripInterval> out;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const double t = frames[k].time_seconds;
    const double provisional = k + 1 < frames.size() ? frames[k + 1].time_seconds
                               : end_seconds         ? *end_seconds
                                                     : t + step_seconds;
    FilmstripInterval interval;
    interval.start = t;
    interval.end = std::max(provisional, t + 0.5);
    interval.number = static_cast<std::uint32_t>(k + 1);
    out.push_back(interval);
  }
  return out;
}

std::optional<std::filesystem::path> find_cli_on_path(std::string_view path_value) {
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(';', start);
    if (end == std::string_view::npos) end = path_value.size();
    std::string folder;
    for (char c : path_value.substr(start, end - start))
      if (c != '"') folder += c;
    for (std::string_view name : {"nuvra.exe", "nuvra.cmd"}) {
      const std::filesystem::path candidate =
          folder.empty() ? std::filesystem::path(name) : std::filesystem::path(folder) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace nuvra::domain::shared_helpers
