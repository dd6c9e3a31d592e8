/*
 * Copies depth first: a call makes its own target folder, then walks one directory level and calls
 * itself for sub-folders, returning at the first failure.
 */
#include "storage/folder_copy.h"

#include <system_error>

namespace nuvra::storage {

namespace fs = std::filesystem;

Status copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const fs::file_status own = fs::status(source, ec);
  if (ec || !fs::exists(own)) return fail("Source directory does not exist: {}", source.string());
  if (!fs::is_directory(own)) return fail("Source path is not a directory: {}", source.string());
  fs::create_directories(target, ec);
  if (ec) return fail("Failed to create target directory: {}", ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return fail("Failed to read directory: {}", ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("Failed to read directory entry: {}", ec.message());
    // symlink_status looks at the entry itself, so a link is neither a directory nor a regular
    // file here and matches no branch; following a link to a parent folder would recurse without
    // end.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return fail("Failed to read directory entry: {}", ec.message());
    const fs::path to = target / it->path().filename();
    if (fs::is_directory(status)) {
      NUVRA_TRY(copy_dir_recursive(it->path(), to));
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("Failed to copy file: {}", ec.message());
    }
  }
  // A failed increment turns the iterator into the end one, so the loop stops before its own check
  // sees ec.
  if (ec) return fail("Failed to read directory entry: {}", ec.message());
  return ok();
}

}  // namespace nuvra::storage
