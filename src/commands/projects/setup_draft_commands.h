// The company setup draft commands, with the catalogue of this machine's workflows and skills
// that validation and every edit check the draft's references against.
#pragma once

#include "domain/company/company_setup_drafts.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::projects {

// The workflow definitions' and installed skills' ids; a catalogue that cannot be read counts
// as empty.
domain::company::SetupCatalogue load_setup_catalogue();

Status register_setup_draft_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::projects
