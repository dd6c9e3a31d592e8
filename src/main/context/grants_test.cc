// Tests of the window grants: the resolved table, which window may call what, the refusal
// text, and the fs path scopes including traversal and symbolic-link escapes.
#include "main/context/grants.h"

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_environment.h"

namespace nuvra::context {
namespace {

namespace fs = std::filesystem;

// "plugin:" is seven characters long, so the name runs from index 7 up to the bar: in
// "plugin:fs|open" the bar is at 9 and substr(7, 2) gives "fs". Keys must therefore keep the
// "plugin:<plugin>|<command>" form; one shorter than seven characters would make substr throw.
std::string plugin_of(const std::string& key) { return key.substr(7, key.find('|') - 7); }

// Puts each key of the program's table through the real access check instead of reading the
// entries' window lists, so a denied key or a change in label matching also shows up in the
// result. A label without grants yields an empty set.
std::set<std::string> keys_allowed_for(std::string_view window) {
  std::set<std::string> out;
  for (const auto& [key, entries] : application_grants().allowed_commands) {
    if (check_invoke_access(window, key)) out.insert(key);
  }
  return out;
}

// Pins the table by totals, so adding or removing a permission in a capability or in the catalogue
// needs these numbers updated as well. Keys and entries are counted apart because one command can
// be granted several times: 160 commands carry 293 entries.
TEST(GrantTableTest, ResolvesToTheSpecifiedShape) {
  const GrantTable& table = application_grants();
  std::size_t entries = 0;
  std::map<std::string, int> per_plugin;
  for (const auto& [key, list] : table.allowed_commands) {
    entries += list.size();
    // Counts distinct commands per plugin, not entries; operator[] starts a plugin at zero when it
    // is first met.
    ++per_plugin[plugin_of(key)];
  }
  EXPECT_EQ(table.allowed_commands.size(), 160u);
  EXPECT_EQ(entries, 293u);
  EXPECT_TRUE(table.denied_commands.empty());
  // Command scopes arise only where a permission with commands, or the reference to it, brings a
  // scope, hence far fewer scopes than entries.
  EXPECT_EQ(table.command_scopes.size(), 7u);
  // The counts add up to the 160 keys checked above, so a command that moves from one plugin to
  // another fails here even though the total stays the same.
  const std::map<std::string, int> expected = {
      {"window", 47},   {"menu", 22},  {"fs", 21},     {"notification", 16}, {"tray", 12},
      {"app", 8},       {"path", 8},   {"image", 5},   {"webview", 5},       {"event", 4},
      {"updater", 4},   {"dialog", 2}, {"process", 2}, {"aptabase", 1},      {"deep-link", 1},
      {"resources", 1}, {"shell", 1}};
  EXPECT_EQ(per_plugin, expected);
}

// Compares the lists as vectors, so order and repeats count. "$APPCONFIG" and the other four
// folders appear twice, since scopes are appended as the permissions are expanded and are not
// merged.
TEST(GrantTableTest, FsGlobalScopeIsTheApplicationFoldersLessTheWebViewData) {
  const GrantTable& table = application_grants();
  ASSERT_EQ(table.global_scopes.size(), 1u);
  const PathScope& fs_scope = table.global_scopes.at("fs");
  const std::vector<std::string> allow = {
      "$APPCONFIG",       "$APPDATA",      "$APPLOCALDATA", "$APPCACHE",   "$APPLOG",
      "$APPCONFIG",       "$APPCONFIG/**", "$APPDATA",      "$APPDATA/**", "$APPLOCALDATA",
      "$APPLOCALDATA/**", "$APPCACHE",     "$APPCACHE/**",  "$APPLOG",     "$APPLOG/**"};
  EXPECT_EQ(fs_scope.allow, allow);
  EXPECT_EQ(fs_scope.deny, std::vector<std::string>{"$APPLOCALDATA/EBWebView/**"});
}

// Repeated grants of one command must not be collapsed, because each entry has its own windows and
// its own optional scope_id; merging them could lose a window or a scope.
TEST(GrantTableTest, DuplicateGrantsStayAsEntries) {
  const GrantTable& table = application_grants();
  // Granted by the core default set and by its own reference.
  EXPECT_EQ(table.allowed_commands.at("plugin:window|is_maximized").size(), 3u);
  // fs:default names the continuation twice, read-all once more.
  EXPECT_EQ(table.allowed_commands.at("plugin:fs|read_text_file_lines_next").size(), 3u);
  EXPECT_EQ(table.allowed_commands.at("plugin:fs|open").size(), 2u);
}

// Checks the number of commands for each label first, then the exact contents for the assistant
// panel and the companion window. "settings" stands for a label that no capability binds and must
// come out at zero.
TEST(GrantTableTest, EachWindowHoldsExactlyItsCapabilities) {
  struct Case {
    std::string_view window;
    std::size_t keys;
  };
  for (const Case& c : std::vector<Case>{{kMainWindowLabel, 149},
                                         {kChatWindowLabel, 149},
                                         {kCompanionWindowLabel, 125},
                                         {kQuickEntryWindowLabel, 114},
                                         {kAssistantPanelLabel, 4},
                                         {kComputerUseOverlayLabel, 2},
                                         {kDictationHudLabel, 2},
                                         {"settings", 0}}) {
    EXPECT_EQ(keys_allowed_for(c.window).size(), c.keys) << c.window;
  }
  EXPECT_EQ(keys_allowed_for(kAssistantPanelLabel),
            (std::set<std::string>{"plugin:event|emit", "plugin:event|listen",
                                   "plugin:event|unlisten", "plugin:window|start_dragging"}));
  // The companion window's set is the union of its two capabilities.
  std::set<std::string> companion = keys_allowed_for(kQuickEntryWindowLabel);
  // These eleven window setters are what the companion window holds beyond the quick entry window:
  // 114 + 11 = 125, the count expected above. The sum works only while none of the eleven is
  // already in the quick entry set.
  for (const char* key :
       {"plugin:window|set_always_on_top", "plugin:window|set_decorations",
        "plugin:window|set_ignore_cursor_events", "plugin:window|set_max_size",
        "plugin:window|set_min_size", "plugin:window|set_position", "plugin:window|set_resizable",
        "plugin:window|set_shadow", "plugin:window|set_size", "plugin:window|set_skip_taskbar",
        "plugin:window|set_visible_on_all_workspaces"}) {
    companion.insert(key);
  }
  EXPECT_EQ(keys_allowed_for(kCompanionWindowLabel), companion);
}

// One row of the access matrix: a call of `command` from a local page of `window`, and whether it
// must pass.
struct AccessCase {
  std::string_view window;
  std::string_view command;
  bool allowed;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay beside
// AccessCase. Without it a failing parameter would be printed as raw bytes, which do not tell
// which window and command were meant.
void PrintTo(const AccessCase& c, std::ostream* os) {
  *os << "(" << c.window << ", " << c.command << ")";
}

// The parameterised cases are registered under the instantiation prefix, as
// "Windows/InvokeAccessTest", while the plain TESTs below that share the name run as
// "InvokeAccessTest". A test filter has to name both to run them all.
class InvokeAccessTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(InvokeAccessTest, AdmitsOnlyGrantedWindows) {
  const AccessCase& c = GetParam();
  Status status = check_invoke_access(c.window, c.command);
  if (c.allowed) {
    // The streamed message is evaluated only when the expectation fails, so error() is not read
    // from a successful status.
    EXPECT_TRUE(status.has_value()) << status.error().text();
  } else {
    // Has to be an ASSERT: the next line reads error(), which exists only on a refusal.
    ASSERT_FALSE(status.has_value());
    // The text is spelled out here instead of being built with not_allowed_text(), so a change to
    // the wording of that function is noticed.
    EXPECT_EQ(status.error().text(), "Command " + std::string(c.command) + " not allowed by ACL");
  }
}

// Rows come largely in contrasting pairs, such as set_size granted to the companion window but not
// to main, or emit refused to the HUD that may listen. An unknown plugin gets the same refusal as
// a known command without a grant. The last row shows that a command without the "plugin:" prefix
// passes even from a label no capability names.
INSTANTIATE_TEST_SUITE_P(Windows, InvokeAccessTest,
                         ::testing::ValuesIn(std::vector<AccessCase>{
                             {"main", "plugin:fs|write_text_file", true},
                             {"nuvra-chat-window", "plugin:fs|read_file", true},
                             {"nuvra-companion-window", "plugin:fs|read_file", false},
                             {"nuvra-quick-entry-window", "plugin:fs|exists", false},
                             {"nuvra-assistant-panel", "plugin:fs|read_file", false},
                             {"nuvra-companion-window", "plugin:window|set_size", true},
                             {"main", "plugin:window|set_size", false},
                             {"nuvra-quick-entry-window", "plugin:window|set_size", false},
                             {"dictation-hud", "plugin:event|listen", true},
                             {"computer-use-overlay", "plugin:event|listen", true},
                             {"dictation-hud", "plugin:event|emit", false},
                             {"computer-use-overlay", "plugin:event|emit", false},
                             {"nuvra-assistant-panel", "plugin:event|listen", true},
                             {"nuvra-assistant-panel", "plugin:event|emit", true},
                             {"nuvra-assistant-panel", "plugin:event|emit_to", false},
                             {"nuvra-companion-window", "plugin:event|emit_to", true},
                             {"dictation-hud", "plugin:window|show", false},
                             {"main", "plugin:shell|open", true},
                             {"nuvra-chat-window", "plugin:shell|open", true},
                             {"nuvra-companion-window", "plugin:shell|open", false},
                             {"main", "plugin:shell|execute", false},
                             {"main", "plugin:shell|spawn", false},
                             {"main", "plugin:shell|kill", false},
                             {"main", "plugin:shell|stdin_write", false},
                             {"main", "plugin:dialog|open", true},
                             {"nuvra-chat-window", "plugin:dialog|save", true},
                             {"main", "plugin:dialog|message", false},
                             {"nuvra-companion-window", "plugin:dialog|open", false},
                             {"main", "plugin:global-shortcut|register", false},
                             {"main", "plugin:autostart|enable", false},
                             {"main", "plugin:window|create", true},
                             {"main", "plugin:webview|create_webview_window", true},
                             {"nuvra-companion-window", "plugin:window|create", false},
                             {"nuvra-companion-window", "plugin:window|hide", false},
                             {"main", "plugin:window|hide", false},
                             {"main", "plugin:window|is_maximized", true},
                             {"main", "plugin:updater|check", true},
                             {"nuvra-companion-window", "plugin:updater|check", false},
                             {"main", "plugin:process|restart", true},
                             {"nuvra-quick-entry-window", "plugin:aptabase|track_event", true},
                             {"main", "plugin:aptabase|track_error", false},
                             {"main", "plugin:deep-link|get_current", true},
                             {"main", "plugin:deep-link|register", false},
                             {"main", "plugin:webview|internal_toggle_devtools", true},
                             {"main", "plugin:webview|create_webview", false},
                             {"main", "plugin:nonexistent|anything", false},
                             // Labels are matched whole.
                             {"main-2", "plugin:window|show", false},
                             {"mai", "plugin:window|show", false},
                             {"Main", "plugin:window|show", false},
                             {"main ", "plugin:window|show", false},
                             {"nuvra-chat-window-2", "plugin:fs|read_file", false},
                             {"", "plugin:window|show", false},
                             // The program's own commands are outside the table.
                             {"main", "get_runtime_health_snapshot", true},
                             {"some-unlisted-window", "take_pending_desktop_wake_intent", true},
                         }));

// With `local` false even get_runtime_health_snapshot is refused, although the cases above admit
// it for a local page. The locality of the page thus has to be tested before the program's own
// commands are let through.
TEST(InvokeAccessTest, RemotePagesHoldNoGrant) {
  for (std::string_view command :
       {"plugin:event|listen", "plugin:fs|read_file", "get_runtime_health_snapshot"}) {
    Status status = check_invoke_access(application_grants(),
                                        Caller{.window = "main", .local = false}, command);
    ASSERT_FALSE(status.has_value()) << command;
    EXPECT_EQ(status.error().text(), not_allowed_text(command));
  }
}

// "probe" is none of the program's window labels, so its acceptance can only come from the table
// passed in. "main" is refused because this table does not list it, whatever application_grants()
// would say.
TEST(InvokeAccessTest, PredicateForTheShellUsesTheGivenTable) {
  GrantTable table;
  table.allowed_commands["plugin:event|listen"].push_back(
      GrantEntry{.local = true, .windows = {"probe"}, .webviews = {}, .scope_id = {}});
  // The table is declared before the predicate and so is destroyed after it; keep that order,
  // since the predicate is made from a reference to the table.
  InvokeAccessCheck check = invoke_access_check(table);
  EXPECT_TRUE(check("probe", "plugin:event|listen").has_value());
  EXPECT_FALSE(check("main", "plugin:event|listen").has_value());
}

// The same entry is put in both maps, so window and locality match equally on each side and only
// the precedence of denial decides. The refusal reads the same as for a command that was never
// granted.
TEST(InvokeAccessTest, DeniedKeyWinsOverAnyGrant) {
  GrantTable table;
  GrantEntry entry{.local = true, .windows = {"main"}, .webviews = {}, .scope_id = {}};
  table.allowed_commands["plugin:fs|remove"].push_back(entry);
  table.denied_commands["plugin:fs|remove"].push_back(entry);
  EXPECT_EQ(check_invoke_access(table, Caller{.window = "main"}, "plugin:fs|remove").error().text(),
            "Command plugin:fs|remove not allowed by ACL");
}

// An entry can apply through the webview label alone, without its window being listed. In the
// second call "inner" is the window label and the webview is empty: it is refused, which shows
// that the two labels are not interchangeable and that an empty window list is not a wildcard.
TEST(InvokeAccessTest, WebviewPatternsAdmitTheirWebview) {
  GrantTable table;
  table.allowed_commands["plugin:event|emit"].push_back(
      GrantEntry{.local = true, .windows = {}, .webviews = {"inner"}, .scope_id = {}});
  EXPECT_TRUE(
      check_invoke_access(table, Caller{.window = "main", .webview = "inner"}, "plugin:event|emit")
          .has_value());
  EXPECT_FALSE(
      check_invoke_access(table, Caller{.window = "inner"}, "plugin:event|emit").has_value());
}

// A machine's folders inside a temporary folder.
class FsScopeTest : public nuvra::testing::TestEnvironment {
 protected:
  // GoogleTest calls only the most derived SetUp, so the base class has to be set up explicitly
  // here, before temp_path() is used.
  void SetUp() override {
    TestEnvironment::SetUp();
    // weakly_canonical follows symbolic links in the part of the path that exists. The folders
    // below then contain no link from the host's own temporary folder, and the link test sees only
    // the links it creates itself.
    const fs::path root = fs::weakly_canonical(temp_path());
    dirs_.home = root / "home";
    dirs_.temp = root / "tmp";
    dirs_.resource = root / "program";
    // Configuration and data share one folder, as do local data and cache, and the logs lie inside
    // local data. A path written with one variable can therefore match a pattern written with
    // another: "$APPLOG/app.log" is also below "$APPLOCALDATA".
    dirs_.app_config = root / "roaming" / "com.nuvra.app";
    dirs_.app_data = root / "roaming" / "com.nuvra.app";
    dirs_.app_local_data = root / "local" / "com.nuvra.app";
    dirs_.app_cache = root / "local" / "com.nuvra.app";
    dirs_.app_log = root / "local" / "com.nuvra.app" / "logs";
    dirs_.working_dir = root / "cwd";
    // The program and log folders are left out on purpose of the test data:
    // "$RESOURCE/bundled/readme.txt" is still accepted below, so a path need not exist to be
    // judged.
    for (const fs::path& p :
         {dirs_.home, dirs_.temp, dirs_.app_data, dirs_.app_local_data, dirs_.working_dir}) {
      fs::create_directories(p);
    }
  }

