// Three paired figures of the connection OAuth and store work, each against its named baseline
// in the same run:
// - syncing an unchanged 500-instance projection vs 500 bare SELECTs of those rows;
// - an MCP OAuth review against an instant loopback fake vs its four bare GETs;
// - the descriptor digest (canonical copy, compact text, SHA-256) vs SHA-256 of the same
//   canonical bytes written by hand.
#include <stdlib.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/mcp_oauth/mcp_oauth_descriptor.h"
#include "domain/connectors/store/projection_sync.h"
#include "paired.h"
#include "storage/app_database.h"
#include "testing/fake_oauth_server.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace mo = nuvra::domain::connectors::mcp_oauth;
namespace st = nuvra::domain::connectors::store;
namespace cat = nuvra::domain::connectors::catalog;
namespace hc = nuvra::utils::http_client;

// The sync and the SELECT loop both cover this many rows, so their ratio compares equal row
// counts.
constexpr int kInstances = 500;

bj::object metadata(const std::string& origin) {
  return bj::object{{"issuer", origin},
                    {"authorization_endpoint", origin + "/authorize"},
                    {"token_endpoint", origin + "/token"},
                    {"registration_endpoint", origin + "/register"},
                    {"scopes_supported", bj::array{"tools", "files", "tools"}},
                    {"response_types_supported", bj::array{"code"}},
                    {"code_challenge_methods_supported", bj::array{"S256"}}};
}

// The directory and the fake server exist before the constructor body runs, which lets the body
// point the environment into the directory and build documents from the fake's origin.
struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-mcp-oauth-bench"};
  nuvra::testing::FakeOAuthServer fake;
  std::vector<st::ConnectionInstance> instances;
  std::vector<std::string> urls;
  bj::value digest_document;
  std::string canonical_text;
  Setup() {
    auto set = [&](const char* name, const fs::path& p) { ::setenv(name, p.c_str(), 1); };
    set("NUVRA_DATA_DIR", dir.path() / "data");
    set("NUVRA_WORK_ROOT", dir.path() / "work");
    set("NUVRA_STANDIN_ROOT", dir.path() / "standin");
    set("HOME", dir.path() / "home");
    ::setenv("NUVRA_LOG_STYLE", "never", 1);
    // Registered before the first sync, which needs the tables to be there.
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    for (int i = 0; i < kInstances; ++i) {
      // Counting from 1000 keeps the ids equally long, app:bench:1000 to app:bench:1499, so their
      // text order is also their numeric order.
      const std::string id = "app:bench:" + std::to_string(1000 + i);
      instances.push_back(cat::new_connector_app_entry(
          id, "bench", "app", "provider-api", "Bench " + std::to_string(i), "configured", "api_key",
          "one resource", 1, {"document.read"}, {}, {},
          bj::object{{"index", i}, {"label", "bench"}}));
    }
    // This first sync writes the rows. Later calls pass the same instances and find nothing to
    // change, and the baseline's SELECTs have rows to find.
    if (!st::sync_connection_projection(instances, {})) std::abort();

    // The review follows a chain: the protected-resource document names the authorization server,
    // whose own metadata is the second route. The resource's path, /mcp, is appended to the
    // well-known path, and both documents use the fake's origin so that they agree with the URLs
    // asked for.
    nuvra::testing::OAuthScriptedReply prm;
    prm.body = bj::serialize(bj::object{{"resource", fake.origin() + "/mcp"},
                                        {"authorization_servers", bj::array{fake.origin()}}});
    fake.route("/.well-known/oauth-protected-resource/mcp", prm);
    nuvra::testing::OAuthScriptedReply as;
    as.body = bj::serialize(metadata(fake.origin()));
    fake.route("/.well-known/oauth-authorization-server", as);
    // These are the requests the baseline repeats, with the protected-resource document listed
    // twice. No reply is scripted here for /mcp itself, which is why baseline_gets() looks for an
    // answer of some status and not for success.
    urls = {fake.origin() + "/mcp", fake.origin() + "/.well-known/oauth-protected-resource/mcp",
            fake.origin() + "/.well-known/oauth-protected-resource/mcp",
            fake.origin() + "/.well-known/oauth-authorization-server"};

    const std::string o = "https://auth.example.com";
    // The keys are deliberately out of canonical order: resourceUrl comes first here but fourth in
    // the canonical text, so the digest has sorting to do.
    digest_document = bj::object{{"resourceUrl", "https://mcp.example.com/mcp"},
                                 {"authorizationEndpoint", o + "/authorize"},
                                 {"tokenEndpoint", o + "/token"},
                                 {"registrationEndpoint", o + "/register"},
                                 {"revocationEndpoint", nullptr},
                                 {"scopesSupported", bj::array{"tools", "files", "tools"}},
                                 {"responseTypesSupported", bj::array{"code"}},
                                 {"codeChallengeMethodsSupported", bj::array{"S256"}}};
    // Canonical form as written here: keys sorted, no spaces, null kept, arrays left in their
    // order with repeats, so "tools" still appears twice. A field added to digest_document has to
    // be added here at its sorted place.
    canonical_text = "{\"authorizationEndpoint\":\"" + o +
                     "/authorize\",\"codeChallengeMethodsSupported\":[\"S256\"],"
                     "\"registrationEndpoint\":\"" +
                     o +
                     "/register\",\"resourceUrl\":\"https://mcp.example.com/mcp\","
                     "\"responseTypesSupported\":[\"code\"],\"revocationEndpoint\":null,"
                     "\"scopesSupported\":[\"tools\",\"files\",\"tools\"],\"tokenEndpoint\":\"" +
                     o + "/token\"}";
    // Proves that both digest sides hash the same bytes before anything is timed. If the canonical
    // form changes, the run stops here and does not compare different work.
    if (mo::mcp_oauth_metadata_digest(digest_document) !=
        "sha256:" + nuvra::sha256_hex_of_bytes(canonical_text)) {
      std::abort();
    }
  }
};

