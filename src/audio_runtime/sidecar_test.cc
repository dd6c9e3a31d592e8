// The folders, the orphan clean-up, artifacts and downloads against a loopback file server,
// the sidecar start, health and stop with the fixture sidecar, the ensure-ready flow and the
// commands.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio_runtime/folders.h"
#include "audio_runtime/http.h"
#include "audio_runtime/models.h"
#include "audio_runtime/sidecar.h"
#include "audio_runtime/sidecar_orphans.h"
#include "platform/override.h"
#include "platform/process.h"
#include "runtime_payload/paths.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/logging.h"

namespace nuvra::audio_runtime {
namespace {

namespace fs = std::filesystem;

// Drives the audio runtime with real child processes and loopback HTTP, using Python scripts as
// the sidecar and the download server. The test class points the runtime folder at a temporary
// place; a test then installs the fixture sidecar, picks its behaviour through an environment
// variable, and calls start, refresh, stop or the ensure-ready flow on a LocalAudioRuntime whose
// state it reads back. The mode has to be set before the sidecar is spawned, because a child gets
// its environment at that moment. Helper processes are owned by objects that end them on
// destruction. The tests need python3 and a POSIX shell.
const fs::path kTestData = NUVRA_AUDIO_TESTDATA_DIR;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

using nuvra::testing::read_file;

// A child started for a test and ended with it.
class TestProcess {
 public:
  // Takes the request by value so that switching capture off does not touch the caller's copy;
  // nothing here would read the captured output. A failed spawn is recorded as a test failure and
  // leaves child_ empty.
  explicit TestProcess(platform::SpawnRequest request) {
    request.capture_output = false;
    auto child = platform::spawn_process(request);
    EXPECT_TRUE(child) << (child ? "" : child.error().text());
    if (child) child_ = std::move(*child);
  }
  // Kill comes before wait: the fixtures run until they are ended, so waiting first would hang,
  // and leaving out the wait would leave a zombie behind.
  ~TestProcess() {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait();
    }
  }
  // Answers 0 when the spawn failed. Do not hand that to kill(), which on POSIX takes 0 as the
  // caller's whole process group.
  int pid() const { return child_ ? child_->pid() : 0; }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
};

// Serves `root` on loopback until the test ends.
class FileServer {
 public:
  // The port is picked first and passed to the server, which needs time to bind it. The loop
  // therefore asks up to 200 times with 20 ms pauses, about 4 s of sleep besides the requests
  // themselves. An answer with whatever status ends the wait, since only the arrival of one is
  // tested.
  explicit FileServer(const fs::path& root) : port_(*allocate_loopback_port()) {
    platform::SpawnRequest request;
    request.program = "python3";
    request.args = {(kTestData / "fixture_files.py").string(), root.string(),
                    std::to_string(port_)};
    process_ = std::make_unique<TestProcess>(request);
    for (int i = 0; i < 200; ++i) {
      if (auto answer = http_request(url("/"), {.timeout = std::chrono::seconds(1)}); answer)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "file server did not come up";
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<TestProcess> process_;
};

// The readiness clock of a test: each poll moves it on without waiting long.
class SteppingClock : public SidecarWaitClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  // Moves the fake time by the full duration but really sleeps 2 ms, which gives the child some
  // time to run. A wait of 180 s in 500 ms steps thus costs about 0.7 s of real sleep. The
  // override is const, hence the mutable members.
  void sleep_for(std::chrono::milliseconds duration) const override {
    now_ += duration;
    ++sleeps_;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  mutable std::chrono::steady_clock::time_point now_{};
  mutable int sleeps_ = 0;
};

// Gives each test its own runtime folder below the temporary path, so that nothing installed on
// the machine is found by accident.
class AudioRuntimeTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Values inherited from the developer's shell would be seen by the sidecar too and break the
    // tests that expect its ffmpeg entry to be null or a given path.
    env_.unset("NUVRA_VIDEO_FFMPEG");
    env_.unset("NUVRA_AUDIO_FFMPEG");
    env_.set("NUVRA_AUDIO_RUNTIME_DIR", runtime_dir().string());
  }
  fs::path runtime_dir() const { return temp_path() / "audio"; }
  fs::path runtime_payload_root() const { return runtime_payload::runtime_root(); }
  // The sidecar layout with the fixture sidecar behind the interpreter of a virtual environment
  // of this machine.
  void install_fixture_sidecar() {
    // The interpreter is a small shell script that replaces itself with python3 through exec. The
    // process id therefore stays that of the spawned child, and signals and exit codes belong to
    // Python and not to a shell in between.
    const fs::path python = runtime_dir() / "python" / "bin" / "python";
    write_file(python, "#!/bin/sh\nexec python3 \"$@\"\n");
    // A file written through a stream has no execute bit, and without it the interpreter could not
    // be spawned.
    fs::permissions(python, fs::perms::owner_all);
    write_file(runtime_dir() / "sidecar" / "app.py", read_file(kTestData / "fixture_sidecar.py"));
  }
  // Reaches only sidecars started afterwards; one that already runs keeps the mode it was started
  // with.
  void sidecar_mode(const std::string& mode) { env_.set("NUVRA_FIXTURE_SIDECAR_MODE", mode); }
};

// ---- folders ----

TEST_F(AudioRuntimeTest, FolderChoice) {
  // An empty value counts as not set, which lets this test see the normal choice between folder a,
  // used once it holds a full layout, and the fallback b.
  env_.set("NUVRA_AUDIO_RUNTIME_DIR", "");
  const fs::path a = audio_runtime_dir();
  const fs::path b = components_runtime_dir() / "audio";
  EXPECT_EQ(audio_sidecar_install_dir(), b);
  EXPECT_EQ(audio_runtime_data_dir(), b);
  // A Windows environment's interpreter is no layout here.
  write_file(a / "python" / "Scripts" / "python.exe", "x");
  // The script alone does not make a layout: the choice stays at b until bin/python exists next to
  // it, and then moves to a.
  write_file(a / "sidecar" / "app.py", "x");
  EXPECT_EQ(audio_sidecar_install_dir(), b);
  write_file(a / "python" / "bin" / "python", "x");
  EXPECT_EQ(audio_sidecar_install_dir(), a);
  EXPECT_EQ(audio_runtime_data_dir(), a);
  // The manifest beside the install folder decides where data goes. With sidecarCliVersion 1 data
  // stays in a with the install; with 2 the install stays in a and the data moves to b.
  write_file(a.parent_path() / "manifest.json", R"({"audioRuntime":{"sidecarCliVersion":1}})");
  EXPECT_EQ(audio_runtime_data_dir(), a);
  write_file(a.parent_path() / "manifest.json", R"({"audioRuntime":{"sidecarCliVersion":2}})");
  EXPECT_EQ(audio_sidecar_install_dir(), a);
  EXPECT_EQ(audio_runtime_data_dir(), b);
  // The command line then names the install folder's runner root.
  auto request = spawn_audio_sidecar(b, a, 4321);
  EXPECT_EQ(request.args,
            (std::vector<std::string>{"-B", (a / "sidecar" / "app.py").string(), "--port", "4321",
                                      "--portfile", (b / "sidecar.port").string(), "--runtime-dir",
                                      b.string(), "--whisper-runner-root",
                                      (a / "bin" / "whisper-cpp").string()}));
  EXPECT_EQ(request.env.at("NUVRA_PARENT_PID"), std::to_string(::getpid()));
  // The runner root follows the runner itself: it is b while a has no whisper-cli, and becomes a
  // as soon as that file exists there.
  EXPECT_EQ(audio_whisper_runner_root(), b);
  write_file(a / "bin" / "whisper-cpp" / "whisper-cli", "x");
  EXPECT_EQ(audio_whisper_runner_root(), a);
  // A set variable wins over the layouts prepared above, and all three folders follow it.
  env_.set("NUVRA_AUDIO_RUNTIME_DIR", "/somewhere/else");
  EXPECT_EQ(audio_runtime_data_dir(), "/somewhere/else");
  EXPECT_EQ(audio_sidecar_install_dir(), "/somewhere/else");
  EXPECT_EQ(audio_whisper_runner_root(), "/somewhere/else");
  // "/x" and "/x/" are the same folder, so the runner root option and its value are left out: 8
  // arguments where the split folders above gave 10.
  EXPECT_EQ(spawn_audio_sidecar("/x", "/x/", 1).args.size(), 8u);
}

// ---- orphans ----

TEST_F(AudioRuntimeTest, OrphanedSidecarsOfThisDataFolderAreEnded) {
  const fs::path app = temp_path() / "rt" / "sidecar" / "app.py";
  write_file(app, "import time\ntime.sleep(60)\n");
  const fs::path port_file = runtime_dir() / "sidecar.port";
  const fs::path pid_file = temp_path() / "orphan.pid";
  // The orphan: started by a shell that exits at once, so its parent is gone.
  auto launch_orphan = [&](const std::string& portfile, const std::string& script) {
    platform::SpawnRequest request;
    request.program = "/bin/sh";
    // The shell puts Python in the background, writes its id ($!) to the pid file and exits.
    // Waiting for the shell thus ensures both that the file is written before it is read and that
    // the parent is gone.
    request.args = {"-c", "python3 '" + script + "' --portfile '" + portfile + "' & echo $! > '" +
                              pid_file.string() + "'"};
    request.capture_output = false;
    auto shell = platform::spawn_process(request);
    EXPECT_TRUE(shell);
    (void)(*shell)->wait();
    return static_cast<std::uint32_t>(std::stoul(read_file(pid_file)));
  };
  const std::uint32_t orphan = launch_orphan(port_file.string(), app.string());
  // Linux hands an orphan to the nearest subreaper; only where that is init does it look
  // parentless as the rule expects.
  for (const auto& entry : platform::process_table_snapshot()) {
    // The process is killed before the skip because GTEST_SKIP leaves the test, and nothing later
    // would end a script that sleeps for 60 s.
    if (entry.pid == orphan && entry.parent_pid.value_or(0) >= 2) {
      ::kill(static_cast<pid_t>(orphan), SIGKILL);
      GTEST_SKIP() << "orphans are adopted by a subreaper here (pid " << *entry.parent_pid << ")";
    }
  }
  // This process and the next two each miss one condition of the rule: another port file, another
  // script name, a living parent. A clean-up that dropped a condition would end one of them.
  const std::uint32_t other_folder =
      launch_orphan((temp_path() / "other.port").string(), app.string());
  write_file(temp_path() / "rt" / "notsidecar.py", "import time\ntime.sleep(60)\n");
  const std::uint32_t not_sidecar =
      launch_orphan(port_file.string(), (temp_path() / "rt" / "notsidecar.py").string());
  // A sidecar of this data folder whose parent (this test) is alive.
  platform::SpawnRequest own;
  own.program = "python3";
  own.args = {app.string(), "--portfile", port_file.string()};
  TestProcess child(own);
  // A background child is a copy of the shell until it runs python3, so the process table needs a
  // moment before it shows the arguments the rule looks for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  log::CaptureSink sink;
  EXPECT_EQ(stop_orphaned_audio_sidecars(port_file), 1u);
  bool logged = false;
  for (const auto& record : sink.records()) {
    logged |= record.target == kOrphansLogTarget &&
              record.message == "[audio-runtime] stopped 1 audio sidecar(s) left by an earlier run";
  }
  EXPECT_TRUE(logged);
  // The clean-up asks for an end and does not wait for it, so the test polls for up to 100 times
  // 20 ms, or 2 s.
  for (int i = 0; i < 100 && platform::process_alive(orphan); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(platform::process_alive(orphan));
  EXPECT_TRUE(platform::process_alive(other_folder));
  EXPECT_TRUE(platform::process_alive(not_sidecar));
  EXPECT_TRUE(platform::process_alive(static_cast<std::uint32_t>(child.pid())));
  // With the orphan gone a second pass finds nothing. The two near misses are still running
  // without a parent, so the test ends them itself.
  EXPECT_EQ(stop_orphaned_audio_sidecars(port_file), 0u);
  ::kill(static_cast<pid_t>(other_folder), SIGKILL);
  ::kill(static_cast<pid_t>(not_sidecar), SIGKILL);
}

// ---- artifacts and downloads ----

class TestTable : public AudioArtifactTableProvider {
 public:
  const std::vector<AudioArtifactSpec>& artifacts() const override { return specs; }
  // Public so that a test can swap the rows between two inspections of the same table.
  std::vector<AudioArtifactSpec> specs;
};

// Returns a copy, so a test can change URLs and digests without touching the shared catalog. The
// id must exist there: an unknown one gives a default spec, and callers go on to index its files.
AudioArtifactSpec spec_of(std::string_view id) {
  for (auto& spec : builtin_audio_artifact_catalog().artifacts()) {
    if (spec.id == id) return spec;
  }
  return {};
}

TEST_F(AudioRuntimeTest, BuiltinTableInspection) {
  auto all = inspect_audio_artifacts(builtin_audio_artifact_catalog(), {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->total_artifacts, 9u);
  EXPECT_EQ(all->artifacts[0].message,
            "missing — run prepare with allowDownload=true once manifest URL is set");
  EXPECT_FALSE(all->all_satisfied);
  auto unknown = inspect_audio_artifacts(builtin_audio_artifact_catalog(), {.only = {"nope"}});
  // An empty selection is not a satisfied one: 0 of 0 artifacts still reports all_satisfied as
  // false, so a misspelled id cannot pass for a finished install.
  EXPECT_EQ(unknown->total_artifacts, 0u);
  EXPECT_FALSE(unknown->all_satisfied);
  // Report order is the table's.
  auto two = inspect_audio_artifacts(builtin_audio_artifact_catalog(),
                                     {.only = {"whisper-base", "sidecar"}});
  ASSERT_EQ(two->artifacts.size(), 2u);
  EXPECT_EQ(two->artifacts[0].id, "sidecar");
  // A sentinel without payload files: present, ready, counted, not hashed.
  write_file(runtime_dir() / "models" / "sensevoice-small" / "model.onnx", "x");
  auto sense =
      inspect_audio_artifacts(builtin_audio_artifact_catalog(), {.only = {"sensevoice-small"}});
  EXPECT_EQ(sense->artifacts[0].message, "present");
  EXPECT_FALSE(sense->artifacts[0].sha256_match);
  EXPECT_EQ(sense->satisfied_artifacts, 1u);
  // No built-in file digest is filled in, so a present payload file never passes.
  write_file(runtime_dir() / "models" / "whisper" / "base" / "ggml-base.bin", "weights");
  auto base = inspect_audio_artifacts(builtin_audio_artifact_catalog(), {.only = {"whisper-base"}});
  EXPECT_EQ(base->artifacts[0].message, "sha256 mismatch — please re-download");
  EXPECT_EQ(base->artifacts[0].sha256_match, false);
  EXPECT_EQ(base->satisfied_artifacts, 0u);
  // cosyvoice2 and the runner are never fetched.
  auto fetch = inspect_audio_artifacts(
      builtin_audio_artifact_catalog(),
      {.allow_download = true, .only = {"cosyvoice2", "whisper-cpp-runner"}});
  EXPECT_EQ(fetch->artifacts[0].message, "download failed: manifest 暂未提供下载 URL");
  EXPECT_EQ(fetch->artifacts[1].message,
            "download failed: missing managed Whisper bundle; install a pinned bundle with the "
            "existing runner sentinel");
  // A present runner bundle that fails its check names the runner code.
  write_file(runtime_dir() / "bin" / "whisper-cpp" / "whisper-cli", "not a runner");
  auto runner =
      inspect_audio_artifacts(builtin_audio_artifact_catalog(), {.only = {"whisper-cpp-runner"}});
  EXPECT_EQ(runner->artifacts[0].message,
            "missing managed Whisper bundle; install a pinned bundle with the existing runner "
            "sentinel: runner-sentinel-invalid");
  EXPECT_EQ(runner->artifacts[0].sha256_match, false);
}

TEST_F(AudioRuntimeTest, DownloadsAreCheckedAgainstTheirDigests) {
  const fs::path served = temp_path() / "served";
  write_file(served / "ggml-base.bin", std::string(200000, 'w'));
  write_file(served / "tokens.txt", "tokens");
  FileServer server(served);
  // Computed from the same 200000 bytes that are served, so the expected digest cannot drift from
  // the file.
  const std::string good = sha256_hex_of_bytes(std::string(200000, 'w'));
  const fs::path dest = runtime_dir() / "models" / "whisper" / "base" / "ggml-base.bin";

  struct Case {
    std::string url;
    std::string sha;
    std::string error_prefix;  // empty: succeeds
  };
  // The case that succeeds has to stay last. It leaves the destination file in place, and the
  // failing cases check that no such file exists.
  const std::vector<Case> cases = {
      {server.url("/ggml-base.bin"), std::string(64, '0'), "release gate missing sha256 for "},
      {server.url("/ggml-base.bin"), "", "release gate missing sha256 for "},
      {server.url("/missing.bin"), good, "下载响应错误: "},
      {server.url("/ggml-base.bin"), std::string(64, 'e'), "sha256 mismatch for "},
      {server.url("/partial/ggml-base.bin"), good, "下载请求失败: "},
      {server.url("/ggml-base.bin"), good, ""},
  };
  for (const auto& c : cases) {
    Status downloaded = download_artifact_file(c.url, dest, c.sha);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(downloaded) << downloaded.error().text();
      EXPECT_EQ(*sha256_hex_of_file(dest.string()), good);
    } else {
      ASSERT_FALSE(downloaded) << c.url;
      EXPECT_TRUE(downloaded.error().text().starts_with(c.error_prefix))
          << downloaded.error().text();
      EXPECT_FALSE(fs::exists(dest)) << c.url;
    }
    // No half-written or unchecked file is left beside the destination.
    EXPECT_FALSE(fs::exists(dest.string() + ".download")) << c.url;
  }

  // Through the inspection: a wrong local file is fetched again, a right one stays.
  TestTable table;
  AudioArtifactSpec base = spec_of("whisper-base");
  // Only the source and the digest are replaced; the row keeps its own target path, which is the
  // file the cases above wrote to.
  base.files[0].url = server.url("/ggml-base.bin");
  base.files[0].sha256 = good;
  table.specs = {base};
  // Overwrites the good download with wrong content, so the inspection has to notice the mismatch
  // and fetch the file again.
  write_file(dest, "stale");
  auto report = inspect_audio_artifacts(table, {.allow_download = true});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->artifacts[0].message, "downloaded + sha256 ok");
  EXPECT_EQ(report->artifacts[0].sha256_match, true);
  EXPECT_TRUE(report->all_satisfied);
  const auto stamp = fs::last_write_time(dest);
  // The pause makes a rewrite visible: a file fetched again would carry a later write time, so the
  // equal stamp below shows that a correct file was left alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  report = inspect_audio_artifacts(table, {.allow_download = true});
  EXPECT_EQ(report->artifacts[0].message, "ready");
  EXPECT_EQ(fs::last_write_time(dest), stamp);
  // A partial set of payload files counts as a mismatch once any is present.
  AudioArtifactSpec zh = spec_of("kokoro-82m-v1.1-zh");
  // The files of the set share one digest, and tokens.txt is written with just the content that
  // matches it. The mismatch can therefore come only from the files that are not there.
  for (auto& file : zh.files) file.sha256 = good;
  table.specs = {zh};
  write_file(runtime_dir() / "models" / "kokoro-82m-v1.1-zh" / "tokens.txt",
             std::string(200000, 'w'));
  report = inspect_audio_artifacts(table, {});
  EXPECT_EQ(report->artifacts[0].message, "sha256 mismatch — please re-download");
  EXPECT_EQ(report->artifacts[0].sha256_match, false);
}

// ---- sidecar process and health ----

TEST_F(AudioRuntimeTest, StartHealthyFixtureThenStop) {
  install_fixture_sidecar();
  sidecar_mode("healthy");
  LocalAudioRuntime runtime;
  // Sets the stage by hand to skip the prepare step, since a fresh runtime is not-installed and
  // start refuses that stage.
  runtime.state.stage = AudioRuntimeStage::kReady;
  auto status = start_audio_sidecar(runtime);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->status, "running");
  ASSERT_EQ(status->checks.size(), 5u);
  for (const auto& check : status->checks) EXPECT_TRUE(check.ok) << check.name;
  EXPECT_EQ(status->message, "fixture ready");
  EXPECT_EQ(status->asr_backend_mode, "real");
  ASSERT_TRUE(status->port);
  EXPECT_GT(status->pid.value_or(0), 0u);
  EXPECT_EQ(runtime.state.model_capabilities.size(), 1u);
  // The fixture leaves a record of how it was started in the data folder. The parent entry must be
  // this process's own id, in line with the NUVRA_PARENT_PID that the spawn request sets.
  const std::string start = read_file(runtime_dir() / "fixture-start.json");
  EXPECT_NE(start.find("\"parent\": \"" + std::to_string(::getpid()) + "\""), std::string::npos)
      << start;
  EXPECT_NE(start.find("\"--runtime-dir\""), std::string::npos);
  // Null because SetUp removed both ffmpeg variables and no video runtime is installed in this
  // test.
  EXPECT_NE(start.find("\"ffmpeg\": null"), std::string::npos) << start;
  // A second start in stage running is refused and changes nothing.
  auto again = start_audio_sidecar(runtime);
  EXPECT_EQ(again.error().text(), "当前状态 running 不允许 start —— 请先 prepare 或 stop");

