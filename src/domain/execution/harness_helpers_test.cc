// Plugin data folder names, the attention order of assistant items, MCP trust grants and the
// app capsule binding over a store of the test's own.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/execution/app_capsule_binding.h"
#include "domain/execution/assistant_attention.h"
#include "domain/execution/mcp_trust_lookup.h"
#include "domain/execution/plugin_data_folder.h"
#include "storage/rows.h"
#include "storage_plane/roots.h"
#include "utils/json_reader.h"

namespace nuvra::domain::execution {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

TEST(PluginDataFolder, NamesStayOneSafeFolderLevel) {
  struct Case {
    std::string id;
    std::optional<std::string> name;
  } cases[] = {{"acme.mail_1-x", "acme.mail_1-x"},
               {"a/b\\c", "a-b-c"},
               {"héllo w", "h-llo-w"},
               {"", std::nullopt},
               {".", std::nullopt},
               {"..", std::nullopt},
               {"...", "..."},
               {"../x", "..-x"}};
  for (const Case& c : cases) {
    auto folder = plugin_data_folder(c.id);
    if (!c.name) {
      EXPECT_FALSE(folder) << c.id;
      continue;
    }
    ASSERT_TRUE(folder) << c.id;
    EXPECT_EQ(*folder, storage_plane::state_dir() / "plugins" / "data" / *c.name);
  }
}

TEST(AssistantAttention, RankThenNewestActivityStable) {
  auto item = [](std::string kind, std::string state, std::optional<std::string> at, int n) {
    bj::object o{{"kind", kind}, {"state", state}, {"n", n}};
    if (at) o["lastActivityAt"] = *at;
    return bj::value(o);
  };
  std::vector<bj::value> items = {
      item("task", "running", "2026-11-01T00:00:00Z", 1),
      item("task", "NEEDS_YOU", "2026-11-05T00:00:00Z", 2),
      item("task", "needs_you", std::nullopt, 3),
      item("assistant", "running", std::nullopt, 4),
      item("task", "running", "2026-11-02T00:00:00Z", 5),
      item("task", "done", std::nullopt, 6),
      bj::value("not an object"),
      item("task", "needs_you", "2026-11-01T00:00:00Z", 7),
  };
  EXPECT_EQ(assistant_attention_rank(items[1]), 4);
  sort_by_assistant_attention(items);
  std::vector<std::string> order;
  for (const auto& v : items) {
    order.push_back(v.is_object() ? std::to_string(v.at("n").as_int64()) : "x");
  }
  EXPECT_THAT(order, ::testing::ElementsAre("4", "7", "3", "5", "1", "2", "6", "x"));
}

class McpTrustTest : public chat_store::ChatStoreTest {};

TEST_F(McpTrustTest, ApprovedGrantsOfASessionNewestFirstWithTheirLimits) {
  EXPECT_TRUE(mcp_trust_approval_from_db("s1")->empty());  // no table: nothing approved yet
  ASSERT_TRUE(c_.exec(
      "CREATE TABLE approval_records (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, company_id "
      "TEXT, project_id TEXT, scope_kind TEXT NOT NULL, scope_id TEXT NOT NULL, trigger_kind TEXT "
      "NOT NULL, status TEXT NOT NULL, requested_by TEXT NOT NULL, approved_by TEXT, "
      "decision_comment TEXT, payload_json TEXT NOT NULL, requested_at TEXT NOT NULL, decided_at "
      "TEXT, expires_at TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)"));
  const std::string tenant = scalar("SELECT id FROM tenants WHERE slug = 'local-default'");
  auto insert = [&](int i, std::string session, std::string status, std::string payload) {
    auto s = c_.prepare(
        "INSERT INTO approval_records VALUES (?1, ?2, NULL, NULL, 'chat_session', ?3, "
        "'mcp_server_trust', ?4, 'u', NULL, NULL, ?5, ?6, NULL, NULL, ?6, ?6)");
    ASSERT_TRUE(s);
    const std::string id = "a" + std::to_string(i);
    const std::string at = fmt::format("2026-11-01T00:{:02}:{:02}Z", i / 60, i % 60);
    for (auto [n, v] : {std::pair{1, id}, std::pair{2, tenant}, std::pair{3, session},
                        std::pair{4, status}, std::pair{5, payload}, std::pair{6, at}}) {
      ASSERT_TRUE(s->bind_text(n, v));
    }
    ASSERT_TRUE(s->run());
  };
  for (int i = 0; i < 250; ++i) {
    insert(i, "s1", "approved",
           R"({"mcpServerTrustApprovalV1":{"serverId":"srv-)" + std::to_string(i) + R"("}})");
  }
  insert(300, "s1", "revoked", R"({"mcpServerTrustApprovalV1":{"serverId":"gone"}})");
  insert(301, "s2", "approved", R"({"mcpServerTrustApprovalV1":{"serverId":7}})");
  auto session = mcp_trust_approval_from_db("s1");
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_EQ(session->size(), 200u);
  EXPECT_EQ(session->front().id, "a249");
  EXPECT_EQ(mcp_trust_approval_server_id(session->front()), "srv-249");
  auto all = mcp_trust_approval_from_db(std::nullopt);
  ASSERT_EQ(all->size(), 251u);
  EXPECT_EQ(all->front().id, "a301");
  EXPECT_EQ(mcp_trust_approval_server_id(all->front()), std::nullopt);
  for (const auto& r : *all) EXPECT_EQ(r.status, "approved");
}

class FakeCapsuleStore : public AppCapsuleStore {
 public:
  explicit FakeCapsuleStore(fs::path root) : root_(std::move(root)) {}
  Result<AppCapsuleRecord> load_app_capsule(std::string_view workspace,
                                            std::string_view id) override {
    loads.emplace_back(std::string(workspace) + "/" + std::string(id));
    return capsule;
  }
  bj::value detect_project_signals(const AppCapsuleRecord&) override { return bj::array{"vite"}; }
  bj::value plan_static_preview(const AppCapsuleRecord&) override { return "plan"; }
  std::string classify_kind(std::string_view, const std::optional<std::string>&,
                            const bj::value&) override {
    return kind;
  }
  bj::value compute_readiness(const AppCapsuleRecord&, const bj::value& plan) override {
    return bj::object{{"plan", plan}};
  }
  Status write_manifest(const fs::path& path, const AppCapsuleRecord&) override {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "{}";
    written.push_back(path);
    return ok();
  }
  Status write_delivery_records(const fs::path& path,
                                const std::vector<AppCapsuleDeliveryRecord>&) override {
    written.push_back(path);
    return ok();
  }
  Result<fs::path> resolve_project_root(const std::optional<std::string>& project) override {
    return root_ / project.value_or("default");
  }
  AppCapsuleRecord capsule;
  std::string kind = "code_project_capsule";
  std::vector<std::string> loads;
  std::vector<fs::path> written;

