// The desktop component commands: status and removal of an installed component with its audit
// row, the storage lock they share with moves, and the service install only from the main
// window and only with the approved installer.
#include "commands/sandbox/machine/desktop_component_commands.h"

#include <mutex>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/sandbox/machine/machine_commands.h"
#include "commands/sandbox/machine/machine_test_support.h"
#include "commands/sandbox/machine/storage_commands.h"
#include "domain/sandbox/tool_caches.h"
#include "platform/override.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class DesktopComponentCommands : public ::nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  std::vector<std::string> audit(const std::string& scope = "image_store") {
    std::vector<std::string> rows;
    auto c = storage::open_app_database();
    auto s = c->prepare(
        "SELECT event_type || '|' || details_json FROM audit_events WHERE scope_kind = "
        "'sandbox_vm' AND scope_id = '" +
        scope + "' ORDER BY rowid");
    EXPECT_TRUE(s);
    while (s && *s->step() == storage::StepResult::kRow) rows.push_back(s->column_text(0));
    return rows;
  }
  machine_fakes::LocalNtfsVolumes disk_;
  platform::ScopedOverride<const platform::VolumeInfo> volumes_{disk_};
};

TEST_F(DesktopComponentCommands, Cases) {
  run_cases(fs::path(NUVRA_SANDBOX_MACHINE_TESTDATA) / "desktop_component.cases");
}

TEST_F(DesktopComponentCommands, AnInstalledComponentIsMeasuredAndRemovedWithItsAuditRow) {
  machine_fakes::install_desktop_image(sandbox_storage_root(), "img-1");
  testing::write_file(
      sandbox_desktop_dir() / "runtime" / "sandbox-vm" / "images" / "img-1" / "rootfs.img",
      std::string(1000, 'x'));
  auto status = call("sandbox_desktop_component_status");
  ASSERT_TRUE(status.ok) << status.error();
  auto o = bj::parse(status.json).as_object();
  EXPECT_EQ(o.at("installed"), true);
  const std::uint64_t bytes = o.at("bytes").as_int64();
  EXPECT_GE(bytes, 1000u);

  // A run of the desktop in progress keeps it.
  fs::create_directories(sandbox_desktop_dir() / "runtime" / "sandbox-vm" / "runs" / "r1");
  EXPECT_EQ(call("sandbox_desktop_component_remove").error(), "sandbox_desktop_component_busy");
  fs::remove_all(sandbox_desktop_dir() / "runtime" / "sandbox-vm" / "runs");
  {
    // So does a storage move or another removal holding the storage lock.
    std::lock_guard held(storage_operation_lock());
    EXPECT_EQ(remove_desktop_component().error().text(), "sandbox_desktop_component_busy");
  }
  EXPECT_TRUE(fs::exists(sandbox_desktop_dir()));
  EXPECT_TRUE(audit().empty());

  auto removed = call("sandbox_desktop_component_remove");
  ASSERT_TRUE(removed.ok) << removed.error();
  EXPECT_EQ(removed.json,
            R"({"installed":false,"bytes":0,"installing":false,"storageAvailable":true})");
  EXPECT_FALSE(fs::exists(sandbox_desktop_dir()));
  EXPECT_EQ(audit(), std::vector<std::string>{"sandbox.desktop_component.removed|{\"bytes\":" +
                                              std::to_string(bytes) + "}"});
}

TEST_F(DesktopComponentCommands, TheServiceInstallerMustBeThereAndApproved) {
  env_.set("NUVRA_RESOURCE_DIR", (temp_path() / "app").string());
  EXPECT_EQ(call("sandbox_vm_install_windows_service").error(),
            "sandbox_windows_installer_invalid");
  const fs::path package = temp_path() / "app" / "resources" / "runtime-helpers" / "sandbox-vm" /
                           "windows-hcs" / "NuvraSandboxVMSetup.msi";
  testing::write_file(package, "not the approved installer");
  EXPECT_EQ(call("sandbox_vm_install_windows_service").error(),
            "sandbox_windows_installer_invalid");
  fs::remove(package);
  fs::create_directories(package);
  EXPECT_EQ(call("sandbox_vm_install_windows_service").error(),
            "sandbox_windows_installer_invalid");
}

// The tool caches through their commands: exact roots only, a cache already gone clears as 0
// bytes and leaves the list, each clear with its audit row.
TEST_F(DesktopComponentCommands, ToolCachesAreClearedByTheirExactRoot) {
  const fs::path big = temp_path() / "ProjA";
  const fs::path gone = temp_path() / "ProjB";
  testing::write_file(big / ".nuvra" / "vm-cache" / "pip" / "wheel.whl", std::string(300, 'w'));
  fs::create_directories(gone);
  nuvra::sandbox::save_tool_cache_roots(nuvra::sandbox::tool_cache_registry_path(),
                                        {big.string(), gone.string()});
  auto call_clear = [&](const std::string& root) {
    return call("sandbox_tool_cache_clear", bj::serialize(bj::object{{"root", root}}));
  };
  auto upper = big.parent_path() / "PROJA";
  EXPECT_EQ(call_clear(upper.string()).error(),
            "[sandbox_tool_cache_unknown] That folder has no VM tool cache.");
  auto cleared = call_clear(gone.string());
  ASSERT_TRUE(cleared.ok) << cleared.error();
  EXPECT_EQ(cleared.json,
            bj::serialize(bj::array{bj::object{{"root", big.string()}, {"bytes", 300}}}));
  EXPECT_EQ(audit("tool_cache"),
            std::vector<std::string>{"sandbox.tool_cache.cleared|{\"bytes\":0}"});
  // A command running in the VM keeps the cache.
  fs::create_directories(sandbox_storage_root() / "runtime" / "sandbox-vm" / "runs" / "r1");
  EXPECT_EQ(call_clear(big.string()).error(),
            "[sandbox_storage_busy] A command is running in the VM.");
  fs::remove_all(sandbox_storage_root() / "runtime" / "sandbox-vm" / "runs");
  cleared = call_clear(big.string());
  ASSERT_TRUE(cleared.ok) << cleared.error();
  EXPECT_EQ(cleared.json, "[]");
  EXPECT_FALSE(fs::exists(big / ".nuvra" / "vm-cache"));
  EXPECT_EQ(audit("tool_cache").back(), "sandbox.tool_cache.cleared|{\"bytes\":300}");
}

}  // namespace
}  // namespace nuvra::commands::sandbox