  const std::uint32_t pid = *status->pid;
  AudioRuntimeStatus stopped = stop_audio_sidecar(runtime);
  EXPECT_EQ(stopped.status, "stopped");
  EXPECT_EQ(stopped.message, "sidecar 已停止");
  EXPECT_TRUE(stopped.checks.empty());
  EXPECT_FALSE(stopped.port);
  // No polling is needed here, unlike after a bare signal: stop waits for the child before it
  // returns.
  EXPECT_FALSE(platform::process_alive(pid));
  EXPECT_FALSE(fs::exists(runtime_dir() / "sidecar.port"));
}

TEST_F(AudioRuntimeTest, FfmpegOfTheVideoRuntimeIsHandedOnUnlessSet) {
  install_fixture_sidecar();
  sidecar_mode("healthy");
  const fs::path ffmpeg =
      runtime_payload_root() / "video_runtime" / "render-sidecar" / "ffmpeg.exe";
  // One byte is enough, as the test looks only at the path that is handed to the sidecar and does
  // not run the file.
  write_file(ffmpeg, "x");
  LocalAudioRuntime runtime;
  runtime.state.stage = AudioRuntimeStage::kReady;
  ASSERT_TRUE(start_audio_sidecar(runtime));
  EXPECT_NE(
      read_file(runtime_dir() / "fixture-start.json").find("\"ffmpeg\": \"" + ffmpeg.string()),
      std::string::npos);
  (void)stop_audio_sidecar(runtime);
  // Present, even empty, in this program's environment: nothing is set for the child.
  env_.set("NUVRA_VIDEO_FFMPEG", "");
  // No stage has to be set for this start, because stop left the runtime in stopped, from which a
  // start is allowed.
  ASSERT_TRUE(start_audio_sidecar(runtime));
  EXPECT_NE(read_file(runtime_dir() / "fixture-start.json").find("\"ffmpeg\": null"),
            std::string::npos);
  (void)stop_audio_sidecar(runtime);
}

