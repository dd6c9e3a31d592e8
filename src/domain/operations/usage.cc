// Usage records gathered from the audit timeline and the chat session ledgers.
#include "domain/operations/usage.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include <boost/json.hpp>

#include "domain/operations/audit_timeline.h"
#include "storage_plane/roots.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "utils/record_reread.h"
#include "utils/text.h"

namespace nuvra::domain::operations {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Builds one list of usage records from audit events and chat ledger files, then answers filters,
// totals and pages from it. collect_usage_records reads the prices, estimates tokens and cost for
// the audit events, adds the ledger entries with the figures they carry, and sorts the result.
// usage_overview and usage_records_page both select through filter_usage_records, so they agree on
// what a query covers. Parsed ledgers stay in a process-wide cache behind one mutex. A missing
// price file or ledger folder gives empty data, while a failed audit listing fails the collection.
constexpr std::size_t kUsageReplayEvents = 300;

// Accepts null and returns null for anything but an object, so lookups can be chained through
// absent levels and checked once at the end.
const bj::value* member(const bj::value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->as_object().if_contains(key);
}
std::optional<std::string> member_text(const bj::value* value, std::string_view key) {
  const bj::value* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->as_string());
}
// The parser stores 12 as a signed integer and uses the unsigned kind for values beyond the signed
// range, so both are accepted. Negative numbers and fractions such as 12.0 count as absent.
std::optional<std::uint64_t> member_count(const bj::value* value, std::string_view key) {
  const bj::value* found = member(value, key);
  if (found == nullptr) return std::nullopt;
  if (found->is_uint64()) return found->as_uint64();
  if (found->is_int64() && found->as_int64() >= 0) {
    return static_cast<std::uint64_t>(found->as_int64());
  }
  return std::nullopt;
}
// Takes whole numbers too, so a price written as 3 works like 3.0.
std::optional<double> member_number(const bj::value* value, std::string_view key) {
  const bj::value* found = member(value, key);
  if (found == nullptr) return std::nullopt;
  if (found->is_double()) return found->as_double();
  if (found->is_int64()) return static_cast<double>(found->as_int64());
  if (found->is_uint64()) return static_cast<double>(found->as_uint64());
  return std::nullopt;
}

// An optional "+" then decimal digits, without overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With 1844674407370955161 read so far, a next
    // digit of 5 gives exactly the largest 64-bit number and passes; a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// "a=1 | b: 2, c=3; ..." as settings; a later key replaces an earlier one.
