// Operations documents through the desktop's outside test channel: the binding actions with
// their audit events, another process linking to the same document at the same time, kills in
// the middle of saves, the document index scanned, cached, read and refreshed, and the
// dashboard and company list reads.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/operations/link_store.h"
#include "storage/app_database.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ops = domain::operations;

class OperationsDocumentsTest : public testing::DesktopChannelTest {
 protected:
  OperationsDocumentsTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  static bj::value link(std::string path, std::string kind, std::string id) {
    return bj::object{{"input", bj::object{{"documentPath", path},
                                           {"targetKind", kind},
                                           {"targetId", id},
                                           {"targetLabel", "Label " + id}}}};
  }
  void stop_desktop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)testing::wait_exit_code(pid_);
      pid_ = -1;
    }
  }
  fs::path bindings_file() const {
    return data_dir() / "state" / "operations" / "document-bindings.json";
  }
};

std::vector<std::string> keys_of(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& entry : v.as_object()) out.emplace_back(entry.key());
  return out;
}

TEST_F(OperationsDocumentsTest, LinkChangeAndBulkActionsAnswerAndLeaveTheirEvents) {
  start_desktop();
  const bj::value first = ok("operations_link_document", link("docs/a.md", "workflow", "wf-1"));
  EXPECT_EQ(first.at("source"), "manual");
  EXPECT_EQ(first.at("priority"), 100);
  // The same link again answers the first binding.
  EXPECT_EQ(ok("operations_link_document", link("docs/a.md", "workflow", "wf-1")), first);
  ok("operations_link_document", link("docs/a.md", "goal", "g-1"));

  const std::string id(first.at("id").as_string());
  const bj::value changed =
      ok("operations_update_document_binding",
         bj::object{
             {"input", bj::object{{"bindingId", id}, {"source", "inferred"}, {"priority", 300}}}});
  EXPECT_EQ(changed.at("priority"), 300);
  const bj::value listed =
      ok("operations_list_document_bindings", bj::object{{"documentPath", "docs/a.md"}});
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_EQ(listed.at(0).at("id"), first.at("id"));  // the higher priority first

  const bj::value promoted = ok(
      "operations_bulk_promote_inferred_links",
      bj::object{{"input", bj::object{{"items", bj::array{bj::object{{"documentPath", "b.md"},
                                                                     {"targetKind", "company"},
                                                                     {"targetId", "co-1"},
                                                                     {"targetLabel", "Acme"},
                                                                     {"priority", nullptr}}}}}}});
  EXPECT_EQ(promoted.at("affectedCount"), 1);
  bj::value goal;
  const bj::value listed_before = ok("operations_list_document_bindings", bj::object{});
  for (const auto& b : listed_before.as_array()) {
    if (b.at("targetKind") == "goal") goal = b;
  }
  ASSERT_TRUE(goal.is_object());
  // The first failing id answers its error; the ids before it stay updated, those after it
  // are not reached.
  EXPECT_EQ(refused("operations_bulk_update_document_bindings",
                    bj::object{{"input", bj::object{{"bindingIds",
                                                     bj::array{id, "bind_missing", goal.at("id")}},
                                                    {"source", "manual"},
                                                    {"priority", 3}}}}),
            "未找到要更新的绑定");
  std::map<std::string, std::pair<std::string, std::int64_t>> weights;
  const bj::value listed_after = ok("operations_list_document_bindings", bj::object{});
  for (const auto& b : listed_after.as_array()) {
    weights[std::string(b.at("id").as_string())] = {std::string(b.at("source").as_string()),
                                                    b.at("priority").as_int64()};
  }
  ASSERT_EQ(weights.size(), 3u);
  EXPECT_EQ(weights[id], std::make_pair(std::string("manual"), std::int64_t{3}));
  EXPECT_EQ(weights[std::string(goal.at("id").as_string())],
            std::make_pair(std::string("manual"), std::int64_t{100}));
  const auto events = ops::read_operations_audit_log();
  ASSERT_EQ(events.size(), 1u) << "a refused bulk update leaves no event";
  EXPECT_EQ(events[0].id, promoted.at("auditEventId").as_string());
  EXPECT_EQ(events[0].summary, "Promoted 1 inferred links to explicit bindings");

  EXPECT_EQ(
      refused("operations_link_document", bj::object{{"input", bj::object{{"documentPath", "x"}}}}),
      "invalid args `input` for command `operations_link_document`: missing field `targetKind`");
  ok("operations_set_system_mode", bj::object{{"input", bj::object{{"readOnly", true}}}});
  const std::string before = testing::read_file(bindings_file());
  EXPECT_EQ(refused("operations_unlink_document", bj::object{{"bindingId", id}}),
            "当前处于只读模式，已阻止写操作: operations.unlink_document");
  EXPECT_EQ(testing::read_file(bindings_file()), before);
  // Every binding change is refused with its own operation, and nothing is written.
  const std::size_t events_before = ops::read_operations_audit_log().size();
  struct Refusal {
    const char* command;
    bj::value args;
    const char* operation;
  };
  const Refusal refusals[] = {
      {"operations_link_document", link("docs/new.md", "goal", "g-9"), "operations.link_document"},
      {"operations_update_document_binding",
       bj::object{{"input", bj::object{{"bindingId", id}, {"source", "manual"}, {"priority", 5}}}},
       "operations.update_document_binding"},
      {"operations_bulk_update_document_bindings",
       bj::object{
           {"input",
            bj::object{{"bindingIds", bj::array{id}}, {"source", "inferred"}, {"priority", 7}}}},
       "operations.bulk_update_document_bindings"},
      {"operations_bulk_promote_inferred_links",
       bj::object{{"input", bj::object{{"items", bj::array{bj::object{{"documentPath", "d.md"},
                                                                      {"targetKind", "company"},
                                                                      {"targetId", "c-1"},
                                                                      {"targetLabel", "C"}}}}}}},
       "operations.bulk_promote_inferred_links"},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(refused(r.command, r.args),
              std::string("当前处于只读模式，已阻止写操作: ") + r.operation)
        << r.command;
  EXPECT_EQ(testing::read_file(bindings_file()), before);
  EXPECT_EQ(ops::read_operations_audit_log().size(), events_before);
  // Reads stay open.
  EXPECT_TRUE(ok("operations_list_document_bindings", bj::object{}).is_array());
}

// The file's older form is listed and upgraded by the next change; an unknown version and
// unrecognised content are reported and leave the file as it is.
TEST_F(OperationsDocumentsTest, BindingsFileFormsAnswerThroughTheCommands) {
  fs::create_directories(bindings_file().parent_path());
  testing::write_file(
      bindings_file(),
      R"({"bindings":[{"id":"bind_1","documentPath":"a.md","targetKind":"goal","targetId":"g",)"
      R"("targetLabel":"G","source":"manual","priority":5,"createdAt":"t","x":1}]})");
  start_desktop();
  const bj::value listed = ok("operations_list_document_bindings", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(bj::serialize(listed.at(0)),
            R"({"id":"bind_1","documentPath":"a.md","targetKind":"goal","targetId":"g",)"
            R"("targetLabel":"G","source":"manual","priority":5,"createdAt":"t"})");
  ok("operations_bulk_update_document_bindings",
     bj::object{{"input", bj::object{{"bindingIds", bj::array{"bind_1"}},
                                     {"source", "inferred"},
                                     {"priority", 9}}}});
  const std::string upgraded = testing::read_file(bindings_file());
  EXPECT_TRUE(
      upgraded.starts_with("{\n  \"schema_version\": 1,\n  \"payload\": {\n    "
                           "\"bindings\": [\n      {\n        \"id\": \"bind_1\","))
      << upgraded;
  EXPECT_EQ(upgraded.find("\"x\""), std::string::npos);
  EXPECT_FALSE(upgraded.ends_with("\n"));

  const struct {
    std::string text;
    std::string error;
  } refusals[] = {
      {R"({"schema_version":2,"payload":{"bindings":[]}})",
       "解析 bindings 失败: 不支持的 schema_version=2，预期 1"},
      {"  ", "解析 bindings 失败: 无法识别的文件格式"},
      {"{\"bindings\":[],\"x\":\"\xff\"}",
       "读取 bindings 失败: stream did not contain valid UTF-8"},
  };
  for (const auto& c : refusals) {
    testing::write_file(bindings_file(), c.text);
    EXPECT_EQ(refused("operations_list_document_bindings", bj::object{}), c.error);
    EXPECT_EQ(refused("operations_link_document", link("a.md", "role", "r")), c.error);
    EXPECT_EQ(testing::read_file(bindings_file()), c.text);
  }
}

// The desktop and another process link 50 bindings each to one document.
TEST_F(OperationsDocumentsTest, TwoProcessesLinkingOneDocumentKeepEveryLink) {
  start_desktop();
  // The desktop starts linking as soon as the other process has started up.
  const fs::path log = temp_path() / "bindings-probe.log";
  const auto other =
      testing::start_ready_probe(NUVRA_BINDINGS_PROBE, {"shared.md", "50", "other-"}, log.string());
  ASSERT_GT(other.pid, 0);
  EXPECT_TRUE(other.ready);
  for (int i = 0; i < 50; ++i)
    ok("operations_link_document", link("shared.md", "workflow", "desk-" + std::to_string(i)));
  EXPECT_EQ(testing::wait_exit_code(other.pid), 0) << testing::read_file(log);

  const bj::value all =
      ok("operations_list_document_bindings", bj::object{{"documentPath", "shared.md"}});
  ASSERT_EQ(all.as_array().size(), 100u);
  std::set<std::string> ids;
  for (const bj::value& b : all.as_array()) ids.insert(std::string(b.at("id").as_string()));
  EXPECT_EQ(ids.size(), 100u);
}

// Killed while it saves, the desktop leaves the old file or the new one, never a cut one.
TEST_F(OperationsDocumentsTest, AKillDuringSavesLeavesAWholeFile) {
  for (int round = 0; round < 4; ++round) {
    start_desktop();
    std::thread linker([&] {
      for (int i = 0; i < 400; ++i) {
        const auto answer = call(0, "operations_link_document",
                                 link("k.md", "role", fmt::format("r-{}-{}", round, i)));
        if (!answer) return;  // the desktop is gone
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 35 * round));
    stop_desktop();
    linker.join();
    if (!fs::exists(bindings_file())) continue;
    const auto loaded = ops::load_document_bindings();
    ASSERT_TRUE(loaded) << loaded.error().text();
  }
}

// The index survives a restart in the cache store; the cached lists need no scan.
TEST_F(OperationsDocumentsTest, TheDocumentIndexScansCachesAndReadsAcrossARestart) {
  testing::write_file(data_dir() / "notes" / "weekly-plan.md", "- [ ] write the plan");
  testing::write_file(data_dir() / "memory" / "facts.md", "status: done");
  testing::write_file(data_dir() / "logs" / "skip.md", "left out");
  start_desktop();
  EXPECT_EQ(ok("operations_cached_documents", bj::object{}), bj::array{});
  // The desktop's own Markdown files (its identity file) are documents too; the log folder's
  // are not.
  const auto by_name = [](const bj::value& list, std::string_view key) {
    std::map<std::string, bj::value> out;
    for (const bj::value& e : list.as_array())
      out[fs::path(std::string(e.at(key).as_string())).filename().string()] = e;
    return out;
  };
  const auto scanned = by_name(ok("operations_scan_documents", bj::object{}), "path");
  EXPECT_FALSE(scanned.contains("skip.md"));
  ASSERT_TRUE(scanned.contains("weekly-plan.md") && scanned.contains("facts.md"));
  EXPECT_EQ(scanned.at("weekly-plan.md").at("title"), "weekly plan");
  EXPECT_EQ(scanned.at("facts.md").at("kind"), "memory");
  const auto tasks = by_name(ok("operations_scan_tasks", bj::object{}), "sourcePath");
  EXPECT_EQ(tasks.at("facts.md").at("status"), "done");
  EXPECT_EQ(tasks.at("weekly-plan.md").at("status"), "open");

  const std::string plan = (data_dir() / "notes" / "weekly-plan.md").string();
  const bj::value read = ok("operations_read_document", bj::object{{"path", plan}});
  EXPECT_EQ(read.at("content"), "- [ ] write the plan");
  EXPECT_EQ(read.at("entry").at("path").as_string(), plan);
  EXPECT_EQ(refused("operations_read_document", bj::object{{"path", plan + ".gone"}}),
            "读取文档失败: 文件不存在 " + plan + ".gone");
  EXPECT_EQ(ok("operations_refresh_document_index", bj::object{}), true);

  const bj::value home = ok("operations_get_nuvra_home_manifest", bj::object{});
  EXPECT_EQ(home.at("rootPath").as_string(), data_dir().string());
  ASSERT_EQ(home.at("entries").as_array().size(), 15u);
  EXPECT_EQ(home.at("entries").at(8).at("key"), "logs");

  stop_desktop();
  start_desktop();
  EXPECT_EQ(by_name(ok("operations_cached_documents", bj::object{}), "path").size(),
            scanned.size());
  // Only the memory document is a cached task: the plan is a markdown document.
  const auto cached_tasks = by_name(ok("operations_cached_tasks", bj::object{}), "sourcePath");
  EXPECT_FALSE(cached_tasks.contains("weekly-plan.md"));
  ASSERT_TRUE(cached_tasks.contains("facts.md"));
  EXPECT_EQ(cached_tasks.at("facts.md").at("status"), "done");
}

TEST_F(OperationsDocumentsTest, DashboardTrendsWorkQueueAndAssetsAnswer) {
  start_desktop();
  // A fresh installation lists its default company, made by the call.
  EXPECT_EQ(ok("opc_company_list", bj::object{}).as_array().size(), 1u);
  const bj::value trends = ok("get_dashboard_trends", bj::object{{"locale", "zh-CN"}});
  ASSERT_EQ(trends.at("points").as_array().size(), 7u);
  EXPECT_TRUE(trends.at("points").at(6).at("label").as_string().starts_with("周"));
  EXPECT_EQ(trends.at("todayRuns"), 0);
  EXPECT_EQ(
      ok("get_dashboard_trends", bj::object{}).at("points").at(0).at("label").as_string().size(),
      3u);
  EXPECT_NE(refused("get_dashboard_trends", bj::object{{"locale", 5}}), "<ok>");
  const bj::value queue = ok("get_dashboard_workqueue", bj::object{});
  ASSERT_EQ(queue.at("executionBoard").as_array().size(), 5u);
  EXPECT_EQ(queue.at("executionBoard").at(4).at("stage"), "delivered");
  const bj::value assets = ok("operations_discover_assets", bj::object{});
  ASSERT_EQ(assets.as_array().size(), 1u);
  // Neither a runtime configuration nor a gateway launcher: the one manager is in error.
  const bj::value& manager = assets.at(0);
  EXPECT_EQ(manager.at("id"), "manager-local");
  EXPECT_EQ(manager.at("name"), "Local Nuvra");
  EXPECT_EQ(manager.at("rootPath"), bj::value(data_dir().string()));
  EXPECT_EQ(manager.at("logsPath"), bj::value((data_dir() / "observability").string() + "/logs"));
  EXPECT_EQ(manager.at("health"), "error");
  const bj::value detail =
      ok("operations_get_asset_detail", bj::object{{"assetId", "manager-local"}});
  std::vector<std::string> keys;
  for (const auto& c : detail.at("checks").as_array()) keys.emplace_back(c.at("key").as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime_dir", "config_dir", "config_file", "logs_dir",
                                            "gateway_port"}));
  EXPECT_EQ(detail.at("checks").at(2).at("passed"), false) << "no runtime configuration yet";
  EXPECT_EQ(refused("operations_get_asset_detail", bj::object{{"assetId", "x"}}),
            "asset not found: x");
}

// Inbox tasks on the work queue's board: open ones without a project or role wait for
// clarification, placed ones are ready, working ones run; a lane shows its four latest cards
// and counts them all; finished tasks are not on the queue.
TEST_F(OperationsDocumentsTest, TheWorkQueueBoardSortsInboxTasksIntoLanes) {
  start_desktop();
  const struct Task {
    const char* title;
    const char* status;
    const char* project;
    const char* updated;
  } tasks[] = {
      {"c1", "open", nullptr, "2026-01-01T00:00:01Z"},
      {"c2", "open", nullptr, "2026-01-01T00:00:02Z"},
      {"c3", "open", nullptr, "2026-01-01T00:00:06Z"},
      {"c4", "open", nullptr, "2026-01-01T00:00:04Z"},
      {"c5", "open", nullptr, "2026-01-01T00:00:05Z"},
      {"c6", "open", nullptr, "2026-01-01T00:00:03Z"},
      {"placed", "open", "p1", "2026-01-01T00:00:07Z"},
      {"busy", "in_progress", nullptr, "2026-01-01T00:00:08Z"},
      {"finished", "done", nullptr, "2026-01-01T00:00:09Z"},
  };
  {
    std::vector<std::string> ids;
    for (const Task& t : tasks) {
      ids.emplace_back(ok("inbox_create_task",
                          bj::object{{"input", bj::object{{"title", t.title}, {"body", t.title}}}})
                           .at("id")
                           .as_string());
    }
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Task& t = tasks[i];
      ASSERT_TRUE(c->exec(fmt::format(
          "UPDATE inbox_tasks SET status = '{}', project_id = {}, "
          "updated_at = '{}' WHERE id = '{}'",
          t.status, t.project ? fmt::format("'{}'", t.project) : "NULL", t.updated, ids[i])));
    }
  }
  const bj::value queue = ok("get_dashboard_workqueue", bj::object{});
  EXPECT_EQ(queue.at("schemaVersion"), 1);
  EXPECT_EQ(queue.at("inboxTasks").as_array().size(), 8u) << "the finished task is left out";
  const auto titles = [](const bj::value& lane) {
    std::vector<std::string> out;
    for (const bj::value& card : lane.at("items").as_array()) {
      EXPECT_EQ(card.at("kind"), "inbox_task");
      EXPECT_EQ(card.at("stage"), lane.at("stage"));
      EXPECT_EQ(card.at("targetPage"), "inbox");
      out.emplace_back(card.at("title").as_string());
    }
    return out;
  };
  const bj::array& board = queue.at("executionBoard").as_array();
  ASSERT_EQ(board.size(), 5u);
  const struct Lane {
    const char* stage;
    std::uint64_t total;
    std::vector<std::string> shown;
  } lanes[] = {
      {"clarify", 6, {"c3", "c5", "c4", "c6"}},
      {"ready", 1, {"placed"}},
      {"running", 1, {"busy"}},
      {"approval", 0, {}},
      {"delivered", 0, {}},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(lanes[i].stage);
    EXPECT_EQ(board[i].at("stage"), lanes[i].stage);
    EXPECT_EQ(board[i].at("total").to_number<std::uint64_t>(), lanes[i].total);
    EXPECT_EQ(titles(board[i]), lanes[i].shown);
  }
}

