// The small computer-use records as arguments carry them: the hot-zone rectangle inside an
// interaction boundary, the system permission names and an authorized app.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "domain/computer_use/authorized_apps.h"
#include "domain/workflow_capabilities/computer_use.h"
#include "domain/workflow_capabilities/computer_use_catalog.h"
#include "utils/json_writer.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

namespace bj = boost::json;

// The session's last observation: the dimensions in their order, the diagnostics left out
// when there are none and copied whole when there are.
TEST(ComputerUseObservationSummaryRecord, WrittenInOrderWithDiagnosticsOnlyWhenGiven) {
  ComputerUseObservationSummary summary{"obs-1",     "app_state",  std::nullopt,
                                        "unix-ms:5", std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_text(summary),
            R"({"observationRef":"obs-1","kind":"app_state","windowSignature":null,)"
            R"("capturedAt":"unix-ms:5","screenshotDims":null})");
  summary.window_signature = "sig";
  summary.screenshot_dims = ScreenshotDims{1920, 1080};
  summary.driver_diagnostics = bj::parse(R"({"uia":{"depth":3},"notes":["a"]})");
  EXPECT_EQ(to_json_text(summary),
            R"({"observationRef":"obs-1","kind":"app_state","windowSignature":"sig",)"
            R"("capturedAt":"unix-ms:5","screenshotDims":{"width":1920,"height":1080},)"
            R"("driverDiagnostics":{"notes":["a"],"uia":{"depth":3}}})");
  auto back = from_json_text<ComputerUseObservationSummary>(to_json_text(summary));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, summary);
}

struct RectCase {
  const char* rect;  // the JSON of the boundary's "rect"
  std::optional<ComputerUseBoundaryRect> read;
  const char* error;  // when refused
};

TEST(ComputerUseBoundaryRectArgument, ObjectArrayNullAndRefusals) {
  const RectCase cases[] = {
      {R"({"x":10,"y":-2.5,"width":300,"height":200,"extra":"kept out"})",
       ComputerUseBoundaryRect{10.0, -2.5, 300.0, 200.0}, nullptr},
      {"[1,2,3.5,4]", ComputerUseBoundaryRect{1, 2, 3.5, 4}, nullptr},
      // No bound on the values: the checks that use the rectangle judge its size.
      {R"({"x":0,"y":0,"width":-5,"height":0})", ComputerUseBoundaryRect{0, 0, -5, 0}, nullptr},
      {"null", std::nullopt, nullptr},
      {"[0,0,100]", std::nullopt,
       "invalid length 3, expected struct ComputerUseBoundaryRect with 4 elements"},
      {"[0,0,100,100,1]", std::nullopt, "invalid length 5, expected fewer elements in array"},
      {R"({"x":0,"y":0,"width":100})", std::nullopt, "missing field `height`"},
      {R"({"x":"0","y":0,"width":100,"height":100})", std::nullopt, "invalid type"},
      {"[0,0,true,100]", std::nullopt, "invalid type"},
      {R"("0,0,100,100")", std::nullopt, "invalid type"},
  };
  for (const RectCase& c : cases) {
    bj::object boundary{{"mode", "target_app"},
                        {"appName", "Notes"},
                        {"authorized", true},
                        {"locked", true},
                        {"userVisible", true}};
    boundary["rect"] = bj::parse(c.rect);
    auto read = read_interaction_boundary(boundary);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << c.rect << ": " << read.error().text();
      EXPECT_EQ(read->rect, c.read) << c.rect;
    } else {
      ASSERT_FALSE(read) << c.rect << " must be refused";
      EXPECT_NE(read.error().text().find(c.error), std::string::npos)
          << c.rect << ": " << read.error().text();
    }
  }
  // A boundary without the key has no rectangle either.
  auto without = read_interaction_boundary(bj::object{
      {"mode", "target_app"}, {"appName", "Notes"}, {"locked", false}, {"userVisible", false}});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->rect);
}

