// The brief's projection into the personal agent's conversation: refusals before anything is
// written, the thread's role from its runs, the message and its rerun.
#include "commands/workflow/personal_brief_projection.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/storage_boundary.h"
#include "utils/json_writer.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace chat = domain::chat_store;

// Stands in for the agent services with a settable session and a canned summary. Both lookups
// ignore their arguments, so changing the role or the manifest path in a test doesn't change what
// they return. The summary has no observedAt, which is why the stored message shows null for it.
class ProjectionAgents final : public PersonalAgentServices {
 public:
  std::string session = "agent-session";
  bool summary_fails = false;
  Result<std::string> get_personal_agent_session(std::string_view,
                                                 std::string_view) const override {
    return session;
  }
  Result<bj::object> read_personal_brief_projection_summary(
      const std::filesystem::path&) const override {
    if (summary_fails) return fail("unreadable");
    return bj::object{{"coverage", "complete"}, {"messageCount", 4}, {"itemCount", 2}};
  }
};

// Prepares a company with two roles and an artifact that passes the projection's checks as it
// stands. Tests then alter artifact_, role_ or agents_, or seed a thread, before calling
// project().
class BriefProjectionTest : public chat::ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    auto tenant = domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant);
    auto company =
        domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(company) << company.error().text();
    // The editor role becomes role_, the one the brief is prepared for; the other serves as a
    // mismatch.
    for (std::string slug : {"editor", "other"}) {
      domain::company::NewCompanyRole in;
      in.tenant_id = tenant->tenant_id;
      in.company_id = company->id;
      in.slug = slug;
      in.title = "Role " + slug;
      in.headcount_mode = "single";
      in.status = "active";
      in.created_by = in.updated_by = tenant->owner_user_id;
      auto role = domain::company::create_company_role(in);
      ASSERT_TRUE(role) << role.error().text();
      (slug == "editor" ? role_ : other_role_) = role->id;
    }
    artifact_.artifact_id = "brief-1";
    artifact_.kind = "live_document";
    artifact_.title = "Morning brief";
    artifact_.project_id = project_id_;
    // Must equal the workflow run id that project() passes, or the projection refuses.
    artifact_.run_id = "run-1";
    artifact_.manifest_path = (workspace_ + "/brief/manifest.json");
    artifact_.preview_path = (workspace_ + "/brief/preview.md");
    // The two times differ by five seconds, so a swap of created_at and updated_at in the message
    // would show.
    artifact_.created_at = "2026-05-01T08:00:00+00:00";
    artifact_.updated_at = "2026-05-01T08:00:05+00:00";
  }

  Status project() {
    return project_personal_brief_conversation(artifact_, {project_id_, role_, {}}, "run-1",
                                               agents_);
  }

  // Seeds a thread under the id that ProjectionAgents returns as its session. Title, label, pin
  // and metadata differ from what a new thread would get, so a later look at the row tells which
  // of them the projection kept and which it replaced.
  void agent_thread(std::string source = "nuvra_runtime", std::string status = "active",
                    std::optional<std::string> role = std::nullopt,
                    std::optional<std::string> last = std::nullopt) {
    chat::UpsertChatThreadInput in;
    in.thread_id = in.source_session_key = "agent-session";
    in.source = source;
    in.title = "Old";
    in.label = "Pinned label";
    in.pinned = true;
    in.status = status;
    in.role_id = role;
    in.project_id = project_id_;
    in.last_message_at = last;
    in.metadata_json = bj::object{{"kept", true}};
    auto t = chat::upsert_chat_thread_row(c_, in);
    ASSERT_TRUE(t) << t.error().text();
  }

  // Joins the row into one string for a single comparison. Label, role and last message time go
  // through COALESCE because in SQL joining with NULL makes the whole result NULL.
  std::string thread_row() {
    return scalar(
        "SELECT source || '|' || title || '|' || COALESCE(label,'-') || '|' || pinned || '|' || "
        "COALESCE(role_id,'-') || '|' || project_id || '|' || runtime_family || '|' || "
        "runtime_backend || '|' || status || '|' || COALESCE(last_message_at,'-') || '|' || "
        "metadata_json FROM chat_threads WHERE thread_id = 'agent-session'");
  }
  std::string messages() { return scalar("SELECT COUNT(*) FROM chat_messages"); }

 public:
  // Public because the refusal cases reach these through a BriefProjectionTest reference from
  // inside a derived test class, which C++ forbids for protected members.
  ProjectionAgents agents_;
  std::string role_, other_role_;
  domain::live_artifacts::LiveArtifactRecord artifact_;
};