TEST_F(AudioRuntimeTest, HealthChecksFollowTheAnswer) {
  install_fixture_sidecar();
  sidecar_mode("stub");
  LocalAudioRuntime runtime;
  runtime.state.stage = AudioRuntimeStage::kStopped;
  auto status = start_audio_sidecar(runtime);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->status, "degraded");
  EXPECT_EQ(status->tts_backend_mode, "stub");
  EXPECT_EQ(status->message, "sidecar 已就绪");  // no message in the answer keeps the start's
  // The checks are read by position, so their order is part of what is tested: 0 is the process, 2
  // the speech model and 4 the backend mode. A new check in the middle would shift these indexes.
  EXPECT_TRUE(status->checks[2].name == "tts-model" && !status->checks[2].ok);
  EXPECT_EQ(status->checks[4].message, "sidecar backend mode = stub");
  EXPECT_TRUE(status->checks[1].ok && status->checks[3].ok);

  // The process gone: one failed check, stage error, endpoint cleared, handle kept.
  const pid_t pid = static_cast<pid_t>(*status->pid);
  ::kill(pid, SIGKILL);
  // A signal takes effect some time after kill() returns. Polling for up to 100 times 10 ms, or 1
  // s, keeps the refresh from still meeting a live process.
  for (int i = 0; i < 100 && platform::process_alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  refresh_audio_runtime_health(runtime);
  AudioRuntimeStatus after = audio_runtime_status(runtime);
  EXPECT_EQ(after.status, "error");
  ASSERT_EQ(after.checks.size(), 1u);
  EXPECT_EQ(after.checks[0].message, "sidecar 子进程已退出");
  EXPECT_EQ(after.message, "sidecar 子进程已退出");
  EXPECT_FALSE(after.port);
  EXPECT_TRUE(runtime.sidecar_process_slot);
  (void)stop_audio_sidecar(runtime);

  // No sidecar: the stage and message stay, the checks empty.
  refresh_audio_runtime_health(runtime);
  EXPECT_EQ(audio_runtime_status(runtime).status, "stopped");
}