std::map<std::string, std::string, std::less<>> detail_settings(
    const std::optional<std::string>& detail) {
  std::map<std::string, std::string, std::less<>> settings;
  if (!detail) return settings;
  std::string_view rest = *detail;
  while (true) {
    // Without a further separator cut is npos: substr then takes the whole rest, and the loop ends
    // after this piece.
    const std::size_t cut = rest.find_first_of("|,;");
    const std::string_view piece = trim(rest.substr(0, cut));
    if (!piece.empty()) {
      // An equals sign is preferred over a colon, so "time=10:30" gives the key "time" and the
      // value "10:30". A piece with neither sign is dropped.
      std::size_t split = piece.find('=');
      if (split == std::string_view::npos) split = piece.find(':');
      if (split != std::string_view::npos) {
        settings[std::string(trim(piece.substr(0, split)))] =
            std::string(trim(piece.substr(split + 1)));
      }
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return settings;
}

// The map's std::less<> comparator lets find() take the string_view without building a string for
// the key.
template <class Map>
std::optional<std::string> setting(const Map& settings, std::string_view key) {
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  return it->second;
}

// The order matters because these are substring tests: "workflow.run" also contains "workflow", so
// the longer name comes first. An action such as "workflow.config" stops at 1600 and does not
// reach the 900 case.
std::uint64_t tokens_from_action(std::string_view action) {
  if (action.find("workflow.run") != std::string_view::npos) return 2200;
  if (action.find("workflow") != std::string_view::npos) return 1600;
  if (action.find("config") != std::string_view::npos ||
      action.find("template") != std::string_view::npos) {
    return 900;
  }
  if (action.find("skill") != std::string_view::npos) return 1200;
  return 700;
}

std::string source_name(OperationsAuditSource source) {
  const bj::value v = to_json_value(source);
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

// Reads "%Y-%m-%dT%H:%M:%S" (or with a blank) and nothing more, as UTC.
std::optional<Timestamp> parse_plain_utc(std::string_view text, char separator) {
  // The length is tested first, which makes the fixed positions below valid and also keeps out a
  // fraction or an offset.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != separator ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2),
             mi = digits(14, 2), s = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // Only ok() checks the day against its month, so 2025-02-30 is well formed up to here and
  // refused below.
  const std::chrono::year_month_day ymd{std::chrono::year(*y),
                                        std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  // A leap second is accepted but held at 59, so 23:59:60 and 23:59:59 give the same time.
  return Timestamp(std::chrono::sys_days(ymd)) + std::chrono::hours(*h) +
         std::chrono::minutes(*mi) + std::chrono::seconds(std::min(*s, 59));
}

// The ledger entries of one file, keyed "session:turn".
struct LedgerEntry {
  std::string session_id;
  std::string turn_id;
  // Decides which of several updates for a turn survives; an update without a number counts as 0.
  std::uint64_t sequence = 0;
  std::string occurred_at;
  std::optional<std::string> source_id;
  // Optional so that a count the ledger left out stays distinct from a reported zero.
  std::optional<std::uint64_t> input_tokens, output_tokens, total_tokens;
  std::optional<std::string> provider_id, model_id, reliability;
  std::optional<double> cost_amount;
  std::optional<std::string> cost_reliability, cost_source;
};
using LedgerEntries = std::map<std::string, LedgerEntry>;

// "2025-03-01T10:00:00.123+00:00", the fraction only when it is not zero.
std::string ledger_time_from_millis(std::int64_t millis) {
  const Timestamp t{std::chrono::milliseconds(millis)};
  std::string text = utc_text(t, "%Y-%m-%dT%H:%M:%S");
  // The extra 1000 keeps the remainder positive before 1970: -1 gives 999, which matches utc_text
  // rounding down to 23:59:59. A plain remainder would be -1.
  const std::int64_t fraction = ((millis % 1000) + 1000) % 1000;
  if (fraction != 0) text += fmt::format(".{:03}", fraction);
  return text + "+00:00";
}

// Adds one line's update to entries. The text search first spares parsing lines that cannot be
// usage updates; since the words may also stand elsewhere in a line, eventType is compared after
// parsing. Lines that do not qualify are skipped without an error.
void read_ledger_line(std::string_view line, LedgerEntries& entries) {
  if (line.find("usage.updated") == std::string_view::npos) return;
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return;
  const bj::value* root = &*parsed;
  if (member_text(root, "eventType") != std::optional<std::string>("usage.updated")) return;
  const bj::value* payload = member(root, "payloadJson");
  // A payload of another kind is treated like a missing one, and the lookups below then find
  // nothing.
  if (payload != nullptr && !payload->is_object()) payload = nullptr;
  LedgerEntry entry;
  entry.session_id = member_text(root, "sessionId").value_or("unknown-session");
  entry.turn_id = member_text(root, "turnId")
                      .or_else([&] { return member_text(payload, "turnId"); })
                      .value_or("unknown-turn");
  entry.sequence = member_count(root, "sequence").value_or(0);
  const std::string key = entry.session_id + ":" + entry.turn_id;
  // The higher sequence wins whatever the order of lines. With 5 stored, a 4 is dropped, but
  // another 5 replaces it, so of two updates without a sequence the later line stays.
  if (auto it = entries.find(key); it != entries.end() && it->second.sequence > entry.sequence) {
    return;
  }
  // Text is taken unchecked; otherwise the payload's ts is read as milliseconds. With neither, the
  // time stays empty and collect_usage_records later drops the entry.
  if (auto at = member_text(root, "occurredAt")) {
    entry.occurred_at = *at;
  } else if (const bj::value* ts = member(payload, "ts"); ts != nullptr && ts->is_int64()) {
    entry.occurred_at = ledger_time_from_millis(ts->as_int64());
  } else if (ts != nullptr && ts->is_uint64() && ts->as_uint64() <= INT64_MAX) {
    entry.occurred_at = ledger_time_from_millis(static_cast<std::int64_t>(ts->as_uint64()));
  }
  entry.source_id = member_text(root, "sourceId");
  // An update without usage data is still stored, and yields a record with no token count.
  const bj::value* usage = member(payload, "usage");
  if (usage != nullptr && usage->is_object()) {
    entry.input_tokens = member_count(usage, "inputTokens");
    entry.output_tokens = member_count(usage, "outputTokens");
    entry.total_tokens = member_count(usage, "totalTokens");
    entry.provider_id = member_text(usage, "providerId");
    entry.model_id = member_text(usage, "modelId");
    entry.reliability = member_text(usage, "reliability");
    const bj::value* cost = member(usage, "costSummary");
    if (cost != nullptr && cost->is_object()) {
      entry.cost_amount = member_number(cost, "amount");
      entry.cost_reliability = member_text(cost, "reliability");
      entry.cost_source = member_text(cost, "source");
    }
  }
  // Replaces the whole entry rather than merging fields, so a later update that names no model
  // also removes the model known before.
  entries[key] = std::move(entry);
}

LedgerEntries read_ledger_file(const fs::path& path) {
  LedgerEntries entries;
  std::ifstream in(path, std::ios::binary);
  if (!in) return entries;
  std::string pending;
  char buffer[8192];
  while (in) {
    in.read(buffer, sizeof buffer);
    // The last, short read puts the stream in a failed state but still delivers bytes, so the
    // count decides and not the stream.
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // The views point into pending and stay valid only until the erase below; read_ledger_line
    // copies what it keeps.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      read_ledger_line(std::string_view(pending).substr(start, nl - start), entries);
    }
    // Removes the finished lines and keeps the unfinished tail, so a line split across two reads
    // is joined before it is parsed.
    pending.erase(0, start);
  }
  // A last line still being written does not parse and is skipped by the reader.
  if (!in.bad() && !pending.empty()) read_ledger_line(pending, entries);
  return entries;
}

// The write time and the size together are the test for change; a difference in either makes
// collect_ledger_entries read the file again.
struct CachedLedger {
  fs::file_time_type written;
  std::uintmax_t size = 0;
  LedgerEntries entries;
};

// Shared by every collection of the process: an unchanged file is never opened again.
std::mutex& ledger_cache_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Callers must hold ledger_cache_mutex() while they use the map or a reference into it. An entry
// whose file has been deleted does no harm to results, because only paths met while walking the
// folder are looked up.
std::map<fs::path, CachedLedger>& ledger_cache() {
  static std::map<fs::path, CachedLedger> cache;
  return cache;
}

// The chat ledgers' folder; the chat store that writes them sits above this layer.
fs::path chat_ledger_sessions_dir() {
  return storage_plane::observability_dir() / "chat-ledgers" / "sessions";
}

// Merges the entries of the ledger files into one map, reading only new or changed files. A folder
// that cannot be opened gives an empty result, not an error.
LedgerEntries collect_ledger_entries(const OperationsUsageQuery& query) {
  LedgerEntries merged;
  std::error_code ec;
  fs::directory_iterator it(chat_ledger_sessions_dir(), ec);
  if (ec) return merged;
  std::optional<std::chrono::sys_seconds> not_before;
  if (query.start_at) {
    // A start that cannot be read, or lies before 1970, switches off the skipping of old files;
    // matches_query still applies the exact bounds later.
    if (auto start = parse_usage_time(*query.start_at);
        start && start->time_since_epoch().count() >= 0) {
      not_before = std::chrono::floor<std::chrono::seconds>(*start);
    }
  }
  // Held for the whole walk, file reads included, so a second collection waits and then finds the
  // files already parsed.
  std::lock_guard lock(ledger_cache_mutex());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (entry.is_directory(entry_ec) || entry.path().extension() != ".jsonl") continue;
    // Time and size are taken before the file is read. If it grows during the read, the cached
    // values are the older ones and the next collection reads it again.
    const fs::file_time_type written = entry.last_write_time(entry_ec);
    if (entry_ec) continue;
    const std::uintmax_t size = entry.file_size(entry_ec);
    if (entry_ec) continue;
    // A ledger last written before the start is taken to hold nothing from the wanted period. Both
    // sides are cut to whole seconds, so a file written at 10:00:00.5 stays in for a start at
    // 10:00:00.9.
    if (not_before) {
      const auto written_utc =
          std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written));
      if (written_utc < *not_before) continue;
    }
    auto [cached_it, inserted] = ledger_cache().try_emplace(entry.path());
    CachedLedger& cached = cached_it->second;
    if (inserted || cached.written != written || cached.size != size) {
      cached = CachedLedger{written, size, read_ledger_file(entry.path())};
    }
    // The same sequence rule applies when a turn appears in several files; on a tie the file
    // visited later wins. Values are copied, so the cache keeps its own entries.
    for (const auto& [key, value] : cached.entries) {
      auto found = merged.find(key);
      if (found != merged.end() && found->second.sequence > value.sequence) continue;
      merged[key] = value;
    }
  }
  return merged;
}

