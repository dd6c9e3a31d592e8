// Assistant pause audit entries.
#include "domain/shared_helpers/assistant_pause.h"

namespace nuvra::domain::shared_helpers {

std::vector<std::string> format_assistant_pause_entries(
    std::span<const AssistantPauseOutcome> outcomes) {
  std::vector<std::string> entries;
  entries.reserve(outcomes.size());
  // The title and error stay out of the entry. Nothing is escaped, so a role id containing a colon
  // makes the entry ambiguous to split.
  for (const AssistantPauseOutcome& o : outcomes) entries.push_back(o.role_id + ":" + o.status);
  return entries;
}

}  // namespace nuvra::domain::shared_helpers
