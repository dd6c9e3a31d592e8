// The record model's tables and text rules.
#include "domain/context_memory/memory_records.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::context_memory {

namespace bj = boost::json;

// Holds the context memory rules as functions over values passed in; none opens the records file,
// and the store handle is read only for its user scope. One constant table of kinds feeds the
// known-kind list, the membership test and the retention defaults, so a new row reaches all three.
// Free spellings go through record_kind_snake_case before the record predicates compare them,
// while the plain kind tests match exact text. Merging favours one side: source refs keep a value
// already present, and summaries give up text of the first before the second.
NuvraContextMemorySourceRefs merge_source_refs(NuvraContextMemorySourceRefs refs,
                                               const NuvraContextMemorySourceRefs& fallback) {
  // Generic because the members differ in type (text and a 32-bit version). Only presence counts:
  // an empty string or a version of 0 is kept, not replaced.
  auto take = [](auto& member, const auto& other) {
    if (!member) member = other;
  };
  take(refs.run_id, fallback.run_id);
  take(refs.workflow_id, fallback.workflow_id);
  take(refs.workflow_version, fallback.workflow_version);
  take(refs.node_id, fallback.node_id);
  take(refs.artifact_id, fallback.artifact_id);
  take(refs.scheduled_task_id, fallback.scheduled_task_id);
  take(refs.scheduled_task_run_id, fallback.scheduled_task_run_id);
  take(refs.company_id, fallback.company_id);
  take(refs.project_id, fallback.project_id);
  take(refs.role_id, fallback.role_id);
  take(refs.connection_instance_id, fallback.connection_instance_id);
  take(refs.grant_id, fallback.grant_id);
  take(refs.source_url, fallback.source_url);
  return refs;
}

namespace {

struct KindDefault {
  std::string_view kind;
  std::optional<std::int64_t> max_age_days;
  std::uint64_t max_records;
  bool semantic;
};

// Built once on first use and alive until the program ends, so the reference may be kept. Row
// order is the order known_record_kinds reports.
const std::vector<KindDefault>& kind_defaults() {
  static const std::vector<KindDefault> table = {
      {"user_fact", std::nullopt, 1000, true},
      {"user_preference", std::nullopt, 1000, true},
      {"project_fact", 365, 2000, true},
      {"active_goal", 30, 500, true},
      {"run_summary", 180, 1000, true},
      {"tool_reliability", 365, 1000, true},
      {"suggestion", 90, 1000, false},
      {"memory_candidate", 90, 1000, false},
      {"memory_digest", 90, 200, false},
      {"user_reading", std::nullopt, 200, false},
      {"local_action_memory", 14, 500, false},
      {"inbox_candidate_state", 180, 500, false},
      {"trigger_triage_decision", 30, 1000, false},
  };
  return table;
}

}  // namespace

// The views point at the string literals in the table, so copying them out leaves nothing
// dangling.
const std::vector<std::string_view>& known_record_kinds() {
  static const std::vector<std::string_view> kinds = [] {
    std::vector<std::string_view> out;
    for (const KindDefault& d : kind_defaults()) out.push_back(d.kind);
    return out;
  }();
  return kinds;
}

bool is_known_record_kind(std::string_view kind) {
  const auto& kinds = known_record_kinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

bool is_default_memory_kind(std::string_view kind) {
  return kind == "user_preference" || kind == "user_fact" || kind == "project_fact" ||
         kind == "active_goal";
}

// Starts from the whole table and subtracts, so a new row counts as durable unless it is also
// excluded here; an unknown kind such as "note" fails the first test.
bool is_durable_target_kind(std::string_view kind) {
  return is_known_record_kind(kind) && kind != "suggestion" && kind != "memory_digest" &&
         kind != "memory_candidate" && kind != "local_action_memory";
}

Result<std::string> record_kind_snake_case(std::string_view kind) {
  const std::string_view trimmed = trim(kind);
  if (trimmed.empty()) return fail("context memory recordKind cannot be empty");
  std::string walked;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c >= 'A' && c <= 'Z') {
      // The index test keeps a leading capital from giving "_user_fact". Each later capital gets
      // its own underscore, so "URL" walks to "u_r_l".
      if (i != 0) walked.push_back('_');
      walked.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == ' ' || c == '-') {
      walked.push_back('_');
    } else {
      walked.push_back(c);
    }
  }
  // A separator followed by a capital yields two underscores: "User Fact" walks to "user__fact",
  // which this pass brings to "user_fact".
  std::string once;
  for (std::size_t i = 0; i < walked.size(); ++i) {
    // One left-to-right pass: "___" becomes "__", not "_".
    if (walked[i] == '_' && i + 1 < walked.size() && walked[i + 1] == '_') {
      once.push_back('_');
      ++i;
    } else {
      once.push_back(walked[i]);
    }
  }
  // The rewritten form is returned only when the table knows it; "MyNote" comes back as "MyNote",
  // not "my_note", so unknown kinds keep their spelling.
  if (is_known_record_kind(once)) return once;
  return std::string(trimmed);
}

