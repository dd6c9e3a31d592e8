// The link-refusing skill copy, staging folders and the folder swap.
#include "commands/skills/skill_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace nuvra::commands::skills {

namespace fs = std::filesystem;

// Builds a skill folder's new content in a randomly named sibling and swaps it in for the old one.
// replace_folder_with_copy ties the parts together: it creates the staging folder, lets the
// caller's function fill it, swaps, and then calls keep(). Until that call the StagingFolder
// handle deletes its folder, so each early return cleans up. copy_skill_dir examines an entry
// without following links before it copies or descends, and stops at the first failure, leaving
// what it has copied so far to the caller.
Status copy_skill_dir(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(source, ec);
  if (ec) return fail("读取技能目录失败: {}", ec.message());
  if (!fs::is_directory(own)) return fail("复制技能目录失败：技能目录必须是普通目录");
  fs::create_directories(target, ec);
  if (ec) return fail("创建技能目录失败: {}", ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return fail("读取技能目录失败: {}", ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("读取技能目录项失败: {}", ec.message());
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return fail("读取技能目录项失败: {}", ec.message());
    const fs::path to = target / it->path().filename();
    if (fs::is_symlink(status)) return fail("复制技能目录失败：不允许符号链接");
    if (fs::is_directory(status)) {
      NUVRA_TRY(copy_skill_dir(it->path(), to));
    } else {
      fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("复制技能目录失败: {}", ec.message());
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop at once;
  // without this check a half-read folder would pass as a complete copy.
  if (ec) return fail("读取技能目录项失败: {}", ec.message());
  return ok();
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has an unspecified value, so it is cleared to make sure that two handles
  // never remove the same folder.
  other.path_.clear();
}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
  if (this != &other) {
    // The folder held so far would lose its owner here, so it is removed before the new path is
    // taken over.
    if (!path_.empty()) remove_tree_quietly(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

StagingFolder::~StagingFolder() {
  if (!path_.empty()) remove_tree_quietly(path_);
}

std::string random_alnum(std::size_t count) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One engine per thread, so concurrent calls need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(kAlphabet[pick(engine)]);
  return out;
}

Result<StagingFolder> create_staging_folder(const fs::path& parent) {
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = parent / (".tmp" + random_alnum(6));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) return StagingFolder(std::move(candidate));
    // With no error set, the name was already taken by a folder and another is tried; attempts 0
    // to 16 allow 17 names in all. A real error ends the loop at once.
    if (ec || attempt >= 16) {
      return fail(ec ? ec.message() : std::string("staging folder names exhausted"));
    }
  }
}

Status replace_folder_with_copy(const fs::path& target,
                                const std::function<Status(const fs::path&)>& copy) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("创建技能目录失败: {}", ec.message());
  // Staging in the target's own parent keeps both on one file system, as a rename requires.
  auto staging = create_staging_folder(target.parent_path());
  if (!staging) return fail("创建技能目录失败: {}", staging.error());
  NUVRA_TRY(copy(staging->path()));
  NUVRA_TRY(swap_folder_into_place(staging->path(), target));
  staging->keep();
  return ok();
}

Status write_small_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::error_code(errno, std::system_category()).message());
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // A signal before any byte was written is no failure, so the same write is repeated.
      if (errno == EINTR) continue;
      const std::string message = std::error_code(errno, std::system_category()).message();
      ::close(fd);
      return fail(message);
    }
    // A write may take only part of the bytes; the next round goes on from the first unwritten
    // one.
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(std::error_code(errno, std::system_category()).message());
  return ok();
}

bool path_entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::optional<std::string> final_name(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  std::string name = trimmed.filename().string();
  // For example "a/b//" is trimmed to "a/b" and gives "b", while "/" keeps its one character and
  // gives none.
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

}  // namespace nuvra::commands::skills
