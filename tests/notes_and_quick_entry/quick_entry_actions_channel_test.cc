// The work bar's acting commands through head-less nuvra_desktop's outside test channel: a
// workflow found and started from one line, starters and unknown kinds handed to the desktop,
// a waiting workflow node decided once, with the refusals a stale or foreign approval gets, and
// a question handed to the desktop when no text model is set up; the snapshot's assistants and
// desktop context.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/company/default_company.h"
#include "storage/app_database.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class QuickEntryActionsChannelTest : public testing::DesktopChannelTest {
 protected:
  QuickEntryActionsChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  std::string create_workflow(std::string_view name, std::string_view capability,
                              std::string_view input_map = "{}") {
    const bj::value payload = bj::parse(
        fmt::format(R"({{"name":"{}","nodes":[{{"id":"n","type":"capability","name":"Step",)"
                    R"("capabilityId":"{}","inputMap":{}}}]}})",
                    name, capability, input_map));
    const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
    return created.is_object() ? std::string(created.at("id").as_string()) : "";
  }
  bj::value run_target(bj::object input) {
    return ok("quick_entry_run_target", bj::object{{"input", std::move(input)}});
  }
  bj::value decide(std::string_view id, std::string_view status) {
    return bj::object{{"input", bj::object{{"approvalId", id}, {"status", status}}}};
  }
};

bj::object without_times(bj::value v) {
  bj::object o = v.as_object();
  if (o.at("inlineResult").is_object()) {
    o.at("inlineResult").as_object().at("provenance").as_object().erase("createdAt");
  }
  return o;
}

