// Three paired figures of the connection actions, each against its named baseline in the same
// run:
// - the visual critic's reading of a 4 MiB streamed answer (completion watch per chunk, then
//   the stream assembled) vs appending the same chunks and parsing each event by hand;
// - capability_run_list's body over 200 runs (the listing and its JSON) vs one SELECT of them;
// - a forced sync run of 50 and of 200 connections vs its floor written by hand (the steps are
//   listed at the floor below), vs the two writes per connection alone and vs 200 bare upserts
//   of their sync rows.
// Every successful sync files two context memory records (its summary and its triage decision,
// the latter under a new id each time) in records.json, which each put reads and writes whole;
// the store keeps up to a thousand decisions, so left alone every sync run would find more to
// rewrite than the last until that bound. Each sync run here starts from an empty store, the
// removal untimed, so that every figure is the same work.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "commands/config/config_paths.h"
#include "commands/connectors/connection_sync.h"
#include "domain/company/project_workspace.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/service/visual_model.h"
#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/services/memory_services.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "hand_sql.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"
#include "synced_files.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace svc = nuvra::domain::connectors::service;
namespace wc = nuvra::domain::workflow_capabilities;
namespace cc = nuvra::commands::connectors;

constexpr std::size_t kChunk = 16 * 1024;
constexpr int kRows = 200;