// The id is built from the same session and turn as the map key, so it stays the same when a newer
// update replaces the entry.
OperationsUsageRecord usage_record_from_ledger(const LedgerEntry& entry) {
  OperationsUsageRecord record;
  record.id = fmt::format("chat-ai:{}:{}", entry.session_id, entry.turn_id);
  record.occurred_at = entry.occurred_at;
  record.source = "chat_ai";
  record.action = "chat.usage.updated";
  record.provider = entry.provider_id ? entry.provider_id : entry.source_id;
  record.model = entry.model_id;
  // A stated total is preferred. Otherwise both halves are needed, so input 120 and output 30 give
  // 150, while input 120 alone leaves the count unknown rather than too low.
  if (entry.total_tokens) {
    record.estimated_tokens = entry.total_tokens;
  } else if (entry.input_tokens && entry.output_tokens) {
    record.estimated_tokens = *entry.input_tokens + *entry.output_tokens;
  }
  // The amount is used only if the ledger calls it reported. With another reliability the record
  // carries that word as its cost status and no cost.
  const bool reported = entry.cost_reliability == std::optional<std::string>("reported");
  if (reported) record.estimated_cost = entry.cost_amount;
  record.cost_status = reported                 ? std::string("reported")
                       : entry.cost_reliability ? *entry.cost_reliability
                       : entry.cost_source      ? *entry.cost_source
                                                : std::string("unavailable");
  // A turn counts as failed only when its usage is marked unavailable and no token count could be
  // formed; a count of zero is still a count.
  record.status =
      entry.reliability == std::optional<std::string>("unavailable") && !record.estimated_tokens
          ? "failed"
          : "success";
  record.estimated = false;
  record.detail = "redacted chat usage summary";
  record.related_resource_id = entry.session_id;
  return record;
}