// The summary and the system health of a fresh installation, and the company pickers' list,
// where only the signed-in account's link shows its company under the link's local name.
TEST_F(OperationsDocumentsTest, DashboardSummaryHealthAndTheCompanyPickers) {
  start_desktop();
  const bj::value fresh = ok("get_dashboard_summary", bj::object{});
  EXPECT_EQ(keys_of(fresh),
            (std::vector<std::string>{"schemaVersion", "activeCompanies", "activeRoles",
                                      "activeProjects", "runs7d", "pendingApprovals",
                                      "estimatedCost", "successRate", "riskRoles"}));
  EXPECT_EQ(fresh.at("activeCompanies"), 1) << "the default company, made by the call";
  EXPECT_EQ(fresh.at("runs7d"), 0);
  EXPECT_EQ(fresh.at("pendingApprovals"), 0);
  EXPECT_EQ(fresh.at("estimatedCost").to_number<double>(), 0.0);
  const bj::value company =
      ok("opc_company_create", bj::object{{"input", bj::object{{"name", "Acme"}}}});
  EXPECT_EQ(ok("get_dashboard_summary", bj::object{}).at("activeCompanies"), 2);

  const bj::value health = ok("get_dashboard_system_health", bj::object{});
  EXPECT_EQ(keys_of(health), (std::vector<std::string>{"schemaVersion", "status", "usageOverview",
                                                       "skillsSyncStatus", "systemInfo"}));
  EXPECT_EQ(health.at("status").at("running"), false);
  EXPECT_TRUE(health.at("usageOverview").as_object().contains("totalRequests"));
  EXPECT_TRUE(health.at("systemInfo").at("os").is_string());

  const std::string id(company.at("id").as_string());
  auto name_of = [&](const bj::value& list) -> std::string {
    for (const bj::value& c : list.as_array())
      if (c.at("id") == bj::value(id)) return std::string(c.at("name").as_string());
    return "<missing>";
  };
  testing::write_file(data_dir() / "state" / "cloud-account.json",
                      R"({"verified":true,"accountId":"acct-1"})");
  const struct {
    const char* account;
    std::string company;
    const char* local_name;
    const char* shown;
  } cases[] = {
      {"acct-1", id, "  Linked  ", "  Linked  "},
      {"acct-1", id, "   ", "Acme"},
      {"acct-2", id, "Other account", "Acme"},
      {"acct-1", "nobody", "Elsewhere", "Acme"},
  };
  for (const auto& c : cases) {
    testing::write_file(data_dir() / "state" / "cloud" / "organization-link.json",
                        bj::serialize(bj::object{{"accountId", c.account},
                                                 {"organizationId", "org_first-one"},
                                                 {"localCompanyId", c.company},
                                                 {"name", "Organisation"},
                                                 {"localName", c.local_name}}));
    const bj::value listed = ok("opc_company_list", bj::object{});
    EXPECT_EQ(name_of(listed), c.shown) << c.account << " " << c.local_name;
    EXPECT_EQ(listed.as_array().size(), 2u);
  }
}

