// Starts nuvra_desktop (up to a head-less mode, which runs after the upgrade steps) on
// hand-written configuration documents and compares what it leaves on disk byte for byte.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "testing/text_marks.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

// Each test writes a configuration document, runs the real program on it and judges the run by the
// files left on disk and by the text on standard error. start() is the one helper that runs the
// program; the path helpers locate files, while expand() and pretty() build the exact bytes to
// write or expect. The child receives this process's environment through environ, so variables
// have to be set or removed before start() is called. The table test runs the program twice per
// case, because a finished repair must also be stable: the second run may not touch the document
// again.
extern char** environ;

namespace nuvra {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class ConfigStartupTest : public testing::TestEnvironment {
 protected:
  // An inherited client id would seed a Google connection and leave app-connections.json in cases
  // that expect no such file. Without the two display variables the child finds no X11 or Wayland
  // server to open a window on.
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.unset("NUVRA_PLATFORM_GOOGLE_CLIENT_ID");
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
  }

  fs::path runtime_dir() const { return data_dir() / "state" / "runtime"; }
  fs::path document() const { return runtime_dir() / "nuvra-runtime-config.json"; }

  // Runs the program to the one-shot scheduler mode; returns its standard error.
  std::string start() {
    // O_TRUNC below makes the file hold one run's output, so after a second start() the returned
    // text doesn't include the first run's messages.
    const fs::path err_path = temp_path() / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {NUVRA_DESKTOP_PROGRAM, "--nuvra-scheduled-tasks-run-once"};
    std::vector<char*> argv;
    // argv borrows the buffers of the strings in args, so args must stay alive and unchanged until
    // the spawn has returned. The closing null pointer marks the end of the list for posix_spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waiting for the child to end comes before any reading: the callers compare files that the
    // child may still be writing until then.
    waitpid(pid, &status, 0);
    return testing::read_file(err_path);
  }

  // The optional keeps a missing file apart from an empty one; the table test needs this to expect
  // that a sidecar file was not created.
  static std::optional<std::string> read(const fs::path& path) {
    return testing::read_file_if_present(path);
  }
  // Marks stand for directories known only at run time, for example
  // "$DATA/openclaw-config/workspace" in the legacy workspace case.
  std::string expand(std::string text) const {
    return testing::replace_marks(std::move(text), {{"$WS", (data_dir() / "workspace").string()},
                                                    {"$DATA", data_dir().string()},
                                                    {"$TMP", temp_path().string()},
                                                    {"$HOME", (temp_path() / "home").string()}});
  }
  // Lets an expectation be written compactly and still be compared byte for byte, by parsing it
  // and writing it back in the pretty style. Text that doesn't parse fails the test and gives an
  // empty string.
  std::string pretty(std::string_view json_text) const {
    auto parsed = json::parse(expand(std::string(json_text)));
    EXPECT_TRUE(parsed) << json_text;
    return parsed ? json::write(*parsed, json::Style::kPretty) : "";
  }
};

