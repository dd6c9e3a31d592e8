// One WeChat long-poll cycle of two new messages against an instant loopback iLink fake:
// the daemon's poll (the getupdates exchange, the WeChat parser and the channel router filing
// each message as an Inbox task with its audit event, then the cursor file) against the same
// exchange with the duplicate lookups, the Inbox and audit inserts and the cursor write done by
// hand on the same schema, in one run. The printed ratio is the baseline's time over ours.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "bench_dir.h"
#include "domain/channel_runtime/channel_plugins.h"
#include "domain/channel_runtime/wechat_accounts.h"
#include "domain/channel_runtime/wechat_daemon.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/sqlite.h"
#include "testing/fake_model_server.h"
#include "utils/http_client/http_client.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace cr = nuvra::domain::channel_runtime;
namespace http = nuvra::utils::http_client;

// For setup steps whose failure would make the timings meaningless: it names the step on stderr
// and ends the process with code 1.
void must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark step failed: %s\n", what);
  std::exit(1);
}

// What both sides share: the fake server with its message counter, and the connection, tenant and
// company that by_hand() writes with. The reply handler captures this, so the object must stay at
// one address while the server runs.
struct Bench {
  nuvra::testing::FakeModelServer ilink;
  std::atomic<std::uint64_t> next{0};
  std::string origin;
  std::optional<nuvra::storage::Connection> db;
  std::string tenant;
  std::string company;

  Bench() {
    // Two messages never seen before in every reply, so both sides file, never deduplicate.
    ilink.respond_with([this](const nuvra::testing::RecordedModelRequest&) {
      // Takes two numbers in one atomic step, so no two replies share an id even if they are made
      // at the same time. A counter at 4 gives m-4 and m-5 with cursor c4, and leaves 6 for the
      // next reply.
      const std::uint64_t n = next.fetch_add(2);
      bj::array msgs;
      for (std::uint64_t i = n; i < n + 2; ++i) {
        msgs.push_back(bj::object{{"message_id", "m-" + std::to_string(i)},
                                  {"from_user_id", "friend@im"},
                                  {"type", 1},
                                  {"text", "status of build " + std::to_string(i)}});
      }
      return nuvra::testing::json_model_reply(
          200, bj::serialize(bj::object{{"ret", 0},
                                        {"msgs", std::move(msgs)},
                                        {"get_updates_buf", "c" + std::to_string(n)}}));
    });
    origin = "http://127.0.0.1:" + std::to_string(ilink.port());
  }
};

// The benchmark functions and the lambdas in main take no context of their own, so by_hand()
// reaches the shared state here. main sets it before the first call.
Bench* g = nullptr;

bool ours() {
  auto polled = cr::poll_wechat_updates_once("bench");
  // Every reply holds two new messages, so any other count means that one was dropped or taken for
  // a duplicate, and the cycle fails.
  return polled && *polled == 2;
}

// The same exchange, then what the router's rows amount to, written directly.
bool by_hand() {
  http::HttpRequest request;
  request.method = "POST";
  request.url = g->origin + "/ilink/bot/getupdates";
  request.headers = {{"Content-Type", "application/json"},
                     {"AuthorizationType", "ilink_bot_token"},
                     {"Authorization", "Bearer bench-token"}};
  // The cursor can stay at c0 on every call because the fake's handler ignores the request and
  // counts for itself.
  request.body = R"({"base_info":{"channel_version":"nuvra-channel-runtime/2.9.30"},)"
                 R"("get_updates_buf":"c0"})";
  // Long enough for a server that holds a poll open; the fake answers at once, so the limit does
  // not shape the timing.
  request.timeout = std::chrono::seconds(40);
  const http::HttpReply reply = http::fetch(request);
  if (reply.failure || reply.status != 200) return false;
  auto parsed = nuvra::json::parse(reply.body);
  if (!parsed) return false;
  nuvra::storage::Connection& c = *g->db;
  for (const bj::value& msg : parsed->at("msgs").as_array()) {
    // The message id becomes part of a key that serves three times: in the duplicate lookup, as
    // the task's source_message_id and in the audit details.
    const std::string key =
        "wechat/account/bench/message/" + std::string(msg.at("message_id").as_string());
    auto dup = c.prepare("SELECT id FROM inbox_tasks WHERE source_message_id = ?1");
    if (!dup || !dup->bind_text(1, key)) return false;
    auto step = dup->step();
    // A row means that the message was filed before. Ids are never repeated here, so that is a
    // failure and not a message to skip.
    if (!step || *step == nuvra::storage::StepResult::kRow) return false;
    // The id is kept because the audit event below points to the task through scope_id.
    const std::string id = nuvra::new_uuid_v4();
    const std::string now = nuvra::now_rfc3339_millis();
    const std::string body =
        "Channel: WeChat\nFrom: friend@im\n\n" + std::string(msg.at("text").as_string());
    auto insert = c.prepare(
        "INSERT INTO inbox_tasks (id, title, body, status, kind, priority, source, assignee, "
        "due_at, source_session_key, source_message_id, checklist_json, tenant_id, company_id, "
        "created_by, updated_by, created_at, updated_at) VALUES (?1, ?2, ?3, 'open', 'channel', "
        "'normal', 'app_connection.wechat.inbound', NULL, NULL, ?4, ?5, '[]', ?6, ?7, 'channel', "
        "'channel', ?8, ?8)");
    // The checks run left to right and stop at the first failure, so the insert runs only with all
    // eight values bound. ?8 fills both created_at and updated_at, which makes them equal in a new
    // task.
    if (!insert || !insert->bind_text(1, id) || !insert->bind_text(2, "WeChat message") ||
        !insert->bind_text(3, body) ||
        !insert->bind_text(4, "wechat/account/bench/user/friend@im") ||
        !insert->bind_text(5, key) || !insert->bind_text(6, g->tenant) ||
        !insert->bind_text(7, g->company) || !insert->bind_text(8, now) || !insert->run()) {
      return false;
    }
    auto audit = c.prepare(
        "INSERT INTO audit_events (id, tenant_id, company_id, actor_type, actor_id, event_type, "
        "scope_kind, scope_id, severity, message, details_json, occurred_at, created_at) VALUES "
        "(?1, ?2, ?3, 'channel', 'wechat:friend@im', 'channel.inbound.accepted', 'inbox_task', "
        "?4, 'info', 'wechat inbound accepted', ?5, ?6, ?6)");
    // The event gets its own id, while scope_id takes the task's id and the time is the one
    // already stored in the task.
    if (!audit || !audit->bind_text(1, nuvra::new_uuid_v4()) || !audit->bind_text(2, g->tenant) ||
        !audit->bind_text(3, g->company) || !audit->bind_text(4, id) ||
        !audit->bind_text(5, nuvra::json::write(bj::object{{"sourceMessageId", key}})) ||
        !audit->bind_text(6, now) || !audit->run()) {
      return false;
    }
  }
  // Written only after both messages are filed. Any earlier failure returns first and leaves the
  // old cursor, so the cursor does not move past a message without its rows.
  const std::string cursor =
      nuvra::json::write(bj::object{{"accountId", "bench"},
                                    {"getUpdatesBuf", parsed->at("get_updates_buf")},
                                    {"schemaVersion", 1},
                                    {"updatedAt", nuvra::now_rfc3339()}},
                         nuvra::json::Style::kPretty);
  // The file is named by-hand, apart from the account id bench that the daemon's poll uses.
  return nuvra::storage::write_file_atomic(cr::wechat_accounts_dir() / "by-hand.sync.json", cursor)
      .has_value();
}

