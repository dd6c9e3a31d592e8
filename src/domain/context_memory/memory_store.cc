// records.json: lock, read, parse, write, migration, prune, scoped read and the namespace bulk
// changes.
#include "domain/context_memory/memory_store.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "domain/connectors/store/connection_store.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage/neighbour_lookups.h"
#include "storage_plane/state_layout.h"
#include "utils/ids.h"
#include "utils/json_members.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::context_memory {

namespace bj = boost::json;
namespace fs = std::filesystem;

fs::path context_memory_records_path() {
  return storage_plane::state_path("context-memory") / "records.json";
}

// The empty scope is what the store's code tests for: scope_visible_records then leaves
// searchability and grants alone, and adopt_legacy_user_memory becomes a plain read.
ContextMemoryStore unscoped_context_memory_store(fs::path path) {
  return ContextMemoryStore{std::move(path), std::nullopt};
}

// The scope is checked before the file is touched, so a bad one changes nothing. Adoption takes
// the store lock itself, so a caller must not hold a StoreLock when it passes local as true. A
// failed adoption, for example on an unparsable file, fails the open as well.
Result<ContextMemoryStore> open_scoped_context_memory_store(const fs::path& path,
                                                            std::string_view scope, bool local) {
  if (!scope.starts_with("user:") || scope == "user:local")
    return fail("invalid user memory scope");
  ContextMemoryStore store{path, std::string(scope)};
  if (local) NUVRA_TRY(adopt_legacy_user_memory(store));
  return store;
}

// ---- Lock -------------------------------------------------------------------------------------

