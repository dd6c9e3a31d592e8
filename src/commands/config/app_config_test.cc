// The configuration document's load and save on hand-written files: the repair rows, the
// sidecars, the exact stored form, when a load writes back, and writers that die or race.
#include "commands/config/app_config.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/config/config_paths.h"
#include "commands/config/config_sidecars.h"
#include "storage/atomic_file.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "testing/text_marks.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::config {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
namespace bj = boost::json;

// Shared ground of the document tests: a test writes a file by hand, loads or saves, and compares
// the stored bytes with an expected JSON text passed through `pretty`. Marks in the texts stand
// for folders known only at run time.
class AppConfigTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    // The base goes first, before `env_` is changed. A client id left in the developer's own
    // environment would be seeded into app-connections.json by the loads and break the tests that
    // expect no such file.
    TestEnvironment::SetUp();
    env_.unset("NUVRA_PLATFORM_GOOGLE_CLIENT_ID");
  }

  // A missing file and a failed read both give nullopt, so comparing with nullopt asks that there
  // is no readable file.
  static std::optional<std::string> read(const fs::path& path) {
    auto text = storage::read_file_if_exists(path);
    return text ? *text : std::nullopt;
  }
  // "$WS" and "$TMP" stand for the program workspace and the test's folder.
  std::string expand(std::string text) const {
    // Folders are looked up at the call, so the tables below can keep the marks in their rows and
    // expand them only after a row has set up its environment.
    return testing::replace_marks(std::move(text), {{"$WS", workspace_dir().string()},
                                                    {"$TMP", temp_path().string()},
                                                    {"$HOME", (temp_path() / "home").string()}});
  }
  // Writes the expected text in the style the save uses, so a row may lay out its JSON freely and
  // still be compared byte for byte. A text that does not parse is recorded as a failure and gives
  // "", and the test goes on.
  std::string pretty(std::string_view json_text) const {
    auto parsed = json::parse(expand(std::string(json_text)));
    EXPECT_TRUE(parsed) << json_text;
    return parsed ? json::write(*parsed, json::Style::kPretty) : "";
  }
};