  // "$HOME/x" and friends to a real path.
  std::string path(std::string_view pattern) const {
    // Splits at the first slash: "$HOME/a/b" gives the variable "$HOME" and the rest "/a/b".
    // Without a slash the whole text is the variable, so "$APPDATA" becomes the bare folder.
    const std::size_t slash = pattern.find('/');
    const std::string_view var = pattern.substr(0, slash);
    const fs::path* base = dirs_.folder(var);
    // A head that is not a known folder variable leaves the text as it stands, which lets relative
    // and empty paths reach the check unchanged.
    if (base == nullptr) return std::string(pattern);
    // Joined as strings because the rest begins with a slash, and the / operator of fs::path would
    // treat it as rooted and drop the base. Nothing is normalised either, so ".." segments reach
    // the check as written.
    return base->string() +
           std::string(slash == std::string_view::npos ? "" : pattern.substr(slash));
  }

  // Filled anew for each test by SetUp and passed to the checks, so the scope variables resolve
  // inside the temporary folder and not in the user's real folders.
  BaseDirectories dirs_;
};

// `path` is written with a folder variable and turned into a real path by FsScopeTest::path()
// before the check sees it.
struct PathCase {
  std::string_view window;
  std::string_view command;
  std::string_view path;
  bool allowed;
};

TEST_F(FsScopeTest, AdmitsOnlyPathsInTheGrantedScopes) {
  // Scopes belong to commands: "$TEMP/out.txt" may be written, yet "$TEMP/old.txt" may not be
  // removed. Files below a project may be removed, but not "$HOME/Nuvra/Projects" itself. Climbing
  // spellings are judged by where they end: "Projects/a/../../../.ssh/id" leads to "$HOME/.ssh/id"
  // and is refused, while "Projects/a/../b/./c.md" stays at "Projects/b/c.md" and passes.
  // "$TEMP/../home/.bashrc" reaches the home folder only because SetUp places the two side by
  // side.
  const std::vector<PathCase> cases = {
      {"main", "plugin:fs|write_text_file", "$HOME/Nuvra/Projects/alpha/notes.md", true},
      {"main", "plugin:fs|write_text_file", "$HOME/Documents/notes.md", false},
      {"main", "plugin:fs|write_text_file", "$TEMP/out.txt", true},
      {"main", "plugin:fs|write_text_file",
       "$HOME/.Nuvra/diagnostics/chat-thin/support-traces/t.json", true},
      {"main", "plugin:fs|write_text_file", "$HOME/.Nuvra/state/app.db", false},
      {"nuvra-chat-window", "plugin:fs|read_file", "$APPLOCALDATA/EBWebView/Default/Cookies",
       false},
      {"nuvra-chat-window", "plugin:fs|read_file", "$APPLOCALDATA/cache.bin", true},
      {"nuvra-chat-window", "plugin:fs|read_file", "$APPLOCALDATA/EBWebView", true},
      {"main", "plugin:fs|remove", "$TEMP/old.txt", false},
      {"main", "plugin:fs|remove", "$HOME/Nuvra/Projects/alpha/old.txt", true},
      {"main", "plugin:fs|remove", "$HOME/Nuvra/Projects", false},
      {"main", "plugin:fs|rename", "$HOME/Nuvra/Projects/alpha/a.txt", true},
      {"main", "plugin:fs|copy_file", "$TEMP/a/b.png", true},
      {"main", "plugin:fs|copy_file", "$HOME/Nuvra/Projects/a.png", false},
      {"main", "plugin:fs|read_file", "$HOME/.nuvra/workspaces/w1/live-artifacts/x.html", true},
      {"main", "plugin:fs|read_file", "$HOME/.Nuvra/workspaces/w1/deep/.nuvra/plan.json", true},
      {"main", "plugin:fs|read_file", "$HOME/.Nuvra/secrets/key", false},
      {"main", "plugin:fs|read_file", "$RESOURCE/bundled/readme.txt", true},
      {"main", "plugin:fs|open", "$HOME/.Nuvra/components/skills/s/SKILL.md", true},
      {"main", "plugin:fs|open", "$HOME/Nuvra/Projects/a/b.bin", true},
      {"main", "plugin:fs|exists", "$APPDATA", true},
      {"main", "plugin:fs|mkdir", "$APPDATA/new-folder", true},
      {"main", "plugin:fs|mkdir", "$HOME/new-folder", false},
      // The fs global scope applies to every fs command the window holds.
      {"main", "plugin:fs|write_file", "$APPLOG/app.log", true},
      // Spellings that climb out of a granted folder.
      {"main", "plugin:fs|write_text_file", "$HOME/Nuvra/Projects/../../Documents/x.md", false},
      {"main", "plugin:fs|write_text_file", "$HOME/Nuvra/Projects/a/../../../.ssh/id", false},
      {"main", "plugin:fs|write_text_file", "$HOME/Nuvra/Projects/a/../b/./c.md", true},
      {"main", "plugin:fs|read_file", "$TEMP/../home/.bashrc", false},
      {"nuvra-chat-window", "plugin:fs|read_file", "$APPLOCALDATA/x/../EBWebView/Local State",
       false},
      {"main", "plugin:fs|write_text_file", "Nuvra/Projects/a.md", false},
      {"main", "plugin:fs|write_text_file", "", false},
      // The grant check comes first: no path opens a command the window lacks.
      {"nuvra-companion-window", "plugin:fs|read_file", "$TEMP/a.txt", false},
      {"nuvra-quick-entry-window", "plugin:fs|read_file", "$APPDATA/a.txt", false},
  };
  for (const PathCase& c : cases) {
    const std::string p = path(c.path);
    Status status = check_invoke_access(c.window, c.command, p, dirs_);
    // A non-fatal expectation, so one run reports each wrong row. Only the outcome is compared;
    // whether a refusal came from the grant or from the path is told apart in the next test.
    EXPECT_EQ(status.has_value(), c.allowed) << c.window << " " << c.command << " " << c.path;
  }
}

// The same path gives two different errors. Main holds the command, so the path is what fails; the
// companion window does not hold it and gets the ACL text, which shows that the grant is tested
// before the path.
TEST_F(FsScopeTest, RefusalNamesThePath) {
  const std::string p = path("$HOME/Documents/notes.md");
  Status status = check_invoke_access("main", "plugin:fs|write_text_file", p, dirs_);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "forbidden path: " + p);
  EXPECT_EQ(
      check_invoke_access("nuvra-companion-window", "plugin:fs|read_file", p, dirs_).error().text(),
      "Command plugin:fs|read_file not allowed by ACL");
}

// By its spelling the path lies inside the projects folder, but the link leads to
// "$HOME/Documents", which is outside the scope, so comparing text alone would accept it. The file
// x.md does not exist, so the link must be followed in the existing part of the path.
TEST_F(FsScopeTest, SymbolicLinkOutOfAGrantedFolderIsRefused) {
  fs::create_directories(dirs_.home / "Nuvra" / "Projects");
  fs::create_directories(dirs_.home / "Documents");
  // The target comes first and the link second. Both parent folders have to exist by now, and the
  // call throws where the account may not create symbolic links.
  fs::create_directory_symlink(dirs_.home / "Documents", dirs_.home / "Nuvra/Projects/escape");
  EXPECT_FALSE(check_invoke_access("main", "plugin:fs|write_text_file",
                                   path("$HOME/Nuvra/Projects/escape/x.md"), dirs_)
                   .has_value());
  // A link that stays inside the granted folder is fine.
  fs::create_directories(dirs_.home / "Nuvra/Projects/real");
  // The counterpart to the escape: alias/x.md resolves to real/x.md, still below the projects
  // folder. Refusing every link would fail here.
  fs::create_directory_symlink(dirs_.home / "Nuvra/Projects/real",
                               dirs_.home / "Nuvra/Projects/alias");
  EXPECT_TRUE(check_invoke_access("main", "plugin:fs|write_text_file",
                                  path("$HOME/Nuvra/Projects/alias/x.md"), dirs_)
                  .has_value());
}

// "$HOME/Documents" lies outside the scope for fs writes, yet the dialog command passes with it.
// Only commands of the fs plugin have their path compared with a scope; for others this overload
// comes down to the grant check.
TEST_F(FsScopeTest, NonFsCommandsIgnoreThePath) {
  EXPECT_TRUE(check_invoke_access("main", "plugin:dialog|open", path("$HOME/Documents"), dirs_)
                  .has_value());
}

TEST(ShellOpenTest, AcceptsMailTelephoneAndWebLinksOnly) {
  struct Case {
    std::string_view target;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"https://example.com/page", true},
                                         {"http://localhost:1420/", true},
                                         {"https://_x", true},
                                         {"https://9a", true},
                                         {"mailto:team@example.com", true},
                                         {"tel:12345", true},
                                         {"https://a", false},
                                         {"https://", false},
                                         {"https://-evil.com", false},
                                         {"https:///etc/passwd", false},
                                         {"file:///etc/passwd", false},
                                         {"/home/user/run.sh", false},
                                         {"C:\\Windows\\System32\\calc.exe", false},
                                         {"HTTPS://example.com", false},
                                         {"ftp://example.com", false},
                                         {"javascript:alert(1)", false},
                                         {"https://a\nb", false},
                                         {" https://example.com", false}}) {
    EXPECT_EQ(check_shell_open_target(c.target).has_value(), c.allowed) << c.target;
  }
}

