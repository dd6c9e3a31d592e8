// The granted attachment path set behind one mutex.
#include "domain/chat_store/granted_attachment_paths.h"

#include <mutex>
#include <set>

#include "platform/file_system.h"

namespace nuvra::domain::chat_store {
namespace fs = std::filesystem;

namespace {

// Keeps one process-wide set of canonical paths that grants add to and lookups read, each under
// the same mutex. Both public grant functions feed one helper, so a path's origin is not kept.
struct GrantedPaths {
  std::mutex mutex;
  std::set<fs::path> paths;
};

GrantedPaths& granted() {
  // Allocated once and never deleted, so the set stays usable while other statics are destroyed at
  // exit.
  static auto* set = new GrantedPaths;
  return *set;
}

void grant_paths(const std::vector<fs::path>& paths) {
  GrantedPaths& g = granted();
  std::lock_guard lock(g.mutex);
  for (const fs::path& path : paths) {
    auto canonical = platform::canonical_path(path);
    if (!canonical) continue;
    // Checked before the insert, so at 512 entries even a path already held empties the set first.
    if (g.paths.size() >= kGrantedAttachmentPathLimit) g.paths.clear();
    g.paths.insert(std::move(*canonical));
  }
}

}  // namespace

void grant_dropped_paths(const std::vector<fs::path>& paths) { grant_paths(paths); }

void grant_staged_attachment_paths(const std::vector<fs::path>& paths) { grant_paths(paths); }

bool is_granted_attachment_path(const fs::path& canonical_path) {
  GrantedPaths& g = granted();
  std::lock_guard lock(g.mutex);
  return g.paths.contains(canonical_path);
}

std::size_t granted_attachment_path_count() {
  GrantedPaths& g = granted();
  std::lock_guard lock(g.mutex);
  return g.paths.size();
}

void forget_granted_attachment_paths_for_testing() {
  GrantedPaths& g = granted();
  std::lock_guard lock(g.mutex);
  g.paths.clear();
}

}  // namespace nuvra::domain::chat_store