// A chat-completions stream of about 4 MiB: many content deltas, a finish and the done marker.
std::string critic_stream() {
  std::string out;
  const std::string piece(200, 'x');
  const std::string event =
      "data: " +
      bj::serialize(bj::object{
          {"choices",
           bj::array{bj::object{{"index", 0}, {"delta", bj::object{{"content", piece}}}}}}}) +
      "\n\n";
  while (out.size() < 4 * 1024 * 1024) out += event;
  out += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-connection-sync-bench"};
  std::string stream = critic_stream();
  Setup() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
    auto set = [&](const char* name, const fs::path& p) { ::setenv(name, p.c_str(), 1); };
    set("NUVRA_DATA_DIR", dir.path() / "data");
    set("NUVRA_WORK_ROOT", dir.path() / "work");
    set("NUVRA_STANDIN_ROOT", dir.path() / "standin");
    set("HOME", dir.path() / "home");
    ::setenv("NUVRA_LOG_STYLE", "never", 1);
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    auto project = nuvra::domain::company::resolve_project_workspace_root(std::nullopt);
    auto c = nuvra::storage::open_app_database();
    if (!project || !c) std::abort();
    for (int i = 0; i < kRows; ++i) {
      wc::CreateCapabilityRunInput in;
      in.capability_id = "http.request";
      in.project_id = project->project_id;
      if (!wc::create_capability_run(*c, in)) std::abort();
      const std::string id = "app:bench:" + std::to_string(1000 + i);
      auto s = c->prepare(
          "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
          "display_name, status, auth_kind, created_at, updated_at) VALUES (?1, 'bench', 'app', "
          "'provider-api', ?1, 'configured', 'api_key', 't', 't')");
      if (!s || !s->bind_text(1, id) || !s->run()) std::abort();
      if (!c->exec("INSERT INTO app_connection_grants (id, instance_id, scope_kind, scope_id, "
                   "status, created_at, updated_at) VALUES ('g-" +
                   id + "', '" + id + "', 'role', 'r', 'active', 't', 't')")) {
        std::abort();
      }
      nuvra::domain::connectors::store::UpsertConnectionSyncPolicyInput policy;
      policy.instance_id = id;
      policy.enabled = true;
      if (!nuvra::domain::connectors::store::upsert_connection_sync_policy(*c, id, "bench",
                                                                           policy)) {
        std::abort();
      }
    }
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

bool ours_critic() {
  const std::string& stream = setup().stream;
  std::string buffer;
  svc::SseCompletionWatch watch;
  bool complete = false;
  for (std::size_t at = 0; at < stream.size() && !complete; at += kChunk) {
    buffer.append(stream, at, kChunk);
    complete = watch.complete_after(buffer);
  }
  if (!complete) return false;
  auto answer = svc::parse_visual_critic_stream(buffer);
  return answer.has_value();
}

bool baseline_critic() {
  const std::string& stream = setup().stream;
  std::string buffer;
  for (std::size_t at = 0; at < stream.size(); at += kChunk) buffer.append(stream, at, kChunk);
  std::string content;
  std::size_t pos = 0;
  while (pos < buffer.size()) {
    std::size_t end = buffer.find("\n\n", pos);
    if (end == std::string::npos) end = buffer.size();
    std::string_view block(buffer.data() + pos, end - pos);
    pos = end + 2;
    if (!block.starts_with("data: ")) continue;
    block.remove_prefix(6);
    if (block == "[DONE]") break;
    boost::system::error_code ec;
    bj::value v = bj::parse(block, ec);
    if (ec) return false;
    if (const bj::value* c = v.find_pointer("/choices/0/delta/content", ec); c && c->is_string()) {
      content += c->get_string();
    }
  }
  return !content.empty();
}

bool ours_run_list() {
  auto c = nuvra::storage::open_app_database();
  if (!c) return false;
  wc::CapabilityRunListQuery query;
  query.limit = kRows;
  auto runs = wc::list_capability_runs_with_ledger_link(*c, query);
  if (!runs || runs->size() != static_cast<std::size_t>(kRows)) return false;
  return !bj::serialize(nuvra::to_json_value(*runs)).empty();
}

bool baseline_run_list() {
  auto c = nuvra::storage::open_app_database();
  if (!c) return false;
  auto s = c->prepare("SELECT * FROM capability_runs ORDER BY created_at DESC LIMIT 200");
  if (!s) return false;
  int rows = 0;
  std::size_t bytes = 0;
  while (true) {
    auto step = s->step();
    if (!step) return false;
    if (*step != nuvra::storage::StepResult::kRow) break;
    for (int i = 0; i < s->column_count(); ++i) bytes += s->column_text(i).size();
    ++rows;
  }
  return rows == kRows && bytes > 0;
}

nuvra::Result<bj::value> no_resources(const cc::DiscoverConnectionResourcesInput&) {
  return bj::value(bj::object{{"message", "nothing"}, {"resources", bj::array()}});
}

// A forced run of `batches` calls of 50, the run's own upper bound per call. Forced, each call
// takes the first 50 enabled connections again.
bool ours_sync_batches(int batches) {
  cc::RunConnectionSyncInput input;
  input.force = true;
  input.limit = 50;
  for (int batch = 0; batch < batches; ++batch) {
    auto run = cc::run_due_connection_syncs(
        input, no_resources, nuvra::domain::context_memory::context_memory_record_store());
    if (!run || run->synced_count != 50) return false;
  }
  return true;
}

bool ours_sync_run() { return ours_sync_batches(kRows / 50); }

// The context memory as the set-up left it: no records yet.
void empty_context_memory() {
  std::error_code ec;
  fs::remove(nuvra::domain::context_memory::context_memory_records_path(), ec);
  if (ec) std::abort();
}

bool baseline_sync_run() {
  auto c = nuvra::storage::open_app_database();
  if (!c) return false;
  for (int i = 0; i < kRows; ++i) {
    auto s = c->prepare(
        "INSERT INTO app_connection_sync_states (instance_id, connector_id, enabled, status, "
        "summary_json, created_at, updated_at) VALUES (?1, 'bench', 1, 'succeeded', '{}', 't', "
        "'t') ON CONFLICT(instance_id) DO UPDATE SET status = excluded.status, summary_json = "
        "excluded.summary_json, updated_at = excluded.updated_at");
    if (!s || !s->bind_text(1, "app:bench:" + std::to_string(1000 + i)) || !s->run()) return false;
  }
  return true;
}

// What the run's two durable points cost on their own: per connection the running mark and
// the result, each one committed statement, and nothing else.
bool floor_sync_run() {
  auto c = nuvra::storage::open_app_database();
  if (!c) return false;
  for (int i = 0; i < kRows; ++i) {
    const std::string id = "app:bench:" + std::to_string(1000 + i);
    auto mark = c->prepare(
        "UPDATE app_connection_sync_states SET status = 'running', last_sync_at = 't', "
        "updated_at = 't' WHERE instance_id = ?1");
    if (!mark || !mark->bind_text(1, id) || !mark->run()) return false;
    auto result = c->prepare(
        "UPDATE app_connection_sync_states SET status = 'succeeded', last_success_at = 't', "
        "next_sync_at = 't', last_error = NULL, summary_json = '{}', updated_at = 't' WHERE "
        "instance_id = ?1");
    if (!result || !result->bind_text(1, id) || !result->run()) return false;
  }
  return true;
}

// ---- The floor of a forced sync run, by hand --------------------------------------------------
//
// One call over a batch of 50, each step with what asks for it:
//  1. the capability view: the projection's three inputs read (the app configuration, the MCP
//     server list, the connection auth registry) and the projected instance and resource rows
//     read and found equal to the projection, so nothing is written (the view is loaded first
//     and brings the projected rows up to date);
//  2. the candidates: the configured instances with an enabled sync row, by connector and id,
//     the first 50 (the listing, enabled only, forced so not filtered by due time);
//  3. the batch's instances and their active grants, one read each (each candidate's instance
//     is read and its active grants are listed);
//  per candidate:
//  4. the running mark, one committed UPDATE giving back the row (the row moves to "running"
//     when its sync starts; the row is read back);
//  5. the success, one committed UPDATE giving back the row with the next due time from the
//     row's interval (every outcome is recorded with its next due time; the stored state is
//     read back and is the run's item);
//  6. the summary record put in records.json: under its lock file the store read and parsed,
//     the record put in place of the one of its id (its creation time kept) or appended, the
//     expired records dropped, the whole written to a temporary file, synced, renamed over
//     the store and the folder synced (a success files its summary in the context memory,
//     whose put rewrites the records file through a temporary file and takes its lock file);
//  7. the triage decision put the same way under a new id (a success's trigger is triaged and
//     its decision stored in the same store).
// The discovery itself is the benchmark's own stand-in on both sides and is left out here.
namespace hand {

namespace sq = nuvra::storage;

std::string read_whole(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The UTC time `t` as RFC 3339, with microseconds when `fine`.
std::string rfc3339(std::chrono::system_clock::time_point t, bool fine) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fine) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    out += fmt::format(".{:06}", micros % 1000000);
  }
  return out + "Z";
}