// Held by pointer and not destroyed, so the fake server is not torn down during static destruction
// at exit.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

bool ours_sync() { return st::sync_connection_projection(setup().instances, {}).has_value(); }

// Opens its own connection and prepares the statement anew for each id, so those costs count in
// the baseline. A missing row fails the call, as the two sides would then cover different rows.
bool baseline_selects() {
  auto c = nuvra::storage::open_app_database();
  if (!c) return false;
  std::size_t bytes = 0;
  for (const auto& instance : setup().instances) {
    auto s = c->prepare("SELECT * FROM app_connection_instances WHERE id = ?1");
    if (!s || !s->bind_text(1, instance.id)) return false;
    auto step = s->step();
    if (!step || *step != nuvra::storage::StepResult::kRow) return false;
    // Reading each column's text makes SQLite deliver the values; the total is returned as a
    // condition so that the reads have a use.
    for (int i = 0; i < s->column_count(); ++i) bytes += s->column_text(i).size();
  }
  return bytes > 0;
}

bool ours_review() {
  return mo::review_mcp_oauth_descriptor(setup().fake.origin() + "/mcp").has_value();
}

bool baseline_gets() {
  for (const std::string& url : setup().urls) {
    hc::HttpRequest request;
    request.url = url;
    request.headers.emplace_back("MCP-Protocol-Version", "2024-11-05");
    hc::HttpReply reply = hc::fetch(request);
    // An HTTP error status still counts as an answered GET; only a transport failure or a missing
    // status fails the baseline.
    if (reply.failure || reply.status == 0) return false;
  }
  return true;
}

// 71 is the 7 characters of "sha256:" plus 64 hex digits.
bool ours_digest() { return mo::mcp_oauth_metadata_digest(setup().digest_document).size() == 71; }

bool baseline_digest() {
  return ("sha256:" + nuvra::sha256_hex_of_bytes(setup().canonical_text)).size() == 71;
}

void BM_UnchangedProjectionSync(benchmark::State& state) {
  bench_paired::time_checked(state, ours_sync);
}
BENCHMARK(BM_UnchangedProjectionSync)->UseRealTime();

void BM_McpOAuthReview(benchmark::State& state) {
  bench_paired::time_checked(state, ours_review);
}
// The review waits on sockets, and CPU time would leave that waiting out, so wall time is used.
BENCHMARK(BM_McpOAuthReview)->UseRealTime();

void BM_DescriptorDigest(benchmark::State& state) {
  bench_paired::time_checked(state, ours_digest);
}
BENCHMARK(BM_DescriptorDigest);

}  // namespace

int main(int argc, char** argv) {
  // Builds the database and the fake server now, so that their cost stays out of the first
  // measurement.
  setup();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // The call stands on the right of |=, so it runs even after an earlier failure; with || the work
  // would be skipped and the timing would be of nothing. A failure still lets the three figures
  // print and then sets the exit code to 1.
  bool failed = false;
  bench_bare::print_overhead("unchanged 500-instance projection sync vs 500 SELECTs",
                             bench_paired::paired_ratio([&] { failed |= !ours_sync(); },
                                                        [&] { failed |= !baseline_selects(); }, 15,
                                                        std::chrono::milliseconds(100)));
  bench_bare::print_overhead("MCP OAuth review vs its four bare GETs",
                             bench_paired::paired_ratio([&] { failed |= !ours_review(); },
                                                        [&] { failed |= !baseline_gets(); }, 15,
                                                        std::chrono::milliseconds(100)));
  bench_bare::print_overhead("descriptor digest vs SHA-256 of canonical bytes",
                             bench_paired::paired_ratio([&] { failed |= !ours_digest(); },
                                                        [&] { failed |= !baseline_digest(); }));
  return failed ? 1 : 0;
}
