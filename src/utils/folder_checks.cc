/*
 * Replaces files through a synced temporary file, and judges folders by what they hold.
 * write_synced_temp_file_beside returns a SyncedTempFile that owns both descriptor and path;
 * calling persist renames it over the target, and without that the destructor deletes it. The
 * folder checks report file system errors as a plain answer, not as a failure.
 */
#include "utils/folder_checks.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "utils/text.h"

namespace nuvra {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 22> kProjectMarkers = {
    ".git",          "package.json",   "Cargo.toml",       "go.mod",          "pyproject.toml",
    "setup.py",      "requirements.txt", "Pipfile",        "pom.xml",         "build.gradle",
    "build.gradle.kts", "settings.gradle", "Gemfile",      "composer.json",   "CMakeLists.txt",
    "Makefile",      "deno.json",      "tsconfig.json",    "Package.swift",   "mix.exs",
    "pubspec.yaml",  "project.godot"};
constexpr std::array<std::string_view, 4> kIdeEndings = {".xcodeproj", ".xcworkspace", ".sln",
                                                         ".csproj"};
// Compared after the dot is removed and the extension lowercased, so entries must be lowercase and
// have no dot.
constexpr std::array<std::string_view, 34> kSourceExtensions = {
    "rs", "ts",  "tsx", "js",    "jsx",   "mjs",    "cjs", "py",  "go", "java", "kt", "kts",
    "swift", "c", "cc", "cpp",   "h",     "hpp",    "cs",  "rb",  "php", "m",   "mm", "scala",
    "vue", "svelte", "dart", "lua", "sh", "zig",    "ex",  "exs", "clj", "hs"};
constexpr std::size_t kMaxEntries = 400;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

SyncedTempFile::SyncedTempFile(SyncedTempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
  // A moved-from path has no guaranteed value, so it is cleared; otherwise the old object could
  // delete the file the new one owns.
  other.path_.clear();
}

SyncedTempFile::~SyncedTempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
}

Status SyncedTempFile::persist(const fs::path& target) {
  std::error_code ec;
  fs::rename(path_, target, ec);
  if (ec) return fail("{}", ec.message());
  // Gives up ownership, so the destructor no longer removes anything. After a failed rename the
  // path stays set and the temporary file is cleaned up.
  path_.clear();
  return ok();
}

Result<SyncedTempFile> write_synced_temp_file_beside(const fs::path& target,
                                                     std::string_view bytes) {
  const fs::path folder = target.parent_path();
  // A bare file name has an empty parent, and the root is its own parent; both are refused.
  if (folder.empty() || target == folder) return fail("invalid input: {} has no parent", target.string());
  std::string pattern = (folder / ".tmpXXXXXX").string();
  // mkstemp writes the chosen name into `pattern`. Using the target's own folder keeps the later
  // rename within one directory.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return fail("{}", errno_text(errno));
  // From here on, each early return closes and deletes the file through the destructor.
  SyncedTempFile file(pattern, fd);
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take only part of the bytes, so the loop continues from the count reached.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}: {}", pattern, errno_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete contents.
  if (::fsync(fd) != 0) return fail("{}", errno_text(errno));
  return file;
}

bool same_canonical_path(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const fs::path ca = fs::canonical(a, ec);
  // canonical needs an existing path, so a missing file is not even equal to itself.
  if (ec) return false;
  const fs::path cb = fs::canonical(b, ec);
  if (ec) return false;
  return std::equal(ca.begin(), ca.end(), cb.begin(), cb.end());
}

bool looks_like_document_folder(const fs::path& folder) {
  std::error_code ec;
  for (std::string_view marker : kProjectMarkers)
    if (fs::exists(fs::symlink_status(folder / marker, ec))) return false;
  fs::directory_iterator it(folder, ec);
  if (ec) return true;
  std::size_t files = 0, code = 0, examined = 0;
  for (const fs::directory_iterator end; it != end && examined < kMaxEntries; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    ++examined;
    for (std::string_view ending : kIdeEndings)
      if (name.ends_with(ending)) return false;
    // These entries use up the limit but do not count as files.
    if (name.starts_with('.') || fs::is_directory(status) || fs::is_symlink(status)) continue;
    ++files;
    std::string extension = it->path().extension().string();
    if (!extension.empty() && is_valid_utf8(extension)) {
      extension = ascii_lowercase(extension.substr(1));
      if (std::ranges::find(kSourceExtensions, extension) != kSourceExtensions.end()) ++code;
    }
  }
  // Source files must number at least three and make up 40% of the files to rule out a document
  // folder: 4 of 10 does (20 < 20 is false), 3 of 8 does not (15 < 16).
  return code < 3 || 5 * code < 2 * files;
}

}  // namespace nuvra
