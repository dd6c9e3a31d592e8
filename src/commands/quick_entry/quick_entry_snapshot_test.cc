// The work bar's opening snapshot: its pure builders case by case, and the whole record from
// store fixtures written as the desktop writes them.
#include "commands/quick_entry/quick_entry_snapshot.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/page_snapshots.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/live_artifacts/store.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "platform/foreground_window.h"
#include "platform/override.h"
#include "domain/workflow/workflow_execution_store.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/text.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::quick_entry {
namespace {

namespace bj = boost::json;
namespace wf = domain::workflow;

Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }
bj::value parsed(std::string_view text) { return json::parse(text).value(); }

bj::object approval(std::string id, std::string scope_kind, std::string scope_id, bj::value payload,
                    std::string status = "pending", std::string trigger = "workflow_node") {
  return bj::object{{"id", id},
                    {"status", status},
                    {"scopeKind", scope_kind},
                    {"scopeId", scope_id},
                    {"triggerKind", trigger},
                    {"payloadJson", payload},
                    {"projectId", nullptr},
                    {"businessTitle", nullptr}};
}

bj::object node_payload(std::string run, std::string node) {
  return bj::object{{"source", "workflow_execution"}, {"workflowRunId", run}, {"nodeId", node}};
}

std::vector<std::string> ids_of(const std::vector<bj::object>& items) {
  std::vector<std::string> ids;
  for (const auto& i : items) ids.emplace_back(i.at("id").as_string());
  return ids;
}

TEST(QuickEntryBuilders, LocaleAndLimit) {
  const std::pair<std::optional<std::string>, std::string> locales[] = {
      {std::nullopt, "en"}, {"zh-CN", "zh"}, {"ZH_tw", "zh"}, {"pt-BR", "pt"}, {"it-IT", "en"},
      {"EN-us", "en"},      {"k", "en"},     {"ko_KR", "ko"}, {" de", "en"},   {"vi", "vi"},
  };
  for (const auto& [locale, language] : locales) {
    EXPECT_EQ(quick_entry_language(locale), language) << locale.value_or("<none>");
  }
  const std::pair<std::optional<std::uint32_t>, std::uint32_t> limits[] = {
      {std::nullopt, 6}, {0, 1}, {1, 1}, {12, 12}, {13, 12}, {50, 12}};
  for (const auto& [wished, limit] : limits) EXPECT_EQ(quick_entry_limit(wished), limit);
  EXPECT_EQ(quick_entry_label("ko", "capture_badge"), "캡처");
  EXPECT_EQ(quick_entry_label("it", "capture_badge"), "Capture");
  EXPECT_EQ(quick_entry_label("en", "no_such_key"), "");
}

