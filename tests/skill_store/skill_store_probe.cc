// A worker for the skill store's process tests, on the data directory of NUVRA_DATA_DIR:
//   batch <source root> <count>                 commits skills s0..s<count-1> as one batch
//   local <source root> <prefix> <count> <go>   installs <prefix>0.. from folders, one thread each
//   git <url> <revision> <prefix> <count> <go>  batch-installs <prefix>0.. from git, one thread
//   each
//   save <skill id> <text a> <text b>           saves SKILL.md as a, b, a, ... until killed
//   template <archive> <id>                     installs template <id> from a local archive
//   govern <project> <organization> <go> <id>...  publishes each skill to the project, then
//                                                promotes it to the organization, one thread each
//   revoke <reviewer> <go> <id>=<ref>...           revokes each revision, one thread each
// The threaded modes start together once the file <go> exists. Exit 0 when all succeeded.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commands/skills/blocking_commands/git_installs.h"
#include "commands/skills/blocking_commands/install_sources.h"
#include "commands/skills/blocking_commands/template_install.h"
#include "commands/skills/install_transactions.h"
#include "commands/skills/skill_editing.h"
#include "commands/skills/skill_governance.h"
#include "commands/skills/skills_registry.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace fs = std::filesystem;
namespace skills = nuvra::commands::skills;
namespace blocking = nuvra::commands::skills::blocking_commands;

namespace {

int batch(const fs::path& source, int count) {
  auto dir = skills::ensure_skills_dir();
  if (!dir) return 2;
  std::vector<skills::BatchSkillInstall> plan;
  for (int i = 0; i < count; ++i) {
    const std::string id = "s" + std::to_string(i);
    skills::SkillEntry entry;
    entry.id = id;
    entry.name = id;
    entry.path = (*dir / id).string();
    entry.source = "git";
    entry.enabled = true;
    entry.installed_at = entry.updated_at = nuvra::now_rfc3339();
    plan.push_back({id, source / id, entry});
  }
  auto lock = skills::lock_skills_registry();
  if (!lock) return 2;
  auto registry = skills::load_skills_registry();
  if (!registry) return 2;
  if (auto done = skills::commit_batch_skill_install(*dir, plan, *registry); !done) {
    std::fprintf(stderr, "%s\n", done.error().text().c_str());
    return 1;
  }
  std::puts("committed");
  return 0;
}

template <class Body>
int threaded(int count, const fs::path& go, Body body) {
  while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::vector<std::thread> threads;
  std::vector<int> failed(static_cast<std::size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] { failed[static_cast<std::size_t>(i)] = body(i) ? 0 : 1; });
  }
  for (auto& thread : threads) thread.join();
  for (int f : failed) {
    if (f) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!nuvra::wiring::register_all_app_migrations()) return 2;
  if (args.size() == 3 && args[0] == "batch") return batch(args[1], std::stoi(args[2]));
  if (args.size() == 5 && args[0] == "local") {
    return threaded(std::stoi(args[3]), args[4], [&](int i) {
      const std::string id = args[2] + std::to_string(i);
      auto installed = blocking::install_skill_from_local((fs::path(args[1]) / id).string(), id);
      if (!installed) std::fprintf(stderr, "%s\n", installed.error().text().c_str());
      return static_cast<bool>(installed);
    });
  }
  if (args.size() == 6 && args[0] == "git") {
    return threaded(std::stoi(args[4]), args[5], [&](int i) {
      const std::string id = args[3] + std::to_string(i);
      auto installed =
          blocking::install_skills_from_git({args[1], std::nullopt, args[2], {{id, id}}});
      if (!installed) std::fprintf(stderr, "%s\n", installed.error().text().c_str());
      return static_cast<bool>(installed);
    });
  }
  if (args.size() == 4 && args[0] == "save") {
    for (std::size_t round = 0;; ++round) {
      auto saved = skills::save_skill_md(args[1], round % 2 == 0 ? args[2] : args[3]);
      if (!saved) {
        std::fprintf(stderr, "%s\n", saved.error().text().c_str());
        return 1;
      }
    }
  }
  if (args.size() == 3 && args[0] == "template") {
    skills::SkillTemplate t;
    t.id = t.name = args[2];
    t.archive_url = args[1];
    auto installed = blocking::resolve_skill_template(nullptr, t, args[2]);
    if (!installed) std::fprintf(stderr, "%s\n", installed.error().text().c_str());
    return installed ? 0 : 1;
  }
  if (args.size() >= 5 && args[0] == "govern") {
    const std::vector<std::string> ids(args.begin() + 4, args.end());
    return threaded(static_cast<int>(ids.size()), args[3], [&](int i) {
      const std::string& id = ids[static_cast<std::size_t>(i)];
      auto published = skills::publish_skill_revision({id, args[1], std::nullopt});
      if (!published) {
        std::fprintf(stderr, "publish %s: %s\n", id.c_str(), published.error().text().c_str());
        return false;
      }
      auto promoted = skills::promote_organization_skill_revision({id, args[1], args[2]});
      if (!promoted) {
        std::fprintf(stderr, "promote %s: %s\n", id.c_str(), promoted.error().text().c_str());
        return false;
      }
      return true;
    });
  }
  if (args.size() >= 4 && args[0] == "revoke") {
    const std::vector<std::string> pairs(args.begin() + 3, args.end());
    return threaded(static_cast<int>(pairs.size()), args[2], [&](int i) {
      const std::string& pair = pairs[static_cast<std::size_t>(i)];
      const std::size_t eq = pair.find('=');
      auto revoked = skills::revoke_skill_revision(
          {pair.substr(0, eq), pair.substr(eq + 1), args[1], std::nullopt});
      if (!revoked) {
        std::fprintf(stderr, "revoke %s: %s\n", pair.c_str(), revoked.error().text().c_str());
      }
      return static_cast<bool>(revoked);
    });
  }
  std::fprintf(stderr,
               "usage: skill_store_probe batch|local|git|save|template|govern|revoke ...\n");
  return 2;
}
