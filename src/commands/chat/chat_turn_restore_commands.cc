// File checkpoint capture and restore descriptor commands.
#include "commands/chat/chat_turn_restore_commands.h"

#include "domain/chat_store/file_checkpoints.h"
#include "domain/chat_store/restore_descriptor.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"

namespace nuvra::commands::chat {

namespace cs = domain::chat_store;
using invoke::json_arg;

Status register_chat_turn_restore_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "chat_file_checkpoint_capture", "chat_file_checkpoint_capture",
      [](std::string session_id, std::string run_id, std::string path) -> Status {
        NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
        NUVRA_TRY(cs::record_file_checkpoint_target(c, session_id, run_id, path));
        return ok();
      },
      json_arg<std::string>("sessionId"), json_arg<std::string>("runId"),
      json_arg<std::string>("path")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_chat_run_restore_descriptor", "get_chat_run_restore_descriptor",
      [](std::string thread_id,
         std::string turn_id) -> Result<std::optional<cs::ChatRunRestoreAnswer>> {
        NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
        NUVRA_TRY_LET(auto descriptor, cs::read_chat_run_restore_descriptor(c, thread_id, turn_id));
        if (!descriptor) return std::optional<cs::ChatRunRestoreAnswer>();
        return std::optional<cs::ChatRunRestoreAnswer>(cs::restore_answer(std::move(*descriptor)));
      },
      json_arg<std::string>("threadId"), json_arg<std::string>("turnId")));
  return ok();
}

}  // namespace nuvra::commands::chat