// Each row is loaded three times, once per path through the load: the first repairs and saves, the
// second runs the whole pipeline and finds nothing to change, which keeps the memo, and the third
// starts from the memo's copy.
TEST_F(AppConfigTest, RepairRowsGiveTheStoredFormAndASecondLoadWritesNothing) {
  struct Case {
    const char* name;
    std::string input;
    std::string stored;
    std::string metadata = "";     // provider-runtime-metadata.json, when expected
    std::string connections = "";  // app-connections.json, when expected
  };
  // Most stored forms gain agents.defaults.workspace because the workspace repair fills it in;
  // rows that already carry it isolate another repair. Some results are finer than the row names
  // say: an input list of only "audio" becomes "text" while a missing one stays missing, the
  // sidecar files model " m1 " under the trimmed "m1", an existing "qqbot" value wins over the
  // renamed channel's (b stays 3), and the number 5 among the load paths is kept.
  const std::vector<Case> cases = {
      {"gateway port and local mode", R"({"gateway":{"port":18789,"mode":"local"}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}}})"},
      {"gateway origins",
       R"({"gateway":{"mode":"remote","port":1,"controlUi":{"allowedOrigins":
          ["http://127.0.0.1:18789","tauri://localhost"]}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"gateway":{"mode":"remote",
          "controlUi":{"allowedOrigins":["tauri://localhost"]}}})"},
      {"origins only on the old ports",
       R"({"gateway":{"mode":"remote","controlUi":{"allowedOrigins":["http://x:18889"]}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"gateway":{"mode":"remote"}})"},
      {"model input and nulls",
       R"({"models":{"providers":{"p":{"models":[{"id":"m","input":[" image ","audio","image"],
          "maxTokens":null,"contextWindow":8192,"output":["x"],"modalities":[]},
          {"id":"n","input":["audio"]},{"id":"o"}]}}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"models":{"providers":{"p":{"models":[
          {"id":"m","input":["image"],"contextWindow":8192},{"id":"n","input":["text"]},
          {"id":"o"}]}}}})"},
      {"sign-in fields and top-level capabilities",
       R"({"capabilities":{"x":1},"models":{"providers":{"p":{"authMode":"oauth",
          "oauthProvider":"o","oauthAccountEmail":"e","oauthConnected":true,"baseUrl":"u"}}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"models":{"providers":{"p":{"baseUrl":"u"}}}})"},
      {"gemini api name",
       R"({"models":{"providers":{"g":{"api":"google-gemini-generate-content","models":[
          {"id":"m","api":"google-gemini-generate-content",
           "apiType":"google-gemini-generate-content"}]}}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"models":{"providers":{"g":{
          "api":"google-generative-ai","models":[{"id":"m","api":"google-generative-ai",
          "apiType":"google-gemini-generate-content"}]}}}})"},
      {"media api types into the sidecar",
       R"({"models":{"providers":{"v":{"api":"volcengine-content-generation","media":{"k":1},
          "models":[{"id":" m1 ","api":"nuvra-mock-seedance"}]},"n":{"media":null}}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"models":{"providers":{"n":{},
          "v":{"models":[{"id":" m1 "}]}}}})",
       R"({"v":{"apiType":"volcengine-content-generation","media":{"k":1},
          "models":{"m1":{"apiType":"nuvra-mock-seedance"}}}})"},
      {"app connections out",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"appConnections":{"google":{"enabled":false}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}}})", "", R"({"google":{"enabled":false}})"},
      {"telegram channel into the app connections",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"channels":{"telegram":{"enabled":true}},
          "plugins":{"allow":["telegram"],"entries":{"telegram":{"enabled":true}}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"channels":{},
          "plugins":{"allow":[],"entries":{}}})",
       "", R"({"telegram":{"enabled":true}})"},
      {"qq bot channel key and open direct messages",
       R"({"channels":{"openclaw-qqbot":{"a":1,"b":2},"qqbot":{"b":3},
          "x":{"dmPolicy":"OPEN","allowFrom":["alice"]}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"channels":{"qqbot":{"a":1,"b":3},
          "x":{"dmPolicy":"OPEN","allowFrom":["alice","*"]}}})"},
      {"legacy user workspace",
       R"({"agents":{"defaults":{"workspace":"$HOME/.openclaw/workspace/"}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}}})"},
      {"legacy skill folders",
       R"({"agents":{"defaults":{"workspace":"/srv/chosen"}},
          "skills":{"load":{"extraDirs":["$HOME/.openclaw/workspace/skills"]}}})",
       R"({"agents":{"defaults":{"workspace":"/srv/chosen"}},"skills":{}})"},
      {"plugin load paths",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"plugins":{"load":{"paths":
          ["  $TMP/p  ","$TMP/p",5,""]}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"plugins":{"load":{"paths":["$TMP/p",5]}}})"},
      {"top level not an object", R"([1,2])", R"({"agents":{"defaults":{"workspace":"$WS"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the document and sidecars of the row before; a leftover sidecar would fail the
    // rows that expect none.
    fs::remove_all(data_dir());
    write_file(nuvra_runtime_config_file(), expand(c.input));
    Result<bj::value> loaded = load_app_config(true);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(read(nuvra_runtime_config_file()), pretty(c.stored));
    // An empty column is a check too: it demands that the sidecar was not created. The same holds
    // for the connections below.
    EXPECT_EQ(read(provider_runtime_metadata_path()),
              c.metadata.empty() ? std::nullopt : std::optional(pretty(c.metadata)));
    EXPECT_EQ(read(app_connections_sidecar_path()),
              c.connections.empty() ? std::nullopt : std::optional(pretty(c.connections)));
    // The stored form needs no repair: a second load keeps its bytes and its time.
    const auto written_at = fs::last_write_time(nuvra_runtime_config_file());
    // Lets the clock move on, so a rewrite with the same bytes would show in the modification time
    // instead of falling into the same tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Result<bj::value> second = load_app_config(true);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(read(nuvra_runtime_config_file()), pretty(c.stored));
    EXPECT_EQ(fs::last_write_time(nuvra_runtime_config_file()), written_at);
    // A load of the same bytes again gives the same document.
    Result<bj::value> third = load_app_config(true);
    ASSERT_TRUE(third) << third.error().text();
    // The second load kept the memo and the third is answered from it, so this compares a document
    // built by the full pipeline with one copied from memory.
    EXPECT_EQ(json::write(*third), json::write(*second));
    EXPECT_EQ(fs::last_write_time(nuvra_runtime_config_file()), written_at);
  }
  // No row makes this folder: the load created it for the "plugin load paths" row. It lies outside
  // the data folder, so clearing that for the last row left it in place.
  EXPECT_TRUE(fs::is_directory(temp_path() / "p"));
}

