#include "domain/toolchain/tool_installers.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "domain/toolchain/environment_check.h"
#include "platform/powershell_window.h"
#include "runtime_payload/paths.h"
#include "storage/manager_audit_log.h"
#include "tool_launch/extended_path.h"
#include "tool_launch/task_scheduler_daemon.h"
#include "tool_launch/tool_runners.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::toolchain {

namespace fs = std::filesystem;
namespace is = install_settings;
using openclaw_install::InstallResult;

namespace {

constexpr std::string_view kNodeSourceDeb = "https://deb.nodesource.com/setup_22.x";
constexpr std::string_view kNodeSourceRpm = "https://rpm.nodesource.com/setup_22.x";
constexpr std::string_view kHomebrewInstaller =
    "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh";
constexpr std::string_view kNodeDist = "https://nodejs.org/dist";
constexpr std::string_view kNodeMirror = "https://npmmirror.com/mirrors/node";
constexpr std::string_view kGitLinux = "https://git-scm.com/download/linux";
constexpr std::string_view kGitMac = "https://git-scm.com/download/mac";
constexpr std::string_view kGitWindows = "https://git-scm.com/download/win";
constexpr std::string_view kGitMirror = "https://npmmirror.com/mirrors/git-for-windows/";
constexpr std::string_view kPythonDownloads = "https://www.python.org/downloads/";
constexpr std::string_view kPythonMac = "https://www.python.org/downloads/macos/";
constexpr std::string_view kPythonWindows = "https://www.python.org/downloads/windows/";

std::string host_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == url.npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != rest.npos) rest = rest.substr(at + 1);
  return ascii_lowercase(rest.substr(0, rest.find(':')));
}

// registry.npmmirror.com -> npmmirror.com
std::string base_domain(std::string host) {
  const std::size_t first = host.find('.');
  if (first != std::string::npos && host.find('.', first + 1) != std::string::npos) {
    return host.substr(first + 1);
  }
  return host;
}