// Run workspaces found on disk answer through the channel and export for review.
TEST_F(OperationsDocumentsTest, RunWorkspacesListResolveAndExport) {
  fs::create_directories(data_dir() / "worktrees" / "p1" / "r1");
  start_desktop();
  const bj::value listed = ok("operations_list_run_workspace_bindings", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("runId"), "r1");
  EXPECT_EQ(ok("operations_list_run_workspace_cleanup_candidates", bj::object{}).at(0).at("risk"),
            "low");
  const bj::value descriptor =
      ok("operations_get_run_workspace_restore_descriptor", bj::object{{"runId", " r1 "}});
  EXPECT_EQ(descriptor.at("manifestJson"), nullptr);
  const bj::value bundle =
      ok("operations_export_run_workspace_evidence_bundle", bj::object{{"runId", "r1"}});
  EXPECT_TRUE(fs::exists(std::string(bundle.at("exportPath").as_string())));
  EXPECT_EQ(refused("operations_export_run_workspace_manifest", bj::object{{"runId", "  "}}),
            "run_id is required");
}

// The worktrees found on disk, latest first and only real folders below the root; once runs
// register their workspaces, the stored rows alone answer, each judged by its storage and policy.
TEST_F(OperationsDocumentsTest, RunWorkspacesFromDiskAndFromStoredRows) {
  const fs::path root = data_dir() / "worktrees";
  fs::create_directories(root / "p1" / "r1");
  fs::create_directories(root / "p1" / "r2");
  testing::write_file(root / "loose.txt", "a file in the root");
  testing::write_file(root / "p1" / "note.txt", "a file in a project folder");
  const fs::path outside = temp_path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "p1" / "r3");
  testing::write_file(root / "p1" / "r1" / "workspace.binding.json", "{not json");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(root / "p1" / "r1", now - std::chrono::hours(2));
  fs::last_write_time(root / "p1" / "r2", now - std::chrono::hours(1));
  start_desktop();

  const bj::value scanned = ok("operations_list_run_workspace_bindings", bj::object{});
  std::vector<std::string> runs;
  for (const bj::value& v : scanned.as_array()) {
    runs.emplace_back(v.at("runId").as_string());
    EXPECT_EQ(v.at("projectId"), "p1");
    EXPECT_EQ(v.at("createdBy"), "nuvra_runtime_layer");
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"r2", "r1"})) << "latest first, the link left out";
  const bj::value torn =
      ok("operations_get_run_workspace_restore_descriptor", bj::object{{"runId", "r1"}});
  EXPECT_EQ(torn.at("manifestExists"), true);
  EXPECT_EQ(torn.at("manifestJson"), nullptr);
  EXPECT_EQ(torn.at("actions"),
            (bj::array{"copy_path", "copy_ids", "reveal_workspace", "export_manifest"}));

  const fs::path kept = temp_path() / "kept";
  fs::create_directories(kept);
  testing::write_file(kept / "a.txt", "1234");
  const std::string gone = (temp_path() / "gone").string();
  {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->exec(fmt::format(
        "INSERT INTO run_workspace_bindings (run_id, project_id, workspace_kind, path, "
        "storage_mode, cleanup_policy, created_by, redaction, created_at, updated_at) VALUES "
        "('ext', 'p2', 'external_reference', '{0}', 'external_reference', 'review_before_delete',"
        " 'tester', 'metadata_only', '2026-01-01T00:00:00Z', '2026-01-01T00:00:01Z'),"
        "('gone', NULL, 'run_worktree', '{1}', 'nuvra_managed', 'review_before_delete', 'tester',"
        " 'metadata_only', '2026-01-01T00:00:00Z', '2026-01-01T00:00:02Z'),"
        "('temp', 'p2', 'artifact_staging', '{0}', 'nuvra_managed', 'temporary', 'tester',"
        " 'redacted_summary', '2026-01-01T00:00:00Z', '2026-01-01T00:00:03Z'),"
        "('mine', 'p2', 'project_root', '{0}', 'user_owned', 'temporary', 'tester',"
        " 'metadata_only', '2026-01-01T00:00:00Z', '2026-01-01T00:00:04Z')",
        kept.string(), gone)));
  }
  const struct Row {
    const char* run;
    bool exists;
    bool restorable;
    const char* risk;
    bool eligible;
  } rows[] = {
      {"ext", true, false, "protected", false},
      {"gone", false, false, "missing", false},
      {"temp", true, true, "low", true},
      {"mine", true, true, "protected", false},
  };
  const bj::value listed = ok("operations_list_run_workspace_bindings", bj::object{});
  const bj::value candidates = ok("operations_list_run_workspace_cleanup_candidates", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 4u) << "the disk scan no longer answers";
  ASSERT_EQ(candidates.as_array().size(), 4u);
  const auto by_run = [](const bj::value& list, std::string_view run) -> const bj::value& {
    for (const bj::value& v : list.as_array())
      if (v.at("runId").as_string() == run) return v;
    static const bj::value none;
    ADD_FAILURE() << "no run " << run;
    return none;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.run);
    const bj::value& view = by_run(listed, r.run);
    EXPECT_EQ(view.at("exists"), r.exists);
    EXPECT_EQ(view.at("restorable"), r.restorable);
    EXPECT_EQ(view.at("exportable"), r.restorable);
    EXPECT_EQ(view.at("sizeBytes"), r.exists ? bj::value(4) : bj::value(nullptr));
    const bj::value& verdict = by_run(candidates, r.run);
    EXPECT_EQ(verdict.at("risk"), r.risk);
    EXPECT_EQ(verdict.at("eligible"), r.eligible);
    const bj::value descriptor =
        ok("operations_get_run_workspace_restore_descriptor", bj::object{{"runId", r.run}});
    EXPECT_EQ(descriptor.at("manifestExists"), false);
    EXPECT_EQ(descriptor.at("actions").as_array().size(), r.exists ? 4u : 3u);
  }
  EXPECT_EQ(by_run(candidates, "gone").at("reason"),
            "Workspace path is missing; dry-run will not propose deleting anything.");
  std::vector<std::string> order;
  for (const bj::value& v : listed.as_array()) order.emplace_back(v.at("runId").as_string());
  EXPECT_EQ(order, (std::vector<std::string>{"mine", "temp", "gone", "ext"}))
      << "latest update first";
  // A run with no row is still resolved from the disk.
  EXPECT_EQ(ok("operations_get_run_workspace_restore_descriptor", bj::object{{"runId", " r1 "}})
                .at("manifestExists"),
            true);
}

