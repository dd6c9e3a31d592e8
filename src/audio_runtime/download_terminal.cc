// Audio runtime download terminals.
#include "audio_runtime/download_terminal.h"

#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "audio_runtime/folders.h"
#include "platform/powershell_window.h"
#include "platform/process.h"
#include "platform/terminal_window.h"
#include "storage/read_only_guard.h"
#include "tool_launch/task_scheduler_daemon.h"
#include "utils/text.h"

namespace nuvra::audio_runtime {
namespace {

namespace fs = std::filesystem;
using tool_launch::powershell_single_quote;

// Builds two scripts that download an artifact's files and check their digests, one for PowerShell
// and one for the POSIX shell, and opens a terminal on them. Each script is a fixed header, one
// download line per file, a repair step for one artifact, and a footer.
// `open_audio_download_terminal` drives this: it finds the artifact, refuses those that cannot be
// downloaded, writes both scripts to the temporary folder and then launches. Both builders read
// the same spec, so a change to one usually belongs in the other.
constexpr std::string_view kHeader = R"($ErrorActionPreference = "Stop"
Clear-Host
Write-Host "========================================" -ForegroundColor Cyan
Write-Host "    Nuvra Local Audio Model Download" -ForegroundColor White
Write-Host "========================================" -ForegroundColor Cyan
Write-Host ""
$TargetDir = {}
New-Item -ItemType Directory -Force -Path $TargetDir | Out-Null

function Download-One {
  param(
    [string]$Url,
    [string]$Filename,
    [string]$ExpectedSha256
  )
  $Destination = Join-Path $TargetDir $Filename
  $Temp = "$Destination.download"
  Write-Host "Downloading $Filename" -ForegroundColor Yellow
  Invoke-WebRequest -Uri $Url -OutFile $Temp
  $Actual = (Get-FileHash -Algorithm SHA256 -Path $Temp).Hash.ToLowerInvariant()
  if ($Actual -ne $ExpectedSha256.ToLowerInvariant()) {
    Remove-Item -Force $Temp -ErrorAction SilentlyContinue
    throw "SHA-256 mismatch for $Filename. Expected $ExpectedSha256, got $Actual"
  }
  Move-Item -Force -Path $Temp -Destination $Destination
  Write-Host "Ready: $Destination" -ForegroundColor Green
}

)";

// Expects `$RuntimeDir` to be set by the text before it. The exit code is tested by hand because a
// native program that ends with an error does not throw in PowerShell, even with the `Stop`
// preference.
constexpr std::string_view kKokoroRepair =
    R"($Python = Join-Path $RuntimeDir 'python\Scripts\python.exe'
if (-not (Test-Path $Python)) { $Python = Join-Path $RuntimeDir 'python\python.exe' }
if (-not (Test-Path $Python)) { throw 'Managed audio Python is missing. Repair the Nuvra runtime first.' }
& $Python -B (Join-Path $RuntimeDir 'sidecar\prepare_dependencies.py') --runtime-dir $RuntimeDir --install
if ($LASTEXITCODE -ne 0) { throw 'Kokoro dependency repair failed; TTS is not ready.' }
)";

// Reached only if nothing before it threw, so the success text cannot follow a digest mismatch.
constexpr std::string_view kFooter = R"(
Write-Host ""
Write-Host "Download complete. Return to Nuvra and click Refresh status." -ForegroundColor Green
Read-Host "Press Enter to close this window"
)";

// The same download in this machine's shell: curl fetches each file next to its place,
// sha256sum checks it, and only a file with the pinned digest is moved into place.
constexpr std::string_view kShellHeader = R"SH(set -eu
echo "========================================"
echo "    Nuvra Local Audio Model Download"
echo "========================================"
echo ""
mkdir -p "$TargetDir"

download_one() {
  url=$1
  filename=$2
  expected=$(printf '%s' "$3" | tr 'A-F' 'a-f')
  destination="$TargetDir/$filename"
  temp="$destination.download"
  echo "Downloading $filename"
  mkdir -p "$(dirname "$destination")"
  if ! curl --fail --location --silent --show-error --output "$temp" -- "$url"; then
    rm -f "$temp"
    echo "Download of $filename failed" >&2
    exit 1
  fi
  actual=$(sha256sum "$temp" | cut -d ' ' -f 1)
  if [ "$actual" != "$expected" ]; then
    rm -f "$temp"
    echo "SHA-256 mismatch for $filename. Expected $expected, got $actual" >&2
    exit 1
  fi
  mv -f "$temp" "$destination"
  echo "Ready: $destination"
}

)SH";

