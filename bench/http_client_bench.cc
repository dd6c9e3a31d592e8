// Many small requests through the HTTP client against a bare libcurl easy handle per request
// (what each caller did before): over TLS to a loopback server, where the client checks every
// peer against the process's one CA store and libcurl reads the CA bundle for each connection;
// and over plain HTTP, where both do the same work.
#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "paired.h"
#include "testing/fake_model_server.h"
#include "testing/tls_server.h"
#include "utils/http_client/http_client.h"

namespace {

namespace hc = nuvra::utils::http_client;
namespace fs = std::filesystem;

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void bare_curl(const std::string& url, const std::string* ca_file) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  if (ca_file != nullptr) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file->c_str());
  if (curl_easy_perform(easy) != CURLE_OK) std::abort();
  curl_easy_cleanup(easy);
}

void ours(const std::string& url) {
  hc::HttpReply reply = hc::fetch({.url = url});
  if (reply.failure || reply.status != 200) std::abort();
}

// The system's bundle with the test server's certificate added: a bundle of the usual size.
fs::path full_bundle(const nuvra::testing::TlsServer& server) {
  char* system = nullptr;
  CURL* probe = curl_easy_init();
  curl_easy_getinfo(probe, CURLINFO_CAINFO, &system);
  const fs::path bundle = fs::temp_directory_path() / "nuvra-http-client-bench-bundle.pem";
  std::ofstream out(bundle, std::ios::binary);
  out << std::ifstream(system, std::ios::binary).rdbuf() << "\n"
      << std::ifstream(server.certificate_file(), std::ios::binary).rdbuf();
  curl_easy_cleanup(probe);
  return bundle;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;

  nuvra::testing::TlsServer tls;
  const std::string bundle = full_bundle(tls).string();
  hc::use_ca_bundle_for_testing(bundle);
  const std::string https = tls.url();
  const auto secure =
      bench_paired::paired_ratio([&] { ours(https); }, [&] { bare_curl(https, &bundle); }, 15);
  bench_paired::print_ratio("HTTPS request vs bare libcurl", secure);

  nuvra::testing::FakeModelServer plain_server;
  nuvra::testing::FakeModelReply reply;
  reply.content_type = "text/plain";
  reply.pieces = {"ok"};
  plain_server.push(reply);
  const std::string http = "http://127.0.0.1:" + std::to_string(plain_server.port()) + "/";
  const auto plain =
      bench_paired::paired_ratio([&] { ours(http); }, [&] { bare_curl(http, nullptr); }, 15);
  bench_paired::print_ratio("HTTP request vs bare libcurl", plain);
  std::error_code ignored;
  fs::remove(bundle, ignored);
  return 0;
}
