// Confirming a practice against the same file work by hand: `practice_confirm` of a project
// practice (checks, SKILL.md, registry entry with review and scope revision, published file,
// audit) against writing SKILL.md and the published file through a temporary file and a
// rename, appending the entry to registry.json and saving it, and deleting the draft. Each call
// of either side first lays down its draft file the same way.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/skills/practices/practice_store.h"
#include "commands/skills/practices/publish/practice_commands.h"
#include "commands/skills/practices/publish/practice_publish.h"
#include "commands/skills/skills_registry.h"
#include "domain/company/company_service.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace practices = nuvra::commands::skills::practices;
namespace skills = nuvra::commands::skills;

// Times publishing a practice draft through confirm_practice against the same file writes done by
// hand. A single BenchData, reached through data(), sets the environment to a temporary root and
// creates the database, company, project and skills folder. Each round takes a newly numbered
// draft from next_draft, writes it to disk and publishes it. The registry gains one entry a call,
// so reset_registry clears it between measurements. data() has to come before reset_registry,
// since the folders to delete are found through the environment.
class BenchData {
 public:
  // The steps depend on each other: the environment comes before the migrations, the company needs
  // the tenant's ids, and the project needs the company's id. Any failure aborts, so a built
  // object is a complete one.
  BenchData() {
    std::string pattern = (fs::temp_directory_path() / "nuvra-practice-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    setenv("NUVRA_DATA_DIR", (root_ / "data").c_str(), 1);
    setenv("NUVRA_WORK_ROOT", (root_ / "work").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    // Goes with the kEnglish that confirm_by_hand passes when it renders SKILL.md.
    setenv("NUVRA_LOCALE", "en_US.UTF-8", 1);
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    auto tenant = nuvra::domain::company::resolve_local_tenant_context();
    if (!tenant) std::abort();
    auto company =
        nuvra::domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    if (!company) std::abort();
    auto project = nuvra::domain::company::ensure_default_project(
        tenant->tenant_id, company->id, tenant->owner_user_id);
    if (!project) std::abort();
    project_ = project->id;
    if (!skills::ensure_skills_dir()) std::abort();
  }
  // Runs at exit, because the object is a static in data(). The error_code overload keeps a file
  // system error from being thrown out of the destructor.
  ~BenchData() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  const std::string& project() const { return project_; }

 private:
  fs::path root_;
  std::string project_;
};

BenchData& data() {
  static BenchData d;
  return d;
}

// Counts drafts for both sides and is not set back by reset_registry, so ids and titles stay
// unique for the whole run.
int serial = 0;

practices::PracticeDraft next_draft() {
  practices::PracticeDraft d;
  // Increments serial before the title reads it, so both carry the same number: "pd-bench-5" goes
  // with "Check links 5".
  d.id = fmt::format("pd-bench-{}", ++serial);
  d.scope = {practices::PracticeScopeKind::kProject, data().project()};
  d.session_id = "s";
  d.turn_id = "t";
  d.title = fmt::format("Check links {}", serial);
  d.when = "before a report goes out";
  d.steps = {"open each link", "fix the broken ones"};
  d.checks = {"no link answers 404"};
  d.evidence = {"m1"};
  d.evidence_days = {"2026-03-01"};
  d.created_at = nuvra::now_rfc3339();
  return d;
}

// confirm_practice gets just the draft's id, so the file has to lie under the name made from that
// id.
fs::path draft_file(const practices::PracticeDraft& d) {
  return practices::practice_drafts_dir() / (d.id + ".json");
}

// Failure aborts after printing the error, so the result is true whenever the function returns;
// the bool is there for time_checked.
bool confirm_round() {
  const practices::PracticeDraft d = next_draft();
  if (!practices::write_practice_draft(draft_file(d), d)) std::abort();
  auto published = practices::publish::confirm_practice(d.id, std::nullopt);
  if (!published) {
    std::fprintf(stderr, "%s\n", published.error().text().c_str());
    std::abort();
  }
  return true;
}

bool confirm_by_hand() {
  const practices::PracticeDraft d = next_draft();
  if (!practices::write_practice_draft(draft_file(d), d)) std::abort();
  // next_draft has already advanced serial, so this is the draft's own number, padded to seven
  // digits: 42 gives "practice-hand0000042".
  const std::string id = fmt::format("practice-hand{:07}", serial);
  const fs::path skills_dir = skills::skills_component_dir();
  const practices::PracticeFields fields{d.title, d.when, d.steps, d.checks, d.evidence, {}};
  fs::create_directories(skills_dir / id);
  if (!nuvra::storage::write_file_atomic(
          skills_dir / id / "SKILL.md",
          practices::publish::render_practice_skill_md(id, fields,
                                                       practices::publish::PracticeLanguage::kEnglish))) {
    std::abort();
  }
  auto text = nuvra::storage::read_file_if_exists(skills_dir / "registry.json");
  // text tells whether the read worked and *text whether there was a file; **text is its contents.
  // Without them the entry goes into a default registry.
  bj::value registry = text && *text ? *nuvra::json::parse(**text)
                                     : nuvra::to_json_value(skills::default_skills_registry());
  skills::SkillEntry entry;
  entry.id = entry.name = id;
  entry.path = (skills_dir / id).string();
  // emplace returns a reference to the new category string, so source receives "practice" as well.
  entry.source = entry.category.emplace("practice");
  entry.tags = {"practice"};
  entry.enabled = entry.has_skill_md = true;
  entry.installed_at = entry.updated_at = nuvra::now_rfc3339();
  // The whole registry is parsed, extended and written again for one entry, so a call costs more
  // as the registry grows.
  registry.as_object()["skills"].as_array().push_back(nuvra::to_json_value(entry));
  if (!nuvra::storage::write_file_atomic(skills_dir / "registry.json",
                                         nuvra::json::write(registry, nuvra::json::Style::kPretty))) {
    std::abort();
  }
  practices::PublishedPractice p{id,        d.scope,    d.title,    d.when,
                                 d.steps,   d.checks,   d.evidence, {},
                                 d.evidence_days, nuvra::now_rfc3339(), "ref"};
  if (!practices::write_published_practice(practices::published_practices_dir() / (id + ".json"),
                                           p)) {
    std::abort();
  }
  // The draft goes last, once the published file is in place; an abort in an earlier step leaves
  // it on disk.
  std::error_code ec;
  fs::remove(draft_file(d), ec);
  return true;
}

// Both sides grow the registry by one skill a call; each round starts from an empty one so
// that the registry each side saves is of the same size.
void reset_registry() {
  const fs::path dir = skills::skills_component_dir();
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove_all(practices::practices_dir(), ec);
  // remove_all took the folder itself as well, so it must be made again before the next round
  // writes into it.
  if (!skills::ensure_skills_dir()) std::abort();
}

void BM_PracticeConfirm(benchmark::State& state) {
  // Must come before reset_registry: without the temporary environment, the removal would be aimed
  // at whatever folders the process inherited.
  data();
  reset_registry();
  bench_paired::time_checked(state, confirm_round);
}
// A fixed count gives both benchmarks the same growth, 50 entries from a cleared registry. Counts
// chosen by the library could differ and make the average registry size differ too.
BENCHMARK(BM_PracticeConfirm)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_PracticeConfirmByHand(benchmark::State& state) {
  data();
  reset_registry();
  bench_paired::time_checked(state, confirm_by_hand);
}
BENCHMARK(BM_PracticeConfirmByHand)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // Needed even after the benchmarks, because a filter may have skipped those that would have
  // built the data.
  data();
  bench_paired::print_ratio("practice_confirm vs by hand",
                            bench_paired::paired_ratio_between(confirm_round, confirm_by_hand,
                                                               reset_registry, 15));
  return 0;
}
