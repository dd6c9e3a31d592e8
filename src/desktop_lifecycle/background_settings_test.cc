// The background settings file (missing keys, repeated keys, broken files, the atomic write),
// the caches, the tray's status line and the application locale.
#include "desktop_lifecycle/background_settings.h"

#include <fstream>

#include <gtest/gtest.h>

#include "storage_plane/app_locale.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::desktop_lifecycle {
namespace {

namespace fs = std::filesystem;

// Serves both as parser input and as the exact text the writer must produce, so its key order,
// two-space indent and missing final newline all matter. The three keys that may be absent hold
// values unlike their fallbacks: false where a missing key gives true, true where it gives false,
// and a shortcut where it gives null.
constexpr std::string_view kFull = R"({
  "launchAtLogin": true,
  "launchAtLoginMode": "main-window",
  "runInBackground": false,
  "lockScreenRemoteEnabled": false,
  "closeButtonBehavior": "quit",
  "quickEntryEnabled": false,
  "nativeQuickEntryEnabled": true,
  "globalShortcut": "Alt+Space",
  "showMenuBarOrTrayIcon": false
})";

class BackgroundSettingsTest : public testing::TestEnvironment {
 protected:
  // The caches outlive a single test, so they are put back before each one. Without this, a value
  // stored by one test could show up in another that expects the defaults.
  void SetUp() override {
    TestEnvironment::SetUp();
    reset_desktop_background_caches();
  }
  // Creates the folder first because an output stream does not make missing directories. Binary
  // mode keeps the bytes as given, and the temporary stream closes at the end of the statement, so
  // a read right after it sees the whole text. A second call replaces the earlier content.
  void write_settings(std::string_view text) {
    fs::create_directories(desktop_background_settings_path().parent_path());
    std::ofstream(desktop_background_settings_path(), std::ios::binary) << text;
  }
};

// An absent file is a normal first start, not an error. The shortcut is also checked as a literal,
// because comparing with a default-built struct alone would still pass if the default itself
// changed.
TEST_F(BackgroundSettingsTest, NoFileGivesTheDefaults) {
  auto read = read_desktop_background_settings();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, DesktopBackgroundSettings{});
  EXPECT_EQ(read->global_shortcut, std::optional<std::string>("Ctrl+Shift+Space"));
  EXPECT_EQ(desktop_background_settings_path(),
            data_dir() / "state" / "desktop" / "desktop-background.json");
}

