// Head-less chat run read-out: checks of the ids, the run and the page; the canonical event
// page with its envelope, body file and digest; the ledger-backed page matched against the
// session ledger file.
#include "aux_bins/cli/headless_readout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>

#include <boost/json/array.hpp>

#include "domain/chat_store/execution_owner.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/session_projection.h"
#include "domain/chat_store/stream_ledger.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace cs = domain::chat_store;

// Reads one page of a chat run's events and refuses the page as a whole if one event in it cannot
// be verified. The entry point at the end checks the ids and the run record, then looks at the
// run's first event to choose between two readers. One rebuilds events from rows with an envelope,
// a digest and sometimes a body file; the other matches rows against lines of the session ledger
// file. Both return events and a next cursor, which the entry point checks once more before it
// builds the reply. Database reads share one transaction.
constexpr std::uint64_t kMaxCursor = 9223372036854775807ULL;
// Used when the run or an event does not belong to the ids asked for.
constexpr std::string_view kRejected = "headless_canonical_rejected";
constexpr std::string_view kStorage = "headless_storage_failed";
// One shared answer for the failed envelope, body file and ledger checks, so the caller learns
// that the event cannot be shown but not which check stopped it.
constexpr std::string_view kUnavailable = "headless_canonical_payload_unavailable";
constexpr std::string_view kInvalidEvent = "headless_invalid_event";

// The limit of 512 counts bytes, not characters. Blank ids are refused, the empty one included.
bool acceptable_id(std::string_view id) { return id.size() <= 512 && !is_blank(id); }

const bj::value* member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

// The error_code overload gives null for a missing path or a bad pointer, where the other one
// would throw.
const bj::value* at_pointer(const bj::value& v, std::string_view pointer) {
  bj::error_code ec;
  return v.find_pointer(pointer, ec);
}

bool is_string_equal(const bj::value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

// The JSON integer 1 (not 1.0).
bool is_integer_one(const bj::value* v) {
  return v != nullptr &&
         ((v->is_int64() && v->as_int64() == 1) || (v->is_uint64() && v->as_uint64() == 1));
}

// The unsigned branch tests only the upper bound, which is enough for a lo of zero, the value its
// caller passes. Doubles such as 5.0 are refused.
bool is_json_integer_in(const bj::value& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_int64()) return v.as_int64() >= lo && v.as_int64() <= hi;
  if (v.is_uint64()) return hi >= 0 && v.as_uint64() <= static_cast<std::uint64_t>(hi);
  return false;
}

// Keeps a name to a single path step, so joining it to a directory can neither climb out of it nor
// descend further.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos;
}

// Names one spot in one event type where a sensitive key may hold a plain count. Only the first
// depth entries of path are used; null_ok also admits null there.
struct TokenException {
  std::string_view type;
  std::array<std::string_view, 3> path;
  std::size_t depth;
  bool null_ok;
};
constexpr std::array<TokenException, 7> kTokenExceptions = {{
    {"usage.updated", {"usage", "inputTokens", ""}, 2, true},
    {"usage.updated", {"usage", "outputTokens", ""}, 2, true},
    {"usage.updated", {"usage", "totalTokens", ""}, 2, true},
    {"budget.nudge", {"remainingTokens", "", ""}, 1, false},
    {"prompt.section.added", {"tokenEstimate", "", ""}, 1, false},
    {"loop.context.prepared", {"context", "thinkingPolicy", "budgetTokens"}, 3, false},
    {"prompt.eval.completed", {"dumpRef", "tokenEstimate", ""}, 2, false},
}};

const TokenException* token_exception(std::string_view type, const std::vector<std::string>& p) {
  for (const auto& e : kTokenExceptions) {
    // The depth must match exactly, so the same key one level deeper or higher gets no exception.
    if (e.type != type || e.depth != p.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < e.depth; ++i) same = same && e.path[i] == p[i];
    if (same) return &e;
  }
  return nullptr;
}

