// Test support of the skill store: a data directory with app.db migrations registered, skill
// folders written from text, the role binding table of the company store, the read-only
// switch, and small file helpers.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "commands/skills/builtin_sync.h"
#include "commands/skills/skills_registry.h"
#include "platform/override.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "testing/commands/command_cases.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::skills::testing {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces earlier content. Binary mode keeps the bytes as
// given, and the stream closes on return, so a reader that follows sees the whole text.
inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as empty text, the same as an empty file, so a test that
// cares about the difference must check that the file exists.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mode is set after the write because a newly made file has no execute bit, and the script
// could not be started directly without it.
inline void write_script(const fs::path& path, std::string_view text) {
  write_text(path, text);
  ::chmod(path.c_str(), 0755);
}

// Runs the real git in `dir` with a neutral identity; its output without the final line feed.
inline std::string test_git(const std::vector<std::string>& args, const fs::path& dir) {
  platform::SpawnRequest request{.program = "/usr/bin/git", .args = args};
  request.cwd = dir;
  // Keeps the developer's own git settings, such as commit signing or hooks, from changing the
  // result.
  request.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  // Git refuses to commit without an identity; author and committer are both given here because
  // the global settings are switched off.
  request.env["GIT_AUTHOR_NAME"] = request.env["GIT_COMMITTER_NAME"] = "t";
  request.env["GIT_AUTHOR_EMAIL"] = request.env["GIT_COMMITTER_EMAIL"] = "t@example.com";
  auto run = platform::run_captured(request, std::nullopt);
  // A failure is recorded but does not stop the test: the caller gets whatever git printed, or
  // empty text if it could not be started.
  EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
  std::string out = run ? run->out : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A SKILL.md with a front matter naming the skill.
inline std::string skill_md(std::string_view name, std::string_view description = "Does things") {
  // Name and description go in unescaped, so a line feed in either would break the front matter.
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\n---\n\n# " + std::string(name) + "\n";
}

// The folder and the name are independent, so a test can place a skill whose folder differs from
// its declared name.
inline void write_skill(const fs::path& folder, std::string_view name,
                        std::string_view description = "Does things") {
  write_text(folder / "SKILL.md", skill_md(name, description));
}

// Each test gets its own data directory, home and temporary folder, and the built-in project
// folder is overridden for as long as the test runs.
class SkillStoreTest : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    // The base goes first because temp_path() and env_, used below, belong to it.
    CommandTest::SetUp();
    storage_plane::reset_caches_for_testing();
    // Has to come before a test opens the database, since the helpers below insert into tables
    // that the migrations create. On failure the rest of the setup and the test body are skipped,
    // but TearDown still runs.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    env_.set("HOME", (temp_path() / "home").string());
    env_.set("PATH", "/usr/bin:/bin");
    // Created before TMPDIR names it, because programs expect that folder to exist. The home
    // folder is only named, not created.
    fs::create_directories(temp_path() / "tmp");
    env_.set("TMPDIR", (temp_path() / "tmp").string());
    // The program's own built-in skills stay out of every test unless it places some.
    project_override_ =
        std::make_unique<platform::ScopedOverride<BuiltinProjectFolder>>(no_project_);
  }
  void TearDown() override {
    // Lifted before the base tears down; resetting is harmless if SetUp stopped before the
    // override was made.
    project_override_.reset();
    CommandTest::TearDown();
  }

  fs::path skills_dir() const { return data_dir() / "components" / "skills"; }
  fs::path registry_path() const { return skills_dir() / "registry.json"; }

  // Opens the database anew for each call and accepts several statements separated by semicolons.
  // It returns void because the fatal assertions require it.
  void exec(std::string_view sql) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto done = db->exec(sql);
    ASSERT_TRUE(done) << done.error().text() << "\n" << sql;
  }

  // The company store's binding table comes with the migrations; a binding needs its role,
  // company and tenant, made here under fixed ids so tests can name them.
  void create_role_bindings_table() {
    // Parents come before children: the company refers to the tenant and the user. Repeated calls
    // change nothing, as rows that exist are ignored.
    exec(
        "INSERT OR IGNORE INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES "
        "('t1', 't1', 'T', 'local_single_user', '2025', '2025');"
        "INSERT OR IGNORE INTO users (id, tenant_id, display_name, role_kind, created_at, "
        "updated_at) VALUES ('u1', 't1', 'U', 'owner', '2025', '2025');"
        "INSERT OR IGNORE INTO companies (id, tenant_id, slug, name, status, created_by, "
        "updated_by, created_at, updated_at) VALUES ('c1', 't1', 'c1', 'C', 'active', 'u1', "
        "'u1', '2025', '2025')");
  }
  // Needs create_role_bindings_table first, for the tenant and company it refers to. The role text
  // serves as id, slug and title, and a role that exists is reused, so one role can take several
  // bindings. Texts are placed between single quotes as they are and must not contain one.
  void bind_role(std::string_view id, std::string_view role, std::string_view skill,
                 bool archived = false) {
    const std::string r(role);
    exec(
        "INSERT OR IGNORE INTO company_roles (id, tenant_id, company_id, slug, title, "
        "headcount_mode, status, created_by, updated_by, created_at, updated_at) VALUES ('" +
        r + "', 't1', 'c1', '" + r + "', '" + r + "', 'single', 'active', 'u1', 'u1', '2025', '2025')");
    // No "OR IGNORE" here: a binding that conflicts with an existing one fails the test instead of
    // vanishing. A live binding has NULL in archived_at.
    exec(
        "INSERT INTO role_skill_bindings (id, tenant_id, company_id, role_id, skill_id, "
        "created_at, updated_at, archived_at) VALUES ('" +
        std::string(id) + "', 't1', 'c1', '" + r + "', '" + std::string(skill) +
        "', '2025', '2025', " + (archived ? "'2025-01-01'" : "NULL") + ")");
  }

  void set_read_only(bool read_only) {
    write_text(storage::state_system_mode_path(),
               read_only ? "{\"readOnly\":true}" : "{\"readOnly\":false}");
    // Confirms that the guard sees the new file at once, so a later refusal or success can be put
    // down to the switch.
    ASSERT_EQ(storage::system_mode_is_read_only(), read_only);
  }

  // Declared before the override built from it, so it is destroyed after it.
  FixedBuiltinProjectFolder no_project_{std::nullopt};
  std::unique_ptr<platform::ScopedOverride<BuiltinProjectFolder>> project_override_;

  // Skill folders entered in the registry (source "local") and published by the user, as an
  // install does: each gets its draft and a legacy local publication of it.
  struct PublishedSkill {
    std::string id;
    std::string name;
    std::string description = "Does things";
    bool enabled = true;
    // False leaves the skill with its draft only.
    bool publish = true;
  };
  // Works in two saves: the first enters the skills, the reload brings back the registry with
  // their draft revisions, and the second save adds a published revision for each wanted draft.
  // Skills already in the registry but not in the list keep their state.
  void install_published(const std::vector<PublishedSkill>& skills) {
    auto loaded = load_skills_registry();
    ASSERT_TRUE(loaded) << loaded.error().text();
    SkillsRegistry registry = *loaded;
    for (const PublishedSkill& s : skills) {
      write_skill(skills_dir() / s.id, s.name, s.description);
      SkillEntry e;
      e.id = s.id;
      e.name = s.name;
      e.description = s.description;
      e.path = (skills_dir() / s.id).string();
      e.source = "local";
      e.enabled = s.enabled;
      e.has_skill_md = true;
      e.installed_at = e.updated_at = "2026-01-01T00:00:00+00:00";
      registry.skills.push_back(std::move(e));
    }
    ASSERT_TRUE(save_skills_registry(registry));
    registry = load();
    // A copy, because the loop appends to the registry's own list; iterating that list would break
    // when it grows.
    const std::vector<SkillGovernanceRevision> revisions = registry.governance_revisions;
    for (SkillGovernanceRevision r : revisions) {
      const bool wanted = std::any_of(skills.begin(), skills.end(), [&](const PublishedSkill& s) {
        return s.id == r.skill_id && s.publish;
      });
      // Only drafts are published, so revisions with another status are not duplicated.
      if (!wanted || r.status != SkillRevisionStatus::kDraft) continue;
      r.status = SkillRevisionStatus::kLegacyLocalPublished;
      // The reviewed digest equals the content digest, which marks exactly this content as the
      // reviewed one.
      r.reviewed_content_digest = r.content_digest;
      // Must precede the suffix: a draft "r1" gives a revision "r1:published" whose source is
      // "r1". The draft itself stays in the list.
      r.source_revision_ref = r.revision_ref;
      r.revision_ref += ":published";
      registry.governance_revisions.push_back(std::move(r));
    }
    ASSERT_TRUE(save_skills_registry(registry));
  }

  SkillsRegistry load() {
    auto registry = load_skills_registry();
    // A non-fatal check, because a fatal one cannot be used in a function that returns a value; on
    // failure the caller goes on with an empty registry.
    EXPECT_TRUE(registry) << registry.error().text();
    return registry ? *registry : SkillsRegistry{};
  }
};

}  // namespace nuvra::commands::skills::testing