// Expects `RuntimeDir` to be assigned first; under `set -u` an unset name would end the script.
// Running Python inside `if !` keeps `set -e` from stopping before the message is printed.
constexpr std::string_view kShellKokoroRepair = R"SH(Python="$RuntimeDir/python/bin/python"
if [ ! -x "$Python" ]; then
  echo 'Managed audio Python is missing. Repair the Nuvra runtime first.' >&2
  exit 1
fi
if ! "$Python" -B "$RuntimeDir/sidecar/prepare_dependencies.py" --runtime-dir "$RuntimeDir" --install; then
  echo 'Kokoro dependency repair failed; TTS is not ready.' >&2
  exit 1
fi
)SH";

constexpr std::string_view kShellFooter = R"SH(
echo ""
echo "Download complete. Return to Nuvra and click Refresh status."
)SH";

// Every byte other than an ASCII letter, digit or hyphen becomes an underscore, so no path
// separator gets into the file name. For example, `kokoro-82m-v1.1-zh` gives
// `nuvra_download_kokoro-82m-v1_1-zh`.
std::string script_name(std::string_view id) {
  std::string out = "nuvra_download_";
  for (const char c : id) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? c : '_');
  }
  return out;
}

// The error-code overload reports a missing temporary folder without throwing, and /tmp is used
// then.
fs::path temp_folder() {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

// Within a PowerShell single-quoted string a quote is written twice: `it's` becomes `it''s`. The
// surrounding quotes are left to the caller.
std::string doubled_quotes(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

}  // namespace

std::string audio_download_script(const AudioArtifactSpec& artifact, std::string_view target_dir,
                                  std::string_view runtime_home) {
  // The header is PowerShell, braces and all: its one placeholder is put in by hand.
  std::string script(kHeader);
  constexpr std::string_view kPlaceholder = "$TargetDir = {}";
  // The placeholder must stay in `kHeader` letter for letter: if it were not found, `replace`
  // would throw `std::out_of_range`.
  script.replace(script.find(kPlaceholder), kPlaceholder.size(),
                 "$TargetDir = " + powershell_single_quote(target_dir));
  for (const AudioArtifactFile& f : artifact.files) {
    // Each value is quoted as a whole, so spaces or quotes in it cannot split the argument.
    script += fmt::format("Download-One -Url {} -Filename {} -ExpectedSha256 {}\n",
                          powershell_single_quote(f.url), powershell_single_quote(f.relpath),
                          powershell_single_quote(f.sha256));
  }
  // The repair follows the downloads, so a file that fails its check stops the script first.
  // `$RuntimeDir` is assigned just ahead of the text that reads it.
  if (artifact.id == "kokoro-82m-v1") {
    script += "\n$RuntimeDir = " + powershell_single_quote(runtime_home) + "\n\n";
    script += kKokoroRepair;
  }
  script += kFooter;
  return script;
}

std::string audio_download_shell_script(const AudioArtifactSpec& artifact,
                                        std::string_view target_dir,
                                        std::string_view runtime_home) {
  // The assignment goes in front of the header, which uses `$TargetDir` in its `mkdir` straight
  // away; so this variant needs no placeholder.
  std::string script = "TargetDir=" + shell_single_quoted(target_dir) + "\n";
  script += kShellHeader;
  for (const AudioArtifactFile& f : artifact.files) {
    script += fmt::format("download_one {} {} {}\n", shell_single_quoted(f.url),
                          shell_single_quoted(f.relpath), shell_single_quoted(f.sha256));
  }
  // The same id is tested in the PowerShell builder; both must name the same artifact for the
  // twins to do the same work.
  if (artifact.id == "kokoro-82m-v1") {
    script += "\nRuntimeDir=" + shell_single_quoted(runtime_home) + "\n";
    script += kShellKokoroRepair;
  }
  script += kShellFooter;
  return script;
}

// The read-only guard comes first and every refusal comes before the first write, so a rejected
// request leaves no script behind. An unknown id, a native runner, an empty file list and a
// missing digest each give their own error.
Result<AudioRuntimeDownloadTerminalResult> open_audio_download_terminal(
    std::string_view artifact_id, const AudioArtifactTableProvider& table) {
  NUVRA_TRY(storage::guard_read_only_write("audio_runtime.open_download_terminal"));
  std::optional<AudioArtifactSpec> found;
  for (const AudioArtifactSpec& spec : table.artifacts()) {
    if (spec.id == artifact_id) {
      found = spec;
      break;
    }
  }
  if (!found) return fail("未知的 audio runtime artifact: {}", artifact_id);
  // Has to be tested by kind: the runner `whisper-cpp-runner` lists a file, so the empty-list
  // check below would let it through.
  if (found->kind == AudioRuntimeArtifactKind::kNativeRunner) {
    return fail(
        "Whisper 需要包含签名、来源清单和完整依赖的受管 runtime "
        "bundle；当前未提供可验证的独立安装包。"
        "请修复或更新 Nuvra runtime，不能以 Homebrew/PATH 文件替代生产运行时。");
  }
  if (found->files.empty())
    return fail("{} 暂无可下载文件清单，请按来源文档手动准备。", artifact_id);
  // One file without a usable digest refuses the whole artifact, so no partial download is
  // started.
  for (const AudioArtifactFile& f : found->files) {
    // A digest not filled in is as unreleased as the placeholder: the script could only fail.
    if (is_placeholder_sha256(f.sha256) || trim(f.sha256).empty()) {
      return fail("{} 缺少发布级 SHA-256，暂不打开下载终端。", artifact_id);
    }
  }
  const fs::path runtime_dir = audio_runtime_data_dir();
  const fs::path target = runtime_dir / found->target;
  // This is the sidecar's install folder, used only by the repair step; the files themselves go
  // below `runtime_dir`.
  const std::string runtime_home = audio_sidecar_install_dir().string();
  const fs::path path = temp_folder() / (script_name(artifact_id) + ".ps1");
  const fs::path shell_path = temp_folder() / (script_name(artifact_id) + ".sh");
  // Both scripts are written before anything is launched. Their names depend only on the id, so a
  // repeated request overwrites the earlier pair.
  for (const auto& [file, text] :
       {std::pair{path, audio_download_script(*found, target.string(), runtime_home)},
        std::pair{shell_path,
                  audio_download_shell_script(*found, target.string(), runtime_home)}}) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Buffered text may fail only when it is flushed, so the flush precedes the check, which also
    // catches a file that did not open.
    out.flush();
    if (!out) {
      return fail("创建下载脚本失败 ({}): {}", file.string(),
                  std::error_code(errno, std::generic_category()).message());
    }
  }
  // The path sits inside a single-quoted list item, hence the doubled quotes; `-NoExit` keeps the
  // new window open after the script ends.
  const std::string command =
      "Start-Process powershell -ArgumentList @('-NoExit','-ExecutionPolicy','Bypass','-File','" +
      doubled_quotes(path.string()) + "')";
  if (Status started = platform::start_hidden_powershell(
          {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", command});
      !started) {
    return fail("启动 PowerShell 失败: {}", started.error().text());
  }
  // The PowerShell start above is only recorded here; the terminal that really downloads is
  // this machine's shell on the twin script, its output in the terminal window's log.
  platform::SpawnRequest terminal;
  terminal.program = "/bin/sh";
  // The script is passed to the shell as an argument, so the file needs no execute permission.
  terminal.args = {shell_path.string()};
  if (auto opened = platform::open_terminal_window(std::move(terminal)); !opened) {
    return fail("启动 PowerShell 失败: {}", opened.error().text());
  }
  // Returned once the terminal is opened, not when the download ends, which is why the message
  // asks for a refresh. The script path given is the PowerShell one.
  return AudioRuntimeDownloadTerminalResult{
      std::string(artifact_id), runtime_dir.string(), found->target, path.string(),
      fmt::format("Opened terminal download for {}. Refresh Nuvra after the command finishes.",
                  artifact_id)};
}

}  // namespace nuvra::audio_runtime