TEST(QuickEntryBuilders, AssistantFromRole) {
  struct Case {
    const char* name;
    std::string role;
    std::optional<std::string> assistant;  // its JSON, or none
  };
  const std::string long_headline = std::string(119, 'h') + "é and more";
  const Case cases[] = {
      {"every member",
       R"({"roleId":" r1 ","displayName":" Ada ","title":"T","kind":"group","color":"rose",)"
       R"("state":"running","lastOutcome":{"headline":"  Done  "},"lastActivityAt":"2026-01-02"})",
       R"({"roleId":"r1","displayName":"Ada","kind":"group","color":"rose","state":"running",)"
       R"("headline":"Done","lastActivityAt":"2026-01-02"})"},
      {"title when the name is blank", R"({"roleId":"r2","displayName":"  ","title":" Scout "})",
       R"({"roleId":"r2","displayName":"Scout","kind":"resident","color":"teal","state":"idle",)"
       R"("headline":null,"lastActivityAt":""})"},
      {"defaults for values that are not texts",
       R"({"roleId":"r3","title":"X","kind":1,"color":null,"state":[],"lastOutcome":"Done",)"
       R"("lastActivityAt":5})",
       R"({"roleId":"r3","displayName":"X","kind":"resident","color":"teal","state":"idle",)"
       R"("headline":null,"lastActivityAt":""})"},
      {"blank headline", R"({"roleId":"r4","title":"X","lastOutcome":{"headline":" "}})",
       R"({"roleId":"r4","displayName":"X","kind":"resident","color":"teal","state":"idle",)"
       R"("headline":null,"lastActivityAt":""})"},
      {"headline cut to 120 characters",
       R"({"roleId":"r5","title":"X","lastOutcome":{"headline":")" + long_headline + R"("}})",
       R"({"roleId":"r5","displayName":"X","kind":"resident","color":"teal","state":"idle",)"
       R"("headline":")" + std::string(119, 'h') + R"(é","lastActivityAt":""})"},
      {"no role id", R"({"displayName":"Ada"})", std::nullopt},
      {"blank role id", R"({"roleId":"  ","displayName":"Ada"})", std::nullopt},
      {"no name", R"({"roleId":"r6","displayName":" ","title":""})", std::nullopt},
      {"not an object", R"("r7")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<QuickEntryAssistant> a = quick_entry_assistant_from_role(parsed(c.role));
    ASSERT_EQ(a.has_value(), c.assistant.has_value());
    if (a) {
      EXPECT_EQ(to_json_value(*a), parsed(*c.assistant));
    }
  }
}

TEST(QuickEntryBuilders, AssistantsKeepTheListOrderUpToTheLimit) {
  const Result<bj::value> listed = parsed(
      R"([{"roleId":"a","title":"A"},{"title":"no id"},{"roleId":"b","title":"B"},)"
      R"({"roleId":"c","title":"C"}])");
  const auto ids = [](const std::vector<QuickEntryAssistant>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.role_id);
    return out;
  };
  EXPECT_EQ(ids(quick_entry_assistants(listed, 2)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(quick_entry_assistants(listed, 12)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(quick_entry_assistants(Result<bj::value>(fail("db gone")), 6).empty());
  EXPECT_TRUE(quick_entry_assistants(parsed(R"({"roleId":"a"})"), 6).empty());
}

TEST(QuickEntryBuilders, RecentRunningRunWindow) {
  const Timestamp now = at("2026-12-28T12:00:00Z");
  const struct {
    std::string status, started;
    bool recent;
  } cases[] = {
      {"running", "2026-12-28T11:00:00Z", true},
      {"running", "2026-12-25T11:00:00Z", false},  // 73 hours ago
      {"running", "2026-12-25T12:00:00Z", true},   // exactly 72 hours
      {"running", "2026-12-25T11:59:59.999999999Z", false},
      {"running", "2026-12-28T12:04:00Z", true},   // 4 minutes ahead
      {"running", "2026-12-28T12:06:00Z", false},  // 6 minutes ahead
      {"running", "2026-12-28T13:00:00+01:00", true},
      {"running", "yesterday", false},
      {"success", "2026-12-28T11:00:00Z", false},
      {"waiting_approval", "2026-12-28T11:00:00Z", false},
  };
  for (const auto& c : cases) {
    const bj::object run{{"id", "r"}, {"status", c.status}, {"startedAt", c.started}};
    EXPECT_EQ(is_recent_running_run(run, now), c.recent) << c.status << " " << c.started;
  }
}

TEST(QuickEntryBuilders, PendingWorkflowNodeApproval) {
  const struct {
    bj::object record;
    bool quick;
  } cases[] = {
      {approval("a", "workflow_node_run", "run-1", node_payload("run-1", "n1")), true},
      {approval("a", "workflow_run", "run-1", node_payload("run-1", "n1")), true},
      {approval("a", "workflow_node_run", "run-1", node_payload("run-1", "")), false},
      {approval("a", "workflow_node_run", "run-1", node_payload("run-2", "n1")), false},
      {approval("a", "company", "run-1", node_payload("run-1", "n1")), false},
      {approval("a", "workflow_run", "run-1", node_payload("run-1", "n1"), "approved"), false},
      {approval("a", "workflow_run", "run-1", node_payload("run-1", "n1"), "pending", "manual"),
       false},
      {approval("a", "workflow_run", "run-1", bj::value("not an object")), false},
      {approval("a", "workflow_run", "run-1",
                bj::object{{"source", "chat"}, {"workflowRunId", "run-1"}, {"nodeId", "n1"}}),
       false},
      {approval(
           "a", "workflow_run", "run-1",
           bj::object{{"source", "workflow_execution"}, {"workflowRunId", "run-1"}, {"nodeId", 7}}),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_pending_workflow_node_approval(c.record), c.quick) << c.record;
  }
}

TEST(QuickEntryBuilders, StatusTexts) {
  const std::pair<std::string, std::optional<std::string>> connections[] = {
      {" Connected ", "ready"},
      {"ok", "ready"},
      {"FAILED", "blocked"},
      {"token_expired", "needs_auth"},
      {"revoked", "needs_auth"},
      {"syncing", "unavailable"},
      {"", std::nullopt},
      {" Not Configured", std::nullopt},
      {"not-configured", std::nullopt},
      {"disabled", std::nullopt},
  };
  for (const auto& [status, shown] : connections) {
    EXPECT_EQ(quick_entry_connection_status(status), shown) << status;
  }
  const std::tuple<std::string, std::string, std::string> runtimes[] = {
      {"warm", "projected", "ready"},  {"warm", "missing", "warming"},
      {"warming", "error", "warming"}, {"crash-loop", "projected", "offline"},
      {"error", "error", "offline"},   {"idle", "error", "offline"},
      {"idle", "missing", "warming"},
  };
  for (const auto& [worker, provider, readiness] : runtimes) {
    EXPECT_EQ(runtime_readiness(worker, provider), readiness) << worker << "/" << provider;
  }
  const std::tuple<std::string, std::string, bool> artifacts[] = {
      {"ready", "live_document", true},         {" Failed ", "live_document", false},
      {"creating", "live_document", false},     {"draft", "live_document", true},
      {"stale", "LIVE_MEDIA_BOARD", true},      {"draft", "live_media_board", false},
      {"cancelled", "live_media_board", false},
  };
  for (const auto& [status, kind, listable] : artifacts) {
    EXPECT_EQ(is_listable_artifact(status, kind), listable) << status << "/" << kind;
  }
}

QuickEntryLists full_lists() {
  QuickEntryLists lists;
  lists.projects = {{"p1", "c1", "Launch", "   ", "active", "t2"},
                    {"p2", "c1", "Other", "x", "active", "t1"}};
  lists.artifacts = {{"a1", "p1", "Deck", "live_document", "t"}, {"a2", {}, "Old", "k", "t"}};
  lists.running_runs = {
      bj::object{{"id", "r1"}, {"workflowId", "wf-a"}, {"startedAt", "s1"}, {"projectId", "p1"}},
      bj::object{{"id", "r2"}, {"workflowId", "wf-b"}, {"startedAt", "s2"}, {"projectId", nullptr}},
      bj::object{
          {"id", "r3"}, {"workflowId", "wf-c"}, {"startedAt", "s3"}, {"projectId", nullptr}}};
  bj::object quick = approval("ap1", "workflow_run", "r9", node_payload("r9", "n1"));
  quick["businessTitle"] = "Publish";
  lists.approvals = {quick, approval("ap2", "company", "c1", bj::object{}, "pending", "manual"),
                     approval("ap3", "company", "c1", bj::object{})};
  return lists;
}

TEST(QuickEntryBuilders, ApprovalItemsInChineseKeepEveryRecord) {
  const QuickEntryLists lists = full_lists();
  const auto items = quick_entry_approval_items(lists.approvals, "zh");
  ASSERT_EQ(items.size(), 3u);
  struct Want {
    const char* label;
    const char* badge;
    const char* page;
  };
  const Want want[] = {{"Publish", "可直批", "workflows"},
                       {"处理待确认动作", "需详情", "approvals"},
                       {"处理待确认动作", "需详情", "approvals"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].at("label"), bj::value(want[i].label)) << i;
    EXPECT_EQ(items[i].at("badge"), bj::value(want[i].badge)) << i;
    EXPECT_EQ(items[i].at("targetPage"), bj::value(want[i].page)) << i;
    EXPECT_EQ(items[i].at("kind"), bj::value("approval")) << i;
    EXPECT_EQ(items[i].at("action"), bj::value("approval")) << i;
    EXPECT_EQ(items[i].at("targetMode"), bj::value("detail")) << i;
  }
  EXPECT_EQ(items[0].at("runId"), bj::value("r9"));
  EXPECT_EQ(items[2].at("id"), bj::value("approval:ap3"));
}

TEST(QuickEntryBuilders, SuggestionsFromFullListsStopAfterTheFirstStarter) {
  const auto suggestions = build_quick_entry_suggestions(full_lists(), true, "en");
  EXPECT_EQ(
      ids_of(suggestions),
      (std::vector<std::string>{"capture-current-context", "approval:ap1", "approval:ap2", "run:r1",
                                "run:r2", "project:p1", "artifact:a1", "starter-video"}));
  EXPECT_EQ(suggestions[0].at("detail"), bj::value("Capture into recent project: Launch"));
  EXPECT_EQ(suggestions[0].at("projectId"), bj::value("p1"));
  EXPECT_EQ(suggestions[0].at("sourceKind"), bj::value("auto"));
  const bj::object& quick = suggestions[1];
  EXPECT_EQ(quick.at("label"), bj::value("Publish"));
  EXPECT_EQ(quick.at("badge"), bj::value("Quick approve"));
  EXPECT_EQ(quick.at("targetPage"), bj::value("workflows"));
  EXPECT_EQ(quick.at("runId"), bj::value("r9"));
  const bj::object& review = suggestions[2];
  EXPECT_EQ(review.at("label"), bj::value("Review pending action"));
  EXPECT_EQ(review.at("detail"), bj::value("manual"));
  EXPECT_EQ(review.at("badge"), bj::value("Review"));
  EXPECT_EQ(review.at("targetPage"), bj::value("approvals"));
  EXPECT_TRUE(review.at("runId").is_null());
  EXPECT_EQ(suggestions[3].at("label"), bj::value("Running: wf-a"));
  EXPECT_EQ(suggestions[5].at("detail"), bj::value("Recent project"));  // blank summary
  EXPECT_EQ(suggestions[6].at("artifactId"), bj::value("a1"));
  // Every member in its place, absent ones as null.
  EXPECT_EQ(
      bj::value(suggestions[7]),
      parsed(R"({"id":"starter-video","label":"Generate rough cut","detail":"Open Videos and )"
             R"(create a rough cut draft","kind":"starter","badge":"Capability","action":"submit",)"
             R"("targetPage":"videos","targetMode":"create","projectId":null,"artifactId":null,)"
             R"("runId":null,"approvalId":null,"sourceKind":null})"));
}