// Between two loads of a document that needed no repair, something the repairs look at
// changes; the second load must repair as if the first had never happened.
TEST_F(AppConfigTest, ALoadAfterAnUnchangedLoadSeesEveryChangeItsRepairsLookAt) {
  // Writes both manifest files with an empty object. The row on the older layout later looks for
  // package.json at the unified place.
  const auto plugin_folder = [](const fs::path& folder) {
    write_file(folder / "package.json", "{}");
    write_file(folder / "openclaw.plugin.json", "{}");
  };
  // `between` runs once the memo is known to be kept; `stored` is the file after the load that
  // follows. `check` defaults to a function that does nothing, so the loop can call it without a
  // test for empty.
  struct Case {
    const char* name;
    std::string input;
    std::function<void()> between;
    std::string stored;  // after the second load
    std::function<void()> check = [] {};
  };
  // "xxxx" is as long as "port", so the first row can swap them without changing the file's size.
  // The gateway repair leaves "xxxx" alone and removes "port", and mode "remote" keeps the section
  // from vanishing with it.
  const std::string chosen = R"({"agents":{"defaults":{"workspace":"/srv/chosen"}},)"
                             R"("gateway":{"mode":"remote","xxxx":1}})";
  // Each row changes one thing the memo depends on: the bytes, the folder names, or the plugin
  // folders, which no stored byte or name reveals and which are therefore looked at again on a
  // copy of the memo's document.
  const std::vector<Case> cases = {
      {"same-size edit with the old modification time put back", chosen,
       [&] {
         const fs::path file = nuvra_runtime_config_file();
         const auto at = fs::last_write_time(file);
         std::string edited = *read(file);
         // Four bytes for four, and the old time is put back below, so size and time both say
         // "unchanged". Only the comparison of the bytes themselves can refuse the memo here.
         edited.replace(edited.find("xxxx"), 4, "port");
         write_file(file, edited);
         fs::last_write_time(file, at);
       },
       R"({"agents":{"defaults":{"workspace":"/srv/chosen"}},"gateway":{"mode":"remote"}})"},
      {"document saved by another process", chosen,
       [&] {
         // A save in this process would reset the memo. The child resets only its own copy, so the
         // parent still holds a memo for the old bytes and has to notice the new ones by itself.
         const pid_t child = fork();
         ASSERT_GE(child, 0);
         if (child == 0) {
           const bool saved = static_cast<bool>(save_app_config(*json::parse(
               R"({"agents":{"defaults":{"workspace":"/srv/other"}},"gateway":{"port":5}})")));
           // _exit ends the child without running the exit handlers and buffered output it
           // inherited from the test program.
           _exit(saved ? 0 : 1);
         }
         int status = 0;
         // A failed ASSERT in here leaves only this lambda; the row's later checks still run.
         ASSERT_EQ(waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       },
       R"({"agents":{"defaults":{"workspace":"/srv/other"}}})"},
      {"plugin folder removed",
       R"({"agents":{"defaults":{"workspace":"$WS"}},
          "plugins":{"allow":["demo"],"entries":{"demo":{"enabled":true}}}})",
       [] { fs::remove_all(runtime_extension_dir("demo")); },
       R"({"agents":{"defaults":{"workspace":"$WS"}},"plugins":{"allow":[],"entries":{}}})"},
      {"plugin of the older layout appears", R"({"agents":{"defaults":{"workspace":"$WS"}}})",
       [&] { plugin_folder(legacy_runtime_plugin_dir("feishu")); },
       R"({"agents":{"defaults":{"workspace":"$WS"}}})",
       [] { EXPECT_TRUE(fs::is_regular_file(runtime_extension_dir("feishu") / "package.json")); }},
      {"profile folder moves under the configured workspace",
       R"({"agents":{"defaults":{"workspace":"$TMP/other-home/.openclaw/workspace"}}})",
       [&] { env_.set("HOME", (temp_path() / "other-home").string()); },
       R"({"agents":{"defaults":{"workspace":"$WS"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    // The last row points HOME elsewhere, which changes the names the memo was kept under and
    // makes the configured path the legacy user workspace. HOME and the demo plugin are set afresh
    // for each row, so rows do not lean on each other.
    env_.set("HOME", (temp_path() / "home").string());
    plugin_folder(runtime_extension_dir("demo"));
    write_file(nuvra_runtime_config_file(), pretty(c.input));
    // Twice: the first load may store its repairs; the second finds nothing to change.
    ASSERT_TRUE(load_app_config(true));
    // Taken after the first load, which may have saved repairs. Equal bytes after the second load
    // show that nothing was left to write, the state in which a memo is kept.
    const auto before = read(nuvra_runtime_config_file());
    ASSERT_TRUE(load_app_config(true));
    ASSERT_EQ(read(nuvra_runtime_config_file()), before);
    c.between();
    Result<bj::value> loaded = load_app_config(true);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(read(nuvra_runtime_config_file()), pretty(c.stored));
    // What the load answers is the stored document as it is now.
    bj::value expected = *json::parse(pretty(c.stored));
    // The load adds the media defaults to what it returns, here an empty object, but they are not
    // part of the stored file. The expected answer is thus the stored form plus this one member.
    expected.as_object()["capabilities"] = bj::object{{"modelDefaults", bj::object()}};
    EXPECT_EQ(json::write(*loaded), json::write(expected));
    // Needed for the plugin that moves from the older layout: a move does not count as a change of
    // the document, so the stored text alone could not show it.
    c.check();
  }
}

