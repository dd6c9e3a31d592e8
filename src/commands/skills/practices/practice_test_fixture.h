// Test support of practices: the skill store fixture with company rows (the local tenant, one
// company, projects and roles with their configuration), chat threads, turns and runs written
// straight into app.db, and the personal-agent job table the review reads.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "commands/skills/skill_test_fixture.h"

namespace nuvra::commands::skills::practices::testing {

// Seeds app.db with the rows practice code reads, so that a test states its scene in a few helper
// calls. SetUp adds one tenant, user and company (t1, u1, c1), and the project and role helpers
// hang their rows on these fixed ids. Threads come before the messages and runs that name them,
// and a run before its rewind mark. Helpers build their SQL as text, passing each argument through
// quoted() or turning it into a fixed literal such as NULL. The job table is made only when a test
// asks for it.
class PracticeTest : public skills::testing::SkillStoreTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, since exec, temp_path and env_ used below come from it.
    SkillStoreTest::SetUp();
    // The order follows the references: the user names tenant t1, and the company names both t1
    // and user u1. Timestamps are the placeholder 'x', so nothing that parses or orders times
    // should rely on these rows.
    exec(
        "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES ('t1', "
        "'local-default', 'Local Workspace', 'local_single_user', 'x', 'x');"
        "INSERT INTO users (id, tenant_id, display_name, role_kind, created_at, updated_at) "
        "VALUES ('u1', 't1', 'Local Operator', 'owner', 'x', 'x');"
        "INSERT INTO companies (id, tenant_id, slug, name, status, created_by, updated_by, "
        "created_at, updated_at) VALUES ('c1', 't1', 'local-company', 'Local', 'active', 'u1', "
        "'u1', 'x', 'x');");
    // The personal assistant's role template, which making the assistant copies.
    const std::filesystem::path pack = temp_path() / "res" / "opc-templates" / "curated";
    // The manifest's templateRoot is "templates", the directory under the pack in which the role
    // file below is written; the two must change together.
    skills::testing::write_text(
        pack / "manifest.json",
        R"({"packId":"nuvra-curated-roles","locale":"en","defaultLocale":"en",)"
        R"("templateRoot":"templates"})");
    skills::testing::write_text(
        pack / "templates" / "personal" / "personal-assistant.md",
        "---\nname: Personal Assistant\ndescription: helps\n---\n## Mission\nhelp the "
        "user\n\n## Rules\nask first\n\n## Success Metrics\nanswered\n");
    // Set last, when the files are in place, so that a reader of this variable finds a complete
    // resource tree.
    env_.set("NUVRA_RESOURCE_DIR", (temp_path() / "res").string());
  }

  // Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. The result
  // already has its outer quotes, so the format strings around it must not add their own.
  static std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
      out.push_back(c);
      if (c == '\'') out.push_back('\'');
    }
    return out + "'";
  }

  // The id serves as the slug too. Archiving sets archived_at alone and leaves status 'active', so
  // code under test has to look at archived_at to tell the two apart.
  void add_project(std::string_view id, std::string_view name, bool archived = false) {
    exec(fmt::format(
        "INSERT INTO projects (id, tenant_id, company_id, slug, name, status, created_by, "
        "updated_by, created_at, updated_at, archived_at) VALUES ({0}, 't1', 'c1', {0}, {1}, "
        "'active', 'u1', 'u1', 'x', 'x', {2})",
        quoted(id), quoted(name), archived ? "'2026-01-01'" : "NULL"));
  }

  // config_json is stored as given, with only its single quotes doubled for SQL, so the caller
  // must pass well-formed JSON when the code under test parses it. Every role has the title
  // 'Role'; tests tell roles apart by id.
  void add_role(std::string_view id, std::string_view config_json, bool archived = false) {
    exec(fmt::format(
        "INSERT INTO company_roles (id, tenant_id, company_id, slug, title, headcount_mode, "
        "status, config_json, created_by, updated_by, created_at, updated_at, archived_at) "
        "VALUES ({0}, 't1', 'c1', {0}, 'Role', 'single', 'active', {1}, 'u1', 'u1', 'x', 'x', "
        "{2})",
        quoted(id), quoted(config_json), archived ? "'2026-01-01'" : "NULL"));
  }
  // A personal agent of the local owner, working in the project kAgentProject, so that its
  // scope check passes.
  void add_personal_agent(std::string_view id, std::string_view purpose,
                          std::string_view extra = "") {
    // OR IGNORE lets several agents share the one project: the second call finds the row and
    // leaves it as it is.
    exec(fmt::format(
        "INSERT OR IGNORE INTO projects (id, tenant_id, company_id, slug, name, status, "
        "created_by, updated_by, created_at, updated_at) VALUES ({0}, 't1', 'c1', {0}, "
        "'Agents', 'active', 'u1', 'u1', 'x', 'x')",
        quoted(kAgentProject)));
    // purpose and extra enter the JSON unescaped. extra lands right after the projectId value,
    // inside the personalAgent object, so it must be empty or begin with a comma, as in ,"key":1.
    add_role(id, fmt::format(R"({{"personalAgent":{{"purpose":"{}","ownerRef":"user:u1",)"
                             R"("projectId":"{}"{}}}}})",
                             purpose, kAgentProject, extra));
  }
  static constexpr std::string_view kAgentProject = "agents-home";

  void add_thread(std::string_view id, std::string_view project = "",
                  std::string_view source = "nuvra_runtime", bool deleted = false) {
    // An empty project becomes NULL, a thread outside any project, not a project with an empty id.
    // A deleted thread gets both the status and the deleted_at time, so either test for deletion
    // sees it.
    exec(fmt::format(
        "INSERT INTO chat_threads (thread_id, source_session_key, source, title, project_id, "
        "status, deleted_at, created_at, updated_at) VALUES ({0}, {0}, {1}, 'T', {2}, {3}, {4}, "
        "'x', 'x')",
        quoted(id), quoted(source), project.empty() ? "NULL" : quoted(project),
        deleted ? "'deleted'" : "'active'", deleted ? "'2026-01-01'" : "NULL"));
  }

  void add_message(std::string_view id, std::string_view thread, std::string_view role,
                   std::string_view created_at, std::string_view parts_json,
                   std::string_view run = "") {
    // The placeholders follow the column order, so run is {2} and role {3}, unlike the parameters.
    // The doubled braces give the literal {} as metadata, and created_at also fills updated_at.
    exec(fmt::format(
        "INSERT INTO chat_messages (message_id, thread_id, run_id, role, source, status, "
        "schema_version, protocol_version, parts_json, metadata_json, created_at, updated_at) "
        "VALUES ({0}, {1}, {2}, {3}, 'chat_v2', 'complete', 1, 1, {4}, '{{}}', {5}, {5})",
        quoted(id), quoted(thread), run.empty() ? "NULL" : quoted(run), quoted(role),
        quoted(parts_json), quoted(created_at)));
  }
  // The ledger id is derived from the run id: "r1" gets the ledger run "er-r1", which is its own
  // root. The state argument reaches only the chat run; the ledger row stays 'running'. An empty
  // error_code is stored as NULL.
  void add_run(std::string_view id, std::string_view thread, std::string_view state,
               std::string_view error_code = "") {
    // A chat run names its own ledger run, made first.
    exec(fmt::format(
        "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
        "created_at, updated_at) VALUES ({4}, 'chat', 'chat_run', {0}, {4}, 'running', 'x', "
        "'x');"
        "INSERT INTO chat_runs (run_id, thread_id, source, runtime_family, runtime_backend, "
        "origin, environment, state, started_at, error_code, execution_run_id) VALUES ({0}, {1}, "
        "'chat_v2', 'f', 'b', 'o', 'e', {2}, 'x', {3}, {4})",
        quoted(id), quoted(thread), quoted(state), error_code.empty() ? "NULL" : quoted(error_code),
        quoted(std::string("er-") + std::string(id))));
  }
  // The mark is an audit event and the run's own row stays untouched. For run "r1" the event id is
  // "audit-r1" and scope_id is "r1", which ties the event to the run.
  void mark_rewound(std::string_view run) {
    exec(fmt::format(
        "INSERT INTO audit_events (id, tenant_id, actor_type, actor_id, event_type, scope_kind, "
        "scope_id, severity, message, occurred_at, created_at) VALUES ({0}, 't1', 'user', 'u1', "
        "'chat.files.rewound', 'chat_run', {1}, 'info', 'rewound', 'x', 'x')",
        quoted(std::string("audit-") + std::string(run)), quoted(run)));
  }

  // The personal-agent job table, for a test whose database was opened without the full
  // migration list; with it the table is the job store's own.
  void create_job_table() {
    // IF NOT EXISTS leaves a table that is already there, with its rows, unchanged. Without the
    // full migrations this must run before add_job.
    exec(
        "CREATE TABLE IF NOT EXISTS personal_agent_jobs (id TEXT PRIMARY KEY, project_id TEXT "
        "NOT NULL, role_id TEXT NOT NULL, source TEXT NOT NULL, source_ref TEXT, idempotency_key "
        "TEXT NOT NULL UNIQUE, request_text TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT "
        "NOT NULL, updated_at TEXT NOT NULL, finished_at TEXT)");
  }
  void add_job(std::string_view source_ref, std::string_view status, std::string_view created_at,
               std::string_view finished_at = "", std::string_view updated_at = "") {
    // source_ref doubles as id and idempotency key, so each job in a test needs its own value; a
    // repeat breaks the unique constraints. Without updated_at the job counts as last updated when
    // created, and an empty finished_at is stored as NULL.
    exec(fmt::format(
        "INSERT INTO personal_agent_jobs (id, project_id, role_id, source, source_ref, "
        "idempotency_key, request_text, status, created_at, updated_at, finished_at) VALUES "
        "({0}, 'p', 'r', "
        "'schedule', {0}, {0}, 'x', {1}, {2}, {3}, {4})",
        quoted(source_ref), quoted(status), quoted(created_at),
        quoted(updated_at.empty() ? created_at : updated_at),
        finished_at.empty() ? "NULL" : quoted(finished_at)));
  }
};

}  // namespace nuvra::commands::skills::practices::testing
