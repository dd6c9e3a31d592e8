// Registry of admitted chat runs, behind its own lock.
#include "domain/chat_store/admitted_runs.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace nuvra::domain::chat_store {
namespace {

// Process-wide bookkeeping of admitted runs, held in one function-local static that is built on
// first use. Each function takes the one mutex for its whole body, so the four containers change
// together. Binding a run admits it, records its owner token and marks that token live; retiring a
// token moves it from the live set to the retired set. Whether a run is held is worked out by
// joining its owner entry with the live set.
struct Registry {
  std::mutex mutex;
  std::set<std::string, std::less<>> admitted;
  std::map<std::string, std::string, std::less<>> owners;
  std::set<std::string, std::less<>> live_tokens;
  std::set<std::string, std::less<>> retired_tokens;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void admit_chat_run_in_registry(std::string_view run_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.admitted.emplace(run_id);
}

bool is_chat_run_admitted(std::string_view run_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.admitted.contains(run_id);
}

void forget_admitted_chat_run(std::string_view run_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Erasing by iterator lets the string_view lookup work without building a std::string key, and
  // an unknown run is simply ignored.
  if (auto it = r.admitted.find(run_id); it != r.admitted.end()) r.admitted.erase(it);
  if (auto it = r.owners.find(run_id); it != r.owners.end()) r.owners.erase(it);
}

void bind_chat_run_owner(std::string_view run_id, std::string_view owner_token) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.admitted.emplace(run_id);
  // A second bind replaces the earlier owner, so a run has at most one.
  r.owners.insert_or_assign(std::string(run_id), std::string(owner_token));
  r.live_tokens.emplace(owner_token);
}

void retire_owner_token(std::string_view owner_token) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Entries in owners stay as they are; runs bound to this token stop counting as held because the
  // token has left live_tokens.
  if (auto it = r.live_tokens.find(owner_token); it != r.live_tokens.end()) r.live_tokens.erase(it);
  r.retired_tokens.emplace(owner_token);
}

bool is_reloaded_page_claimant(std::string_view claimant) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.retired_tokens.contains(claimant);
}

bool is_chat_run_held_by_live_owner(std::string_view run_id,
                                    std::optional<std::string_view> owner_token) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.owners.find(run_id);
  if (it == r.owners.end()) return false;
  // The caller's own token never counts as a holder. Without a token, any live owner makes the
  // result true.
  if (owner_token && it->second == *owner_token) return false;
  return r.live_tokens.contains(it->second);
}

}  // namespace nuvra::domain::chat_store