// Follows data out of the document and back: the first load moves the connections and the API
// types into sidecars, then merges them into its answer. A save of that answer must split it the
// same way again.
TEST_F(AppConfigTest, LoadedDocumentCarriesSidecarsAndMediaDefaults) {
  write_file(nuvra_runtime_config_file(),
             expand(R"({"agents":{"defaults":{"workspace":"$WS"}},"capabilities":{"old":1},
                "appConnections":{"google":{"enabled":true}},
                "models":{"providers":{"v":{"api":"volcengine-content-generation",
                "models":[{"id":"m1","api":"nuvra-mock-seedance"}]}}}})"));
  // The media defaults have their own file, which the load reads into capabilities.modelDefaults;
  // the document's own "capabilities" with "old" is dropped.
  write_file(runtime_state_dir() / "nuvra-media-model-defaults.json",
             R"({"image.generate":"v/m1"})");
  Result<bj::value> loaded = load_app_config(false);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The provider and the model were written with "api" but come back with "apiType", the name the
  // metadata sidecar keeps them under.
  EXPECT_EQ(json::write(*loaded),
            expand(R"({"agents":{"defaults":{"workspace":"$WS"}},"appConnections":{"google":)"
                   R"({"enabled":true}},"capabilities":{"modelDefaults":{"image.generate":)"
                   R"("v/m1"}},"models":{"providers":{"v":{"apiType":)"
                   R"("volcengine-content-generation","models":[{"apiType":)"
                   R"("nuvra-mock-seedance","id":"m1"}]}}}})"));
  // Saving what was loaded gives back the same stored form and the same sidecars.
  const auto stored = read(nuvra_runtime_config_file());
  const auto metadata = read(provider_runtime_metadata_path());
  // The loaded document holds merged sidecar data and defaults that must not reach the file. Equal
  // bytes before and after show that the save takes out what the load put in.
  ASSERT_TRUE(save_app_config(*loaded));
  EXPECT_EQ(read(nuvra_runtime_config_file()), stored);
  EXPECT_EQ(read(provider_runtime_metadata_path()), metadata);
  EXPECT_EQ(read(app_connections_sidecar_path()), pretty(R"({"google":{"enabled":true}})"));
}