TEST_F(BackgroundSettingsTest, WrittenWithTwoSpacesInKeyOrderAndReadBack) {
  auto settings = parse_desktop_background_settings(kFull);
  ASSERT_TRUE(settings) << settings.error().text();
  ASSERT_TRUE(write_desktop_background_settings(*settings));
  // Compares the bytes, not just the values: a change of indent, key order or line ending in the
  // writer fails here even when the file still parses.
  EXPECT_EQ(testing::read_file(desktop_background_settings_path()), kFull);
  auto again = read_desktop_background_settings();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *settings);
  // Nothing is left beside the file.
  int entries = 0;
  // Counts the folder's entries after the write. A total of 1 means only the settings file
  // remains, so a temporary file used for the write must be gone by then.
  for ([[maybe_unused]] auto& e :
       fs::directory_iterator(desktop_background_settings_path().parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

// One key to take out of kFull and what parsing the rest must give. The error text is held without
// the common prefix, which the test adds.
struct FileCase {
  std::string name;
  std::string drop_key;
  std::string outcome;  // "ok" or the error's text start
};

TEST_F(BackgroundSettingsTest, MissingKeysFollowTheirRules) {
  const std::vector<FileCase> cases = {
      {"LockScreenRemoteIsTrue", "lockScreenRemoteEnabled", "ok"},
      {"NativeQuickEntryIsFalse", "nativeQuickEntryEnabled", "ok"},
      {"GlobalShortcutIsNull", "globalShortcut", "ok"},
      {"LaunchAtLoginRefused", "launchAtLogin", "missing field `launchAtLogin`"},
      {"ModeRefused", "launchAtLoginMode", "missing field `launchAtLoginMode`"},
      {"RunInBackgroundRefused", "runInBackground", "missing field `runInBackground`"},
      {"CloseButtonRefused", "closeButtonBehavior", "missing field `closeButtonBehavior`"},
      {"QuickEntryRefused", "quickEntryEnabled", "missing field `quickEntryEnabled`"},
      {"TrayRefused", "showMenuBarOrTrayIcon", "missing field `showMenuBarOrTrayIcon`"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(kFull);
    // The closing quote is part of the search, so "launchAtLogin" does not stop at
    // "launchAtLoginMode", which begins with the same letters.
    const std::size_t at = text.find("\"" + c.drop_key + "\"");
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = text.find('\n', at);
    // Cuts from the key's opening quote through its line break. The two indent blanks stay behind,
    // which JSON allows. The last key also has a line break after it, so the end is found for
    // every case.
    text.erase(at, end - at + 1);
    // The last member lost its successor's comma rule: keep the JSON valid.
    const std::size_t close = text.rfind('}');
    const std::size_t last_comma = text.rfind(',', close);
    // Only dropping showMenuBarOrTrayIcon leaves a dangling comma: after "Alt+Space", nothing but
    // blanks and a line break comes before the brace. In the other cases a key follows the last
    // comma, so it stays.
    if (text.find_first_not_of(" \n", last_comma + 1) == close) text.erase(last_comma, 1);
    auto read = parse_desktop_background_settings(text);
    if (c.outcome == "ok") {
      ASSERT_TRUE(read) << read.error().text();
    } else {
      ASSERT_FALSE(read);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // Text after the field name, such as a position, may differ.
      EXPECT_EQ(
          read.error().text().rfind("failed to parse desktop background settings: " + c.outcome, 0),
          0u)
          << read.error().text();
    }
  }
  // Leaves out all three optional keys at once, to check the values they fall back to and not
  // merely that parsing succeeds. An absent file gives Ctrl+Shift+Space, while a present file
  // without the key gives no shortcut.
  auto no_shortcut = parse_desktop_background_settings(
      R"({"launchAtLogin":false,"launchAtLoginMode":"background","runInBackground":true,)"
      R"("closeButtonBehavior":"ask","quickEntryEnabled":true,"showMenuBarOrTrayIcon":true})");
  ASSERT_TRUE(no_shortcut);
  EXPECT_EQ(no_shortcut->global_shortcut, std::nullopt)
      << "a missing shortcut is null, not the default";
  EXPECT_TRUE(no_shortcut->lock_screen_remote_enabled);
  EXPECT_FALSE(no_shortcut->native_quick_entry_enabled);
}

TEST_F(BackgroundSettingsTest, RepeatedKeysAndBadValuesAreRefusedUnknownKeysIgnored) {
  // Holds the required keys except launchAtLogin, so each case can decide how that one appears.
  const std::string base =
      R"("launchAtLoginMode":"background","runInBackground":true,"closeButtonBehavior":"ask",)"
      R"("quickEntryEnabled":true,"showMenuBarOrTrayIcon":true)";
  auto repeated = parse_desktop_background_settings(
      "{\"launchAtLogin\":false,\"launchAtLogin\":true," + base + "}");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().text().find("duplicate field `launchAtLogin`"), std::string::npos);
  // The unknown key holds an array, so the parser has to skip a nested value and not just a plain
  // one.
  auto unknown = parse_desktop_background_settings(
      "{\"launchAtLogin\":false,\"somethingNew\":[1]," + base + "}");
  EXPECT_TRUE(unknown) << unknown.error().text();
  auto bad_mode = parse_desktop_background_settings("{\"launchAtLogin\":false," + base +
                                                    ",\"launchAtLoginMode\":\"later\"}");
  EXPECT_FALSE(bad_mode);
}

// Two failures with different prefixes: text cut off in the middle of a value is a parse error,
// while bytes that are not UTF-8 already count as a read error.
TEST_F(BackgroundSettingsTest, BrokenOrUnreadableFilesAreErrorsAndStayAsTheyAre) {
  write_settings("{\"launchAtLogin\": tru");
  auto broken = read_desktop_background_settings();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text().rfind("failed to parse desktop background settings: ", 0), 0u);
  // A failed read must not replace or repair the file, so the user's text is still there to be
  // corrected.
  EXPECT_EQ(testing::read_file(desktop_background_settings_path()), "{\"launchAtLogin\": tru");
  // The bytes 0xff and 0xfe never occur in UTF-8, so the text is refused although the braces after
  // them would be an object.
  write_settings("\xff\xfe{}");
  auto not_utf8 = read_desktop_background_settings();
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().text().rfind("failed to read desktop background settings: ", 0), 0u);
}