TEST_F(QuickEntryActionsChannelTest, AWorkflowIsFoundConfirmedAndStartedFromOneLine) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const std::string digest = create_workflow("Weekly digest", "spreadsheet.inspect");
  const std::string report = create_workflow("Weekly report", "spreadsheet.inspect");
  ASSERT_FALSE(digest.empty());
  ASSERT_FALSE(report.empty());

  // Starters and unknown kinds go to the desktop without a listing.
  EXPECT_EQ(without_times(run_target({{"targetId", " Starter-Research "}, {"projectId", "p1"}})),
            bj::parse(R"({"status":"requiresDesktopReview",
              "message":"starter_requires_desktop_confirmation","artifact":null,
              "mediaArtifact":null,"inlineResult":{"kind":"run_receipt",
              "content":"Starter-Research needs Nuvra Desktop confirmation.","artifactId":null,
              "previewUrl":null,"filePath":null,"runId":null,"status":"requires_desktop_review",
              "title":"Run target: Starter-Research","projectId":"p1",
              "providerId":"nuvra.quick_entry","provenance":{"source":"quick_entry",
              "capabilityId":"quick_entry.run_target"},"actions":["open_in_desktop"]},
              "approval":null,"wakeIntent":{"focus":true,"mode":"starter",
              "page":"workflows","payload":{"projectId":"p1","target":"Starter-Research"},
              "source":"quick-entry","target":"workspace"}})"));
  struct Kind {
    bj::object input;
    std::string message, target;
  } kinds[] = {
      {{{"targetKind", "workflow"}, {"targetId", "starter-x"}},
       "starter_requires_desktop_confirmation",
       "starter-x"},
      {{{"targetKind", "starter"}}, "starter_requires_desktop_confirmation", "starter"},
      {{{"targetKind", "Agent"}, {"query", "weekly"}}, "unsupported_run_target", "weekly"},
      {{{"targetKind", "agent"}}, "unsupported_run_target", "unknown"},
  };
  for (const Kind& k : kinds) {
    const bj::value answer = run_target(k.input);
    EXPECT_EQ(answer.at("message"), bj::value(k.message)) << bj::serialize(k.input);
    EXPECT_EQ(answer.at("wakeIntent").at("payload").at("target"), bj::value(k.target))
        << bj::serialize(k.input);
  }

  // Candidates come in the order of the workflow list.
  std::string listed;
  const bj::value workflows = ok("workflow_list", bj::object{});
  for (const auto& w : workflows.as_array()) {
    if (!listed.empty()) listed += " · ";
    listed += fmt::format("{} ({})", std::string_view(w.at("name").as_string()),
                          std::string_view(w.at("id").as_string()));
  }
  EXPECT_NE(listed.find("Weekly digest (" + digest + ")"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Weekly report (" + report + ")"), std::string::npos) << listed;
  const bj::value several = run_target({{"query", "weekly"}, {"targetKind", " Workflow "}});
  EXPECT_EQ(several.at("status"), "requiresSelection");
  EXPECT_EQ(several.at("message"), "Multiple workflows matched. Open Nuvra Desktop to choose one.");
  EXPECT_EQ(several.at("inlineResult").at("content"), bj::value(listed));
  const bj::value none = run_target({{"query", "monthly"}});
  EXPECT_EQ(none.at("message"), "No matching active workflow found.");
  EXPECT_EQ(none.at("inlineResult").at("content"), several.at("inlineResult").at("content"))
      << "every active workflow is offered";

  const bj::value unconfirmed = run_target({{"query", "weekly DIGEST"}, {"targetKind", "flow"}});
  EXPECT_EQ(unconfirmed.at("status"), "requiresConfirmation");
  EXPECT_EQ(unconfirmed.at("message"), "run_requires_confirmation");
  EXPECT_EQ(unconfirmed.at("inlineResult").at("content"), "Confirm to start Weekly digest");
  EXPECT_EQ(unconfirmed.at("inlineResult").at("actions"),
            (bj::array{"confirm", "open_in_desktop"}));
  EXPECT_EQ(
      unconfirmed.at("wakeIntent"),
      bj::parse(fmt::format(R"({{"source":"quick-entry","target":"workspace",)"
                            R"("page":"workflows","mode":"run","payload":{{"workflowId":"{}",)"
                            R"("projectId":null}},"focus":true}})",
                            digest)));
  EXPECT_EQ(ok("workflow_run_list", bj::object{{"workflowId", digest}}), bj::array{})
      << "nothing starts before the confirmation";

  const bj::value started =
      run_target({{"targetId", digest}, {"confirmed", true}, {"input", nullptr}});
  ASSERT_EQ(started.at("message"), "workflow_run_queued") << bj::serialize(started);
  const bj::value run_id = started.at("inlineResult").at("runId");
  ASSERT_TRUE(run_id.is_string());
  EXPECT_EQ(started.at("inlineResult").at("status"), "queued");
  EXPECT_EQ(started.at("inlineResult").at("title"), bj::value("Run target: " + digest));
  EXPECT_EQ(started.at("wakeIntent").at("focus"), false);
  EXPECT_EQ(started.at("wakeIntent").at("payload"),
            (bj::object{{"runId", run_id}, {"workflowId", digest}, {"projectId", nullptr}}));
  const bj::value runs = ok("workflow_run_list", bj::object{{"workflowId", digest}});
  ASSERT_EQ(runs.as_array().size(), 1u) << bj::serialize(runs);
  EXPECT_EQ(runs.at(0).at("id"), run_id);

  EXPECT_EQ(
      refused("quick_entry_run_target", bj::object{{"input", bj::object{{"confirmed", "yes"}}}})
          .find("invalid args `input` for command `quick_entry_run_target`"),
      0u);
}

TEST_F(QuickEntryActionsChannelTest, AWaitingNodeIsDecidedOnceAndForeignApprovalsGoToTheDesktop) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const std::string gated = create_workflow("Gated", "computer.command.run_controlled",
                                            R"({"arguments":"$.run.input.arguments"})");
  ASSERT_FALSE(gated.empty());
  const bj::value started =
      ok("workflow_run_start",
         bj::object{{"workflowId", gated}, {"input", bj::object{{"arguments", bj::array{"x"}}}}});
  ASSERT_TRUE(started.is_object());
  const std::string run(started.at("runId").as_string());
  bj::value waiting;
  ASSERT_TRUE(testing::eventually([&] {
    waiting = ok("workflow_run_get", bj::object{{"runId", run}});
    return waiting.is_object() && waiting.at("run").at("status") == "waiting_approval";
  })) << bj::serialize(waiting);
  std::string approval_id;
  const bj::value snapshot = ok("quick_entry_snapshot", bj::object{});
  // The snapshot is a typed record: its members come in their declared order.
  std::vector<std::string> members;
  for (const auto& m : snapshot.as_object()) members.emplace_back(m.key());
  EXPECT_EQ(members,
            (std::vector<std::string>{
                "schemaVersion", "desktopVersion", "runtime", "recentProjects", "recentArtifacts",
                "runningRuns", "pendingApprovals", "browserSnapshot", "suggestions",
                "desktopContext", "accessSummary", "surfaceTools", "assistants", "generatedAt"}));
  for (const auto& a : snapshot.at("pendingApprovals").as_array()) {
    if (a.at("scopeId") == bj::value(run)) approval_id = a.at("id").as_string();
  }
  ASSERT_TRUE(approval_id.starts_with("workflow:" + run + ":n:")) << approval_id;

  // A record stored by another part of the desktop is decided on the approvals page.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto tenant = domain::company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant) << tenant.error().text();
  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  auto company =
      domain::company::ensure_default_company(*db, tenant->tenant_id, tenant->owner_user_id);
  ASSERT_TRUE(company) << company.error().text();
  domain::company::NewApprovalRecord stored;
  stored.tenant_id = tenant->tenant_id;
  stored.company_id = company->id;
  stored.scope_kind = "company";
  stored.scope_id = company->id;
  stored.trigger_kind = "manual_review";
  stored.status = "pending";
  stored.requested_by = "u";
  stored.payload = bj::object{{"businessTitle", "Budget"}};
  stored.requested_at = "2026-01-01T00:00:00+00:00";
  auto made = domain::company::create_approval_record(*db, stored);
  ASSERT_TRUE(made) << made.error().text();
  const bj::value foreign = ok("quick_entry_approval_decision", decide(made->id, "approve"));
  EXPECT_EQ(foreign.at("status"), "requiresDesktopReview");
  EXPECT_EQ(foreign.at("message"), "approval_requires_desktop_review");
  EXPECT_EQ(foreign.at("approval").at("id"), bj::value(made->id));
  EXPECT_EQ(foreign.at("approval").at("status"), "pending");
  EXPECT_EQ(foreign.at("wakeIntent"),
            bj::parse(fmt::format(R"({{"source":"quick-entry","target":"workspace",)"
                                  R"("page":"approvals","mode":"detail",)"
                                  R"("payload":{{"approvalId":"{}"}},"focus":true}})",
                                  made->id)));
  EXPECT_TRUE(foreign.at("inlineResult").is_null());

  struct Refusal {
    bj::value args;
    std::string error;
  } refusals[] = {
      {decide("  ", "approve"), "approvalId is required"},
      {decide("workflow:nothing", "approve"), "pending approval not found"},
      {decide(approval_id, " Maybe "), "unsupported approval decision: maybe"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(refused("quick_entry_approval_decision", r.args), r.error) << bj::serialize(r.args);
  }
  EXPECT_EQ(refused("quick_entry_approval_decision",
                    bj::object{{"input", bj::object{{"approvalId", approval_id}}}})
                .find("invalid args `input` for command `quick_entry_approval_decision`"),
            0u);

  const bj::value decided = ok("quick_entry_approval_decision",
                               bj::object{{"input", bj::object{{"approvalId", " " + approval_id},
                                                               {"status", "REJECT"},
                                                               {"decisionComment", "not now"}}}});
  ASSERT_EQ(decided.at("message"), "approval_decision_recorded") << bj::serialize(decided);
  EXPECT_EQ(decided.at("status"), "accepted");
  EXPECT_EQ(decided.at("approval").at("status"), "rejected");
  // The record is that of the decision entry, which the run appended after the waiting one.
  EXPECT_TRUE(decided.at("approval").at("id").as_string().starts_with("workflow:" + run + ":n:"))
      << bj::serialize(decided.at("approval"));
  EXPECT_EQ(decided.at("approval").at("scopeId"), bj::value(run));
  const bj::object& receipt = decided.at("inlineResult").as_object();
  EXPECT_EQ(receipt.at("kind"), "run_receipt");
  EXPECT_EQ(receipt.at("runId"), bj::value(run));
  EXPECT_EQ(receipt.at("status"), "rejected");
  EXPECT_EQ(receipt.at("title"), "Step");
  EXPECT_EQ(receipt.at("actions"), (bj::array{"open_in_desktop", "copy"}));
  bj::object provenance = receipt.at("provenance").as_object();
  EXPECT_TRUE(provenance.at("createdAt").is_string());
  provenance.erase("createdAt");
  EXPECT_EQ(provenance, (bj::object{{"source", "quick_entry"},
                                    {"capabilityId", "quick_entry.approval_decision"},
                                    {"approvalId", approval_id},
                                    {"workflowRunId", run},
                                    {"nodeId", "n"}}));
  EXPECT_TRUE(decided.at("wakeIntent").is_null());
  const bj::value detail = ok("workflow_run_get", bj::object{{"runId", run}});
  EXPECT_EQ(detail.at("approvals").as_array().back().at("decision"), "reject");
  EXPECT_EQ(detail.at("approvals").as_array().back().at("comment"), "not now");
  // Decided once: the same request no longer finds a waiting approval.
  EXPECT_EQ(refused("quick_entry_approval_decision", decide(approval_id, "approve")),
            "pending approval not found");
}

// Without a configured text model the question goes to the desktop chat instead of failing.
TEST_F(QuickEntryActionsChannelTest, AQuestionWithoutATextModelIsHandedToTheDesktopChat) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(refused("quick_entry_ask", bj::object{{"input", bj::object{{"prompt", "   "}}}}),
            "prompt is required");
  EXPECT_EQ(refused("quick_entry_ask", bj::object{{"input", bj::object{{"projectId", "p"}}}})
                .find("invalid args `input` for command `quick_entry_ask`"),
            0u);
  EXPECT_EQ(ok("quick_entry_ask",
               bj::object{{"input", bj::object{{"prompt", " what next? "},
                                               {"context", bj::object{{"page", "x"}}}}}}),
            bj::parse(R"({"status":"requiresDesktopReview","message":"ask_requires_desktop_review",
              "artifact":null,"mediaArtifact":null,"inlineResult":null,"approval":null,
              "wakeIntent":{"focus":true,"source":"quick-entry","target":"chat",
              "text":"what next?"}})"));
}

