// Instance package bindings and instantiation marks: the checks before a binding, one binding
// per instance, the newest installed version, and the mark's limits.
#include "commands/work_pack/instance_packages.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/work_pack/registry.h"
#include "domain/company/company_service.h"
#include "domain/company/work_pack_test_rows.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::work_pack {
namespace {

namespace bj = boost::json;

// Each pair is compared in both directions, so an order that isn't antisymmetric fails. "2"
// against "10" and "1.0+2" against "1.0+10" would come out reversed if numbers were compared as
// text.
TEST(WorkPackVersions, SegmentBySegment) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.10.0", "1.9.0", 1}, {"2", "10", -1},         {"1.0", "1.0.1", -1},
      {"1.0.0", "1.0.0", 0},  {"1.0-beta", "1.0-alpha", 1}, {"1.0+2", "1.0+10", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_work_pack_versions(c.a, c.b), c.order) << c.a << " " << c.b;
    EXPECT_EQ(compare_work_pack_versions(c.b, c.a), -c.order) << c.b << " " << c.a;
  }
}

// Gives each test a database with one instance, "inst-1", and an installer for packages that share
// the id "pkg" and differ in version and work pack. Commands are called by name with JSON, so
// argument parsing and registration are exercised too.
class InstancePackagesTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Has to come before the database is opened, so that the tables for the instance and its
    // binding are known by then.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    auto tenant = domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant) << tenant.error().text();
    // The instance belongs to the local tenant. Its work pack id keeps the row's default, which
    // must equal install()'s default "pack-a" or no binding below could succeed.
    domain::company::testing::TestWorkPackInstance w;
    w.id = "inst-1";
    w.tenant_id = tenant->tenant_id;
    ASSERT_TRUE(domain::company::testing::insert_test_work_pack_instance(*c, w));
  }
  // A failed ASSERT in here leaves only this helper; the calling test runs on. The doubled braces
  // are fmt's escape for literal ones.
  void install(const std::string& version, const std::string& pack = "pack-a") {
    auto v = json::parse(fmt::format(
        R"({{"schemaVersion":"nuvra.workpack.package.v1","kind":"workpack_package","id":"pkg",)"
        R"("version":"{}","workPacks":[{{"id":"{}"}}]}})",
        version, pack));
    WorkPackPackageInstallInput in;
    in.package = std::move(*v);
    auto made = install_work_pack(in);
    ASSERT_TRUE(made) << made.error().text();
  }
  // Uses EXPECT because ASSERT needs a function returning void. An answer that doesn't parse
  // becomes JSON null.
  bj::value status() {
    auto answered = call("work_pack_registry_instance_package_status", R"({"instanceId":"inst-1"})");
    EXPECT_TRUE(answered.ok) << answered.json;
    return json::parse(answered.json).value_or(nullptr);
  }
};

TEST_F(InstancePackagesTest, ABindingAndTheNewerVersionAboveIt) {
  // The whole text is compared, which pins the key order and shows that absent values are written
  // as null rather than left out.
  EXPECT_EQ(call("work_pack_registry_instance_package_status", R"({"instanceId":"inst-1"})").json,
            R"({"binding":null,"latestVersion":null,"upgradeAvailable":false})");
  install("1.2.0");
  // The spaces around " pkg " check that the id is cleaned before the registry lookup and stored
  // without them.
  auto bound = call("work_pack_registry_bind_instance",
                    R"({"instanceId":"inst-1","packageId":" pkg ","version":"1.2.0"})");
  ASSERT_TRUE(bound.ok) << bound.json;
  const bj::value b = *json::parse(bound.json);
  EXPECT_EQ(b.at("packageId"), "pkg");
  EXPECT_EQ(b.at("packageSource"), "local_json");
  EXPECT_TRUE(b.at("packageDigest").as_string().starts_with("sha256:"));
  EXPECT_EQ(status().at("upgradeAvailable"), false);

  // 1.10.0 is above 1.2.0 only when segments count as numbers; as text "10" sorts before "2".
  install("1.10.0");
  bj::value s = status();
  EXPECT_EQ(s.at("latestVersion"), "1.10.0");
  EXPECT_EQ(s.at("upgradeAvailable"), true);
  EXPECT_EQ(s.at("binding").at("packageVersion"), "1.2.0");

  // A new bind replaces the old one; an uninstalled version no longer counts as the latest.
  ASSERT_TRUE(call("work_pack_registry_bind_instance",
                   R"({"instanceId":"inst-1","packageId":"pkg","version":"1.10.0"})")
                  .ok);
  // Removes the very version that is bound. The binding must survive with 1.10.0 while the latest
  // falls back to 1.2.0, which is lower and so no upgrade.
  ASSERT_TRUE(uninstall_work_pack("pkg", "1.10.0", true));
  s = status();
  EXPECT_EQ(s.at("latestVersion"), "1.2.0");
  EXPECT_EQ(s.at("binding").at("packageVersion"), "1.10.0");
  EXPECT_EQ(s.at("upgradeAvailable"), false);
}

