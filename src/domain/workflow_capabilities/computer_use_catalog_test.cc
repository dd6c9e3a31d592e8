#include "domain/workflow_capabilities/computer_use_catalog.h"

#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

namespace nuvra::domain::workflow_capabilities {
namespace {

namespace bj = boost::json;
using P = ComputerUseSystemPermission;

TEST(ComputerUseCatalog, TwentyFourDesktopOnlyRowsInTheirOrder) {
  const auto rows = computer_use_capability_catalog();
  ASSERT_EQ(rows.size(), 24u);
  std::set<std::string> ids;
  int metadata_only = 0;
  for (const auto& r : rows) {
    ids.insert(r.capability_id);
    EXPECT_EQ(r.family, "computer");
    EXPECT_TRUE(r.requires_desktop);
    EXPECT_FALSE(r.allowed_in_browser_mode || r.allowed_in_cloud_mode);
    if (r.cloud_sync_policy == ComputerUseCloudSyncPolicy::kMetadataOnly) {
      ++metadata_only;
      EXPECT_EQ(r.capability_id, "computer.downloads.candidates");
      EXPECT_EQ(r.artifact_policy, ComputerUseArtifactPolicy::kCandidateOnly);
    }
  }
  EXPECT_EQ(ids.size(), 24u);
  EXPECT_EQ(metadata_only, 1);
  EXPECT_EQ(rows.front().capability_id, "computer.context.read");
  EXPECT_EQ(rows.back().capability_id, "computer.action.abort");
  const auto gui = rows[3];
  EXPECT_EQ(gui.capability_id, "computer.gui.operate");
  EXPECT_EQ(gui.required_system_permissions,
            (std::vector<P>{P::kWindowsForegroundWindowContext, P::kWindowsDesktopInputControl}));
  const bj::value written = to_json_value(gui);
  EXPECT_EQ(written.at("permissionCategory"), "desktop_gui_operate");
  EXPECT_EQ(written.at("requiredSystemPermissions"),
            bj::parse(R"(["windows_foreground_window_context","windows_desktop_input_control"])"));
  EXPECT_EQ(written.at("confirmationPolicy"), "always_with_preview");
  EXPECT_EQ(written.at("sharePolicy"), "never");
  EXPECT_EQ(written.at("targetPolicy").as_object().size(), 6u);
  EXPECT_TRUE(
      to_json_text(ComputerUseCatalog{.capabilities = rows})
          .starts_with(
              R"({"schemaVersion":1,"capabilities":[{"capabilityId":"computer.context.read","family":"computer","title":"Desktop Context Read","stage":"P1",)"));
}

TEST(ComputerUsePermissionProbe, TextsAndFlagsByPermission) {
  EXPECT_TRUE(computer_use_permission_probe(P::kMacosScreenRecording, false).requires_restart);
  EXPECT_FALSE(computer_use_permission_probe(P::kMacosScreenRecording, true).requires_restart);
  EXPECT_TRUE(computer_use_permission_probe(P::kMacosScreenRecording, true).can_request);
  EXPECT_NE(computer_use_permission_probe(P::kMacosAccessibility, true).message,
            computer_use_permission_probe(P::kMacosAccessibility, false).message);
  EXPECT_EQ(computer_use_permission_probe(P::kWindowsGraphicsCapture, false).probe,
            "unsupported_platform_probe");
  const auto none = computer_use_permission_probe(P::kNone, true);
  EXPECT_EQ(none.probe, "none");
  EXPECT_EQ(to_json_value(none).at("guidance"), nullptr);
  EXPECT_EQ(to_json_value(none).at("permission"), "none");
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