// The gateway port is there to force a repair, since a clean document would not be rewritten and
// would keep its hand-written layout. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
// it survives only if integers stay integers; 1.50 is written as 1.5.
TEST_F(AppConfigTest, StoredFormIsSortedTwoSpaceWithShortestNumbers) {
  write_file(nuvra_runtime_config_file(),
             expand(R"({"z":1.50,"a":{"y":[],"b":9007199254740993,"c":{}},
                "agents":{"defaults":{"workspace":"$WS"}},"gateway":{"port":1}})"));
  ASSERT_TRUE(load_app_config(true));
  EXPECT_EQ(read(nuvra_runtime_config_file()),
            expand("{\n  \"a\": {\n    \"b\": 9007199254740993,\n    \"c\": {},\n    \"y\": []\n"
                   "  },\n  \"agents\": {\n    \"defaults\": {\n      \"workspace\": \"$WS\"\n"
                   "    }\n  },\n  \"z\": 1.5\n}"));
}

// The first load saves to the primary path even though it read the older one. From then on the
// primary exists and is chosen, so what is later written to the older file plays no part.
TEST_F(AppConfigTest, LegacyFileIsReadOnceAndNeverWritten) {
  const std::string legacy = R"({"gateway":{"port":18789}})";
  write_file(runtime_config_file(), legacy);
  ASSERT_TRUE(load_app_config(true));
  EXPECT_EQ(read(runtime_config_file()), legacy);
  EXPECT_EQ(read(nuvra_runtime_config_file()),
            pretty(R"({"agents":{"defaults":{"workspace":"$WS"}}})"));
  // Now the primary file is read, and a clean legacy-derived document is not rewritten.
  write_file(runtime_config_file(), R"({"gateway":{"port":1}})");
  Result<bj::value> again = load_app_config(true);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::write(again->as_object().at("agents")),
            expand(R"({"defaults":{"workspace":"$WS"}})"));
}

// The repairs report no change here, so the save rests on the source alone: without that second
// condition the primary file would not appear and later loads would go on reading the older one.
TEST_F(AppConfigTest, LegacyDocumentThatNeedsNoRepairIsStillCopiedToThePrimaryFile) {
  write_file(runtime_config_file(), expand(R"({"agents":{"defaults":{"workspace":"$WS"}}})"));
  ASSERT_TRUE(load_app_config(true));
  EXPECT_EQ(read(nuvra_runtime_config_file()),
            pretty(R"({"agents":{"defaults":{"workspace":"$WS"}}})"));
}

// With neither file present the load returns early, before the repairs and the save: the answer
// holds just the media defaults, without even a workspace. The skills folder is made before that
// point, so it does exist.
TEST_F(AppConfigTest, MissingDocumentIsNotCreatedByALoad) {
  Result<bj::value> loaded = load_app_config(true);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(json::write(*loaded), R"({"capabilities":{"modelDefaults":{}}})");
  EXPECT_FALSE(fs::exists(nuvra_runtime_config_file()));
  EXPECT_TRUE(fs::is_directory(skills_component_dir()));
}

// The prefix tells which step refused the bytes. UTF-8 is checked before parsing, so the stray
// \xff gives the read error; an empty file, a byte order mark and a cut-off object are valid UTF-8
// and give the parse error.
TEST_F(AppConfigTest, UnreadableDocumentsFailWithTheirTexts) {
  struct Case {
    std::string bytes;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"", "解析配置文件失败: "},
           {"\xEF\xBB\xBF{}", "解析配置文件失败: "},
           {"{\"a\":", "解析配置文件失败: "},
           {"{\"a\":\"\xff\"}", "读取配置文件失败: "},
       }) {
    write_file(nuvra_runtime_config_file(), c.bytes);
    Result<bj::value> loaded = load_app_config(true);
    ASSERT_FALSE(loaded) << c.bytes;
    EXPECT_TRUE(loaded.error().text().starts_with(c.prefix)) << loaded.error().text();
    // A document that cannot be parsed stays as the user left it; the load returns before it
    // reaches a save.
    EXPECT_EQ(read(nuvra_runtime_config_file()), c.bytes);
  }
}