TEST(QuickEntryBuilders, SuggestionsWithNothingGatheredAreCaptureAndStarters) {
  const struct {
    bool browser;
    std::string language, detail, starter_label;
  } cases[] = {
      {true, "en", "Capture the latest page, clipboard, or files", "Generate rough cut"},
      {false, "en", "Capture page summary, clipboard, or files", "Generate rough cut"},
      {false, "zh", "归集网页摘要、剪贴板或文件", "生成视频粗剪"},
      // Korean has its own label table texts, but the starters only English and Chinese.
      {true, "ko", "최근 페이지, 클립보드 또는 파일 캡처", "Generate rough cut"},
  };
  for (const auto& c : cases) {
    const auto s = build_quick_entry_suggestions({}, c.browser, c.language);
    EXPECT_EQ(ids_of(s),
              (std::vector<std::string>{"capture-current-context", "starter-video", "starter-brief",
                                        "starter-workflow", "starter-web-research"}));
    EXPECT_EQ(s[0].at("detail"), bj::value(c.detail)) << c.language;
    EXPECT_TRUE(s[0].at("projectId").is_null());
    EXPECT_EQ(s[1].at("label"), bj::value(c.starter_label)) << c.language;
  }
}

TEST(QuickEntryBuilders, SurfaceToolsPerSurface) {
  const QuickEntryLists full = full_lists();
  const struct {
    std::string surface;
    bool gathered;
    std::vector<std::string> ids;
  } cases[] = {
      {"mail",
       true,
       {"surface-mail-summarize", "surface-mail-reply", "surface-run-r1", "surface-approval-ap1",
        "surface-project-p1", "surface-artifact-a1"}},
      {"unknown",
       true,
       {"surface-run-r1", "surface-approval-ap1", "surface-project-p1", "surface-artifact-a1",
        "surface-generic-capture", "surface-generic-run"}},
      {"unknown", false, {"surface-generic-capture", "surface-generic-run"}},
      {"Mail", false, {"surface-generic-capture", "surface-generic-run"}},
      {"terminal",
       false,
       {"surface-terminal-capture", "surface-generic-capture", "surface-generic-run"}},
  };
  for (const auto& c : cases) {
    const auto tools = build_surface_tools(c.surface, c.gathered ? full : QuickEntryLists{}, "en");
    EXPECT_EQ(ids_of(tools), c.ids) << c.surface;
    for (const auto& t : tools) EXPECT_EQ(t.at("surface"), bj::value(c.surface));
  }
  const auto tools = build_surface_tools("mail", full, "de");
  EXPECT_EQ(tools[1].at("requiresConfirmation"), bj::value(true));
  EXPECT_EQ(tools[1].at("label"), bj::value("Draft reply"));  // English: no German form
  EXPECT_EQ(tools[2].at("label"), bj::value("Fortsetzen: wf-a"));
  EXPECT_EQ(tools[2].at("destination"), parsed(R"({"kind":"run","id":"r1","label":"wf-a"})"));
  EXPECT_EQ(tools[3].at("targetPage"), bj::value("workflows"));
  EXPECT_EQ(tools[3].at("destination"), parsed(R"({"kind":"run","id":"r9","label":"Publish"})"));
  EXPECT_EQ(tools[4].at("label"), bj::value("Launch öffnen"));
  EXPECT_EQ(tools[5].at("detail"), bj::value("Deck"));
  EXPECT_TRUE(tools[5].at("payload").is_null());

  QuickEntryLists plain;
  plain.approvals = {approval("ap2", "company", "c1", bj::object{})};
  plain.projects = {{"p1", "c1", "Launch", "", "active", "t"}};
  const auto ja = build_surface_tools("unknown", plain, "ja");
  EXPECT_EQ(ja[0].at("destination"),
            parsed(R"({"kind":"approval","id":"ap2","label":"承認待ちアクション"})"));
  EXPECT_EQ(ja[1].at("label"), bj::value("Launch を開く"));
  EXPECT_EQ(ja[2].at("destination"), parsed(R"({"kind":"project","id":"p1","label":"Launch"})"));
}

