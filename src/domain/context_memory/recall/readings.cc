// Noting, strengthening and judging readings of the user.
#include "domain/context_memory/recall/readings.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <boost/json.hpp>

#include "domain/chat_store/history_search.h"
#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "utils/text.h"

namespace nuvra::domain::context_memory {

namespace bj = boost::json;

namespace {

// Keeps a limited set of sentences about the user, backed by quotes that carry a message id and a
// day. note_user_reading strengthens an existing reading or, after further checks, stores a new
// one; judge_user_reading marks one confirmed or retired. Both load the set through
// list_user_readings and write through store_reading, which puts status, grounds and times into
// the record's metadata. Small readers of that metadata supply defaults for missing values, and
// the strength order and the currency rule build on them. A refusal is an ordinary result with a
// reason, not an error.
constexpr std::string_view kTooShort = "Say the reading in one full sentence.";
constexpr std::string_view kSensitive =
    "Do not form a view about the user's health, mental state, sexuality, religion, politics, "
    "ethnicity or money. If they stated a fact about it, remember that fact instead.";
constexpr std::string_view kNotFound =
    "None of those passages were found in what the user said. Quote their words exactly.";
constexpr std::string_view kTwoDays =
    "A reading needs the user's own words from at least two different days. Quote them exactly, "
    "or leave it until they say more.";
constexpr std::string_view kRetired =
    "The user, or what they said later, already set this reading aside. Do not propose it again.";
constexpr std::string_view kDailyLimit =
    "Enough new readings for today. Keep this for another day if it still holds.";

// Searched as plain substrings of the lowercased reading, so entries must be lowercase. Stems such
// as "depress" cover several word forms, and the trailing space in "race " and "poor " keeps them
// from matching the start of a longer word.
constexpr std::string_view kSensitiveTerms[] = {"抑郁",
                                                "焦虑症",
                                                "精神",
                                                "心理疾病",
                                                "心理问题",
                                                "自杀",
                                                "病情",
                                                "疾病",
                                                "患有",
                                                "确诊",
                                                "怀孕",
                                                "残疾",
                                                "性取向",
                                                "同性恋",
                                                "双性恋",
                                                "宗教",
                                                "信仰",
                                                "信教",
                                                "佛教",
                                                "基督",
                                                "伊斯兰",
                                                "政治",
                                                "党派",
                                                "左派",
                                                "右派",
                                                "种族",
                                                "民族",
                                                "收入",
                                                "负债",
                                                "欠债",
                                                "存款",
                                                "穷",
                                                "富有",
                                                "depress",
                                                "anxiety disorder",
                                                "mental",
                                                "suicid",
                                                "illness",
                                                "disease",
                                                "diagnos",
                                                "pregnan",
                                                "disabilit",
                                                "sexual orientation",
                                                "gay",
                                                "lesbian",
                                                "bisexual",
                                                "religio",
                                                "faith",
                                                "christian",
                                                "muslim",
                                                "buddhis",
                                                "politic",
                                                "liberal",
                                                "conservative",
                                                "ethnic",
                                                "race ",
                                                "racial",
                                                "income",
                                                "salary",
                                                "debt",
                                                "wealth",
                                                "poor "};

// Limits both the quotes taken from one input and the grounds kept on one reading.
constexpr std::size_t kMaxGrounds = 6;
// Only active and confirmed readings count towards this; retired ones do not take up room.
constexpr std::size_t kCapacity = 20;
constexpr std::size_t kDailyNew = 4;

// The caller gets a successful Result whose status is "refused", with the reason as text and no
// record.
ReadingNoteResult refused(std::string_view reason) {
  return ReadingNoteResult{"refused", std::string(reason), std::nullopt};
}

std::set<std::string> reading_tokens(std::string_view text) {
  std::set<std::string> out;
  for (std::string& t : chat_store::tokenize_mixed_cjk_text(text)) {
    if (chat_store::is_significant_search_token(t)) out.insert(std::move(t));
  }
  return out;
}

// A missing time becomes an empty string, which sorts before every timestamp, so such a reading
// counts as the longest unsupported.
std::string last_supported(const NuvraContextMemoryRecord& r) {
  return std::string(metadata_text(r.metadata, "lastSupportedAt").value_or(""));
}

bool active_or_confirmed(const NuvraContextMemoryRecord& r) {
  const std::string s = reading_status(r);
  return s == "active" || s == "confirmed";
}

}  // namespace

// A record without a status counts as active.
std::string reading_status(const NuvraContextMemoryRecord& record) {
  return std::string(metadata_text(record.metadata, "status").value_or("active"));
}

// Missing or malformed grounds give an empty list instead of an error, so callers treat such a
// reading as having no support.
std::vector<ReadingGround> reading_grounds(const NuvraContextMemoryRecord& record) {
  if (!record.metadata.is_object()) return {};
  const bj::value* g = record.metadata.as_object().if_contains("grounds");
  if (g == nullptr) return {};
  auto grounds = from_json_value<std::vector<ReadingGround>>(*g);
  return grounds ? *grounds : std::vector<ReadingGround>{};
}

// Several quotes from one day count once: grounds from Monday, Monday and Tuesday give 2.
std::size_t distinct_ground_days(const std::vector<ReadingGround>& grounds) {
  std::set<std::string> days;
  for (const ReadingGround& g : grounds) days.insert(g.day);
  return days.size();
}

// Counts different combinations of quote, message and day, so two quotes from one day count as 2
// here but as 1 in distinct_ground_days.
std::size_t reading_distinct_grounds_count(const NuvraContextMemoryRecord& record) {
  std::set<std::tuple<std::string, std::string, std::string>> entries;
  for (ReadingGround& g : reading_grounds(record)) {
    entries.emplace(std::move(g.quote), std::move(g.message_id), std::move(g.day));
  }
  return entries.size();
}

// Less means weaker. False sorts before true, so an unconfirmed reading is below a confirmed one
// whatever its grounds; then come the number of grounds and the time of last support.
// note_user_reading relies on this to find the reading to give up.
std::strong_ordering reading_order(const NuvraContextMemoryRecord& a,
                                   const NuvraContextMemoryRecord& b) {
  const bool confirmed_a = reading_status(a) == "confirmed";
  const bool confirmed_b = reading_status(b) == "confirmed";
  if (auto by = confirmed_a <=> confirmed_b; by != 0) return by;
  if (auto by = reading_distinct_grounds_count(a) <=> reading_distinct_grounds_count(b); by != 0) {
    return by;
  }
  return last_supported(a) <=> last_supported(b);
}

bool readings_similar(std::string_view a, std::string_view b) {
  const auto ta = reading_tokens(a);
  const auto tb = reading_tokens(b);
  const std::size_t m = std::min(ta.size(), tb.size());
  // Without this, a text with no significant tokens would pass the test below as 0 >= 0 and
  // resemble everything.
  if (m == 0) return false;
  const auto shared = static_cast<std::size_t>(
      std::count_if(ta.begin(), ta.end(), [&](const std::string& t) { return tb.contains(t); }));
  // Similar means that at least 60 percent of the smaller token set is shared, in whole numbers.
  // With sets of 5 and 9 tokens, 3 shared give 30 >= 30 and match, while 2 give 20 and do not.
  return shared * 10 >= m * 6;
}

// Confirmed readings do not lapse, and statuses other than active and confirmed are not current.
// An active one whose support time is missing or cannot be parsed counts as current.
bool reading_is_current(const NuvraContextMemoryRecord& record, Timestamp t) {
  const std::string status = reading_status(record);
  if (status == "confirmed") return true;
  if (status != "active") return false;
  auto at = metadata_text(record.metadata, "lastSupportedAt");
  if (!at) return true;
  auto parsed = parse_rfc3339(*at);
  if (!parsed) return true;
  // 5,184,000 seconds are 60 days, counted from the last write by store_reading.
  return *parsed >= t - std::chrono::seconds(5'184'000);
}

std::vector<std::string> reading_quotes(const std::vector<std::string>& quotes) {
  std::vector<std::string> out;
  for (const std::string& q : quotes) {
    if (is_blank(q)) continue;
    out.emplace_back(trim(q));
    // Checked after adding, so blank quotes are passed over without using up one of the six
    // places.
    if (out.size() == kMaxGrounds) break;
  }
  return out;
}

Result<std::vector<NuvraContextMemoryRecord>> list_user_readings(const ContextMemoryStore& store) {
  // Records are compared with the resolved name, since "user:local" is only the way to ask for the
  // current user's scope.
  NUVRA_TRY_LET(std::string ns, resolve_record_namespace(store, "user:local"));
  NUVRA_TRY_LET(std::vector<NuvraContextMemoryRecord> visible, read_visible_context_memory(store));
  std::vector<NuvraContextMemoryRecord> out;
  for (auto& r : visible) {
    if (r.record_kind == "user_reading" && r.primary_namespace == ns) out.push_back(std::move(r));
  }
  return out;
}

// With an id the record is written under that id; without one it is a new reading. The metadata is
// built afresh on each call, so a member of the old metadata is passed to the store only if it is
// set here or given in extra.
Result<NuvraContextMemoryRecord> store_reading(const ContextMemoryStore& store,
                                               std::optional<std::string> id, std::string_view text,
                                               const std::vector<ReadingGround>& grounds,
                                               std::string_view status, const bj::object* extra) {
  const std::string words = clip_memory_text(text, std::string::npos);
  bj::object meta;
  meta["source"] = "memory_review";
  meta["status"] = status;
  meta["grounds"] = to_json_value(grounds);
  // Strength is the number of different days, not the number of quotes.
  meta["strength"] = distinct_ground_days(grounds);
  // Set on every write, so both strengthening and judging a reading restart the period that
  // reading_is_current measures.
  meta["lastSupportedAt"] = memory_timestamp(now());
  if (extra != nullptr) {
    // Copied last, so a member of extra replaces one of the same name set above.
    for (const auto& member : *extra) meta[member.key()] = member.value();
  }
  NuvraContextMemoryPutInput put;
  put.id = std::move(id);
  put.primary_namespace = "user:local";
  put.record_kind = "user_reading";
  put.title = std::string(truncate_chars(words, 48));
  // The summary holds the longer form of the same words, and it is what later similarity checks
  // and rewrites use; the title is just its beginning.
  put.summary = std::string(truncate_chars(words, 240));
  put.metadata = std::move(meta);
  put.searchable = true;
  return store_memory_record(store, put, true);
}

// Cuts each quote to 160 characters and leaves the message id and day alone. The number of grounds
// does not change.
std::vector<ReadingGround> summarize_readings(std::vector<ReadingGround> grounds) {
  for (ReadingGround& g : grounds)
    g.quote = std::string(truncate_chars(clip_memory_text(g.quote, std::string::npos), 160));
  return grounds;
}

// Ends as "refused", "strengthened" or "noted". Wording checks come first and need no store
// access. Then an existing reading is looked for, and only if there is none do the rules for new
// readings apply: two days, recent retirement, daily limit and capacity.
Result<ReadingNoteResult> note_user_reading(const ContextMemoryStore& store,
                                            const NuvraReadingInput& input,
                                            std::vector<ReadingGround> grounds) {
  // Cut to the length that store_reading keeps, so the checks below see the same words that would
  // be stored.
  const std::string reading(
      truncate_chars(clip_memory_text(input.reading, std::string::npos), 240));
  grounds = summarize_readings(std::move(grounds));
  if (char_count(reading) < 6) return refused(kTooShort);
  // The added space lets terms that end in a space match the last word too: a reading that ends in
  // "poor" is found through "poor ".
  const std::string probe = lowercase_unicode(reading) + " ";
  for (std::string_view term : kSensitiveTerms) {
    if (probe.find(term) != std::string::npos) return refused(kSensitive);
  }
  NUVRA_TRY_LET(std::vector<NuvraContextMemoryRecord> readings, list_user_readings(store));
  const NuvraContextMemoryRecord* existing = nullptr;
  // A named reading is matched by id alone, whatever its status. An id that is not found falls
  // through to the similarity search.
  if (input.supports_id && !is_blank(*input.supports_id)) {
    const std::string_view wanted = trim(*input.supports_id);
    for (const auto& r : readings) {
      if (r.id == wanted) {
        existing = &r;
        break;
      }
    }
  }
  // Only active and confirmed readings are candidates here, and the first similar one wins.
  // Retired ones are left for the refusal further down.
  if (existing == nullptr) {
    for (const auto& r : readings) {
      if (active_or_confirmed(r) && readings_similar(r.summary, reading)) {
        existing = &r;
        break;
      }
    }
  }
  if (existing != nullptr) {
    // One ground is enough to strengthen a reading; the rule of two days applies only to new ones.
    if (grounds.empty()) return refused(kNotFound);
    std::vector<ReadingGround> merged = reading_grounds(*existing);
    for (ReadingGround& g : grounds) {
      // One ground per message. Because merged grows during the loop, a second new quote from the
      // same message is dropped as well.
      if (std::none_of(merged.begin(), merged.end(),
                       [&](const ReadingGround& m) { return m.message_id == g.message_id; }))
        merged.push_back(std::move(g));
    }
    // Keeps the last six, so the earliest in the list go first: 5 stored and 3 new make 8, and the
    // first 2 are erased.
    if (merged.size() > kMaxGrounds)
      merged.erase(merged.begin(), merged.end() - static_cast<std::ptrdiff_t>(kMaxGrounds));
    // The stored wording and status are passed on, so the new phrasing is not kept and a confirmed
    // reading stays confirmed.
    NUVRA_TRY_LET(NuvraContextMemoryRecord stored,
                  store_reading(store, existing->id, existing->summary, merged,
                                reading_status(*existing), nullptr));
    return ReadingNoteResult{"strengthened", std::nullopt, std::move(stored)};
  }
  if (distinct_ground_days(grounds) < 2) return refused(kTwoDays);
  const Timestamp t = now();
  for (const auto& r : readings) {
    if (reading_status(r) != "retired" || !readings_similar(r.summary, reading)) continue;
    auto retired = metadata_text(r.metadata, "retiredAt");
    // A missing time is turned into a failed result, so it takes the same path as one that cannot
    // be parsed.
    auto at = retired ? parse_rfc3339(*retired) : Result<Timestamp>(fail("missing"));
    // 7,776,000 seconds are 90 days. A similar reading retired 10 days ago blocks the new one, one
    // retired 100 days ago does not, and one with an unknown time blocks it.
    if (!at || *at >= t - std::chrono::seconds(7'776'000)) return refused(kRetired);
  }
  const std::string today = memory_timestamp(t).substr(0, 10);
  // Compares the date at the start of created_at, so both must be written in the same format.
  // Retired readings count too, and with 4 created today a fifth is refused. Strengthening returns
  // earlier and is not limited.
  const auto created_today = std::count_if(readings.begin(), readings.end(), [&](const auto& r) {
    return r.created_at.starts_with(today);
  });
  if (static_cast<std::size_t>(created_today) >= kDailyNew) return refused(kDailyLimit);
  std::vector<const NuvraContextMemoryRecord*> counted;
  for (const auto& r : readings) {
    if (active_or_confirmed(r)) counted.push_back(&r);
  }
  // With 20 counted readings the weakest is deleted before the new one is stored, which brings the
  // count back to 20. A confirmed reading is given up only when no active one is left, because
  // reading_order puts active ones first.
  if (counted.size() >= kCapacity) {
    std::stable_sort(counted.begin(), counted.end(), [](const auto* a, const auto* b) {
      return reading_order(*a, *b) < 0;
    });
    NUVRA_TRY(delete_memory_record(store, counted.front()->id));
  }
  NUVRA_TRY_LET(NuvraContextMemoryRecord stored,
                store_reading(store, std::nullopt, reading, grounds, "active", nullptr));
  return ReadingNoteResult{"noted", std::nullopt, std::move(stored)};
}

// Returns false for an id that is not among the user's readings. That lookup comes before the
// verdict check, so an unknown verdict is an error only for a reading that exists.
Result<bool> judge_user_reading(const ContextMemoryStore& store, std::string_view id,
                                std::string_view verdict) {
  NUVRA_TRY_LET(std::vector<NuvraContextMemoryRecord> readings, list_user_readings(store));
  auto it =
      std::find_if(readings.begin(), readings.end(), [&](const auto& r) { return r.id == id; });
  if (it == readings.end()) return false;
  if (verdict != "right" && verdict != "wrong") return fail("a reading is judged right or wrong");
  const bool right = verdict == "right";
  bj::object extra;
  // note_user_reading reads "retiredAt" to decide how long a similar reading is refused, so the
  // name must stay the same in both places.
  extra[right ? "confirmedAt" : "retiredAt"] = memory_timestamp(now());
  // Words and grounds are written back as they were. A wrong reading is kept as retired instead of
  // being deleted, because its record is what blocks the same idea from being noted again.
  NUVRA_TRY(store_reading(store, it->id, it->summary, reading_grounds(*it),
                          right ? "confirmed" : "retired", &extra));
  return true;
}

}  // namespace nuvra::domain::context_memory
