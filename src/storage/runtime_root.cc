// The runtime root: the component store's answer mapped onto the shared path layout.
#include "storage/runtime_root.h"

#include <optional>

#include "storage/component_store.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"

namespace nuvra::storage {
namespace {

thread_local std::optional<std::filesystem::path> pinned_root;

std::filesystem::path read_runtime_root() {
  auto active = load_active_component(storage_plane::components_dir(), kRuntimePayloadComponentId);
  std::optional<std::filesystem::path> dir;
  // A broken record must not stop the tools from resolving; they fall back to "inactive".
  if (active && *active) dir = (*active)->dir;
  return storage_plane::runtime_root(dir);
}

}  // namespace

std::filesystem::path runtime_root() {
  if (pinned_root) return *pinned_root;
  return read_runtime_root();
}

RuntimeRootPin::RuntimeRootPin() : outermost_(!pinned_root) {
  if (outermost_) pinned_root = read_runtime_root();
}

RuntimeRootPin::~RuntimeRootPin() {
  if (outermost_) pinned_root.reset();
}

}  // namespace nuvra::storage
