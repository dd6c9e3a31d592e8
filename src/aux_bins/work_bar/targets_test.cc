#include "aux_bins/work_bar/targets.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "aux_bins/work_bar/actions.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::work_bar {
namespace {
namespace bj = boost::json;

WindowFacts ordinary(std::string title) {
  WindowFacts f;
  f.process_id = 4242;
  f.process.opened = true;
  f.process.image_path = "/usr/bin/editor";
  f.process.integrity_rid = 0x2000;
  f.title = std::move(title);
  f.class_name = "Editor";
  f.rect = platform::ScreenRect{10, 20, 300, 200};
  return f;
}

TEST(TargetSafety, AnOrdinaryWindowIsNormal) {
  const TargetWindow w = classify_window_facts(77, ordinary("My Report - Q3"));
  EXPECT_EQ(w.process_name, "editor");
  EXPECT_EQ(w.safety.risk, "normal");
  EXPECT_TRUE(w.safety.risk_reasons.empty());
  EXPECT_EQ(w.safety.integrity_level, "medium");
  EXPECT_EQ(window_signature(w), "windows:4242:77:My_Report_-_Q3");
  EXPECT_EQ(bj::serialize(target_window_summary(w)),
            R"({"className":"Editor","driverSafety":{"processQueryLimitedAvailable":true,"processNameAvailable":true,)"
            R"("integrityLevelAvailable":true,"integrityLevel":"medium","elevatedIntegrityTarget":false,)"
            R"("windowRectAvailable":true,"sensitiveTarget":false,"risk":"normal","riskReasons":[]},)"
            R"("hwnd":"77","processId":4242,"processName":"editor","rect":{"x":10,"y":20,"width":300,"height":200},)"
            R"("title":"My Report - Q3","windowSignature":"windows:4242:77:My_Report_-_Q3"})");
}

TEST(TargetSafety, RiskAndReasonsInTheirOrder) {
  struct Case {
    const char* name;
    WindowFacts facts;
    std::string risk;
    std::vector<std::string> reasons;
  };
  WindowFacts elevated = ordinary("Admin console");
  elevated.process.integrity_rid = 0x3000;
  WindowFacts system = ordinary("Service");
  system.process.integrity_rid = 0x4000;
  WindowFacts closed;  // a handle that is no longer a window
  WindowFacts unopened = ordinary("x");
  unopened.process.opened = false;
  WindowFacts password = ordinary("Enter Password");
  WindowFacts guac = ordinary("guacamole recipes");
  WindowFacts logon = ordinary("Sign in");
  logon.process.image_path = "C:\\Windows\\System32\\LogonUI.exe";
  WindowFacts checkout = ordinary("Checkout");
  WindowFacts no_rect = ordinary("Editor");
  no_rect.rect.reset();
  WindowFacts chinese = ordinary("\xE8\xBE\x93\xE5\x85\xA5\xE5\xAF\x86\xE7\xA0\x81");
  const Case cases[] = {
      {"elevated", elevated, "elevated_integrity_target", {"elevated_integrity_target"}},
      {"system", system, "elevated_integrity_target", {"elevated_integrity_target"}},
      {"closed", closed, "process_access_limited",
       {"missing_process_id", "process_query_limited_unavailable", "process_name_unavailable",
        "integrity_level_unavailable", "window_rect_unavailable"}},
      {"unopened", unopened, "process_access_limited",
       {"process_query_limited_unavailable", "process_name_unavailable", "integrity_level_unavailable"}},
      {"password", password, "sensitive_system_target", {"sensitive_system_target"}},
      {"guacamole", guac, "sensitive_system_target", {"sensitive_system_target"}},
      {"logonui", logon, "sensitive_system_target", {"sensitive_system_target"}},
      {"checkout", checkout, "normal", {}},
      {"no rect", no_rect, "geometry_unknown", {"window_rect_unavailable"}},
      {"chinese password", chinese, "sensitive_system_target", {"sensitive_system_target"}},
  };
  for (const Case& c : cases) {
    const TargetWindow w = classify_window_facts(9, c.facts);
    EXPECT_EQ(w.safety.risk, c.risk) << c.name;
    EXPECT_EQ(w.safety.risk_reasons, c.reasons) << c.name;
  }
  EXPECT_EQ(classify_window_facts(9, system).safety.integrity_level, "system");
  EXPECT_EQ(classify_window_facts(9, logon).process_name, "LogonUI.exe");
}

TEST(TargetSafety, DisplayedTitles) {
  EXPECT_EQ(displayed_window_title("  "), "(untitled)");
  EXPECT_EQ(displayed_window_title("Your Checkout"), "(redacted sensitive window title)");
  EXPECT_EQ(displayed_window_title("Bank of Somewhere"), "(redacted sensitive window title)");
  EXPECT_EQ(displayed_window_title("PIN entry"), "PIN entry");
  const std::string long_title(300, 'w');
  EXPECT_EQ(displayed_window_title(long_title), std::string(160, 'w'));
  // Characters, not bytes.
  std::string accents;
  for (int i = 0; i < 170; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(displayed_window_title(accents).size(), 320u);
  // A redacted title still signs with the raw title's token.
  const TargetWindow w = classify_window_facts(5, ordinary("Token vault"));
  EXPECT_EQ(target_window_summary(w).at("title"), "(redacted sensitive window title)");
  EXPECT_EQ(window_signature(w), "windows:4242:5:Token_vault");
}

TEST(TargetSafety, TitleTokens) {
  EXPECT_EQ(window_title_token("   "), "");
  EXPECT_EQ(window_title_token("  Monthly Budget - Final  "), "Monthly_Budget_-_Final");
  EXPECT_EQ(window_title_token("r\xC3\xA9sum\xC3\xA9.txt"), "rsumtxt");
  std::string spaced;
  for (int i = 0; i < 30; ++i) spaced += std::string(i ? " " : "") + "a";
  // 40 kept characters: 20 letters and the 20 spaces after them.
  EXPECT_EQ(window_title_token(spaced), std::string("a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_a_"));
}

TEST(TargetResolution, HandleAndPidValues) {
  EXPECT_EQ(read_handle_value(bj::parse("\" +4242 \"")), 4242);
  EXPECT_EQ(read_handle_value(bj::parse("-5")), -5);
  EXPECT_FALSE(read_handle_value(bj::parse("1.5")));
  EXPECT_FALSE(read_handle_value(bj::parse("null")));
  EXPECT_FALSE(read_handle_value(bj::parse("\"0x10\"")));
  EXPECT_FALSE(read_handle_value(bj::parse("9223372036854775808")));
  EXPECT_EQ(read_pid_value(bj::parse("42")), 42u);
  EXPECT_FALSE(read_pid_value(bj::parse("\"42\"")));
  EXPECT_FALSE(read_pid_value(bj::parse("-1")));
  EXPECT_FALSE(read_pid_value(bj::parse("4294967296")));
}

TEST(TargetResolution, ElementRequestsNeedAnElementId) {
  for (const char* args : {"{}", R"({"elementId":"  "})", R"({"element_id":3})", "null"}) {
    auto r = resolve_element_action_target(bj::parse(args), "desktop.element.click");
    ASSERT_TRUE(std::holds_alternative<DriverFailure>(r)) << args;
    EXPECT_EQ(std::get<DriverFailure>(r).code, "element_action_target_invalid");
    EXPECT_EQ(std::get<DriverFailure>(r).message,
              "desktop.element.click requires a non-empty elementId.");
  }
}

TEST(TargetResolution, WindowsAreNotFoundWithoutAUsableKey) {
  // An unusable hwnd decides, even with a valid pid beside it.
  for (const char* args : {R"({"hwnd":0,"targetPid":1})", R"({"hwnd":null})", R"({"hwnd":"x"})",
                           R"({"windowTitleHint":"   "})", R"({"targetPid":"42"})"}) {
    EXPECT_FALSE(resolve_target_window(bj::parse(args))) << args;
  }
}

}  // namespace
}  // namespace nuvra::work_bar