bool is_allowed_memory_kind(std::string_view kind, std::span<const std::string> allowed) {
  if (allowed.empty()) return is_default_memory_kind(kind);
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
    // A blank entry fails to normalise and matches nothing. A list holding only blank entries
    // therefore allows no kind, unlike an empty list, which falls back to the defaults.
    auto normalised = record_kind_snake_case(entry);
    return normalised && *normalised == kind;
  });
}

std::string normalized_kind_or_stored(std::string_view kind) {
  auto k = record_kind_snake_case(kind);
  return k ? *k : std::string(kind);
}

bool is_tool_reliability_lesson(const NuvraContextMemoryRecord& record) {
  // An absent source compares unequal to the literal, so no separate presence check is needed; the
  // kind is then still tried.
  if (metadata_text(record.metadata, "source") == "chat_runtime_lesson") return true;
  auto kind = record_kind_snake_case(record.record_kind);
  return kind && *kind == "tool_reliability";
}

bool is_memory_digest_candidate(const NuvraContextMemoryRecord& record) {
  if (metadata_text(record.metadata, "source") != "memory_digest") return false;
  auto kind = record_kind_snake_case(record.record_kind);
  return kind && *kind == "memory_candidate";
}

// Compares exact text, so callers pass a normalised kind: "project_fact" gives 365 days and 2000
// records, "ProjectFact" gives none.
std::optional<NuvraContextMemoryRetentionPolicy> kind_retention_policy(std::string_view kind) {
  for (const KindDefault& d : kind_defaults()) {
    if (d.kind == kind)
      return NuvraContextMemoryRetentionPolicy{d.max_age_days, d.max_records, true, d.semantic};
  }
  return std::nullopt;
}

std::string_view namespace_scope(std::string_view ns) {
  const auto colon = ns.find(':');
  // The result is a view into `ns` and lives no longer than that text; "org:o" gives "org".
  return colon == std::string_view::npos ? ns : ns.substr(0, colon);
}

NuvraContextMemoryRetentionPolicy scope_retention_policy(std::string_view primary_namespace) {
  const std::string_view scope = namespace_scope(primary_namespace);
  if (scope == "run") return {180, 1000, true, true};
  if (scope == "org" || scope == "role" || scope == "project" || scope == "workflow" ||
      scope == "capability")
    return {365, 2000, true, true};
  if (scope == "artifact") return {365, 1000, true, true};
  if (scope == "connection") return {90, 500, true, false};
  // Reached by "user" and by scopes not listed above, including a namespace without a colon that
  // matches no name.
  return {180, 500, true, false};
}

Result<std::string> require_memory_text(std::string_view text, std::string_view field) {
  const std::string_view t = trim(text);
  if (t.empty()) return fail("context memory {} cannot be empty", field);
  return std::string(t);
}

std::vector<std::string> normalize_memory_text_list(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    const std::string_view t = trim(entry);
    if (t.empty()) continue;
    // The comparison is on trimmed text and case-sensitive: " a ", "a", "A" gives "a", "A".
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.emplace_back(t);
  }
  return out;
}

