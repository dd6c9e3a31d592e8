// Remember and undo.
#include "domain/context_memory/remember.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/json.hpp>

#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::context_memory {

namespace bj = boost::json;

namespace {

struct UndoEntry {
  std::string token;
  std::string record_id;
  std::optional<NuvraContextMemoryRecord> previous;
};

struct UndoRegistry {
  std::mutex mutex;
  std::deque<UndoEntry> entries;
};

UndoRegistry& undo_registry() {
  static UndoRegistry registry;
  return registry;
}

std::string push_undo(std::string record_id, std::optional<NuvraContextMemoryRecord> previous) {
  UndoEntry entry{"undo-" + new_uuid_v4(), std::move(record_id), std::move(previous)};
  std::string token = entry.token;
  UndoRegistry& r = undo_registry();
  std::lock_guard lock(r.mutex);
  r.entries.push_back(std::move(entry));
  while (r.entries.size() > kUndoRegistryCapacity) r.entries.pop_front();
  return token;
}

std::optional<UndoEntry> take_undo(std::string_view token) {
  UndoRegistry& r = undo_registry();
  std::lock_guard lock(r.mutex);
  auto it = std::find_if(r.entries.begin(), r.entries.end(),
                         [&](const UndoEntry& e) { return e.token == token; });
  if (it == r.entries.end()) return std::nullopt;
  UndoEntry entry = std::move(*it);
  r.entries.erase(it);
  return entry;
}

bool is_plain_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int y = std::stoi(std::string(text.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  return std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m),
                                     std::chrono::day(d))
      .ok();
}

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

}  // namespace

