#include "aux_bins/work_bar/driver.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "aux_bins/work_bar/actions.h"

namespace nuvra::work_bar {
namespace {
namespace bj = boost::json;

TEST(DriverReceipts, ABlockedReceiptCarriesTheCodeThreeTimesInKeyOrder) {
  EXPECT_EQ(encode_reply_line(blocked_receipt("Desktop.window.list ", "driver_action_not_implemented",
                                              "Line one\nline two")),
            R"({"blockerCode":"driver_action_not_implemented","error":"driver_action_not_implemented",)"
            R"("ok":false,"receipt":{"actionPerformed":false,"blockerCode":"driver_action_not_implemented",)"
            R"("driverHost":"workbar_native","hitTestPassed":false,"postObservationRef":null,)"
            R"("preObservationRef":null,"strategy":"driver_skeleton","substrateId":"windows_uia",)"
            R"("targetMatched":false,"targetSummary":"Desktop.window.list ","verified":false},)"
            R"("schemaVersion":1,"status":"blocked","summary":"Line one\nline two"})"
            "\n");
}

TEST(DriverReceipts, UnknownKindsAreRefusedWithoutTouchingTheDesktop) {
  for (std::string_view kind : {"Desktop.action.abort", "desktop.action.abort ", "desktop.nothing"}) {
    const std::string line = handle_driver_request(kind, bj::object{{"hwnd", 1}});
    const bj::value v = bj::parse(line);
    EXPECT_EQ(v.at("error"), "driver_action_not_implemented") << kind;
    EXPECT_EQ(v.at("receipt").at("targetSummary").as_string(), kind);
    EXPECT_EQ(v.at("summary"),
              "Windows GUI driver mutating actions are disabled until UIA observe, hit-test, and "
              "post-verify are wired through Nuvra GUI Supervisor.");
  }
  EXPECT_TRUE(is_driver_kind("desktop.screenshot.capture"));
  EXPECT_FALSE(is_driver_kind("desktop.Screenshot.capture"));
}

TEST(DriverReceipts, ReadCoordinate) {
  const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
      {"12.5", 13},          {"-12.5", -13},       {"\" +7 \"", 7},         {"\"7.0\"", std::nullopt},
      {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"\"2147483648\"", std::nullopt},
      {"-2147483648", INT32_MIN}, {"1e3", 1000},    {"\"0x10\"", std::nullopt}, {"\"\"", std::nullopt},
      {"\"+\"", std::nullopt}, {"\" - 5\"", std::nullopt}, {"true", std::nullopt},
      {"null", std::nullopt}, {"18446744073709551615", std::nullopt}, {"[1]", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(read_coordinate(bj::parse(text)), expected) << text;
  }
}

TEST(DriverReceipts, InputDesktopReports) {
  EXPECT_EQ(bj::serialize(input_desktop_report(std::string(" default "))),
            R"({"available":true,"name":"default","isDefault":true,"secureDesktopLikely":false,"risk":"normal","reason":"default_input_desktop","redacted":true})");
  const bj::object winlogon = input_desktop_report(std::string("Winlogon"));
  EXPECT_EQ(winlogon.at("isDefault"), false);
  EXPECT_EQ(winlogon.at("secureDesktopLikely"), true);
  EXPECT_EQ(winlogon.at("risk"), "secure_desktop_likely");
  EXPECT_EQ(winlogon.at("reason"), "non_default_input_desktop");
  const bj::object unnamed = input_desktop_report(std::string("  "));
  EXPECT_EQ(unnamed.at("available"), true);
  EXPECT_TRUE(unnamed.at("name").is_null());
  EXPECT_EQ(unnamed.at("risk"), "input_desktop_name_unavailable");
  const bj::object none = input_desktop_report(std::nullopt);
  EXPECT_EQ(none.at("available"), false);
  EXPECT_EQ(none.at("reason"), "open_input_desktop_failed");
}

TEST(DriverReceipts, RequestKeysPreferCamelCase) {
  const bj::value args = bj::parse(R"({"targetPid":42,"target_pid":7,"window_title_hint":"x"})");
  EXPECT_EQ(*request_key(args, "targetPid", "target_pid"), 42);
  EXPECT_EQ(*request_key(args, "windowTitleHint", "window_title_hint"), "x");
  EXPECT_EQ(request_key(bj::value(nullptr), "hwnd"), nullptr);
  EXPECT_EQ(request_key(bj::parse("[1]"), "hwnd"), nullptr);
}

TEST(DriverReceipts, HotkeyModifiers) {
  EXPECT_EQ(parse_hotkey_modifier(" Control "), 17);
  EXPECT_EQ(parse_hotkey_modifier("cmd"), 17);
  EXPECT_EQ(parse_hotkey_modifier("SHIFT"), 16);
  EXPECT_EQ(parse_hotkey_modifier("option"), 18);
  auto win = parse_hotkey_modifier(" Win");
  ASSERT_FALSE(win);
  EXPECT_EQ(win.error().code, "hotkey_modifier_not_supported");
  EXPECT_EQ(win.error().message, "Windows Work Bar does not support hotkey modifier ' Win'.");
  EXPECT_FALSE(parse_hotkey_modifier(""));
}

}  // namespace
}  // namespace nuvra::work_bar
