// Role runtime and asset configuration: adapter resolution, the upsert's checks in order, the
// merge that keeps other keys, and the defaults under a project's workspace.
#include "domain/company/role_config.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_creation.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/project_service.h"
#include "storage/app_database.h"

namespace nuvra::domain::company {
namespace {

namespace bj = boost::json;

// Tests the adapter lookup and path rules as plain functions, then the reads, writes and resolvers
// against a store prepared by the fixture. Table-driven cases cover inputs and expected errors,
// while tests that need an unusual config_json put it in the row with SQL before calling the code.
// Results are checked both through the returned views and through the stored JSON, because the
// views resolve adapter fields that the JSON does not hold.
TEST(RuntimeAdapterRegistry, PairFirstThenTypeOrAlias) {
  struct Case {
    std::optional<std::string> type, family, backend;
    // nullopt means the lookup must find nothing, as for a family without a backend and no type.
    std::optional<std::string_view> expected;
  } cases[] = {
      {"claude_local", {}, {}, "claude_local"},
      {" claude-code ", {}, {}, "claude_local"},
      {"bogus", "local", "codex", "codex_local"},
      {{}, "gateway", "openclaw_gateway", "nuvra_runtime"},
      {"openclaw", {}, {}, "nuvra_runtime"},
      {"nuvra-native", {}, {}, "nuvra_runtime"},
      {"pi", "local", "nope", "pi_local"},
      {"bogus", {}, {}, std::nullopt},
      {{}, "local", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto row = resolve_runtime_adapter(c.type, c.family, c.backend);
    if (!c.expected) {
      EXPECT_FALSE(row) << c.type.value_or("-");
    } else {
      // Has to be an ASSERT, since the next line dereferences the row.
      ASSERT_TRUE(row) << c.type.value_or("-");
      EXPECT_EQ(row->adapter_type, *c.expected);
    }
  }
}

// The Windows forms must pass on a POSIX host too, so the list mixes both kinds. "D:work" and "C:"
// cover a drive without a root.
TEST(ConfigPaths, AbsoluteByEitherRules) {
  for (std::string_view yes : {"/home/a", "D:/work", "d:\\w", "\\\\server\\share", "//srv/x"})
    EXPECT_TRUE(is_absolute_config_path(yes)) << yes;
  for (std::string_view no : {"rel/x", "D:work", "C:", "x"})
    EXPECT_FALSE(is_absolute_config_path(no)) << no;
}

class RoleConfigTest : public CompanyStoreTest {
 protected:
  // The base set-up runs first because the company needs the store, and the role needs the
  // company's id.
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = create_company("Acme", std::nullopt);
    ASSERT_TRUE(company) << company.error().text();
    company_ = *company;
    auto role = create_company_role_in_center({.company_id = company_.id, .title = "Writer"});
    ASSERT_TRUE(role) << role.error().text();
    role_ = *role;
  }
  // An input with nothing but the role id, which as an upsert clears the optional settings.
  OpcRoleRuntimeConfigUpsertInput runtime() const { return {.role_id = role_.id}; }
  Company company_;
  // A snapshot from creation time; later writes do not change it, so it can serve as the "before"
  // state.
  CompanyRole role_;
};

TEST_F(RoleConfigTest, RuntimeUpsertChecksInOrderAndWritesNothingOnRefusal) {
  // One slash plus 2000 letters is 2001 characters, just over the limit.
  const std::string long_path = "/" + std::string(2000, 'p');
  std::string cjk = "/";
  // Gives 1 + 1999 = 2000 characters but 1 + 1999 * 3 = 5998 bytes in UTF-8, so it is accepted
  // only if the limit counts characters.
  for (int i = 0; i < 1999; ++i) cjk += "路";
  struct Case {
    // The case with both a relative instructions path and the effort "High" pins the order: the
    // path error must win.
    OpcRoleRuntimeConfigUpsertInput change;
    std::string error;
  } cases[] = {
      {{.adapter_type = "bogus"}, "不支持的角色适配器类型"},
      {{.working_directory = "rel"}, "工作目录必须是绝对路径"},
      {{.working_directory = long_path}, "工作目录路径过长"},
      {{.instructions_file_path = "a.md", .thinking_effort = "High"}, "指令文件必须是绝对路径"},
      {{.model = std::string(161, 'm')}, "模型标识过长"},
      {{.thinking_effort = "High"}, "不支持的思考强度"},
      {{.command = std::string(2001, 'c')}, "命令配置过长"},
  };
  // Each case is copied so that the role id, unknown when the table is written, can be filled in.
  for (Case c : cases) {
    c.change.role_id = role_.id;
    auto done = upsert_role_runtime_config(c.change);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.error);
  }
  // The refused upserts above must have left the config equal to the snapshot.
  EXPECT_EQ(get_company_role(role_.id)->config_json, role_.config_json);