TEST_F(BriefProjectionTest, ANewThreadGetsTheRoleAndOneMessage) {
  // The project() in the failure text runs only when the assertion fails, so the success path
  // projects once here.
  ASSERT_TRUE(project()) << project().error().text();
  EXPECT_EQ(thread_row(), "nuvra_runtime|Role editor|-|0|" + role_ + "|" + project_id_ +
                              "|nuvra-runtime|nuvra_native|active|2026-05-01T08:00:00+00:00|"
                              R"({"nuvra":{"source":"personal_agent"}})");
  auto m = chat::query_chat_messages_snapshot(c_, "personal-brief:brief-1:assistant");
  ASSERT_TRUE(m && *m) << (m ? "none" : m.error().text());
  EXPECT_EQ((*m)->thread_id, "agent-session");
  EXPECT_EQ((*m)->role, "assistant");
  EXPECT_FALSE((*m)->run_id);
  // The expected text lists keys alphabetically, not in the order the projection builds them, so a
  // new key must be placed by name.
  EXPECT_EQ(
      json::write((*m)->parts_json),
      R"([{"data":{"artifactId":"brief-1","exportDerivatives":[],"kind":"live_document","manifestPath":")" +
          workspace_ + R"(/brief/manifest.json","previewPath":")" + workspace_ +
          R"(/brief/preview.md","primaryPreview":"markdown","status":"created","title":"Morning brief"},"id":"brief-1","type":"data-nuvra-artifact"}])");
  EXPECT_EQ(
      json::write((*m)->metadata_json.at("personalBrief")),
      R"({"artifactId":"brief-1","coverage":"complete","itemCount":2,"messageCount":4,"observedAt":null,"workflowRunId":"run-1"})");
  EXPECT_EQ(
      json::write((*m)->metadata_json.at("nuvra")),
      R"({"redaction":{"rawAdapterPayloadIncluded":false,"rawPromptIncluded":false,"rawSourceIncluded":false,"rawToolOutputIncluded":false,"secretsIncluded":false},"source":"personal_brief_projection","threadId":"agent-session"})");
  EXPECT_EQ(scalar("SELECT created_at || '|' || updated_at || '|' || source_message_id || '|' || "
                   "status FROM chat_messages"),
            "2026-05-01T08:00:00+00:00|2026-05-01T08:00:05+00:00|personal-brief:brief-1:"
            "assistant|complete");

  // A rerun rewrites the same rows.
  ASSERT_TRUE(project());
  EXPECT_EQ(messages(), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_threads WHERE thread_id = 'agent-session'"), "1");
}

TEST_F(BriefProjectionTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(BriefProjectionTest&)> arrange;
  };
  // The cases follow the projection's checks up to the role lookup: the first four fail on the
  // artifact itself, then come session, manifest, summary and role.
  const Case cases[] = {
      {"other project", [](auto& t) { t.artifact_.project_id = "p-other"; }},
      {"no project", [](auto& t) { t.artifact_.project_id.reset(); }},
      {"other run", [](auto& t) { t.artifact_.run_id = "run-2"; }},
      {"archived", [](auto& t) { t.artifact_.archived_at = "2026-05-02T00:00:00Z"; }},
      {"other session", [](auto& t) { t.artifact_.session_id = "another"; }},
      {"no manifest", [](auto& t) { t.artifact_.manifest_path.reset(); }},
      {"summary", [](auto& t) { t.agents_.summary_fails = true; }},
      {"missing role", [](auto& t) { t.role_ = "role-gone"; }},
  };
  for (const Case& c : cases) {
    BriefProjectionTest& self = *this;
    // Saving and restoring around each case keeps one broken condition from making the next case
    // pass for the wrong reason.
    auto saved_artifact = artifact_;
    auto saved_role = role_;
    c.arrange(self);
    auto r = project();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "personal_brief_conversation_projection_unavailable") << c.name;
    EXPECT_EQ(messages(), "0") << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_threads WHERE thread_id = 'agent-session'"), "0");
    artifact_ = saved_artifact;
    role_ = saved_role;
    agents_.summary_fails = false;
  }
}

// The thread row is upserted before the message, so a trigger that aborts the message insert fails
// halfway through the transaction. The thread count of zero shows that the first write was undone.
TEST_F(BriefProjectionTest, AFailedMessageWriteLeavesNoThreadBehind) {
  // The projection opens its own connection; the trigger must live in the file.
  ASSERT_TRUE(
      c_.exec("CREATE TRIGGER refuse_projection BEFORE INSERT ON chat_messages BEGIN "
              "SELECT RAISE(ABORT, 'disk full'); END;"));
  auto r = project();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "personal_brief_conversation_projection_unavailable");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_threads WHERE thread_id = 'agent-session'"), "0");
  // With the trigger gone the same call succeeds, so the failure left nothing that blocks a retry.
  ASSERT_TRUE(c_.exec("DROP TRIGGER refuse_projection"));
  ASSERT_TRUE(project());
  EXPECT_EQ(messages(), "1");
}

