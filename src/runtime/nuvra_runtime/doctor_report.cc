// The readiness report: fixed capability description, environment configuration, warm state.
#include "runtime/nuvra_runtime/doctor_report.h"

#include <boost/json/array.hpp>

#include "platform/executable.h"
#include "runtime/nuvra_runtime/prompt_dispatch.h"
#include "runtime/nuvra_runtime/worker_loop.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

// Builds the JSON readiness report out of fixed capability tables and a few values read from this
// process. The environment is turned into a text model configuration, which decides the model
// section and whether the provider counts as connected; the supervisor snapshot and the executable
// path are read when the report is built. The numbered sections are literals, so they change only
// when this code is edited. The doctor report calls the readiness report first and then adds the
// desktop observation and the scope marks to it, which relies on the supervisor entry being there
// already.
bj::array texts(std::initializer_list<std::string_view> items) {
  bj::array out;
  for (std::string_view item : items) out.emplace_back(item);
  return out;
}

// The key itself is not written, just whether there is one. `status` and `apiKeyConfigured` come
// from two separate fields of the configuration, so changing how one is set does not carry over to
// the other.
bj::object text_model_object(const TextModelConfig& config) {
  bj::object text_model;
  text_model["status"] = config.api_key_missing ? "missing_config" : "ready";
  text_model["provider"] = "openai-compatible";
  text_model["model"] = config.model;
  text_model["baseUrl"] = config.base_url;
  text_model["apiKeyConfigured"] = config.api_key.has_value();
  text_model["permissionMode"] = config.permission_always ? "always" : "never";
  text_model["artifactManifest"] = true;
  return text_model;
}

}  // namespace

