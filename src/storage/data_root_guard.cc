// The kept data root, process-wide.
#include "storage/data_root_guard.h"

#include <mutex>
#include <optional>
#include <system_error>

namespace nuvra::storage {
namespace {

struct KeptRoot {
  std::mutex mutex;
  std::optional<std::filesystem::path> root;  // absolute, lexically normal, no trailing "/"
};

KeptRoot& kept_root() {
  static auto* kept = new KeptRoot();
  return *kept;
}

std::filesystem::path normal_absolute(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) absolute = path.lexically_normal();
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  return absolute;
}

}  // namespace

void never_recreate_data_root(const std::filesystem::path& root) {
  std::filesystem::path kept = normal_absolute(root);
  std::lock_guard lock(kept_root().mutex);
  kept_root().root = std::move(kept);
}

Status check_data_root(const std::filesystem::path& path) {
  std::optional<std::filesystem::path> root;
  {
    std::lock_guard lock(kept_root().mutex);
    root = kept_root().root;
  }
  if (!root) return ok();
  const std::filesystem::path relative = normal_absolute(path).lexically_relative(*root);
  if (relative.empty() || *relative.begin() == "..") return ok();
  std::error_code ec;
  if (std::filesystem::is_directory(*root, ec)) return ok();
  return fail("data_directory_missing: {} is gone", root->string());
}

}  // namespace nuvra::storage
