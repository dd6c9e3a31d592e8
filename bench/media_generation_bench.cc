// generate_media_artifact_v2's road up to the insert, its provider refusing at once, against
// the same work issued by hand on the same schema: the configuration read, the row inserted
// under a recovery owner and the lease released.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bench_dir.h"
#include "commands/capability_runtime/media_generation_submission.h"
#include "commands/capability_runtime/media_submission.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/data_dir.h"
#include "utils/ids.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = nuvra::domain::workflow_capabilities;
namespace cr = nuvra::commands::capability_runtime;

// Fails without any network traffic, so the timing covers the road up to the provider. The text
// "refused" is what the benchmark later looks for.
class RefusingAdapters : public cr::MediaProviderAdapters {
 public:
  std::expected<cr::ProviderOutcome, cr::ProviderError> submit_media_to_provider(
      const cr::ProviderSubmitCall&, bj::array&) const override {
    return std::unexpected(cr::ProviderError{"provider_bad_request", "refused", 400});
  }
};

struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-media-generation-bench"};
  nuvra::storage::Connection db;
  RefusingAdapters adapters;
  fs::path config;
  fs::path workspace;
  Setup() {
    ::setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
    ::setenv("NUVRA_STANDIN_ROOT", (dir.path() / "standin").c_str(), 1);
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    // Must come before the database is opened, so that the connection finds the schema in place.
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    auto c = nuvra::storage::open_app_database();
    if (!c) std::abort();
    db = std::move(*c);
    // The path is derived after NUVRA_DATA_DIR is set, and the baseline reads this same file.
    config = nuvra::storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json";
    fs::create_directories(config.parent_path());
    // The unnamed stream closes at the end of the statement, so the text is on file before
    // anything reads it. The loopback address is not contacted, as the installed adapter refuses
    // first.
    std::ofstream(config) << R"({"models":{"providers":{"openai-image":{"baseUrl":)"
                             R"("http://127.0.0.1:9/v1","apiKey":"k","models":[{"id":"gpt-image-1"}]}}}})";
    workspace = dir.path() / "workspace";
    fs::create_directories(workspace);
    // Hands over a pointer to a member, so this Setup must outlive the submissions; setup()
    // allocates it once and does not free it.
    cr::install_media_provider_adapters(&adapters);
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_GenerateMediaArtifactV2(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    // Built anew in each iteration because validation takes it by move, and the submission in turn
    // takes both halves of the validated pair.
    cr::GenerateMediaArtifactRequestV2 request{
        .capability_id = "image.generate", .profile_id = "text-to-image", .prompt = "a lighthouse"};
    request.cwd = s.workspace.string();
    auto admitted = cr::validate_media_generation_request(std::move(request));
    if (!admitted) state.SkipWithError("refused");
    auto record = cr::submit_media_generation_request(std::move(admitted->first),
                                                      std::move(admitted->second), std::nullopt,
                                                      true);
    // Here an error is the expected result. Checking its text shows that the call got as far as
    // the adapter; a failure earlier on the road would carry other words and would not be counted
    // as a normal pass.
    if (record || record.error().text() != "refused") state.SkipWithError("unexpected outcome");
  }
}
BENCHMARK(BM_GenerateMediaArtifactV2)->Unit(benchmark::kMicrosecond);

void BM_SameWorkByHand(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    // The file is read and parsed again in each iteration, so the configuration read is part of
    // the baseline's cost.
    std::ifstream in(s.config);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    benchmark::DoNotOptimize(bj::parse(text));
    // Opened inside the loop, so the cost of getting a connection is counted too.
    auto db = nuvra::storage::open_app_database();
    if (!db) state.SkipWithError("open");
    wc::MediaJobRecord job;
    // A new id for each iteration keeps the insert from colliding with rows that earlier
    // iterations left in the table.
    job.id = "media-job-" + nuvra::new_uuid_v4();
    job.capability_id = "image.generate";
    job.kind = "image";
    job.status = "running";
    job.display_state = "running";
    job.prompt = "a lighthouse";
    // The insert stores this owner with the row, and the release names the same id and owner. A
    // different owner here would not match the lease.
    const std::string owner = nuvra::new_uuid_v4();
    if (!wc::insert_media_job(*db, job, owner)) state.SkipWithError("insert");
    if (!wc::release_media_job_recovery_lease(*db, wc::MediaJobRecoveryLease{job.id, owner})) {
      state.SkipWithError("release");
    }
  }
}
BENCHMARK(BM_SameWorkByHand)->Unit(benchmark::kMicrosecond);

}  // namespace