namespace {

// The words of `text` (split at Unicode white space) joined by single spaces.
std::string joined_words(std::string_view text) {
  std::string out;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // Advances `i` past one whole character, which is why the loop has no increment and why
    // multi-byte characters are copied intact.
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      if (!word.empty()) {
        if (!out.empty()) out.push_back(' ');
        out += word;
        word.clear();
      }
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  // The last word has no white space after it to flush it inside the loop.
  if (!word.empty()) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

// The last `n` characters of `text`.
std::string_view last_chars(std::string_view text, std::size_t n) {
  const std::size_t total = char_count(text);
  // Also keeps the unsigned subtraction below from wrapping. For "abcde" and 2, the head is "abc"
  // and "de" is returned.
  if (n >= total) return text;
  const std::string_view head = truncate_chars(text, total - n);
  return text.substr(head.size());
}

}  // namespace

std::string memory_match_text(std::string_view text) { return ascii_lowercase(joined_words(text)); }

std::string clip_memory_text(std::string_view text, std::size_t max) {
  std::string words = joined_words(text);
  if (char_count(words) <= max) return words;
  // Must come before `max - 1`, which would wrap at zero. With 8, "hello  world" becomes "hello
  // w…", the ellipsis counting as one character.
  if (max == 0) return "";
  std::string out(truncate_chars(words, max - 1));
  out += "…";
  return out;
}

MergedSummary merge_memory_summaries(std::string_view first, std::string_view second) {
  constexpr std::size_t kMax = 600;
  const std::string_view a = trim(first);
  const std::string_view b = trim(second);
  std::string joined = std::string(a) + "\n\n" + std::string(b);
  if (char_count(joined) <= kMax) return {std::move(joined), false};
  const std::size_t b_chars = char_count(b);
  // "…" and the blank line take three characters; when nothing of the first fits beside the
  // second, the second alone is kept.
  if (b_chars + 3 < kMax) {
    std::string out = "…";
    // With a second text of 100 characters, the last 497 of the first are kept: 1 + 497 + 2 + 100
    // = 600.
    out += last_chars(a, kMax - 3 - b_chars);
    out += "\n\n";
    out += b;
    return {std::move(out), true};
  }
  // Reports truncation even when the second text fits whole, since the first has been dropped.
  return {std::string(truncate_chars(b, kMax)), true};
}

Result<std::string> resolve_record_namespace(const ContextMemoryStore& store, std::string_view ns) {
  const std::string_view t = trim(ns);
  if (!store.user_scope) return std::string(t);
  // "user:local" is an alias for the store's own user; without a scope the line above returns it
  // unchanged.
  if (t == "user:local") return *store.user_scope;
  if (t.size() < 5) return std::string(t);
  // With scope "user:a", "user:b" is refused while "org:o" passes through.
  if (t.starts_with("user:") && t != *store.user_scope) return fail("user memory scope mismatch");
  return std::string(t);
}

Result<std::vector<std::string>> resolve_namespace_list(const ContextMemoryStore& store,
                                                        const std::vector<std::string>& list) {
  // Order and duplicates are kept, so "user:local" and the scope it stands for can both end up as
  // the same entry.
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& ns : list) {
    NUVRA_TRY_LET(std::string resolved, resolve_record_namespace(store, ns));
    out.push_back(std::move(resolved));
  }
  return out;
}

bool record_visible_to_scope(const ContextMemoryStore& store,
                             const NuvraContextMemoryRecord& record) {
  if (!store.user_scope) return true;
  const std::string& scope = *store.user_scope;
  // The alias is not resolved here: a stored "user:local" counts as foreign unless it is the scope
  // itself.
  auto foreign = [&](std::string_view ns) { return ns.starts_with("user:") && ns != scope; };
  if (foreign(record.primary_namespace)) return false;
  for (const std::string& ns : record.namespaces) {
    // One foreign entry hides the record even when its primary namespace is visible. Texts of four
    // characters or fewer cannot hold the prefix.
    if (ns.size() > 4 && foreign(ns)) return false;
  }
  return true;
}

std::string memory_timestamp(Timestamp t) { return format_rfc3339(t); }

bool record_expired(const NuvraContextMemoryRecord& record, Timestamp now) {
  if (!record.expires_at) return false;
  auto at = parse_rfc3339(*record.expires_at);
  // An expiry that does not parse leaves the record unexpired.
  return at && now >= *at;
}

std::string memory_freshness(const NuvraContextMemoryRecord& record, Timestamp now) {
  if (record.primary_namespace.starts_with("user:") &&
      (record.record_kind == "user_fact" || record.record_kind == "user_preference"))
    return "current";
  auto updated = parse_rfc3339(record.updated_at);
  if (!updated) return "stale";
  // The span is 30 days (30 × 86,400 seconds). A record updated exactly 30 days ago is still
  // current.
  if (*updated < now - std::chrono::seconds(2'592'000)) return "stale";
  return "current";
}

std::optional<Timestamp> add_days(Timestamp t, std::int64_t days) {
  // Years beyond 9999 have no RFC 3339 text; such an expiry is treated as unrepresentable, as is
  // an age below zero.
  constexpr std::int64_t kMaxDays = 3'000'000;
  // Tested before the addition so that a huge stored age never reaches the time arithmetic, where
  // it could overflow.
  if (days < 0 || days > kMaxDays) return std::nullopt;
  const Timestamp out = t + std::chrono::days(days);
  // Rounding down to the day lets any hour of 9999-12-31 through; the first refused day is
  // 10000-01-01.
  if (std::chrono::floor<std::chrono::days>(out) >
      std::chrono::sys_days(std::chrono::year(9999) / 12 / 31))
    return std::nullopt;
  return out;
}

std::optional<std::string_view> metadata_text(const bj::value& metadata, std::string_view key) {
  if (!metadata.is_object()) return std::nullopt;
  const bj::value* v = metadata.as_object().if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // The view points into the metadata's own string, so it must not outlive or span a change of
  // that value. An empty text counts as present.
  return std::string_view(v->as_string());
}

bool metadata_shows_review(const bj::value& metadata) {
  if (metadata_text(metadata, "management") == "explicit_user_managed") return true;
  const auto action = metadata_text(metadata, "reviewAction");
  return action == "confirm" || action == "merge";
}

}  // namespace nuvra::domain::context_memory