// Stores written as the desktop writes them; the clock of the test is the machine's.
// The focused window the snapshot observes; none unless a test sets one.
class FixedForeground : public platform::ForegroundWindows {
 public:
  std::optional<platform::ForegroundWindow> window;
  std::optional<platform::ForegroundWindow> foreground() const override { return window; }
};

class QuickEntrySnapshotTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    foreground_override_.emplace(foreground_);
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    default_project_ = *project;
    auto p = domain::company::get_active_project(default_project_);
    ASSERT_TRUE(p);
    project_template_ = *p;
  }

  void exec(const std::string& sql) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    auto done = db->exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }

  std::string add_project(const std::string& slug, const std::string& updated_at) {
    domain::company::NewProject p;
    p.tenant_id = project_template_.tenant_id;
    p.company_id = project_template_.company_id;
    p.workspace_mode = "external";
    p.slug = slug;
    p.name = "Project " + slug;
    p.summary = "about " + slug;
    p.status = "active";
    p.created_by = p.updated_by = project_template_.created_by;
    auto made = domain::company::create_project(p);
    EXPECT_TRUE(made) << made.error().text();
    exec(
        fmt::format("UPDATE projects SET updated_at = '{}' WHERE id = '{}'", updated_at, made->id));
    return made->id;
  }

  std::string add_artifact(const std::string& title, const std::string& status,
                           const std::string& updated_at) {
    domain::live_artifacts::LiveArtifactCreateInput in;
    in.workspace_id = "local";
    in.project_id = default_project_;
    in.kind = "live_document";
    in.title = title;
    in.template_html = "<p>x</p>";
    in.data_json = bj::object{};
    auto made = domain::live_artifacts::create_live_artifact(in);
    EXPECT_TRUE(made) << made.error().text();
    exec(
        fmt::format("UPDATE live_artifacts SET status = '{}', updated_at = '{}' WHERE "
                    "artifact_id = '{}'",
                    status, updated_at, made->artifact_id));
    return made->artifact_id;
  }

  void add_run(const std::string& id, const std::string& status, const std::string& started_at,
               std::vector<wf::WorkflowRunNode> nodes = {},
               std::vector<wf::WorkflowApprovalRecord> approvals = {}) {
    wf::WorkflowRunDetail detail;
    detail.run.id = id;
    detail.run.workflow_id = "wf-" + id;
    detail.run.company_id = project_template_.company_id;
    detail.run.project_id = default_project_;
    detail.run.status = status;
    detail.run.started_at = started_at;
    detail.run.definition_snapshot.id = "wf-" + id;
    detail.run.definition_snapshot.name = "Workflow " + id;
    wf::WorkflowNode gate;
    gate.id = "gate";
    gate.type = "approval";
    gate.name = "Sign off";
    detail.run.definition_snapshot.nodes.push_back(gate);
    detail.run.context = bj::object{{"executionScope", bj::object{{"roleId", "role-7"}}}};
    detail.node_runs = std::move(nodes);
    detail.approvals = std::move(approvals);
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    auto tx = storage::Transaction::immediate(*c);
    ASSERT_TRUE(tx);
    auto inserted = wf::insert_workflow_execution(*c, detail, "digest-" + id);
    ASSERT_TRUE(inserted) << inserted.error().text();
    ASSERT_TRUE(tx->commit());
  }

  void add_approval(const std::string& requested_at, const std::string& status = "pending") {
    domain::company::NewApprovalRecord r;
    r.tenant_id = project_template_.tenant_id;
    r.company_id = project_template_.company_id;
    r.scope_kind = "company";
    r.scope_id = project_template_.company_id;
    r.trigger_kind = "manual_review";
    r.status = status;
    r.requested_by = "u";
    r.payload = bj::object{{"businessTitle", "Review " + requested_at}};
    r.requested_at = requested_at;
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    auto made = domain::company::create_approval_record(*db, r);
    ASSERT_TRUE(made) << made.error().text();
  }

  bj::object snapshot(std::optional<std::uint32_t> limit, std::string locale = "en") {
    auto s = quick_entry_snapshot(locale, limit);
    EXPECT_TRUE(s) << s.error().text();
    return s ? s->as_object() : bj::object{};
  }

  static std::vector<std::string> column(const bj::object& s, std::string_view list,
                                         std::string_view key) {
    std::vector<std::string> out;
    for (const auto& e : s.at(list).as_array()) out.emplace_back(e.at(key).as_string());
    return out;
  }

  std::string default_project_;
  domain::company::Project project_template_;
  FixedForeground foreground_;
  std::optional<platform::ScopedOverride<const platform::ForegroundWindows>> foreground_override_;
};