 private:
  fs::path root_;
};

class CapsuleBindingTest : public nuvra::testing::TestEnvironment {};

TEST_F(CapsuleBindingTest, MovesTheFolderAndRewritesPathsBelowIt) {
  FakeCapsuleStore store(temp_path() / "projects");
  const fs::path old = temp_path() / "loose" / "cap-1";
  fs::create_directories(old / "dist");
  std::ofstream(old / "dist" / "index.html") << "<p>";
  store.capsule.capsule_id = "cap-1";
  store.capsule.source_ownership = "managed";
  store.capsule.manifest_path = (old / "manifest.json").string();
  store.capsule.html_source_path = (old / "dist" / "index.html").string();
  store.capsule.delivery_records = {{(old / "dist").string(), "/elsewhere/keep", nullptr}};

  AppCapsuleBindProjectInput in{"  cap-1 ", " p1 ", "  ", "EXTERNAL"};
  auto bound = app_capsule_bind_project(store, in);
  ASSERT_TRUE(bound) << bound.error().text();
  const fs::path target = temp_path() / "projects" / "p1" / "Artifacts" / "app-capsules" / "cap-1";
  EXPECT_EQ(store.loads, std::vector<std::string>{"local/cap-1"});
  EXPECT_TRUE(fs::exists(target / "dist" / "index.html"));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(bound->source_ownership, "managed");  // "EXTERNAL" is not a known word
  EXPECT_EQ(bound->project_workspace_mode, "user_codebase");
  EXPECT_EQ(bound->project_id, "p1");
  EXPECT_EQ(bound->manifest_path, (target / "manifest.json").string());
  EXPECT_EQ(bound->html_source_path, (target / "dist" / "index.html").string());
  EXPECT_EQ(bound->delivery_records[0].local_path, (target / "dist").string());
  EXPECT_EQ(bound->delivery_records[0].preview_path, "/elsewhere/keep");
  EXPECT_EQ(store.written.back(), target / "delivery-records.json");

  // Bound where it already lives: nothing moves; a taken target stops everything.
  store.capsule = *bound;
  store.kind = "managed_artifact_capsule";
  auto again = app_capsule_bind_project(store, {"cap-1", "p1", std::nullopt, "external"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->source_ownership, "external");
  EXPECT_EQ(again->project_workspace_mode, "nuvra_managed");
  fs::create_directories(temp_path() / "projects" / "p2" / "Artifacts" / "app-capsules" / "cap-1");
  EXPECT_EQ(
      app_capsule_bind_project(store, {"cap-1", "p2", std::nullopt, std::nullopt}).error().text(),
      "target app capsule directory already exists: " +
          (temp_path() / "projects" / "p2" / "Artifacts" / "app-capsules" / "cap-1").string());
  EXPECT_TRUE(fs::exists(target / "dist" / "index.html"));
}

TEST_F(CapsuleBindingTest, RefusalsAndTheBuildsUnavailableStore) {
  FakeCapsuleStore store(temp_path());
  EXPECT_EQ(app_capsule_bind_project(store, {"c", " ", std::nullopt, std::nullopt}).error().text(),
            "projectId is required");
  EXPECT_EQ(
      app_capsule_bind_project(store, {"c d", "p", std::nullopt, std::nullopt}).error().text(),
      "capsuleId contains unsupported characters");
  EXPECT_EQ(
      app_capsule_bind_project(store, {std::string(161, 'c'), "p", std::nullopt, std::nullopt})
          .error()
          .text(),
      "capsuleId is too long");
  EXPECT_EQ(app_capsule_bind_project(store, {"c", "p", "w/1", std::nullopt}).error().text(),
            "workspaceId contains unsupported characters");
  EXPECT_EQ(app_capsule_bind_project(unavailable_app_capsule_store(),
                                     {"c", "p", std::nullopt, std::nullopt})
                .error()
                .text(),
            "app capsule store is unavailable in this build");
}

}  // namespace
}  // namespace nuvra::domain::execution
