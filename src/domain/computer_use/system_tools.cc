// Tool probes through the one process spawner, with the augmented search path.
#include "domain/computer_use/system_tools.h"

#include <cstdlib>
#include <vector>

#include <boost/json.hpp>

#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/known_folders.h"
#include "utils/text.h"

namespace nuvra::domain::computer_use {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Answers questions about host tools by running small child processes, and builds the command
// specifications and install advice around them. A probe goes through run_probe_command, which
// puts the augmented PATH on the request, runs it and reduces each failure to an empty optional;
// probe_system_tool combines up to three such runs into one JSON record. The platform is a
// parameter throughout, so one build can produce the answers for each system. Apart from the
// probes, the search path and the desktop verb, results depend on the arguments alone.
std::vector<std::string> leading_entries(HostPlatform platform) {
  switch (platform) {
    case HostPlatform::kMacos:
      return platform::tool_search_folders(
          {"/usr/local/go/bin", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"});
    case HostPlatform::kLinux:
      return platform::tool_search_folders(
          {"/usr/local/go/bin", "/usr/local/bin", "/usr/bin", "/bin"});
    // Windows and unsupported hosts get no leading folders, so their PATH is built from the
    // inherited entries alone.
    default:
      return {};
  }
}

std::vector<std::string> split_entries(HostPlatform platform, std::string_view value) {
  std::vector<std::string> out;
  const char separator = platform == HostPlatform::kWindows ? ';' : ':';
  std::size_t start = 0;
  // The bound includes value.size() so that a separator at the very end gives one last empty
  // entry, which is then dropped: "/bin:/opt/x:" yields "/bin" and "/opt/x". An empty value makes
  // one pass and yields nothing.
  while (start <= value.size()) {
    const std::size_t end = value.find(separator, start);
    const std::string_view entry =
        value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Windows drops quotes around an entry; empty entries are no folder on either.
    std::string text(entry);
    // Quotes go before the empty test, so an entry of nothing but quotes is dropped too.
    if (platform == HostPlatform::kWindows) std::erase(text, '"');
    if (!text.empty()) out.push_back(std::move(text));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Equal as paths: by their components, so a trailing separator, a doubled one or a "./"
// inside the path changes nothing.
bool same_path(const fs::path& a, const fs::path& b) {
  const auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& part : p) {
      // A trailing separator shows up as an empty last component. A "." is skipped only after
      // another component, so "/opt/./x" equals "/opt/x" while "./x" and "x" stay different.
      if (part.empty() || (part == "." && !out.empty())) continue;
      out.push_back(part);
    }
    return out;
  };
  return parts(a) == parts(b);
}

std::string first_line(std::string_view text) {
  // Without a newline, find returns npos and substr keeps the whole text.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(truncate_chars(line, 180));
}

}  // namespace

std::string_view host_platform_text(HostPlatform platform) {
  switch (platform) {
    case HostPlatform::kMacos:
      return "macos";
    case HostPlatform::kLinux:
      return "linux";
    case HostPlatform::kWindows:
      return "windows";
    case HostPlatform::kUnsupported:
      return "unsupported";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "unsupported";
}

HostPlatform host_platform() { return HostPlatform::kLinux; }

void apply_tool_search_path(HostPlatform platform, platform::SpawnRequest& command) {
  std::vector<std::string> entries = leading_entries(platform);
  // Reads this process's own PATH, not one already in command.env, which the assignment at the end
  // replaces.
  if (const char* inherited = std::getenv("PATH"); inherited != nullptr) {
    for (std::string& e : split_entries(platform, inherited)) entries.push_back(std::move(e));
  }
  std::vector<std::string> collapsed;
  for (std::string& e : entries) {
    // Only neighbours collapse, and the first spelling stays: "/opt/x:/opt/x/" becomes "/opt/x". A
    // folder that returns later is kept, so the search order does not change.
    if (!collapsed.empty() && same_path(collapsed.back(), e)) continue;
    collapsed.push_back(std::move(e));
  }
  const bool windows = platform == HostPlatform::kWindows;
  std::string joined;
  // Splitting has already taken the separator out of inherited entries, and quotes on Windows, so
  // only a leading folder can stop the join. Nothing has been written to the command by then.
  for (const std::string& e : collapsed) {
    // An entry the list form cannot hold leaves the inherited environment as it is.
    if (e.find(windows ? '"' : ':') != std::string::npos) return;
    if (!joined.empty()) joined += windows ? ';' : ':';
    joined += e;
  }
  // Set even when the list is empty: on Windows with no inherited PATH the child gets an empty
  // one.
  command.env["PATH"] = joined;
}

std::optional<std::string> run_probe_command(HostPlatform platform, std::string_view program,
                                             std::string_view argument) {
  platform::SpawnRequest request;
  if (platform == HostPlatform::kWindows) {
    request.program = std::string(program);
    request.args = {std::string(argument)};
  } else {
    // env has a fixed path and looks the program up in the PATH set below. A program it cannot
    // find makes env exit with a failure status, which ends as an empty result here.
    request.program = "/usr/bin/env";
    request.args = {std::string(program), std::string(argument)};
  }
  request.creation_flags = platform::kCreateNoWindow;
  apply_tool_search_path(platform, request);
  auto run = platform::run_captured(request, std::nullopt);
  if (!run || !run->status.success()) return std::nullopt;
  // Standard output alone counts, so a tool that prints its version to standard error looks as if
  // it printed nothing.
  const std::string text(trim(utf8_lossy(run->out)));
  if (text.empty()) return std::nullopt;
  return text;
}

bj::object probe_system_tool(HostPlatform platform, std::string_view name) {
  const std::string_view lookup = platform == HostPlatform::kWindows ? "where.exe" : "which";
  const std::optional<std::string> located = run_probe_command(platform, lookup, name);
  if (!located) {
    return bj::object{
        {"name", name}, {"installed", false}, {"pathLabel", nullptr}, {"version", nullptr}};
  }
  // Runs the tool itself, so this comes after the lookup has found it. "-v" is tried when
  // "--version" fails or prints nothing; if both do, the tool is still reported as installed, with
  // a null version.
  std::optional<std::string> version = run_probe_command(platform, name, "--version");
  if (!version) version = run_probe_command(platform, name, "-v");
  std::string label = *located;
  // The profile known folder on Windows, the home directory elsewhere.
  std::string home;
  if (platform == HostPlatform::kWindows) {
    if (auto profile = platform::known_folders().profile()) home = profile->string();
  } else if (const char* value = std::getenv("HOME"); value != nullptr) {
    home = value;
  }
  // With a home of "/home/u", "/home/u/bin/go" becomes "~/bin/go". The empty test is needed
  // because every text starts with an empty one, which would put "~" in front of each label.
  if (!home.empty() && label.starts_with(home)) label.replace(0, home.size(), "~");
  return bj::object{{"name", name},
                    {"installed", true},
                    {"pathLabel", label},
                    {"version", version ? bj::value(first_line(*version)) : bj::value(nullptr)}};
}

bj::object tool_install_route(HostPlatform platform, std::string_view name, bool installed) {
  // The policy is a JSON value rather than text so that a route without one can carry null.
  const auto route = [](std::string_view kind, std::string_view label, bj::value policy,
                        std::string_view reason) {
    return bj::object{{"kind", kind}, {"label", label}, {"policyId", policy}, {"reason", reason}};
  };
  // Decided before the platform, so an installed tool gets this route even on an unsupported host.
  if (installed) {
    return route("none", "Already installed", nullptr, "The tool is already available on PATH.");
  }
  // Only macOS looks at the tool's name; the other platforms give one answer for all tools.
  switch (platform) {
    case HostPlatform::kMacos:
      if (name == "git") {
        return route("system_prompt", "Install Apple's command line developer tools",
                     "manual:xcode-select-install",
                     "macOS usually provides git through Command Line Tools. Nuvra should ask "
                     "before opening the system installer.");
      }
      if (name == "brew") {
        return route("manual_download", "Install Homebrew from the official site",
                     "manual:homebrew-install",
                     "Nuvra does not run Homebrew bootstrap scripts automatically.");
      }
      return route("homebrew_candidate", "Install with Homebrew after confirmation",
                   "nuvra.system.homebrew.install",
                   "Nuvra can run a fixed Homebrew install command only after approval.");
    case HostPlatform::kLinux: {
      bj::object o = route("linux_package_manager_plan", "Plan Linux package manager install",
                           "manual:linux-package-manager-install",
                           "Nuvra can identify apt/dnf/pacman options, but Linux package "
                           "installation is plan-only until a platform-specific approved policy "
                           "is added.");
      // A fixed list: nothing here checks which package managers the host has.
      o["packageManagers"] = bj::array{"apt", "dnf", "pacman"};
      return o;
    }
    case HostPlatform::kWindows:
      return route("winget_plan", "Plan Windows package install", "manual:winget-install",
                   "Nuvra can inspect winget availability, but Windows package installation is "
                   "plan-only until a platform-specific approved policy is added.");
    case HostPlatform::kUnsupported:
      break;
  }
  return route("manual_install", "Install manually", nullptr,
               "This platform is not yet supported by Nuvra Command/System install policies.");
}

SystemCommandSpec system_command_spec(HostPlatform platform, std::string_view program,
                                      const std::vector<std::string>& arguments) {
  if (platform == HostPlatform::kWindows) return {fs::path(program), arguments};
  // The program moves into the arguments: "go" with {"test"} becomes /usr/bin/env with {"go",
  // "test"}. Windows starts the program directly.
  std::vector<std::string> args{std::string(program)};
  args.insert(args.end(), arguments.begin(), arguments.end());
  return {"/usr/bin/env", std::move(args)};
}

SystemCommandSpec desktop_system_verb_spec(HostPlatform platform, std::string_view verb) {
  const std::string argument = "nuvra-system-" + std::string(verb);
  // Outside Windows the verb word is itself the program that env looks up, not an argument to this
  // executable.
  if (platform != HostPlatform::kWindows) return {"/usr/bin/env", {argument}};
  auto exe = platform::current_executable_path();
  // The fixed path is used only when the running executable's own path cannot be determined.
  return {exe ? *exe : fs::path("C:\\Nuvra\\nuvra-desktop.exe"), {argument}};
}

SystemCommandSpec system_command_for_argv(HostPlatform platform,
                                          const std::vector<std::string>& argv) {
  if (argv.empty()) return desktop_system_verb_spec(platform, "empty");
  // front() and begin() + 1 need at least one word, which the line above ensures. A single word
  // gives an empty argument list.
  return system_command_spec(platform, argv.front(), {argv.begin() + 1, argv.end()});
}

bj::array protected_folder_records(
    const std::vector<std::pair<std::string, std::string>>& folders) {
  bj::array out;
  // Keeps the order of the input and any repeated folders; the category becomes the reason
  // unchanged.
  for (const auto& [folder, category] : folders) {
    out.push_back(bj::object{{"label", folder},
                             {"risk", "dangerous_blocked"},
                             {"reason", category},
                             {"executionSupported", false}});
  }
  return out;
}

}  // namespace nuvra::domain::computer_use