TEST_F(QuickEntrySnapshotTest, MembersInOrderWithNothingButTheDefaultProject) {
  const bj::object s = snapshot(std::nullopt);
  std::vector<std::string> keys;
  for (const auto& kv : s) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "schemaVersion", "desktopVersion", "runtime", "recentProjects", "recentArtifacts",
                "runningRuns", "pendingApprovals", "browserSnapshot", "suggestions",
                "desktopContext", "accessSummary", "surfaceTools", "assistants", "generatedAt"}));
  EXPECT_EQ(column(s, "recentProjects", "id"), std::vector<std::string>{default_project_});
  EXPECT_TRUE(s.at("browserSnapshot").is_null());
  EXPECT_TRUE(s.at("desktopContext").is_null());
  EXPECT_EQ(column(s, "surfaceTools", "id"),
            (std::vector<std::string>{"surface-project-" + default_project_,
                                      "surface-generic-capture", "surface-generic-run"}));
  EXPECT_EQ(s.at("accessSummary"),
            parsed(R"({"browser":"ready","clipboard":"ask_every_time","files":"needs_selection",)"
                   R"("computerRead":"ready","computerWrite":"ready",)"
                   R"("screenCapture":"ready","connections":[]})"));
  // No desktop has published its runtime state in this data directory.
  const bj::object& runtime = s.at("runtime").as_object();
  EXPECT_EQ(runtime.at("runtimeReadiness"), bj::value("offline"));
  EXPECT_TRUE(std::string(runtime.at("detail").as_string())
                  .starts_with("nuvra_bridge=ready; nuvra_runtime=error; provider=error; "
                               "openclaw_gateway:"))
      << runtime;
  EXPECT_TRUE(s.at("assistants").as_array().empty());
}

