// Payload validation: existence checks in a fixed order, then bounded runs of the tools the
// payload carries; the first failure is the answer.
#include "runtime_payload/validation.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <thread>

#include <boost/json/value.hpp>

#include "audio_runtime/whisper_runner/whisper_runner.h"
#include "platform/process.h"
#include "runtime_payload/paths.h"
#include "storage/atomic_file.h"
#include "storage/component_store.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/listing_text.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::runtime_payload {

namespace fs = std::filesystem;

namespace {

// Tool output may hold any bytes, so it is made valid text first, then trimmed for use inside an
// error message.
std::string trimmed(std::string_view bytes) { return std::string(trim(utf8_lossy(bytes))); }

// A run that came to its end, whatever its exit code: a tool that exits with 3 is still a
// CheckRun, and the callers judge `status` themselves.
struct CheckRun {
  std::string out;
  std::string err;
  platform::ExitStatus status;
};

// The ways a run can leave nothing to judge. kStopped is kept apart from the others because
// callers answer it with kHydrateStoppedText instead of blaming the payload.
enum class RunProblem { kStart, kTimedOut, kStopped };
// `message` is filled only for kStart; `bound` is the limit the run was given, which the timeout
// texts print.
struct RunFailure {
  RunProblem problem;
  std::string message;
  std::chrono::milliseconds bound;
};

// Blocks the calling thread in run_captured while a second thread watches for the program's end.
// The two share only `started` and `finished`, both atomic, and the watcher is joined before they
// go out of scope.
std::expected<CheckRun, RunFailure> run_bounded(const fs::path& program,
                                                const std::vector<std::string>& args,
                                                const std::optional<fs::path>& cwd,
                                                std::chrono::milliseconds bound,
                                                const CheckEnvironment& env = {}) {
  platform::SpawnRequest request{.program = program.string(), .args = args, .env = env, .cwd = cwd};
  // Without this test a process would be started only to be killed by the watcher.
  if (program_ending()) return std::unexpected(RunFailure{RunProblem::kStopped, {}, bound});
  // The check's process group is ended as soon as the program's end begins.
  std::atomic<int> started{0};
  std::atomic<bool> finished{false};
  // Polls until the run is over or the end begins. `started` stays 0 until the spawn callback
  // stores the id, and the `pid > 0` test matters: kill with 0 would signal this program's own
  // process group.
  std::thread watch([&] {
    while (!finished.load()) {
      const int pid = started.load();
      if (pid > 0 && program_ending()) {
        ::kill(-pid, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(platform::kCapturePollInterval);
    }
  });
  auto run = platform::run_captured(request, bound, [&](int pid) { started.store(pid); });
  // Must come before the join: the watcher leaves its loop only on this flag or after a kill, so
  // joining first would hang after an ordinary run.
  finished.store(true);
  watch.join();
  // Tested before the result, because a tool killed by the watcher would otherwise look like a
  // broken one. A run that succeeded just as the end began is reported as stopped as well.
  if (program_ending()) return std::unexpected(RunFailure{RunProblem::kStopped, {}, bound});
  if (!run) {
    if (run.error().kind == platform::CaptureFailure::Kind::kTimedOut) {
      return std::unexpected(RunFailure{RunProblem::kTimedOut, {}, bound});
    }
    return std::unexpected(RunFailure{RunProblem::kStart, run.error().message, bound});
  }
  return CheckRun{std::move(run->out), std::move(run->err), run->status};
}

}  // namespace

bool program_ending() { return runtime::Runtime::shared().stopping(); }

// With 300 s left the answer is 120 s, with 50 s left it is 50 s. Past the deadline `left` is
// negative and the answer is 1 ms, so the run still gets a positive bound and hardly any time.
std::chrono::milliseconds CheckBudget::next_run() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  const std::chrono::milliseconds own = kCheckToolTimeout;
  return std::max(std::chrono::milliseconds(1), std::min(own, left));
}

// Turns each outcome of run_bounded into one error text. The budget needs no update afterwards: it
// holds a fixed deadline, so time spent here shortens what next_run gives later.
Result<std::string> run_payload_check_command(const fs::path& program,
                                              const std::vector<std::string>& args,
                                              std::string_view label, CheckBudget& budget,
                                              const std::optional<fs::path>& cwd,
                                              const CheckEnvironment& env) {
  auto run = run_bounded(program, args, cwd, budget.next_run(), env);
  if (!run) {
    if (run.error().problem == RunProblem::kStopped) return fail(std::string(kHydrateStoppedText));
    if (run.error().problem == RunProblem::kTimedOut) {
      return fail("runtime payload 校验失败：{} 超时({}ms): {}", label, run.error().bound.count(),
                  program.string());
    }
    return fail("runtime payload 校验失败，无法执行 {}({}): {}", label, program.string(),
                run.error().message);
  }
  if (!run->status.success()) {
    return fail("runtime payload 校验失败：{} 无法运行。\npath={}\nexit={}\nstdout={}\nstderr={}",
                label, program.string(), platform::exit_code_text(run->status), trimmed(run->out),
                trimmed(run->err));
  }
  // Both streams are answered, so a caller searching the text finds a match whichever one the tool
  // printed to.
  return utf8_lossy(run->out) + "\n" + utf8_lossy(run->err);
}

// Only a zero exit code counts; the printed version is dropped and compared with nothing.
Status check_tool_version(const fs::path& program, std::string_view label, CheckBudget& budget) {
  NUVRA_TRY(run_payload_check_command(program, {"--version"}, label, budget));
  return ok();
}

// Calls run_bounded directly rather than run_payload_check_command, so that its error can name
// both the Node program and the entry. Node runs with `runtime_dir` as its working folder.
Status smoke_node_openclaw_entry(const fs::path& node, const fs::path& entry,
                                 const fs::path& runtime_dir, CheckBudget& budget) {
  auto run = run_bounded(node, {entry.string(), "--version"}, runtime_dir, budget.next_run());
  if (!run) {
    if (run.error().problem == RunProblem::kStopped) return fail(std::string(kHydrateStoppedText));
    if (run.error().problem == RunProblem::kTimedOut) {
      return fail("runtime payload 冒烟校验失败：{} 超时({}ms)", node.string(),
                  run.error().bound.count());
    }
    return fail("runtime payload 冒烟校验失败，无法执行 {}: {}", node.string(),
                run.error().message);
  }
  if (!run->status.success()) {
    // Applied after trimming, so a stream of nothing but white space is shown as <empty> too.
    auto shown = [](std::string text) { return text.empty() ? std::string("<empty>") : text; };
    return fail(
        "runtime payload 冒烟校验失败：Node 可执行文件存在，但无法运行 OpenClaw 入口。\nnode={}\n"
        "entry={}\nexit={}\nstdout={}\nstderr={}",
        node.string(), entry.string(), platform::exit_code_text(run->status),
        shown(trimmed(run->out)), shown(trimmed(run->err)));
  }
  return ok();
}

// Has a budget of its own, and with a single run the 120 s limit for one tool is the one that
// applies.
Status smoke_installed_node_runtime() {
  CheckBudget budget;
  return smoke_node_openclaw_entry(bundled_node_executable(), bundled_openclaw_entry(),
                                   gateway_runtime_dir(), budget);
}

namespace {
// Shared by the code that makes these folders and the code that sweeps them; leftovers are found
// only while both use the same prefix.
constexpr std::string_view kVenvCheckPrefix = "nuvra-core-tools-venv-";
}  // namespace

void remove_left_venv_check_folders() {
  platform::remove_temp_folders_of_ended_processes(kVenvCheckPrefix);
}

// Creating an environment exercises more of Python than printing its version. The outcome is held
// in `run` until the folder has been removed, so a failed attempt is cleaned up as well.
Status smoke_python_venv(const fs::path& python, CheckBudget& budget) {
  remove_left_venv_check_folders();
  // Process 4321 at 1700000000000 ms gets nuvra-core-tools-venv-4321-1700000000000, so neither
  // another process nor a later check in this one meets the same folder.
  const fs::path dir =
      fs::temp_directory_path() / (std::string(kVenvCheckPrefix) + std::to_string(::getpid()) +
                                   "-" + std::to_string(now_epoch_millis()));
  // The new environment's pip looks around the machine as it installs itself (it runs
  // `rustc --version`, whose rustup writes its settings into the home folder); with the home
  // folder inside the throw-away environment, nothing lands in the person's own.
  auto run = run_payload_check_command(python, {"-m", "venv", dir.string()}, "python -m venv",
                                       budget, std::nullopt, {{"HOME", dir.string()}});
  // The error code is ignored on purpose: trouble with the clean-up does not turn a working Python
  // into a failed check.
  std::error_code ec;
  fs::remove_all(dir, ec);
  NUVRA_TRY(run);
  return ok();
}

// For python, python3 and python.exe it tries python/bin/python.exe, python/python.exe,
// python/bin/python.cmd and python/bin/python3, and the first that exists wins. Nothing is run
// here; callers do that with the path they get.
Result<fs::path> locate_core_tool(const fs::path& core_tools, std::string_view dir,
                                  std::string_view bare_name, std::string_view exe) {
  const fs::path d = core_tools / dir;
  std::string cmd(exe);
  // A name without the .exe ending is left as it is, which makes the third candidate the same as
  // the first.
  if (cmd.ends_with(".exe")) cmd.replace(cmd.size() - 4, 4, ".cmd");
  const std::vector<fs::path> candidates = {d / "bin" / exe, d / exe, d / "bin" / cmd,
                                            d / "bin" / bare_name};
  for (const fs::path& candidate : candidates) {
    if (path_exists(candidate)) return candidate;
  }
  std::string checked;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) checked += ", ";
    checked += candidates[i].string();
  }
  return fail("runtime payload 校验失败：未找到 Core Tools {} {}。已检查: {}", dir, exe, checked);
}