// The cases follow the order of the checks: unsafe segments, then an entry that isn't installed,
// then a package without the instance's work pack. Version 2.0 is installed with "pack-other" to
// reach that last one.
TEST_F(InstancePackagesTest, BindingRefusals) {
  install("1.0");
  install("2.0", "pack-other");
  struct Case {
    std::string args, error;
  } cases[] = {
      {R"({"instanceId":"inst-1","packageId":"a/b","version":"1.0"})", "packageId 包含不安全字符"},
      {R"({"instanceId":"inst-1","packageId":"pkg","version":".."})", "version 包含不安全字符"},
      {R"({"instanceId":"inst-1","packageId":"pkg","version":"9.9"})", "找不到已安装的 Work Pack 版本"},
      {R"({"instanceId":"inst-1","packageId":"pkg","version":"2.0"})", "这个已安装的包里没有该工作包"},
      {R"({"instanceId":"inst-1","packageId":"pkg"})",
       "invalid args `version` for command `work_pack_registry_bind_instance`: command "
       "work_pack_registry_bind_instance missing required key version"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("work_pack_registry_bind_instance", c.args).error(), c.error) << c.args;
  }
  // Package and version are valid here, so the unknown instance is the sole cause; only the
  // refusal is checked, not its wording.
  EXPECT_FALSE(call("work_pack_registry_bind_instance",
                    R"({"instanceId":"nobody","packageId":"pkg","version":"1.0"})")
                   .ok);
  // Switched on last: the guard runs before the other checks and would hide their messages.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  // Apart from the mode, these arguments would bind, so the refusal can come only from the guard.
  EXPECT_EQ(call("work_pack_registry_bind_instance",
                 R"({"instanceId":"inst-1","packageId":"pkg","version":"1.0"})")
                .error(),
            "当前处于只读模式，已阻止写操作: work_pack.registry.bind_instance");
  // Reading the status still works in read-only mode, and the null shows that none of the refused
  // calls left a row behind.
  EXPECT_EQ(status().at("binding"), bj::value(nullptr));
}

TEST_F(InstancePackagesTest, MarksKeepTheirLimits) {
  install("1.0");
  // 200 characters against a limit of 160, so the cut is visible below; the error of three spaces
  // must come back as null.
  const std::string long_id(200, 'w');
  auto marked = call("work_pack_registry_mark_instantiation",
                     R"({"input":{"packageId":"pkg","version":"1.0","status":"blocked",)"
                     R"("workflowId":")" + long_id + R"(","error":"   "}})");
  ASSERT_TRUE(marked.ok) << marked.json;
  const bj::value m = *json::parse(marked.json);
  EXPECT_EQ(m.at("status"), "blocked");
  EXPECT_EQ(m.at("instantiatedWorkflowId"), bj::value(std::string(160, 'w')));
  EXPECT_TRUE(m.at("lastError").is_null());
  EXPECT_FALSE(m.at("updatedAt").is_null());
  // Reads the registry again, proving that the mark was saved and not just returned.
  EXPECT_EQ(read_work_pack_registry()->records.at(0).status, "blocked");
  // Status words are matched exactly, so the capital in "Ready" is enough for a refusal.
  EXPECT_EQ(call("work_pack_registry_mark_instantiation",
                 R"({"input":{"packageId":"pkg","version":"1.0","status":"Ready"}})")
                .error(),
            "Work Pack 实例化状态必须是 ready 或 blocked");
  EXPECT_EQ(call("work_pack_registry_mark_instantiation",
                 R"({"input":{"packageId":"pkg","version":"3.0","status":"ready"}})")
                .error(),
            "找不到已安装的 Work Pack 版本");
}

// Each step clears the obstacle met before it, so the next refusal shows: no binding, an unsafe
// version, a version not installed, a package without the work pack, read-only mode.
TEST_F(InstancePackagesTest, UpgradeRefusalsComeBeforeAnyChange) {
  install("1.0");
  install("2.0", "pack-other");
  const std::string upgrade = R"({"instanceId":"inst-1","version":"2.0"})";
  EXPECT_EQ(call("work_pack_registry_upgrade_instance", upgrade).error(),
            "这个工作包实例没有记录来源包，无法升级");
  // Calls the function directly, since the binding is only preparation here; from now on the
  // instance has a source package.
  ASSERT_TRUE(bind_work_pack_instance_package("inst-1", "pkg", "1.0"));
  EXPECT_EQ(call("work_pack_registry_upgrade_instance",
                 R"({"instanceId":"inst-1","version":"../2"})")
                .error(),
            "version 包含不安全字符");
  EXPECT_EQ(call("work_pack_registry_upgrade_instance",
                 R"({"instanceId":"inst-1","version":"3.0"})")
                .error(),
            "找不到已安装的 Work Pack 版本");
  EXPECT_EQ(call("work_pack_registry_upgrade_instance", upgrade).error(),
            "这个已安装的包里没有该工作包");
  // The same request failed a moment ago for its missing work pack. Getting the read-only message
  // instead shows that the mode is checked before the package's contents.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(call("work_pack_registry_upgrade_instance", upgrade).error(),
            "当前处于只读模式，已阻止写操作: work_pack.registry.upgrade_instance");
  // After all the refusals the binding still names the version it started from.
  EXPECT_EQ(status().at("binding").at("packageVersion"), "1.0");
}

}  // namespace
}  // namespace nuvra::commands::work_pack