TEST_F(BriefProjectionTest, ExistingThreadsMustFit) {
  for (auto [source, status] : {std::pair{"chat_v2", "active"},
                                {"nuvra_runtime", "archived"},
                                {"nuvra_runtime", "deleted"}}) {
    agent_thread(source, status);
    // Taken after seeding, so the comparison covers only what project() did.
    const std::string before = thread_row();
    auto r = project();
    ASSERT_FALSE(r) << source << status;
    EXPECT_EQ(thread_row(), before);
    EXPECT_EQ(messages(), "0");
  }
  // The seeded source and status fit here, but the thread carries a role other than the prepared
  // one.
  agent_thread("nuvra_runtime", "active", other_role_);
  EXPECT_FALSE(project());
}

// Walks one thread through the role branches in turn. Later steps reuse the runs and the thread
// row left by earlier ones, so their order matters.
TEST_F(BriefProjectionTest, TheThreadRoleFollowsItsRuns) {
  // No runs: the thread keeps its (absent) role, label, pin and metadata.
  agent_thread();
  ASSERT_TRUE(project());
  EXPECT_EQ(thread_row(), "nuvra_runtime|Role editor|Pinned label|1|-|" + project_id_ +
                              "|nuvra-runtime|nuvra_native|active|2026-05-01T08:00:00+00:00|"
                              R"({"kept":true})");

  // Role-less runs: still no role.
  ASSERT_TRUE(start("r1", "agent-session"));
  ASSERT_TRUE(project());
  EXPECT_EQ(scalar("SELECT COALESCE(role_id,'-') FROM chat_threads WHERE thread_id = "
                   "'agent-session'"),
            "-");
  // The single run has an execution run without a role, so without_role equals runs and the
  // projection clears the thread's role.
  auto counts = count_thread_runs_by_role(c_, "agent-session", role_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->runs, 1);
  EXPECT_EQ(counts->without_role, 1);

  // All runs of this role: the brief's role.
  ASSERT_TRUE(c_.exec(
      fmt::format("UPDATE execution_runs SET role_id = '{}' WHERE owner_id = 'r1'", role_)));
  ASSERT_TRUE(project());
  EXPECT_EQ(scalar("SELECT role_id FROM chat_threads WHERE thread_id = 'agent-session'"), role_);

  // A mix of role-less and this role's runs, another role's run, or a run without its
  // execution run: refused.
  ASSERT_TRUE(c_.exec("UPDATE chat_threads SET role_id = NULL"));
  ASSERT_TRUE(finish("r1", "complete"));
  ASSERT_TRUE(start("r2", "agent-session"));
  // Run r1 has this role and r2 has none: runs is 2, without_role 1 and of_role 1, so no branch
  // fits.
  EXPECT_FALSE(project());
  ASSERT_TRUE(c_.exec(
      fmt::format("UPDATE execution_runs SET role_id = '{}' WHERE owner_id = 'r2'", other_role_)));
  // Now r2 counts only towards runs, leaving of_role at 1 of 2.
  EXPECT_FALSE(project());
  ASSERT_TRUE(c_.exec(
      fmt::format("UPDATE execution_runs SET role_id = '{}' WHERE owner_id = 'r2'", role_)));
  ASSERT_TRUE(project());
  // A run whose link was lost, past the guard that keeps a link once set.
  ASSERT_TRUE(
      c_.exec("DROP TRIGGER execution_link_guard_chat_runs_clear; "
              "UPDATE chat_runs SET execution_run_id = NULL WHERE run_id = 'r2'"));
  // Without its link, r2 joins to no execution run, and one such run refuses the thread although
  // r1 still fits.
  EXPECT_FALSE(project());
  counts = count_thread_runs_by_role(c_, "agent-session", role_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->runs, 2);
  EXPECT_EQ(counts->without_execution_run, 1);
  EXPECT_EQ(counts->of_role, 1);
}

TEST_F(BriefProjectionTest, LastMessageTime) {
  struct Case {
    std::optional<std::string> thread_time;
    std::string want;
  };
  // A later thread time stays, an earlier one is replaced by the artifact's creation time, and
  // text that doesn't parse as a time is left alone.
  const Case cases[] = {
      {"2026-05-02T00:00:00+00:00", "2026-05-02T00:00:00+00:00"},
      {"2026-04-30T00:00:00+00:00", "2026-05-01T08:00:00+00:00"},
      {"yesterday", "yesterday"},
  };
  for (const Case& c : cases) {
    agent_thread("nuvra_runtime", "active", std::nullopt, c.thread_time);
    ASSERT_TRUE(project());
    EXPECT_EQ(scalar("SELECT last_message_at FROM chat_threads WHERE thread_id = "
                     "'agent-session'"),
              c.want);
  }
}

}  // namespace
}  // namespace nuvra::commands::workflow