// Answers nothing, so it cannot fail a validation. If the program's end interrupts it, that too is
// only logged here, and the filter check that follows in validate_runtime_payload gives up on its
// own.
void probe_ffmpeg_version(const fs::path& ffmpeg, CheckBudget& budget) {
  auto first = run_payload_check_command(ffmpeg, {"-version"}, "ffmpeg", budget);
  if (first) return;
  auto second = run_payload_check_command(ffmpeg, {"--version"}, "ffmpeg", budget);
  if (second) return;
  // The later attempt's error is preferred, and the first one's is used only when that text is
  // empty.
  std::string error = second.error().text();
  if (error.empty()) error = first.error().text();
  if (error.empty()) error = "unknown ffmpeg version probe error";
  NUVRA_LOG_WARN(kInstallLogTarget,
                 "[RuntimePayload] ffmpeg version probe failed; continuing because render filter "
                 "smoke is the delivery gate. path={} error={}",
                 ffmpeg.string(), error);
}

// Gathers every missing filter before failing: output that lists only overlay gives "drawtext,
// rotate".
Status check_ffmpeg_timeline_filters(const fs::path& ffmpeg, CheckBudget& budget) {
  NUVRA_TRY_LET(const std::string output,
                run_payload_check_command(ffmpeg, {"-hide_banner", "-filters"},
                                          "ffmpeg filter list", budget));
  std::string missing;
  for (std::string_view filter : {"overlay", "drawtext", "rotate"}) {
    if (lacks_whitespace_token(output, filter)) {
      if (!missing.empty()) missing += ", ";
      missing += filter;
    }
  }
  if (!missing.empty()) {
    return fail("runtime payload 校验失败：ffmpeg 缺少 timeline render graph filters: {}", missing);
  }
  return ok();
}

