// Board context snapshot bodies.
#include "commands/capability_runtime/board_context.h"

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_generation_submission.h"
#include "domain/connectors/service/usage_store.h"
#include "domain/design_boards/board_context_snapshots.h"
#include "invoke/args.h"
#include "storage_plane/roots.h"
#include "utils/json_members.h"
#include "utils/record.h"
#include "utils/record_reread.h"
#include "utils/time.h"

namespace nuvra::commands::capability_runtime {

namespace bj = boost::json;
namespace cs = domain::connectors::service;
namespace db = domain::design_boards;

namespace {

// Turns the commands' reference type into the domain's. The values go by position, so a change to
// the fields of either type has to be followed here.
db::BoardContextSnapshotRef board_ref(const BoardContextSnapshotRef& r) {
  return {r.schema_version, r.board_id, r.generation_node_id, r.submission_id, r.sha256};
}

// What a request of any kind comes down to: the document to freeze, and the fields that
// prepare_board_context_snapshot checks against the submission. The document is built from the
// decoded record and not from the caller's JSON, so an absent field and a null one give the same
// result.
struct CanonicalRequest {
  bj::value document;
  std::string capability_id;
  std::optional<std::string> run_id;
  std::optional<std::string> project_id;
};

// The request as the record of its kind; from its own text when that names a key twice.
template <class T>
Result<T> decode_request(const bj::value& request, const std::optional<std::string>& text) {
  return text ? invoke::read_record_text<T>(*text) : from_json_value<T>(request);
}

// Picks the record type by kind and builds the document from it. Kinds match exactly: "V2" passes
// all three branches and ends in the error at the bottom.
Result<CanonicalRequest> canonical_request(std::string_view kind, const bj::value& request,
                                           const std::optional<std::string>& text) {
  if (kind == "v2") {
    NUVRA_TRY_LET(GenerateMediaArtifactRequestV2 v2,
                  decode_request<GenerateMediaArtifactRequestV2>(request, text));
    NUVRA_TRY_LET(auto admitted, validate_media_generation_request(std::move(v2)));
    // From here on the admitted input counts, not the raw request. The second part of the pair
    // goes into the document as well; the legacy branch has none and passes nullopt.
    const config::GenerateMediaArtifactInput& in = admitted.first;
    return CanonicalRequest{board_context_media_input(in, admitted.second), in.capability_id,
                            in.run_id, in.project_id};
  }
  if (kind == "audio") {
    NUVRA_TRY_LET(cs::ExecuteConnectionCapabilityInput in,
                  decode_request<cs::ExecuteConnectionCapabilityInput>(request, text));
    // Checked before the scope, so "audio.speak" gets this error even when its run and project
    // match.
    if (in.capability_id != "audio.synthesize" && in.capability_id != "audio.transcribe") {
      return fail("Invalid audio context capability");
    }
    // An audio request keeps its run id inside the optional invocation context. Without a context
    // this stays empty, which the scope check then refuses.
    std::optional<std::string> run_id;
    if (in.invocation_context) run_id = in.invocation_context->run_id;
    return CanonicalRequest{board_context_capability_input(in), in.capability_id, std::move(run_id),
                            in.project_id};
  }
  if (kind == "legacy") {
    NUVRA_TRY_LET(config::GenerateMediaArtifactInput in,
                  decode_request<config::GenerateMediaArtifactInput>(request, text));
    return CanonicalRequest{board_context_media_input(in, std::nullopt), in.capability_id,
                            in.run_id, in.project_id};
  }
  return fail("Invalid Board context request kind");
}

// Follows source.request.capabilityId and gives false at the first step that is missing or has the
// wrong type, so a malformed source is refused instead of throwing. For example
// {"request":{"capabilityId":7}} is false, because 7 is not a string.
bool source_names_capability(const bj::value& source, std::string_view capability_id) {
  const bj::object* s = source.if_object();
  const bj::value* request = s ? s->if_contains("request") : nullptr;
  const bj::object* r = request ? request->if_object() : nullptr;
  const bj::value* id = r ? r->if_contains("capabilityId") : nullptr;
  return id && id->is_string() && id->get_string() == capability_id;
}

}  // namespace

// Canonicalises the request, checks that it belongs to this submission, then stores it. The store
// comes last, so a refused request leaves no file. Preparing the same request again under its
// submission id gives the saved reference; a different request under that id is an error.
Result<BoardContextSnapshotRef> prepare_board_context_snapshot(
    const PrepareBoardContextSnapshotInput& input) {
  NUVRA_TRY_LET(CanonicalRequest canonical,
                canonical_request(input.kind, input.request, input.request_text));
  // An empty optional is unequal to every string, so a request without a run id or project id
  // fails here just like one that names another. The capability is compared with the one in the
  // source.
  if (canonical.run_id != input.submission_id || canonical.project_id != input.project_id ||
      !source_names_capability(input.source, canonical.capability_id)) {
    return fail("Board context request scope mismatch");
  }
  const bj::value document = bj::object{{"schemaVersion", 1},
                                        {"projectId", input.project_id},
                                        {"boardId", input.board_id},
                                        {"generationNodeId", input.generation_node_id},
                                        {"boardRevision", input.expected_revision},
                                        {"submissionId", input.submission_id},
                                        {"kind", input.kind},
                                        {"request", std::move(canonical.document)},
                                        {"source", input.source},
                                        {"createdAt", now_rfc3339()}};
  // The revision goes in twice: inside the document as boardRevision, and beside it as the
  // revision the caller expects.
  NUVRA_TRY_LET(db::BoardContextSnapshotRef saved,
                db::store_board_context_snapshot(document, input.expected_revision));
  return BoardContextSnapshotRef{saved.schema_version, std::move(saved.board_id),
                                 std::move(saved.generation_node_id),
                                 std::move(saved.submission_id), std::move(saved.sha256)};
}

// The stored document has no reference in it, so the loaded copy gets it in two places. The domain
// read comes first and refuses a reference whose sha256 does not match the snapshot.
Result<bj::value> read_board_context_snapshot(std::string_view project_id,
                                              const BoardContextSnapshotRef& reference) {
  NUVRA_TRY_LET(bj::value document,
                db::read_board_context_snapshot_file(project_id, board_ref(reference)));
  // Refers into `document`, so the edits below show in the value returned.
  bj::object& doc = document.as_object();
  const bj::value ref = to_json_value(reference);
  doc["reference"] = ref;
  // Taken only after `reference` has been added: a new key can move the object's members and would
  // leave an earlier C++ reference dangling.
  bj::value& source = doc["source"];
  // operator[] adds a missing key as null, so absent and null both become an empty object and the
  // reference has a place to go. Any other type is an error.
  if (source.is_null()) source = bj::object{};
  if (!source.is_object()) return fail("Board context snapshot source is not an object");
  bj::value& request = source.as_object()["request"];
  if (request.is_null()) request = bj::object{};
  if (!request.is_object()) return fail("Board context snapshot source request is not an object");
  request.as_object()["boardContextRef"] = ref;
  return document;
}

// Reports what became of an audio action without running it: the kind is checked, the frozen input
// decoded, and the invocation looked up with values from that input.
Result<bj::value> get_board_context_audio_receipt(std::string_view project_id,
                                                  const BoardContextSnapshotRef& reference) {
  NUVRA_TRY_LET(db::BoardContextSnapshotFile file,
                db::read_board_context_snapshot_file_text(project_id, board_ref(reference)));
  const bj::object& doc = file.document.as_object();
  const bj::value* kind = doc.if_contains("kind");
  if (kind == nullptr || !kind->is_string() || kind->get_string() != "audio") {
    return fail("Not an audio context snapshot");
  }
  // Stays null when the request or its input is missing, and the record decode below judges that.
  bj::value saved = nullptr;
  if (const bj::value* request = doc.if_contains("request"); request && request->is_object()) {
    if (const bj::value* in = request->get_object().if_contains("input")) saved = *in;
  }
  // The document kept only the last value of a key the saved input names twice, which the
  // record refuses.
  const std::optional<std::string_view> saved_text =
      json::doubled_member_text(file.text, "request", {"input"});
  NUVRA_TRY_LET(
      cs::ExecuteConnectionCapabilityInput input,
      from_json_value_or_doubled_text<cs::ExecuteConnectionCapabilityInput>(saved, saved_text));
  // The tenant and account for the lookup come from this context. They are read from the frozen
  // input, not from the caller, who supplies only the project and the reference.
  if (!input.invocation_context) return fail("Missing audio invocation identity");
  NUVRA_TRY_LET(auto invocation,
                cs::find_media_connector_invocation(
                    storage_plane::app_db_path(), reference.submission_id, input.capability_id,
                    input.target_instance_id, input.invocation_context->tenant_id,
                    input.invocation_context->account_id));
  // No invocation recorded is an ordinary answer, not an error, and it has no outputJson member.
  if (!invocation) return bj::value(bj::object{{"status", "not_found"}});
  // Once an invocation is found outputJson is in the answer, but it is filled only on success: a
  // failed one that saved {"outputJson":{"text":"hi"}} still gives null.
  bj::value output = nullptr;
  if (invocation->status == "succeeded") {
    if (const bj::object* bounded = invocation->bounded_result.if_object()) {
      if (const bj::value* out = bounded->if_contains("outputJson")) output = *out;
    }
  }
  return bj::value(bj::object{{"status", invocation->status}, {"outputJson", std::move(output)}});
}

}  // namespace nuvra::commands::capability_runtime