void BM_LongPollCycle(benchmark::State& state) {
  for (auto _ : state) {
    if (!ours()) state.SkipWithError("poll failed");
  }
}
BENCHMARK(BM_LongPollCycle);

void BM_LongPollCycleByHand(benchmark::State& state) {
  for (auto _ : state) {
    if (!by_hand()) state.SkipWithError("by hand failed");
  }
}
BENCHMARK(BM_LongPollCycleByHand);

}  // namespace

int main(int argc, char** argv) {
  nuvra_bench::BenchDir dir("nuvra-wechat-longpoll-bench");
  // The environment comes before everything else, so that the migrations, the account and the
  // database all use folders inside the benchmark's own directory.
  setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
  setenv("NUVRA_STANDIN_ROOT", (dir.path() / "standin").c_str(), 1);
  setenv("NUVRA_WORK_ROOT", (dir.path() / "work").c_str(), 1);
  setenv("HOME", (dir.path() / "home").c_str(), 1);
  setenv("NUVRA_CHANNEL_AGENT_DISPATCH", "false", 1);
  // The tables must exist before the first poll files a task in them.
  must(nuvra::wiring::register_all_app_migrations().has_value(), "migrations");
  Bench bench;
  // bench lives on main's stack, so this pointer holds until main returns, after the last
  // measurement.
  g = &bench;
  // Points account bench at the fake server. The id is the one ours() polls, and the token is the
  // one by_hand() sends in its Authorization header.
  must(cr::write_wechat_account_record("bench", "bench-token", bench.origin, std::nullopt)
           .has_value(),
       "account");
  cr::ChannelDaemonServices services;
  // Connects the poll to the channel router: each update goes to the plugin found for its kind and
  // is filed from there. It has to be installed before the first poll.
  services.dispatch_inbound = [](std::string_view kind, const bj::value& update) {
    return cr::ingest_channel_webhook(*cr::find_channel_runtime_plugin(kind), update, std::nullopt,
                                      bj::object{});
  };
  cr::install_channel_daemon_services(std::move(services));
  // This poll is more than a trial: it files the first tasks, m-0 and m-1, and the query below
  // needs one of them.
  if (auto first = cr::poll_wechat_updates_once("bench"); !first) {
    std::fprintf(stderr, "first poll failed: %s\n", first.error().message.c_str());
    return 1;
  }
  auto opened = nuvra::storage::open_app_database();
  must(opened.has_value(), "database");
  bench.db.emplace(std::move(*opened));
  {
    // Tenant and company are read from a task that the poll filed, so the rows written by hand
    // carry the same values. The block ends the statement's life before the timing starts.
    auto row = bench.db->prepare("SELECT tenant_id, company_id FROM inbox_tasks LIMIT 1");
    must(row && row->step() && true, "first task");
    bench.tenant = row->column_text(0);
    bench.company = row->column_text(1);
  }
  // Comes after g, the connection, the tenant and the company are set, since by_hand() uses all of
  // them. It shows that the by-hand path works before it is timed.
  must(by_hand(), "first by hand");
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // Both sides add to the same inbox_tasks table, so as it grows, the duplicate lookups of the two
  // meet the same amount of data.
  bench_paired::print_ratio(
      "long-poll cycle vs by hand",
      bench_paired::paired_ratio([] { benchmark::DoNotOptimize(ours()); },
                                 [] { benchmark::DoNotOptimize(by_hand()); }));
  return 0;
}
