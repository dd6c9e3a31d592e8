// Folder work of the skill store: the two recursive copies (the shared one that skips links,
// and the skill copy that refuses them), hidden staging folders, and the swap that puts a fully copied folder in
// place of an old one so a failed copy never loses what was installed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/atomic_file.h"
#include "storage/folder_copy.h"
#include "utils/error.h"

namespace nuvra::commands::skills {

// The shared recursive copy: links skipped, same-named files overwritten.
using storage::copy_dir_recursive;

// The copy of a skill folder into an install: a link anywhere fails it with
// "复制技能目录失败：不允许符号链接"; the source itself must be a plain folder.
Status copy_skill_dir(const std::filesystem::path& source, const std::filesystem::path& target);

// A new folder ".tmp" + 6 random letters or digits inside `parent`, removed with its content
// when the handle goes away unless it was kept.
class StagingFolder {
 public:
  StagingFolder() = default;
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&& other) noexcept;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  const std::filesystem::path& path() const { return path_; }
  // The folder is no longer removed by this handle (it was renamed into place).
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// The error is the system's text alone.
Result<StagingFolder> create_staging_folder(const std::filesystem::path& parent);

// `count` random ASCII letters and digits.
std::string random_alnum(std::size_t count);

using storage::swap_folder_into_place;

// Fills a staging folder beside `target` with `copy` and swaps it in, so the old content stays
// whole until the new one is complete. The target's parent is created ("创建技能目录失败: {}");
// a copy error is returned as the copy gave it, with nothing changed.
Status replace_folder_with_copy(const std::filesystem::path& target,
                                const std::function<Status(const std::filesystem::path&)>& copy);

// Creates or truncates `path` and writes `bytes`, without flushing them to the disk: for
// markers, whose presence is what counts and which a killed process still leaves whole.
Status write_small_file(const std::filesystem::path& path, std::string_view bytes);

// Whether the path's own metadata (links not followed) can be read.
bool path_entry_exists(const std::filesystem::path& path);
// remove_all, errors ignored.
void remove_tree_quietly(const std::filesystem::path& path);
// The final name of a path, ignoring trailing separators; none for "", "/", "." or "..".
std::optional<std::string> final_name(const std::filesystem::path& path);

}  // namespace nuvra::commands::skills