TEST_F(OperationsDocumentsTest, LinkTargetsNameTheOrganisationsCompanies) {
  start_desktop();
  const bj::value company =
      ok("opc_company_create", bj::object{{"input", bj::object{{"name", "Acme"}}}});
  const bj::value targets = ok("operations_list_link_targets", bj::object{});
  std::vector<bj::value> companies;
  for (const bj::value& t : targets.as_array()) {
    EXPECT_EQ(keys_of(t), (std::vector<std::string>{"id", "kind", "label"}));
    if (t.at("kind") == "company") companies.push_back(t);
  }
  ASSERT_FALSE(companies.empty());
  bool found = false;
  for (const bj::value& t : companies)
    found = found || (t.at("id") == company.at("id") && t.at("label") == "Acme");
  EXPECT_TRUE(found) << bj::serialize(targets);
  // A target found here binds, and the binding answers with its keys in order.
  const bj::value bound =
      ok("operations_link_document",
         bj::object{{"input", bj::array{"docs/plan.md", "company", company.at("id"), "Acme",
                                        nullptr, nullptr}}});
  EXPECT_EQ(keys_of(bound),
            (std::vector<std::string>{"id", "documentPath", "targetKind", "targetId", "targetLabel",
                                      "source", "priority", "createdAt"}));
  EXPECT_TRUE(std::string_view(bound.at("id").as_string()).starts_with("bind_"));
  EXPECT_EQ(bound.at("source"), "manual");
  EXPECT_EQ(bound.at("priority"), 100);
}

