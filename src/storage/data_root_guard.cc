// The kept data root, process-wide.
#include "storage/data_root_guard.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>

namespace nuvra::storage {
namespace {

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_of(const std::filesystem::path& path, bool directory) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (directory != S_ISDIR(st.st_mode)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

struct KeptRoot {
  std::filesystem::path root;  // absolute, lexically normal, no trailing "/"
  std::optional<Identity> identity;
  std::optional<std::filesystem::path> sentinel;
};

struct KeptSlot {
  std::mutex mutex;
  std::optional<KeptRoot> kept;
  std::atomic<bool> set{false};
};

KeptSlot& slot() {
  static auto* kept = new KeptSlot();
  return *kept;
}

std::filesystem::path normal_absolute(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) absolute = path.lexically_normal();
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  return absolute;
}

std::optional<KeptRoot> kept_root() {
  if (!slot().set.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(slot().mutex);
  return slot().kept;
}

bool lies_below(const KeptRoot& kept, const std::filesystem::path& path) {
  const std::filesystem::path relative = normal_absolute(path).lexically_relative(kept.root);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

void never_recreate_data_root(const std::filesystem::path& root,
                              const std::optional<std::filesystem::path>& sentinel) {
  KeptRoot kept;
  kept.root = normal_absolute(root);
  kept.identity = identity_of(kept.root, true);
  if (sentinel) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*sentinel, ec)) kept.sentinel = normal_absolute(*sentinel);
  }
  std::lock_guard lock(slot().mutex);
  slot().kept = std::move(kept);
  slot().set.store(true, std::memory_order_release);
}

Status check_data_root(const std::filesystem::path& path) {
  const std::optional<KeptRoot> kept = kept_root();
  if (!kept || !lies_below(*kept, path)) return ok();
  const std::optional<Identity> now = identity_of(kept->root, true);
  const bool intact = now && (!kept->identity || now == kept->identity) &&
                      (!kept->sentinel || identity_of(*kept->sentinel, false).has_value());
  if (intact) return ok();
  return fail("data_directory_missing: {} is gone", kept->root.string());
}

bool below_kept_data_root(const std::filesystem::path& path) {
  const std::optional<KeptRoot> kept = kept_root();
  return kept && lies_below(*kept, path);
}

}  // namespace nuvra::storage