Result<MemoryRememberResult> remember_memory_record(const ContextMemoryStore& store,
                                                    const NuvraMemoryRememberInput& input) {
  const std::string title = clip_memory_text(input.title, 60);
  const std::string summary = clip_memory_text(input.summary, 220);
  if (title.empty() || summary.empty()) return fail("a memory needs a title and a summary");
  NuvraContextMemorySourceRefs refs;
  refs.project_id = non_blank_trimmed(input.project_id);
  refs.role_id = non_blank_trimmed(input.role_id);

  std::string primary;
  std::vector<std::string> namespaces;
  std::string kind;
  std::string management;
  if (input.about == "assistant") {
    const std::string ns(trim(input.ns.value_or("")));
    const bool valid = (ns.starts_with("role:") && !is_blank(ns.substr(5))) ||
                       (ns.starts_with("project:") && !is_blank(ns.substr(8)));
    if (!valid) return fail("an assistant memory needs its role: or project: namespace");
    kind = "project_fact";
    primary = ns;
    namespaces.push_back(ns);
    if (refs.project_id && "project:" + *refs.project_id != ns)
      namespaces.push_back("project:" + *refs.project_id);
    management = "assistant_learned";
  } else if (input.about == "user") {
    kind = input.kind == "user_preference" ? "user_preference" : "user_fact";
    if (!input.user_said) {
      MemoryCandidateProposal p;
      p.primary_namespace = "user:local";
      p.target_scope = "user";
      p.target_record_kind = kind;
      p.title = title;
      p.summary = summary;
      p.proposal_origin = "model_inferred";
      p.source_refs = refs;
      NUVRA_TRY_LET(MemoryCandidateProposalResult proposed, propose_memory_candidate(store, p));
      std::string token = push_undo(proposed.candidate.id, std::nullopt);
      return MemoryRememberResult{"pending", std::move(proposed.candidate), std::move(token)};
    }
    NUVRA_TRY_ASSIGN(primary, resolve_record_namespace(store, "user:local"));
    management = "explicit_user_managed";
  } else {
    return fail("unknown memory subject: {}", input.about);
  }

  NUVRA_TRY_LET(std::vector<NuvraContextMemoryRecord> visible, read_visible_context_memory(store));
  auto candidate = [&](const NuvraContextMemoryRecord& r) {
    if (r.primary_namespace != primary) return false;
    if (kind == "project_fact") return r.record_kind == "project_fact";
    return r.record_kind == "user_fact" || r.record_kind == "user_preference";
  };
  const NuvraContextMemoryRecord* previous = nullptr;
  if (auto replaces = non_blank_trimmed(input.replaces_id)) {
    for (const auto& r : visible) {
      if (candidate(r) && r.id == *replaces) {
        previous = &r;
        break;
      }
    }
  }
  if (previous == nullptr) {
    const std::string wanted = lowercase_unicode(trim(title));
    for (const auto& r : visible) {
      if (candidate(r) && lowercase_unicode(trim(r.title)) == wanted) {
        previous = &r;
        break;
      }
    }
  }

  const Timestamp t = now();
  bj::object meta;
  meta["source"] = "chat_remember";
  meta["management"] = management;
  meta["saidOn"] = memory_timestamp(t).substr(0, 10);
  if (auto happened = non_blank_trimmed(input.happened_on); happened && is_plain_date(*happened))
    meta["happenedOn"] = *happened;
  if (auto session = non_blank_trimmed(input.session_id)) {
    bj::object evidence;
    evidence["sessionId"] = *session;
    if (auto turn = non_blank_trimmed(input.turn_id)) {
      evidence["turnId"] = *turn;
    } else {
      evidence["turnId"] = nullptr;
    }
    evidence["at"] = memory_timestamp(t);
    meta["evidence"] = std::move(evidence);
  }
  if (previous != nullptr) {
    bj::array earlier;
    if (previous->metadata.is_object()) {
      if (const bj::value* e = previous->metadata.as_object().if_contains("earlier");
          e != nullptr && e->is_array())
        earlier = e->as_array();
    }
    if (trim(previous->summary) != trim(summary)) {
      bj::object entry;
      entry["summary"] = previous->summary;
      if (auto said = metadata_text(previous->metadata, "saidOn")) {
        entry["said"] = *said;
      } else {
        entry["said"] = previous->updated_at.substr(0, 10);
      }
      earlier.push_back(std::move(entry));
    }
    while (earlier.size() > 3) earlier.erase(earlier.begin());
    if (!earlier.empty()) meta["earlier"] = std::move(earlier);
  }

  NuvraContextMemoryPutInput put;
  put.primary_namespace = input.about == "user" ? "user:local" : primary;
  put.namespaces = std::move(namespaces);
  put.record_kind = kind;
  put.title = title;
  put.summary = summary;
  if (previous != nullptr) put.id = previous->id;
  put.source_refs = refs;
  put.metadata = std::move(meta);
  put.searchable = true;
  std::optional<NuvraContextMemoryRecord> before;
  if (previous != nullptr) before = *previous;
  NUVRA_TRY_LET(NuvraContextMemoryRecord stored, put_memory_record(store, put));
  const bool updated = before.has_value();
  std::string token = push_undo(stored.id, std::move(before));
  return MemoryRememberResult{updated ? "updated" : "saved", std::move(stored), std::move(token)};
}

Result<bool> undo_remember(const ContextMemoryStore& store, std::string_view token) {
  std::optional<UndoEntry> entry = take_undo(token);
  if (!entry) return false;
  if (!entry->previous) return delete_memory_record(store, entry->record_id);
  const NuvraContextMemoryRecord& p = *entry->previous;
  NuvraContextMemoryPutInput put;
  put.id = p.id;
  put.primary_namespace = p.primary_namespace;
  put.namespaces = p.namespaces;
  put.record_kind = p.record_kind;
  put.title = p.title;
  put.summary = p.summary;
  put.keywords = p.keywords;
  put.source_refs = p.source_refs;
  put.metadata = p.metadata;
  put.searchable = p.searchable;
  NUVRA_TRY(put_memory_record(store, put));
  return true;
}

}  // namespace nuvra::domain::context_memory
