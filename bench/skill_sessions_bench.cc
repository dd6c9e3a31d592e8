// Skills in sessions against plain work on the same files: an unchanged chat catalog refresh
// over 200 published skills against its floor written by hand (below) and against the listing
// alone; the same refresh over 800 skills, as its work grows with them; and a runtime-mode
// projection that finds its cache against one registry load. Every printed ratio is our time
// over the baseline's: lower is better.
//
// The refresh floor, each step with what asks for it:
//   1. the skills folder listed, it, every skill folder and its SKILL.md stat-ed, registry.json
//      read once and all of it hashed with SipHash-1-3 (the fingerprint that tells an
//      unchanged folder, so the reconcile is skipped);
//   2. the same registry bytes parsed (the governance context of the chat surface comes from
//      the registry; the file just read is not read again);
//   3. the company store opened and its live role bindings selected (published revisions
//      without a role are split over the roles bound to their skill);
//   4. the plugin lockfile looked for (plugin skills of an unusable plugin are withdrawn);
//   5. every SKILL.md read and its bytes hashed with SHA-256 (a revision stands for each
//      skill whose content its latest revision does not cover; the catalog entry is built from
//      the same text).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "bench_dir.h"
#include "commands/skills/agent_projection.h"
#include "commands/skills/builtin_sync.h"
#include "commands/skills/chat_catalog/catalog_refresh.h"
#include "commands/skills/skills_registry.h"
#include "paired.h"
#include "platform/override.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "storage_plane/roots.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace skills = nuvra::commands::skills;

constexpr std::size_t kSkills = 200;
constexpr std::size_t kMoreSkills = 800;

// The skill count of the data set in use, which every side checks it saw.
std::size_t g_skills = 0;

// One data set of its own folder; the data folder, work root and HOME point into the last one
// made.
class BenchData {
 public:
  explicit BenchData(std::size_t count) {
    g_skills = count;
    const fs::path& root = root_.path();
    setenv("NUVRA_DATA_DIR", (root / "data").c_str(), 1);
    setenv("NUVRA_WORK_ROOT", (root / "work").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    make_skills(count);
  }

 private:
  // `count` skills installed and published by the user, then left to settle as installed
  // skills have; one refresh and one projection fill the fingerprint and the cache.
  static void make_skills(std::size_t count) {
    const fs::path dir = *skills::ensure_skills_dir();
    skills::SkillsRegistry registry = skills::default_skills_registry();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string id = "skill-" + std::to_string(i);
      fs::create_directories(dir / id);
      std::ofstream(dir / id / "SKILL.md", std::ios::binary)
          << "---\nname: Skill " << i << "\ndescription: A skill for benchmarks\ntags: [a, b]\n"
          << "---\n\n"
          << std::string(900, 'x') << "\n";
      skills::SkillEntry entry;
      entry.id = id;
      entry.name = "Skill " + std::to_string(i);
      entry.description = "A skill for benchmarks";
      entry.path = (dir / id).string();
      entry.source = "local";
      entry.enabled = true;
      entry.has_skill_md = true;
      entry.installed_at = entry.updated_at = nuvra::now_rfc3339();
      registry.skills.push_back(std::move(entry));
    }
    skills::normalize_skill_governance(registry, false);
    const std::size_t drafts = registry.governance_revisions.size();
    for (std::size_t i = 0; i < drafts; ++i) {
      skills::SkillGovernanceRevision published = registry.governance_revisions[i];
      published.status = skills::SkillRevisionStatus::kLegacyLocalPublished;
      published.reviewed_content_digest = published.content_digest;
      published.revision_ref += ":published";
      registry.governance_revisions.push_back(std::move(published));
    }
    if (!skills::save_skills_registry(registry)) std::abort();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (!skills::chat_catalog::refresh_chat_skill_catalog({})) std::abort();
    if (!skills::project_agent_session_skills("nuvra_runtime", "bench", std::nullopt)) {
      std::abort();
    }
  }

  // The program's own built-in skills (found through the source folder) stay out of the count.
  skills::FixedBuiltinProjectFolder no_project_{std::nullopt};
  nuvra::platform::ScopedOverride<skills::BuiltinProjectFolder> no_builtins_{no_project_};
  nuvra_bench::BenchDir root_{"nuvra-sessions-bench"};
};

BenchData& data() {
  static BenchData d(kSkills);
  return d;
}

