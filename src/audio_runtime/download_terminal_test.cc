// The download terminal: the refusals before anything is written, the script's lines (the
// Kokoro repair only for its own artifact), the script name, and a path with a quote surviving
// both quoting layers of the PowerShell start.
#include "audio_runtime/download_terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

#include <boost/json.hpp>

#include "audio_runtime/folders.h"
#include "platform/powershell_window.h"
#include "platform/standin_root.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::audio_runtime {
namespace {

namespace fs = std::filesystem;
using Kind = AudioRuntimeArtifactKind;

// Runs the download terminal against two kinds of artifact table: a fixed one whose addresses lead
// nowhere, and one built inside a test from files that a loopback server holds. The fixture points
// the temporary folder and the audio runtime folder into the test's own directory. Each test then
// opens a terminal and reads the outcome back from disk: the written script, the recorded
// PowerShell starts and the logs of the terminal windows. The shell script runs in its own
// process, so a test has to wait for a window's last line before it looks at downloaded files.
const std::string kSha(64, 'a');

// Each entry leads to a different outcome: no file list, the runner, an all-zero digest, a blank
// digest, a Kokoro model with the dependency repair and a Kokoro model without it. In "unsigned"
// the first file has a usable digest and only the second does not, which shows that one such file
// refuses the whole artifact.
class Table final : public AudioArtifactTableProvider {
 public:
  const std::vector<AudioArtifactSpec>& artifacts() const override {
    // The list is static, so the returned reference outlives the temporary Table() objects the
    // tests pass in.
    static const std::vector<AudioArtifactSpec> specs = make();
    return specs;
  }

 private:
  static std::vector<AudioArtifactSpec> make() {
    const auto file = [](std::string name, std::string sha) {
      return AudioArtifactFile{name, std::nullopt, "https://m.test/" + name, sha, "MIT"};
    };
    return {
        {"sidecar", Kind::kSidecar, "sidecar", std::nullopt, "", std::nullopt, std::nullopt, {}},
        {"whisper-cpp-runner",
         Kind::kNativeRunner,
         "bin/whisper-cpp",
         std::nullopt,
         "",
         std::nullopt,
         std::nullopt,
         {file("whisper-cli", kSha)}},
        {"unsigned",
         Kind::kAsrModel,
         "models/u",
         std::nullopt,
         "",
         std::nullopt,
         std::nullopt,
         {file("a.bin", kSha), file("b.bin", std::string(64, '0'))}},
        {"unfilled",
         Kind::kAsrModel,
         "models/v",
         std::nullopt,
         "",
         std::nullopt,
         std::nullopt,
         {file("a.bin", " ")}},
        {"kokoro-82m-v1",
         Kind::kTtsModel,
         "models/kokoro-82m-v1",
         std::nullopt,
         "",
         std::nullopt,
         std::nullopt,
         {file("kokoro.onnx", kSha), file("voices.bin", kSha)}},
        {"kokoro-82m-v1.1-zh",
         Kind::kTtsModel,
         "models/kokoro-82m-v1.1-zh",
         std::nullopt,
         "",
         std::nullopt,
         std::nullopt,
         {file("model.int8.onnx", kSha)}},
    };
  }
};

class DownloadTerminalTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The apostrophe in the folder name ends up in every script path, so quoting is exercised by
    // each test that opens a terminal.
    tmp_ = temp_path() / "it's tmp";
    fs::create_directories(tmp_);
    env_.set("TMPDIR", tmp_.string());
    env_.set("NUVRA_AUDIO_RUNTIME_DIR", (temp_path() / "audio").string());
  }
  // Reads one JSON value per line, one for each recorded start. A log that does not exist yet
  // means that nothing was started, so it gives an empty list rather than a failure.
  static std::vector<boost::json::value> starts() {
    std::vector<boost::json::value> out;
    const fs::path log = platform::powershell_window_dir() / "started.jsonl";
    if (!fs::exists(log)) return out;
    std::istringstream lines(testing::read_file(log));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line).value());
    return out;
  }
  fs::path tmp_;
  testing::ScopedEnv env_;
};

// A table of one artifact whose files a loopback server holds.
class LoopbackTable final : public AudioArtifactTableProvider {
 public:
  explicit LoopbackTable(std::vector<AudioArtifactSpec> specs) : specs_(std::move(specs)) {}
  // The reference points into this object, so the table has to stay alive while its specs are in
  // use.
  const std::vector<AudioArtifactSpec>& artifacts() const override { return specs_; }

 private:
  std::vector<AudioArtifactSpec> specs_;
};

