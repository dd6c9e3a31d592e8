// Fixed texts several features share.
#include "utils/neighbour_texts.h"

#include <utility>

namespace nuvra {

// Maps statuses and guard results to fixed texts. A given event type wins even when empty, and
// statuses match exactly, so "Queued" yields "run.updated". The repair refusal replaces the
// guard's error text and passes success through.
std::string capability_run_event_type(const std::optional<std::string>& event_type,
                                      std::string_view status) {
  if (event_type) return *event_type;
  static constexpr std::pair<std::string_view, std::string_view> kByStatus[] = {
      {"queued", "run.queued"}, {"running", "run.started"},     {"succeeded", "run.succeeded"},
      {"failed", "run.failed"}, {"cancelled", "run.cancelled"},
  };
  for (const auto& [known, type] : kByStatus) {
    if (status == known) return std::string(type);
  }
  return "run.updated";
}

Status read_only_repair_refusal(Status guard) {
  if (!guard) return fail("project_manifest_repair_read_only");
  return ok();
}

}  // namespace nuvra
