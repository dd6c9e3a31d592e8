// Tidy proposals: building, storing, listing, applying and dismissing.
#include "domain/context_memory/tidy.h"

#include <algorithm>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "domain/context_memory/memory_query.h"
#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "storage/atomic_file.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::context_memory {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Proposes record clean-ups for one namespace and carries out those picked from the proposal. A
// refresh scans the visible records, groups duplicates and old entries into items, and saves them
// with full record copies in one JSON file per user scope and namespace. Listing and applying
// compare those copies with the live store by updated_at, so an item whose records changed since
// is hidden or skipped. Status moves from "pending" to "applied" or "dismissed", and apply needs a
// pending proposal saved earlier. Hash arithmetic is unsigned and wraps, so long input is fine.
std::string tidy_string_hash(std::string_view text) {
  std::uint64_t h = 5381;
  for (unsigned char c : text) h = h * 33 + c;
  return fmt::format("{:016x}", h);
}

std::string tidy_scope_key(const ContextMemoryStore& store) {
  return store.user_scope ? tidy_string_hash(*store.user_scope) : "shared";
}

// Scope and namespace are both hashed into the name, so a namespace with slashes or colons still
// gives a plain file name and two user scopes do not share a file.
fs::path tidy_proposal_path(const ContextMemoryStore& store, std::string_view ns) {
  return store.records_path.parent_path() / "digests" /
         ("tidy-" + tidy_scope_key(store) + "-" + tidy_string_hash(ns) + ".json");
}

namespace {

// The later of the last use and the last update. The stamps are compared as text, which follows
// time only while both are written in the same format and offset.
const std::string& last_activity(const NuvraContextMemoryRecord& r) {
  if (r.last_used_at && *r.last_used_at > r.updated_at) return *r.last_used_at;
  return r.updated_at;
}

bool user_kind(std::string_view kind) { return kind == "user_fact" || kind == "user_preference"; }

// Facts and preferences about the user may merge with each other. Outside those two, both records
// need exactly the same kind, so a user_fact does not merge with a project_fact.
bool kinds_compatible(const NuvraContextMemoryRecord& a, const NuvraContextMemoryRecord& b) {
  if (user_kind(a.record_kind) && user_kind(b.record_kind)) return true;
  return !user_kind(a.record_kind) && !user_kind(b.record_kind) && a.record_kind == b.record_kind;
}

// An unparsable timestamp counts as not before the limit, so a record with a broken date is not
// proposed as unused.
bool before(std::string_view text, Timestamp limit) {
  auto t = parse_rfc3339(text);
  return t && *t < limit;
}

// Blank text is refused first, then the name is resolved. Refresh, apply and dismiss all go
// through here, so they derive the same file path from the same input.
Result<std::string> resolved_namespace(const ContextMemoryStore& store, std::string_view ns) {
  NUVRA_TRY_LET(std::string trimmed, require_memory_text(ns, "namespace"));
  return resolve_record_namespace(store, trimmed);
}

// Turns a proposal id into a part of a record id: each byte outside letters, digits and underscore
// becomes a dash, then dashes at both ends are cut. For example " a.b! " gives "a-b". Text with
// nothing left gives "tidy".
std::string digest_slug(std::string_view proposal_id) {
  std::string out;
  for (char c : trim(proposal_id)) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(keep ? c : '-');
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "tidy";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

}  // namespace

std::vector<NuvraMemoryTidyItem> build_tidy_items(
    const std::vector<NuvraContextMemoryRecord>& visible, std::string_view ns, Timestamp t) {
  // Pointers into `visible`, which stays unchanged for the whole call; the items below take
  // copies.
  std::vector<const NuvraContextMemoryRecord*> candidates;
  for (const auto& r : visible) {
    if (r.primary_namespace == ns && record_is_retrievable(r)) candidates.push_back(&r);
  }
  // Longest summary first, and the more recently active one on a tie. The first record of a group
  // becomes the kept one, so the fullest wording survives a merge.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) {
    const auto la = char_count(a->summary);
    const auto lb = char_count(b->summary);
    if (la != lb) return la > lb;
    return last_activity(*a) > last_activity(*b);
  });
  // Ids already placed in a merge. This keeps a record from appearing in two items, where applying
  // the first would make the second stale.
  std::set<std::string> used;
  std::vector<NuvraMemoryTidyItem> items;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto* a = candidates[i];
    // An expired record cannot be the one that is kept, but it can still be merged into a live one
    // as a duplicate.
    if (used.contains(a->id) || record_expired(*a, t)) continue;
    const std::string key = memory_match_text(a->summary);
    std::vector<const NuvraContextMemoryRecord*> dups;
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      const auto* b = candidates[j];
      if (used.contains(b->id) || !kinds_compatible(*a, *b)) continue;
      const std::string form = memory_match_text(b->summary);
      // Equal normalized texts match at any length. Containment needs at least 12 characters, so a
      // short summary such as "tea" is not swallowed by a longer sentence that happens to include
      // it.
      if (form == key || (char_count(form) >= 12 && key.find(form) != std::string::npos))
        dups.push_back(b);
    }
    if (dups.empty()) continue;
    used.insert(a->id);
    std::vector<std::string> dup_ids;
    for (const auto* d : dups) {
      used.insert(d->id);
      dup_ids.push_back(d->id);
    }
    // Sorting makes the item id depend on which records are in the group and not on their scan
    // order. Keeping "long" and dropping "short" hashes "long|short".
    std::sort(dup_ids.begin(), dup_ids.end());
    std::string joined = a->id;
    for (const std::string& id : dup_ids) joined += "|" + id;
    NuvraMemoryTidyItem item{
        "merge-" + tidy_string_hash(joined), "merge", "duplicate", a->id, {*a}};
    for (const auto* d : dups) item.records.push_back(*d);
    items.push_back(std::move(item));
  }
  // The second pass takes what no merge used. User facts and preferences are passed over, so even
  // an expired one is not proposed for removal.
  for (const auto* r : candidates) {
    if (used.contains(r->id) || user_kind(r->record_kind)) continue;
    std::string reason;
    if (record_expired(*r, t)) {
      // A record without a last use counts as unused after half its maximum age: days times 12
      // hours, so 10 days gives 120 hours, or 5 days. The bounds refuse negative ages and hold the
      // product to 36,000,000 hours. Ages outside them fall through to the next rule.
      reason = "expired";
    } else if (!r->last_used_at && r->retention_policy.max_age_days &&
               *r->retention_policy.max_age_days >= 0 &&
               *r->retention_policy.max_age_days <= 3'000'000 &&
               before(r->updated_at,
                      t - std::chrono::hours(
                              static_cast<std::int64_t>(*r->retention_policy.max_age_days) * 12))) {
      // The general limit is 7,776,000 seconds, or 90 days, since the last use or update,
      // whichever is later.
      reason = "unused";
    } else if (before(last_activity(*r), t - std::chrono::seconds(7'776'000))) {
      reason = "unused";
    } else {
      continue;
    }
    items.push_back({"remove-" + tidy_string_hash(r->id), "remove", reason, std::nullopt, {*r}});
  }
  // Merges were added first, so the cap drops removals before it drops merges.
  if (items.size() > kMaxTidyItems) items.resize(kMaxTidyItems);
  return items;
}