// A file that is missing or does not parse gives an empty table: no default model, and audit
// records with an unknown cost.
UsagePriceTable read_price_table() {
  const fs::path file = storage_plane::state_dir() / "runtime" / "nuvra-runtime-config.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse(text);
  if (!parsed) return {};
  return usage_price_table(*parsed);
}

// A record whose time cannot be read never matches, while a query bound that cannot be read is
// ignored. Both bounds are inclusive.
bool matches_query(const OperationsUsageRecord& record, const OperationsUsageQuery& query) {
  const auto at = parse_usage_time(record.occurred_at);
  if (!at) return false;
  if (query.start_at) {
    if (auto start = parse_usage_time(*query.start_at); start && *at < *start) return false;
  }
  if (query.end_at) {
    if (auto end = parse_usage_time(*query.end_at); end && *at > *end) return false;
  }
  // An unset filter accepts everything; a set one also refuses records that lack the value.
  auto same = [](const std::optional<std::string>& wanted, const std::optional<std::string>& has) {
    return !wanted || has == wanted;
  };
  return same(query.provider, record.provider) && same(query.model, record.model) &&
         same(query.workflow_id, record.workflow_id) &&
         (!query.source || record.source == *query.source);
}

// A replay can only narrow the result: the record must pass the current query and then the stored
// one as well.
bool matches(const OperationsUsageRecord& record, const OperationsUsageQuery& query,
             const std::optional<UsageReplayRestriction>& replay) {
  if (!matches_query(record, query)) return false;
  if (!replay) return true;
  if (replay->stored_query && !matches_query(record, *replay->stored_query)) return false;
  // The id list applies only on request and only when it has entries; an empty list restricts
  // nothing instead of hiding every record.
  if (query.only_affected == true && !replay->affected_record_ids.empty()) {
    const auto& ids = replay->affected_record_ids;
    return std::find(ids.begin(), ids.end(), record.id) != ids.end();
  }
  return true;
}

}  // namespace