std::string stamp() { return rfc3339(std::chrono::system_clock::now(), true); }

std::string later(std::int64_t seconds) {
  return rfc3339(std::chrono::system_clock::now() + std::chrono::seconds(seconds), false);
}

// All rows of `sql` as one text, every column read.
std::string rows_text(sq::Connection& c, const char* sql) {
  std::string out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.handle(), sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* text = sqlite3_column_text(st, i);
      if (text != nullptr) out += reinterpret_cast<const char*>(text);
      out += '\x1f';
    }
    out += '\x1e';
  }
  sqlite3_finalize(st);
  return out;
}

constexpr const char* kProjectedInstances =
    "SELECT id, connector_id, kind, source_kind, display_name, status, auth_kind, "
    "config_summary, resource_count, capability_ids_json, surfaces_json, links_json, "
    "metadata_json, tenant_id FROM app_connection_instances WHERE projection_managed = 1 "
    "ORDER BY id";
constexpr const char* kProjectedResources =
    "SELECT id, instance_id, connector_id, kind, display_name, status, capability_ids_json, "
    "source_ref, metadata_json FROM app_connection_resources WHERE projection_managed = 1 "
    "ORDER BY id";

struct Floor {
  sq::Connection c;
  fs::path records;
  fs::path lock;
  std::string projected;  // the projection's rows, as they stand after ours ran once
  std::uint64_t sequence = 0;
};

// One put of `record` into records.json: lock, read, parse, replace or append, drop expired,
// write a synced temporary file, rename it over the store, sync the folder.
void put_record(Floor& f, bj::object record) {
  const int lock = ::open(f.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) std::abort();
  const std::string text = read_whole(f.records);
  bj::value document = text.empty()
                           ? bj::value(bj::object{{"version", 3}, {"records", bj::array()}})
                           : bj::parse(text);
  bj::array& records = document.as_object()["records"].as_array();
  const std::string now = stamp();
  bool replaced = false;
  for (bj::value& r : records) {
    bj::object& o = r.as_object();
    if (o["id"] != record["id"]) continue;
    record["createdAt"] = o["createdAt"];
    o = std::move(record);
    replaced = true;
    break;
  }
  if (!replaced) records.emplace_back(std::move(record));
  records.erase(std::remove_if(records.begin(), records.end(),
                               [&](const bj::value& r) {
                                 const bj::value* e = r.as_object().if_contains("expiresAt");
                                 return e != nullptr && e->is_string() &&
                                        std::string_view(e->get_string()) < now;
                               }),
                records.end());
  const std::string bytes = bj::serialize(document);
  const fs::path staging = fs::path(f.records) += ".tmp";
  bench_files::write_synced(staging, bytes);
  if (::rename(staging.c_str(), f.records.c_str()) != 0) std::abort();
  bench_files::sync_folder(f.records.parent_path());
  ::close(lock);
}

