// The Google connection's token and Gmail thread sync against the plain work under them, in
// one run:
//   - `ensure_google_access_token` on a fresh token against loading the registry and opening
//     the vault entry by hand;
//   - a 20-thread Gmail baseline (profile and 20 thread reads over loopback, each through the
//     brief and token checks, versions and change records) against the same 21 bare GETs
//     with a JSON parse each.
// The printed ratio is the baseline's time over ours (our throughput as a multiple of it).
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "bare_http.h"
#include "bench_dir.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/service/branches/branch_test_support.h"
#include "domain/connectors/service/gmail_thread_sync.h"
#include "domain/connectors/service/google_token.h"
#include "paired.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace {

namespace bj = boost::json;
namespace auth = nuvra::domain::connectors::auth;
namespace service = nuvra::domain::connectors::service;
namespace brt = nuvra::domain::connectors::service::branches::testing;

// Both lambdas end in the same decrypted secret for one stored connection, and both abort on a
// missing result, so a failed call can't pass for a fast one.
void token_pair() {
  auth::ConnectionSecretValue secret;
  secret.access_token = "ya29.bench-token";
  auth::ConnectionAuthSnapshot snapshot;
  // An expiry in 2200 keeps the token fresh, so each timed call takes the fresh-token path.
  snapshot.expires_at = "2200-01-01T00:00:00+00:00";
  if (!brt::store_test_connection("app:google-drive", "google", secret, snapshot)) std::abort();
  const auto env = brt::env_with_config(bj::object());
  auto ours = [&] {
    auto token = service::ensure_google_access_token(env, "app:google-drive");
    // The first test catches an error, the second a call that succeeded but found no token.
    if (!token || !*token) std::abort();
    benchmark::DoNotOptimize(token);
  };
  auto base = [&] {
    auto registry = auth::load_current_connection_auth_registry();
    if (!registry) std::abort();
    // `auth` and `secret_ref` are dereferenced unchecked below, so the entry stored above must
    // carry both.
    const auth::ConnectionAuthState& state = registry->connections.at("app:google-drive");
    auto value =
        auth::read_connection_secret(state.instance_id, state.generation, *state.auth->secret_ref);
    if (!value || !*value) std::abort();
    benchmark::DoNotOptimize(value);
  };
  bench_paired::print_ratio("fresh Google token vs registry load + vault open",
                            bench_paired::paired_ratio(ours, base, 15));
}

// For id "a100" the messages are "a10000" to "a10004" with history ids 1000 to 1004, all below the
// thread's own 2000.
std::string thread_reply(const std::string& id) {
  bj::array messages;
  // Five messages in each of 20 threads make the 100 changes that `baseline_pair` checks for;
  // change the two together.
  for (int m = 0; m < 5; ++m) {
    messages.push_back(bj::object{{"id", id + "0" + std::to_string(m)},
                                  {"threadId", id},
                                  {"historyId", std::to_string(1000 + m)},
                                  {"internalDate", "1999999990000"}});
  }
  return nuvra::json::write(bj::object{{"id", id}, {"historyId", "2000"}, {"messages", messages}});
}

void baseline_pair() {
  nuvra::testing::FakeModelServer fake;
  const std::string origin = "http://127.0.0.1:" + std::to_string(fake.port());
  // The handler serves both sides of the pair, so the server's own cost is the same in each.
  fake.respond_with([](const nuvra::testing::RecordedModelRequest& r) {
    using nuvra::testing::FakeModelReply;
    const std::string prefix = "/gmail/v1/users/me/";
    std::string path = r.target.substr(prefix.size());
    // Without a '?', `find` gives npos and `substr` keeps the whole path.
    path = path.substr(0, path.find('?'));
    if (path == "profile") {
      return FakeModelReply{
          200, "application/json", {}, {R"({"emailAddress":"me@example.com","historyId":"2000"})"}};
    }
    // Whatever isn't the profile is taken for a thread: "threads/" is 8 characters, so
    // "threads/a100" yields "a100".
    return FakeModelReply{200, "application/json", {}, {thread_reply(path.substr(8))}};
  });
  bj::array ids;
  // The profile comes first and the loop adds 20 threads, which gives the 21 GETs. "%2C" is an
  // encoded comma between the two field names.
  std::vector<std::string> targets = {"/gmail/v1/users/me/profile?fields=emailAddress%2ChistoryId"};
  for (int i = 0; i < 20; ++i) {
    const std::string id = "a" + std::to_string(100 + i);
    ids.push_back(bj::string(id));
    service::GmailSyncRequest r;
    r.kind = service::GmailSyncRequest::Kind::kThread;
    r.thread_id = id;
    // The sync's own function builds the target, so the bare GETs ask for the same resources as
    // the sync does.
    targets.push_back("/gmail/v1/users/me/" + service::gmail_sync_request_target(r));
  }
  // The account address is the one the fake profile returns; keep the two equal.
  const bj::value input = bj::object{{"accountEmail", "me@example.com"}, {"threadIds", ids}};
  service::GmailSyncAccess access;
  access.gmail_base = origin;
  access.initial_token = "ya29.bench-token";
  // This check and the token callback below answer at once from memory, so the sync is timed
  // without registry or vault work from them.
  access.check_brief = [] { return nuvra::ok(); };
  access.current_token = [] {
    return nuvra::Result<std::optional<std::string>>(std::string("ya29.bench-token"));
  };
  auto ours = [&] {
    auto batch = service::sync_gmail_threads(input, 2'000'000'000'000,
                                             [&](const service::GmailSyncRequest& r) {
                                               return service::fetch_gmail_sync_resource(r, access);
                                             });
    // 20 threads of 5 messages: a batch of any other size means that part of the work was skipped.
    if (!batch || batch->at("changes").as_array().size() != 100) std::abort();
    benchmark::DoNotOptimize(batch);
  };
  auto base = [&] {
    // The GETs run one after another, each reply parsed before the next request starts.
    for (const std::string& target : targets) {
      const std::string got = nuvra_bench::bare_http(origin + target);
      auto parsed = nuvra::json::parse(got);
      if (!parsed) std::abort();
      benchmark::DoNotOptimize(parsed);
    }
  };
  bench_paired::print_ratio("20-thread Gmail baseline vs its bare GETs + parses",
                            bench_paired::paired_ratio(ours, base, 15));
}

}  // namespace

int main(int argc, char** argv) {
  // libcurl's global setup belongs before other threads use the library, so it comes ahead of the
  // benchmarks and the fake server.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // The data directory variable set next points in here, so this object has to outlive both pairs,
  // and the variable must be set before `token_pair` stores its connection.
  nuvra_bench::BenchDir dir("nuvra-google-gmail-bench");
  ::setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
  token_pair();
  baseline_pair();
  return 0;
}
