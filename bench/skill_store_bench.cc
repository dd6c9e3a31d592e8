// The skill store against plain file work on the same files: a load and save of a 500-skill
// registry against reading registry.json, hashing every SKILL.md and rewriting registry.json
// by hand; and a 50-skill batch install commit against `cp -r` of the same folders.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/skills/install_transactions.h"
#include "commands/skills/skill_governance.h"
#include "commands/skills/skills_registry.h"
#include "paired.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace skills = nuvra::commands::skills;

// make_registry and registry_by_hand both build the names skill-0 to skill-499 from this count, so
// the two sides cover the same files.
constexpr int kRegistrySkills = 500;
constexpr int kBatchSkills = 50;

// Owns a temporary root for all data sets of the run and points the environment into it. The
// separate data folders under the root keep the registry and batch sides from touching each
// other's skills.
class BenchData {
 public:
  BenchData() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real path only after the call.
    std::string pattern = (fs::temp_directory_path() / "nuvra-skills-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    use("data");
    setenv("NUVRA_WORK_ROOT", (root_ / "work").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    // Registered here so that the migrations are in place before make_registry opens the database.
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
  }
  ~BenchData() {
    // With an error code remove_all reports a failure instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Affects only paths looked up afterwards, so a data set has to be chosen before its folder is
  // asked for.
  void use(const std::string& name) { setenv("NUVRA_DATA_DIR", (root_ / name).c_str(), 1); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

BenchData& data() {
  static BenchData d;
  return d;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The id is the only part that varies, so the files are nearly the same size, just under 1 KiB,
// yet each has its own digest.
std::string skill_md(const std::string& id) {
  return "---\nname: " + id + "\ndescription: A skill for benchmarks\ntags: [a, b]\n---\n\n" +
         std::string(900, 'x') + "\n";
}

// 500 installed skills, each published after its install as users' installs are. The files
// are then left to settle, as skills installed earlier have.
void make_registry() {
  // Stands before the early return on purpose: batch_install may have switched to its own folder
  // since the last call, and this switches back even when the registry is already made.
  data().use("registry");
  static bool made = false;
  if (made) return;
  made = true;
  const fs::path dir = *skills::ensure_skills_dir();
  skills::SkillsRegistry registry = skills::default_skills_registry();
  for (int i = 0; i < kRegistrySkills; ++i) {
    const std::string id = "skill-" + std::to_string(i);
    write(dir / id / "SKILL.md", skill_md(id));
    skills::SkillEntry entry;
    entry.id = id;
    entry.name = id;
    entry.description = "A skill for benchmarks";
    entry.path = (dir / id).string();
    entry.source = "git";
    entry.source_url = "https://example.com/skills.git";
    entry.repo_subdir = "skills/" + id;
    entry.enabled = true;
    entry.has_skill_md = true;
    entry.installed_at = entry.updated_at = nuvra::now_rfc3339();
    entry.tags = {"a", "b"};
    registry.skills.push_back(std::move(entry));
  }
  skills::normalize_skill_governance(registry, false);
  // The count is taken before the loop because the loop appends to the same vector; testing
  // against the live size would never end. With n drafts the vector ends with 2n revisions.
  const std::size_t drafts = registry.governance_revisions.size();
  for (std::size_t i = 0; i < drafts; ++i) {
    // A copy, not a reference, as push_back may move the vector's storage.
    skills::SkillGovernanceRevision published = registry.governance_revisions[i];
    published.status = skills::SkillRevisionStatus::kLegacyLocalPublished;
    // The suffix keeps the published revision's reference distinct from that of the draft it was
    // copied from.
    published.revision_ref = published.revision_ref + ":published";
    published.company_role_id = "role-1";
    published.reviewer_ref = "user";
    registry.governance_revisions.push_back(std::move(published));
  }
  // The company store's binding table comes with the migrations of the first open.
  auto db = nuvra::storage::open_app_database();
  if (!db) std::abort();
  if (!skills::save_skills_registry(registry)) std::abort();
  std::this_thread::sleep_for(std::chrono::seconds(3));
}

// Saves what was just loaded without a change, so each round handles the same skills. The data
// folder must still be the one make_registry selected.
void registry_round() {
  auto loaded = skills::load_skills_registry();
  if (!loaded || !skills::save_skills_registry(*loaded)) std::abort();
}

// Does the file work alone: it neither parses the registry nor compares digests, and it writes
// back the very bytes it read.
void registry_by_hand() {
  const fs::path dir = skills::skills_component_dir();
  auto text = nuvra::storage::read_file_if_exists(dir / "registry.json");
  std::string digests;
  for (int i = 0; i < kRegistrySkills; ++i) {
    auto md =
        nuvra::storage::read_file_if_exists(dir / ("skill-" + std::to_string(i)) / "SKILL.md");
    // The outer dereference takes the call's result and the inner one the file's text, so every
    // SKILL.md must exist, as make_registry leaves them.
    digests += nuvra::sha256_hex_of_bytes(**md);
  }
  // Gathering the digests and passing them here keeps the hashing from being optimized away.
  benchmark::DoNotOptimize(digests);
  if (!nuvra::storage::write_file_atomic(dir / "registry.json", **text)) std::abort();
}

// Placed beside the data folders, not inside one, so the clearing in batch_install leaves the
// sources alone. Each skill has a SKILL.md and three references, 50 * 4 = 200 files in all.
fs::path batch_sources() {
  const fs::path root = data().root() / "batch-sources";
  for (int i = 0; i < kBatchSkills; ++i) {
    const std::string id = "b" + std::to_string(i);
    write(root / id / "SKILL.md", skill_md(id));
    for (int f = 0; f < 3; ++f) {
      write(root / id / "references" / ("r" + std::to_string(f) + ".md"), std::string(2048, 'r'));
    }
  }
  return root;
}

void batch_install(const fs::path& sources) {
  data().use("batch");
  const fs::path dir = skills::skills_component_dir();
  std::error_code ec;
  // Every round starts from an empty folder, or the second would install over the first.
  // registry.json lies in this folder too, so it goes as well. copy_by_cp clears its target
  // likewise, so both times include a removal.
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  std::vector<skills::BatchSkillInstall> plan;
  const std::string now = nuvra::now_rfc3339();
  for (int i = 0; i < kBatchSkills; ++i) {
    const std::string id = "b" + std::to_string(i);
    skills::SkillEntry entry;
    entry.id = id;
    entry.name = id;
    entry.path = (dir / id).string();
    entry.source = "git";
    entry.enabled = true;
    entry.installed_at = entry.updated_at = now;
    plan.push_back({id, sources / id, std::move(entry)});
  }
  // Taken before the load and held to the end of the function, so the registry read here is still
  // the current one when the commit works on it. Its success is checked together with the load's
  // below.
  auto lock = skills::lock_skills_registry();
  auto registry = skills::load_skills_registry();
  if (!lock || !registry || !skills::commit_batch_skill_install(dir, plan, *registry)) std::abort();
}

void copy_by_cp(const fs::path& sources) {
  const fs::path target = data().root() / "cp-target";
  std::error_code ec;
  fs::remove_all(target, ec);
  fs::create_directories(target);
  nuvra::platform::SpawnRequest request{.program = "/bin/cp", .args = {"-r"}};
  for (int i = 0; i < kBatchSkills; ++i) {
    request.args.push_back((sources / ("b" + std::to_string(i))).string());
  }
  // With several sources cp takes the last argument as the target, which must be an existing
  // directory. The list is -r, 50 sources and the target, all for one process, so its start is
  // paid once per round.
  request.args.push_back(target.string());
  auto run = nuvra::platform::run_captured(request, std::nullopt);
  if (!run || !run->status.success()) std::abort();
}

void BM_RegistryLoadAndSave(benchmark::State& state) {
  // Outside the timed loop, which keeps the building of the registry and its three-second wait out
  // of the result.
  make_registry();
  for (auto _ : state) registry_round();
}
BENCHMARK(BM_RegistryLoadAndSave)->Unit(benchmark::kMillisecond);

void BM_BatchInstallCommit(benchmark::State& state) {
  const fs::path sources = batch_sources();
  for (auto _ : state) batch_install(sources);
}
BENCHMARK(BM_BatchInstallCommit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Sets the environment and registers the migrations before any benchmark runs.
  data();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // Needed even if the benchmarks already made the registry, since the batch benchmark leaves the
  // data folder set to its own.
  make_registry();
  bench_paired::print_ratio("500-skill registry load+save vs by hand",
                            bench_paired::paired_ratio(registry_round, registry_by_hand, 15,
                                                       std::chrono::milliseconds(200)));
  // The batch pair comes last because batch_install moves the data folder to "batch", where
  // registry_round would not find the 500 skills.
  const fs::path sources = batch_sources();
  bench_paired::print_ratio(
      "50-skill batch commit vs cp -r",
      bench_paired::paired_ratio([&] { batch_install(sources); }, [&] { copy_by_cp(sources); }, 15,
                                 std::chrono::milliseconds(200)));
  return 0;
}