void catalog_refresh() {
  auto catalog = skills::chat_catalog::refresh_chat_skill_catalog({});
  if (!catalog || catalog->size() != g_skills) std::abort();
  benchmark::DoNotOptimize(catalog);
}

void list_and_stat() {
  std::size_t seen = 0;
  struct ::stat info {};
  for (const fs::directory_entry& e : fs::directory_iterator(skills::skills_component_dir())) {
    if (::stat(e.path().c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        ::stat((e.path() / "SKILL.md").c_str(), &info) == 0) {
      ++seen;
    }
  }
  if (seen != g_skills) std::abort();
}

std::string read_whole_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// SipHash-1-3 under the zero key, from OpenSSL.
std::uint64_t siphash13(std::string_view bytes) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned char key[16] = {};
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  std::size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                         OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  std::uint64_t out = 0;
  std::size_t written = 0;
  if (ctx == nullptr || EVP_MAC_init(ctx, key, sizeof(key), params) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) !=
          1 ||
      EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(&out), &written, sizeof(out)) != 1) {
    std::abort();
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

// The refresh floor of the header.
void refresh_by_hand() {
  const fs::path dir = skills::skills_component_dir();
  std::string fed = dir.native();
  struct ::stat info {};
  if (::stat(dir.c_str(), &info) != 0) std::abort();
  std::size_t seen = 0;
  std::vector<fs::path> folders;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (::stat(e.path().c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        ::stat((e.path() / "SKILL.md").c_str(), &info) == 0) {
      fed += e.path().native();
      ++seen;
      folders.push_back(e.path());
    }
  }
  if (seen != g_skills) std::abort();
  const std::string registry = read_whole_text(skills::skills_registry_file());
  fed += registry;
  benchmark::DoNotOptimize(siphash13(fed));
  boost::system::error_code ec;
  benchmark::DoNotOptimize(boost::json::parse(registry, ec));
  if (ec) std::abort();
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(nuvra::storage_plane::app_db_path().c_str(), &db, SQLITE_OPEN_READWRITE,
                      nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "SELECT DISTINCT skill_id, role_id FROM role_skill_bindings WHERE "
                         "archived_at IS NULL ORDER BY skill_id, role_id",
                         -1, &st, nullptr) != SQLITE_OK) {
    std::abort();
  }
  while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  benchmark::DoNotOptimize(
      ::stat(nuvra::runtime::nuvra_runtime::plugin_lockfile_path().c_str(), &info));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (const fs::path& folder : folders) {
    const std::string text = read_whole_text(folder / "SKILL.md");
    if (text.empty() ||
        EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
      std::abort();
    }
    benchmark::DoNotOptimize(digest);
  }
}

void runtime_projection() {
  auto projected = skills::project_agent_session_skills("nuvra_runtime", "bench", std::nullopt);
  if (!projected || projected->skill_count != g_skills) std::abort();
  benchmark::DoNotOptimize(projected);
}

void registry_load() {
  auto registry = skills::load_skills_registry();
  if (!registry) std::abort();
  benchmark::DoNotOptimize(registry);
}

void BM_UnchangedCatalogRefresh(benchmark::State& state) {
  data();
  for (auto _ : state) catalog_refresh();
}
BENCHMARK(BM_UnchangedCatalogRefresh)->Unit(benchmark::kMillisecond);

void BM_RuntimeProjectionCacheHit(benchmark::State& state) {
  data();
  for (auto _ : state) runtime_projection();
}
BENCHMARK(BM_RuntimeProjectionCacheHit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  data();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  const auto refresh_pairs = [](const char* floor_label, const char* list_label) {
    bench_paired::print_time_ratio(floor_label,
                                   bench_paired::paired_ratio(catalog_refresh, refresh_by_hand, 15,
                                                              std::chrono::milliseconds(200)));
    bench_paired::print_time_ratio(list_label,
                                   bench_paired::paired_ratio(catalog_refresh, list_and_stat, 15,
                                                              std::chrono::milliseconds(200)));
  };
  refresh_pairs("200-skill refresh / its floor by hand (goal <= 2)",
                "200-skill refresh / list+stat");
  bench_paired::print_time_ratio("runtime projection hit / registry load",
                                 bench_paired::paired_ratio(runtime_projection, registry_load, 15,
                                                            std::chrono::milliseconds(200)));
  // The refresh reads every skill: the same pairs at four times the skills show how it grows.
  BenchData more(kMoreSkills);
  refresh_pairs("800-skill refresh / its floor by hand (goal <= 2)",
                "800-skill refresh / list+stat");
  return 0;
}