bool prefers_mirror(const is::InstallSettings& settings) {
  if (settings.region_hint_mainland_china.value_or(false)) return true;
  const std::string url = ascii_lowercase(settings.registry_url);
  for (const std::string& needle : {base_domain(host_of(is::preset_registry_url("npmmirror"))),
                                    host_of(is::preset_registry_url("tencent")),
                                    host_of(is::preset_registry_url("tsinghua"))}) {
    if (!needle.empty() && url.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string unsupported_os_error(std::string_view os) {
  return fmt::format("不支持的操作系统: {}", os);
}

std::string with_manual_hint(std::string_view error, std::string_view page) {
  return fmt::format("{}\n请手动安装: {}", error, page);
}

InstallResult finish(std::string_view request_category, InstallResult result) {
  storage::append_manager_audit_line(
      fmt::format("{}.{}", request_category, result.success ? "success" : "failed"),
      result.message);
  return result;
}

std::string package_manager_script(std::string_view apt, std::string_view dnf, std::string_view yum,
                                   std::string_view pacman, std::string_view check) {
  return fmt::format(
      "if command -v apt-get &> /dev/null; then\n  {}\nelif command -v dnf &> /dev/null; then\n"
      "  {}\nelif command -v yum &> /dev/null; then\n  {}\nelif command -v pacman &> /dev/null; "
      "then\n  {}\nelse\n  echo \"unsupported-package-manager\"\n  exit 1\nfi\n{}\n",
      apt, dnf, yum, pacman, check);
}

InstallResult git_found_or(std::optional<std::string> version, std::string_view headline,
                           std::string output) {
  if (version) return {true, fmt::format("Git 安装成功: {}", *version), std::nullopt};
  return {false, std::string(headline), std::move(output)};
}

// A text inside a PowerShell double-quoted string: backticks escape ", $ and `, so a setting
// can never end the string or expand into a command. (The whole script's single quotes are
// doubled once more when it becomes a single-quoted argument.)
std::string ps_inner_double_quoted(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // PowerShell also ends a double-quoted string at U+201C..U+201E (E2 80 9C..9E).
    const bool curly = c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                       text[i + 2] >= '\x9C' && text[i + 2] <= '\x9E';
    if (c == '"' || c == '$' || c == '`' || curly) out.push_back('`');
    out.push_back(c);
  }
  return out;
}

// "scheme://user:password@host": a user part before the host of the address.
bool carries_credentials(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return rest.find('@') != std::string_view::npos;
}

std::string banner(std::string_view title) {
  return fmt::format(
      "Write-Host \"========================================\" -ForegroundColor Cyan\n"
      "Write-Host \"    {}\" -ForegroundColor White\n"
      "Write-Host \"========================================\" -ForegroundColor Cyan\n"
      "Write-Host \"\"\n",
      title);
}

// The hidden PowerShell that starts the visible window.
Status start_window(const std::string& command) {
  return platform::start_hidden_powershell(
      {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", command});
}

}  // namespace

std::string build_node_install_script(const is::InstallSettings& settings, bool interactive) {
  std::vector<std::string> roots;
  if (prefers_mirror(settings)) roots.emplace_back(kNodeMirror);
  roots.emplace_back(kNodeDist);
  std::string root_list;
  std::string root_lines;
  for (const std::string& root : roots) {
    if (!root_list.empty()) root_list += ", ";
    root_list += "'" + root + "'";
    root_lines += fmt::format("    Write-Host \"{}\" -ForegroundColor Green\n", root);
  }
  const std::string tail =
      interactive ? "Write-Host \"\"\nWrite-Host \"安装完成后请重启 Nuvra\" -ForegroundColor "
                    "Green\nRead-Host \"按回车键关闭此窗口\"\n"
                  : "";
  return fmt::format(
      R"ps($ErrorActionPreference = 'Stop'
[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12

function Get-NodeVersionText {{
    $v = (node --version 2>$null)
    if ($v) {{ return ($v | Out-String).Trim() }}
    return $null
}}
function Test-NodeInstalled {{ return -not [string]::IsNullOrWhiteSpace((Get-NodeVersionText)) }}
function Enable-InsecureTls {{
    try {{ [System.Net.ServicePointManager]::ServerCertificateValidationCallback = {{ $true }} }} catch {{ }}
}}
function Try-WingetInstall {{
    if (-not (Get-Command winget -ErrorAction SilentlyContinue)) {{ return $false }}
    Write-Host "正在使用 winget 安装 Node.js 22..." -ForegroundColor Yellow
    $output = & winget install --id OpenJS.NodeJS.LTS -e --accept-source-agreements --accept-package-agreements --disable-interactivity 2>&1
    $output | ForEach-Object {{ Write-Host $_ }}
    if ($LASTEXITCODE -eq 0 -and (Test-NodeInstalled)) {{ return $true }}
    if (($output | Out-String) -match 'source reset') {{
        Write-Host "检测到 winget 源异常，继续尝试镜像下载安装..." -ForegroundColor DarkYellow
    }} else {{
        Write-Host "winget 安装失败，继续尝试镜像下载安装..." -ForegroundColor DarkYellow
    }}
    return $false
}}
function Install-NodeFromMsiRoots($roots, $allowInsecure) {{
    if ($allowInsecure) {{ Enable-InsecureTls }}
    if ($env:PROCESSOR_ARCHITECTURE -eq 'ARM64' -or $env:PROCESSOR_ARCHITEW6432 -eq 'ARM64') {{
        $arch = 'arm64'; $fileKey = 'win-arm64-msi'
    }} elseif ([Environment]::Is64BitOperatingSystem) {{
        $arch = 'x64'; $fileKey = 'win-x64-msi'
    }} else {{
        $arch = 'x86'; $fileKey = 'win-x86-msi'
    }}
    $tempDir = Join-Path $env:TEMP 'Tessaroly\node-installer'
    New-Item -ItemType Directory -Force -Path $tempDir | Out-Null
    foreach ($root in $roots) {{
        try {{
            $normalizedRoot = $root.TrimEnd('/')
            Write-Host "尝试通过 $normalizedRoot 下载 Node.js 22..." -ForegroundColor Yellow
            $index = Invoke-RestMethod -Uri "$normalizedRoot/index.json"
            $release = $index | Where-Object {{ $_.version -like 'v22.*' -and $_.files -contains $fileKey }} | Select-Object -First 1
            if (-not $release) {{ throw "未找到适用于 $arch 的 Node.js 22 MSI" }}
            $version = $release.version
            $msi = Join-Path $tempDir "node-$version-$arch.msi"
            Invoke-WebRequest -Uri "$normalizedRoot/$version/node-$version-$arch.msi" -OutFile $msi
            $p = Start-Process msiexec.exe -ArgumentList "/i `"$msi`" /passive /norestart" -Wait -PassThru
            if ($p.ExitCode -ne 0) {{ throw "msiexec exit code: $($p.ExitCode)" }}
            if (Test-NodeInstalled) {{ return $true }}
        }} catch {{
            Write-Host "从 $root 安装失败: $($_.Exception.Message)" -ForegroundColor DarkYellow
        }}
    }}
    return $false
}}

$strictSsl = ${}
$downloadRoots = @({})
$allowInsecureTls = -not $strictSsl

if (Test-NodeInstalled) {{
    Write-Host "Node.js 已安装: $(Get-NodeVersionText)" -ForegroundColor Green
{}    exit 0
}}
$installed = Try-WingetInstall
if (-not $installed) {{ $installed = Install-NodeFromMsiRoots $downloadRoots $allowInsecureTls }}
if ($installed -and (Test-NodeInstalled)) {{
    Write-Host "Node.js 安装成功: $(Get-NodeVersionText)" -ForegroundColor Green
{}    exit 0
}}
Write-Host ""
Write-Host "Node.js 自动安装失败。" -ForegroundColor Red
Write-Host "可手动尝试以下命令修复 winget 源:" -ForegroundColor Yellow
Write-Host "winget source reset --force" -ForegroundColor Green
Write-Host "也可以手动下载 Node.js 22 安装包:" -ForegroundColor Yellow
{}{}exit 1
)ps",
      settings.strict_ssl ? "true" : "false", root_list, tail, tail, root_lines, tail);
}

std::optional<std::string> find_git_in_default_locations(std::optional<std::string> version) {
  if (version) return version;
  const fs::path pf = tool_launch::program_files_dir();
  for (const fs::path& git : {pf / "Git" / "bin" / "git.exe",
                              fs::path(pf.string() + " (x86)") / "Git" / "bin" / "git.exe"}) {
    if (auto out = tool_launch::run_tool_capture_output(git.string(), {"--version"})) {
      return std::string(trim(*out));
    }
  }
  return std::nullopt;
}

InstallResult install_git(std::string_view os) {
  NUVRA_LOG_INFO(kBlockingLogTarget, "[安装Git] 开始安装 Git...");
  storage::append_manager_audit_line("installer.install_git.request", "request=install_git");
  const auto result = [&]() -> InstallResult {
    if (os == "linux" || os == "macos") {
      if (auto v = detect_git_version())
        return {true, fmt::format("Git 已安装: {}", *v), std::nullopt};
      const std::string script =
          os == "linux"
              ? package_manager_script("sudo apt-get update && sudo apt-get install -y git",
                                       "sudo dnf install -y git", "sudo yum install -y git",
                                       "sudo pacman -S --noconfirm git", "git --version")
              : "brew install git && git --version";
      auto run = tool_launch::run_bash_script(script);
      if (run) return {true, fmt::format("Git 安装成功: {}", *run), std::nullopt};
      return {false, "Git 安装失败",
              with_manual_hint(run.error().text(), os == "linux" ? kGitLinux : kGitMac)};
    }
    if (os != "windows") return {false, "不支持的操作系统", unsupported_os_error(os)};
    if (auto v = detect_git_version())
      return {true, fmt::format("Git 已安装: {}", *v), std::nullopt};
    if (auto winget = tool_launch::run_tool_capture_output(
            "winget", {"install", "--id", "Git.Git", "-e", "--accept-package-agreements",
                       "--accept-source-agreements", "--disable-interactivity"})) {
      return git_found_or(find_git_in_default_locations(detect_git_version()),
                          "Git 安装命令执行完成，但未检测到 git", *winget);
    }
    if (auto choco = tool_launch::run_tool_capture_output("choco", {"install", "git", "-y"})) {
      return git_found_or(find_git_in_default_locations(detect_git_version()),
                          "choco 安装执行完成，但未检测到 git", *choco);
    }
    return {false, "自动安装 Git 失败",
            fmt::format("请手动安装 Git 后重试。\n国内镜像: {}\n官方下载: {}", kGitMirror,
                        kGitWindows)};
  }();
  return finish("installer.install_git", result);
}

InstallResult install_nodejs(std::string_view os) {
  const std::string_view t = kBlockingLogTarget;
  NUVRA_LOG_INFO(t, "[安装Node.js] 开始安装 Node.js...");
  storage::append_manager_audit_line("installer.install_node.request", "request=install_nodejs");
  NUVRA_LOG_INFO(t, "[安装Node.js] 检测到操作系统: {}", os);
  const auto result = [&]() -> InstallResult {
    if (os == "linux" || os == "macos") {
      std::string script;
      if (os == "linux") {
        NUVRA_LOG_INFO(t, "[安装Node.js] 使用 Linux 安装方式...");
        script = fmt::format(
            "if command -v apt-get &> /dev/null; then\n  echo \"检测到 apt，使用 NodeSource "
            "仓库...\"\n"
            "  curl -fsSL {0} | sudo -E bash -\n  sudo apt-get install -y nodejs\n"
            "elif command -v dnf &> /dev/null; then\n  echo \"检测到 dnf，使用 NodeSource "
            "仓库...\"\n"
            "  curl -fsSL {1} | sudo bash -\n  sudo dnf install -y nodejs\n"
            "elif command -v yum &> /dev/null; then\n  echo \"检测到 yum，使用 NodeSource "
            "仓库...\"\n"
            "  curl -fsSL {1} | sudo bash -\n  sudo yum install -y nodejs\n"
            "elif command -v pacman &> /dev/null; then\n  echo \"检测到 pacman...\"\n"
            "  sudo pacman -S nodejs npm --noconfirm\nelse\n  echo \"无法检测到支持的包管理器\"\n"
            "  exit 1\nfi\nnode --version\n",
            kNodeSourceDeb, kNodeSourceRpm);
      } else {
        NUVRA_LOG_INFO(t, "[安装Node.js] 使用 macOS 安装方式 (Homebrew)...");
        script = fmt::format(
            "if ! command -v brew &> /dev/null; then\n  echo \"安装 Homebrew...\"\n"
            "  /bin/bash -c \"$(curl -fsSL {})\"\n  if [ -x /opt/homebrew/bin/brew ]; then\n"
            "    eval \"$(/opt/homebrew/bin/brew shellenv)\"\n  else\n"
            "    eval \"$(/usr/local/bin/brew shellenv)\"\n  fi\nfi\necho \"安装 Node.js 22...\"\n"
            "brew install node@22\nbrew link --overwrite node@22\nnode --version\n",
            kHomebrewInstaller);
      }
      auto run = tool_launch::run_bash_script(script);
      if (run) return {true, fmt::format("Node.js 安装成功！{}", *run), std::nullopt};
      return {false, "Node.js 安装失败", run.error().text()};
    }
    if (os != "windows") {
      NUVRA_LOG_ERROR(t, "[安装Node.js] 不支持的操作系统: {}", os);
      return {false, "不支持的操作系统", unsupported_os_error(os)};
    }
    NUVRA_LOG_INFO(t, "[安装Node.js] 使用 Windows 安装方式...");
    const is::InstallSettings settings = is::load_install_settings();
    is::apply_install_proxy_env(settings);
    auto run = tool_launch::run_powershell_script(build_node_install_script(settings, false));
    if (!run) return {false, "Node.js 安装失败", run.error().text()};
    if (detect_node_version()) {
      return {true, "Node.js 安装成功！请重启应用以使环境变量生效。", std::nullopt};
    }
    return {false, "安装后需要重启应用", *run};
  }();
  if (result.success) {
    NUVRA_LOG_INFO(t, "[安装Node.js] ✓ 安装成功");
  } else {
    NUVRA_LOG_WARN(t, "[安装Node.js] ✗ 安装失败: {}", result.message);
  }
  return finish("installer.install_node", result);
}

InstallResult install_python(std::string_view os) {
  NUVRA_LOG_INFO(kBlockingLogTarget, "[安装Python] 开始安装 Python...");
  storage::append_manager_audit_line("installer.install_python.request", "request=install_python");
  const auto result = [&]() -> InstallResult {
    if (os != "linux" && os != "macos" && os != "windows") {
      return {false, "不支持的操作系统", unsupported_os_error(os)};
    }
    if (auto v = detect_python_version()) {
      return {true, fmt::format("Python 已安装: {}", *v), std::nullopt};
    }
    if (os == "windows") {
      auto winget = tool_launch::run_tool_capture_output(
          "winget", {"install", "--id", "Python.Python.3.12", "-e", "--accept-package-agreements",
                     "--accept-source-agreements", "--disable-interactivity"});
      if (!winget) {
        return {false, "Python 安装失败", with_manual_hint(winget.error().text(), kPythonWindows)};
      }
      if (auto v = detect_python_version()) {
        return {true, fmt::format("Python 安装成功: {}", *v), std::nullopt};
      }
      return {false, "Python 安装命令执行完成，但未检测到 python", *winget};
    }
    const std::string script =
        os == "linux" ? package_manager_script(
                            "sudo apt-get update && sudo apt-get install -y python3 python3-pip",
                            "sudo dnf install -y python3 python3-pip",
                            "sudo yum install -y python3 python3-pip",
                            "sudo pacman -S --noconfirm python python-pip", "python3 --version")
                      : "brew install python@3.12 && python3 --version";
    auto run = tool_launch::run_bash_script(script);
    if (run) return {true, fmt::format("Python 安装成功: {}", *run), std::nullopt};
    return {false, "Python 安装失败",
            with_manual_hint(run.error().text(), os == "linux" ? kPythonDownloads : kPythonMac)};
  }();
  return finish("installer.install_python", result);
}

Result<std::string> open_install_terminal(std::string_view install_type) {
  if (install_type == "git") {
    const std::string script =
        banner("Git 安装向导") +
        fmt::format(
            "if (Get-Command winget -ErrorAction SilentlyContinue) {{\n"
            "  Write-Host \"尝试通过 winget 安装 Git...\" -ForegroundColor Yellow\n"
            "  winget install --id Git.Git -e --accept-source-agreements "
            "--accept-package-agreements "
            "--disable-interactivity\n}}\n"
            "if (-not (Get-Command git -ErrorAction SilentlyContinue)) {{\n"
            "  Write-Host \"自动安装未完成，请使用镜像或官方下载。\" -ForegroundColor Yellow\n"
            "  Write-Host \"国内镜像: {0}\" -ForegroundColor Green\n"
            "  Write-Host \"官方下载: {1}\" -ForegroundColor Green\n"
            "  Start-Process \"{0}\"\n}}\n"
            "Write-Host \"\"\ngit --version\nRead-Host \"按回车键关闭此窗口\"\n",
            kGitMirror, kGitWindows);
    NUVRA_TRY(start_window("Start-Process powershell -ArgumentList '-NoExit', '-Command', " +
                           tool_launch::powershell_single_quote(script) + " -Verb RunAs"));
    return std::string("已打开 Git 安装终端");
  }
  if (install_type == "nodejs") {
    const is::InstallSettings settings = is::load_install_settings();
    is::apply_install_proxy_env(settings);
    const std::string script =
        banner("Node.js 安装向导") + build_node_install_script(settings, true);
    std::error_code ec;
    const fs::path path = fs::temp_directory_path(ec) / "openclaw_install_nodejs.ps1";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << script;
    out.close();
    if (!out) {
      return fail("创建 Node.js 安装脚本失败: {}",
                  std::error_code(errno, std::generic_category()).message());
    }
    NUVRA_TRY(start_window(
        "Start-Process powershell -Verb RunAs -ArgumentList '-NoExit', '-ExecutionPolicy', "
        "'Bypass', '-File', " +
        tool_launch::powershell_single_quote(path.string())));
    return std::string("已打开安装终端");
  }
  if (install_type == "openclaw") {
    const fs::path runtime_dir = runtime_payload::gateway_runtime_dir();
    const fs::path command = runtime_payload::bundled_openclaw_cmd();
    const is::InstallSettings settings = is::load_install_settings();
    is::apply_install_proxy_env(settings);
    const std::string offline(trim(settings.offline_package_path.value_or("")));
    const std::string package =
        offline.empty() ? std::string(trim(settings.package_name)) : offline;
    std::string extra;
    const auto add = [&](std::string_view flag, std::string_view value) {
      const std::string_view v = trim(value);
      if (!v.empty()) extra += fmt::format(" {} \"{}\"", flag, ps_inner_double_quoted(v));
    };
    add("--registry", settings.registry_url);
    // A proxy that carries a user and password is named through the variable the window
    // inherits (set just above): the password never stands in a command line others can list.
    const auto add_proxy = [&](std::string_view flag, const std::optional<std::string>& value,
                               std::string_view variable) {
      if (!value) return;
      const std::string_view v = trim(*value);
      if (v.empty()) return;
      if (carries_credentials(v)) {
        extra += fmt::format(" {} \"$env:{}\"", flag, variable);
      } else {
        extra += fmt::format(" {} \"{}\"", flag, ps_inner_double_quoted(v));
      }
    };
    add_proxy("--proxy", settings.proxy, "HTTP_PROXY");
    add_proxy("--https-proxy", settings.https_proxy, "HTTPS_PROXY");
    add_proxy("--noproxy", settings.no_proxy, "NO_PROXY");
    if (!settings.strict_ssl) extra += " --strict-ssl=false";
    const std::string script =
        banner("OpenClaw 安装向导") +
        fmt::format("$runtimeDir = \"{}\"\n$openclawCmd = \"{}\"\n",
                    ps_inner_double_quoted(runtime_dir.string()),
                    ps_inner_double_quoted(command.string())) +
        "Write-Host \"正在安装 OpenClaw（应用内）...\" -ForegroundColor Yellow\n" +
        fmt::format("npm install --prefix \"$runtimeDir\" \"{}\" --unsafe-perm{}\n",
                    ps_inner_double_quoted(package), extra) +
        "Write-Host \"\"\nWrite-Host \"初始化配置...\"\n"
        "if (Test-Path $openclawCmd) { & $openclawCmd config set gateway.mode local }\n"
        "Write-Host \"\"\nWrite-Host \"安装完成！\" -ForegroundColor Green\n"
        "if (Test-Path $openclawCmd) { & $openclawCmd --version } else { Write-Host "
        "\"未找到应用内 openclaw，可执行文件生成失败\" -ForegroundColor Red }\n"
        "Write-Host \"\"\nRead-Host \"按回车键关闭此窗口\"\n";
    NUVRA_TRY(start_window("Start-Process powershell -ArgumentList '-NoExit', '-Command', " +
                           tool_launch::powershell_single_quote(script)));
    return std::string("已打开安装终端");
  }
  return fail("未知的安装类型: {}", install_type);
}

}  // namespace nuvra::domain::toolchain