// The output of the terminal windows once `count` of them said their last line (or after a
// time), all windows' logs joined.
std::string terminal_output_when_done(std::size_t count = 1) {
  const fs::path folder = platform::standin_root() / "terminal-windows";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    // Every round rereads all logs in full, so the text of the round before has to go or it would
    // appear twice.
    text.clear();
    std::size_t done = 0;
    std::error_code ec;
    // With the error code, a folder that no window has created yet reads as empty instead of
    // throwing, and the loop tries again.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string log = testing::read_file(entry.path());
      text += log;
      // Any of these texts marks a window as finished, whether it succeeded or not. The break
      // counts a window once even if its log holds several of them; otherwise one window could
      // satisfy a count of two.
      for (std::string_view last : {"Download complete.", "mismatch", "failed", "is missing"}) {
        if (log.find(last) != std::string::npos) {
          ++done;
          break;
        }
      }
    }
    if (done >= count) {
      // The last line is written just before the shell ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After 30 seconds the caller gets whatever was logged so far, and its own expectation on the
  // text decides the test.
  return text;
}

TEST_F(DownloadTerminalTest, RefusalsWriteNothing) {
  struct Case {
    std::string id, error;
  };
  for (const Case& c : std::vector<Case>{
           {"nope", "未知的 audio runtime artifact: nope"},
           {"sidecar", "sidecar 暂无可下载文件清单，请按来源文档手动准备。"},
           {"unsigned", "unsigned 缺少发布级 SHA-256，暂不打开下载终端。"},
           {"unfilled", "unfilled 缺少发布级 SHA-256，暂不打开下载终端。"},
       }) {
    auto refused = open_audio_download_terminal(c.id, Table());
    ASSERT_FALSE(refused) << c.id;
    EXPECT_EQ(refused.error().text(), c.error);
  }
  // The runner is refused for its own reason, although its digest is well formed. Only the start
  // of the text is compared.
  EXPECT_TRUE(open_audio_download_terminal("whisper-cpp-runner", Table())
                  .error()
                  .text()
                  .starts_with("Whisper 需要包含签名"));
  // The temporary folder is where a script would have been written, so it must still be empty
  // after all five refusals.
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_TRUE(starts().empty());
}

TEST_F(DownloadTerminalTest, TheScriptAndTheWindow) {
  auto opened = open_audio_download_terminal("kokoro-82m-v1", Table());
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->target_relpath, "models/kokoro-82m-v1");
  EXPECT_EQ(opened->runtime_dir, (temp_path() / "audio").string());
  EXPECT_EQ(opened->message,
            "Opened terminal download for kokoro-82m-v1. Refresh Nuvra after the command "
            "finishes.");
  EXPECT_EQ(fs::path(opened->script_path), tmp_ / "nuvra_download_kokoro-82m-v1.ps1");
  const std::string script = testing::read_file(opened->script_path);
  EXPECT_TRUE(script.starts_with("$ErrorActionPreference = \"Stop\"\nClear-Host\n"));
  EXPECT_NE(
      script.find("$TargetDir = '" + (temp_path() / "audio/models/kokoro-82m-v1").string() + "'\n"),
      std::string::npos);
  // The match runs from the closing brace of the script's function through the first call to the
  // start of the second, which fixes both the order of the files and that nothing stands between
  // the calls.
  EXPECT_NE(script.find("}\n\nDownload-One -Url 'https://m.test/kokoro.onnx' -Filename "
                        "'kokoro.onnx' -ExpectedSha256 '" +
                        kSha + "'\nDownload-One"),
            std::string::npos);
  EXPECT_NE(script.find("\n$RuntimeDir = '"), std::string::npos);
  EXPECT_NE(script.find("--runtime-dir $RuntimeDir --install\n"), std::string::npos);
  EXPECT_TRUE(script.ends_with(
      "TTS is not ready.' }\n\nWrite-Host \"\"\nWrite-Host \"Download complete. Return to Nuvra "
      "and click Refresh status.\" -ForegroundColor Green\nRead-Host \"Press Enter to close this "
      "window\"\n"));

  const auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  const boost::json::array& args = started[0].at("args").as_array();
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[3], "-Command");
  // The quote of "it's tmp" doubled once more inside the -Command text.
  EXPECT_NE(std::string(args[4].as_string()).find("/it''s tmp/nuvra_download_kokoro-82m-v1.ps1')"),
            std::string::npos);

  auto zh = open_audio_download_terminal("kokoro-82m-v1.1-zh", Table());
  ASSERT_TRUE(zh) << zh.error().text();
  // The dot inside the id becomes an underscore, "v1.1" to "v1_1", so the only dot left in the
  // name is the one before the extension.
  EXPECT_EQ(fs::path(zh->script_path).filename(), "nuvra_download_kokoro-82m-v1_1-zh.ps1");
  // This artifact is a Kokoro speech model too, so the repair depends on the exact id and not on
  // the kind.
  EXPECT_EQ(testing::read_file(zh->script_path).find("$RuntimeDir"), std::string::npos);
  // The shell twins run against a host that does not exist; they end on their own.
  EXPECT_NE(terminal_output_when_done(2).find("Download of kokoro.onnx failed"), std::string::npos);
}

