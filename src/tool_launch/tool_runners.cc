// Tool runners over the platform spawner: every child gets the extended PATH (unless its row
// says the environment is inherited unchanged) and no console window.
#include "tool_launch/tool_runners.h"

#include "runtime_payload/paths.h"
#include "tool_launch/extended_path.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::tool_launch {

namespace fs = std::filesystem;

namespace {

// One target for every record of the shell helpers, the one a log filter names to see them.
constexpr std::string_view kShellLogTarget = "nuvra::utils::shell";

// The outer std::string copies the text while the temporary from utf8_lossy is still alive, so the
// result stays valid even if trim only hands back a view.
std::string trimmed_text(std::string_view bytes) { return std::string(trim(utf8_lossy(bytes))); }

// An error from here means the run itself failed. A tool that ran and exited non-zero still comes
// back as a ToolRun, so callers must look at status. No time limit is passed;
// run_command_with_node_path is the runner that passes one.
Result<ToolRun> run_request(const platform::SpawnRequest& request) {
  auto run = platform::run_captured(request, std::nullopt);
  if (!run) return fail(run.error().message);
  return ToolRun{std::move(run->out), std::move(run->err), run->status};
}

// Shared by the plain, npm and timed runners. An empty dir leaves the request's cwd unset.
platform::SpawnRequest tool_request(std::string_view program, const std::vector<std::string>& args,
                                    std::optional<fs::path> dir) {
  platform::SpawnRequest request{.program = resolve_executable_or_name(program), .args = args};
  request.env["PATH"] = get_shell_extended_path();
  request.cwd = std::move(dir);
  return request;
}

// Success gives standard output alone and drops error output. A non-zero exit gives error output
// alone, even when that is empty; capture_script is the variant with fallbacks.
Result<std::string> capture(Result<ToolRun> run) {
  if (!run) return fail(run.error());
  if (run->status.success()) return trimmed_text(run->out);
  return fail(trimmed_text(run->err));
}

// The script runners' failure text: error output, else standard output, else the code.
Result<std::string> capture_script(Result<ToolRun> run, bool use_stdout) {
  if (!run) return fail(run.error());
  if (run->status.success()) return trimmed_text(run->out);
  std::string err = trimmed_text(run->err);
  if (!err.empty()) return fail(std::move(err));
  // True for PowerShell and cmd, false for bash, so a bash script that fails with nothing on error
  // output goes straight to the exit code text.
  if (use_stdout) {
    std::string out = trimmed_text(run->out);
    if (!out.empty()) return fail(std::move(out));
  }
  return fail("Command failed with exit code: " + platform::exit_code_text(run->status));
}

// Any failure moves on to the next step, a non-zero exit as much as a failed start, so one call
// can run the same arguments up to four times. The first success ends the chain.
Result<std::string> npm_chain(std::string_view name, const std::vector<std::string>& args,
                              const std::optional<fs::path>& dir, bool with_bundled) {
  auto run = [&](std::string_view program) {
    return capture(run_request(tool_request(program, args, dir)));
  };
  // Kept for the final message, since the error under the name the caller asked for comes first
  // there.
  Result<std::string> first = run(name);
  if (first) return first;
  const auto system = name == "npm" ? find_system_npm_cmd() : find_system_npx_cmd();
  if (system) {
    // Starting the found file directly, not through the managed-tool map.
    platform::SpawnRequest request{.program = system->string(), .args = args};
    // This request bypasses tool_request, so PATH and the directory have to be set here as well.
    request.env["PATH"] = get_shell_extended_path();
    request.cwd = dir;
    Result<std::string> direct = capture(run_request(request));
    if (direct) return direct;
    // The direct attempt's error goes only to the debug log; the returned message leaves it out.
    NUVRA_LOG_DEBUG(kShellLogTarget, "[Shell] 通过绝对路径调用 {} 失败: path={}, error={}", name,
                    system->string(), direct.error());
  }
  Result<std::string> third = run(std::string(name) + ".cmd");
  if (third) return third;
  // npx stops here, because the bundled step runs npm's own script and could not stand in for npx.
  if (!with_bundled) return fail("{}\n{}", first.error(), third.error());
  // run_bundled_npm_cli needs a real path, so a call without a directory runs in the current one.
  Result<std::string> fourth = run_bundled_npm_cli(args, dir.value_or(fs::path(".")));
  if (fourth) return fourth;
  return fail("{}\n{}\n{}", first.error(), third.error(), fourth.error());
}

}  // namespace

Result<ToolRun> run_tool_output(std::string_view program, const std::vector<std::string>& args) {
  return run_request(tool_request(program, args, std::nullopt));
}

Result<ToolRun> run_tool_output_in_dir(std::string_view program,
                                       const std::vector<std::string>& args, const fs::path& dir) {
  return run_request(tool_request(program, args, dir));
}

