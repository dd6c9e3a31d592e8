// The skill folder's file list and file reads.
#include "commands/skills/skill_file_reads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "commands/skills/registry_skill_catalog.h"
#include "domain/runtime_layer/skill_runner.h"
#include "platform/file_handle.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::skills {

namespace fs = std::filesystem;

namespace {

// Lists and reads the files of a skill folder for a caller that names a skill or passes a folder.
// A skill id is first turned into a folder by the package inspection, and the folder functions
// then do the work. Listing walks down to a fixed depth and stops at a maximum count. Reading
// checks the path as text, resolves it, and opens the result name by name, so that the checks on
// type and size apply to the very file that is read.
constexpr int kMaxEnteredDepth = 3;

// False once the list is full: the walk stops reading entries.
bool collect_folder(const fs::path& root, const fs::path& folder, int depth,
                    std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened is passed over, and the walk goes on with its siblings.
  if (ec) return true;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (out.size() >= kMaxListedSkillFiles) return false;
    const fs::directory_entry& entry = *it;
    if (entry.path().filename().string().starts_with(".")) continue;
    // The status of the entry itself, not of a link's target, so links are neither entered nor
    // listed. An error here is cleared by the next increment, so one bad entry does not end the
    // loop.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(status)) {
      // The root has depth 0 and folders at depths 0 to 3 are descended from: a/b/c/d/file is
      // listed, a/b/c/d/e/file is not.
      if (depth <= kMaxEnteredDepth && !collect_folder(root, entry.path(), depth + 1, out)) {
        return false;
      }
    } else if (fs::is_regular_file(status)) {
      std::string relative = entry.path().lexically_relative(root).generic_string();
      std::replace(relative.begin(), relative.end(), '\\', '/');
      out.push_back(std::move(relative));
    }
  }
  // Also false when the last entry filled the list exactly, which stops the callers above as well.
  return out.size() < kMaxListedSkillFiles;
}

// Opens `relative` below the open folder one name at a time, never following a link; the
// last name as a file that must not block on open (a FIFO is refused by the caller's fstat).
Result<platform::FileHandle> open_below(const platform::FileHandle& folder,
                                        const fs::path& relative) {
  platform::FileHandle current;
  // Borrowed from the caller for the first step; later steps use the handle held in `current`.
  int at = folder.fd();
  std::vector<fs::path> parts(relative.begin(), relative.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // O_NOFOLLOW covers just the last name of a path, which is why each name is opened in a call
    // of its own.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    const int fd = ::openat(at, parts[i].c_str(), flags);
    if (fd < 0) return fail("skill_file_not_found");
    // The parent's handle is replaced after the child is open, since openat needed its descriptor.
    current = platform::FileHandle(fd);
    at = current.fd();
  }
  return current;
}

}  // namespace

void collect_skill_files(const fs::path& root, std::vector<std::string>& out) {
  (void)collect_folder(root, root, 0, out);
  // Directory order is unspecified, so the list is sorted. The maximum applies during the walk, so
  // sorting orders what was collected and does not choose it.
  std::ranges::sort(out);
}

Result<fs::path> inspected_skill_folder(std::string_view skill_id) {
  RegistrySkillCatalog catalog;
  NUVRA_TRY_LET(domain::runtime_layer::SkillPackageInspection inspected,
                domain::runtime_layer::inspect_skill_package(catalog, skill_id));
  // The first issue becomes the error. It is passed as an argument so that braces in it are not
  // read as a format.
  if (!inspected.issues.empty()) return fail("{}", inspected.issues.front());
  return fs::path(inspected.skill.folder);
}

Result<std::vector<std::string>> list_skill_folder_files(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail("skill_directory_unavailable");
  std::vector<std::string> files;
  collect_skill_files(canonical, files);
  return files;
}

Result<std::vector<std::string>> list_skill_files(std::string_view skill_id) {
  NUVRA_TRY_LET(fs::path folder, inspected_skill_folder(skill_id));
  return list_skill_folder_files(folder);
}

Result<std::string> read_skill_folder_file(const fs::path& skill_folder, std::string_view path) {
  const fs::path relative{std::string(trim(path))};
  // An absolute path is refused because joining it would replace the skill folder altogether.
  if (relative.empty() || relative.has_root_path()) return fail("skill_file_path_invalid");
  for (const fs::path& part : relative) {
    // Refused wherever it stands, even in "a/../b", which would stay inside.
    if (part == "..") return fail("skill_file_path_invalid");
  }
  std::error_code ec;
  const fs::path folder = fs::canonical(skill_folder, ec);
  if (ec) return fail("skill_directory_unavailable");
  // Resolves links and needs the file to exist. A link to a file within the folder is therefore
  // accepted and read as its target.
  const fs::path file = fs::canonical(folder / relative, ec);
  if (ec) return fail("skill_file_not_found");
  if (!path_is_under(folder, file) || file == folder) {
    // The folder itself is no file; anything else resolving outside is refused as a path.
    if (file == folder) return fail("skill_file_not_found");
    return fail("skill_file_path_invalid");
  }

  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder_fd < 0) return fail("skill_directory_unavailable");
  const platform::FileHandle folder_handle(folder_fd);
  // The resolved path has no links left, so one met while opening means the tree changed in
  // between, and the read is refused.
  NUVRA_TRY_LET(platform::FileHandle handle,
                open_below(folder_handle, file.lexically_relative(folder)));
  struct stat st {};
  if (::fstat(handle.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("skill_file_not_found");
  // A file of exactly the maximum size is accepted.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxSkillFileBytes) {
    return fail("skill_file_too_large");
  }
  // Room for one byte more than fstat saw tells a file that grew since; the buffer is filled
  // by read alone, never cleared first.
  const std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
  std::string text;
  bool failed = false;
  // Fills the buffer until it is full, the file ends or a read fails. Interrupted reads are
  // repeated. The callback can return just a length, so a failure is passed out through `failed`.
  const auto read_into = [&](char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
      const ssize_t n = ::read(handle.fd(), buffer + filled, size - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    return filled;
  };
  text.resize_and_overwrite(room, read_into);
  // A file of 10 bytes gets room for 11: reading 10 ends short and skips this loop, while reading
  // 11 means it grew. The rest is then read in chunks until the end or until the text passes the
  // limit.
  while (!failed && text.size() >= room && text.size() <= kMaxSkillFileBytes) {
    char chunk[16384];
    const std::size_t got = read_into(chunk, sizeof chunk);
    if (got == 0) break;
    text.append(chunk, got);
  }
  if (failed) return fail("skill_file_not_found");
  // Needed besides the check on the fstat size, which does not cover growth during the read.
  if (text.size() > kMaxSkillFileBytes) return fail("skill_file_too_large");
  if (!is_valid_utf8(text)) return fail("skill_file_not_text");
  return text;
}

Result<std::string> read_skill_file(std::string_view skill_id, std::string_view path) {
  NUVRA_TRY_LET(fs::path folder, inspected_skill_folder(skill_id));
  return read_skill_folder_file(folder, path);
}

}  // namespace nuvra::commands::skills