// The first inspection is the reference that both later ones are compared with, before and after
// the runner is executed.
Status verify_whisper_runner(const fs::path& runner_dir, CheckBudget& budget) {
  namespace wr = audio_runtime::whisper_runner;
  const std::string_view target = wr::host_runner_target();
  NUVRA_TRY_LET(const wr::WhisperRunnerInspection inspection,
                wr::verify_whisper_runner_files(runner_dir, target));
  NUVRA_TRY(wr::reinspect_whisper_runner(runner_dir, target, inspection));
  // The probe does not go through run_bounded and its watcher, so the program's end is looked for
  // here, before the runner starts.
  if (program_ending()) return fail(std::string(kHydrateStoppedText));
  // Normally 10 s; with 4 s of the budget left, 4 s.
  const auto bound = std::min<std::chrono::milliseconds>(kWhisperProbeTimeout, budget.next_run());
  auto probe = wr::probe_whisper_runner(inspection.root / std::string(wr::runner_file_name(target)),
                                        {"--help"}, inspection.root, bound);
  // Kept rather than returned at once, so the last inspection also takes place after a failed
  // probe.
  Status verdict = ok();
  if (!probe) {
    verdict = fail(probe.error());
  } else {
    std::string text = utf8_lossy(probe->output);
    // Lowers ASCII letters only, enough for "Usage:" or "WHISPER" to match the searches below.
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Exit code 1 is accepted along with 0, but the output must still mention whisper or a usage
    // line; a silent exit with 0 is refused.
    const bool code_ok = probe->exit_code == 0 || probe->exit_code == 1;
    if (!code_ok ||
        (text.find("whisper") == std::string::npos && text.find("usage:") == std::string::npos)) {
      verdict = fail("runner-execution-unverified");
    }
  }
  // A bundle that changed while it ran is judged by that change, not by what the run showed.
  NUVRA_TRY(wr::reinspect_whisper_runner(runner_dir, target, inspection));
  return verdict;
}