TEST_F(AudioRuntimeTest, StartFailures) {
  LocalAudioRuntime runtime;
  auto refused = start_audio_sidecar(runtime);
  EXPECT_EQ(refused.error().text(), "当前状态 not-installed 不允许 start —— 请先 prepare 或 stop");
  // Error is a stage from which start may be tried, so this call gets past the stage check and
  // fails on the missing interpreter instead.
  runtime.state.stage = AudioRuntimeStage::kError;
  auto missing = start_audio_sidecar(runtime);
  // The same text is expected twice: bare as the returned error, and behind a prefix as the
  // message kept in the runtime state.
  const std::string expected =
      "未找到 sidecar Python 解释器: " + (runtime_dir() / "python" / "bin" / "python").string() +
      " — 请先运行 audio_runtime_prepare 或按 sidecar README 创建 venv";
  EXPECT_EQ(missing.error().text(), expected);
  EXPECT_EQ(audio_runtime_status(runtime).message, "启动失败: " + expected);
  EXPECT_EQ(audio_runtime_status(runtime).status, "error");

  // An early exit is told at once, with its code and its last output.
  install_fixture_sidecar();
  sidecar_mode("exit");
  const auto started = std::chrono::steady_clock::now();
  auto exited = start_audio_sidecar(runtime);
  ASSERT_FALSE(exited);
  EXPECT_TRUE(exited.error().text().starts_with("sidecar 进程在启动期间退出 (exit code 3):\n"))
      << exited.error().text();
  EXPECT_NE(exited.error().text().find("fixture sidecar: model load failed"), std::string::npos);
  // The bound lies far below the 180 s readiness deadline, so it shows that the wait ends on the
  // child's exit and not on the deadline, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The last line reaches the pipe after the exit, from a process the sidecar left behind: it
  // is read to the pipe's end before the text is made.
  sidecar_mode("exit-late");
  // The failed start before this one left the stage at error, which again allows a start, so the
  // stage is not reset between these cases.
  auto late = start_audio_sidecar(runtime);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "sidecar 进程在启动期间退出 (exit code 3):\nfixture sidecar: model load failed");
  // A signal leaves no code to tell: the fixed text alone.
  sidecar_mode("killed");
  auto killed = start_audio_sidecar(runtime);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text(), "sidecar 进程在启动期间退出");
}

