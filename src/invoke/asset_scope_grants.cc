// Run-time grants of single files to the asset protocol.
#include "invoke/asset_scope_grants.h"

#include <mutex>
#include <set>

namespace nuvra::invoke {

namespace {

// Keeps a process-wide set of granted file paths behind one mutex. Granting and checking both
// normalise the path by its text alone, so "/a/./b" matches a grant of "/a/b", but symbolic links
// are not resolved.
struct Grants {
  std::mutex mutex;
  std::set<std::string> files;
};
Grants& grants() {
  static Grants g;
  return g;
}

}  // namespace

Status grant_asset_file(const std::filesystem::path& canonical_path) {
  if (!canonical_path.is_absolute()) return fail("asset scope grants need an absolute path");
  std::lock_guard lock(grants().mutex);
  // Granting the same path again changes nothing, as the set holds it once.
  grants().files.insert(canonical_path.lexically_normal().string());
  return ok();
}

bool asset_file_granted(const std::filesystem::path& path) {
  std::lock_guard lock(grants().mutex);
  return grants().files.count(path.lexically_normal().string()) > 0;
}

void clear_asset_file_grants_for_testing() {
  std::lock_guard lock(grants().mutex);
  grants().files.clear();
}

}  // namespace nuvra::invoke
