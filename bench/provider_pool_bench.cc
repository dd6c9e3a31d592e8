// The provider pool and the audio output files against what they are made of: one read-only
// action against an instant loopback provider vs a bare libcurl GET and JSON parse of the same
// body; storing a 5 MiB audio output vs SHA-256, write, sync and rename of the same bytes by
// hand; the catalog load with 200 connections vs building the records without the overlay.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "bench_dir.h"
#include "domain/connectors/adapters/audio/audio_output.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/action_executor.h"
#include "paired.h"
#include "testing/tls_server.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace pp = nuvra::domain::connectors::provider_pool;
namespace auth = nuvra::domain::connectors::auth;
namespace catalog = nuvra::domain::connectors::catalog;
namespace audio = nuvra::domain::connectors::adapters::audio;

// libcurl may hand over one body in several pieces, so each call appends to the string behind out.
// A piece isn't null-terminated and its length is size * n. Returning that same count tells
// libcurl all of it was taken; any smaller number would end the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The hand-written side of the action ratio. Each call makes its own easy handle and drops it at
// the end, so no connection is carried from one round to the next and every GET pays for its own
// connect and TLS handshake. Any failure aborts the run instead of being timed.
void bare_get(const std::string& url, const std::string& ca_file) {
  std::string body;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Peer verification is left at libcurl's default, which is on, so the loopback server's
  // certificate has to be vouched for by this file or the transfer below fails.
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  // This catches transport and TLS errors only: without CURLOPT_FAILONERROR an HTTP error status
  // still counts as CURLE_OK.
  if (curl_easy_perform(easy) != CURLE_OK) std::abort();
  curl_easy_cleanup(easy);
  // The parse belongs to the timed work, and it also stops the run if the body is not JSON.
  if (!nuvra::json::parse(body)) std::abort();
}

// Writes the connected account that the timed action names. The secret is stored first because the
// registry entry holds only the reference that the store returns; the entry is then added to the
// loaded registry and the whole registry saved.
void store_connection(const std::string& base_url) {
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  auto registry = auth::load_connection_auth_registry(location);
  auth::ConnectionSecretValue secret;
  secret.access_token = "bench-token";
  auto ref = auth::store_connection_secret("app:coda", 1, secret);
  // Both results are checked here, before either is dereferenced below.
  if (!registry || !ref) std::abort();
  auth::ConnectionAuthState state;
  state.instance_id = "app:coda";
  state.connector_id = "coda";
  state.auth_kind = "api-key";
  state.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
  // The same generation the secret was stored under a few lines up; change the two together.
  state.generation = 1;
  state.updated_at = nuvra::now_rfc3339();
  auth::ConnectionAuthSnapshot snapshot;
  snapshot.secret_ref = *ref;
  snapshot.base_url = base_url;
  state.auth = snapshot;
  // Assigning by key replaces an earlier "app:coda" entry and leaves other loaded connections in
  // place for the save.
  registry->connections["app:coda"] = state;
  if (!auth::save_connection_auth_registry(location.path, *registry)) std::abort();
}