TEST_F(AudioRuntimeTest, ReadinessDeadlineWithInjectedClock) {
  install_fixture_sidecar();
  sidecar_mode("unavailable");
  // Declared before the override that points at it, so it is destroyed after it; the override must
  // be in place before start reads the clock.
  SteppingClock clock;
  platform::ScopedOverride<const SidecarWaitClock> installed(clock);
  LocalAudioRuntime runtime;
  runtime.state.stage = AudioRuntimeStage::kReady;
  auto status = start_audio_sidecar(runtime);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("sidecar 在 180s 内未就绪（http://127.0.0.1:"))
      << status.error().text();
  EXPECT_TRUE(status.error().text().ends_with("/healthz 无应答）"));
  // 180 s in 500 ms polls; the sidecar it started is not left behind.
  EXPECT_EQ(clock.sleeps_, 360);
  EXPECT_EQ(audio_runtime_status(runtime).status, "error");
}

TEST_F(AudioRuntimeTest, HealthAnswering503IsDegraded) {
  install_fixture_sidecar();
  sidecar_mode("healthy");
  LocalAudioRuntime runtime;
  runtime.state.stage = AudioRuntimeStage::kReady;
  ASSERT_TRUE(start_audio_sidecar(runtime));
  // The same handle, now pointed at a port that answers 503.
  sidecar_mode("unavailable");
  // A data folder of its own keeps the second sidecar's port file apart from that of the first,
  // which is still running.
  const fs::path other = temp_path() / "other";
  // Only builds the request. The process starts at spawn_process below, after the data folder has
  // been created.
  platform::SpawnRequest request =
      spawn_audio_sidecar(other, runtime_dir(), *allocate_loopback_port());
  fs::create_directories(other);
  request.capture_output = false;
  auto child = platform::spawn_process(request);
  ASSERT_TRUE(child);
  // Index 3 is the value after --port, behind -B, the script path and --port itself; the options
  // added for split folders come later and do not move it.
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(request.args[3]));
  auto handle =
      std::make_shared<AudioSidecarHandle>(std::move(*child), port, std::make_shared<OutputTail>());
  // Waits for a real 503 and not just for the process, because a refused connection would be a
  // different failure from the one tested here.
  for (int i = 0; i < 200; ++i) {
    auto answer =
        http_request(handle->base_url() + "/healthz", {.timeout = std::chrono::seconds(1)});
    if (answer && answer->status == 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard slot(runtime.slot_lock);
    // After the swap the local handle holds the first, healthy sidecar and the slot the one that
    // answers 503. The terminate below therefore ends the first one, outside the slot lock.
    std::swap(runtime.sidecar_process_slot, handle);
  }
  handle->terminate();
  refresh_audio_runtime_health(runtime);
  AudioRuntimeStatus status = audio_runtime_status(runtime);
  EXPECT_EQ(status.status, "degraded");
  ASSERT_EQ(status.checks.size(), 5u);
  // The process check passes because the child is alive; the other four depend on the health
  // answer and share its failure text.
  EXPECT_TRUE(status.checks[0].ok);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(status.checks[i].message, "/healthz 返回非 2xx: 503 Service Unavailable");
  }
  (void)stop_audio_sidecar(runtime);
}