TEST_F(DownloadTerminalTest, TheTerminalDownloadsEachFileAgainstItsDigest) {
  // The bytes outlive the server: its connection threads read them until it has stopped.
  const std::string model = "model bytes \x01\x02";
  const std::string voices(70'000, 'v');
  testing::FakeModelServer server;
  server.respond_with([&](const testing::RecordedModelRequest& request) {
    testing::FakeModelReply reply;
    reply.content_type = "application/octet-stream";
    // Only the end of the request path is compared, so "/files/sub/voices.bin" is answered like a
    // file at the top level. Other paths get a 404.
    if (request.target.ends_with("/model.onnx")) {
      reply.pieces = {model};
    } else if (request.target.ends_with("/voices.bin")) {
      reply.pieces = {voices};
    } else {
      reply.status = 404;
      reply.pieces = {"missing"};
    }
    return reply;
  });
  // A name with a folder in it, such as "sub/voices.bin", is kept in the address and also as a
  // subfolder below the artifact's target.
  const auto file = [&](std::string name, std::string sha) {
    return AudioArtifactFile{name, std::nullopt, server.base_url() + "/files/" + name, sha, "MIT"};
  };
  const auto spec = [](std::string id, std::vector<AudioArtifactFile> files) {
    return AudioArtifactSpec{id, Kind::kTtsModel, "models/" + id, std::nullopt,
                             "", std::nullopt,    std::nullopt,   std::move(files)};
  };
  // "good" carries the digests of the bytes served, "tampered" the digest of different bytes, and
  // the last one has the id that brings in the dependency repair.
  const LoopbackTable table({
      spec("good", {file("model.onnx", sha256_hex_bytes(model)),
                    file("sub/voices.bin", sha256_hex_bytes(voices))}),
      spec("tampered", {file("model.onnx", sha256_hex_bytes("other bytes"))}),
      spec("kokoro-82m-v1", {file("model.onnx", sha256_hex_bytes(model))}),
  });
  const fs::path target = temp_path() / "audio" / "models";

  auto opened = open_audio_download_terminal("good", table);
  ASSERT_TRUE(opened) << opened.error().text();
  // The files may only be read after this wait, since opening the terminal returns while the shell
  // may still be downloading.
  const std::string output = terminal_output_when_done();
  EXPECT_NE(output.find("Download complete. Return to Nuvra and click Refresh status."),
            std::string::npos)
      << output;
  EXPECT_EQ(testing::read_file(target / "good" / "model.onnx"), model);
  EXPECT_EQ(testing::read_file(target / "good" / "sub" / "voices.bin"), voices);
  // The temporary name must be gone after success, as the file has moved to its final name.
  EXPECT_FALSE(fs::exists(target / "good" / "model.onnx.download"));
  // The PowerShell script is still written and its start recorded, as on Windows.
  EXPECT_TRUE(fs::exists(opened->script_path));
  EXPECT_EQ(starts().size(), 1u);

  // Bytes that do not have the pinned digest never take the file's place.
  fs::remove_all(platform::standin_root() / "terminal-windows");
  ASSERT_TRUE(open_audio_download_terminal("tampered", table));
  // The log of the first window had to be removed before this start: it still holds "Download
  // complete.", which would end the wait before the new window had written its result.
  const std::string refused = terminal_output_when_done();
  EXPECT_NE(refused.find("SHA-256 mismatch for model.onnx"), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(target / "tampered" / "model.onnx"));
  EXPECT_FALSE(fs::exists(target / "tampered" / "model.onnx.download"));

  // Kokoro's files are followed by the dependency repair with the sidecar's own Python.
  fs::remove_all(platform::standin_root() / "terminal-windows");
  ASSERT_TRUE(open_audio_download_terminal("kokoro-82m-v1", table));
  EXPECT_NE(terminal_output_when_done().find(
                "Managed audio Python is missing. Repair the Nuvra runtime first."),
            std::string::npos);
  const fs::path python = audio_sidecar_install_dir() / "python" / "bin" / "python";
  testing::write_file(python, "#!/bin/sh\necho \"repair $*\"\n");
  // The script is started as a program, which needs the execute permission that owner_all
  // includes.
  fs::permissions(python, fs::perms::owner_all);
  fs::remove_all(platform::standin_root() / "terminal-windows");
  ASSERT_TRUE(open_audio_download_terminal("kokoro-82m-v1", table));
  const std::string repaired = terminal_output_when_done();
  // The line break after --install makes it the last argument.
  EXPECT_NE(repaired.find("repair -B " + (audio_sidecar_install_dir() / "sidecar").string() +
                          "/prepare_dependencies.py --runtime-dir " +
                          audio_sidecar_install_dir().string() + " --install\n"),
            std::string::npos)
      << repaired;
  EXPECT_NE(repaired.find("Download complete."), std::string::npos) << repaired;
  EXPECT_EQ(testing::read_file(target / "kokoro-82m-v1" / "model.onnx"), model);
}

TEST_F(DownloadTerminalTest, AFailedStartIsReported) {
  fs::create_directories(platform::powershell_window_dir());
  // The content of this file becomes the reason of the next failed start, and it must come back
  // after the fixed Chinese prefix.
  testing::write_file(platform::powershell_window_dir() / "fail-next", "no shell");
  EXPECT_EQ(open_audio_download_terminal("kokoro-82m-v1", Table()).error().text(),
            "启动 PowerShell 失败: no shell");
}

}  // namespace
}  // namespace nuvra::audio_runtime
