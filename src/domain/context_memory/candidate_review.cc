// Memory candidate review.
#include "domain/context_memory/candidate_review.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "storage/app_database.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::context_memory {

namespace bj = boost::json;

namespace {

// Carries out one review decision on a stored memory candidate. The main path normalizes the
// action, reads the visible records once, finds the candidate there, checks its kind and, where it
// applies, its connection grant, then branches on the action. Confirm and merge write a durable
// record first and mark the candidate afterwards, while promote and ignore only rewrite the
// candidate itself. Candidate rewrites share one helper that copies the whole record, so a status
// change keeps the title, keywords and source refs.
constexpr std::string_view kGrantUnavailable = "source grant unavailable for observed user memory";

// Matches against a list the caller has already read, so a record that exists but is not visible
// gives the same error as an unknown id. The comparison uses the checked id, while the error
// quotes the text as it was passed in.
Result<NuvraContextMemoryRecord> visible_record(const std::vector<NuvraContextMemoryRecord>& all,
                                                std::string_view id_text,
                                                std::string_view missing_prefix) {
  NUVRA_TRY_LET(std::string id, require_memory_text(id_text, "id"));
  for (const auto& r : all) {
    if (r.id == id) return r;
  }
  return fail("{}{}", missing_prefix, id_text);
}

// Null, array or scalar metadata becomes an empty object here, which is what lets callers use
// as_object() straight afterwards.
bj::value object_or_empty(const bj::value& metadata) {
  return metadata.is_object() ? metadata : bj::value(bj::object());
}

// Blank text counts as missing, so a caller's value_or default still applies; "  user " comes back
// as "user".
std::optional<std::string> metadata_non_blank(const bj::value& metadata, std::string_view key) {
  auto v = metadata_text(metadata, key);
  if (!v || is_blank(*v)) return std::nullopt;
  return std::string(trim(*v));
}

// Edits the metadata in place and keeps its other keys, but metadata that is not an object is
// replaced. After this call as_object() is valid, and the merge branch relies on that.
void stamp_memory_review(bj::value& metadata, std::string_view candidate_id,
                         std::string_view action) {
  if (!metadata.is_object()) metadata = bj::object();
  bj::object& o = metadata.as_object();
  o["reviewedCandidateId"] = candidate_id;
  o["reviewAction"] = action;
  o["reviewedAt"] = memory_timestamp(now());
}

// Accepts up to 128 ASCII letters, digits, '-', '.' and '_', so a colon cannot enter the "role:"
// namespace. An empty id would pass; the caller rules that out with its blank check.
bool valid_role_id(std::string_view id) {
  if (id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// A put carries the full record, so each field to be kept has to be copied here. Reusing the id
// addresses the same record, and searchable stays false because it is still a candidate.
NuvraContextMemoryPutInput candidate_rewrite(const NuvraContextMemoryRecord& c, bj::value meta) {
  NuvraContextMemoryPutInput put;
  put.id = c.id;
  put.primary_namespace = c.primary_namespace;
  put.namespaces = c.namespaces;
  put.record_kind = "memory_candidate";
  put.title = c.title;
  put.summary = c.summary;
  put.keywords = c.keywords;
  put.source_refs = c.source_refs;
  put.metadata = std::move(meta);
  put.searchable = false;
  return put;
}

}  // namespace

Result<NuvraContextMemoryRecord> set_candidate_status(const ContextMemoryStore& store,
                                                      const NuvraContextMemoryRecord& candidate,
                                                      std::string_view status) {
  bj::value meta = object_or_empty(candidate.metadata);
  meta.as_object()["candidateStatus"] = status;
  return put_memory_record(store, candidate_rewrite(candidate, std::move(meta)));
}

// A scope takes effect only when the matching ref exists: "project" with project id "p1" gives
// "project:p1", but without a project id the candidate keeps its primary namespace. Unknown scopes
// fall back the same way, and matching is case-sensitive.
std::string target_namespace_for_scope(std::string_view scope_text,
                                       const NuvraContextMemoryRecord& candidate) {
  const std::string_view scope = trim(scope_text);
  const auto& refs = candidate.source_refs;
  if (scope == "run" && refs.run_id) return "run:" + *refs.run_id;
  if (scope == "project" && refs.project_id) return "project:" + *refs.project_id;
  if (scope == "user") return "user:local";
  if (scope == "role" && refs.role_id) return "role:" + *refs.role_id;
  return candidate.primary_namespace;
}

Result<MemoryCandidateReviewResult> review_memory_candidate(
    const ContextMemoryStore& store, const NuvraMemoryCandidateReviewInput& input) {
  // " Confirm " becomes "confirm", and this normalized form is also what the result reports.
  const std::string action = ascii_lowercase(trim(input.action));
  NUVRA_TRY_LET(std::vector<NuvraContextMemoryRecord> visible, read_visible_context_memory(store));
  NUVRA_TRY_LET(NuvraContextMemoryRecord candidate,
                visible_record(visible, input.candidate_id, "memory candidate not found: "));
  if (normalized_kind_or_stored(candidate.record_kind) != "memory_candidate")
    return fail("review target must be a memory_candidate");
  // Only the two actions that write durable memory need the grant, so an observed candidate can
  // still be retargeted, ignored or forgotten after its grant has lapsed. Candidates without a
  // connection instance id skip the check.
  if (store.user_scope && (action == "merge" || action == "confirm") &&
      candidate.source_refs.connection_instance_id) {
    // A missing grant id gives the same error as an inactive grant, and does so before the
    // database is opened.
    if (!candidate.source_refs.grant_id) return fail(std::string(kGrantUnavailable));
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    if (!connection_grant_active(db, *candidate.source_refs.grant_id,
                                 *candidate.source_refs.connection_instance_id))
      return fail(std::string(kGrantUnavailable));
  }
  MemoryCandidateReviewResult result;
  result.action = action;
  result.candidate_id = candidate.id;

  if (action == "confirm") {
    // The kind comes from the caller, then from the candidate's metadata, then defaults to
    // "project_fact".
    std::string kind =
        input.target_record_kind
            ? *input.target_record_kind
            : metadata_non_blank(candidate.metadata, "targetRecordKind").value_or("project_fact");
    // Conversion to snake case has to precede the comparisons with "user_fact" and
    // "user_preference" below.
    NUVRA_TRY_ASSIGN(kind, record_kind_snake_case(kind));
    const std::string scope =
        input.target_scope ? *input.target_scope
                           : metadata_non_blank(candidate.metadata, "targetScope")
                                 .value_or(namespace_target_scope(candidate.primary_namespace));
    // The role id goes on a copy: the namespace lookup and the new memory see it, while the
    // candidate is later rewritten with its own refs.
    NuvraContextMemoryRecord target = candidate;
    if (input.target_role_id && !is_blank(*input.target_role_id)) {
      if (scope != "role") return fail("targetRoleId needs targetScope role");
      const std::string role(trim(*input.target_role_id));
      if (!valid_role_id(role)) return fail("invalid targetRoleId");
      target.source_refs.role_id = role;
    }
    // Only a scope given by the caller adjusts the kind; one taken from metadata leaves it alone.
    // Kind "project_fact" with target scope "user" becomes "user_fact", stored under "user:local"
    // with the extra namespace "memory:user_fact".
    if (input.target_scope) {
      if (scope == "user" && kind != "user_preference" && kind != "user_fact") kind = "user_fact";
      if (scope == "role" && (kind == "user_preference" || kind == "user_fact"))
        kind = "project_fact";
    }
    // A candidate that names an original memory is confirmed under that memory's id; otherwise a
    // new id is generated.
    std::string id = metadata_non_blank(candidate.metadata, "originalNuvraMemoryId")
                         .value_or("ctxmem-approved-" + new_uuid_v4());
    const std::string primary = target_namespace_for_scope(scope, target);
    NuvraContextMemoryPutInput put;
    put.id = std::move(id);
    put.primary_namespace = primary;
    put.namespaces = normalize_memory_text_list({primary, "memory:" + kind});
    put.record_kind = kind;
    put.title = candidate.title;
    put.summary = candidate.summary;
    put.keywords = candidate.keywords;
    put.source_refs = target.source_refs;
    put.metadata = candidate.metadata;
    stamp_memory_review(put.metadata, candidate.id, "confirm");
    put.searchable = true;
    // The memory is written before the candidate is marked, so a failed write returns early and
    // leaves the candidate's status as it was.
    NUVRA_TRY_LET(NuvraContextMemoryRecord memory, put_memory_record(store, put));
    NUVRA_TRY_LET(NuvraContextMemoryRecord updated,
                  set_candidate_status(store, candidate, "confirmed"));
    result.memory = std::move(memory);
    result.candidate = std::move(updated);
    result.message = "Memory candidate confirmed";
  } else if (action == "merge") {
    if (!input.target_record_id) return fail("merge requires targetRecordId");
    // The target is looked up in the same list as the candidate, so merging works only into a
    // visible record.
    NUVRA_TRY_LET(NuvraContextMemoryRecord target,
                  visible_record(visible, *input.target_record_id, "target memory not found: "));
    MergedSummary merged = merge_memory_summaries(target.summary, candidate.summary);
    NuvraContextMemoryPutInput put;
    // The target keeps its id, namespaces, kind, title and searchable flag; the candidate
    // contributes only summary text, keywords and source refs.
    put.id = target.id;
    put.primary_namespace = target.primary_namespace;
    put.namespaces = target.namespaces;
    put.record_kind = target.record_kind;
    put.title = target.title;
    put.summary = merged.summary;
    std::vector<std::string> keywords = target.keywords;
    keywords.insert(keywords.end(), candidate.keywords.begin(), candidate.keywords.end());
    put.keywords = normalize_memory_text_list(keywords);
    put.source_refs = merge_source_refs(target.source_refs, candidate.source_refs);
    put.metadata = target.metadata;
    stamp_memory_review(put.metadata, candidate.id, "merge");
    // This must follow the stamp, which guarantees that the metadata is an object.
    if (merged.truncated) put.metadata.as_object()["summaryTruncated"] = true;
    put.searchable = target.searchable;
    NUVRA_TRY_LET(NuvraContextMemoryRecord memory, put_memory_record(store, put));
    NUVRA_TRY_LET(NuvraContextMemoryRecord updated,
                  set_candidate_status(store, candidate, "confirmed"));
    result.memory = std::move(memory);
    result.candidate = std::move(updated);
    result.message = "Memory candidate merged";
  } else if (action == "promote") {
    // The fallback here is "project", whereas confirm derives its fallback from the candidate's
    // namespace.
    const std::string scope =
        input.target_scope
            ? *input.target_scope
            : metadata_non_blank(candidate.metadata, "targetScope").value_or("project");
    bj::value meta = object_or_empty(candidate.metadata);
    meta.as_object()["targetScope"] = scope;
    // Retargeting also resets the status, so a candidate marked "ignored" goes back to
    // "pending_review". No durable memory is written.
    meta.as_object()["candidateStatus"] = "pending_review";
    NUVRA_TRY_LET(NuvraContextMemoryRecord updated,
                  put_memory_record(store, candidate_rewrite(candidate, std::move(meta))));
    result.candidate = std::move(updated);
    result.message = "Memory candidate target updated";
  } else if (action == "ignore") {
    NUVRA_TRY_LET(NuvraContextMemoryRecord updated,
                  set_candidate_status(store, candidate, "ignored"));
    result.candidate = std::move(updated);
    result.message = "Memory candidate ignored";
  } else if (action == "forget") {
    // Without a target record id the candidate itself is deleted. Neither record is set in the
    // result.
    NUVRA_TRY(delete_memory_record(store, input.target_record_id.value_or(candidate.id)));
    result.message = "Memory removed";
  } else {
    // Reached only after the candidate has been found, so a bad candidate id is reported before a
    // bad action.
    return fail("unsupported memory candidate review action");
  }
  return result;
}

}  // namespace nuvra::domain::context_memory