TEST_F(ConfigStartupTest, StartRepairsHandWrittenDocumentsAndASecondStartRewritesNothing) {
  // Empty metadata or connections means that the sidecar file must not exist, and an empty
  // google_client leaves the variable unset. With legacy set, the input goes to
  // runtime-config.json instead of the current document.
  struct Case {
    const char* name;
    std::string input;
    std::string stored;
    std::string metadata = "";
    std::string connections = "";
    std::string google_client = "";
    bool legacy = false;
  };
  const std::vector<Case> cases = {
      {"gateway port, mode and origins",
       R"({"gateway":{"port":18789,"mode":"local","controlUi":{"allowedOrigins":
          ["http://localhost:18789","app://x"]}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"gateway":{"controlUi":
          {"allowedOrigins":["app://x"]}}})"},
      {"model input and nulls",
       R"({"models":{"providers":{"p":{"models":[{"id":"m","input":["audio"],"cost":null}]}}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"models":{"providers":{"p":{"models":[
          {"id":"m","input":["text"]}]}}}})"},
      {"sign-in fields", R"({"models":{"providers":{"p":{"oauthConnected":true,"authMode":"x"}}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"models":{"providers":{"p":{}}}})"},
      {"media api types into the sidecar",
       R"({"models":{"providers":{"o":{"apiType":"openai-image-generations"}}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"models":{"providers":{"o":{}}}})",
       R"({"o":{"apiType":"openai-image-generations"}})"},
      {"app connections out", R"({"appConnections":{"slack":{"enabled":true}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}}})", "", R"({"slack":{"enabled":true}})"},
      {"google client seeding", R"({})", R"({"agents":{"defaults":{"workspace":"$WS"}}})", "",
       R"({"google":{"clientId":"platform-id","enabled":true}})", " platform-id "},
      {"legacy workspace",
       R"({"agents":{"defaults":{"workspace":"$DATA/openclaw-config/workspace"}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}}})"},
      {"chosen workspace",
       R"({"agents":{"defaults":{"workspace":"/srv/mine"}},"gateway":{"port":2}})",
       R"({"agents":{"defaults":{"workspace":"/srv/mine"}}})"},
      {"plugin load paths", R"({"plugins":{"load":{"paths":[" $TMP/plugins ","$TMP/plugins"]}}})",
       R"({"agents":{"defaults":{"workspace":"$WS"}},"plugins":{"load":{"paths":["$TMP/plugins"]}}})"},
      {"array top level", R"([])", R"({"agents":{"defaults":{"workspace":"$WS"}}})"},
      {"legacy file", R"({"gateway":{"port":1}})", R"({"agents":{"defaults":{"workspace":"$WS"}}})",
       "", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sidecars or documents left by the previous case would otherwise be read as results of this
    // one.
    fs::remove_all(data_dir());
    const std::string input = c.input;
    const fs::path source = c.legacy ? runtime_dir() / "runtime-config.json" : document();
    write_file(source, expand(input));
    if (!c.google_client.empty()) env_.set("NUVRA_PLATFORM_GOOGLE_CLIENT_ID", c.google_client);
    start();
    // The second start below runs without the client id, so the document must stay the same with
    // the variable gone.
    env_.unset("NUVRA_PLATFORM_GOOGLE_CLIENT_ID");
    EXPECT_EQ(read(document()), pretty(c.stored));
    if (c.legacy) {
      // The old file is a source to read from: its bytes must survive, while the repaired result
      // appears under the current name.
      EXPECT_EQ(read(source), expand(input));
    }
    EXPECT_EQ(read(runtime_dir() / "provider-runtime-metadata.json"),
              c.metadata.empty() ? std::nullopt : std::optional(pretty(c.metadata)));
    EXPECT_EQ(read(runtime_dir() / "app-connections.json"),
              c.connections.empty() ? std::nullopt : std::optional(pretty(c.connections)));
    const auto written_at = fs::last_write_time(document());
    // Equal bytes can't reveal a rewrite with the same content, so the timestamp is compared too.
    // The pause lets a rewrite get a visibly later time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    start();
    EXPECT_EQ(read(document()), pretty(c.stored));
    EXPECT_EQ(fs::last_write_time(document()), written_at);
  }
}

// A cut-off object and an empty file both count as unparsable. Neither may be replaced by
// defaults, since that would destroy what the user could still mend by hand.
TEST_F(ConfigStartupTest, BrokenDocumentIsLoggedAndLeftAlone) {
  for (const std::string& bytes : {std::string("{\"gateway\":"), std::string("")}) {
    write_file(document(), bytes);
    const std::string err = start();
    EXPECT_NE(err.find("[Upgrade] Gateway 默认配置修复失败: 解析配置文件失败: "), std::string::npos)
        << err;
    // Start-up went on to the head-less mode.
    EXPECT_NE(err.find("[ScheduledTasks]"), std::string::npos) << err;
    EXPECT_EQ(read(document()), bytes);
  }
}

// With nothing to repair, the start must not invent a document or log an upgrade step, yet it
// still prepares the data directory, as the skills folder shows.
TEST_F(ConfigStartupTest, NoDocumentStaysNoDocument) {
  const std::string err = start();
  EXPECT_EQ(err.find("[Upgrade]"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(document()));
  EXPECT_TRUE(fs::is_directory(data_dir() / "components" / "skills"));
}

}  // namespace
}  // namespace nuvra