bj::object runtime_readiness_report(const EnvLookup& env) {
  const TextModelConfig config = worker_text_model_config(env);
  // Built once and copied into both `textModel` and `v02`, so the old and the new place cannot
  // disagree within a report.
  const bj::object text_model = text_model_object(config);
  bj::object report;
  report["schemaVersion"] = 1;
  report["runtime"] = bj::object{{"family", "nuvra-runtime"},
                                 {"backend", "nuvra_native"},
                                 {"fixtureBuild", false},
                                 {"version", kRuntimeVersion}};
  // The launch arguments and their `verified` status are literals; nothing here starts the
  // command, so they have to be kept in step with the command line by hand.
  report["acp"] =
      bj::object{{"protocolVersion", 1},
                 {"launch", bj::object{{"command", "nuvra"},
                                       {"args", texts({"runtime", "serve", "--protocol", "acp",
                                                       "--stdio", "--mode", "model"})},
                                       {"status", "verified"}}}};
  // `ready` does not depend on the key. With a missing key the report still says ready true, with
  // modelProviderConnected false and a textModel status of `missing_config`. Connected means here
  // that the configuration does not report the key missing; no request is made.
  report["readiness"] = bj::object{{"ready", true},
                                   {"requiresNuvraRunEnvelope", true},
                                   {"modelProviderConnected", !config.api_key_missing},
                                   {"diagnosticsBackend", true}};
  // Has to be stored as an object, because the doctor report later adds a key inside it.
  report["nuvraRuntimeSupervisor"] = runtime_supervisor_warm_snapshot();
  report["textModel"] = text_model;
  // Keeps a full copy of the model section for readers of the older key and names the key that
  // replaces it.
  report["v02"] =
      bj::object{{"deprecated", true}, {"replacedBy", "textModel"}, {"textModel", text_model}};
  report["v03"] = bj::object{{"streamingTextModel", true},
                             {"cancelSemantics", "cancel_requested_cancel_confirmed"},
                             {"permissionApprovalGrantMetadata", true},
                             {"artifactManifestPreview", true},
                             {"projectDeliveryEligibleManifest", true},
                             {"agentPlatform", false}};
  // `contract_only` and the false flags are part of the answer: a reader learns from them what is
  // described but not carried out.
  report["v05"] = bj::object{
      {"agentLoopContract", true},
      {"toolHookLifecycle", texts({"tool.started", "permission.requested", "tool.completed"})},
      {"sessionEntries",
       bj::object{{"mode", "contract_only"}, {"appendOnly", true}, {"secondRunTruth", false}}},
      {"compaction",
       bj::object{{"mode", "contract_only"}, {"entryType", "runtime.compaction.summary"}}},
      {"realToolExecution", false},
      {"agentPlatform", false}};
  // The tool names are written out here and not taken from a registry, so a tool added elsewhere
  // does not show up until this list is changed too.
  report["v06"] = bj::object{
      {"readonlyTools",
       texts({"nuvra.context.search", "nuvra.core.python.version", "nuvra.core.pip.version",
              "nuvra.core.git.version", "nuvra.core.node.version", "nuvra.core.npm.version",
              "nuvra.core.npx.version", "nuvra.core.uv.version", "nuvra.core.uvx.version"})},
      {"coreToolPool", bj::object{{"enabled", true},
                                  {"actions", texts({"version"})},
                                  {"arbitraryCommand", false},
                                  {"networkCommand", false},
                                  {"writeCapability", false}}},
      {"input", "NuvraRunEnvelope"},
      {"output", "redacted_summary"},
      {"writeCapability", false},
      {"shellCapability", false},
      {"planner", false},
      {"externalProvider", false}};
  // `input` and `output` join several names with `+` in one string, unlike `steps` in the next
  // section, which is an array.
  report["v07"] = bj::object{{"controlledArtifactRunner", true},
                             {"input", "NuvraRunEnvelope+artifactIntent"},
                             {"output", "artifact_manifest+artifact.created"},
                             {"stagingOnly", true},
                             {"arbitraryFileWrite", false},
                             {"shellCapability", false},
                             {"planner", false},
                             {"defaultRuntimeReplacement", false}};
  report["v08"] = bj::object{
      {"endToEndSlice", true},
      {"steps", texts({"project_context.readonly_search", "text_model.call", "artifact.created"})},
      {"artifactKinds", texts({"markdown", "html"})},
      {"input", "NuvraRunEnvelope+binding.cwd+artifactIntent"},
      {"modelProvider", "openai-compatible"},
      {"projectContext", "readonly_allowlisted_project_files"},
      {"stagingOnly", true},
      {"arbitraryFileWrite", false},
      {"shellCapability", false},
      {"planner", false},
      {"defaultRuntimeReplacement", false}};
  report["v09"] = bj::object{{"chatSourceEndToEndArtifact", true},
                             {"launchMode", "model"},
                             {"chatDefaultArtifactIntent", "markdown"},
                             {"input", "NuvraRunEnvelope+binding.cwd+artifactIntent"},
                             {"usesV08EndToEndRunner", true},
                             {"defaultRuntimeReplacement", false}};
  const auto exe = platform::current_executable_path();
  // A path that cannot be found becomes JSON null, so the key is present either way.
  report["cli"] = bj::object{{"resolvedPath", exe ? bj::value(exe->string()) : bj::value(nullptr)},
                             {"source", "current_executable"}};
  // The report's list leaves out the GUI observation scenario that the grammar accepts.
  bj::array fixtures;
  // Taken from the shared scenario list in its order, so a new scenario appears in the report
  // without a change here.
  for (std::string_view name : kRuntimeFixtureScenarios) {
    if (name != "computer-gui-observe") fixtures.emplace_back(name);
  }
  report["fixtures"] = std::move(fixtures);
  return report;
}

bj::object build_runtime_doctor_report(const EnvLookup& env, const bj::value& desktop) {
  bj::object report = runtime_readiness_report(env);
  // Null when the desktop document is not an object or has no `observed` key. The pointer leads
  // into the caller's document, and the value is copied when it is put into the report.
  const bj::value* observed =
      desktop.is_object() ? desktop.as_object().if_contains("observed") : nullptr;
  report["observation"] =
      bj::object{{"scope", "cli_process"},
                 {"liveModelProbe", false},
                 {"desktopSupervisorObserved", observed ? *observed : bj::value(nullptr)}};
  // The whole document goes in as it was given, so an `observed` value appears both here and under
  // `observation`.
  report["desktopSupervisor"] = desktop;
  // Marks the snapshot as taken in this command-line process, so that it is not read as the state
  // of the desktop's own supervisor, which is reported separately above.
  report["nuvraRuntimeSupervisor"].as_object()["observationScope"] = "cli_process";
  return report;
}

}  // namespace nuvra::runtime::nuvra_runtime