// Each row fails at a different step: no default set, unknown permission, unknown plugin, or no
// plugin part at all. For core modules the plugin name keeps its own colon, so
// "core:window:allow-fly" is reported as `allow-fly` of `core:window`.
TEST(ResolveGrantsTest, RejectsReferencesTheCatalogueLacks) {
  struct Case {
    std::string reference;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"aptabase:default", "plugin `aptabase` has no default permission set"},
           {"fs:allow-everything", "unknown permission `allow-everything` of plugin `fs`"},
           {"clipboard:default", "unknown plugin `clipboard` in permission `clipboard:default`"},
           {"core:window:allow-fly", "unknown permission `allow-fly` of plugin `core:window`"},
           {"window", "permission reference `window` names no plugin"}}) {
    // A capability with one window and one reference; the empty inner braces are its scope_allow,
    // so no scope of the reference takes part.
    std::vector<Capability> caps = {{"probe", {"main"}, {{c.reference, {}}}}};
    auto table = resolve_grants(permission_catalogue(), caps);
    ASSERT_FALSE(table.has_value()) << c.reference;
    EXPECT_EQ(table.error().text(), c.error);
  }
}

// Compares the exact key sets, so an extra grant fails as well as a missing one. A permission's
// name need not match its commands: allow-confirm grants "message", and allow-write-file also
// brings "open" and "write". "global-shortcut:default" resolves without error to no keys, because
// its default set exists but is empty, unlike the missing one of aptabase.
TEST(ResolveGrantsTest, DefaultSetsGrantWhatTheirMembersAllow) {
  struct Case {
    std::string reference;
    std::set<std::string> keys;
  };
  for (const Case& c : std::vector<Case>{
           {"global-shortcut:default", {}},
           {"dialog:default",
            {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"}},
           {"dialog:allow-confirm", {"plugin:dialog|message"}},
           {"fs:allow-write-file", {"plugin:fs|write_file", "plugin:fs|open", "plugin:fs|write"}},
           {"shell:default", {"plugin:shell|open"}}}) {
    std::vector<Capability> caps = {{"probe", {"main"}, {{c.reference, {}}}}};
    auto table = resolve_grants(permission_catalogue(), caps);
    ASSERT_TRUE(table.has_value()) << table.error().text();
    std::set<std::string> keys;
    for (const auto& [key, entries] : table->allowed_commands) keys.insert(key);
    EXPECT_EQ(keys, c.keys) << c.reference;
  }
}

// Resolves one capability for two targets. Permissions limited to another platform are dropped, so
// the deny list of the fs global scope has one pattern for Windows and nine for Linux.
TEST(ResolveGrantsTest, PlatformLimitedPermissionsFollowTheTarget) {
  std::vector<Capability> caps = {{"probe", {"main"}, {{"fs:default", {}}}}};
  auto windows = resolve_grants(permission_catalogue(), caps, Platform::kWindows);
  auto linux = resolve_grants(permission_catalogue(), caps, Platform::kLinux);
  ASSERT_TRUE(windows.has_value());
  ASSERT_TRUE(linux.has_value());
  EXPECT_EQ(windows->global_scopes.at("fs").deny,
            std::vector<std::string>{"$APPLOCALDATA/EBWebView/**"});
  EXPECT_EQ(linux->global_scopes.at("fs").deny.size(), 9u);
  // Seven commands, one of them granted twice.
  std::size_t entries = 0;
  // Adds up list sizes, so the repeated grant counts twice: seven keys but eight entries.
  for (const auto& [key, list] : windows->allowed_commands) entries += list.size();
  EXPECT_EQ(windows->allowed_commands.size(), 7u);
  EXPECT_EQ(entries, 8u);
}

// An allow list on a reference becomes a command scope of its own, which the entry finds through
// scope_id in command_scopes.
TEST(ResolveGrantsTest, ScopedReferenceGetsItsOwnScope) {
  std::vector<Capability> caps = {
      {"probe", {"main"}, {{"fs:allow-remove", {"$TEMP/**"}}, {"fs:allow-rename", {"$HOME/**"}}}}};
  auto table = resolve_grants(permission_catalogue(), caps);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->command_scopes.size(), 2u);
  const GrantEntry& remove = table->allowed_commands.at("plugin:fs|remove").front();
  const GrantEntry& rename = table->allowed_commands.at("plugin:fs|rename").front();
  // Both ids have to be present before they are dereferenced below.
  ASSERT_TRUE(remove.scope_id && rename.scope_id);
  // With a shared id the two allow lists would mix, and rename would be accepted in "$TEMP" and
  // remove in "$HOME".
  EXPECT_NE(*remove.scope_id, *rename.scope_id);
  EXPECT_EQ(table->command_scopes.at(*remove.scope_id).allow, std::vector<std::string>{"$TEMP/**"});
  // A scope given to a permission with commands must not reach the global scope, where it would
  // apply to the other fs commands of the table too.
  EXPECT_TRUE(table->global_scopes.empty());
}

// Counts permissions per manifest and sets over all manifests together. "core" is listed with zero
// permissions because its manifest must exist for "core:default" to be found.
TEST(PermissionCatalogueTest, HoldsTheManifestsOfTheLinkedPlugins) {
  const std::map<std::string, std::size_t> expected = {
      {"aptabase", 4},       {"autostart", 6},   {"core", 0},          {"core:app", 30},
      {"core:event", 8},     {"core:image", 10}, {"core:menu", 44},    {"core:path", 16},
      {"core:resources", 2}, {"core:tray", 24},  {"core:webview", 36}, {"core:window", 156},
      {"deep-link", 8},      {"dialog", 10},     {"fs", 138},          {"global-shortcut", 10},
      {"notification", 32},  {"process", 4},     {"shell", 10},        {"updater", 8}};
  std::map<std::string, std::size_t> actual;
  std::size_t sets = 0;
  for (const auto& [name, manifest] : permission_catalogue().manifests) {
    actual[name] = manifest.permissions.size();
    sets += manifest.sets.size();
    // The naming rule: every allow-X has its deny-X twin.
    for (const auto& [id, permission] : manifest.permissions) {
      // "allow-" is six characters, so "allow-open" is looked up as "deny-open". Permissions such
      // as "scope-home" or "write-files" do not follow the pattern and are passed over.
      if (id.starts_with("allow-")) {
        EXPECT_TRUE(manifest.permissions.contains("deny-" + id.substr(6))) << name << " " << id;
      }
    }
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(sets, 153u);
  // A missing default set and an empty one are different states: the first makes a ":default"
  // reference an error, the second makes it grant nothing.
  EXPECT_FALSE(permission_catalogue().find("aptabase")->default_set.has_value());
  EXPECT_TRUE(permission_catalogue().find("global-shortcut")->default_set->members.empty());
}

TEST(PermissionCatalogueTest, FsFolderScopesFollowTheirWord) {
  const PermissionManifest& fs_manifest = *permission_catalogue().find("fs");
  EXPECT_EQ(fs_manifest.permissions.at("scope-home").scope.allow,
            (std::vector<std::string>{"$HOME", "$HOME/*"}));
  EXPECT_EQ(fs_manifest.permissions.at("scope-download-index").scope.allow,
            (std::vector<std::string>{"$DOWNLOAD"}));
  EXPECT_EQ(fs_manifest.permissions.at("scope-temp-recursive").scope.allow,
            (std::vector<std::string>{"$TEMP", "$TEMP/**"}));
  EXPECT_EQ(fs_manifest.sets.at("allow-picture-write-recursive").members,
            (std::vector<std::string>{"write-all", "scope-picture-recursive"}));
  EXPECT_EQ(fs_manifest.permissions.at("write-files").allow_commands.size(), 9u);
  // Permission names use hyphens and command names underscores, so the command part cannot be
  // copied from the name unchanged.
  EXPECT_EQ(fs_manifest.permissions.at("deny-read-text-file-lines").deny_commands,
            std::vector<std::string>{"read_text_file_lines"});
}

}  // namespace
}  // namespace nuvra::context