// Reads at most limit + 1 bytes of a regular file that is no link; nothing on any refusal.
std::optional<std::string> read_bounded_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last path step is a link. It says nothing about the
  // directories above, which refuse_linked_ancestors covers for body files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The opened descriptor is examined, not the path, so the answer holds for the very file that is
  // read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kHeadlessBodyLimit) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[8192];
  // The file may grow after fstat, so the size is bounded here again. The loop ends once the limit
  // is passed, and the check after it refuses the result.
  while (bytes.size() <= kHeadlessBodyLimit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kHeadlessBodyLimit) return std::nullopt;
  return bytes;
}

// Has three outcomes: a storage failure, an empty optional for a run without events, and the id
// and payload of the event with the lowest sequence.
Result<std::optional<std::pair<std::string, std::string>>> load_first_run_event(
    storage::Connection& c, std::string_view run_id) {
  auto s = c.prepare(
      "SELECT id, payload_json FROM chat_run_events WHERE run_id=?1 ORDER BY sequence LIMIT 1");
  if (!s || !s->bind_text(1, run_id)) return fail(std::string(kStorage));
  auto row = s->step();
  if (!row) return fail(std::string(kStorage));
  if (*row == storage::StepResult::kDone) {
    return std::optional<std::pair<std::string, std::string>>();
  }
  return std::optional<std::pair<std::string, std::string>>(
      std::pair{s->column_text(0), s->column_text(1)});
}

// Components with "\" read as "/".
std::vector<std::string> path_components(std::string_view text) {
  std::string slashed(text);
  for (char& ch : slashed) {
    if (ch == '\\') ch = '/';
  }
  std::vector<std::string> out;
  for (const auto& part : fs::path(slashed)) {
    // Iterating a path with a trailing slash yields an empty last part. Dropping it makes "a/b/"
    // and "a\b" give the same two components.
    if (part.empty()) continue;
    out.push_back(part.string());
  }
  return out;
}

// True for a missing path as well, so a ledger file that does not exist is refused like a link.
bool is_link_or_error(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return ec || !fs::exists(st) || fs::is_symlink(st);
}

// Reads the number after the prefix: with session "s1", the id "chat-v2-run-event-s1-42" gives 42.
// An id of session "s1-2" also starts with that prefix, but its rest "2-5" holds a dash and is
// refused. A leading plus and leading zeros are accepted, so different ids can give the same
// number.
std::optional<std::uint64_t> ledger_sequence_of(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix)) return std::nullopt;
  std::string_view rest = id.substr(prefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : rest) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161 a digit 5 still fits
    // and gives UINT64_MAX, while a digit 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::uint64_t> non_negative_integer(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// The event checks a ledger-backed row shares with its ledger line.
bool ledger_event_fits(const bj::value& event, std::string_view event_type,
                       const HeadlessRunIdentity& identity) {
  if (!event.is_object()) return false;
  if (!is_string_equal(member(event, "type"), event_type)) return false;
  const bj::value* ts = member(event, "ts");
  if (ts == nullptr || !ts->is_number()) return false;
  const bj::value* turn = member(event, "turnId");
  const std::string turn_text = turn && turn->is_string() ? std::string(turn->as_string()) : "";
  // A missing or non-string turnId is passed as empty text, and the event type helps decide
  // whether that is acceptable.
  if (!cs::matches_headless_turn_id(event_type, turn_text, identity.turn_id)) return false;
  // A marked event belongs to the canonical reader, which checks its envelope; here that envelope
  // would go unchecked.
  if (member(event, "headlessCanonical") != nullptr) return false;
  // The session and run ids may be absent from an event, but if present they must match.
  if (const bj::value* s = member(event, "sessionId");
      s && !is_string_equal(s, identity.session_id))
    return false;
  if (const bj::value* r = member(event, "runId"); r && !is_string_equal(r, identity.run_id))
    return false;
  // Compaction must leave the event unchanged, so an event it would shorten or alter is not passed
  // on.
  return cs::compact_json_for_storage(event) == event;
}

}  // namespace