TEST_F(BackgroundSettingsTest, AFolderInTheWayFailsTheWrite) {
  fs::create_directories(data_dir() / "state");
  // Puts a plain file where the settings folder belongs, so creating the directory has to fail
  // before any settings can be written.
  std::ofstream(data_dir() / "state" / "desktop") << "a file";
  Status written = write_desktop_background_settings(DesktopBackgroundSettings{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text().rfind("failed to create Nuvra settings directory: ", 0), 0u);
}

TEST_F(BackgroundSettingsTest, CachesHoldCopiesAndStartAtTheDefaults) {
  EXPECT_EQ(cached_desktop_background_settings(), DesktopBackgroundSettings{});
  EXPECT_EQ(cached_global_shortcut_status(), GlobalShortcutStatus{});
  DesktopBackgroundSettings s;
  s.run_in_background = false;
  set_cached_desktop_background_settings(s);
  // Changes the local struct after it was stored. The cache must still answer false, which shows
  // that it holds its own copy.
  s.run_in_background = true;
  EXPECT_FALSE(cached_desktop_background_settings().run_in_background);
  // An absent shortcut or error is written as null and not left out, so a reader finds all four
  // keys each time.
  EXPECT_EQ(to_json_text(GlobalShortcutStatus{.shortcut = std::nullopt}),
            R"({"shortcut":null,"registered":false,"conflict":false,"error":null})");
}

TEST(QuickEntryLabelTest, TheStatusLineNamesWhatIsPresent) {
  const QuickEntryStatusLabels labels{"Ready", "Conflict", "Disabled", "Not Ready"};
  struct Case {
    bool enabled;
    GlobalShortcutStatus status;
    std::string line;
  };
  // Disabled wins even over a registered shortcut. Ready adds the shortcut unless it is blank. A
  // conflict shows the error, then the shortcut if the error is blank, then nothing. Not Ready
  // adds only an error. Blank checks do not trim what is shown: " B " keeps its spaces, giving two
  // after the dot.
  const std::vector<Case> cases = {
      {false, {.registered = true}, "Disabled"},
      {true, {.shortcut = "Ctrl+Shift+Space", .registered = true}, "Ready \u00b7 Ctrl+Shift+Space"},
      {true, {.shortcut = "  ", .registered = true}, "Ready"},
      {true, {.shortcut = "A", .conflict = true, .error = "taken"}, "Conflict \u00b7 taken"},
      {true, {.shortcut = "A", .conflict = true, .error = " "}, "Conflict \u00b7 A"},
      {true, {.shortcut = std::nullopt, .conflict = true, .error = " "}, "Conflict"},
      {true, {.shortcut = " B ", .conflict = true}, "Conflict \u00b7  B "},
      {true, {.shortcut = "A", .error = "gone"}, "Not Ready \u00b7 gone"},
      {true, {.shortcut = "A"}, "Not Ready"},
  };
  for (const Case& c : cases) {
    DesktopBackgroundSettings settings;
    settings.quick_entry_enabled = c.enabled;
    EXPECT_EQ(quick_entry_shortcut_label(labels, settings, c.status), c.line);
  }
}

using storage_plane::AppLocale;
using storage_plane::locale_from_env_value;
using storage_plane::locale_from_saved_text;
using storage_plane::resolve_app_locale;

class AppLocaleTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Clears the language variables of the machine running the tests, which would otherwise decide
    // the result in place of the values a test sets.
    for (const char* name : {"NUVRA_LOCALE", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      env_.unset(name);
    }
  }
};