  OpcRoleRuntimeConfigUpsertInput in = runtime();
  in.adapter_type = "claude_local";
  in.working_directory = " " + cjk + " ";
  in.thinking_effort = " high ";
  in.model = "m1";
  auto saved = upsert_role_runtime_config(in);
  ASSERT_TRUE(saved) << saved.error().text();
  // The type comes back through the stored pair local/claude; the check on `rc` below shows that
  // the type itself is not stored.
  EXPECT_EQ(saved->adapter_type, "claude_local");
  EXPECT_EQ(saved->working_directory, cjk);
  EXPECT_EQ(saved->thinking_effort, "high");
  // Copied into a local because `rc` refers into it and the role returned by the call is a
  // temporary.
  const bj::value stored = get_company_role(role_.id)->config_json;
  const bj::object& rc = stored.at("runtimeConfig").as_object();
  EXPECT_FALSE(rc.contains("adapterType"));
  EXPECT_EQ(rc.at("runtimeFamily"), "local");
  EXPECT_EQ(rc.at("runtimeBackend"), "claude");
  EXPECT_EQ(rc.at("schemaVersion"), 1);
  EXPECT_EQ(stored.at("createdFrom"), "role_center");  // other keys survive
  EXPECT_EQ(scalar("SELECT details_json FROM audit_events WHERE event_type = "
                   "'company_role.runtime_config_updated'"),
            "{\"companyRoleId\":\"" + role_.id + "\"}");

  // The upsert replaces all settings at once: an absent model removes the stored one.
  auto again = upsert_role_runtime_config(runtime());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->model, std::nullopt);
  EXPECT_EQ(again->adapter_type, std::nullopt);
}