// A load leaves the document it reads and the folders above it the user's alone, whether it
// found the document with its read or looked again after a failed one.
TEST_F(AppConfigTest, LoadNarrowsTheDocumentItReadsAndItsFolders) {
  const fs::path primary = nuvra_runtime_config_file();
  const fs::path legacy = runtime_config_file();
  const fs::path target = temp_path() / "linked-config.json";
  // Nothing to repair, so no save narrows anything in the load's place.
  const std::string document =
      expand(R"({"agents":{"defaults":{"workspace":"$WS"}},"ui":{"theme":"dark"}})");
  // `modes` lists the permissions expected after the load, as octal text, for files and folders
  // alike. They are checked for the failing row too, since narrowing comes before the read that
  // fails.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error_prefix;  // empty: the load succeeds and sees the theme
    std::vector<std::pair<fs::path, std::string>> modes;
  };
  // The rows take different ways to the file. The plain file and the link are found by the load's
  // first read. With only the older file, or a link to nothing, the older path is narrowed and
  // then read. A folder in the document's place makes the first read fail, yet it exists, so the
  // primary path stays chosen and the second read gives the error.
  const std::vector<Case> cases = {
      {"the document",
       [&] { write_file(primary, document); },
       "",
       {{primary, "0600"}, {primary.parent_path(), "0700"}, {data_dir() / "state", "0700"},
        {data_dir(), "0700"}}},
      {"a link to the document, left as it is",
       [&] {
         write_file(target, document);
         fs::permissions(target, fs::perms(0644), fs::perm_options::replace);
         fs::create_symlink(target, primary);
       },
       "",
       {{target, "0644"}, {primary.parent_path(), "0700"}, {data_dir(), "0700"}}},
      {"only the older file",
       [&] { write_file(legacy, document); },
       "",
       {{legacy, "0600"}, {data_dir(), "0700"}}},
      {"a link to nothing and the older file",
       [&] {
         write_file(legacy, document);
         fs::create_symlink(temp_path() / "missing.json", primary);
       },
       "",
       {{legacy, "0600"}, {data_dir(), "0700"}}},
      {"a folder in the document's place",
       [&] { fs::create_directories(primary); },
       "读取配置文件失败: ",
       {{primary.parent_path(), "0700"}, {data_dir(), "0700"}}},
  };
  for (const Case& c : cases) {
    // On a link remove_all removes the link and not its target, hence the separate line for the
    // target.
    fs::remove_all(primary);
    fs::remove_all(legacy);
    fs::remove_all(target);
    fs::create_directories(primary.parent_path());
    c.arrange();
    // Widened after `arrange`, so a 0700 seen later can only come from the load and not from how
    // the folders were created.
    for (const fs::path& folder : {data_dir(), data_dir() / "state", primary.parent_path()}) {
      fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
    }
    for (const fs::path& file : {primary, legacy}) {
      // symlink_status does not follow links, so a link is skipped: changing permissions through
      // it would reach the target, and would throw for the link to nothing.
      if (fs::is_regular_file(fs::symlink_status(file))) {
        fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
      }
    }
    Result<bj::value> loaded = load_app_config(false);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text();
      // Both files carry the same text, so the theme shows that a stored document was read and not
      // an empty one returned.
      EXPECT_EQ(loaded->at("ui").at("theme"), "dark") << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_TRUE(loaded.error().text().starts_with(c.error_prefix))
          << c.name << ": " << loaded.error().text();
    }
    for (const auto& [path, mode] : c.modes) {
      EXPECT_EQ(testing::permissions_of(path), mode) << c.name << ": " << path;
    }
  }
}