TEST_F(QuickEntrySnapshotTest, TheFocusedWindowIsTheDesktopContextAndPicksTheSurfaceTools) {
  foreground_.window = platform::ForegroundWindow{"Release notes - Mozilla Firefox", 4242,
                                                  "/usr/lib/firefox-esr/firefox-esr",
                                                  std::nullopt};
  const bj::object s = snapshot(std::nullopt);
  const bj::object& context = s.at("desktopContext").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : context) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "foregroundApp",
                                            "foregroundBundleId", "foregroundWindowTitle",
                                            "activeSurface", "selectedFiles", "currentProjectId",
                                            "capturedAt", "evidencePolicy"}));
  bj::object expected = parsed(
      R"({"schemaVersion":1,"foregroundApp":"firefox-esr","foregroundBundleId":null,)"
      R"("foregroundWindowTitle":"Release notes - Mozilla Firefox","activeSurface":"browser",)"
      R"("selectedFiles":[],"currentProjectId":null,"capturedAt":"",)"
      R"("evidencePolicy":"metadata_only"})").as_object();
  ASSERT_TRUE(parse_rfc3339(context.at("capturedAt").as_string()));
  expected["capturedAt"] = context.at("capturedAt");
  EXPECT_EQ(context, expected);
  EXPECT_EQ(column(s, "surfaceTools", "id"),
            (std::vector<std::string>{"surface-browser-capture", "surface-browser-summarize",
                                      "surface-project-" + default_project_,
                                      "surface-generic-capture", "surface-generic-run"}));
  for (const auto& tool : s.at("surfaceTools").as_array()) {
    EXPECT_EQ(tool.at("surface"), "browser");
  }

  // A window the observation cannot place is the surface "unknown"'s.
  foreground_.window->image_path = "/usr/bin/gimp";
  const bj::object other = snapshot(std::nullopt);
  EXPECT_EQ(other.at("desktopContext").at("activeSurface"), "unknown");
  EXPECT_EQ(column(other, "surfaceTools", "id"),
            (std::vector<std::string>{"surface-project-" + default_project_,
                                      "surface-generic-capture", "surface-generic-run"}));
}

TEST_F(QuickEntrySnapshotTest, AssistantsAreTheListedPersonalAgentsWithoutProvisioningOne) {
  // Listing does not create the assistant: none yet, and no project came with it.
  const bj::object before = snapshot(std::nullopt);
  EXPECT_TRUE(before.at("assistants").as_array().empty());
  EXPECT_EQ(column(before, "recentProjects", "id"), std::vector<std::string>{default_project_});

  // The assistant's role template comes from the built-in pack.
  const std::filesystem::path pack = temp_path() / "res" / "opc-templates" / "curated";
  testing::write_file(pack / "manifest.json",
                      R"({"packId":"nuvra-curated-roles","locale":"en","defaultLocale":"en",)"
                      R"("templateRoot":"templates"})");
  testing::write_file(pack / "templates" / "personal" / "personal-assistant.md",
                      "---\nname: Personal Assistant\ndescription: helps\n---\n## Mission\n"
                      "help the user\n");
  env_.set("NUVRA_RESOURCE_DIR", (temp_path() / "res").string());
  auto scope = domain::personal_agents::ensure_default_personal_assistant();
  ASSERT_TRUE(scope) << scope.error().text();
  exec(fmt::format(
      "UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.lastOutcome', "
      "json('{{\"headline\":\"  Inbox sorted  \",\"at\":\"2030-01-01T00:00:00Z\"}}')) "
      "WHERE id = '{}'",
      scope->role.id));
  const bj::array assistants = snapshot(std::nullopt).at("assistants").as_array();
  ASSERT_EQ(assistants.size(), 1u) << assistants;
  const bj::object& a = assistants.front().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : a) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"roleId", "displayName", "kind", "color", "state",
                                            "headline", "lastActivityAt"}));
  EXPECT_EQ(a.at("roleId"), bj::value(scope->role.id));
  EXPECT_EQ(a.at("displayName"), bj::value(std::string(trim(scope->role.title))));
  EXPECT_EQ(a.at("kind"), "assistant");
  EXPECT_EQ(a.at("headline"), "Inbox sorted");
  EXPECT_EQ(a.at("lastActivityAt"), "2030-01-01T00:00:00Z");

  // A roster that cannot be read leaves the list empty and the snapshot whole.
  exec("DROP TABLE chat_runs");
  const auto broken = quick_entry_snapshot(std::nullopt, std::nullopt);
  ASSERT_TRUE(broken) << broken.error().text();
  EXPECT_TRUE(broken->at("assistants").as_array().empty());
}

