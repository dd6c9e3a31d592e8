// The artifact run: three projected tool calls (context search, model call, staging write), the
// file update the desktop previews from and the closing message.
#include "runtime/nuvra_runtime/artifact_run.h"

#include <boost/json/array.hpp>

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

// Both notifications of a tool call carry the same id, which is how a client pairs the completion
// with its announcement. The ids are constants, so two runs use the same ones and the sessionId
// beside them tells the runs apart. The cancel test looks for the model id's literal text in the
// written bytes.
constexpr std::string_view kSearchId = "nuvra-runtime-v08-context-search";
constexpr std::string_view kModelId = "nuvra-runtime-v08-text-model";
constexpr std::string_view kArtifactToolId = "nuvra-runtime-v08-artifact";

// Keeps the order of the items; an empty list becomes an empty array, not null.
bj::array text_list(const std::vector<std::string>& items) {
  bj::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

// A count the provider did not give becomes null, so the key stays present and differs from a
// reported 0.
bj::value count_value(const std::optional<std::uint64_t>& n) {
  return n ? bj::value(*n) : bj::value(nullptr);
}

// Fills the usage of both the model call's completion and the final result, so the two show the
// same numbers.
bj::object usage_value(const TextModelReply& r) {
  return bj::object{
      {"inputTokens", count_value(r.input_tokens)},
      {"outputTokens", count_value(r.output_tokens)},
      {"totalTokens", count_value(r.total_tokens)},
      {"providerRequestId",
       r.provider_request_id ? bj::value(bj::string(*r.provider_request_id)) : bj::value(nullptr)}};
}

// Returns the write's status; the run stops at the first update that can't be written.
Status notify(PromptRun& run, bj::object update) {
  return write_rpc_notification(
      run.out, "session/update",
      bj::object{{"sessionId", run.session_key}, {"update", std::move(update)}});
}

bj::object text_content(std::string_view text) {
  return bj::object{{"type", "text"}, {"text", text}};
}

// The route whose provider and model answered; the first route when none matches.
const TextModelRoute& answering_route(const std::vector<TextModelRoute>& routes,
                                      const TextModelResponse& response) {
  // Provider and model must both match, since two providers may offer a model of the same name.
  // The result refers into `routes`, so the list has to outlive it.
  for (const auto& r : routes) {
    if (route_provider_key(r) == response.provider_id && r.model == response.model) return r;
  }
  // front() needs a non-empty list; the run refuses an empty one long before it asks for the
  // answering route.
  return routes.front();
}

}  // namespace