// Seeding trims the id, adds "enabled" and writes only the sidecar. The load then attaches the
// sidecar to its answer, while the document file keeps its bytes.
TEST_F(AppConfigTest, GoogleClientIsSeededIntoTheSidecarWithoutRewritingTheDocument) {
  env_.set("NUVRA_PLATFORM_GOOGLE_CLIENT_ID", "  cid  ");
  const std::string stored = pretty(R"({"agents":{"defaults":{"workspace":"$WS"}}})");
  write_file(nuvra_runtime_config_file(), stored);
  Result<bj::value> loaded = load_app_config(true);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(read(app_connections_sidecar_path()),
            pretty(R"({"google":{"clientId":"cid","enabled":true}})"));
  EXPECT_EQ(json::write(loaded->as_object().at("appConnections")),
            R"({"google":{"clientId":"cid","enabled":true}})");
  EXPECT_EQ(read(nuvra_runtime_config_file()), stored);
  // A configured reference is kept.
  write_file(app_connections_sidecar_path(),
             R"({"google":{"enabled":false,"clientId":{"source":"vault","id":"x"}}})");
  ASSERT_TRUE(load_app_config(true));
  // Compared with the raw text and not through `pretty`: the sidecar was not even reformatted, and
  // "enabled" stayed false.
  EXPECT_EQ(read(app_connections_sidecar_path()),
            R"({"google":{"enabled":false,"clientId":{"source":"vault","id":"x"}}})");
}

// The entries marked as managed go from the providers and from the agent's model list, while the
// primary model may go on naming one: "velkora/a" is kept. Connections move to their sidecar and
// "capabilities" is not stored.
TEST_F(AppConfigTest, SaveStripsProjectionsAndAppConnections) {
  Result<bj::value> document = json::parse(R"({
    "appConnections": {"telegram": {"enabled": true}},
    "capabilities": {"modelDefaults": {}},
    "models": {"providers": {"velkora": {"managedBy": "nuvra-sidecar"}, "own": {"baseUrl": "u"}}},
    "agents": {"defaults": {"workspace": "/w", "models": {"velkora/a": {"managedBy":
      "nuvra-sidecar"}, "own/m": {}}, "model": {"primary": "velkora/a"}}}})");
  ASSERT_TRUE(document);
  const bj::value before = *document;
  ASSERT_TRUE(save_app_config(*document));
  // The save strips a copy, so the caller's document still holds the projections and connections
  // it needs.
  EXPECT_EQ(*document, before);
  EXPECT_EQ(read(nuvra_runtime_config_file()),
            pretty(R"({"agents":{"defaults":{"models":{"own/m":{}},"model":{"primary":"velkora/a"},
              "workspace":"/w"}},"models":{"providers":{"own":{"baseUrl":"u"}}}})"));
  EXPECT_EQ(read(app_connections_sidecar_path()), pretty(R"({"telegram":{"enabled":true}})"));
}

TEST_F(AppConfigTest, FailedWriteLeavesTheOldDocumentAndNoTemporaryFile) {
  const std::string stored = pretty(R"({"agents":{"defaults":{"workspace":"$WS"}}})");
  write_file(nuvra_runtime_config_file(), stored);
  // A folder where the temporary file's rename target is makes the replacement fail.
  Result<bj::value> document = load_app_config(true);
  ASSERT_TRUE(document);
  fs::remove(nuvra_runtime_config_file());
  // The folder inside makes the target a non-empty directory, which a rename of a file cannot
  // replace.
  fs::create_directories(nuvra_runtime_config_file() / "occupied");
  Status saved = save_app_config(*document);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("写入配置文件失败: ")) << saved.error().text();
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(runtime_state_dir())) ++entries;
  // The one entry is the folder put in the way. A temporary file left behind would make two; the
  // lock file does not count, as it lives in the locks folder.
  EXPECT_EQ(entries, 1u);
}