// Goes into both the digest and the reply. Changing a key or a value here changes the digests
// computed, and envelopes already stored would no longer match.
bj::object HeadlessRunIdentity::json() const {
  return bj::object{{"sessionId", session_id}, {"turnId", turn_id}, {"runId", run_id}};
}

std::string ledger_event_id_prefix(std::string_view session_id) {
  return "chat-v2-run-event-" + std::string(session_id) + "-";
}

// A missing payload, one that does not parse and one that is no object all count as unmarked.
bool has_headless_canonical_marker(const std::optional<std::string>& payload) {
  if (!payload) return false;
  auto value = json::parse(*payload);
  return value && value->is_object() && value->as_object().contains("headlessCanonical");
}

// Hashes the identity together with the event, so the same body stored under another run, turn or
// session has a different digest.
std::string headless_event_digest(const bj::value& body, const HeadlessRunIdentity& identity) {
  return sha256_hex_of_bytes(
      json::write(bj::object{{"event", body}, {"identity", identity.json()}}));
}

// Walks the value depth first and stops at the first unsafe part. path holds the keys from the
// root to the current value and is needed to find token exceptions; each level pops what it
// pushed, so the caller gets it back unchanged. Start with an empty path.
bool is_canonical_payload_safe(const bj::value& value, std::string_view type,
                               std::vector<std::string>& path) {
  if (value.is_object()) {
    std::vector<const bj::key_value_pair*> members;
    for (const auto& kv : value.as_object()) members.push_back(&kv);
    // Sorts pointers to the members, so the object itself keeps its order.
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    for (const auto* kv : members) {
      path.emplace_back(kv->key());
      bool safe;
      if (cs::is_sensitive_json_key(kv->key())) {
        // For "usage.updated", usage.inputTokens may be 1200 or null, but 10000001 is refused. For
        // "budget.nudge", a null remainingTokens is refused too.
        if (const TokenException* e = token_exception(type, path)) {
          safe =
              is_json_integer_in(kv->value(), 0, 10000000) || (e->null_ok && kv->value().is_null());
        } else {
          // Without an exception, the key and its value are wrapped alone and must survive
          // compaction unchanged. The value is not walked any further.
          const bj::value one = bj::object{{kv->key(), kv->value()}};
          safe = cs::compact_json_for_storage(one) == one;
        }
      } else {
        safe = is_canonical_payload_safe(kv->value(), type, path);
      }
      path.pop_back();
      if (!safe) return false;
    }
    return true;
  }
  if (value.is_array()) {
    // No exception path contains "*", so keys inside array elements never get a token exception.
    path.emplace_back("*");
    bool safe = true;
    for (const auto& element : value.as_array()) {
      if (!is_canonical_payload_safe(element, type, path)) {
        safe = false;
        break;
      }
    }
    path.pop_back();
    return safe;
  }
  if (value.is_string()) return !cs::contains_secret_assignment(value.as_string());
  return true;
}

bool is_valid_body_ref(std::string_view ref) {
  if (!ref.starts_with("events/native-") || !ref.ends_with(".stream-event-payload.json")) {
    return false;
  }
  // Skips the seven characters of "events/". The rest must be a plain name, so a further slash, a
  // backslash or a colon is refused.
  const std::string_view name = ref.substr(7);
  return is_plain_component(name);
}

// Checks the path itself and then each parent up to the root, since a link in the middle would
// redirect the read. A step that does not exist is let through here; opening the file fails later.
Status refuse_linked_ancestors(const fs::path& path) {
  for (fs::path p = path;; p = p.parent_path()) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec && st.type() != fs::file_type::not_found) return fail(std::string(kUnavailable));
    if (fs::is_symlink(st)) return fail(std::string(kUnavailable));
    if (!p.has_relative_path() || p.parent_path() == p) break;
  }
  return ok();
}

