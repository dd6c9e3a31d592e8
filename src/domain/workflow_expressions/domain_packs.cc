// The domain pack executor registry and its built-in entries.
#include "domain/workflow_expressions/domain_packs.h"
#include "utils/installed_hooks.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace nuvra::domain::workflow_expressions {
namespace {

// Keeps one process-wide list of built-in executors and builds fresh registries from it.
// Installing replaces the shared list under the mutex, and listing copies it out, so a registry
// handed out earlier does not see a later install. Registries themselves carry no lock.
std::mutex& builtin_mutex() {
  static std::mutex m;
  return m;
}
std::vector<DomainPackEntry>& builtin_entries() {
  static std::vector<DomainPackEntry> entries;
  return entries;
}

}  // namespace

void DomainPackExecutorRegistry::register_executor(DomainPackEntry entry) {
  // Copied before the entry is moved from below. The executor pointer must be non-null, here and
  // in find.
  const std::string id = entry.executor->descriptor().id;
  std::erase_if(entries_,
                [&](const DomainPackEntry& e) { return e.executor->descriptor().id == id; });
  entries_.push_back(std::move(entry));
}

std::optional<DomainPackEntry> DomainPackExecutorRegistry::find(std::string_view id) const {
  for (const auto& entry : entries_) {
    if (entry.executor->descriptor().id == id) return entry;
  }
  return std::nullopt;
}

void install_builtin_domain_pack_executors(std::vector<DomainPackEntry> entries) {
  // An empty list is not noted as an installed hook, but it still clears the stored entries.
  if (!entries.empty()) note_hook_installed("builtin_domain_pack_executors");
  std::lock_guard lock(builtin_mutex());
  builtin_entries() = std::move(entries);
}

DomainPackExecutorRegistry list_domain_pack_executors() {
  std::vector<DomainPackEntry> entries;
  {
    std::lock_guard lock(builtin_mutex());
    entries = builtin_entries();
  }
  DomainPackExecutorRegistry registry;
  // Going through register_executor collapses repeated ids to the last one. descriptor() is called
  // here, after the lock is released.
  for (DomainPackEntry& entry : entries) registry.register_executor(std::move(entry));
  return registry;
}

void register_domain_pack_executor(DomainPackExecutorRegistry& registry, DomainPackEntry entry) {
  registry.register_executor(std::move(entry));
}

std::optional<DomainPackEntry> find_domain_pack_executor(const DomainPackExecutorRegistry& registry,
                                                         std::string_view id) {
  return registry.find(id);
}

}  // namespace nuvra::domain::workflow_expressions