// The three failures look alike to callers: refresh builds a new proposal, apply reports not
// found, and dismiss does nothing.
std::optional<NuvraMemoryTidyProposal> load_tidy_proposal(const ContextMemoryStore& store,
                                                          std::string_view ns) {
  auto text = storage::read_file_if_exists(tidy_proposal_path(store, ns));
  if (!text || !*text) return std::nullopt;
  auto proposal = from_json_text<NuvraMemoryTidyProposal>(**text);
  if (!proposal) return std::nullopt;
  return *proposal;
}

// Replaces whatever proposal the namespace had. p.ns must already be the resolved name, because
// the path is derived from it.
Status save_tidy_proposal(const ContextMemoryStore& store, const NuvraMemoryTidyProposal& p) {
  const fs::path path = tidy_proposal_path(store, p.ns);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("create memory tidy dir failed: {}", ec.message());
  // Through a temporary file and a rename: a cut file would read as no proposal at all.
  if (Status s = storage::write_file_atomic(path, to_json_text(p, json::Style::kPretty)); !s)
    return fail("write memory tidy failed: {}", s.error());
  return ok();
}

Result<NuvraMemoryTidyProposal> refresh_tidy_proposal(const ContextMemoryStore& store,
                                                      std::string_view ns_text) {
  NUVRA_TRY_LET(std::string ns, resolved_namespace(store, ns_text));
  // One instant serves the age check, the generated stamp and the item rules, so they cannot
  // disagree.
  const Timestamp t = now();
  if (auto stored = load_tidy_proposal(store, ns)) {
    auto generated = parse_rfc3339(stored->generated_at);
    // The status is not looked at, so a dismissed or applied proposal also holds off a new one for
    // the week. At exactly 604,800 seconds it is rebuilt.
    if (generated && *generated > t - std::chrono::seconds(604'800)) return *stored;
  }
  NUVRA_TRY_LET(std::vector<NuvraContextMemoryRecord> visible, read_visible_context_memory(store));
  NuvraMemoryTidyProposal p;
  // The scope key in the id is what apply later checks against the caller's own scope.
  p.proposal_id = "tidy-" + tidy_scope_key(store) + "-" + new_uuid_v4();
  p.ns = ns;
  p.generated_at = memory_timestamp(t);
  p.items = build_tidy_items(visible, ns, t);
  // An empty proposal is still saved, so the namespace is not scanned again for a week, but as
  // "applied" so that it is not listed as waiting.
  p.status = p.items.empty() ? "applied" : "pending";
  NUVRA_TRY(save_tidy_proposal(store, p));
  return p;
}

Result<std::vector<std::string>> list_record_namespaces(const ContextMemoryStore& store) {
  NUVRA_TRY_LET(std::vector<NuvraContextMemoryRecord> visible, read_visible_context_memory(store));
  std::set<std::string> names;
  for (const auto& r : visible) names.insert(r.primary_namespace);
  return std::vector<std::string>(names.begin(), names.end());
}

Result<std::vector<NuvraMemoryTidyProposal>> list_tidy_proposals(
    const ContextMemoryStore& store, const std::vector<std::string>& namespaces) {
  std::vector<std::string> names;
  if (namespaces.empty()) {
    NUVRA_TRY_ASSIGN(names, list_record_namespaces(store));
  } else {
    NUVRA_TRY_ASSIGN(names, resolve_namespace_list(store, namespaces));
  }
  NUVRA_TRY_LET(std::vector<NuvraContextMemoryRecord> visible, read_visible_context_memory(store));
  // Current updated_at by record id, so each saved copy is checked with one lookup.
  std::map<std::string, std::string> updated;
  for (const auto& r : visible) updated.emplace(r.id, r.updated_at);
  std::vector<NuvraMemoryTidyProposal> out;
  for (const std::string& ns : names) {
    auto p = load_tidy_proposal(store, ns);
    if (!p || p->status != "pending") continue;
    // One missing or changed record drops the whole item. Only the loaded copy is trimmed; the
    // file keeps its items.
    std::erase_if(p->items, [&](const NuvraMemoryTidyItem& item) {
      return std::any_of(item.records.begin(), item.records.end(), [&](const auto& copy) {
        auto it = updated.find(copy.id);
        return it == updated.end() || it->second != copy.updated_at;
      });
    });
    if (!p->items.empty()) out.push_back(std::move(*p));
  }
  return out;
}

Result<MemoryTidyApplyResult> apply_memory_tidy_proposal(const ContextMemoryStore& store,
                                                         const NuvraMemoryTidyApplyInput& input) {
  NUVRA_TRY_LET(std::string proposal_id, require_memory_text(input.proposal_id, "proposalId"));
  // Refuses an id made for another user scope before the proposal file is read.
  if (!proposal_id.starts_with("tidy-" + tidy_scope_key(store) + "-"))
    return fail("user memory scope mismatch");
  NUVRA_TRY_LET(std::string ns, resolved_namespace(store, input.ns));
  auto proposal = load_tidy_proposal(store, ns);
  if (!proposal || proposal->proposal_id != proposal_id)
    return fail("memory tidy proposal not found");
  if (proposal->status != "pending") return fail("memory tidy proposal is no longer pending");
  // An empty selection is accepted: it changes no records, yet the proposal is closed and a digest
  // reports 0 applied.
  const std::set<std::string> selected(input.item_ids.begin(), input.item_ids.end());

  MemoryTidyApplyResult result{proposal_id, ns, 0, 0, {}};
  {
    // The lock is held from the read to the write, so the staleness check still holds when the
    // document is saved. It ends with this block, before the proposal and digest are written.
    NUVRA_TRY_LET(StoreLock lock, StoreLock::acquire(store));
    NUVRA_TRY_LET(ContextMemoryStoreFile document, read_context_memory_store(store));
    // The pointer leads into document.records and is valid only until the erase at the end of each
    // item, so each item looks its records up again.
    auto find = [&](const std::string& id) -> NuvraContextMemoryRecord* {
      for (auto& r : document.records) {
        if (r.id == id) return &r;
      }
      return nullptr;
    };
    for (const NuvraMemoryTidyItem& item : proposal->items) {
      if (!selected.contains(item.item_id)) continue;
      // Merging reads keywords and last use from the saved copies, which is sound only while each
      // copy has the same updated_at as the stored record.
      const bool stale = std::any_of(item.records.begin(), item.records.end(), [&](const auto& c) {
        const NuvraContextMemoryRecord* s = find(c.id);
        return c.primary_namespace != ns || s == nullptr || s->updated_at != c.updated_at;
      });
      if (stale) {
        ++result.skipped;
        continue;
      }
      // Everything but the kept record. A remove item has no keep_id, so all its records go.
      std::vector<std::string> removal;
      for (const auto& c : item.records) {
        if (!item.keep_id || c.id != *item.keep_id) removal.push_back(c.id);
      }
      if (item.action == "merge") {
        NuvraContextMemoryRecord* kept = item.keep_id ? find(*item.keep_id) : nullptr;
        if (kept == nullptr) {
          ++result.skipped;
          continue;
        }
        for (const auto& c : item.records) {
          if (c.id == kept->id) continue;
          // Missing keywords are appended in order: "deploy" merged with "friday" gives both, and
          // repeats are left out.
          for (const std::string& k : c.keywords) {
            if (std::find(kept->keywords.begin(), kept->keywords.end(), k) == kept->keywords.end())
              kept->keywords.push_back(k);
          }
          if (c.last_used_at && (!kept->last_used_at || *kept->last_used_at < *c.last_used_at))
            kept->last_used_at = c.last_used_at;
        }
        kept->summary = std::string(truncate_chars(kept->summary, 600));
        // as_object needs an object, so metadata of another type is replaced before the merged ids
        // are noted in it.
        if (!kept->metadata.is_object()) kept->metadata = bj::object();
        kept->metadata.as_object()["tidyMergedFrom"] = bj::value_from(removal);
      }
      std::erase_if(document.records, [&](const auto& r) {
        return std::find(removal.begin(), removal.end(), r.id) != removal.end();
      });
      result.removed_ids.insert(result.removed_ids.end(), removal.begin(), removal.end());
      ++result.applied;
    }
    // With nothing applied the store is left unwritten. A failed write returns here, and the
    // proposal stays pending.
    if (result.applied > 0) NUVRA_TRY(write_context_memory_store(store, document));
  }
  // The whole proposal closes, including items that were not selected or were skipped.
  proposal->status = "applied";
  NUVRA_TRY(save_tidy_proposal(store, *proposal));

  NuvraContextMemoryPutInput digest;
  // The record id follows from the proposal id, so the digest can be traced to its proposal.
  digest.id = "ctxmem-digest-" + digest_slug(proposal_id);
  digest.primary_namespace = "memory:digest";
  digest.namespaces = {"memory:digest"};
  if (store.user_scope) digest.namespaces.push_back(*store.user_scope);
  digest.record_kind = "memory_digest";
  digest.title = "Memory tidy applied";
  digest.summary =
      fmt::format("Applied {} of {} proposed changes.", result.applied, proposal->items.size());
  digest.keywords = {"memory_digest", "memory_tidy"};
  digest.source_refs = NuvraContextMemorySourceRefs{};
  digest.searchable = false;
  digest.metadata = bj::object{{"proposalId", proposal_id},
                               {"namespace", ns},
                               {"applied", result.applied},
                               {"skipped", result.skipped},
                               {"removedIds", bj::value_from(result.removed_ids)},
                               {"appliedAt", memory_timestamp(now())}};
  NUVRA_TRY(put_memory_record(store, digest));
  return result;
}

Status dismiss_tidy_proposal(const ContextMemoryStore& store, std::string_view ns_text,
                             std::string_view proposal_id) {
  NUVRA_TRY_LET(std::string ns, resolved_namespace(store, ns_text));
  auto p = load_tidy_proposal(store, ns);
  // A missing proposal, another id or one already closed counts as success, so repeating a
  // dismissal is harmless and an old id cannot close a newer proposal.
  if (!p || p->proposal_id != proposal_id || p->status != "pending") return ok();
  p->status = "dismissed";
  return save_tidy_proposal(store, *p);
}

}  // namespace nuvra::domain::context_memory
