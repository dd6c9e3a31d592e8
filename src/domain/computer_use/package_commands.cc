// Package script, dependency, Go and Cargo command builders of the command policies.
#include "domain/computer_use/package_commands.h"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <boost/json.hpp>

#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::computer_use {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected(std::string(code));
}

// Looks at the entry itself without following a symbolic link, so a link whose target is gone
// still counts as present. An error other than absence, such as a folder that can't be searched,
// counts as not present.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Reads and parses the file anew on each call. A file that can't be opened and one that fails
// while being read give the same code; only text that doesn't parse is reported as invalid.
PolicyArgument<bj::value> read_package_manifest(const fs::path& cwd) {
  std::ifstream in(cwd / "package.json", std::ios::binary);
  if (!in) return refuse("package_manifest_missing");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return refuse("package_manifest_missing");
  auto document = json::parse(text.str());
  if (!document) return refuse("package_manifest_invalid");
  return std::move(*document);
}

// The returned pointer leads into the manifest, which must outlive it. Null covers a manifest that
// is not an object, a missing "scripts" key and a "scripts" value that is not an object, such as
// an array.
const bj::object* scripts_of(const bj::value& manifest) {
  const auto* object = manifest.if_object();
  const auto* scripts = object ? object->if_contains("scripts") : nullptr;
  return scripts ? scripts->if_object() : nullptr;
}

// Accepts the null that scripts_of may return. The view points into the manifest's own string, so
// it is valid only while that value lives unchanged. A script whose value is not a string, such as
// 7, is treated like a missing one.
std::optional<std::string_view> script_text(const bj::object* scripts, std::string_view name) {
  const auto* entry = scripts ? scripts->if_contains(name) : nullptr;
  if (!entry || !entry->is_string()) return std::nullopt;
  return std::string_view(entry->get_string());
}