TEST(AppLocaleTextTest, SavedTextAndVariablesDecideByTheirRules) {
  struct Case {
    std::string text;
    std::optional<AppLocale> locale;
  };
  // A region is dropped, so zh_CN gives Chinese, and a tag is found behind other words, as in
  // "Deutsch de-DE". "decided" gives nothing although it begins with "de". An unsupported "xx"
  // under one key does not end the search: the next key's "fr" is used.
  const std::vector<Case> saved = {
      {R"({"zivudedo-vidazoz-azav":"ja"})", AppLocale::kJa},
      {R"({"nuvra_runtime_locale_v1":"zh_CN"})", AppLocale::kZh},
      {R"({"tessaroly-lang":"pt-BR"})", AppLocale::kPt},
      {R"({"nuvra_runtime_locale_v1":"decided"})", std::nullopt},
      {R"({"other":"de"})", std::nullopt},
      {R"({"tessaroly-lang":"Deutsch de-DE"})", AppLocale::kDe},
      {R"({"nuvra_runtime_locale_v1":"xx","tessaroly-lang":"fr"})", AppLocale::kFr},
  };
  for (const Case& c : saved) EXPECT_EQ(locale_from_saved_text(c.text), c.locale) << c.text;
  // Quotes, outer blanks, the region, the character set and an "@" suffix do not hinder a match.
  // "C", empty text and a full word such as "english" give no locale, leaving the choice to the
  // next source.
  const std::vector<Case> env = {
      {"de_DE.UTF-8", AppLocale::kDe},
      {"C", std::nullopt},
      {"pt_BR", AppLocale::kPt},
      {"\"zh_TW\"", AppLocale::kZh},
      {"  ko ", AppLocale::kKo},
      {"en@euro", AppLocale::kEn},
      {"", std::nullopt},
      {"english", std::nullopt},
      {"vi(x)", AppLocale::kVi},
  };
  for (const Case& c : env) EXPECT_EQ(locale_from_env_value(c.text), c.locale) << c.text;
}

// Each step adds a stronger source and leaves the weaker ones in place, so every new answer proves
// precedence: LANG, then LANGUAGE, then app.json, then state/app-locale.json. The value "C" counts
// as no choice and still ends in English.
TEST_F(AppLocaleTest, SavedFilesComeFirstThenVariablesThenEnglish) {
  EXPECT_EQ(resolve_app_locale(), AppLocale::kEn);
  env_.set("LANG", "C");
  EXPECT_EQ(resolve_app_locale(), AppLocale::kEn);
  env_.set("LANG", "de_DE.UTF-8");
  EXPECT_EQ(resolve_app_locale(), AppLocale::kDe);
  env_.set("LANGUAGE", "pt_BR");
  EXPECT_EQ(resolve_app_locale(), AppLocale::kPt);
  testing::write_file(data_dir() / "app.json", R"({"zivudedo-vidazoz-azav":"ja"})");
  EXPECT_EQ(resolve_app_locale(), AppLocale::kJa);
  testing::write_file(data_dir() / "state" / "app-locale.json",
                      R"({"nuvra_runtime_locale_v1":"zh_CN"})");
  EXPECT_EQ(resolve_app_locale(), AppLocale::kZh);
}

// Resolving has a side effect on disk: the same call that reads the old file must answer with its
// language and leave a file in the state folder.
TEST_F(AppLocaleTest, ALegacyTopLevelCopyMovesIntoTheStateFolder) {
  testing::write_file(data_dir() / "app-locale.json", R"({"nuvra_runtime_locale_v1":"ko"})");
  EXPECT_EQ(resolve_app_locale(), AppLocale::kKo);
  EXPECT_TRUE(fs::exists(data_dir() / "state" / "app-locale.json"));
}

}  // namespace
}  // namespace nuvra::desktop_lifecycle