// Turns a stored row into the full event. The envelope is taken off, the body comes from the row
// or from a file, and it must then match the digest, pass the safety walk and compact to exactly
// what the row holds.
Result<bj::value> shape_canonical_event_payload(storage::Connection& c,
                                                const HeadlessRunIdentity& identity,
                                                bj::value payload) {
  const auto refuse = [] { return fail(std::string(kUnavailable)); };
  std::optional<bj::value> envelope;
  if (payload.is_object()) {
    if (auto it = payload.as_object().find("headlessCanonical"); it != payload.as_object().end()) {
      // Copied out before the erase, which destroys the member.
      envelope = it->value();
      payload.as_object().erase(it);
    }
  }
  if (!envelope) {
    // The two model record types may come without an envelope. They skip the digest here and are
    // held to the compaction check in read_headless_run_events instead.
    const bool model_record = is_string_equal(member(payload, "stage"), "provider_http") &&
                              (is_string_equal(member(payload, "type"), "model.input.recorded") ||
                               is_string_equal(member(payload, "type"), "model.attempt.finished"));
    if (model_record) return payload;
    return refuse();
  }
  if (!is_integer_one(member(*envelope, "schemaVersion"))) return refuse();
  // Without a bodyRef the row holds the whole event. In that case the last check below requires
  // that compaction leaves it as it is.
  bj::value body = payload;
  if (const bj::value* ref = member(*envelope, "bodyRef")) {
    if (!ref->is_string() || !is_valid_body_ref(ref->as_string())) return refuse();
    auto folder = cs::session_folder_for_thread(c, identity.session_id);
    if (!folder || !*folder) return refuse();
    fs::path session = **folder;
    if (const bj::value* dir = member(*envelope, "sessionDir")) {
      if (!dir->is_string() || !is_plain_component(dir->as_string())) return refuse();
      if (!session.has_parent_path() || session.parent_path() == session) return refuse();
      // sessionDir replaces the last step of the session folder: a folder "/d/a" with sessionDir
      // "b" gives "/d/b". The parent stays the one found for the session.
      session = session.parent_path() / std::string(dir->as_string());
    }
    const fs::path file = session / std::string(ref->as_string());
    NUVRA_TRY(refuse_linked_ancestors(file));
    auto bytes = read_bounded_file(file);
    if (!bytes) return refuse();
    auto parsed = json::parse(*bytes);
    if (!parsed) return refuse();
    body = std::move(*parsed);
  }
  if (!is_string_equal(member(*envelope, "digest"), headless_event_digest(body, identity))) {
    return refuse();
  }
  const bj::value* type = member(body, "type");
  std::vector<std::string> path;
  if (!is_canonical_payload_safe(body, type && type->is_string() ? type->as_string() : "", path)) {
    return refuse();
  }
  // Ties the row to the body: the stored payload must be the compact form of the event returned,
  // so a valid body under a different row is refused.
  if (cs::compact_json_for_storage(body) != payload) return refuse();
  return body;
}