bj::object memory_record(std::string id, std::string kind, std::string title, std::string summary,
                         const std::string& instance, bj::object metadata, bj::array keywords,
                         int max_age_days) {
  const std::string now = stamp();
  return bj::object{{"schemaVersion", 1},
                    {"id", std::move(id)},
                    {"primaryNamespace", "connection:" + instance},
                    {"namespaces", bj::array{bj::value("connection:" + instance)}},
                    {"recordKind", std::move(kind)},
                    {"title", std::move(title)},
                    {"summary", std::move(summary)},
                    {"keywords", std::move(keywords)},
                    {"sourceRefs", bj::object{{"connectionInstanceId", instance}}},
                    {"metadata", std::move(metadata)},
                    {"retentionPolicy", bj::object{{"maxAgeDays", max_age_days},
                                                   {"maxRecords", 1000},
                                                   {"clearable", true},
                                                   {"semanticRetrieval", true}}},
                    {"searchable", true},
                    {"createdAt", now},
                    {"updatedAt", now},
                    {"expiresAt", later(std::int64_t{max_age_days} * 86400)},
                    {"redactionReport", bj::object{{"redactions", 0}, {"privateKeys", 0}}}};
}

struct Candidate {
  std::string id;
  std::string connector;
  std::string name;
  std::vector<std::pair<std::string, std::string>> grants;  // id, scope
};

// `sql` with the texts bound, stepped through its RETURNING row; answers the row's first two
// columns as integers.
std::pair<std::int64_t, std::int64_t> step_returning(sq::Connection& c, const std::string& sql,
                                                     const std::string& a, const std::string& b,
                                                     std::optional<std::string> c3 = {},
                                                     std::optional<std::string> c4 = {}) {
  const auto row = c3 ? hand_sql::step(c, sql, {a, b, *c3, *c4}) : hand_sql::step(c, sql, {a, b});
  if (row.rows != 1) std::abort();
  return {row.first_int, row.second_int};
}

constexpr const char* kStateColumns =
    "enabled, interval_seconds, instance_id, connector_id, sync_mode, cursor, status, "
    "last_sync_at, last_success_at, last_failure_at, next_sync_at, last_error, summary_json, "
    "created_at, updated_at";

