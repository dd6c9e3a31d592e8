// Skills in sessions against plain file work on the same files: an unchanged chat catalog
// refresh over 200 published skills against the file work it must do (listing the skill
// folders and stat-ing each with its SKILL.md, reading the registry file for the fingerprint
// and for the catalog, and reading every SKILL.md for the catalog), and against the listing
// alone; the same refresh over 800 skills, as its work grows with them; and a runtime-mode
// projection that finds its cache against one registry load. Every printed ratio is our time
// over the baseline's: lower is better.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "bench_dir.h"
#include "commands/skills/agent_projection.h"
#include "commands/skills/builtin_sync.h"
#include "commands/skills/chat_catalog/catalog_refresh.h"
#include "commands/skills/skills_registry.h"
#include "paired.h"
#include "platform/override.h"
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

std::size_t read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  benchmark::DoNotOptimize(text.data());
  return text.size();
}

// The file work an unchanged refresh cannot skip: the fingerprint's listing and stats and its
// read of the whole registry file, then the catalog build's read of the registry and of every
// skill's SKILL.md.
void list_stat_and_read() {
  list_and_stat();
  const fs::path registry = skills::skills_registry_file();
  std::size_t bytes = read_whole(registry) + read_whole(registry);
  for (const fs::directory_entry& e : fs::directory_iterator(skills::skills_component_dir())) {
    bytes += read_whole(e.path() / "SKILL.md");
  }
  if (bytes == 0) std::abort();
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
    bench_paired::print_time_ratio(
        floor_label, bench_paired::paired_ratio(catalog_refresh, list_stat_and_read, 15,
                                                std::chrono::milliseconds(200)));
    bench_paired::print_time_ratio(list_label,
                                   bench_paired::paired_ratio(catalog_refresh, list_and_stat, 15,
                                                              std::chrono::milliseconds(200)));
  };
  refresh_pairs("200-skill refresh / list+stat+reads (goal <= 2)", "200-skill refresh / list+stat");
  bench_paired::print_time_ratio("runtime projection hit / registry load",
                                 bench_paired::paired_ratio(runtime_projection, registry_load, 15,
                                                            std::chrono::milliseconds(200)));
  // The refresh reads every skill: the same pairs at four times the skills show how it grows.
  BenchData more(kMoreSkills);
  refresh_pairs("800-skill refresh / list+stat+reads (goal <= 2)", "800-skill refresh / list+stat");
  return 0;
}
