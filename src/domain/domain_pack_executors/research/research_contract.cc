/*
 * Builds the research operation's descriptor from fixed values: ids, JSON schemas, run input keys,
 * presets and the time-out. research_executor_contract assembles it anew on each call and shares
 * no state, so a caller may change its copy. The schema builders in the anonymous namespace
 * describe the operation as a whole, while research_operation_variant writes a narrower schema
 * pair for each preset.
 */
#include "domain/domain_pack_executors/research/research_contract.h"

#include <boost/json.hpp>

namespace nuvra::domain::domain_pack_executors::research {
namespace {

namespace bj = boost::json;

bj::value text_schema() { return bj::object{{"type", "string"}}; }
bj::value text_list_schema() {
  return bj::object{{"type", "array"}, {"items", bj::object{{"type", "string"}}}};
}

// Topic is the one required key. The fifteen property names here are the same as run_input_keys in
// research_executor_contract, so a new input belongs in both lists.
bj::value input_schema() {
  bj::object properties{
      {"topic", bj::object{{"type", "string"}, {"minLength", 1}}},
      {"mode", text_schema()},
      {"audience", text_schema()},
      {"decisionContext", text_schema()},
      {"deliveryLanguage", text_schema()},
      {"locale", text_schema()},
      {"reason", text_schema()},
      {"depth", text_schema()},
      {"sourcePreferences", text_list_schema()},
      {"researchQuestions", text_list_schema()},
      {"taskBudget", bj::object{{"type", "number"}}},
      {"concurrencyLimit", bj::object{{"type", "number"}}},
      {"maxReplanWaves", bj::object{{"type", "number"}}},
      {"requirePlanApproval", bj::object{{"type", "boolean"}}},
      {"planApproved", bj::object{{"type", "boolean"}}},
  };
  // Extra keys are declared as allowed, since runs also take unlisted ones such as
  // revisionOfArtifactId.
  return bj::object{{"type", "object"},
                    {"required", bj::array{"topic"}},
                    {"additionalProperties", true},
                    {"properties", std::move(properties)}};
}

// Requires no key, whereas the output schema of the presets requires artifactId and
// primaryPreview.
bj::value output_schema() {
  return bj::object{{"type", "object"},
                    {"properties", bj::object{{"researchWorkspace", bj::object{{"type", "object"}}},
                                              {"artifactId", text_schema()},
                                              {"researchDossierRef", text_schema()}}}};
}

}  // namespace

bj::value research_operation_variant(std::string_view id, std::string_view label,
                                     std::string_view mode) {
  // Presets differ from one another by id, label and mode alone. The mode sits under defaults and
  // is absent from this input schema, unlike the full one, so it has to be taken from there.
  return bj::object{
      {"id", id},
      {"label", label},
      {"defaults", bj::object{{"mode", mode}}},
      {"inputSchema",
       bj::object{{"type", "object"},
                  {"required", bj::array{"topic"}},
                  {"properties", bj::object{{"topic", text_schema()},
                                            {"audience", text_schema()},
                                            {"sourcePreferences", text_list_schema()},
                                            {"researchQuestions", text_list_schema()}}}}},
      {"outputSchema",
       bj::object{{"type", "object"},
                  {"properties", bj::object{{"researchWorkspace", bj::object{{"type", "object"}}},
                                            {"artifactId", text_schema()},
                                            {"researchDossierRef", text_schema()},
                                            {"primaryPreview", text_schema()}}},
                  {"required", bj::array{"artifactId", "primaryPreview"}}}},
      {"promoted", false},
  };
}

workflow_expressions::DomainPackDescriptor research_executor_contract() {
  workflow_expressions::DomainPackDescriptor d;
  d.domain = "research";
  d.id = std::string(kResearchOperationId);
  d.runtime_operation_id = "nuvra.runtime.research.execute";
  d.workflow_route = std::string(kResearchWorkflowCapabilityId);
  d.display_label = "Research";
  d.source_mark = std::string(workflow_expressions::kBuiltinSourceMark);
  d.ownership_mark = std::string(workflow_expressions::kOwnedOwnershipMark);
  d.run_input_keys = {"topic",           "mode",           "audience",          "decisionContext",
                      "deliveryLanguage", "locale",         "reason",            "depth",
                      "sourcePreferences", "researchQuestions", "taskBudget",     "concurrencyLimit",
                      "maxReplanWaves",  "requirePlanApproval", "planApproved"};
  // Three ids are the mode's name with _report added, such as quick and quick_report; fact_check
  // serves as both id and mode.
  d.variants = {research_operation_variant("quick_report", "Quick research report", "quick"),
                research_operation_variant("deep_report", "Deep research report", "deep"),
                research_operation_variant("comparative_report", "Comparative research report",
                                           "comparative"),
                research_operation_variant("fact_check", "Evidence-backed fact check", "fact_check")};
  d.input_schema = input_schema();
  d.output_schema = output_schema();
  // 20 minutes: 1,200,000 ms / 60,000.
  d.timeout_ms = 1'200'000;
  // Holds for the operation as a whole; each preset carries its own flag, set to false.
  d.promoted = true;
  return d;
}

}  // namespace nuvra::domain::domain_pack_executors::research