// Only node.exe is required. Each other part is checked when its folder exists, and a part that is
// there must be complete. One budget covers all runs, so slow early tools leave less time for
// later ones.
Status validate_runtime_payload(const fs::path& payload) {
  CheckBudget budget;
  const fs::path node = payload / "node-runtime" / "node.exe";
  if (!path_exists(node))
    return fail("runtime payload 校验失败：未找到 Node 可执行文件 {}", node.string());

  const fs::path runtime = payload / "runtime";
  // Without this folder Node is looked for but not run, since its smoke test needs the OpenClaw
  // entry.
  if (path_exists(runtime)) {
    const fs::path package = runtime / "node_modules" / "openclaw" / "package.json";
    if (!path_exists(package)) {
      return fail("runtime payload 校验失败：未找到 OpenClaw manifest {}", package.string());
    }
    NUVRA_TRY(smoke_node_openclaw_entry(
        node, runtime / "node_modules" / "openclaw" / "openclaw.mjs", runtime, budget));
  }

  const fs::path video = payload / "video_runtime";
  if (path_exists(video)) {
    const fs::path resolver = video / "remote-resolver";
    const fs::path sidecar = video / "render-sidecar";
    // The order decides which missing file is named, and all five must exist before any video tool
    // is run.
    const struct {
      fs::path path;
      const char* text;
    } required[] = {
        {resolver / ".nuvra-remote-resolver-ready.json", "Video remote resolver sentinel"},
        {resolver / "bin" / "yt-dlp.exe", "yt-dlp 可执行文件"},
        {sidecar / ".nuvra-render-sidecar-ready.json", "Video render sidecar sentinel"},
        {sidecar / "bin" / "nuvra-render.cmd", "render sidecar 可执行文件"},
        {sidecar / "bin" / "ffmpeg.exe", "ffmpeg 可执行文件"},
    };
    for (const auto& item : required) {
      if (!path_exists(item.path)) {
        return fail("runtime payload 校验失败：未找到 {} {}", item.text, item.path.string());
      }
    }
    NUVRA_TRY(check_tool_version(resolver / "bin" / "yt-dlp.exe", "yt-dlp", budget));
    NUVRA_TRY(check_tool_version(sidecar / "bin" / "nuvra-render.cmd", "render sidecar", budget));
    probe_ffmpeg_version(sidecar / "bin" / "ffmpeg.exe", budget);
    NUVRA_TRY(check_ffmpeg_timeline_filters(sidecar / "bin" / "ffmpeg.exe", budget));
  }

  const fs::path audio = payload / "audio_runtime";
  struct stat st;
  // lstat does not follow links, so a link to a folder fails the S_ISDIR test below and is
  // refused.
  if (::lstat(audio.c_str(), &st) != 0) {
    // These two mean the payload has no audio part, which is allowed. Other errors, such as a
    // denied permission, fail instead of passing for an absent folder.
    if (errno != ENOENT && errno != ENOTDIR) {
      return fail("runtime payload audio 读取失败：{} (os error {})", std::strerror(errno), errno);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return fail("runtime payload audio 必须是包内目录，不能是软链接或文件");
  } else if (Status runner = verify_whisper_runner(audio / "bin" / "whisper-cpp", budget);
             !runner) {
    return fail("runtime payload Whisper 准入失败：{}", runner.error());
  }

  const fs::path core = payload / "core_tools";
  if (path_exists(core)) {
    const fs::path manifest = core / "core-tools.json";
    if (!path_exists(manifest)) {
      return fail("runtime payload 校验失败：未找到 Core Tools manifest {}", manifest.string());
    }
    // All three tools are located before any is run, so an incomplete bundle fails without
    // spending the budget.
    NUVRA_TRY_LET(const fs::path python, locate_core_tool(core, "python", "python3", "python.exe"));
    NUVRA_TRY_LET(const fs::path pip, locate_core_tool(core, "python", "pip3", "pip.exe"));
    NUVRA_TRY_LET(const fs::path git, locate_core_tool(core, "git", "git", "git.exe"));
    NUVRA_TRY(check_tool_version(python, "python", budget));
    NUVRA_TRY(check_tool_version(pip, "pip", budget));
    NUVRA_TRY(smoke_python_venv(python, budget));
    NUVRA_TRY(check_tool_version(git, "git", budget));
    // uv may be absent, but once its folder exists both uv and uvx must be found and run.
    if (path_exists(core / "uv")) {
      NUVRA_TRY_LET(const fs::path uv, locate_core_tool(core, "uv", "uv", "uv.exe"));
      NUVRA_TRY_LET(const fs::path uvx, locate_core_tool(core, "uv", "uvx", "uvx.exe"));
      NUVRA_TRY(check_tool_version(uv, "uv", budget));
      NUVRA_TRY(check_tool_version(uvx, "uvx", budget));
    }
  }
  return ok();
}

// False covers nothing recorded as active, an active folder still in place, and no version to go
// back to; errors are kept for a store that could not be read or changed.
Result<bool> restore_active_runtime_payload_from_rollback() {
  const fs::path root = components_dir();
  NUVRA_TRY_LET(auto active, storage::load_component_active_manifest(root, kComponentId));
  if (!active) return false;
  // Only existence is tested: a damaged folder that is still there does not cause a rollback.
  if (path_exists(storage::join_component_path(root, kComponentId, active->active_version,
                                               active->active_target))) {
    return false;
  }
  NUVRA_TRY_LET(auto restored, storage::rollback_component(root, kComponentId));
  if (!restored) return false;
  NUVRA_LOG_WARN(kLogTarget,
                 "[RuntimePayload] restored missing active component from rollback version: {} / "
                 "{}",
                 restored->active_version, restored->active_target);
  return true;
}

}  // namespace nuvra::runtime_payload
