#include "commands/chat/chat_office_commands.h"

#include <boost/json.hpp>

#include "domain/chat_office/export_readback.h"
#include "domain/chat_office/office_artifacts.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::chat {

namespace co = domain::chat_office;
using invoke::json_arg;

Status register_chat_office_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "create_chat_office_deck", "chat_office.create_chat_office_deck",
      [](boost::json::value input) { return co::write_chat_office_deck(input); },
      json_arg<boost::json::value>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "create_chat_office_artifact", "chat_office.create_chat_office_artifact",
      [](co::CreateChatOfficeArtifactInput input) { return co::write_chat_office_artifact(input); },
      json_arg<co::CreateChatOfficeArtifactInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "delivery_export_readback", "delivery_export_readback",
      [](std::string path, std::string format) { return co::read_back_export(path, format); },
      json_arg<std::string>("path"), json_arg<std::string>("format")));
  return ok();
}

}  // namespace nuvra::commands::chat