TEST(ComputerUseBoundaryRectArgument, AWrongRectRefusesTheWholeRequest) {
  bj::object request{
      {"requestId", "r-1"}, {"capabilityId", "computer.window.screenshot"},
      {"input", nullptr},   {"interactionBoundary", bj::object{{"rect", bj::array{0, 0, 100}}}},
      {"caller", "chat"},   {"mode", "desktop"}};
  auto read = read_command_envelope(request);
  ASSERT_FALSE(read) << "a rectangle of three numbers is not silently dropped";
  EXPECT_EQ(read.error().text(),
            "invalid length 3, expected struct ComputerUseBoundaryRect with 4 elements");
}

TEST(ComputerUseSystemPermissionName, ExactNamesInBothFormsAndWrittenAsTheName) {
  using P = ComputerUseSystemPermission;
  const std::pair<const char*, P> names[] = {
      {"macos_accessibility", P::kMacosAccessibility},
      {"macos_screen_recording", P::kMacosScreenRecording},
      {"macos_automation", P::kMacosAutomation},
      {"windows_desktop_input_control", P::kWindowsDesktopInputControl},
      {"windows_foreground_window_context", P::kWindowsForegroundWindowContext},
      {"windows_open_files_and_apps", P::kWindowsOpenFilesAndApps},
      {"windows_accessibility", P::kWindowsAccessibility},
      {"windows_graphics_capture", P::kWindowsGraphicsCapture},
      {"none", P::kNone},
  };
  for (const auto& [name, permission] : names) {
    auto plain = from_json_value<P>(bj::value(name));
    ASSERT_TRUE(plain) << name << ": " << plain.error().text();
    EXPECT_EQ(*plain, permission) << name;
    auto tagged = from_json_value<P>(bj::object{{name, nullptr}});
    ASSERT_TRUE(tagged) << name << ": " << tagged.error().text();
    EXPECT_EQ(*tagged, permission) << name;
    EXPECT_EQ(to_json_value(permission), bj::value(name));
  }
  auto cased = from_json_value<P>(bj::value("Windows_accessibility"));
  ASSERT_FALSE(cased);
  EXPECT_EQ(cased.error().text(),
            "unknown variant `Windows_accessibility`, expected one of `macos_accessibility`, "
            "`macos_screen_recording`, `macos_automation`, `windows_desktop_input_control`, "
            "`windows_foreground_window_context`, `windows_open_files_and_apps`, "
            "`windows_accessibility`, `windows_graphics_capture`, `none`");
  EXPECT_FALSE(from_json_value<P>(bj::value(3)));
}

TEST(ComputerUseAuthorizedAppArgument, OptionalFieldsAndRequiredOnes) {
  using computer_use::ComputerUseAuthorizedApp;
  auto minimal = from_json_value<ComputerUseAuthorizedApp>(
      bj::parse(R"({"appName":"Notes","authorized":true})"));
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->app_name, "Notes");
  EXPECT_TRUE(minimal->authorized);
  EXPECT_FALSE(minimal->bundle_id || minimal->path || minimal->authorized_at);

  auto positional =
      from_json_value<ComputerUseAuthorizedApp>(bj::parse(R"(["Zed",null,"/opt/zed",false,null])"));
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->path, std::optional<std::string>("/opt/zed"));
  EXPECT_FALSE(positional->bundle_id || positional->authorized_at);

  auto unauthorized = from_json_value<ComputerUseAuthorizedApp>(
      bj::parse(R"({"appName":"Zed","bundleId":"dev.zed","path":"/opt/zed","authorizedAt":"t"})"));
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().text(), "missing field `authorized`");
  EXPECT_FALSE(from_json_value<ComputerUseAuthorizedApp>(
      bj::parse(R"({"appName":"Zed","authorized":true,"path":7})")));
  EXPECT_FALSE(
      from_json_value<ComputerUseAuthorizedApp>(bj::parse(R"(["Zed",null,null,true,null,1])")));
  EXPECT_EQ(
      to_json_text(*minimal),
      R"({"appName":"Notes","bundleId":null,"path":null,"authorized":true,"authorizedAt":null})");
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