namespace nuvra::work_bar {
namespace {

std::string screenshot_name(std::string title) {
  TargetWindow w;
  w.process_id = 100;
  w.title = std::move(title);
  return screenshot_file_path(w).filename().string();
}

TEST(ScreenshotFiles, NamesCarryTheRawTitlesLabel) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Monthly Budget - Final  ", "nuvra-window-100-MonthlyBudget-Final-"},
      {"", "nuvra-window-100-window-"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "nuvra-window-100-window-"},
      {std::string(50, 'q'), "nuvra-window-100-" + std::string(32, 'q') + "-"},
      // Redacted on screen, but the file name is made from the raw title.
      {"Token vault", "nuvra-window-100-Tokenvault-"},
  };
  for (const auto& [title, prefix] : cases) {
    const std::string name = screenshot_name(title);
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".png");
  }
  std::string spaced;
  for (int i = 0; i < 30; ++i) spaced += std::string(i ? " " : "") + "a";
  EXPECT_EQ(screenshot_name(spaced).rfind("nuvra-window-100-" + std::string(20, 'a') + "-", 0), 0u);
  const auto folder = screenshot_file_path(TargetWindow{}).parent_path();
  EXPECT_EQ(folder.filename(), "work-bar-screenshots");
  EXPECT_EQ(folder.parent_path().filename(), "Nuvra");
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The temporary folder may be every user's: the pictures of this user's windows are kept where
// only this user can read them.
TEST(ScreenshotFiles, APictureIsTheUsersAloneInFoldersOnlyTheUserOpens) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const fs::path& nuvra)> before;
    bool saved;
  };
  const Case cases[] = {
      {"fresh folders", [](const fs::path&) {}, true},
      {"wide folders left by an earlier build",
       [](const fs::path& nuvra) {
         fs::create_directories(nuvra / "work-bar-screenshots");
         fs::permissions(nuvra, fs::perms(0755));
         fs::permissions(nuvra / "work-bar-screenshots", fs::perms(0777));
       },
       true},
      {"a link in the folder's place",
       [](const fs::path& nuvra) {
         fs::create_directories(nuvra.parent_path() / "elsewhere");
         fs::create_directory_symlink(nuvra.parent_path() / "elsewhere", nuvra);
       },
       false},
      {"a file in the screenshot folder's place",
       [](const fs::path& nuvra) {
         fs::create_directories(nuvra);
         testing::write_file(nuvra / "work-bar-screenshots", "x");
       },
       false},
  };
  for (const Case& c : cases) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    env.set("TMPDIR", temp.path().string());
    const fs::path path = screenshot_file_path(TargetWindow{});
    const fs::path nuvra = path.parent_path().parent_path();
    ASSERT_EQ(nuvra, temp.path() / "Nuvra") << c.name;
    c.before(nuvra);
    const Status folder = ensure_private_screenshot_folder(path);
    ASSERT_EQ(static_cast<bool>(folder), c.saved) << c.name;
    if (!c.saved) {
      EXPECT_FALSE(fs::exists(temp.path() / "elsewhere" / "work-bar-screenshots")) << c.name;
      continue;
    }
    ASSERT_TRUE(save_private_screenshot(path, "\x89PNG")) << c.name;
    EXPECT_EQ(mode_of(nuvra), 0700u) << c.name;
    EXPECT_EQ(mode_of(path.parent_path()), 0700u) << c.name;
    EXPECT_EQ(mode_of(path), 0600u) << c.name;
    EXPECT_EQ(testing::read_file(path), "\x89PNG") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
              1)
        << c.name << ": no temporary file is left";
  }
}

}  // namespace
}  // namespace nuvra::work_bar
