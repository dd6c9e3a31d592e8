// Query, match rules and conflicts.
#include "domain/context_memory/memory_query.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/context_memory/memory_store.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"

namespace nuvra::domain::context_memory {

namespace bj = boost::json;

// Filters, sorts and pages memory records, and finds and settles conflicts between them. A query
// resolves its namespaces, reads the visible records and hands both to query_memory_records, which
// applies the match rules and cuts the page. Listing and resolving conflicts share
// records_conflict as their test, and that test needs record kinds as stored, so kinds are
// normalised late and on copies. Resolving holds the store lock from its read to its write, and a
// failure before the write leaves the store as it was. For both match rules here, a list that is
// empty after normalisation matches every record.
bool memory_namespace_match(const NuvraContextMemoryRecord& record,
                            const std::vector<std::string>& namespaces) {
  const auto list = normalize_memory_text_list(namespaces);
  if (list.empty()) return true;
  auto listed = [&](const std::string& ns) {
    return std::find(list.begin(), list.end(), ns) != list.end();
  };
  return listed(record.primary_namespace) ||
         std::any_of(record.namespaces.begin(), record.namespaces.end(), listed);
}

bool memory_kind_match(const NuvraContextMemoryRecord& record,
                       const std::vector<std::string>& kinds) {
  const auto list = normalize_memory_text_list(kinds);
  if (list.empty()) return true;
  const std::string kind = ascii_lowercase(normalized_kind_or_stored(record.record_kind));
  for (const std::string& entry : list) {
    // Each entry is tried as written and then normalised, so a kind that normalisation leaves
    // alone can still match apart from case.
    if (kind == ascii_lowercase(entry)) return true;
    if (kind == ascii_lowercase(normalized_kind_or_stored(entry))) return true;
  }
  return false;
}

bool record_is_retrievable(const NuvraContextMemoryRecord& record) {
  return is_durable_target_kind(normalized_kind_or_stored(record.record_kind)) && record.searchable;
}

namespace {

// Every reference that is asked for must match; a blank one sets no condition. The wanted text is
// trimmed and the stored text is not, so " p1 " finds a stored "p1". A record lacking a wanted
// reference is dropped.
bool refs_match(const NuvraContextMemorySourceRefs& record,
                const std::optional<NuvraContextMemorySourceRefs>& wanted) {
  if (!wanted) return true;
  using Member = std::optional<std::string> NuvraContextMemorySourceRefs::*;
  // Pointers to members let one loop compare all these fields. A reference left out of this array
  // would be ignored by the filter without any error, so a new field to filter on has to be added
  // here.
  static constexpr Member kMembers[] = {&NuvraContextMemorySourceRefs::run_id,
                                        &NuvraContextMemorySourceRefs::workflow_id,
                                        &NuvraContextMemorySourceRefs::node_id,
                                        &NuvraContextMemorySourceRefs::artifact_id,
                                        &NuvraContextMemorySourceRefs::scheduled_task_id,
                                        &NuvraContextMemorySourceRefs::scheduled_task_run_id,
                                        &NuvraContextMemorySourceRefs::company_id,
                                        &NuvraContextMemorySourceRefs::project_id,
                                        &NuvraContextMemorySourceRefs::role_id,
                                        &NuvraContextMemorySourceRefs::connection_instance_id,
                                        &NuvraContextMemorySourceRefs::grant_id,
                                        &NuvraContextMemorySourceRefs::source_url};
  for (Member m : kMembers) {
    const auto& want = (*wanted).*m;
    if (!want || is_blank(*want)) continue;
    const auto& have = record.*m;
    if (!have || *have != trim(*want)) return false;
  }
  return true;
}

// Looks for the trimmed text as a substring of the title, the summary or a single keyword.
// Keywords are searched one at a time, so a phrase split over two of them does not match.
bool text_match(const NuvraContextMemoryRecord& r, const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return true;
  const std::string needle = ascii_lowercase(trim(*text));
  if (ascii_lowercase(r.title).find(needle) != std::string::npos) return true;
  if (ascii_lowercase(r.summary).find(needle) != std::string::npos) return true;
  return std::any_of(r.keywords.begin(), r.keywords.end(), [&](const std::string& k) {
    return ascii_lowercase(k).find(needle) != std::string::npos;
  });
}

}  // namespace

ContextMemoryQueryResult query_memory_records(const std::vector<NuvraContextMemoryRecord>& records,
                                              const std::vector<std::string>& namespaces,
                                              const NuvraContextMemoryQuery& query) {
  // One clock reading serves the whole pass, so all records are judged for expiry at the same
  // instant.
  const Timestamp t = now();
  std::vector<NuvraContextMemoryRecord> kept;
  for (const auto& r : records) {
    if (!query.include_expired && record_expired(r, t)) continue;
    if (!query.include_unsearchable && !r.searchable) continue;
    if (!memory_namespace_match(r, namespaces)) continue;
    if (!memory_kind_match(r, query.record_kinds)) continue;
    if (!refs_match(r.source_refs, query.source_refs)) continue;
    if (!text_match(r, query.text)) continue;
    kept.push_back(r);
    // Only the copy gets the normalised kind; the caller's records stay as stored.
    kept.back().record_kind = normalized_kind_or_stored(r.record_kind);
  }
  // Newest first, which relies on updated_at values ordering as their times do. Stability keeps
  // records with equal times in input order, so successive pages over unchanged data do not
  // shuffle them.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  // The page size defaults to 20 and is held to 1 through 100: 0 becomes 1 and 500 becomes 100.
  // The result reports this applied value, not the one asked for.
  std::uint64_t limit = query.limit.value_or(20);
  if (limit == 0) limit = 1;
  if (limit > 100) limit = 100;
  ContextMemoryQueryResult result;
  // Counted before paging, so a caller can tell how many records lie beyond the page.
  result.matched_count = kept.size();
  result.limit = limit;
  // An offset at or past the count yields an empty page, not an error. With 30 matches, offset 25
  // and limit 20, the loop stops after 5 records. Moving out is fine because kept is not read
  // again.
  for (std::uint64_t i = query.offset; i < kept.size() && result.records.size() < limit; ++i)
    result.records.push_back(std::move(kept[i]));
  return result;
}

Result<ContextMemoryQueryResult> query_context_memory(const ContextMemoryStore& store,
                                                      const NuvraContextMemoryQuery& query) {
  NUVRA_TRY_LET(std::vector<std::string> namespaces,
                resolve_namespace_list(store, query.namespaces));
  NUVRA_TRY_LET(std::vector<NuvraContextMemoryRecord> records, read_visible_context_memory(store));
  return query_memory_records(records, namespaces, query);
}

// ---- Conflicts --------------------------------------------------------------------------------

namespace {

// Puts user facts and user preferences in one family, so the two can contradict each other. Any
// other kind is its own family, compared exactly as stored.
std::string kind_family(std::string_view stored) {
  if (stored == "user_fact" || stored == "user_preference") return "user";
  return std::string(stored);
}

// Metadata that is not an object, or a distinctFrom that is not an array, counts as no
// declaration. Entries that are not strings are passed over.
bool declares_distinct(const bj::value& metadata, std::string_view id) {
  if (!metadata.is_object()) return false;
  const bj::value* list = metadata.as_object().if_contains("distinctFrom");
  if (list == nullptr || !list->is_array()) return false;
  return std::any_of(list->as_array().begin(), list->as_array().end(),
                     [&](const bj::value& v) { return v.is_string() && v.as_string() == id; });
}

}  // namespace

// Two records conflict when they share namespace, kind family and title but differ in summary,
// titles and summaries being compared through memory_match_text. Both kinds must also be default
// memory kinds. A declaration on either record is enough to clear the pair, so the answer does not
// depend on argument order.
bool records_conflict(const NuvraContextMemoryRecord& a, const NuvraContextMemoryRecord& b) {
  if (a.id == b.id) return false;
  auto ka = record_kind_snake_case(a.record_kind);
  auto kb = record_kind_snake_case(b.record_kind);
  if (!ka || !kb || !is_default_memory_kind(*ka) || !is_default_memory_kind(*kb)) return false;
  if (a.primary_namespace != b.primary_namespace) return false;
  if (kind_family(a.record_kind) != kind_family(b.record_kind)) return false;
  if (memory_match_text(a.title) != memory_match_text(b.title)) return false;
  if (memory_match_text(a.summary) == memory_match_text(b.summary)) return false;
  return !declares_distinct(a.metadata, b.id) && !declares_distinct(b.metadata, a.id);
}

// Compares each pair of live, retrievable records once. Three records that all contradict each
// other therefore give three pairs, and the work grows with the square of the number kept.
Result<std::vector<MemoryConflictPair>> list_memory_conflicts(
    const ContextMemoryStore& store, const std::vector<std::string>& namespaces) {
  NUVRA_TRY_LET(std::vector<std::string> resolved, resolve_namespace_list(store, namespaces));
  NUVRA_TRY_LET(std::vector<NuvraContextMemoryRecord> records, read_visible_context_memory(store));
  const Timestamp t = now();
  std::vector<NuvraContextMemoryRecord> kept;
  for (auto& r : records) {
    if (record_expired(r, t) || !record_is_retrievable(r) || !memory_namespace_match(r, resolved))
      continue;
    kept.push_back(std::move(r));
  }
  // The test reads the stored kind for the family; normalise only after it.
  std::vector<MemoryConflictPair> pairs;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      if (!records_conflict(kept[i], kept[j])) continue;
      // Copies, because the same record may belong to later pairs and must keep its stored kind
      // for their tests.
      NuvraContextMemoryRecord a = kept[i];
      NuvraContextMemoryRecord b = kept[j];
      a.record_kind = normalized_kind_or_stored(a.record_kind);
      b.record_kind = normalized_kind_or_stored(b.record_kind);
      // On equal times the record read first takes the older place.
      if (a.updated_at <= b.updated_at) {
        pairs.push_back({std::move(a), std::move(b)});
      } else {
        pairs.push_back({std::move(b), std::move(a)});
      }
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) {
    return x.newer.updated_at > y.newer.updated_at;
  });
  return pairs;
}