Result<bj::object> read_canonical_event_page(storage::Connection& c,
                                             const HeadlessRunIdentity& identity,
                                             std::uint64_t cursor, std::uint64_t limit) {
  // The cursor is bound as a signed 64-bit integer, so its upper bound is the largest such value.
  // It counts rows to skip and is not an event sequence.
  if (cursor > kMaxCursor || limit < 1 || limit > 64) return fail("headless_invalid_cursor");
  auto s = c.prepare(
      "SELECT payload_json FROM chat_run_events WHERE run_id=?1 ORDER BY sequence LIMIT ?2 OFFSET "
      "?3");
  if (!s || !s->bind_text(1, identity.run_id) ||
      !s->bind_int64(2, static_cast<std::int64_t>(limit)) ||
      !s->bind_int64(3, static_cast<std::int64_t>(cursor))) {
    return fail(std::string(kStorage));
  }
  bj::array events;
  for (;;) {
    auto row = s->step();
    if (!row) return fail(std::string(kStorage));
    if (*row == storage::StepResult::kDone) break;
    // SQLite can hold other types in a text column, so the stored type is tested before the text
    // is read.
    if (s->column_type(0) != storage::ColumnType::kText) return fail(std::string(kStorage));
    auto payload = json::parse(s->column_text(0));
    if (!payload) return fail(std::string(kInvalidEvent));
    NUVRA_TRY_LET(bj::value event, shape_canonical_event_payload(c, identity, std::move(*payload)));
    const bj::value* type = member(event, "type");
    const bj::value* turn = member(event, "turnId");
    // Tests both pointers for null and type before the turn check below dereferences them.
    for (const bj::value* v : {type, turn}) {
      if (v == nullptr || !v->is_string() || !acceptable_id(v->as_string())) {
        return fail("headless_invalid_request");
      }
    }
    if (!cs::matches_headless_turn_id(type->as_string(), turn->as_string(), identity.turn_id)) {
      return fail(std::string(kRejected));
    }
    events.push_back(std::move(event));
  }
  // Advances by the rows returned: cursor 5 with 3 events gives 8. Past the end the page is empty
  // and the cursor stays put.
  const std::uint64_t next = cursor + events.size();
  return bj::object{{"events", std::move(events)}, {"nextCursor", next}};
}