TEST_F(QuickEntryActionsChannelTest, TheSnapshotListsTheAssistantAndNoDesktopWithoutADisplay) {
  // The assistant's role template comes from the built-in pack.
  const std::filesystem::path pack = temp_path() / "res" / "opc-templates" / "curated";
  testing::write_file(pack / "manifest.json",
                      R"({"packId":"nuvra-curated-roles","locale":"en","defaultLocale":"en",)"
                      R"("templateRoot":"templates"})");
  testing::write_file(pack / "templates" / "personal" / "personal-assistant.md",
                      "---\nname: Personal Assistant\ndescription: helps\n---\n## Mission\n"
                      "help the user\n");
  env_.set("NUVRA_RESOURCE_DIR", (temp_path() / "res").string());
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const auto check = [&](const bj::value& snapshot) {
    // No display: no focused window, so no context, and the tools of no known surface.
    EXPECT_TRUE(snapshot.at("desktopContext").is_null());
    for (const auto& tool : snapshot.at("surfaceTools").as_array()) {
      EXPECT_EQ(tool.at("surface"), "unknown");
    }
  };
  const bj::value before = ok("quick_entry_snapshot", bj::object{});
  check(before);
  EXPECT_EQ(before.at("assistants"), bj::array());

  const bj::value opened = ok("personal_agent_open", bj::object{{"roleId", nullptr}});
  ASSERT_TRUE(opened.is_object()) << opened;
  const bj::value after =
      ok("quick_entry_snapshot", bj::object{{"input", bj::object{{"limit", 0}}}});
  check(after);
  const bj::array& assistants = after.at("assistants").as_array();
  ASSERT_EQ(assistants.size(), 1u) << after;
  const bj::object& a = assistants.front().as_object();
  std::vector<std::string> keys;
  for (const auto& m : a) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"roleId", "displayName", "kind", "color", "state",
                                            "headline", "lastActivityAt"}));
  EXPECT_FALSE(a.at("roleId").as_string().empty());
  EXPECT_EQ(a.at("displayName"), "Personal Assistant");
  EXPECT_EQ(a.at("kind"), "assistant");
  EXPECT_TRUE(a.at("headline").is_null());
  EXPECT_TRUE(parse_rfc3339(a.at("lastActivityAt").as_string())) << a;
}

}  // namespace
}  // namespace nuvra