// Works strictly in order: context, intent, routes, model, staging. A refused step writes one
// error reply and returns the status of that write, so a refused run still counts as a success for
// the caller once its error is out. The codes are -32030 for the context, -32033 for the intent or
// staging, -32031 for the routes, -32032 for the model call and -32015 for the journal.
Status run_artifact_prompt(PromptRun& run, const ArtifactRouteLoader& load_routes) {
  // Read before anything is announced, so a run without a usable project folder answers with a
  // single error line and no updates.
  auto context = read_project_context(run.envelope, run.prompt_text);
  if (!context) return write_rpc_error(run.out, run.request_id, -32030, context.error().text());
  NUVRA_TRY(notify(
      run, bj::object{{"sessionUpdate", "tool_call"},
                      {"toolCallId", kSearchId},
                      {"title", "Nuvra project context search"},
                      {"kind", "nuvra.context.search"},
                      {"rawInput", bj::object{{"query", context->query},
                                              {"readonly", true},
                                              {"inputRedaction", "query_and_source_kinds_only"},
                                              {"sourceKinds", text_list(context->source_kinds)},
                                              {"writeCapability", false},
                                              {"shellCapability", false}}}}));
  // The client gets the summary, the hit count and the source kinds; the snippets themselves go
  // into the model prompt and not into this update.
  NUVRA_TRY(notify(
      run,
      bj::object{{"sessionUpdate", "tool_call_update"},
                 {"toolCallId", kSearchId},
                 {"status", "completed"},
                 {"content", text_content(context->summary)},
                 {"rawOutput",
                  bj::object{{"toolName", "nuvra.context.search"},
                             {"resultSummary", context->summary},
                             {"hitCount", context->hit_count},
                             {"outputRedaction", "summary_only"},
                             {"realToolExecution", true},
                             {"readonly", true},
                             {"writeCapability", false},
                             {"shellCapability", false},
                             {"provenance",
                              bj::object{{"sourceKinds", text_list(context->source_kinds)}}}}}}));
  // Parsed after the search was shown, so an unsupported kind gives two updates and then the
  // error. The routes are not loaded in that case.
  auto intent = parse_artifact_intent(run.envelope);
  if (!intent) return write_rpc_error(run.out, run.request_id, -32033, intent.error().text());
  auto routes = load_routes();
  if (!routes) {
    // Only a journal refusal keeps its own code; an empty list is the v0.8 requirement.
    const auto& refusal = routes.error();
    if (refusal.code == -32015) {
      return write_rpc_error(run.out, run.request_id, -32015, refusal.message);
    }
    // Compares the message text, so the replacement that names the two environment variables
    // depends on the loader returning exactly this constant. Other refusals keep their own
    // wording.
    if (refusal.message == kNoUsableRoute) {
      return write_rpc_error(run.out, run.request_id, -32031, kArtifactNoRoute);
    }
    return write_rpc_error(run.out, run.request_id, -32031, refusal.message);
  }
  // Also protects the front() calls below, which are undefined on an empty vector.
  if (routes->empty()) return write_rpc_error(run.out, run.request_id, -32031, kArtifactNoRoute);
  // Set on each route by reference, because failover may move on to a later one and that call must
  // be cancellable and unstreamed too.
  for (auto& r : *routes) {
    r.cancellation = run.cancellation.signal();
    r.stream = false;
  }
  const std::string prompt = build_artifact_prompt(run.prompt_text, *context, *intent);
  // Unlike the other two announcements, this one is written before the work starts. It names the
  // first route's model; after a failover the completion below may name another provider and
  // model.
  NUVRA_TRY(notify(run, bj::object{{"sessionUpdate", "tool_call"},
                                   {"toolCallId", kModelId},
                                   {"title", "Nuvra Runtime text model call"},
                                   {"kind", "nuvra.text_model.call"},
                                   {"rawInput", bj::object{{"model", routes->front().model},
                                                           {"provider", "openai-compatible"},
                                                           {"apiKeyIncluded", false},
                                                           {"projectContextReadonly", true},
                                                           {"contextHitCount", context->hit_count},
                                                           {"rawPromptIncluded", false}}}}));
  auto response = call_text_model_with_failover(*routes, prompt, std::nullopt);
  // No completing update is sent for the model call here; the error reply is what ends it for the
  // client.
  if (!response) return write_rpc_error(run.out, run.request_id, -32032, response.error().text());
  NUVRA_TRY(notify(
      run, bj::object{{"sessionUpdate", "tool_call_update"},
                      {"toolCallId", kModelId},
                      {"status", "completed"},
                      {"content", text_content("Nuvra Runtime v0.8 text model call completed.")},
                      {"rawOutput",
                       bj::object{{"toolName", "nuvra.text_model.call"},
                                  {"provider", "openai-compatible"},
                                  {"providerId", response->provider_id},
                                  {"model", response->model},
                                  {"realModelCall", true},
                                  {"apiKeyIncluded", false},
                                  {"rawProviderPayloadIncluded", false},
                                  {"providerFailover", provider_failover_value(response->attempts)},
                                  {"usage", usage_value(response->reply)}}}}));
  // Checked after the completion is written and before anything is staged, so a cancel seen here
  // leaves no document behind. It returns an error instead of writing a reply.
  if (run.cancellation.is_cancel_requested()) return fail(std::string(kModelRequestCancelled));
  // Runs before the writer is announced: a refused document thus ends after four updates, and the
  // announcement can take kind and title from the staged result.
  auto staged =
      stage_artifact(run.envelope, *context, *response, answering_route(*routes, *response));
  if (!staged) return write_rpc_error(run.out, run.request_id, -32033, staged.error().text());
  // Built once so that the closing chunk and the result carry the same text.
  const std::string message = artifact_completion_message(*staged);
  NUVRA_TRY(notify(
      run, bj::object{{"sessionUpdate", "tool_call"},
                      {"toolCallId", kArtifactToolId},
                      {"title", "Nuvra Runtime v0.8 artifact writer"},
                      {"kind", "nuvra.artifact.write_staging"},
                      {"rawInput",
                       bj::object{{"artifactKind", staged->kind},
                                  {"title", staged->title},
                                  {"stagingOnly", true},
                                  {"arbitraryFileWrite", false},
                                  {"shellCapability", false},
                                  {"planner", false},
                                  {"inputRedaction", "artifact_intent_and_model_summary_only"}}}}));
  // manifestPath holds the manifest's file URL, not a plain path.
  NUVRA_TRY(notify(
      run, bj::object{{"sessionUpdate", "tool_call_update"},
                      {"toolCallId", kArtifactToolId},
                      {"status", "completed"},
                      {"content", text_content("Nuvra Runtime v0.8 artifact manifest written: " +
                                               staged->artifact_id)},
                      {"rawOutput", bj::object{{"toolName", "nuvra.artifact.write_staging"},
                                               {"artifactId", staged->artifact_id},
                                               {"manifestPath", staged->manifest_url},
                                               {"stagingOnly", true},
                                               {"arbitraryFileWrite", false},
                                               {"shellCapability", false},
                                               {"planner", false},
                                               {"projectDeliveryEligible", true},
                                               {"outputRedaction", "manifest_metadata_only"}}}}));
  // The outer entry points at the manifest and the nested preview at the document itself, each
  // with its own media type and file name.
  NUVRA_TRY(notify(
      run, bj::object{
               {"sessionUpdate", "file"},
               {"content", bj::object{{"type", "file"},
                                      {"url", staged->manifest_url},
                                      {"mediaType", kArtifactManifestMediaType},
                                      {"filename", "manifest.json"},
                                      {"preview", bj::object{{"url", staged->content_url},
                                                             {"mediaType", staged->media_type},
                                                             {"filename", staged->file_name}}}}}}));
  NUVRA_TRY(notify(run, bj::object{{"sessionUpdate", "agent_message_chunk"},
                                   {"content", text_content(message)}}));
  // Comes after all the updates and repeats the message and the manifest, so a caller that reads
  // just the reply still gets both.
  return write_rpc_result(
      run.out, run.request_id,
      bj::object{
          {"stopReason", "end_turn"},
          {"output", bj::object{{"text", message},
                                {"artifact", bj::object{{"url", staged->manifest_url},
                                                        {"mediaType", kArtifactManifestMediaType},
                                                        {"filename", "manifest.json"}}}}},
          {"usage", usage_value(response->reply)}});
}

}  // namespace nuvra::runtime::nuvra_runtime