// Works in three passes: collect the page's rows and the ledger sequences they name, scan the
// ledger file once for those lines, then compare each pair in row order. Cursor and limit must
// already be checked, as the caller does.
Result<bj::object> read_ledger_backed_event_page(storage::Connection& c,
                                                 const HeadlessRunIdentity& identity,
                                                 std::uint64_t cursor, std::uint64_t limit,
                                                 std::string_view prefix) {
  const auto refuse = [] { return fail(std::string(kUnavailable)); };
  auto record = cs::load_session_ledger_record(c, identity.session_id);
  if (!record || !*record) return refuse();
  if ((*record)->source_id != "nuvra_runtime" || (*record)->schema_version != 1) return refuse();
  // The session id names the ledger file; one that is not a plain name cannot be one.
  if (!is_plain_component(identity.session_id)) return refuse();
  const fs::path expected = cs::chat_ledger_path(identity.session_id);
  // The recorded path is only compared. The file opened below is the one derived from the session
  // id, so the record cannot point the read elsewhere.
  if (path_components((*record)->ledger_path) != path_components(expected.string())) {
    return refuse();
  }
  if (!expected.has_parent_path()) return refuse();
  if (is_link_or_error(expected.parent_path()) || is_link_or_error(expected)) return refuse();

  auto s = c.prepare(
      "SELECT id, sequence, event_type, payload_json, occurred_at FROM chat_run_events WHERE "
      "run_id=?1 ORDER BY sequence LIMIT ?2 OFFSET ?3");
  if (!s || !s->bind_text(1, identity.run_id) ||
      !s->bind_int64(2, static_cast<std::int64_t>(limit)) ||
      !s->bind_int64(3, static_cast<std::int64_t>(cursor))) {
    return fail(std::string(kStorage));
  }
  struct Row {
    std::string id;
    std::int64_t sequence;
    std::string event_type, payload_json, occurred_at;
    std::uint64_t ledger_sequence;
  };
  std::vector<Row> rows;
  // Keys are the ledger sequences this page needs. An empty value means that the line has not been
  // found yet.
  std::map<std::uint64_t, std::optional<bj::value>> wanted;
  for (;;) {
    auto step = s->step();
    if (!step) return fail(std::string(kStorage));
    if (*step == storage::StepResult::kDone) break;
    using storage::ColumnType;
    if (s->column_type(0) != ColumnType::kText || s->column_type(1) != ColumnType::kInteger ||
        s->column_type(2) != ColumnType::kText || s->column_type(3) != ColumnType::kText ||
        s->column_type(4) != ColumnType::kText) {
      return refuse();
    }
    // The ledger sequence starts at 0 and is filled in once the id has been read.
    Row row{s->column_text(0), s->column_int64(1), s->column_text(2),
            s->column_text(3), s->column_text(4),  0};
    auto seq = ledger_sequence_of(row.id, prefix);
    // Two rows may not name the same ledger line, as ids ending in "7" and "07" would.
    if (!seq || wanted.contains(*seq)) return refuse();
    row.ledger_sequence = *seq;
    wanted[*seq] = std::nullopt;
    rows.push_back(std::move(row));
  }

  const int fd = ::open(expected.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return refuse();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string line;
  bool too_long = false;
  // Handles one finished line. Lines of other events are dropped, but only after they have passed
  // the same encoding, JSON and sequence checks, so a broken line anywhere in the file refuses the
  // page.
  const auto take_line = [&]() -> Status {
    if (too_long) return refuse();
    // Accepts lines that end in CR LF.
    if (line.ends_with('\r')) line.pop_back();
    if (!is_valid_utf8(line)) return refuse();
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return refuse();
    auto seq = non_negative_integer(member(*parsed, "sequence"));
    if (!seq) return refuse();
    if (auto it = wanted.find(*seq); it != wanted.end()) {
      // A second line with a wanted sequence is refused, since it would be unclear which one the
      // row refers to.
      if (it->second) return refuse();
      it->second = std::move(*parsed);
    }
    return ok();
  };
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return refuse();
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        NUVRA_TRY(take_line());
        line.clear();
        too_long = false;
        continue;
      }
      // A line may hold exactly kHeadlessBodyLimit bytes. The next byte only sets the flag, so
      // memory stays bounded while the rest of the line is skipped.
      if (line.size() >= kHeadlessBodyLimit) {
        too_long = true;
      } else {
        line += buffer[i];
      }
    }
  }
  // Takes a last line that has no newline. After a closing newline the buffer is empty, and no
  // extra line is made up.
  if (!line.empty() || too_long) NUVRA_TRY(take_line());

  bj::array events;
  for (const Row& row : rows) {
    if (row.sequence < 1) return refuse();
    const std::optional<bj::value>& kept = wanted[row.ledger_sequence];
    // The row names a sequence that the ledger file does not contain.
    if (!kept) return refuse();
    auto event = json::parse(row.payload_json);
    if (!event) return refuse();
    const bj::value& l = *kept;
    const bj::value* ledger_payload = member(l, "payloadJson");
    // The payloads are compared as parsed JSON, so spacing and the order of object members make no
    // difference.
    const bool matches = is_integer_one(member(l, "schemaVersion")) &&
                         is_string_equal(member(l, "sourceId"), "nuvra_runtime") &&
                         is_string_equal(member(l, "sessionId"), identity.session_id) &&
                         is_string_equal(member(l, "runId"), identity.run_id) &&
                         is_string_equal(member(l, "eventType"), row.event_type) &&
                         ledger_payload != nullptr && *ledger_payload == *event &&
                         is_string_equal(member(l, "occurredAt"), row.occurred_at);
    if (!matches || !ledger_event_fits(*event, row.event_type, identity)) return refuse();
    events.push_back(std::move(*event));
  }
  const std::uint64_t next = cursor + events.size();
  return bj::object{{"events", std::move(events)}, {"nextCursor", next}};
}

