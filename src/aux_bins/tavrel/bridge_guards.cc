// The browser-mode guards of the command bridge.
#include "aux_bins/tavrel/bridge_guards.h"

#include "utils/text.h"

namespace nuvra::tavrel {

namespace {

bool present_and_not_blank(const std::optional<std::string>& text) {
  return text && !is_blank(*text);
}

}  // namespace

// One forbidden setting is enough to refuse the query. A missing or blank backend passes, and so
// does " nuvra_local ", because it is trimmed before the comparison.
Result<KnowledgeTestQueryInput> guard_browser_knowledge_query(KnowledgeTestQueryInput input) {
  bool refused =
      input.backend && !is_blank(*input.backend) && trim(*input.backend) != "nuvra_local";
  refused = refused || present_and_not_blank(input.source_kind) ||
            present_and_not_blank(input.source_query) || input.qdrant || input.vector_store;
  if (input.source_resource_refs) {
    // A list that holds only blank references is not refused; it is dropped below.
    for (const std::string& ref : *input.source_resource_refs) refused = refused || !is_blank(ref);
  }
  if (refused) return fail(std::string(kKnowledgeQueryRefusal));
  // These fields are overwritten without a refusal, so a caller's byte limit or wish to persist
  // the run has no effect.
  input.source_resource_refs.reset();
  input.max_source_bytes.reset();
  input.persist_test_run = false;
  return input;
}

Status guard_browser_acceptance_report(const KnowledgeAcceptanceReportInput& input) {
  if (present_and_not_blank(input.output_path)) return fail(std::string(kAcceptanceReportRefusal));
  return ok();
}

Result<ExecuteConnectionCapabilityInput> guard_browser_capability_execution(
    ExecuteConnectionCapabilityInput input) {
  const std::string& id = input.capability_id;
  // The ids must match exactly; nothing is trimmed or folded to lower case.
  if (id != "web.search" && id != "web.fetch" && id != "web.read") {
    return fail(std::string(kCapabilityRefusal));
  }
  // The whole context is replaced, so a caller named in the input does not get through.
  input.invocation_context = ConnectionActionContext{.caller = ConnectionActionCaller::kTavrel};
  return input;
}

}  // namespace nuvra::tavrel
