// The cancellation registry: one mutex, held only to insert, look up or remove.
#include "domain/command_runs/command_cancellation.h"

#include <mutex>
#include <unordered_map>

#include "utils/text.h"

namespace nuvra::domain::command_runs {
namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, CancelFlag> runs;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

CommandCancellation::CommandCancellation(CommandCancellation&& other) noexcept
    : request_id_(std::move(other.request_id_)), flag_(std::move(other.flag_)) {}

CommandCancellation::~CommandCancellation() {
  if (!flag_) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Only our own entry: a later run of the same id holds another flag.
  if (auto it = r.runs.find(request_id_); it != r.runs.end() && it->second == flag_)
    r.runs.erase(it);
}

Result<CommandCancellation> register_command_cancellation(std::string_view request_id) {
  const std::string id(trim(request_id));
  if (id.empty()) return fail("command_request_id_required");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.runs.emplace(id, flag).second) return fail("command_request_already_active");
  return CommandCancellation(id, std::move(flag));
}

Result<bool> cancel_command_request(std::string_view request_id) {
  const std::string id(trim(request_id));
  if (id.empty()) return fail("command_request_id_required");
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.runs.find(id);
  if (it == r.runs.end()) return false;
  it->second->store(true);
  return true;
}

}  // namespace nuvra::domain::command_runs