TEST_F(QuickEntrySnapshotTest, ListsAreNewestFirstAndCutToTheLimit) {
  const std::string a = add_project("a", "2030-01-01T00:00:03Z");
  const std::string b = add_project("b", "2030-01-01T00:00:05Z");
  const std::string gone = add_project("gone", "2030-01-01T00:00:09Z");
  exec(fmt::format("UPDATE projects SET archived_at = 'x' WHERE id = '{}'", gone));
  const std::string paused = add_project("paused", "2030-01-01T00:00:08Z");
  exec(fmt::format("UPDATE projects SET status = 'paused' WHERE id = '{}'", paused));

  const std::string old_doc = add_artifact("Old", "ready", "2030-01-01T00:00:01Z");
  const std::string new_doc = add_artifact("New", "stale", "2030-01-01T00:00:07Z");
  add_artifact("Broken", "failed", "2030-01-01T00:00:09Z");
  add_artifact("Busy", "creating", "2030-01-01T00:00:08Z");

  add_approval("2030-01-01T00:00:02Z");
  add_approval("2030-01-01T00:00:06Z");
  add_approval("2030-01-01T00:00:09Z", "approved");

  const struct {
    std::optional<std::uint32_t> limit;
    std::vector<std::string> projects, artifacts, approvals;
  } cases[] = {
      {std::nullopt,
       {b, a, default_project_},
       {new_doc, old_doc},
       {"Review 2030-01-01T00:00:06Z", "Review 2030-01-01T00:00:02Z"}},
      {0, {b}, {new_doc}, {"Review 2030-01-01T00:00:06Z"}},
      {2,
       {b, a},
       {new_doc, old_doc},
       {"Review 2030-01-01T00:00:06Z", "Review 2030-01-01T00:00:02Z"}},
  };
  for (const auto& c : cases) {
    const bj::object s = snapshot(c.limit);
    EXPECT_EQ(column(s, "recentProjects", "id"), c.projects);
    EXPECT_EQ(column(s, "recentArtifacts", "artifactId"), c.artifacts);
    EXPECT_EQ(column(s, "pendingApprovals", "businessTitle"), c.approvals);
  }
  const bj::object s = snapshot(1, "zh");
  EXPECT_EQ(
      s.at("recentProjects"),
      parsed(fmt::format(R"([{{"id":"{}","companyId":"{}","name":"Project b","summary":"about )"
                         R"(b","status":"active","updatedAt":"2030-01-01T00:00:05Z"}}])",
                         b, project_template_.company_id)));
  EXPECT_EQ(s.at("suggestions").as_array()[0].at("detail"), bj::value("归集到最近项目：Project b"));
}

TEST_F(QuickEntrySnapshotTest, RunningRunsAndWaitingNodesBecomeEntries) {
  const Timestamp now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const auto text = [](Timestamp t) { return format_rfc3339_z(t); };
  add_run("fresh", "running", text(now - std::chrono::hours(1)));
  add_run("stale", "running", text(now - std::chrono::hours(73)));
  add_run("done", "success", text(now - std::chrono::minutes(5)));
  wf::WorkflowRunNode waiting;
  waiting.run_id = "held";
  waiting.node_id = "gate";
  waiting.status = "waiting_approval";
  const auto entry = [](std::string decision, std::string when) {
    wf::WorkflowApprovalRecord e;
    e.run_id = "held";
    e.node_id = "gate";
    e.decision = std::move(decision);
    e.operator_name = "me";
    e.created_at = std::move(when);
    return e;
  };
  // The last entry of the node decides: the earlier rejection is history.
  add_run("held", "waiting_approval", text(now - std::chrono::minutes(30)), {waiting},
          {entry("reject", "2030-01-01T00:00:01Z"), entry("pending", "2030-01-01T00:00:04Z")});
  // A stored record under the synthesised id is replaced by the run's own.
  domain::company::NewApprovalRecord stale;
  stale.tenant_id = project_template_.tenant_id;
  stale.company_id = project_template_.company_id;
  stale.scope_kind = "workflow_run";
  stale.scope_id = "held";
  stale.trigger_kind = "workflow_node";
  stale.status = "pending";
  stale.requested_by = "u";
  stale.payload = bj::object{};
  stale.requested_at = "2030-01-01T00:00:09Z";
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    auto made = domain::company::create_approval_record(*db, stale);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(db->exec(fmt::format(
        "UPDATE approval_records SET id = 'workflow:held:gate:2030-01-01T00:00:04Z' WHERE id = "
        "'{}'",
        made->id)));
  }

  const bj::object s = snapshot(std::nullopt);
  EXPECT_EQ(column(s, "runningRuns", "id"), std::vector<std::string>{"fresh"});
  EXPECT_EQ(s.at("runningRuns").as_array()[0].at("workflowId"), bj::value("wf-fresh"));
  const bj::array& approvals = s.at("pendingApprovals").as_array();
  ASSERT_EQ(approvals.size(), 1u) << s.at("pendingApprovals");
  EXPECT_EQ(
      approvals[0],
      parsed(fmt::format(R"({{"id":"workflow:held:gate:2030-01-01T00:00:04Z","tenantId":"",)"
                         R"("companyId":"{0}","projectId":"{1}","scopeKind":"workflow_run",)"
                         R"("scopeId":"held","triggerKind":"workflow_node","status":"pending",)"
                         R"("requestedBy":"system","approvedBy":null,"decisionComment":null,)"
                         R"("payloadJson":{{"source":"workflow_execution","workflowRunId":"held",)"
                         R"("workflowId":"wf-held","nodeId":"gate","roleId":"role-7",)"
                         R"("inboxTaskId":null}},"businessKind":"workflow_node",)"
                         R"("businessTitle":"Sign off","businessUrgency":"normal",)"
                         R"("requestedAt":"2030-01-01T00:00:04Z","decidedAt":null,)"
                         R"("expiresAt":null,"createdAt":"2030-01-01T00:00:04Z",)"
                         R"("updatedAt":"2030-01-01T00:00:04Z"}})",
                         project_template_.company_id, default_project_)));
  const bj::array& suggestions = s.at("suggestions").as_array();
  EXPECT_EQ(suggestions[1].at("badge"), bj::value("Quick approve"));
  EXPECT_EQ(suggestions[1].at("runId"), bj::value("held"));
  EXPECT_EQ(suggestions[2].at("id"), bj::value("run:fresh"));
}