// The liveness question on the slot: empty, a child that has exited (also on later calls) and
// one that runs and stays in the slot.
TEST_F(AudioRuntimeTest, SidecarLivenessOfTheSlot) {
  LocalAudioRuntime runtime;
  EXPECT_FALSE(audio_sidecar_is_running(runtime));

  auto spawn = [](std::vector<std::string> args) {
    platform::SpawnRequest request;
    request.program = "/bin/sh";
    request.args = std::move(args);
    request.capture_output = false;
    auto child = platform::spawn_process(request);
    EXPECT_TRUE(child) << (child ? "" : child.error().text());
    // Port 1 is a filler, since liveness asks the process and sends no request. A failed spawn
    // gives a handle without a child, so the test goes on to fail instead of crashing here.
    return std::make_shared<AudioSidecarHandle>(child ? std::move(*child) : nullptr, 1,
                                                std::make_shared<OutputTail>());
  };

  auto exited = spawn({"-c", "exit 4"});
  {
    std::lock_guard slot(runtime.slot_lock);
    runtime.sidecar_process_slot = exited;
  }
  // The shell needs a moment to exit, so the loop allows up to 500 times 10 ms, or 5 s, and stops
  // at the first false.
  for (int i = 0; i < 500 && audio_sidecar_is_running(runtime); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(audio_sidecar_is_running(runtime));
  EXPECT_FALSE(audio_sidecar_is_running(runtime));
  // The system hands out an exit status once, and the liveness queries above have already
  // collected it, so the handle must have kept it for this call.
  EXPECT_EQ(exited->exit_text(), "4");

  auto alive = spawn({"-c", "sleep 30"});
  {
    std::lock_guard slot(runtime.slot_lock);
    runtime.sidecar_process_slot = alive;
  }
  EXPECT_TRUE(audio_sidecar_is_running(runtime));
  EXPECT_TRUE(audio_sidecar_is_running(runtime));
  {
    std::lock_guard slot(runtime.slot_lock);
    // Compares the pointers: the liveness query must leave the very same handle in the slot.
    EXPECT_EQ(runtime.sidecar_process_slot, alive);
    // Empties the slot under its lock; the local pointer still owns the handle, so the slower
    // terminate can run after the lock is released.
    runtime.sidecar_process_slot.reset();
  }
  alive->terminate();
  EXPECT_FALSE(alive->running());
}

// ---- ensure-ready ----

TEST_F(AudioRuntimeTest, EnsureReadyThroughEveryStage) {
  LocalAudioRuntime runtime;
  // Nothing installed: the prepare leaves not-installed and the flow says why.
  EXPECT_EQ(prepare_audio_runtime(runtime).error().text(),
            "Local Audio Runtime assets are incomplete; prepare ASR, Whisper, and local voice "
            "output in Settings > Local Capabilities.");
  EXPECT_EQ(audio_runtime_status(runtime).status, "not-installed");
  EXPECT_EQ(audio_runtime_status(runtime).message, "prepare 完成 (0/9 artifact 就绪)");

  install_fixture_sidecar();
  sidecar_mode("starting");
  // Together with the fixture sidecar these two model files turn the incomplete runtime of the
  // first call into one that the flow agrees to start.
  write_file(runtime_dir() / "models" / "sensevoice-small" / "model.onnx", "x");
  write_file(runtime_dir() / "models" / "kokoro-82m-v1" / "model.onnx", "x");
  // not-installed -> installing -> ready -> starting -> running -> degraded (status "starting").
  Status ready = prepare_audio_runtime(runtime);
  ASSERT_TRUE(ready) << ready.error().text();
  AudioRuntimeStatus status = audio_runtime_status(runtime);
  EXPECT_EQ(status.status, "degraded");
  EXPECT_EQ(status.checks[3].message, "sidecar backend mode = real");
  // Running or degraded: success at once, nothing changes.
  const std::string stamp = status.updated_at;
  EXPECT_TRUE(prepare_audio_runtime(runtime));
  // An equal time stamp shows that the second call returned early without writing to the state.
  EXPECT_EQ(audio_runtime_status(runtime).updated_at, stamp);

  // Stopped: started again without a prepare.
  (void)stop_audio_sidecar(runtime);
  sidecar_mode("healthy");
  ASSERT_TRUE(prepare_audio_runtime(runtime));
  EXPECT_EQ(audio_runtime_status(runtime).status, "running");
  (void)stop_audio_sidecar(runtime);

  // Busy stages.
  for (auto stage : {AudioRuntimeStage::kInstalling, AudioRuntimeStage::kStarting}) {
    // The stage is set directly, with no work behind it, to show that the flow refuses a busy
    // runtime at once and does not wait for it to finish.
    runtime.state.stage = stage;
    EXPECT_EQ(prepare_audio_runtime(runtime).error().text(),
              "Local Audio Runtime is busy or unavailable (status=" +
                  std::string(stage_label(stage)) + ")");
  }
  // Error: prepared again, then a start that fails is reported inside the start text.
  runtime.state.stage = AudioRuntimeStage::kError;
  sidecar_mode("exit");
  // Two layers of text are checked: the flow's own prefix, followed by the reason that start
  // returned for the early exit.
  Status failed = prepare_audio_runtime(runtime);
  EXPECT_TRUE(failed.error().text().starts_with(
      "Local Audio Runtime start failed: sidecar 进程在启动期间退出"))
      << failed.error().text();
  EXPECT_EQ(audio_runtime_status(runtime).status, "error");
  // A second prepare while one runs.
  runtime.state.stage = AudioRuntimeStage::kInstalling;
  // Calls the prepare block itself, which must refuse on its own since it can be entered without
  // going through the ensure-ready flow.
  EXPECT_EQ(run_audio_runtime_prepare(runtime, {}).error().text(),
            "当前状态 installing 不允许 prepare（已有 prepare 在进行）");
}

}  // namespace
}  // namespace nuvra::audio_runtime