TEST_F(OperationsDocumentsTest, RunWorkspaceRefusalsAndTheMigrationReport) {
  fs::create_directories(data_dir() / "workspaces" / "old");
  testing::write_file(data_dir() / "workspaces" / "old" / "a.txt", "12345");
  start_desktop();
  EXPECT_EQ(ok("operations_list_run_workspace_bindings", bj::object{}), bj::array{});
  EXPECT_EQ(ok("operations_list_run_workspace_cleanup_candidates", bj::object{}), bj::array{});
  struct Case {
    const char* command;
    bj::value run;
    std::string error;
  };
  const Case cases[] = {
      {"operations_get_run_workspace_restore_descriptor", "\t ", "run_id is required"},
      {"operations_export_run_workspace_evidence_bundle", "", "run_id is required"},
      {"operations_export_run_workspace_manifest", " r9 ", "run workspace binding not found: r9"},
      {"operations_get_run_workspace_restore_descriptor", "r9",
       "run workspace binding not found: r9"},
      {"operations_export_run_workspace_manifest", nullptr,
       "invalid args `runId` for command `operations_export_run_workspace_manifest`: invalid "
       "type: null, expected a string"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refused(c.command, bj::object{{"runId", c.run}}), c.error) << c.command;
  EXPECT_FALSE(fs::exists(data_dir() / "observability" / "diagnostics" / "run-workspace-exports"));

  const bj::value report = ok("operations_list_workspace_migration_candidates", bj::object{});
  ASSERT_EQ(report.as_array().size(), 3u);
  const char* kinds[] = {"legacy_workspace", "legacy_workspaces", "legacy_openclaw_config"};
  const char* risks[] = {"missing", "review", "missing"};
  for (std::size_t i = 0; i < 3; ++i) {
    const bj::value& row = report.at(i);
    EXPECT_EQ(keys_of(row), (std::vector<std::string>{
                                "schemaVersion", "legacyKind", "oldPath", "exists", "sizeBytes",
                                "sizeScanTruncated", "lastModifiedAt", "risk", "proposedOwner",
                                "proposedSource", "recommendedNextOwner", "reason", "redaction"}));
    EXPECT_EQ(row.at("legacyKind"), kinds[i]);
    EXPECT_EQ(row.at("risk"), risks[i]);
    EXPECT_EQ(row.at("reason"),
              "Read-only migration report candidate; no copy, move, migration, or deletion is "
              "performed.");
  }
  EXPECT_EQ(report.at(1).at("exists"), true);
  EXPECT_EQ(report.at(1).at("sizeBytes"), 5);
  EXPECT_EQ(report.at(1).at("proposedSource"), "RunWorkspaceBinding or Live Artifact workspace");
  // The report changes nothing on disk.
  EXPECT_EQ(testing::read_file(data_dir() / "workspaces" / "old" / "a.txt"), "12345");
  EXPECT_FALSE(fs::exists(data_dir() / "workspace"));
  EXPECT_FALSE(fs::exists(data_dir() / "openclaw-config"));
}

}  // namespace
}  // namespace nuvra