bool one_call(Floor& f) {
  // 1. The capability view.
  benchmark::DoNotOptimize(read_whole(nuvra::commands::config::nuvra_runtime_config_file()));
  benchmark::DoNotOptimize(read_whole(nuvra::storage_plane::state_path("mcp") / "servers.json"));
  benchmark::DoNotOptimize(
      read_whole(nuvra::domain::connectors::auth::resolve_connection_auth_registry_path().path));
  if (rows_text(f.c, kProjectedInstances) + rows_text(f.c, kProjectedResources) != f.projected)
    return false;
  // 2. The candidates.
  std::vector<Candidate> batch;
  {
    auto st = f.c.prepare(
        "SELECT s.instance_id, s.connector_id FROM app_connection_sync_states s JOIN "
        "app_connection_instances i ON i.id = s.instance_id WHERE i.status = 'configured' AND "
        "s.enabled = 1 ORDER BY s.connector_id, s.instance_id LIMIT 50");
    if (!st) return false;
    while (sqlite3_step(st->handle()) == SQLITE_ROW)
      batch.push_back({st->column_text(0), st->column_text(1), {}, {}});
  }
  // 3. Their instances and active grants.
  std::string in = "(";
  for (std::size_t i = 0; i < batch.size(); ++i) in += i == 0 ? "?" : ",?";
  in += ")";
  auto bind_ids = [&](sq::Statement& st) {
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (!st.bind_text(static_cast<int>(i + 1), batch[i].id)) std::abort();
  };
  std::unordered_map<std::string, Candidate*> by_id;
  for (Candidate& k : batch) by_id.emplace(k.id, &k);
  {
    auto st =
        f.c.prepare("SELECT id, display_name FROM app_connection_instances WHERE id IN " + in);
    if (!st) return false;
    bind_ids(*st);
    while (sqlite3_step(st->handle()) == SQLITE_ROW)
      by_id[st->column_text(0)]->name = st->column_text(1);
  }
  {
    auto st = f.c.prepare(
        "SELECT instance_id, id, scope_kind, scope_id FROM app_connection_grants WHERE "
        "status = 'active' AND instance_id IN " +
        in);
    if (!st) return false;
    bind_ids(*st);
    while (sqlite3_step(st->handle()) == SQLITE_ROW)
      by_id[st->column_text(0)]->grants.emplace_back(st->column_text(1),
                                                     st->column_text(2) + ":" + st->column_text(3));
  }
  static const std::string mark =
      std::string(
          "UPDATE app_connection_sync_states SET status = 'running', last_sync_at = ?2, "
          "updated_at = ?2 WHERE instance_id = ?1 RETURNING ") +
      kStateColumns;
  static const std::string result =
      std::string(
          "UPDATE app_connection_sync_states SET status = 'succeeded', "
          "last_success_at = ?2, next_sync_at = ?3, last_error = NULL, summary_json = ?4, "
          "updated_at = ?2 WHERE instance_id = ?1 RETURNING ") +
      kStateColumns;
  for (const Candidate& k : batch) {
    if (k.grants.empty()) return false;
    // 4. Running.
    const auto [enabled, interval] = step_returning(f.c, mark, k.id, stamp());
    // 5. Succeeded, with the summary the sync files.
    bj::array grant_ids;
    for (const auto& g : k.grants) grant_ids.emplace_back(g.first);
    const bj::object summary{{"connectorId", k.connector}, {"discoveredCount", 0},
                             {"grantIds", grant_ids},      {"instanceId", k.id},
                             {"message", "nothing"},       {"resourceIds", bj::array()},
                             {"status", "succeeded"}};
    step_returning(f.c, result, k.id, stamp(),
                   enabled != 0 ? later(std::max<std::int64_t>(interval, 1)) : "",
                   bj::serialize(summary));
    // 6. The summary record.
    bj::array keywords{bj::value(k.connector), bj::value(k.name), bj::value("connection-sync")};
    put_record(f, memory_record("ctxmem-connection-sync-" + k.id, "connectionSyncSummary",
                                "Connection sync " + k.name,
                                "Connection " + k.name +
                                    " synced 0 resource summaries for "
                                    "connector " +
                                    k.connector +
                                    ". Raw external payload was not stored in context memory.",
                                k.id,
                                bj::object{{"connectorId", k.connector},
                                           {"instanceId", k.id},
                                           {"syncSummary", summary},
                                           {"grantCount", k.grants.size()},
                                           {"source", "connection:" + k.id}},
                                keywords, 90));
    // 7. The triage decision.
    const std::string event = fmt::format("trigger:connection-sync:{}:{:032x}", k.id, ++f.sequence);
    const std::string occurred = stamp();
    const bj::object envelope{{"schemaVersion", 1},
                              {"id", event},
                              {"sourceKind", "connectionSync"},
                              {"sourceId", k.id},
                              {"eventType", "connection.sync.succeeded"},
                              {"occurredAt", occurred},
                              {"scope", bj::object{{"connectionInstanceId", k.id}}},
                              {"payload", bj::object{{"connectorId", k.connector},
                                                     {"summary", summary},
                                                     {"grantCount", k.grants.size()}}}};
    const std::string said = "Connection sync for " + k.id + " produced a summary record.";
    const bj::object decision{
        {"schemaVersion", 1},
        {"id", fmt::format("triage-{:032x}", f.sequence)},
        {"envelopeId", event},
        {"action", "record"},
        {"priority", "low"},
        {"reason", "connection_sync_succeeded"},
        {"targetKind", "contextMemory"},
        {"summary", said},
        {"sourceRefs", bj::array{bj::value("connection:" + k.id), bj::value("trigger:triage")}},
        {"metadata",
         bj::object{{"sourceKind", "connectionSync"}, {"eventType", "connection.sync.succeeded"}}},
        {"createdAt", occurred}};
    put_record(f, memory_record("ctxmem-trigger-triage-" + event, "trigger_triage_decision",
                                "Trigger triage connection.sync.succeeded", said, k.id,
                                bj::object{{"envelope", envelope}, {"decision", decision}},
                                bj::array(), 30));
  }
  return true;
}

Floor& floor() {
  static Floor* f = [] {
    auto c = nuvra::storage::open_app_database();
    if (!c) std::abort();
    auto* made = new Floor{
        std::move(*c), nuvra::domain::context_memory::context_memory_records_path(), {}, {}, 0};
    made->lock = fs::path(made->records) += ".lock";
    made->projected =
        rows_text(made->c, kProjectedInstances) + rows_text(made->c, kProjectedResources);
    return made;
  }();
  return *f;
}

}  // namespace hand