// A child saves a large and a small document in turn until it is killed at varying moments. Since
// the file is replaced whole, the parent must find one of the two complete, whichever step was cut
// off.
TEST_F(AppConfigTest, KilledWriterNeverLeavesAHalfDocument) {
  // Big enough that a write takes several system calls.
  bj::value small = *json::parse(R"({"agents":{"defaults":{"workspace":"/a"}}})");
  bj::value big = small;
  bj::array models;
  for (int i = 0; i < 4000; ++i)
    models.emplace_back(bj::object{{"id", "model-" + std::to_string(i)}});
  big.as_object()["models"] =
      bj::object{{"providers", bj::object{{"p", bj::object{{"models", models}}}}}};
  // Puts a whole document in place first, so a child killed before its first save still leaves
  // something to read.
  ASSERT_TRUE(save_app_config(small));
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        // The child leaves this loop only when a save fails; otherwise it runs until the signal.
        if (!save_app_config(big) || !save_app_config(small)) _exit(3);
      }
    }
    // The wait grows from 500 to 13800 microseconds over the 20 rounds, so the kill falls on
    // different steps of the save.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 700));
    kill(child, SIGKILL);
    int status = 0;
    // Waiting reaps the child and makes sure it is gone before the file is read, so no later save
    // can slip in.
    waitpid(child, &status, 0);
    auto text = read(nuvra_runtime_config_file());
    ASSERT_TRUE(text);
    auto parsed = json::parse(*text);
    ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error().text();
    // The large document is known by its "models" member, which the small one lacks.
    EXPECT_TRUE(*parsed == small || parsed->as_object().contains("models"));
  }
}

// Eight writers each save their own document 25 times while eight loaders read without pause. A
// torn or half-written file would show as a load that fails to parse.
TEST_F(AppConfigTest, ConcurrentSavesAndLoadsNeverSeeATornDocument) {
  std::vector<bj::value> documents;
  for (int i = 0; i < 8; ++i) {
    bj::object providers;
    bj::array models;
    for (int m = 0; m < 200; ++m) models.emplace_back(bj::object{{"id", "m" + std::to_string(m)}});
    providers["p" + std::to_string(i)] = bj::object{{"baseUrl", "http://x"}, {"models", models}};
    // The workspace is already the program's own, so the loads find nothing to repair and the only
    // writers are the eight saving threads.
    documents.emplace_back(bj::object{
        {"agents", bj::object{{"defaults", bj::object{{"workspace", workspace_dir().string()}}}}},
        {"models", bj::object{{"providers", providers}}}});
  }
  ASSERT_TRUE(save_app_config(documents[0]));
  std::atomic<bool> stop = false;
  // Threads count failures here and the test judges the sum after the joins; an ASSERT inside a
  // thread would end only that thread's function.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 25; ++n) {
        if (!save_app_config(documents[i])) ++failures;
      }
    });
  }
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        Result<bj::value> loaded = load_app_config(true);
        if (!loaded) ++failures;
      }
    });
  }
  // Writers are threads 0 to 7 and loaders 8 to 15. The writers are joined first and `stop` is set
  // after that; joining the loaders before would wait forever.
  for (int i = 0; i < 8; ++i) threads[i].join();
  stop = true;
  for (std::size_t i = 8; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(failures.load(), 0);
  Result<bj::value> last = load_app_config(true);
  ASSERT_TRUE(last);
  // Each document has exactly one provider, p0 to p7. One provider at the end means the last save
  // won whole, with nothing mixed in from another writer.
  EXPECT_EQ(last->as_object().at("models").as_object().at("providers").as_object().size(), 1u);
}

TEST_F(AppConfigTest, GatewayDefaultRepairReportsNoChangeAfterTheLoadRepaired) {
  write_file(nuvra_runtime_config_file(), R"({"gateway":{"port":18789}})");
  Result<bool> repaired = repair_gateway_default_config();
  ASSERT_TRUE(repaired) << repaired.error().text();
  // The load inside the call has already removed the port and saved, so the gateway repair that
  // follows finds nothing and the answer is false, although the file did change.
  EXPECT_FALSE(*repaired);
  EXPECT_EQ(read(nuvra_runtime_config_file()),
            pretty(R"({"agents":{"defaults":{"workspace":"$WS"}}})"));
  write_file(nuvra_runtime_config_file(), "{oops");
  // This tests the Result and not the bool in it: the call fails because the document cannot be
  // parsed, and the file keeps its bytes.
  EXPECT_FALSE(repair_gateway_default_config());
  EXPECT_EQ(read(nuvra_runtime_config_file()), "{oops");
}

}  // namespace
}  // namespace nuvra::commands::config