namespace {

// One mutex serves the whole process whatever path a store has, so stores at different paths also
// wait for each other. As a function-local static it is built on first use, which the language
// makes thread-safe.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// The member order matters. Members are destroyed in reverse, so the file lock is let go first and
// the mutex last, and the next thread of this process gets in when the file lock is already free.
struct StoreLock::Held {
  std::unique_lock<std::mutex> process;
  storage::FileLock file;
};

// These members are defined here and not in the header because Held is complete only in this file,
// and destroying a unique_ptr needs the complete type.
StoreLock::StoreLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
StoreLock::StoreLock(StoreLock&&) noexcept = default;
StoreLock& StoreLock::operator=(StoreLock&&) noexcept = default;
StoreLock::~StoreLock() = default;

// The mutex comes first, so at most one thread of the process waits for the file lock at a time.
// If the file lock fails, held goes out of scope and the mutex is released with it. The mutex is
// not recursive: a function that acquires the lock must not be called by code that already holds
// it.
Result<StoreLock> StoreLock::acquire(const ContextMemoryStore& store) {
  auto held = std::make_unique<Held>();
  held->process = std::unique_lock<std::mutex>(store_mutex());
  auto file = storage::wait_lock_file(storage::lock_path_beside(store.records_path));
  if (!file) return fail("lock context memory store failed: {}", file.error());
  held->file = std::move(*file);
  return StoreLock(std::move(held));
}

// ---- Read, parse, write -----------------------------------------------------------------------

namespace {

// The end (one past) of the first complete top-level object, if the text has one.
std::optional<std::size_t> first_object_end(std::string_view text) {
  // Counts braces outside strings, without checking that the text is valid JSON; the parser
  // decides that later. For {"version":3}xyz the depth goes 1, then 0 at index 12, and the result
  // is 13.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and braces behind it are still taken as text.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      // A closing brace before the first opening one is ignored, which keeps the depth from going
      // below zero.
      ++depth;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

// The whole text is tried first, and the first object alone is a fallback for a file with extra
// bytes behind a complete document. What follows that object is dropped, so the next write leaves
// it out of the file.
Result<ContextMemoryStoreFile> parse_context_memory_store(std::string_view text) {
  auto whole = from_json_text<ContextMemoryStoreFile>(text);
  if (whole) return whole;
  if (auto end = first_object_end(text)) {
    const std::string_view prefix = text.substr(0, *end);
    // When only white space follows the object, the prefix is the same document that has just
    // failed, so a second parse is skipped.
    if (trim(prefix).size() < trim(text).size()) {
      if (auto rescued = from_json_text<ContextMemoryStoreFile>(prefix)) return rescued;
    }
  }
  // The error reported is that of the whole text, even when the prefix was tried and failed too.
  return fail("parse context memory store failed: {}", whole.error());
}

namespace {

// Keeps three outcomes apart: an error, none for a missing file, and the text. Callers rely on
// this to treat a missing file as an empty store but never an unreadable one.
Result<std::optional<std::string>> read_store_text(const fs::path& path) {
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail("read context memory store failed: {}", text.error());
  if (*text && !is_valid_utf8(**text))
    return fail("read context memory store failed: stream did not contain valid UTF-8");
  return text;
}

}  // namespace

// Takes no lock, so a caller that means to write back must hold StoreLock from before this call.
// Migration changes the returned document and not records.json, though for a version 1 file it may
// create the backup file.
Result<ContextMemoryStoreFile> read_context_memory_store(
    const ContextMemoryStore& store, std::optional<std::string>* doubled_key_text) {
  NUVRA_TRY_LET(std::optional<std::string> text, read_store_text(store.records_path));
  if (!text) return ContextMemoryStoreFile{};
  NUVRA_TRY_LET(ContextMemoryStoreFile document, parse_context_memory_store(*text));
  NUVRA_TRY(migrate_context_memory_store(store.records_path, document));
  // The text handed out is the stored one, from before any migration, so it can hold records that
  // the document no longer has. Without a doubled key the caller's variable is left as it was.
  if (doubled_key_text && json::names_a_key_twice(*text)) *doubled_key_text = std::move(*text);
  return document;
}

// The result points into store_text, so that text must outlive it. A missing records member or
// running past the last element gives none.
std::optional<std::string_view> context_memory_record_text(std::string_view store_text,
                                                           std::string_view id) {
  const std::optional<std::string_view> records = json::member_text(store_text, "records");
  if (!records) return std::nullopt;
  for (std::size_t i = 0;; ++i) {
    const std::optional<std::string_view> element = json::element_text(*records, i);
    if (!element) return std::nullopt;
    const std::optional<std::string_view> id_text = json::member_text(*element, "id");
    // An element without an id is passed over and the search goes on.
    if (!id_text) continue;
    // The id is decoded before the comparison, because JSON may spell the same id with escapes and
    // the raw text would then differ.
    if (Result<std::string> read = from_json_text<std::string>(*id_text); read && *read == id) {
      return element;
    }
  }
}

// The caller must hold the store lock: the staging name is fixed, so two writers at once would
// work on the same temporary file.
Status write_context_memory_store(const ContextMemoryStore& store,
                                  const ContextMemoryStoreFile& document) {
  const fs::path folder = store.records_path.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("create context memory store dir failed: {}", ec.message());
  const std::string bytes = to_json_text(document, json::Style::kPretty);
  fs::path staging = store.records_path;
  staging += ".tmp";
  // The store lock is held, so a staging file still there is a crashed writer's.
  fs::remove(staging, ec);
  // Tells how far the write got, so that a failed rename can be reported as a commit error and an
  // earlier failure as a write error.
  storage::AtomicWriteStep step = storage::AtomicWriteStep::kCreateTemporary;
  // The staging file is flushed before the rename and the folder after it: a crash leaves the
  // old store or the new one, never an empty file.
  if (Status s = storage::write_file_atomic_stepwise(staging, store.records_path, bytes, step);
      !s) {
    if (step == storage::AtomicWriteStep::kCommit)
      return fail("commit context memory store failed: {}", s.error());
    return fail("write context memory store failed: {}", s.error());
  }
  return ok();
}

// ---- Scoped read ------------------------------------------------------------------------------

bool connection_grant_active(storage::Connection& c, std::string_view grant_id,
                             std::string_view instance_id) {
  // Comparing the instance keeps a grant given for one connection from counting for another.
  auto grant = connectors::store::get_connection_grant(c, grant_id);
  return grant && *grant && (*grant)->instance_id == instance_id && (*grant)->status == "active";
}

// Works on its own copy of the records: first visibility by namespace, then searchability, then
// grants. Nothing here goes back to the file, so a record marked not searchable is still stored as
// it was.
Result<std::vector<NuvraContextMemoryRecord>> scope_visible_records(
    const ContextMemoryStore& store, std::vector<NuvraContextMemoryRecord> records) {
  std::vector<NuvraContextMemoryRecord> kept;
  for (NuvraContextMemoryRecord& r : records) {
    if (record_visible_to_scope(store, r)) kept.push_back(std::move(r));
  }
  // An unscoped handle stops here, so it gets records without a grant check and with searchable as
  // stored.
  if (!store.user_scope) return kept;
  for (NuvraContextMemoryRecord& r : kept) {
    if (r.primary_namespace.starts_with("user:") && r.record_kind != "memory_candidate" &&
        r.record_kind != "user_reading" && !metadata_shows_review(r.metadata))
      r.searchable = false;
  }
  // app.db is opened once a read, and only when a record's answer waits on its grant.
  std::optional<Result<storage::Connection>> db;
  std::vector<NuvraContextMemoryRecord> out;
  for (NuvraContextMemoryRecord& r : kept) {
    // The metadata is moved into the candidate to spare a copy and moved back below, before the
    // record is handed out.
    storage::PersonalAgentCandidate candidate{r.record_kind, std::move(r.metadata),
                                              r.source_refs.grant_id,
                                              r.source_refs.connection_instance_id};
    // The first question is asked without a database. Only a refused record that names a grant is
    // asked about again with app.db open.
    bool usable = storage::personal_agent_candidate_usable(candidate, nullptr);
    if (!usable && candidate.grant_id) {
      // A failed open is remembered too, so it is not tried again for the next record. The records
      // waiting on it are then left out, and the read itself still succeeds.
      if (!db) db = storage::open_app_database();
      if (*db) usable = storage::personal_agent_candidate_usable(candidate, &**db);
    }
    r.metadata = std::move(candidate.metadata);
    if (usable) out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<NuvraContextMemoryRecord>> read_visible_context_memory(
    const ContextMemoryStore& store) {
  NUVRA_TRY_LET(ContextMemoryStoreFile document, read_context_memory_store(store));
  return scope_visible_records(store, std::move(document.records));
}

// ---- Migration and prune ----------------------------------------------------------------------

std::string record_group_key(const NuvraContextMemoryRecord& record) {
  // Default kinds and candidates share one group per primary namespace, so a candidate and a
  // user_fact of user:u use up the same limit. Other kinds form one group each across all
  // namespaces.
  const std::string kind = normalized_kind_or_stored(record.record_kind);
  if (is_default_memory_kind(kind) || kind == "memory_candidate") return record.primary_namespace;
  return "kind:" + kind;
}

std::map<std::string, std::uint64_t> count_records_by_kind(
    const std::vector<NuvraContextMemoryRecord>& records) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& r : records) ++counts[normalized_kind_or_stored(r.record_kind)];
  return counts;
}

void prune_memory_records(ContextMemoryStoreFile& document) {
  // The time is taken once, so all records are judged against the same moment.
  const Timestamp t = now();
  auto& records = document.records;
  // Expired records go first, otherwise they would use up places in their group.
  std::erase_if(records, [&](const NuvraContextMemoryRecord& r) { return record_expired(r, t); });
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  // The counters live outside the lambda because the algorithm may copy its predicate. They count
  // from newest to oldest, which is why the sort has to come before.
  std::map<std::string, std::uint64_t> counters;
  std::erase_if(records, [&](const NuvraContextMemoryRecord& r) {
    const std::uint64_t count = ++counters[record_group_key(r)];
    // Each record is held to its own limit, and a limit of 0 counts as 1, so the newest of a group
    // stays. With a limit of 2, the third record of the group has count 3 and goes.
    return count > std::max<std::uint64_t>(r.retention_policy.max_records, 1);
  });
}

namespace {

Status back_up_version_one_store(const fs::path& records_path) {
  fs::path backup = records_path.parent_path() / "records.v1.backup.json";
  std::error_code ec;
  // An existing backup is never replaced, so it keeps the content of the first migration.
  if (fs::exists(backup, ec) || !fs::exists(records_path, ec)) return ok();
  auto bytes = storage::read_file_if_exists(records_path);
  if (!bytes) return fail("back up context memory store failed: {}", bytes.error());
  if (!*bytes) return ok();
  fs::path staging = backup;
  // Reads run this without the store lock, so several may be here at once; the random part of the
  // name gives each its own staging file.
  staging += "." + new_uuid_v4() + ".tmp";
  if (Status s = storage::write_file_synced(staging, **bytes); !s)
    return fail("back up context memory store failed: {}", s.error());
  // A link, not a rename: when another reader's backup appeared meanwhile it stays, and only
  // the first finisher's copy becomes the backup.
  if (::link(staging.c_str(), backup.c_str()) != 0 && errno != EEXIST) {
    // The cause is read before the remove below, which may change errno.
    const std::string cause = std::error_code(errno, std::generic_category()).message();
    fs::remove(staging, ec);
    return fail("back up context memory store failed: {}", cause);
  }
  // Only the staging name goes; after a successful link the backup name still refers to the same
  // data.
  fs::remove(staging, ec);
  return ok();
}

}  // namespace

// Changes the document in memory and leaves saving to the caller. An empty report is not the same
// as none: it says the version was raised though nothing was removed, and cleanup still writes the
// file then.
Result<std::optional<RemovalReport>> migrate_context_memory_store(
    const fs::path& records_path, ContextMemoryStoreFile& document) {
  if (document.version >= kContextMemoryStoreVersion) return std::optional<RemovalReport>();
  RemovalReport report;
  if (document.version <= 1) {
    // The backup comes before the first change, and if it fails the migration stops with the
    // document untouched.
    NUVRA_TRY(back_up_version_one_store(records_path));
    const auto before = count_records_by_kind(document.records);
    std::erase_if(document.records, is_tool_reliability_lesson);
    for (NuvraContextMemoryRecord& r : document.records) {
      if (normalized_kind_or_stored(r.record_kind) != "trigger_triage_decision") continue;
      r.retention_policy.max_age_days = 30;
      // The 2,592,000 seconds are 30 days of 86,400. A creation time that cannot be parsed leaves
      // the expiry as it was.
      if (auto created = parse_rfc3339(r.created_at))
        r.expires_at = memory_timestamp(*created + std::chrono::seconds(2'592'000));
    }
    // Pruning has to follow the new expiry dates, so that old triage decisions leave in this same
    // pass.
    prune_memory_records(document);
    const auto after = count_records_by_kind(document.records);
    for (const auto& [kind, count] : before) {
      const auto it = after.find(kind);
      const std::uint64_t left = it == after.end() ? 0 : it->second;
      if (count != left) report[kind] = count - left;
    }
  }
  // This step also runs for version 2. The count is added to the report because the prune above
  // may already have removed candidates.
  const std::size_t size = document.records.size();
  std::erase_if(document.records, is_memory_digest_candidate);
  if (const std::size_t removed = size - document.records.size(); removed > 0)
    report["memory_candidate"] += removed;
  document.version = kContextMemoryStoreVersion;
  return std::optional<RemovalReport>(std::move(report));
}

// Reads and parses by itself, because read_context_memory_store would migrate too and throw the
// report away.
Result<std::optional<RemovalReport>> cleanup_context_memory_store(const ContextMemoryStore& store) {
  NUVRA_TRY_LET(StoreLock lock, StoreLock::acquire(store));
  NUVRA_TRY_LET(std::optional<std::string> text, read_store_text(store.records_path));
  if (!text) return std::optional<RemovalReport>();
  NUVRA_TRY_LET(ContextMemoryStoreFile document, parse_context_memory_store(*text));
  NUVRA_TRY_LET(std::optional<RemovalReport> report,
                migrate_context_memory_store(store.records_path, document));
  if (!report) return report;
  NUVRA_TRY(write_context_memory_store(store, document));
  return report;
}

// ---- Session removal and legacy adoption ------------------------------------------------------

Result<std::uint64_t> forget_chat_session_memory(const ContextMemoryStore& store,
                                                 std::string_view session_id) {
  // The id is checked before the lock is taken, and the checked form is what builds both namespace
  // names.
  NUVRA_TRY_LET(std::string id, require_memory_text(session_id, "sessionId"));
  const std::string session = "session:" + id;
  const std::string thread = "thread:" + id;
  NUVRA_TRY_LET(StoreLock lock, StoreLock::acquire(store));
  NUVRA_TRY_LET(ContextMemoryStoreFile document, read_context_memory_store(store));
  const std::size_t removed = std::erase_if(document.records, [&](const auto& r) {
    return r.primary_namespace == session || r.primary_namespace == thread;
  });
  // With nothing removed the file is not written, so an older version stays as it is on disk.
  if (removed > 0) NUVRA_TRY(write_context_memory_store(store, document));
  return static_cast<std::uint64_t>(removed);
}

Result<std::vector<NuvraContextMemoryRecord>> adopt_legacy_user_memory(
    const ContextMemoryStore& store) {
  // Without a scope there is nowhere to move records to, so this is a plain read without the lock.
  if (!store.user_scope) {
    NUVRA_TRY_LET(ContextMemoryStoreFile document, read_context_memory_store(store));
    return std::move(document.records);
  }
  const std::string& scope = *store.user_scope;
  NUVRA_TRY_LET(StoreLock lock, StoreLock::acquire(store));
  NUVRA_TRY_LET(ContextMemoryStoreFile document, read_context_memory_store(store));
  bool visited = false;
  for (NuvraContextMemoryRecord& r : document.records) {
    // The old namespace may also stand only among the secondary ones. Such a record keeps its
    // primary namespace and id, but the review rule and the namespace change below still apply.
    const bool legacy =
        r.primary_namespace == "user:local" ||
        std::find(r.namespaces.begin(), r.namespaces.end(), "user:local") != r.namespaces.end();
    if (!legacy) continue;
    visited = true;
    if (r.primary_namespace == "user:local") {
      r.primary_namespace = scope;
      // The scope in front keeps chat ids apart between users: ctxmem-chat:1 becomes
      // user:local:u1:ctxmem-chat:1 for the scope user:local:u1.
      if (r.id.starts_with("ctxmem-chat:")) r.id = scope + ":" + r.id;
    }
    const bool confirmed = metadata_text(r.metadata, "management") == "explicit_user_managed" ||
                           metadata_text(r.metadata, "reviewAction") == "confirm";
    if (r.record_kind != "user_reading" && r.record_kind != "memory_candidate" && !confirmed) {
      // The old metadata is replaced as a whole. The target kind has to be copied before
      // record_kind is overwritten, or the original kind would be lost.
      bj::object meta;
      meta["candidateStatus"] = "pending_review";
      meta["targetScope"] = "user";
      meta["targetRecordKind"] = r.record_kind;
      meta["source"] = "legacy_user_memory";
      r.record_kind = "memory_candidate";
      r.metadata = std::move(meta);
      r.searchable = false;
    }
    // The old name goes and the scope is put in front unless it is already listed: project:p,
    // user:local becomes scope, project:p. No record matches after this, so a later adoption finds
    // nothing to write.
    std::erase(r.namespaces, "user:local");
    if (std::find(r.namespaces.begin(), r.namespaces.end(), scope) == r.namespaces.end())
      r.namespaces.insert(r.namespaces.begin(), scope);
  }
  if (visited) NUVRA_TRY(write_context_memory_store(store, document));
  // These are all records of the store, other users' included; scope_visible_records has to filter
  // them before they are shown to a user.
  return std::move(document.records);
}

}  // namespace nuvra::domain::context_memory