// A run of `batches` calls of 50 by hand.
bool floor_sync_batches(int batches) {
  for (int b = 0; b < batches; ++b)
    if (!hand::one_call(hand::floor())) return false;
  return true;
}

void BM_CriticStream(benchmark::State& state) { bench_paired::time_checked(state, ours_critic); }
BENCHMARK(BM_CriticStream)->UseRealTime();

void BM_CapabilityRunList(benchmark::State& state) {
  bench_paired::time_checked(state, ours_run_list);
}
BENCHMARK(BM_CapabilityRunList)->UseRealTime();

void BM_SyncRun(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    empty_context_memory();
    state.ResumeTiming();
    if (!ours_sync_run()) {
      state.SkipWithError("the benchmark's own work failed");
      return;
    }
  }
}
// A run takes seconds (400 memory puts, each a synced rewrite of records.json).
BENCHMARK(BM_SyncRun)->UseRealTime()->Iterations(3);

// paired_ratio_each for two sides that both grow the store: `reset` runs untimed before each
// call of either, one call of each a round, which goes first alternating.
template <class Ours, class Floor, class Reset>
bench_paired::PairedRatio each_reset_both(Ours&& ours, Floor&& floor, Reset&& reset,
                                          int rounds = 5) {
  auto timed = [&](auto& f) {
    reset();
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  timed(ours);
  timed(floor);
  std::vector<double> ratios, ours_times, floor_times;
  for (int r = 0; r < rounds; ++r) {
    double t_ours, t_floor;
    if (r % 2 == 0) {
      t_ours = timed(ours);
      t_floor = timed(floor);
    } else {
      t_floor = timed(floor);
      t_ours = timed(ours);
    }
    ratios.push_back(t_floor / t_ours);
    ours_times.push_back(t_ours * 1e9);
    floor_times.push_back(t_floor * 1e9);
  }
  for (auto* v : {&ratios, &ours_times, &floor_times}) std::sort(v->begin(), v->end());
  const std::size_t n = ratios.size();
  return {ours_times[n / 2], floor_times[n / 2], ratios[n / 2], ratios[n / 4], ratios[(3 * n) / 4]};
}

}  // namespace

int main(int argc, char** argv) {
  setup();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  // One paired figure: `ours` against `baseline`, each call checked.
  auto pair = [&](const char* label, bool (*ours)(), bool (*baseline)(), int rounds,
                  std::chrono::milliseconds round_time) {
    bench_bare::print_overhead(
        label, bench_paired::paired_ratio([&] { failed |= !ours(); },
                                          [&] { failed |= !baseline(); }, rounds, round_time));
  };
  using std::chrono::milliseconds;
  pair("critic 4 MiB stream vs append + hand parse", ours_critic, baseline_critic, 15,
       milliseconds(100));
  pair("capability_run_list 200 runs vs one SELECT", ours_run_list, baseline_run_list, 15,
       milliseconds(100));
  // A sync run against a floor of milliseconds: one run a round, each from an empty memory.
  auto sync_pair = [&](const char* label, bool (*baseline)()) {
    bench_bare::print_overhead(label, bench_paired::paired_ratio_each(
                                          [&] { failed |= !ours_sync_run(); },
                                          [&] { failed |= !baseline(); }, empty_context_memory));
  };
  // Against the floor by hand, at one call and at four (the store grows with every put): the
  // first run here also fills the connection projection, which later runs leave as is and
  // the floor checks is as it stands.
  if (!ours_sync_run()) return 1;
  for (int batches : {1, kRows / 50}) {
    const auto r =
        each_reset_both([&] { failed |= !ours_sync_batches(batches); },
                        [&] { failed |= !floor_sync_batches(batches); }, empty_context_memory);
    bench_bare::print_overhead(
        fmt::format("sync run {} connections vs its steps by hand (goal <= 1.5)", batches * 50)
            .c_str(),
        r);
  }
  sync_pair("sync run 200 connections vs 200 bare upserts", baseline_sync_run);
  // How far the run is from what its durable writes cost, and what they cost.
  sync_pair("sync run 200 connections vs its 400 durable writes", floor_sync_run);
  pair("400 durable writes vs 200 bare upserts", floor_sync_run, baseline_sync_run, 9,
       milliseconds(200));
  return failed ? 1 : 0;
}