// Rounds down to whole seconds, also before 1970. The formats passed in this code need at most 19
// characters; text that does not fit the buffer would come back empty.
std::string utc_text(Timestamp t, const char* format) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t time = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

// Covers the current month up to now in UTC: for 2025-06-15T10:20:30 the start is
// 2025-06-01T00:00:00. The texts carry no offset, and parse_usage_time reads such text as UTC.
OperationsUsageQuery default_usage_query(Timestamp now) {
  OperationsUsageQuery query;
  query.page = 1;
  query.page_size = 50;
  query.granularity = OperationsUsageGranularity::kDay;
  query.only_affected = false;
  query.start_at = utc_text(now, "%Y-%m-01T00:00:00");
  query.end_at = utc_text(now, "%Y-%m-%dT%H:%M:%S");
  return query;
}

// The form with an offset is tried first; the two plain forms accept exactly 19 characters and are
// taken as UTC.
std::optional<Timestamp> parse_usage_time(std::string_view text) {
  if (auto t = parse_rfc3339(text)) return *t;
  if (auto t = parse_plain_utc(text, 'T')) return t;
  return parse_plain_utc(text, ' ');
}

std::optional<double> UsagePriceTable::price(std::string_view key) const {
  for (const auto& [name, value] : prices) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// Reads the default model and the prices from the configuration. Parts that are absent or of
// another kind are passed over, so the table may come back partly or wholly empty.
UsagePriceTable usage_price_table(const boost::json::value& config) {
  UsagePriceTable table;
  std::error_code ec;
  if (const bj::value* primary = config.find_pointer("/agents/defaults/model/primary", ec);
      primary != nullptr && primary->is_string()) {
    table.default_model = std::string(primary->as_string());
  }
  const bj::value* providers = config.find_pointer("/models/providers", ec);
  if (providers == nullptr || !providers->is_object()) return table;
  for (const auto& provider : providers->as_object()) {
    const bj::value* models = member(&provider.value(), "models");
    if (models == nullptr || !models->is_array()) continue;
    for (const bj::value& model : models->as_array()) {
      auto id = member_text(&model, "id");
      if (!id) continue;
      const bj::value* cost = member(&model, "cost");
      // Adds the input and output prices and divides by a million, giving one price per token for
      // both directions. Input 3 and output 15 give 0.000018. A model without a cost object comes
      // to zero.
      const double price =
          (member_number(cost, "input").value_or(0) + member_number(cost, "output").value_or(0)) /
          1'000'000.0;
      // A price of zero is not stored, so such a model's records show an unknown cost rather than
      // a cost of 0.
      if (!(price > 0)) continue;
      const std::string key = std::string(provider.key()) + "/" + *id;
      // A model listed twice under one provider keeps its first position and takes the last price.
      auto same = std::find_if(table.prices.begin(), table.prices.end(),
                               [&](const auto& entry) { return entry.first == key; });
      if (same != table.prices.end()) {
        same->second = price;
      } else {
        table.prices.emplace_back(key, price);
      }
    }
  }
  return table;
}

// Turns one audit event into an estimated record. Each field is looked for in the detail settings,
// the payload and fallbacks in a set order, and the first hit is used.
OperationsUsageRecord usage_record_from_audit_event(const OperationsAuditEvent& event,
                                                    const UsagePriceTable& prices) {
  const auto settings = detail_settings(event.detail);
  const bj::value* payload =
      event.payload_json && event.payload_json->is_object() ? &*event.payload_json : nullptr;
  OperationsUsageRecord record;
  record.id = "usage:" + event.id;
  record.occurred_at = event.occurred_at;
  record.source = source_name(event.source);
  record.action = event.action;

  // Sources are tried from the most direct on: the payload's own id, the first item that targets a
  // workflow, the related resource if the event came from a workflow, and last the detail text.
  record.workflow_id = member_text(payload, "workflowId");
  if (!record.workflow_id) {
    if (const bj::value* items = member(payload, "items"); items != nullptr && items->is_array()) {
      for (const bj::value& item : items->as_array()) {
        if (member_text(&item, "targetKind") == std::optional<std::string>("workflow")) {
          if (auto target = member_text(&item, "targetId")) {
            record.workflow_id = target;
            break;
          }
        }
      }
    }
  }
  if (!record.workflow_id && event.source == OperationsAuditSource::kWorkflow) {
    record.workflow_id = event.related_resource_id;
  }
  if (!record.workflow_id) record.workflow_id = setting(settings, "workflow_id");

  std::optional<std::string> model = setting(settings, "model");
  if (!model) model = setting(settings, "modelId");
  if (!model) model = member_text(payload, "model");
  if (!model) model = prices.default_model;
  std::optional<std::string> provider = setting(settings, "provider");
  if (!provider) provider = setting(settings, "providerName");
  // Splits at the first slash, and the part before it overrides a provider named in the detail:
  // "a/b" with provider "c" becomes provider "a" and model "b".
  if (model) {
    if (const std::size_t slash = model->find('/'); slash != std::string::npos) {
      provider = model->substr(0, slash);
      model = model->substr(slash + 1);
    }
  }
  record.provider = provider;
  record.model = model;

  // Provider "a" and model "b" look up "a/b", the form of name that usage_price_table stores;
  // without a provider the model name is tried alone.
  std::optional<std::string> key;
  if (provider && model && model->find('/') == std::string::npos) {
    key = *provider + "/" + *model;
  } else if (model) {
    key = *model;
  }
  const std::optional<double> price = key ? prices.price(*key) : std::nullopt;

  std::optional<std::uint64_t> tokens;
  // A tokens setting that is no plain number falls through to the payload and then to the action's
  // estimate. That last step always gives a value, which the cost calculation below relies on.
  if (auto text = setting(settings, "tokens")) tokens = parse_unsigned(*text);
  if (!tokens) tokens = member_count(payload, "estimatedTokens");
  if (!tokens) tokens = tokens_from_action(event.action);
  std::optional<std::uint64_t> latency;
  // duration_ms is also tried when latency_ms is present but unreadable. With neither, the latency
  // stays unset and is left out of the average.
  if (auto text = setting(settings, "latency_ms")) latency = parse_unsigned(*text);
  if (!latency) {
    if (auto text = setting(settings, "duration_ms")) latency = parse_unsigned(*text);
  }

  record.status = event.level == OperationsAuditLevel::kError ? "failed" : "success";
  record.latency_ms = latency;
  record.estimated_tokens = tokens;
  // With the action's estimate of 2200 tokens and a price of 0.000018 the cost is 0.0396. Without
  // a price the cost stays unset, and the record counts as unknown.
  if (price) record.estimated_cost = *price * static_cast<double>(*tokens);
  record.cost_status = price ? "estimated" : "unknown";
  record.estimated = true;
  record.detail = event.detail;
  record.related_resource_id = event.related_resource_id;
  return record;
}

// Gathers records without applying the query's filters: the query only selects the replay event
// and lets old ledger files be skipped. filter_usage_records must run on the result to get the
// selection.
Result<OperationsUsageSet> collect_usage_records(const OperationsUsageQuery& query) {
  const UsagePriceTable prices = read_price_table();
  OperationsAuditQuery audit;
  audit.limit = 1200;
  NUVRA_TRY_LET(std::vector<OperationsAuditEvent> events, list_operations_audit_events(audit));
  OperationsUsageSet set;
  if (query.replay_event_id) {
    // A replay looks only at the newest events: the timeline is sorted newest first, so these
    // are the events a timeline cut to that many would give.
    const std::size_t recent = std::min<std::size_t>(events.size(), kUsageReplayEvents);
    for (const OperationsAuditEvent& event :
         std::span(events).first(recent)) {
      if (event.id != *query.replay_event_id) continue;
      // An event without a payload gives an empty restriction, and one that is not found leaves
      // replay unset; in both cases filtering follows the query alone.
      set.replay = event.payload_json
                       ? usage_replay_restriction(*event.payload_json, event.payload_text)
                       : UsageReplayRestriction{};
      break;
    }
  }
  set.records.reserve(events.size());
  for (const OperationsAuditEvent& event : events) {
    set.records.push_back(usage_record_from_audit_event(event, prices));
  }
  for (const auto& [key, entry] : collect_ledger_entries(query)) {
    // matches_query would refuse such an entry anyway; dropping it here also keeps it out of the
    // unknown cost count.
    if (!parse_usage_time(entry.occurred_at)) continue;
    set.records.push_back(usage_record_from_ledger(entry));
  }
  // Compares the time texts themselves, newest first. Being stable, the sort leaves audit records
  // ahead of ledger records with the same text.
  std::stable_sort(set.records.begin(), set.records.end(),
                   [](const OperationsUsageRecord& a, const OperationsUsageRecord& b) {
                     return a.occurred_at > b.occurred_at;
                   });
  // Counted over the whole set before filtering, so the overview shows this number unchanged
  // whatever the query selects.
  set.unknown_cost_count = static_cast<std::uint64_t>(
      std::count_if(set.records.begin(), set.records.end(),
                    [](const OperationsUsageRecord& r) { return !r.estimated_cost; }));
  return set;
}

std::vector<OperationsUsageRecord> filter_usage_records(const OperationsUsageSet& set,
                                                        const OperationsUsageQuery& query) {
  std::vector<OperationsUsageRecord> selected;
  for (const OperationsUsageRecord& record : set.records) {
    if (matches(record, query, set.replay)) selected.push_back(record);
  }
  return selected;
}

// Expects records that are already filtered, which lets a caller use one selection for both the
// overview and a page.
OperationsUsageOverview usage_overview_of(const std::vector<OperationsUsageRecord>& selected,
                                          std::uint64_t unknown_cost_count) {
  OperationsUsageOverview overview;
  overview.unknown_cost_count = unknown_cost_count;
  double latency_sum = 0, cost_sum = 0;
  std::uint64_t latency_count = 0;
  // Tells a sum of known costs that happens to be 0 from having no known cost, in which case
  // estimated_cost is left as it was.
  bool any_cost = false;
  for (const OperationsUsageRecord& record : selected) {
    ++overview.total_requests;
    if (record.status == "failed") ++overview.failed_count;
    // Records without a latency are left out of both sum and count: latencies 100, none and 300
    // average 200.
    if (record.latency_ms) {
      latency_sum += static_cast<double>(*record.latency_ms);
      ++latency_count;
    }
    if (record.estimated_cost) {
      cost_sum += *record.estimated_cost;
      any_cost = true;
    }
    overview.total_estimated_tokens += record.estimated_tokens.value_or(0);
  }
  // Everything not marked "failed" counts as success, so the two counts always add up to the
  // total.
  overview.success_count = overview.total_requests - overview.failed_count;
  // With nothing selected the rates are left untouched, which avoids dividing by zero.
  if (overview.total_requests > 0) {
    const double total = static_cast<double>(overview.total_requests);
    overview.success_rate = static_cast<double>(overview.success_count) / total;
    overview.failed_rate = static_cast<double>(overview.failed_count) / total;
  }
  if (latency_count > 0) overview.avg_latency_ms = latency_sum / static_cast<double>(latency_count);
  if (any_cost) overview.estimated_cost = cost_sum;
  return overview;
}

OperationsUsageOverview usage_overview(const OperationsUsageSet& set,
                                       const OperationsUsageQuery& query) {
  return usage_overview_of(filter_usage_records(set, query), set.unknown_cost_count);
}

// Reads what a replay event recorded: the query of that time and the ids of the affected records.
// A query that cannot be read leaves stored_query unset, and ids that are not strings are skipped.
UsageReplayRestriction usage_replay_restriction(const bj::value& details,
                                                std::optional<std::string_view> details_text) {
  UsageReplayRestriction out;
  if (const bj::value* stored = member(&details, "usageQuery")) {
    const std::optional<std::string_view> stored_text =
        json::member_text_at(details_text, {"usageQuery"});
    if (auto query = from_json_value_or_doubled_text<OperationsUsageQuery>(*stored, stored_text)) {
      out.stored_query = *query;
    }
  }
  if (const bj::value* ids = member(&details, "affectedRecordIds"); ids && ids->is_array()) {
    for (const bj::value& id : ids->as_array()) {
      if (id.is_string()) out.affected_record_ids.emplace_back(id.as_string());
    }
  }
  return out;
}

// Unset gives 50, 0 becomes 1 and 9999 becomes 500. The result is never zero, so
// usage_records_page can divide by it.
std::uint64_t usage_page_size(const OperationsUsageQuery& query) {
  return std::clamp<std::uint64_t>(query.page_size.value_or(50), 1, 500);
}

std::vector<OperationsUsageRecord> usage_records_page(const OperationsUsageSet& set,
                                                      const OperationsUsageQuery& query) {
  return usage_records_page(filter_usage_records(set, query), query);
}

// Takes the records by value because it cuts the list down in place; a caller that needs the full
// list must pass a copy.
std::vector<OperationsUsageRecord> usage_records_page(std::vector<OperationsUsageRecord> records,
                                                      const OperationsUsageQuery& query) {
  const std::uint64_t size = usage_page_size(query);
  const std::uint64_t page = std::max<std::uint64_t>(query.page.value_or(1), 1);
  // A page past the end (or one whose offset would overflow) is empty.
  if ((page - 1) > records.size() / size) return {};
  // The check above bounds the product by the number of records, so it cannot overflow. With 120
  // records and size 50, page 3 skips 100 and page 4 has already returned.
  const std::uint64_t skip = (page - 1) * size;
  // Catches the exact multiple that the division lets through: with 100 records and size 50, page
  // 3 skips all 100.
  if (skip >= records.size()) return {};
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(skip));
  // Cuts only a longer rest; the last page keeps what is there, such as 20 of 120 records at size
  // 50.
  if (records.size() > size) records.resize(static_cast<std::size_t>(size));
  return records;
}

}  // namespace nuvra::domain::operations