// 360 providers like the generated ones: a record, and for a third an app entry and a resource.
void bench_letter(catalog::ConnectorCatalogContribution& c) {
  // The ids run from provider_0 to provider_359. main derives its connection ids from the same
  // numbers, so a change to this count has to be carried into the arithmetic there.
  for (int i = 0; i < 360; ++i) {
    const std::string id = "provider_" + std::to_string(i);
    // A manifest of the generated shape and size.
    const std::string folder = "src/domain/connectors/provider_pool/providers/" + id + "/";
    bj::array generated;
    for (const char* f :
         {"definition.json", "auth.json", "actions.json", "fixtures/selection.json",
          "fixtures/failure.json", "fixtures/readiness.json", "fixtures/response.json"}) {
      generated.emplace_back(folder + f);
    }
    // Odd numbers become oauth2 providers and even ones api_key, 180 of each; the delivery modes
    // in the manifest follow the same split.
    bj::object auth{{"type", i % 2 ? "oauth2" : "api_key"},
                    {"label", "Provider API credential"},
                    {"secret", true}};
    // Only the oauth2 half carries this nested block, so the manifests come in two sizes.
    if (i % 2) {
      auth["oauth"] = bj::object{{"authorizationUrl", "https://auth.example/" + id + "/authorize"},
                                 {"tokenUrl", "https://auth.example/" + id + "/token"},
                                 {"refreshTokenUrl", "https://auth.example/" + id + "/token"},
                                 {"scopes", bj::array{"read", "offline_access"}},
                                 {"scopeSeparator", " "},
                                 {"tokenAuthMethod", "client_secret_post"},
                                 {"tokenRequestFormat", "form"},
                                 {"pkce", "S256"}};
    }
    // Built once per provider and passed to the record and, for every third provider, also to the
    // app entry and the resource. It must therefore stay intact until the end of the loop body;
    // moving it into the record would leave the later two with an empty one.
    bj::object manifest{
        {"providerPool", "nuvra"},
        {"manifestId", "nuvra.provider." + id + ".v1"},
        {"manifestVersion", "0.1.0"},
        {"schemaVersion", 3},
        {"sourceMode", "split"},
        {"generatedFrom", generated},
        {"aliases", bj::array{id, "item", "item list"}},
        {"variants", bj::array()},
        {"docsConnect", "https://docs.example/" + id + "/connect"},
        {"setupGuideUrl", "https://docs.example/" + id + "/setup"},
        {"officialBaseUrl", "https://api.example/" + id},
        {"brandColor", "#12ab34"},
        {"packMetadata", bj::object{{"tier", "commercial_readonly_expansion_v2"},
                                    {"distribution", "bundled"},
                                    {"providerPack", "nuvra_common_apps_v2"}}},
        {"brand", bj::object{{"websiteUrl", "https://www.example/" + id},
                             {"iconUrl", "https://www.example/" + id + "/icon.png"},
                             {"faviconUrl", "https://www.example/" + id + "/favicon.ico"},
                             {"localAsset", "/connection-brands/apps/" + id + ".png"}}},
        {"i18n", bj::object{{"summaryKey", "appConnections.providers." + id + ".summary"},
                            {"authHelpKey", "appConnections.providers." + id + ".authHelp"}}},
        {"auth", auth},
        {"authDelivery",
         bj::object{{"deliveryModes", bj::array{i % 2 ? "byo_oauth" : "api_credential"}},
                    {"defaultMode", i % 2 ? "byo_oauth" : "api_credential"},
                    {"managedOAuth", bj::object{{"availability", "unavailable"},
                                                {"brokerAdapterId", nullptr},
                                                {"supportedCustody", bj::array()}}}}},
        {"connectionConfig",
         bj::array{bj::object{{"key", "baseUrl"},
                              {"type", "url"},
                              {"title", "Base URL"},
                              {"description", "Official or account-specific API base URL."},
                              {"optional", false},
                              {"defaultValue", "https://api.example/" + id},
                              {"order", 1},
                              {"secret", false},
                              {"docSection", "advanced"}}}},
        {"credentialFields",
         bj::array{bj::object{{"key", "apiKey"},
                              {"type", "password"},
                              {"title", "Provider API credential"},
                              {"description", "Least-privilege read-only credential."},
                              {"optional", false},
                              {"order", 2},
                              {"secret", true},
                              {"docSection", "credential"}}}},
        {"providerMaturity", bj::object{{"level", "action_ready"},
                                        {"readyActionIds", bj::array{id + ".item.list"}},
                                        {"blockerCodes", bj::array()},
                                        {"certificationPolicy", "versioned_90d"},
                                        {"manifestFingerprint", nuvra::sha256_hex_of_bytes(id)},
                                        {"certification", nullptr}}},
        {"connectionOwnerId", id}};
    auto record = catalog::new_provider_catalog_record(
        id, "Provider " + id, "d", "Developer", "provider_pool", "not-configured", "api_key",
        {catalog::new_action_descriptor("connection." + id + ".item.list", "item.list", "List",
                                        "provider_pool_readonly", "resource", "item_results",
                                        true)},
        {catalog::new_resource_kind("item", "item", 1)}, {}, {}, {0, 0, 1, std::nullopt},
        {"provider-pool", "read-only"}, {"note"});
    record.metadata_json = manifest;
    c.definitions.push_back(record);
    // Passes i = 0, 3, 6 up to 357, which makes 120 providers with an app entry and a resource.
    // The connections main builds land on exactly these.
    if (i % 3 != 0) continue;
    // The instance id has the form "app:provider_3", the same one main gives its first 120
    // connections.
    c.instances.push_back(catalog::new_connector_app_entry(
        "app:" + id, id, "app_connection", "provider_pool", "Provider " + id, "not-configured",
        "api_key", "Read-only provider-pool connector.", 1, {"item.list"}, {}, {}, manifest));
    // The second argument repeats the app entry's id and ties the resource to it, so the two
    // strings must stay equal.
    c.resources.push_back(catalog::new_connector_resource_entry(
        "provider-pool:" + id + ":item", "app:" + id, id, "item", "item", "not-configured",
        {"item.list"}, "provider-pool://" + id + "/item", manifest));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the TLS server and the other libcurl users, since global initialisation belongs
  // ahead of any other use of the library.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A false result ends the program here with success, before any folder, server or paired
  // measurement is set up.
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  nuvra_bench::BenchDir dir("nuvra-provider-pool-bench");
  // The final 1 overwrites values inherited from the caller's environment. These are set before
  // the migrations and the stores are first used, so that paths derived from them lie in the bench
  // folder.
  setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
  setenv("NUVRA_WORK_ROOT", (dir.path() / "work").c_str(), 1);
  setenv("NUVRA_STANDIN_ROOT", (dir.path() / "standin").c_str(), 1);
  if (!nuvra::wiring::register_all_app_migrations()) std::abort();

  // One action: its registry and vault reads, the request, the projection and the documents.
  std::string body = R"({"items":[)";
  // Twenty items, as many as the bare GET's limit asks for. The comma goes in front of each item
  // but the first, so the array closes without a trailing one.
  for (int i = 0; i < 20; ++i) {
    body += (i ? "," : "") + std::string(R"({"name":"Doc )") + std::to_string(i) +
            R"(","workspace":{"name":"WS"},"browserLink":"https://coda.io/d/)" + std::to_string(i) +
            R"("})";
  }
  body += "]}";
  nuvra::testing::TlsServer tls;
  // The length is computed from the finished body, so the body must not change after this.
  // "Connection: close" ends the connection after each answer, so neither side gains from keeping
  // one open.
  tls.set_answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // Lets the project's own HTTP client accept the loopback certificate; bare_get is given the same
  // file directly.
  nuvra::utils::http_client::use_ca_bundle_for_testing(tls.certificate_file().string());
  std::string base = tls.url();
  // The last character of the URL goes because the path appended for the bare GET brings its own
  // leading slash. This has to happen before the base is stored with the connection.
  base.pop_back();
  store_connection(base);
  pp::ConnectionActionRequest request;
  request.request_id = "bench";
  request.action = "doc.list";
  request.provider_id = "coda";
  // Must be the key store_connection saved under, as this is what links the request to the stored
  // account.
  request.connection_instance_id = "app:coda";
  request.display_name = "Coda";
  request.auth_kind = "api-key";
  const bj::value input = bj::object();
  const std::string ca = tls.certificate_file().string();
  const auto action = bench_paired::paired_ratio(
      [&] {
        // A failed action aborts, so an early error return can't pass for a fast round.
        if (!pp::run_provider_pool_action(request, input)) std::abort();
      },
      [&] { bare_get(base + "/docs?limit=20", ca); }, 15);
  bench_paired::print_ratio("provider-pool action vs bare GET + parse", action);

  // 5 MiB of audio, a different content each call on both sides.
  std::string bytes = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(5 << 20, 'a');
  // One counter serves both sides and never goes back, so a value used by one is not used again by
  // the other: if one writes 1, the next call on either side writes 2. Content that repeated would
  // repeat its digest too.
  std::uint64_t counter = 0;
  const fs::path by_hand = dir.path() / "by-hand";
  fs::create_directories(by_hand);
  const auto store = bench_paired::paired_ratio(
      [&] {
        ++counter;
        // Overwrites bytes 40 to 47, inside the run of 'a' and well past the 16-byte header, so
        // the header and the total size stay the same.
        std::memcpy(bytes.data() + 40, &counter, sizeof counter);
        if (!audio::persist_audio_output(bytes, std::nullopt, "wav")) std::abort();
      },
      [&] {
        ++counter;
        std::memcpy(bytes.data() + 40, &counter, sizeof counter);
        const std::string digest = nuvra::sha256_hex_of_bytes(bytes);
        // The temporary file lies in the same folder as its final name, which keeps the rename
        // within one filesystem, where it is atomic.
        const fs::path staging = by_hand / ("." + digest + ".tmp");
        const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The tests run left to right and stop at the first failure, so nothing is written to a
        // bad descriptor. A short write counts as a failure, and the sync comes before the rename
        // so that the final name never stands for data not yet flushed.
        if (fd < 0 ||
            ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::fsync(fd) != 0) {
          std::abort();
        }
        ::close(fd);
        fs::rename(staging, by_hand / (digest + ".wav"));
      },
      11);
  bench_paired::print_ratio("5 MiB audio output vs hash + write + rename", store);

  // The catalog with 200 connections laid over it.
  catalog::install_provider_pool_letter_builder('b', &bench_letter);
  auth::ConnectionAuthRegistry registry;
  // Multiplying by 3 picks only providers that have an app entry: i = 1 gives provider_3 and i =
  // 119 gives provider_357. From i = 120 the remainder wraps round to provider_0, so 80 providers
  // get a second connection.
  for (int i = 0; i < 200; ++i) {
    const std::string id = "provider_" + std::to_string((i * 3) % 360);
    auth::ConnectionAuthState s;
    // The suffix keeps the second connections apart: i = 120 becomes "app:provider_0:n120".
    // Without it they would overwrite the first ones in the map and leave 120 connections, not
    // 200.
    s.instance_id = i < 120 ? "app:" + id : "app:" + id + ":n" + std::to_string(i);
    s.connector_id = id;
    s.auth_kind = "api-key";
    s.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
    // The snapshot is present but has no secret reference or base URL filled in; no secrets are
    // stored for these connections.
    s.auth = auth::ConnectionAuthSnapshot{};
    registry.connections[s.instance_id] = s;
  }
  // Both sides build the catalog in full on each call, and DoNotOptimize keeps the compiler from
  // discarding the unused results.
  const auto load = bench_paired::paired_ratio(
      [&] { benchmark::DoNotOptimize(catalog::load_provider_pool_catalog(registry)); },
      [&] { benchmark::DoNotOptimize(catalog::build_provider_pool_catalog()); }, 15);
  bench_paired::print_ratio("catalog load, 200 connections vs records", load);
  return 0;
}
