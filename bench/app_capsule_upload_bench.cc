// Deploying a 200-file folder to a loopback Vercel (digests, the create that names every file
// missing, the uploads and the second create) against a bare libcurl POST of the same bytes
// per file, one after another, side by side in the same run.
#include <curl/curl.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "domain/app_capsules/vercel_client.h"
#include "paired.h"
#include "testing/fake_model_server.h"

namespace {

namespace fs = std::filesystem;
namespace ac = nuvra::domain::app_capsules;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;
using nuvra::testing::RecordedModelRequest;

FakeModelReply reply(int status, std::string body) {
  FakeModelReply r;
  r.status = status;
  r.content_type = "application/json";
  r.pieces = {std::move(body)};
  return r;
}

// 200 files of 4 KiB each.
const fs::path& tree() {
  static nuvra_bench::BenchDir dir("app-capsule-upload-bench");
  static const bool made = [] {
    for (int f = 0; f < 200; ++f) {
      std::ofstream(dir.path() / fmt::format("asset{}.js", f))
          << std::string(4096, 'a' + f % 26) << f;
    }
    return true;
  }();
  (void)made;
  return dir.path();
}

FakeModelServer& server() {
  static FakeModelServer* s = [] {
    auto* created = new FakeModelServer();
    // Every first create asks for all files, every second one succeeds at once.
    created->respond_with(
        [n = std::make_shared<std::atomic<long>>(0)](const RecordedModelRequest& r) {
          if (r.target.starts_with("/v2/files")) return reply(200, "{}");
          if ((*n)++ % 2 == 0) return reply(400, R"({"error":{"code":"missing_files"}})");
          return reply(200, R"({"url":"bench.vercel.app","readyState":"READY"})");
        });
    return created;
  }();
  return *s;
}

std::string base() { return "http://127.0.0.1:" + std::to_string(server().port()); }

bool ours() {
  ac::AppCapsuleManifest m;
  m.capsule_id = "cap_bench";
  m.title = "Bench";
  m.source_kind = "static_dir";
  m.source_path = tree().string();
  ac::AppCapsulePublishProviderApiInput input;
  input.capsule_id = m.capsule_id;
  input.provider_team_id = "team";
  auto got = ac::deploy_app_capsule_to_vercel(m, {}, input);
  return got.has_value();
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

bool bare_curl() {
  const std::string url = base() + "/v2/files";
  for (const auto& entry : fs::directory_iterator(tree())) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(bytes.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    const bool ok = curl_easy_perform(easy) == CURLE_OK;
    curl_easy_cleanup(easy);
    if (!ok) return false;
  }
  return true;
}

void BM_VercelDeploy200Files(benchmark::State& state) {
  for (auto _ : state) {
    if (!ours()) {
      state.SkipWithError("deploy failed");
      break;
    }
  }
}
BENCHMARK(BM_VercelDeploy200Files)->UseRealTime();

void BM_BareCurlPost200Files(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bare_curl());
}
BENCHMARK(BM_BareCurlPost200Files)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  setenv("VERCEL_API_BASE_URL", base().c_str(), 1);
  setenv("VERCEL_TOKEN", "bench-token", 1);
  if (!ours()) {
    std::fprintf(stderr, "the deployment to the bench server failed\n");
    return 1;
  }
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  bench_bare::print_overhead(
      "digest + upload of 200 files vs a bare curl POST of each",
      bench_paired::paired_ratio([&] { failed |= !ours(); }, [&] { failed |= !bare_curl(); }, 11,
                                 std::chrono::milliseconds(300)));
  return failed ? 1 : 0;
}
