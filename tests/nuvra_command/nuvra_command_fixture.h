// The fixture of the controlled command process tests: head-less nuvra_desktop on its test
// channel with a bound workspace, the pinned analysis runtime stood in by Debian's python3,
// envelopes of the page's form, and approval records granted as a person would.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/threads.h"
#include "domain/command_runs/analysis_runtime.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "storage/app_database.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::command_channel {
namespace bj = boost::json;
namespace fs = std::filesystem;

class NuvraCommandChannelTest : public testing::DesktopChannelTest {
 protected:
  NuvraCommandChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    workspace_ = temp_path() / "workspace";
    fs::create_directories(workspace_);
    workspace_ = fs::canonical(workspace_);
    ASSERT_TRUE(wiring::register_all_app_migrations());
    bind("run-1", std::nullopt);
    bind("run-profile", std::vector<std::string>{"nuvra.git.diff"});
    // Debian's python3 stands in for the pinned analysis runtime.
    const fs::path runtime = temp_path() / "analysis-runtime";
    fs::create_directories(runtime / "site-packages");
    testing::write_file(
        runtime / "nuvra-analysis-runtime.json",
        bj::serialize(bj::object{
            {"schemaVersion", 1},
            {"lockSha256", domain::command_runs::analysis_package_lock_sha256()},
            {"python",
             bj::object{{"source", "path"}, {"version", ""}, {"path", "/usr/bin/python3"}}}}));
    env_.set("NUVRA_ANALYSIS_RUNTIME_DIR", runtime.string());
    before_start();
    start_desktop();
  }
  // What a fixture sets up for the program before it starts.
  virtual void before_start() {}

  void bind(std::string run_id, std::optional<std::vector<std::string>> profile) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    domain::execution_ledger::RunWorkspaceBinding b;
    b.run_id = std::move(run_id);
    b.path = workspace_.string();
    b.created_by = "test";
    b.created_at = b.updated_at = "2026-01-01T00:00:00Z";
    if (profile) {
      b.execution_workspace_profile_ref = "profile-1";
      b.execution_workspace_policy_ids = *profile;
    }
    ASSERT_TRUE(domain::execution_ledger::upsert_run_workspace_binding_row(*c, b));
  }

  bj::object envelope(bj::object input, std::string mode = "desktop",
                      std::optional<std::string> run_id = "run-1") {
    bj::object e{{"requestId", "req-" + std::to_string(++requests_)},
                 {"capabilityId", "computer.command.run"},
                 {"input", std::move(input)},
                 {"caller", "chat"},
                 {"mode", std::move(mode)}};
    if (run_id) e["runId"] = *run_id;
    return e;
  }
  bj::object status_in(std::string cwd) {
    return bj::object{{"policyId", "nuvra.git.status"}, {"cwd", std::move(cwd)}};
  }

  // An approved record for the payload an approval request carried.
  std::string approve(const bj::value& approval_request) {
    auto tenant = domain::company::resolve_local_tenant_context();
    EXPECT_TRUE(tenant) << tenant.error().text();
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    domain::company::NewApprovalRecord record;
    record.tenant_id = tenant->tenant_id;
    record.company_id = std::string(approval_request.at("companyId").as_string());
    record.scope_kind = "company";
    record.scope_id = *record.company_id;
    record.trigger_kind = "risk_policy";
    record.status = "approved";
    record.requested_by = tenant->owner_user_id;
    record.approved_by = tenant->owner_user_id;
    record.payload = approval_request.at("payloadJson");
    record.requested_at = format_rfc3339(nuvra::now());
    record.decided_at = format_rfc3339(nuvra::now() - std::chrono::seconds(1));
    record.expires_at = format_rfc3339(nuvra::now() + std::chrono::seconds(600));
    auto stored = domain::company::create_approval_record(*c, record);
    EXPECT_TRUE(stored) << stored.error().text();
    return stored ? stored->id : "";
  }

  // Asks, approves what was asked and asks again: the answer of the approved run.
  bj::value run_approved(std::string_view command, bj::object envelope) {
    const bj::value asked = ok(command, bj::object{{"input", envelope}});
    EXPECT_EQ(asked.at("error").at("code"), "permission_required") << bj::serialize(asked);
    if (!asked.as_object().contains("approvalRequest")) return asked;
    envelope["confirmation"] =
        bj::object{{"confirmed", true},
                   {"confirmedBy", "user"},
                   {"confirmedAt", "unix-ms:1"},
                   {"approvalRecordId", approve(asked.at("approvalRequest"))}};
    return ok(command, bj::object{{"input", envelope}});
  }

  // A run of a chat of the default project, approved for analysis as a person would approve
  // it: the analysis input for that run, without code.
  bj::object approved_analysis_input(const std::string& chat, const std::string& run_id) {
    auto tenant = domain::company::resolve_local_tenant_context();
    EXPECT_TRUE(tenant);
    if (!tenant) return {};
    auto company =
        domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    EXPECT_TRUE(company);
    if (!company) return {};
    auto project = domain::company::ensure_default_project(tenant->tenant_id, company->id,
                                                           tenant->owner_user_id);
    EXPECT_TRUE(project);
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    if (!project || !c) return {};
    domain::chat_store::UpsertChatThreadInput thread;
    thread.thread_id = thread.source_session_key = chat;
    thread.source = "chat_v2";
    thread.title = "Analysis";
    thread.status = "active";
    thread.project_id = project->id;
    EXPECT_TRUE(domain::chat_store::upsert_chat_thread_row(*c, thread));
    domain::chat_store::StartChatRunInput run;
    run.run_id = run_id;
    run.thread_id = chat;
    run.source = "chat_v2";
    run.runtime_family = "nuvra";
    run.runtime_backend = "local";
    run.state = "in_progress";
    EXPECT_TRUE(domain::chat_store::insert_chat_run_transaction(*c, run));
    const bj::value request =
        ok("nuvra_analysis_approval_request",
           bj::object{{"scope", bj::object{{"sessionId", chat}, {"runId", run_id}}}});
    domain::company::NewApprovalRecord record;
    record.tenant_id = tenant->tenant_id;
    record.company_id = std::string(request.at("companyId").as_string());
    record.project_id = project->id;
    record.scope_kind = "company";
    record.scope_id = *record.company_id;
    record.trigger_kind = "manual_review";
    record.status = "approved";
    record.requested_by = tenant->owner_user_id;
    record.approved_by = tenant->owner_user_id;
    record.payload = request.at("payloadJson");
    record.requested_at = format_rfc3339(nuvra::now());
    record.decided_at = format_rfc3339(nuvra::now() - std::chrono::seconds(1));
    record.expires_at = format_rfc3339(nuvra::now() + std::chrono::seconds(600));
    auto stored = domain::company::create_approval_record(*c, record);
    EXPECT_TRUE(stored) << stored.error().text();
    if (!stored) return {};
    return bj::object{{"sessionId", chat},
                      {"runId", run_id},
                      {"requestId", "call-" + run_id},
                      {"approvalRecordId", stored->id}};
  }
  // The stand-in runtime's folder, whose manifest a test may rewrite between runs.
  fs::path analysis_runtime_dir() { return temp_path() / "analysis-runtime"; }

  fs::path workspace_;
  int requests_ = 0;
};

}  // namespace nuvra::command_channel