Result<bj::object> read_headless_run_events(std::string_view session_id, std::string_view turn_id,
                                            std::string_view run_id, std::uint64_t cursor,
                                            std::uint64_t limit) {
  // Ids are checked before the database is opened. The views must stay valid for the whole call,
  // as they are used again in the checks near the end.
  for (std::string_view id : {session_id, turn_id, run_id}) {
    if (!acceptable_id(id)) return fail(std::string(kRejected));
  }
  if (cursor > kMaxCursor || limit < 1 || limit > 64) return fail("headless_invalid_cursor");
  const HeadlessRunIdentity identity{std::string(session_id), std::string(turn_id),
                                     std::string(run_id)};
  // Read-only, no create and no migrations: the read-out never changes the database.
  auto connection = storage::Connection::open(storage_plane::app_db_path(), /*read_only=*/true);
  if (!connection) return fail(std::string(kStorage));
  // Waits up to ten seconds for a lock held by another connection instead of failing at once.
  if (!connection->exec("PRAGMA busy_timeout = 10000")) return fail(std::string(kStorage));
  // The run record, the first event and the page are read in one transaction, so a writer in
  // between cannot make them disagree.
  auto transaction = connection->begin(storage::TransactionMode::kDeferred);
  if (!transaction) return fail(std::string(kStorage));
  auto run = cs::query_chat_runs_for_recovery(*connection, run_id);
  if (!run) return fail(std::string(kStorage));
  if (!*run) return fail("headless_run_missing");
  const cs::ChatRunRecord& r = **run;
  // The run id alone is not enough: the record must also name the same session and turn and come
  // from the expected source.
  if (r.thread_id != session_id || !r.transport_meta_json ||
      !is_string_equal(at_pointer(*r.transport_meta_json, "/nuvra/turnId"), turn_id) ||
      r.source != "nuvra_runtime") {
    return fail(std::string(kRejected));
  }
  const bj::value* direct = at_pointer(*r.transport_meta_json, "/nuvra/directDesktopRun");
  // Only a boolean true passes; a missing flag, a string "true" and the number 1 are refused.
  if (direct == nullptr || !direct->is_bool() || !direct->as_bool()) {
    return fail(std::string(kRejected));
  }
  NUVRA_TRY_LET(auto first, load_first_run_event(*connection, run_id));
  const std::string prefix = ledger_event_id_prefix(session_id);
  // A placeholder that one of the two branches below replaces.
  Result<bj::object> page = fail("");
  // The run's first event decides, not the first one on the page, so each page of a run uses the
  // same reader whatever its cursor. A run without events goes to the canonical reader and gives
  // an empty page.
  if (first && !has_headless_canonical_marker(first->second) && first->first.starts_with(prefix)) {
    page = read_ledger_backed_event_page(*connection, identity, cursor, limit, prefix);
  } else {
    page = read_canonical_event_page(*connection, identity, cursor, limit);
  }
  if (!page) return fail(page.error());
  const bj::value* events = page->if_contains("events");
  if (events == nullptr || !events->is_array()) return fail(std::string(kInvalidEvent));
  // Repeats the ownership checks for both readers, because the canonical one tests only type and
  // turn id and has not looked at ts, sessionId or runId.
  for (const bj::value& event : events->as_array()) {
    const bj::value* ts = member(event, "ts");
    if (ts == nullptr || !ts->is_number()) return fail(std::string(kRejected));
    if (const bj::value* s = member(event, "sessionId"); s && !is_string_equal(s, session_id)) {
      return fail(std::string(kRejected));
    }
    if (const bj::value* rid = member(event, "runId"); rid && !is_string_equal(rid, run_id)) {
      return fail(std::string(kRejected));
    }
    // Covers the model records that came through without an envelope: they must already be in
    // compact form.
    if (is_string_equal(member(event, "stage"), "provider_http") &&
        cs::compact_json_for_storage(event) != event) {
      return fail("headless_canonical_payload_unavailable");
    }
  }
  const bj::value* next = page->if_contains("nextCursor");
  bj::object out{{"schemaVersion", 1},
                 {"identity", identity.json()},
                 {"nextCursor", next ? *next : bj::value(nullptr)},
                 {"events", *events}};
  // Measures the reply as it would be written, including identity and cursor. A page over the
  // limit fails as a whole instead of being cut, so a caller can ask again with a smaller limit.
  if (json::write(out).size() > kHeadlessFrameLimit) return fail("headless_frame_limit");
  if (!transaction->commit()) return fail(std::string(kStorage));
  return out;
}

}  // namespace nuvra::aux_bins::cli