TEST_F(QuickEntrySnapshotTest, TheLatestPageCaptureIsReadFromItsFile) {
  auto pushed = domain::browser_extension::persist_browser_page_snapshot(
      bj::object{{"url", "https://shop.test/p"},
                 {"title", "Lamp"},
                 {"selectedText", "Brass lamp"},
                 {"headings", bj::array()}});
  ASSERT_TRUE(pushed) << pushed.error().text();
  const bj::value shown = snapshot(std::nullopt).at("browserSnapshot");
  EXPECT_EQ(shown, parsed(fmt::format(R"({{"artifactId":"{}","title":"Lamp",)"
                                      R"("url":"https://shop.test/p","capturedAt":"{}",)"
                                      R"("selectedText":"Brass lamp","summary":{}}})",
                                      pushed->artifact_id, pushed->captured_at,
                                      pushed->summary ? json::write(bj::value(*pushed->summary))
                                                      : std::string("null"))));
  // A damaged state file reads as no capture, and the snapshot still answers.
  testing::write_file(domain::browser_extension::extension_state_file_path(), "{not json");
  EXPECT_TRUE(snapshot(std::nullopt).at("browserSnapshot").is_null());
}

TEST_F(QuickEntrySnapshotTest, AFailingStoreReadFailsTheSnapshot) {
  const struct {
    std::string table;
  } cases[] = {{"projects"}, {"live_artifacts"}, {"execution_runs"}};
  for (const auto& c : cases) {
    exec(fmt::format("ALTER TABLE {0} RENAME TO {0}_away", c.table));
    auto s = quick_entry_snapshot(std::nullopt, std::nullopt);
    EXPECT_FALSE(s) << c.table;
    exec(fmt::format("ALTER TABLE {0}_away RENAME TO {0}", c.table));
  }
  EXPECT_TRUE(quick_entry_snapshot(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace nuvra::commands::quick_entry

namespace nuvra::commands::quick_entry {
namespace {

// The first catalog entry of a class decides it; "none" needs nothing, every other permission
// must be granted.
TEST(ComputerAccessStatusTest, TheFirstEntryOfAClassDecides) {
  namespace wc = domain::workflow_capabilities;
  using C = wc::ComputerUsePermissionCategory;
  using P = wc::ComputerUseSystemPermission;
  auto entry = [](C category, std::vector<P> needed) {
    wc::ComputerUseCapabilityDescriptor d;
    d.permission_category = category;
    d.required_system_permissions = std::move(needed);
    return d;
  };
  const std::vector<wc::ComputerUseCapabilityDescriptor> catalog = {
      entry(C::kDesktopContextRead, {P::kWindowsForegroundWindowContext, P::kNone}),
      entry(C::kDesktopWindowCapture, {P::kWindowsGraphicsCapture}),
      // Only the first entry of a class counts.
      entry(C::kDesktopContextRead, {P::kWindowsGraphicsCapture}),
      entry(C::kDesktopGuiOperate, {P::kNone}),
  };
  wc::ComputerUsePermissionReport report;
  report.permissions.push_back({.permission = P::kWindowsForegroundWindowContext, .granted = true});
  report.permissions.push_back({.permission = P::kWindowsGraphicsCapture, .granted = false});
  EXPECT_EQ(computer_access_status(catalog, report, C::kDesktopContextRead), "ready");
  EXPECT_EQ(computer_access_status(catalog, report, C::kDesktopWindowCapture), "needs_permission");
  EXPECT_EQ(computer_access_status(catalog, report, C::kDesktopGuiOperate), "ready");
  EXPECT_EQ(computer_access_status(catalog, report, C::kLocalAppOpen), "unavailable");
  report.permissions.clear();
  EXPECT_EQ(computer_access_status(catalog, report, C::kDesktopContextRead), "needs_permission");
}

}  // namespace
}  // namespace nuvra::commands::quick_entry