// Calls the store write directly, without the upsert's checks, so values like the adapter type "x"
// reach the merge.
TEST_F(RoleConfigTest, StoreWriteSetsOrRemovesEachKeyAndKeepsTheOthers) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  const std::string user = scalar("SELECT id FROM users LIMIT 1");
  // Returns a copy, as the role it is read from ends with the call.
  const auto stored = [&]() -> bj::value {
    return get_company_role(role_.id)->config_json.at("runtimeConfig");
  };
  // JSON objects keep insertion order, so the keys are sorted to compare sets of keys regardless
  // of the order of writes.
  const auto keys = [&] {
    std::vector<std::string> out;
    // Held in a named local so that the object outlives the loop over its members.
    const bj::value runtime = stored();
    for (const auto& m : runtime.as_object()) out.emplace_back(m.key());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Starts from an empty object, so the first case also shows that a missing sub-document is
  // created.
  exec("UPDATE company_roles SET config_json = '{}' WHERE id = '" + role_.id + "'");
  using Keys = std::vector<std::string>;
  struct Case {
    const char* what;
    RoleRuntimeSettings settings;
    // Must be listed in sorted order to match what the lambda returns.
    Keys keys;
  } cases[] = {
      {"nothing given", {}, {"schemaVersion", "updatedAt"}},
      {"an adapter type alone",
       {.adapter_type = " claude_local ", .model = " m1 ", .command = "  "},
       {"adapterType", "model", "schemaVersion", "updatedAt"}},
      {"a family removes the adapter type",
       {.runtime_family = "local", .runtime_backend = "codex"},
       {"runtimeBackend", "runtimeFamily", "schemaVersion", "updatedAt"}},
      {"a blank family counts as given", {.adapter_type = "x", .runtime_family = " "},
       {"schemaVersion", "updatedAt"}},
      {"a backend alone", {.runtime_backend = "claude", .working_directory = "/w"},
       {"runtimeBackend", "schemaVersion", "updatedAt", "workingDirectory"}},
      {"neither removes both", {.thinking_effort = "high"},
       {"schemaVersion", "thinkingEffort", "updatedAt"}},
  };
  // The cases share one row and run in order, each starting from the keys the last one left. The
  // model "m1" stored by the second case must be gone after the third, which does not give one.
  for (const Case& k : cases) {
    auto written = write_role_runtime_config(*c, role_.id, k.settings, user);
    ASSERT_TRUE(written) << k.what << ": " << written.error().text();
    EXPECT_EQ(keys(), k.keys) << k.what;
  }
  ASSERT_TRUE(write_role_runtime_config(*c, role_.id, {.adapter_type = " a ", .model = " m "},
                                        user));
  EXPECT_EQ(stored().at("adapterType"), "a");
  EXPECT_EQ(stored().at("model"), "m");
  EXPECT_EQ(scalar("SELECT updated_by FROM company_roles WHERE id = '" + role_.id + "'"),
            user);

  // Keys this write does not name stay, in both sub-documents.
  exec("UPDATE company_roles SET config_json = '{\"runtimeConfig\":{\"extra\":[1]},"
       "\"assetsConfig\":{\"keep\":true,\"toolsMdPath\":\"/old\"},\"other\":2}' WHERE id = '" +
       role_.id + "'");
  // Empty settings still stamp the sub-document, yet "extra" must survive because the write does
  // not name it.
  ASSERT_TRUE(write_role_runtime_config(*c, role_.id, {}, user));
  ASSERT_TRUE(write_role_asset_config(*c, role_.id, {.agents_md_path = " /a.md "}, user));
  const bj::value config = get_company_role(role_.id)->config_json;
  EXPECT_EQ(config.at("runtimeConfig").at("extra"), (bj::array{1}));
  EXPECT_EQ(config.at("other"), 2);
  const bj::object& assets = config.at("assetsConfig").as_object();
  EXPECT_EQ(assets.at("keep"), true);
  EXPECT_EQ(assets.at("agentsMdPath"), "/a.md");
  // The old tools path goes although "keep" stays: the write names toolsMdPath, and an absent
  // value removes it.
  EXPECT_FALSE(assets.contains("toolsMdPath"));
  EXPECT_TRUE(assets.at("updatedAt").is_string());
}

// Writing refuses such a document, while reading it gives an empty view; both sides are checked on
// the same row.
TEST_F(RoleConfigTest, ASubDocumentThatIsNotAnObjectRefusesEveryWrite) {
  exec("UPDATE company_roles SET config_json = '{\"runtimeConfig\":\"x\",\"assetsConfig\":3}' "
       "WHERE id = '" + role_.id + "'");
  EXPECT_EQ(upsert_role_runtime_config(runtime()).error().text(),
            "Role runtime config is not an object");
  EXPECT_EQ(upsert_role_asset_config({.role_id = role_.id}).error().text(),
            "Role asset config is not an object");
  auto view = get_role_runtime_config(role_.id);
  ASSERT_TRUE(view);
  // Comparing whole structs shows that no field was filled from the string "x", and that the
  // version is the default 1.
  EXPECT_EQ(*view, (RoleRuntimeConfig{.schema_version = 1, .role_id = role_.id}));
  // Here the config itself is an array, which is refused before the sub-document is looked up.
  exec("UPDATE company_roles SET config_json = '[]' WHERE id = '" + role_.id + "'");
  EXPECT_EQ(upsert_role_runtime_config(runtime()).error().text(), "Role config is not an object");
}

