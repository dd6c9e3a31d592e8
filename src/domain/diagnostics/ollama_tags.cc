/*
 * Turns a tags answer into a plain list of model names, keeping their order and any repeats.
 */
#include "domain/diagnostics/ollama_tags.h"

#include "utils/text.h"

namespace nuvra::domain::diagnostics {

std::vector<std::string> ollama_model_names(std::string_view body) {
  std::vector<std::string> names;
  auto tags = from_json_text<OllamaTagsResponse>(body);
  if (!tags) return names;
  for (const OllamaTagModel& m : tags->models) {
    // Presence decides, not content: a blank name is still chosen, then dropped below.
    const std::optional<std::string>& text = m.name ? m.name : m.model;
    if (!text) continue;
    const std::string_view kept = trim(*text);
    if (!kept.empty()) names.emplace_back(kept);
  }
  return names;
}

}  // namespace nuvra::domain::diagnostics
