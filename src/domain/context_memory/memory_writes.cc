// Put, delete, use marking and candidate proposal.
#include "domain/context_memory/memory_writes.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "domain/context_memory/memory_store.h"
#include "utils/ids.h"
#include "utils/logging.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"

namespace nuvra::domain::context_memory {

namespace bj = boost::json;

Result<NuvraContextMemoryRecord> put_memory_record(const ContextMemoryStore& store,
                                                   const NuvraContextMemoryPutInput& input) {
  auto kind = record_kind_snake_case(input.record_kind);
  if (kind && *kind == "user_reading")
    return fail("a reading of the user is recorded through note_reading");
  return store_memory_record(store, input, false);
}

Result<NuvraContextMemoryRecord> store_memory_record(const ContextMemoryStore& store,
                                                     const NuvraContextMemoryPutInput& input,
                                                     bool internal) {
  NUVRA_TRY_LET(std::string primary,
                require_memory_text(input.primary_namespace, "primaryNamespace"));
  NUVRA_TRY_ASSIGN(primary, resolve_record_namespace(store, primary));
  NUVRA_TRY_LET(std::string kind, record_kind_snake_case(input.record_kind));
  if (!internal && store.user_scope && primary.starts_with("user:") && kind != "memory_candidate" &&
      !metadata_shows_review(input.metadata))
    return fail("observed user facts require a reviewed memory candidate");
  NUVRA_TRY_LET(std::string title, require_memory_text(input.title, "title"));
  NUVRA_TRY_LET(std::string summary, require_memory_text(input.summary, "summary"));
  NUVRA_TRY_LET(std::vector<std::string> namespaces,
                resolve_namespace_list(store, input.namespaces));
  namespaces = normalize_memory_text_list(namespaces);
  if (std::find(namespaces.begin(), namespaces.end(), primary) == namespaces.end())
    namespaces.insert(namespaces.begin(), primary);
  SecretRedaction redacted = redact_secret_patterns(summary);

  const Timestamp t = now();
  const std::string at = memory_timestamp(t);
  NuvraContextMemoryRetentionPolicy policy =
      kind_retention_policy(kind).value_or(scope_retention_policy(primary));
  std::optional<std::string> expires;
  if (policy.max_age_days) {
    auto end = add_days(t, *policy.max_age_days);
    // An age beyond any representable date is kept without an expiry rather than failing.
    if (end) expires = memory_timestamp(*end);
  }
  std::string id(trim(input.id.value_or("")));
  if (id.empty()) id = "ctxmem-" + new_uuid_v4();
  if (primary.starts_with("user:") && id.starts_with("ctxmem-chat:")) id = primary + ":" + id;

  NuvraContextMemoryRecord record;
  record.schema_version = 1;
  record.id = std::move(id);
  record.primary_namespace = primary;
  record.namespaces = std::move(namespaces);
  record.record_kind = kind;
  record.title = std::move(title);
  record.summary = std::move(redacted.text);
  record.keywords = normalize_memory_text_list(input.keywords);
  record.source_refs = input.source_refs.value_or(NuvraContextMemorySourceRefs{});
  record.metadata = input.metadata;
  record.retention_policy = policy;
  record.searchable = input.searchable.value_or(true);
  record.created_at = at;
  record.updated_at = at;
  record.expires_at = expires;
  record.redaction_report = {redacted.redactions, redacted.private_keys};

  NUVRA_TRY_LET(StoreLock lock, StoreLock::acquire(store));
  NUVRA_TRY_LET(ContextMemoryStoreFile document, read_context_memory_store(store));
  auto same = std::find_if(document.records.begin(), document.records.end(),
                           [&](const auto& r) { return r.id == record.id; });
  if (std::any_of(document.records.begin(), document.records.end(), [&](const auto& r) {
        return r.id == record.id && !record_visible_to_scope(store, r);
      }))
    return fail("user memory scope mismatch");
  if (same != document.records.end()) {
    NuvraContextMemoryRecord stored = record;
    stored.created_at = same->created_at;
    if (!stored.last_used_at) stored.last_used_at = same->last_used_at;
    *same = std::move(stored);
  } else {
    document.records.push_back(record);
  }
  prune_memory_records(document);
  NUVRA_TRY(write_context_memory_store(store, document));
  return record;
}

Result<bool> delete_memory_record(const ContextMemoryStore& store, std::string_view id_text) {
  NUVRA_TRY_LET(std::string id, require_memory_text(id_text, "id"));
  NUVRA_TRY_LET(StoreLock lock, StoreLock::acquire(store));
  NUVRA_TRY_LET(ContextMemoryStoreFile document, read_context_memory_store(store));
  if (std::any_of(document.records.begin(), document.records.end(),
                  [&](const auto& r) { return r.id == id && !record_visible_to_scope(store, r); }))
    return fail("user memory scope mismatch");
  const std::size_t removed =
      std::erase_if(document.records, [&](const auto& r) { return r.id == id; });
  if (removed == 0) return false;
  NUVRA_TRY(write_context_memory_store(store, document));
  return true;
}

Status mark_memory_records_used_at(const ContextMemoryStore& store,
                                   const std::map<std::string, Timestamp>& uses) {
  if (uses.empty()) return ok();
  NUVRA_TRY_LET(StoreLock lock, StoreLock::acquire(store));
  NUVRA_TRY_LET(ContextMemoryStoreFile document, read_context_memory_store(store));
  bool changed = false;
  for (NuvraContextMemoryRecord& r : document.records) {
    const auto use = uses.find(r.id);
    if (use == uses.end() || !record_visible_to_scope(store, r)) continue;
    const Timestamp at = use->second;
    auto created = parse_rfc3339(r.created_at);
    if (created && at < *created) continue;
    if (r.last_used_at) {
      auto last = parse_rfc3339(*r.last_used_at);
      if (last && !(*last < at)) continue;
    }
    r.last_used_at = memory_timestamp(at);
    changed = true;
  }
  if (changed) NUVRA_TRY(write_context_memory_store(store, document));
  return ok();
}

Status mark_memory_records_used(const ContextMemoryStore& store,
                                const std::vector<std::string>& ids) {
  if (ids.empty()) return ok();
  const Timestamp at = now();
  std::map<std::string, Timestamp> uses;
  for (const std::string& id : ids) uses[id] = at;
  return mark_memory_records_used_at(store, uses);
}

void note_memory_use(const ContextMemoryStore& store, bool mark_used,
                     const std::vector<std::string>& entry_ids) {
  if (!mark_used) return;
  if (Status s = mark_memory_records_used(store, entry_ids); !s) {
    NUVRA_LOG_WARN("nuvra::domain::knowledge::memory", "context memory use was not recorded: {}",
                   s.error().text());
  }
}

// ---- Candidate proposal -----------------------------------------------------------------------

std::string namespace_target_scope(std::string_view ns) {
  const std::string_view scope = namespace_scope(ns);
  if (scope == "org" || scope == "organization") return "organization";
  if (scope == "run") return "run";
  if (scope == "user") return "user";
  if (scope == "role") return "role";
  if (scope == "thread" || scope == "session") return "session";
  if (scope == "workflow") return "workflow";
  return "project";
}

namespace {

std::set<std::string> match_keywords(const std::vector<std::string>& keywords) {
  std::set<std::string> out;
  for (const std::string& k : keywords) {
    std::string m = memory_match_text(k);
    if (!m.empty()) out.insert(std::move(m));
  }
  return out;
}

constexpr std::string_view kTargetScopes[] = {"run",     "user",     "role",        "project",
                                              "session", "workflow", "organization"};
constexpr std::string_view kOrigins[] = {"digest", "import", "explicit_user", "model_inferred",
                                         "project_derived"};

template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

}  // namespace

Result<MemoryCandidateProposalResult> propose_memory_candidate(const ContextMemoryStore& store,
                                                               const MemoryCandidateProposal& p) {
  auto primary_resolved = resolve_record_namespace(store, p.primary_namespace);
  auto namespaces_resolved = resolve_namespace_list(store, p.namespaces);
  if (!primary_resolved || !namespaces_resolved) return fail("user memory scope mismatch");
  NUVRA_TRY_LET(std::string primary, require_memory_text(*primary_resolved, "primaryNamespace"));
  const std::string scope(trim(p.target_scope));
  if (!one_of(scope, kTargetScopes)) return fail("memory proposal targetScope is invalid");
  if (namespace_target_scope(primary) != scope)
    return fail("memory proposal targetScope must match primaryNamespace");
  NUVRA_TRY_LET(std::string kind, record_kind_snake_case(p.target_record_kind));
  if (!is_durable_target_kind(kind)) return fail("memory proposal targetRecordKind is not durable");
  NUVRA_TRY(require_memory_text(p.title, "title"));
  NUVRA_TRY(require_memory_text(p.summary, "summary"));
  const std::string origin(trim(p.proposal_origin));
  if (!one_of(origin, kOrigins)) return fail("memory proposal proposalOrigin is invalid");
  const std::string title = redact_secret_patterns(p.title).text;

  NUVRA_TRY_LET(ContextMemoryStoreFile document, read_context_memory_store(store));
  const Timestamp t = now();
  std::vector<const NuvraContextMemoryRecord*> comparable;
  for (const auto& r : document.records) {
    const std::string rk = normalized_kind_or_stored(r.record_kind);
    if (!record_expired(r, t) && r.primary_namespace == primary && rk == kind &&
        is_durable_target_kind(rk) && r.searchable)
      comparable.push_back(&r);
  }
  std::stable_sort(comparable.begin(), comparable.end(),
                   [](const auto* a, const auto* b) { return a->id < b->id; });
  MemoryCandidateProposalResult result{{}, "create", "no_match", std::nullopt};
  const std::string title_form = memory_match_text(title);
  const std::string summary_form = memory_match_text(p.summary);
  bool decided = false;
  for (const auto* r : comparable) {
    if (memory_match_text(r->title) != title_form) continue;
    const bool same = memory_match_text(r->summary) == summary_form;
    result.suggested_action = same ? "replace" : "conflict";
    result.merge_reason = same ? "exact_title" : "conflicting_summary";
    result.target_record_id = r->id;
    decided = true;
    break;
  }
  if (!decided) {
    const auto wanted = match_keywords(p.keywords);
    for (const auto* r : comparable) {
      const auto theirs = match_keywords(r->keywords);
      if (std::none_of(wanted.begin(), wanted.end(),
                       [&](const std::string& k) { return theirs.contains(k); }))
        continue;
      result.suggested_action = "merge";
      result.merge_reason = "keyword_overlap";
      result.target_record_id = r->id;
      break;
    }
  }

  bj::object meta;
  meta["candidateStatus"] = "pending_review";
  meta["proposalOrigin"] = origin;
  meta["suggestedAction"] = result.suggested_action;
  meta["mergeReason"] = result.merge_reason;
  meta["targetScope"] = scope;
  meta["targetRecordKind"] = std::string(trim(p.target_record_kind));
  if (result.target_record_id) meta["targetRecordId"] = *result.target_record_id;

  NuvraContextMemoryPutInput put;
  put.primary_namespace = primary;
  std::vector<std::string> namespaces{"memory:review", primary};
  namespaces.insert(namespaces.end(), namespaces_resolved->begin(), namespaces_resolved->end());
  put.namespaces = normalize_memory_text_list(namespaces);
  put.record_kind = "memory_candidate";
  put.title = title;
  put.summary = p.summary;
  put.keywords = p.keywords;
  put.source_refs = p.source_refs;
  put.metadata = std::move(meta);
  put.searchable = false;
  NUVRA_TRY_ASSIGN(result.candidate, put_memory_record(store, put));
  return result;
}

bool put_needs_review(const ContextMemoryStore& store, const NuvraContextMemoryPutInput& input) {
  if (!store.user_scope) return false;
  if (!trim(input.primary_namespace).starts_with("user:")) return false;
  auto kind = record_kind_snake_case(input.record_kind);
  if (kind && (*kind == "memory_candidate" || *kind == "user_reading")) return false;
  return !metadata_shows_review(input.metadata);
}

MemoryCandidateProposal proposal_from_put(const NuvraContextMemoryPutInput& input) {
  MemoryCandidateProposal p;
  p.primary_namespace = input.primary_namespace;
  p.namespaces = input.namespaces;
  p.target_scope = "user";
  p.target_record_kind = input.record_kind;
  p.title = input.title;
  p.summary = input.summary;
  p.keywords = input.keywords;
  p.proposal_origin = "model_inferred";
  p.source_refs = input.source_refs.value_or(NuvraContextMemorySourceRefs{});
  return p;
}

}  // namespace nuvra::domain::context_memory