TEST_F(RoleConfigTest, AssetsAndDefaultsUnderTheProjectWorkspace) {
  EXPECT_EQ(upsert_role_asset_config({.role_id = role_.id, .heartbeat_md_path = "h.md"})
                .error()
                .text(),
            "HEARTBEAT 文件必须是绝对路径");
  EXPECT_EQ(upsert_role_asset_config({.role_id = role_.id, .memory_path = "m"}).error().text(),
            "记忆目录必须是绝对路径");
  // Stores one path on purpose, so the resolver below has both a stored value to keep and gaps to
  // fill.
  auto assets = upsert_role_asset_config({.role_id = role_.id, .tools_md_path = " /t/TOOLS.md "});
  ASSERT_TRUE(assets) << assets.error().text();
  EXPECT_EQ(assets->tools_md_path, "/t/TOOLS.md");

  const std::filesystem::path root = temp_path() / "proj";
  auto project = create_project(OpcProjectCreateInput{.company_id = company_.id,
                                                      .workspace_root = root.string(),
                                                      .workspace_mode = "external",
                                                      .name = "P"});
  ASSERT_TRUE(project) << project.error().text();
  auto resolved = resolve_role_asset_config(role_.id, project->id);
  ASSERT_TRUE(resolved) << resolved.error().text();
  // Built from the root the project reports, not from `root`, so the test does not depend on how
  // create_project stores the path.
  const std::filesystem::path dir = std::filesystem::path(*project->workspace_root) / "Roles" /
                                    role_.slug;
  EXPECT_EQ(resolved->agents_md_path, (dir / "AGENTS.md").string());
  // The stored path wins over the TOOLS.md default in the role's folder.
  EXPECT_EQ(resolved->tools_md_path, "/t/TOOLS.md");
  EXPECT_EQ(resolved->memory_path, (dir / "MEMORY.md").string());
  auto runtime_view = resolve_role_runtime_config(role_.id, project->id);
  ASSERT_TRUE(runtime_view);
  EXPECT_EQ(runtime_view->working_directory, dir.string());
  // A blank project id counts as no project, so the call succeeds and the directory stays empty.
  EXPECT_EQ(resolve_role_runtime_config(role_.id, std::string("  "))->working_directory,
            std::nullopt);

  auto plan = plan_role_memory_file(role_.id, project->id);
  // Checks two layers: the call succeeded, and the optional inside holds a plan.
  ASSERT_TRUE(plan && *plan) << (plan ? "" : plan.error().text());
  EXPECT_EQ((*plan)->content,
            "# Writer Memory\n\n- Organization: Acme\n- Project: P\n- Role: Writer\n\n"
            "## Durable Notes\n- Keep project-scoped role memory here.\n\n## Decisions\n- \n\n"
            "## Open Context\n- \n");

  // The second company passes the tenant check, so the error below comes from comparing the
  // project's company with the role's.
  auto other = create_company("Other", std::nullopt);
  ASSERT_TRUE(other);
  auto foreign = create_project(OpcProjectCreateInput{.company_id = other->id, .name = "F"});
  ASSERT_TRUE(foreign) << foreign.error().text();
  EXPECT_EQ(resolve_role_asset_config(role_.id, foreign->id).error().text(),
            "项目与角色不属于同一个组织");
  // An unknown role fails at the row lookup, before a tenant check is possible.
  EXPECT_EQ(get_role_asset_config("missing").error().text(),
            "Failed to read company role: Query returned no rows");
}

}  // namespace
}  // namespace nuvra::domain::company
