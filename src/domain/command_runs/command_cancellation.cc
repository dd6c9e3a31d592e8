// Registration and cancellation of runs by request id, in the process's one cancellation
// registry; a registration's end releases its entry.
#include "domain/command_runs/command_cancellation.h"

#include <string>
#include <utility>

#include "domain/shared_helpers/selection_routines.h"
#include "utils/text.h"

namespace nuvra::domain::command_runs {

CommandCancellation::CommandCancellation(CommandCancellation&& other) noexcept
    : request_id_(std::move(other.request_id_)), flag_(std::move(other.flag_)) {}

CommandCancellation::~CommandCancellation() {
  // A moved-from registration holds nothing; the id is registered only while this one lives.
  if (flag_) shared_helpers::release_command_cancellation(request_id_);
}

Result<CommandCancellation> register_command_cancellation(std::string_view request_id) {
  const std::string id(trim(request_id));
  NUVRA_TRY_LET(CancelFlag flag, shared_helpers::command_cancellation_registry().register_request(id));
  return CommandCancellation(id, std::move(flag));
}

Result<bool> cancel_command_request(std::string_view request_id) {
  const std::string id(trim(request_id));
  if (id.empty()) return fail("command_request_id_required");
  return shared_helpers::command_cancellation_registry().cancel(id);
}

}  // namespace nuvra::domain::command_runs