// Works on whole UTF-8 scalars, so wide spaces such as U+3000 separate words too, while other
// characters are copied byte for byte. Runs of white space yield no empty words, and blank text
// yields an empty list.
std::vector<std::string> split_unicode_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // Moves i past the scalar it reads, so start to i is exactly that scalar's bytes.
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is gathered.
      word.clear();
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The name must start with a letter or underscore and go on with letters, digits or underscores.
// "_X1=2" and "A=" pass; "1A=2", "=x" and a word without "=" don't. What follows the first "=" is
// not examined.
bool is_environment_assignment(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (!is_ascii_alpha(word[0]) && word[0] != '_') return false;
  for (char c : word.substr(1, eq - 1)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

// Programs that check_script_dependencies accepts by name, without looking for them in
// node_modules/.bin.
constexpr std::array<std::string_view, 18> kProgramsWithoutCheck = {
    "cd",   "sh",   "bun",  "npm",  "npx",  "zsh",   "bash",   "deno",   "echo",
    "node", "pnpm", "test", "true", "yarn", "false", "printf", "python", "python3"};

}  // namespace

// The order of the pairs is the priority: a folder holding both yarn.lock and bun.lock gives
// "yarn". npm is the answer when none of these files is there, so package-lock.json needs no
// entry.
std::string detect_package_manager(const fs::path& cwd) {
  for (auto [file, manager] : {std::pair{"pnpm-lock.yaml", "pnpm"}, std::pair{"yarn.lock", "yarn"},
                               std::pair{"bun.lock", "bun"}, std::pair{"bun.lockb", "bun"}}) {
    if (entry_exists(cwd / file)) return manager;
  }
  return "npm";
}

PolicyCheck require_package_manifest(const fs::path& cwd) {
  return require_manifest_file(cwd, "package.json", "package_manifest_missing");
}

PolicyArgument<std::string> select_package_script(const fs::path& cwd, const bj::value& args,
                                                  const std::vector<std::string>& allowed) {
  auto manifest = read_package_manifest(cwd);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const bj::object* scripts = scripts_of(*manifest);
  if (!scripts) return refuse("package_scripts_missing");
  const auto* object = args.if_object();
  const auto* requested = object ? object->if_contains("script") : nullptr;
  // A missing, non-string or blank "script" counts as no request and falls through to the search
  // of the allowed names.
  if (requested && requested->is_string() && !is_blank(requested->get_string())) {
    std::string script(trim(std::string_view(requested->get_string())));
    // The name's form is checked before the allowed list, so "a/b" is reported as an invalid name
    // and not as a script the policy forbids.
    if (auto name = check_policy_name(script, "script_name"); !name) {
      return std::unexpected(std::move(name.error()));
    }
    if (std::find(allowed.begin(), allowed.end(), script) == allowed.end()) {
      return refuse("script_not_allowed_for_policy");
    }
    if (!scripts->contains(script)) return refuse("script_missing_in_manifest");
    return script;
  }
  // The order of the allowed list decides, not the order in the manifest: with "test" and
  // "test:unit" allowed and only the latter defined, "test:unit" is returned.
  for (const std::string& name : allowed) {
    if (scripts->contains(name)) return name;
  }
  return refuse("script_missing_in_manifest");
}

PolicyCheck check_project_build_script(const fs::path& cwd, std::string_view script) {
  // Refused before the manifest is read, so another script name gives this code even where there
  // is no package.json.
  if (script != "build") return refuse("project_build_mode_script_mismatch");
  auto manifest = read_package_manifest(cwd);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto build = script_text(scripts_of(*manifest), "build");
  // The space after the prefix is what keeps "next builder" out while letting "next build
  // --no-lint" through.
  if (!build || !(*build == "next build" || build->starts_with("next build "))) {
    return refuse("project_build_mode_not_allowed");
  }
  return {};
}

// Only the first word that is not an environment assignment is checked. For "NODE_ENV=production
// vite build" that is "vite"; programs later in the line, for example after "&&", are not looked
// at.
PolicyCheck check_script_dependencies(const fs::path& cwd, std::string_view script) {
  auto manifest = read_package_manifest(cwd);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto text = script_text(scripts_of(*manifest), script);
  if (!text) return refuse("script_missing_in_manifest");
  std::string program;
  for (std::string& word : split_unicode_white_space(*text)) {
    if (is_environment_assignment(word)) continue;
    program = std::move(word);
    break;
  }
  // Quotes are stripped from both ends, so a script starting with "tsc" in quotes is looked up as
  // plain tsc. The view refers to program, which must stay unchanged while name is in use.
  std::string_view name = program;
  while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
  // An empty name means the script was blank or held nothing but assignments, so there is no
  // program to look up. A leading dot or slash marks a path such as ./run.sh, which would not be
  // found in .bin.
  if (name.empty() || name.starts_with('.') || name.starts_with('/') ||
      std::find(kProgramsWithoutCheck.begin(), kProgramsWithoutCheck.end(), name) !=
          kProgramsWithoutCheck.end()) {
    return {};
  }
  if (!entry_exists(cwd / "node_modules" / ".bin" / name)) return refuse("dependencies_missing");
  return {};
}

// The place of the selector differs by manager: pnpm, npm and yarn take it before "run", bun after
// it. A manager outside these four is run as npm without the selector, so "deno" with "web" gives
// npm run test.
std::vector<std::string> run_script_command(std::string_view manager, std::string_view script,
                                            const std::optional<std::string>& selector,
                                            const std::optional<std::string>& extra) {
  const std::string s(script);
  std::vector<std::string> argv;
  if (manager == "pnpm") {
    argv = selector ? std::vector<std::string>{"pnpm", "--filter", *selector, "run", s}
                    : std::vector<std::string>{"pnpm", "run", s};
  } else if (manager == "yarn") {
    argv = selector ? std::vector<std::string>{"yarn", "workspace", *selector, "run", s}
                    : std::vector<std::string>{"yarn", "run", s};
  } else if (manager == "npm") {
    argv = selector ? std::vector<std::string>{"npm", "--workspace", *selector, "run", s}
                    : std::vector<std::string>{"npm", "run", s};
  } else if (manager == "bun") {
    argv = selector ? std::vector<std::string>{"bun", "run", "--filter", *selector, s}
                    : std::vector<std::string>{"bun", "run", s};
  } else {
    argv = {"npm", "run", s};
  }
  // The other managers get "--" first so that the extra word reaches the script and is not read as
  // their own option. The word is added as one argument and never split.
  if (extra) {
    // yarn hands trailing words to the script itself.
    if (manager != "yarn") argv.emplace_back("--");
    argv.push_back(*extra);
  }
  return argv;
}

std::vector<std::string> add_dependency_command(std::string_view manager,
                                                std::string_view package) {
  const std::string p(package);
  if (manager == "bun" || manager == "pnpm" || manager == "yarn") {
    return {std::string(manager), "add", p};
  }
  return {"npm", "install", p};
}

// npm ci installs exactly what the lockfile records and fails without one, so it is chosen only
// when package-lock.json is a regular file. If that can't be determined, the error code overload
// returns false and plain npm install is used.
std::vector<std::string> install_dependencies_command(std::string_view manager,
                                                      const fs::path& cwd) {
  std::error_code ec;
  if (manager == "bun") return {"bun", "install", "--frozen-lockfile"};
  if (manager == "npm" && fs::is_regular_file(cwd / "package-lock.json", ec)) {
    return {"npm", "ci", "--prefer-offline", "--no-audit", "--no-fund"};
  }
  if (manager == "pnpm") return {"pnpm", "install"};
  if (manager == "yarn") return {"yarn", "install"};
  return {"npm", "install"};
}

PolicyArgument<PlatformCommand> go_command(HostPlatform platform, const fs::path& cwd,
                                           const bj::value& args, std::string_view subcommand) {
  if (auto manifest = require_manifest_file(cwd, "go.mod", "go_manifest_missing"); !manifest) {
    return std::unexpected(std::move(manifest.error()));
  }
  std::string pattern = "./...";
  // When no usable "package" is given, the pattern stays "./...", which means every package below
  // cwd.
  if (auto given = required_policy_text(args, "package", "package")) pattern = std::move(*given);
  const fs::path as_path(pattern);
  // A leading "-" would be read by go as a flag. Requiring "." or a "./" prefix keeps the pattern
  // a local folder, since go takes a bare "cmd/x" as an import path; "./a/../b" has the prefix but
  // is stopped by the parent component check.
  if (pattern.size() > 320 || pattern.starts_with('-') || has_forbidden_policy_control(pattern) ||
      pattern.find_first_of("\\ ") != std::string::npos || as_path.is_absolute() ||
      has_parent_component(as_path) || !(pattern == "." || pattern.starts_with("./"))) {
    return refuse("go_package_pattern_invalid");
  }
  return system_command_for_argv(platform, {"go", std::string(subcommand), pattern});
}

PolicyArgument<PlatformCommand> cargo_command(HostPlatform platform, const fs::path& cwd,
                                              const bj::value& args, std::string_view subcommand,
                                              const std::vector<std::string>& extra) {
  if (auto manifest = require_manifest_file(cwd, "Cargo.toml", "cargo_manifest_missing");
      !manifest) {
    return std::unexpected(std::move(manifest.error()));
  }
  std::vector<std::string> argv{"cargo", std::string(subcommand)};
  if (auto package = required_policy_text(args, "package", "package")) {
    const std::string_view p = *package;
    // ".." has to be refused separately because single dots are among the permitted characters:
    // "my_crate-2" passes and "a..b" does not.
    if (p.size() > 160 || p.starts_with('-') || p.find("..") != std::string_view::npos ||
        !only_policy_chars(p, "._-")) {
      return refuse("package_selector_invalid");
    }
    argv.emplace_back("--package");
    argv.push_back(std::move(*package));
  }
  // The caller's extra arguments go last, after the package selector, in the order given.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return system_command_for_argv(platform, argv);
}

// Option and path characters need no quoting, so "--out=dist/a.js:1" is returned unchanged, while
// "$(rm)" is quoted to stop a shell from expanding it.
std::string shell_quote_argument(std::string_view text) {
  if (only_policy_chars(text, "-_./:=")) return std::string(text);
  return shell_single_quoted(text);
}

}  // namespace nuvra::domain::computer_use