// Metadata that is not an object is replaced by an empty object, losing its former value. Likewise
// a distinctFrom that is not an array gives way to a new list. An id already listed is not added
// twice.
void add_distinct_from(bj::value& metadata, std::string_view id) {
  if (!metadata.is_object()) metadata = bj::object();
  bj::object& o = metadata.as_object();
  bj::array list;
  if (const bj::value* v = o.if_contains("distinctFrom"); v != nullptr && v->is_array())
    list = v->as_array();
  if (std::any_of(list.begin(), list.end(),
                  [&](const bj::value& v) { return v.is_string() && v.as_string() == id; }))
    return;
  list.emplace_back(bj::string(id));
  o["distinctFrom"] = std::move(list);
}

Result<MemoryConflictResolution> resolve_memory_conflict(
    const ContextMemoryStore& store, const NuvraMemoryConflictResolveInput& input) {
  NUVRA_TRY_LET(std::string keep_id, require_memory_text(input.keep_id, "keepId"));
  NUVRA_TRY_LET(std::string other_id, require_memory_text(input.other_id, "otherId"));
  // Taken before the read and held until return, so another holder of this lock cannot change the
  // store between the read and the write below.
  NUVRA_TRY_LET(StoreLock lock, StoreLock::acquire(store));
  NUVRA_TRY_LET(ContextMemoryStoreFile document, read_context_memory_store(store));
  // Returns a pointer into document.records, so edits through it change the document that is
  // written at the end. It holds only until the vector is altered. A record outside the caller's
  // scope is reported like a missing one.
  auto find = [&](const std::string& id) -> NuvraContextMemoryRecord* {
    for (auto& r : document.records) {
      if (r.id == id && record_visible_to_scope(store, r)) return &r;
    }
    return nullptr;
  };
  NuvraContextMemoryRecord* kept = find(keep_id);
  NuvraContextMemoryRecord* other = find(other_id);
  if (kept == nullptr || other == nullptr) return fail("memory not found");
  // Tested again under the lock, since the pair may have been settled after it was listed. Passing
  // the same id twice also ends here, as a record does not conflict with itself.
  if (!records_conflict(*kept, *other)) return fail("these memories do not conflict");
  const Timestamp t = now();
  const std::string at = memory_timestamp(t);
  bool remove = true;
  // Nothing to edit: the kept record stays as it is, update time included, and the other is
  // removed below.
  if (input.action == "keep") {
  } else if (input.action == "merge") {
    std::string summary;
    if (input.summary && !is_blank(*input.summary)) {
      summary = std::string(truncate_chars(trim(*input.summary), 600));
    } else {
      // The older summary goes first whichever record is kept; on equal times the kept one leads.
      const bool kept_first = kept->updated_at <= other->updated_at;
      summary = kept_first ? merge_memory_summaries(kept->summary, other->summary).summary
                           : merge_memory_summaries(other->summary, kept->summary).summary;
    }
    // Runs on the final text, so a summary supplied by the caller and one joined from the records
    // both pass through it. The hits are added to the counts the kept record already has.
    SecretRedaction redacted = redact_secret_patterns(summary);
    kept->summary = std::move(redacted.text);
    kept->redaction_report.text_redactions += redacted.redactions;
    kept->redaction_report.blocked_secret_hits += redacted.private_keys;
    // Adds the other record's keywords after the kept ones, skipping exact duplicates; a
    // difference in case makes a separate keyword.
    for (const std::string& k : other->keywords) {
      if (std::find(kept->keywords.begin(), kept->keywords.end(), k) == kept->keywords.end())
        kept->keywords.push_back(k);
    }
    if (!kept->metadata.is_object()) kept->metadata = bj::object();
    kept->metadata.as_object()["conflictResolution"] = "merge";
    kept->updated_at = at;
    // The lifetime starts again from the merge, not from either record's earlier date. Without a
    // maximum age the expiry is left alone.
    if (kept->retention_policy.max_age_days) {
      // An age past any representable date leaves the expiry as it was.
      if (auto end = add_days(t, *kept->retention_policy.max_age_days))
        kept->expires_at = memory_timestamp(*end);
    }
  } else if (input.action == "both") {
    // Both records stay and each names the other, so the pair drops out of later listings even if
    // one declaration is lost.
    add_distinct_from(kept->metadata, other_id);
    add_distinct_from(other->metadata, keep_id);
    remove = false;
  } else {
    return fail("unknown conflict action: {}", input.action);
  }
  MemoryConflictResolution result;
  // Copied before the erase, which shifts later elements and can leave kept pointing at another
  // record. The kind is normalised in the result only; the store keeps its own spelling.
  result.kept = *kept;
  result.kept.record_kind = normalized_kind_or_stored(result.kept.record_kind);
  if (remove) {
    result.removed_id = other_id;
    std::erase_if(document.records, [&](const auto& r) { return r.id == other_id; });
  }
  NUVRA_TRY(write_context_memory_store(store, document));
  return result;
}

}  // namespace nuvra::domain::context_memory
