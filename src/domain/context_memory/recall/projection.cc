// Ranking and selecting memories for a turn.
#include "domain/context_memory/recall/projection.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "domain/chat_store/history_search.h"
#include "domain/context_memory/memory_query.h"
#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "domain/context_memory/recall/readings.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"

namespace nuvra::domain::context_memory {

namespace bj = boost::json;

namespace {

// Turns stored records into the short ranked list that a turn receives. retrieve_memory_projection
// drives it: namespaces are resolved first, then the records are read, filtered, sorted and cut by
// build_memory_projection, and last the chosen ids are handed on as used. The sort compares
// freshness, personal match, scope, text match, recency and id, and both selection modes start
// from that order. Plain mode takes the top of it, while layered mode gives each recall layer its
// own quota. Sorted and selected items are pointers into one vector of filtered copies, which must
// stay unchanged until the projection is built.
constexpr std::string_view kPreferencePhrases[] = {"what do i like", "my preference", "my favorite",
                                                   "my favourite"};
// These count only when the query also contains "我", because on their own they do not show that
// the user is asking about themselves.
constexpr std::string_view kPreferencePhrasesZh[] = {"喜欢", "偏好", "爱好", "最爱"};
constexpr std::string_view kFactPhrases[] = {
    "what am i working on", "what do i do", "my current project", "my account", "my work",
    "我在做什么",           "我正在做什么", "我的项目",           "我的账号",   "我的工作"};
// Dropped by recall_tokens only. Without this a record could count as mentioned in the message
// just for sharing a word like "今天" with it.
constexpr std::string_view kStopWords[] = {
    "今天", "明天", "昨天", "现在", "时候", "时间", "问题", "事情", "东西", "知道", "觉得",
    "需要", "应该", "如果", "因为", "所以", "但是", "然后", "已经", "没有", "不是", "就是",
    "还是", "或者", "比较", "非常", "用户", "助理", "方法", "情况", "内容", "部分"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&phrases)[N]) {
  return std::any_of(std::begin(phrases), std::end(phrases),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// An absent query becomes an empty string. Callers must return early on empty, since a search for
// an empty string succeeds in every text.
std::string query_form(const std::optional<std::string>& query) {
  return query ? memory_match_text(*query) : std::string();
}

// False when no namespace is given, so a true result also means that the optional may be
// dereferenced.
bool inside_namespace(const NuvraContextMemoryRecord& r, const std::optional<std::string>& ns) {
  if (!ns) return false;
  return r.primary_namespace == *ns ||
         std::find(r.namespaces.begin(), r.namespaces.end(), *ns) != r.namespaces.end();
}

// The set collapses repeats, so a word said three times in a query still counts once in
// memory_recall_relevance.
std::set<std::string> recall_tokens(std::string_view text) {
  std::set<std::string> out;
  for (std::string& t : chat_store::tokenize_mixed_cjk_text(text)) {
    if (!chat_store::is_significant_search_token(t)) continue;
    if (std::find(std::begin(kStopWords), std::end(kStopWords), t) != std::end(kStopWords))
      continue;
    out.insert(std::move(t));
  }
  return out;
}

// Title, summary and keywords, separated by single spaces.
std::string record_match_text(const NuvraContextMemoryRecord& r) {
  std::string text = r.title + " " + r.summary + " ";
  for (std::size_t i = 0; i < r.keywords.size(); ++i) {
    if (i > 0) text += " ";
    text += r.keywords[i];
  }
  return text;
}

// Returns a reference into the record, so the record must outlive the result.
const std::string& last_activity(const NuvraContextMemoryRecord& r) {
  return later_timestamp_text(r.updated_at, r.last_used_at);
}

bool kind_allowed(const NuvraContextMemoryRecord& r, const NuvraMemoryRetrievalProjectionInput& in,
                  Timestamp t) {
  const std::string& kind = r.record_kind;
  // A current reading passes in layered mode even if the requested kinds leave it out. One that is
  // no longer current goes on to the ordinary kind rules below.
  if (kind == "user_reading" && in.layered && reading_is_current(r, t)) return true;
  if (in.record_kinds.empty()) return is_default_memory_kind(kind);
  for (const std::string& entry : in.record_kinds) {
    // An entry that cannot be converted is skipped. A list holding only such entries therefore
    // admits nothing; the default kinds apply only to an empty list.
    auto k = record_kind_snake_case(entry);
    if (k && *k == kind) return true;
  }
  return false;
}

// Applies only to records with a maximum age and no recorded use, so a single use exempts a record
// from this rule. An update time that cannot be parsed keeps the record in.
bool never_used_aging(const NuvraContextMemoryRecord& r, Timestamp t) {
  if (r.last_used_at || !r.retention_policy.max_age_days) return false;
  auto updated = parse_rfc3339(r.updated_at);
  if (!updated) return false;
  const std::int64_t days = *r.retention_policy.max_age_days;
  // Half the maximum age; an age too large for a duration, or below zero, never ages.
  constexpr std::int64_t kMaxHalfDays = 3'000'000;
  if (days < 0 || days > kMaxHalfDays) return false;
  // Twelve hours for each day of the maximum age gives half of it: 30 days become 360 hours, so an
  // unused record drops out once its update is more than 15 days old.
  return *updated < t - std::chrono::hours(static_cast<std::int64_t>(days) * 12);
}

// The pointer leads into the eligible vector of build_memory_projection and owns nothing. Without
// a label the reason is worked out later by memory_selection_reason.
struct Selected {
  const NuvraContextMemoryRecord* record;
  std::optional<std::string> label;
};

// The first `limit` standing preferences of `items`, in their order, each labelled
// "standing_preference"; with a limit of 0 nothing is looked at.
void take_standing_preferences(const std::vector<const NuvraContextMemoryRecord*>& items,
                               std::size_t limit, std::vector<Selected>& selection) {
  std::size_t taken = 0;
  for (const NuvraContextMemoryRecord* r : items) {
    if (taken == limit) return;
    if (memory_recall_layer(*r) != 0) continue;
    selection.push_back({r, "standing_preference"});
    ++taken;
  }
}

// Yields at most 6 + 3 + 4 + 4 = 17 entries. Each record has exactly one layer, so none can be
// picked twice.
std::vector<Selected> select_layered_memories(
    const std::vector<const NuvraContextMemoryRecord*>& ordered,
    const std::optional<std::string>& query) {
  std::vector<Selected> out;
  // Indexed directly by memory_recall_layer, which returns 0 to 3. A further rank needs a larger
  // array here, or the push writes past its end.
  std::vector<const NuvraContextMemoryRecord*> layers[4];
  for (const auto* r : ordered) layers[memory_recall_layer(*r)].push_back(r);
  take_standing_preferences(ordered, 6, out);
  std::vector<std::pair<const NuvraContextMemoryRecord*, std::size_t>> mentioned;
  for (const auto* r : layers[1]) {
    // Records about the user need at least one token in common with the query; with a blank query
    // this layer adds nothing.
    if (auto rel = memory_recall_relevance(*r, query); rel > 0) mentioned.emplace_back(r, rel);
  }
  // Stability matters: records with equal relevance keep the recall order they arrived in.
  std::stable_sort(mentioned.begin(), mentioned.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 0; i < mentioned.size() && i < 3; ++i)
    out.push_back({mentioned[i].first, "mentioned_in_message"});
  // These need no relevance to the query and go out in recall order, without a label.
  for (std::size_t i = 0; i < layers[2].size() && i < 4; ++i)
    out.push_back({layers[2][i], std::nullopt});
  std::vector<std::tuple<const NuvraContextMemoryRecord*, std::size_t, std::size_t>> readings;
  // Unlike the second layer, readings with no relevance stay in, so some can appear even when the
  // query is absent.
  for (const auto* r : layers[3])
    readings.emplace_back(r, memory_recall_relevance(*r, query),
                          distinct_ground_days(reading_grounds(*r)));
  // Relevance decides first and the number of different days breaks ties: a reading with 2 shared
  // tokens and 1 day comes before one with 1 shared token and 5 days.
  std::stable_sort(readings.begin(), readings.end(), [](const auto& a, const auto& b) {
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
    return std::get<2>(a) > std::get<2>(b);
  });
  for (std::size_t i = 0; i < readings.size() && i < 4; ++i)
    out.push_back({std::get<0>(readings[i]), "reading_of_the_user"});
  return out;
}

MemoryRetrievalEntry entry_of(const NuvraContextMemoryRecord& r, const std::string& reason,
                              bool conflict, Timestamp t) {
  MemoryRetrievalEntry e;
  e.id = r.id;
  e.record_kind = r.record_kind;
  SecretRedaction title = redact_secret_patterns(r.title);
  e.title = std::move(title.text);
  e.summary = r.summary;
  e.source_refs = r.source_refs;
  e.selection_reason = reason;
  e.freshness = memory_freshness(r, t);
  e.conflict = conflict;
  // The title is redacted just above, so its hits are added to the counts already stored with the
  // record: 2 stored text redactions and 1 in the title report 3.
  e.redaction_report = {r.redaction_report.text_redactions + title.redactions,
                        r.redaction_report.blocked_secret_hits + title.private_keys};
  if (auto said = metadata_text(r.metadata, "saidOn")) e.said_on = std::string(*said);
  if (auto happened = metadata_text(r.metadata, "happenedOn"))
    e.happened_on = std::string(*happened);
  if (r.metadata.is_object()) {
    const bj::value* earlier = r.metadata.as_object().if_contains("earlier");
    // Only the last element of "earlier" is used, and only if it is an object with a summary. A
    // summary "A" said on "B" becomes "A (B)"; without "said" the brackets stay empty.
    if (earlier != nullptr && earlier->is_array() && !earlier->as_array().empty() &&
        earlier->as_array().back().is_object()) {
      const bj::value& last = earlier->as_array().back();
      auto summary = metadata_text(last, "summary");
      if (summary) {
        e.earlier = std::string(*summary) + " (" +
                    std::string(metadata_text(last, "said").value_or("")) + ")";
      }
    }
  }
  return e;
}

}  // namespace

// Gives a reason only for preferences and facts whose primary namespace starts with "user:".
// Phrases are looked up anywhere in the query's match form, so one holding both "我" and "喜欢"
// recalls preferences, while "喜欢" alone does not.
std::optional<std::string> personal_recall_reason(const NuvraContextMemoryRecord& record,
                                                  const std::optional<std::string>& query) {
  if (!record.primary_namespace.starts_with("user:")) return std::nullopt;
  const std::string q = query_form(query);
  if (q.empty()) return std::nullopt;
  if (record.record_kind == "user_preference") {
    if (contains_any(q, kPreferencePhrases) ||
        (q.find("我") != std::string::npos && contains_any(q, kPreferencePhrasesZh)))
      return "personal_preference_recall";
  } else if (record.record_kind == "user_fact") {
    if (contains_any(q, kFactPhrases)) return "personal_fact_recall";
  }
  return std::nullopt;
}

// Levels run from 4, the strongest, to 0, and the first test that holds wins. With the keyword
// "rust", the query "rust" gives 4 and "rust tips" gives 3; "rus" gives 2 if the title contains
// it, else 1.
int memory_text_match_level(const NuvraContextMemoryRecord& record,
                            const std::optional<std::string>& query) {
  const std::string q = query_form(query);
  if (q.empty()) return 0;
  std::vector<std::string> keywords;
  for (const std::string& k : record.keywords) {
    std::string m = memory_match_text(k);
    // Keywords that become empty in match form are left out, because an empty one would be found
    // inside every query.
    if (!m.empty() && std::find(keywords.begin(), keywords.end(), m) == keywords.end())
      keywords.push_back(std::move(m));
  }
  if (std::find(keywords.begin(), keywords.end(), q) != keywords.end()) return 4;
  if (std::any_of(keywords.begin(), keywords.end(), [&](const std::string& k) {
        // One-character keywords are excluded here since they would turn up in many unrelated
        // queries. They can still reach level 4 by equalling the query.
        return char_count(k) >= 2 && q.find(k) != std::string::npos;
      }))
    return 3;
  if (memory_match_text(record.title).find(q) != std::string::npos) return 2;
  if (std::any_of(keywords.begin(), keywords.end(),
                  [&](const std::string& k) { return k.find(q) != std::string::npos; }))
    return 1;
  return 0;
}

// Tests follow the same sequence as memory_recall_order after freshness, so the reason names the
// strongest criterion that the record meets. Keep the two in step when either changes.
std::string memory_selection_reason(const NuvraContextMemoryRecord& record,
                                    const std::optional<std::string>& query,
                                    const std::optional<std::string>& active_namespace) {
  if (auto personal = personal_recall_reason(record, query)) return *personal;
  if (inside_namespace(record, active_namespace)) {
    if (active_namespace->starts_with("project:")) return "active_project_scope";
    if (active_namespace->starts_with("session:") || active_namespace->starts_with("thread:"))
      return "active_session_scope";
    return "active_scope";
  }
  switch (memory_text_match_level(record, query)) {
    case 4:
      return "exact_keyword";
    case 3:
      return "query_contains_keyword";
    case 2:
      return "title_match";
    case 1:
      return "keyword_match";
    default:
      return "fallback_scope";
  }
}

int memory_standing_rank(const NuvraContextMemoryRecord& record) {
  const bool user = record.primary_namespace.starts_with("user:");
  if (user && record.record_kind == "user_preference") return 0;
  // Must come before the scope test below, or a reading in a "user:" namespace would get rank 1
  // and land among the facts.
  if (record.record_kind == "user_reading") return 3;
  return user ? 1 : 2;
}

int memory_recall_layer(const NuvraContextMemoryRecord& record) {
  return memory_standing_rank(record);
}

std::vector<std::string> memory_tokens(std::string_view text) {
  std::vector<std::string> tokens = chat_store::tokenize_mixed_cjk_text(text);
  // Sorting puts equal tokens side by side, which unique relies on, and gives memory_relevance the
  // order that its binary search needs.
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

std::size_t memory_relevance(const NuvraContextMemoryRecord& record,
                             const std::optional<std::string>& query) {
  if (!query || is_blank(*query)) return 0;
  const std::vector<std::string> mine = memory_tokens(record_match_text(record));
  std::size_t found = 0;
  for (const std::string& t : memory_tokens(*query)) {
    if (std::binary_search(mine.begin(), mine.end(), t)) ++found;
  }
  return found;
}

// Works like memory_relevance but on filtered tokens. If the query yields "今天" and "rust", only
// "rust" can count, so the result is at most 1.
std::size_t memory_recall_relevance(const NuvraContextMemoryRecord& record,
                                    const std::optional<std::string>& query) {
  if (!query || is_blank(*query)) return 0;
  const auto mine = recall_tokens(record_match_text(record));
  const auto theirs = recall_tokens(*query);
  return static_cast<std::size_t>(std::count_if(
      theirs.begin(), theirs.end(), [&](const std::string& t) { return mine.contains(t); }));
}

// Byte order matches time order only if both texts share one format and zone. The result refers to
// one of the arguments, so neither may be a temporary that ends before the result is used.
const std::string& later_timestamp_text(const std::string& updated_at,
                                        const std::optional<std::string>& other) {
  return other && *other > updated_at ? *other : updated_at;
}

// The first criterion on which the two records differ decides. All comparisons of one sort must
// get the same time, otherwise freshness could change midway and break the strict ordering that
// the sort requires.
bool memory_recall_order(const NuvraContextMemoryRecord& a, const NuvraContextMemoryRecord& b,
                         Timestamp t, const std::optional<std::string>& query,
                         const std::optional<std::string>& active_namespace) {
  const bool sa = memory_freshness(a, t) == "stale";
  const bool sb = memory_freshness(b, t) == "stale";
  if (sa != sb) return !sa;
  const bool pa = personal_recall_reason(a, query).has_value();
  const bool pb = personal_recall_reason(b, query).has_value();
  if (pa != pb) return pa;
  if (active_namespace) {
    const bool ia = inside_namespace(a, active_namespace);
    const bool ib = inside_namespace(b, active_namespace);
    if (ia != ib) return ia;
  }
  const int la = memory_text_match_level(a, query);
  const int lb = memory_text_match_level(b, query);
  if (la != lb) return la > lb;
  const std::string& aa = last_activity(a);
  const std::string& ab = last_activity(b);
  if (aa != ab) return aa > ab;
  // Ids settle full ties, so the result does not depend on the order in which records were read.
  return a.id < b.id;
}

Result<MemoryRetrievalProjection> build_memory_projection(
    const std::vector<NuvraContextMemoryRecord>& records,
    const NuvraMemoryRetrievalProjectionInput& input) {
  std::optional<std::string> active;
  if (input.active_namespace)
    NUVRA_TRY_ASSIGN(active, require_memory_text(*input.active_namespace, "activeNamespace"));
  std::vector<std::string> namespaces;
  // The active namespace goes in first, and a fallback that repeats it or an earlier fallback is
  // skipped.
  if (active) namespaces.push_back(*active);
  for (std::string& ns : normalize_memory_text_list(input.fallback_namespaces)) {
    if (std::find(namespaces.begin(), namespaces.end(), ns) == namespaces.end())
      namespaces.push_back(std::move(ns));
  }
  if (namespaces.empty()) return MemoryRetrievalProjection{};
  const Timestamp t = now();
  std::vector<NuvraContextMemoryRecord> eligible;
  for (const NuvraContextMemoryRecord& r : records) {
    if (record_expired(r, t) || !record_is_retrievable(r)) continue;
    NuvraContextMemoryRecord copy = r;
    // The kind is normalised on a copy, leaving the caller's record as it is. kind_allowed, the
    // layers and the personal reasons all compare against these normalised names.
    copy.record_kind = normalized_kind_or_stored(r.record_kind);
    if (!kind_allowed(copy, input, t) || !memory_namespace_match(copy, namespaces)) continue;
    if (never_used_aging(copy, t)) continue;
    eligible.push_back(std::move(copy));
  }
  // Pointers are taken only after the vector is complete, because a growing vector may move its
  // records and leave earlier pointers dangling.
  std::vector<const NuvraContextMemoryRecord*> ordered;
  for (const auto& r : eligible) ordered.push_back(&r);
  std::stable_sort(ordered.begin(), ordered.end(), [&](const auto* a, const auto* b) {
    return memory_recall_order(*a, *b, t, input.query, active);
  });
  std::vector<Selected> selected;
  if (input.layered) {
    selected = select_layered_memories(ordered, input.query);
  } else {
    for (std::size_t i = 0; i < ordered.size() && i < 6; ++i)
      selected.push_back({ordered[i], std::nullopt});
  }
  MemoryRetrievalProjection projection;
  for (const Selected& s : selected) {
    // Checked against all eligible records, so an entry can be marked as conflicting although the
    // other memory did not make the selection.
    const bool conflict = std::any_of(eligible.begin(), eligible.end(), [&](const auto& other) {
      return records_conflict(*s.record, other);
    });
    const std::string reason =
        s.label ? *s.label : memory_selection_reason(*s.record, input.query, active);
    projection.entries.push_back(entry_of(*s.record, reason, conflict, t));
  }
  // Counts only records that passed the filters but were not selected: with 10 eligible in plain
  // mode, 6 go out and 4 are omitted. The comparison keeps the unsigned subtraction from wrapping.
  projection.omitted_count =
      eligible.size() > projection.entries.size() ? eligible.size() - projection.entries.size() : 0;
  return projection;
}

// Works on a copy in which only the namespaces change. An absent active namespace stays absent,
// and a failed resolution is returned as the error.
Result<NuvraMemoryRetrievalProjectionInput> resolve_projection_namespaces(
    const ContextMemoryStore& store, const NuvraMemoryRetrievalProjectionInput& input) {
  NuvraMemoryRetrievalProjectionInput resolved = input;
  if (input.active_namespace)
    NUVRA_TRY_ASSIGN(resolved.active_namespace,
                     resolve_record_namespace(store, *input.active_namespace));
  NUVRA_TRY_ASSIGN(resolved.fallback_namespaces,
                   resolve_namespace_list(store, input.fallback_namespaces));
  return resolved;
}

Result<std::vector<NuvraContextMemoryRecord>> read_retrievable_memory(
    const ContextMemoryStore& store, bool local) {
  if (!local) return read_visible_context_memory(store);
  NUVRA_TRY_LET(std::vector<NuvraContextMemoryRecord> adopted, adopt_legacy_user_memory(store));
  return scope_visible_records(store, std::move(adopted));
}

Result<MemoryRetrievalProjection> retrieve_memory_projection(
    const ContextMemoryStore& store, bool local, const NuvraMemoryRetrievalProjectionInput& input) {
  // Has to precede the build, which compares namespaces as it receives them and does no resolving
  // of its own.
  NUVRA_TRY_LET(NuvraMemoryRetrievalProjectionInput resolved,
                resolve_projection_namespaces(store, input));
  NUVRA_TRY_LET(std::vector<NuvraContextMemoryRecord> records,
                read_retrievable_memory(store, local));
  NUVRA_TRY_LET(MemoryRetrievalProjection projection, build_memory_projection(records, resolved));
  std::vector<std::string> ids;
  for (const auto& e : projection.entries) ids.push_back(e.id);
  // Comes last, so the order and freshness in the projection reflect the state before this use.
  note_memory_use(store, input.mark_used, ids);
  return projection;
}

}  // namespace nuvra::domain::context_memory
