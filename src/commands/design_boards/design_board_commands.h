// The design board commands: a project's board opened or made from a seed, its saved
// revisions and previs shots listed, and previs models and backgrounds imported and read back.
#pragma once

#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::design_boards {

// get_or_create_design_board, list_design_board_revisions, list_design_board_previs_shots,
// import_previs_asset and resolve_previs_asset.
Status register_design_board_commands(invoke::CommandTable& table);
invoke::CommandFamily design_board_command_family();

}  // namespace nuvra::commands::design_boards