// Started by its bare name and without a PATH entry in the request, unlike tool_request.
// -NoProfile keeps profile scripts from changing the result, and -NonInteractive makes a prompt
// fail instead of waiting for input that nobody will give.
Result<ToolRun> run_powershell_output(std::string_view script) {
  return run_request(
      platform::SpawnRequest{.program = "powershell",
                             .args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-Command", std::string(script)}});
}

// /c makes cmd exit once the script string has run; without it the shell would stay open and the
// call would wait on it.
Result<ToolRun> run_cmd_output(std::string_view script) {
  return run_request(platform::SpawnRequest{.program = "cmd", .args = {"/c", std::string(script)}});
}

Result<ToolRun> run_bash_output(std::string_view script) {
  return run_request(
      platform::SpawnRequest{.program = "bash", .args = {"-c", std::string(script)}});
}

Result<std::string> run_tool_capture_output(std::string_view program,
                                            const std::vector<std::string>& args) {
  return capture(run_tool_output(program, args));
}

Result<std::string> run_tool_capture_output_in_dir(std::string_view program,
                                                   const std::vector<std::string>& args,
                                                   const fs::path& dir) {
  return capture(run_tool_output_in_dir(program, args, dir));
}

Result<std::string> run_powershell_script(std::string_view script) {
  return capture_script(run_powershell_output(script), true);
}

Result<std::string> run_cmd_script(std::string_view script) {
  return capture_script(run_cmd_output(script), true);
}

Result<std::string> run_bash_script(std::string_view script) {
  return capture_script(run_bash_output(script), false);
}

Result<std::string> run_npm_command(const std::vector<std::string>& args) {
  return npm_chain("npm", args, std::nullopt, true);
}

Result<std::string> run_npm_command_in_dir(const std::vector<std::string>& args,
                                           const fs::path& dir) {
  return npm_chain("npm", args, dir, true);
}

Result<std::string> run_npx_command(const std::vector<std::string>& args) {
  return npm_chain("npx", args, std::nullopt, false);
}

// Runs npm's script with the bundled Node directly, so neither npm nor node has to be found on
// PATH.
Result<std::string> run_bundled_npm_cli(const std::vector<std::string>& args, const fs::path& dir) {
  const fs::path node = runtime_payload::bundled_node_executable();
  const fs::path script = runtime_payload::bundled_npm_cli();
  // Both files are checked before the start, so a missing one is reported with both expected paths
  // and not as a bare start error.
  if (!runtime_payload::path_exists(node) || !runtime_payload::path_exists(script)) {
    return fail("未找到可用 npm，也未检测到内置 Node Runtime（{} / {}）", node.string(),
                script.string());
  }
  // Node takes its first argument as the script to run, so the script path must stay ahead of the
  // caller's: {"install", "x"} becomes node, script, install, x.
  platform::SpawnRequest request{.program = node.string(), .args = {script.string()}};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.env["PATH"] = get_shell_extended_path();
  request.cwd = dir;
  auto run = run_request(request);
  if (!run) return fail("执行内置 npm 失败: {}", run.error());
  if (run->status.success()) return trimmed_text(run->out);
  // A failure reports both streams, standard output first. The outer trim removes the joining
  // newline when one side is empty: "" and "E" give "\nE", then "E".
  const std::string joined = trimmed_text(trimmed_text(run->out) + "\n" + trimmed_text(run->err));
  if (!joined.empty()) return fail(joined);
  return fail("npm-cli 执行失败，退出码: " + platform::exit_code_text(run->status));
}

std::expected<CommandCapture, CommandFailure> run_command_with_node_path(
    std::string_view program, const std::vector<std::string>& args,
    std::chrono::nanoseconds timeout) {
  platform::SpawnRequest request = tool_request(program, args, std::nullopt);
  // The cast cuts towards zero: 1,500,000 ns becomes 1 ms, and anything below 1 ms becomes 0. The
  // time-out message shows this cut value.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  auto run = platform::run_captured(request, ms);
  if (!run) {
    // Only a time-out sets timed_out; every other failure keeps the platform's message and leaves
    // the flag false.
    if (run.error().kind == platform::CaptureFailure::Kind::kTimedOut) {
      return std::unexpected(CommandFailure{
          true,
          "Command timed out after " + std::to_string(ms.count()) + "ms: " + std::string(program)});
    }
    return std::unexpected(CommandFailure{false, run.error().message});
  }
  // Not treated as a failure: the program has ended, and the output read so far is returned with
  // its exit code.
  if (run->output_left_open) {
    NUVRA_LOG_WARN(kShellLogTarget,
                   "[Shell] {} exited but its output stayed open; returning what "
                   "it wrote",
                   program);
  }
  // An ending without an exit code becomes -1, which run_command_capture_text then treats as a
  // failure because it accepts only 0.
  return CommandCapture{std::move(run->out), std::move(run->err), run->status.code.value_or(-1)};
}

Result<std::string> run_command_capture_text(std::string_view program,
                                             const std::vector<std::string>& args,
                                             std::chrono::nanoseconds timeout) {
  auto run = run_command_with_node_path(program, args, timeout);
  // The timed_out flag is lost here; from this point only the message text tells a time-out from a
  // failed start.
  if (!run) return fail(run.error().message);
  if (run->exit_code == 0) return trimmed_text(run->stdout_bytes);
  return fail(trimmed_text(run->stderr_bytes));
}

}  // namespace nuvra::tool_launch
