#include "domain/company/workspace_content.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "utils/text.h"

namespace nuvra::domain::company {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 22> kCodeMarkers = {
    ".git",          "package.json",  "Cargo.toml",       "go.mod",         "pyproject.toml",
    "setup.py",      "requirements.txt", "Pipfile",       "pom.xml",        "build.gradle",
    "build.gradle.kts", "settings.gradle", "Gemfile",     "composer.json",  "CMakeLists.txt",
    "Makefile",      "deno.json",     "tsconfig.json",    "Package.swift",  "mix.exs",
    "pubspec.yaml",  "project.godot"};
constexpr std::array<std::string_view, 4> kCodeBundles = {".xcodeproj", ".xcworkspace", ".sln",
                                                          ".csproj"};
constexpr std::array<std::string_view, 34> kCodeExtensions = {
    "rs", "ts",  "tsx", "js",    "jsx",    "mjs",  "cjs", "py",    "go",  "java", "kt", "kts",
    "swift", "c", "cc", "cpp",   "h",      "hpp",  "cs",  "rb",    "php", "m",    "mm", "scala",
    "vue", "svelte", "dart", "lua", "sh",  "zig",  "ex",  "exs",   "clj", "hs"};
constexpr int kEntriesRead = 400;

}  // namespace

bool classify_directory_content(const fs::path& dir) {
  std::error_code ec;
  for (std::string_view marker : kCodeMarkers) {
    if (fs::exists(dir / marker, ec)) return false;
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return true;
  int read = 0;
  int counted = 0;
  int code = 0;
  for (; it != fs::directory_iterator() && read < kEntriesRead; it.increment(ec), ++read) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (std::ranges::any_of(kCodeBundles, [&](std::string_view s) { return name.ends_with(s); })) {
      return false;
    }
    if (name.starts_with('.')) continue;
    // Links are not followed: a link to a folder is no file of this one.
    if (it->is_symlink(ec) || it->is_directory(ec)) continue;
    ++counted;
    const std::string ext = ascii_lowercase(it->path().extension().string());
    if (ext.size() > 1 && std::ranges::find(kCodeExtensions, std::string_view(ext).substr(1)) !=
                              kCodeExtensions.end()) {
      ++code;
    }
  }
  return code < 3 || 5 * code < 2 * counted;
}

std::optional<std::string> with_external_workspace_state(const Project& project) {
  if (project.workspace_mode != "external" || !project.workspace_root ||
      is_blank(*project.workspace_root)) {
    return std::nullopt;
  }
  return classify_directory_content(fs::path(std::string(trim(*project.workspace_root))))
             ? "files"
             : "code";
}

}  // namespace nuvra::domain::company
