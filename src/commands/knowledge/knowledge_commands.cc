// The knowledge family's registration.
#include "commands/knowledge/knowledge_commands.h"

#include "commands/config/app_config.h"
#include "commands/knowledge/acceptance_report.h"
#include "commands/knowledge/index_commands.h"
#include "commands/knowledge/knowledge_base_commands.h"
#include "commands/knowledge/note_promotion.h"
#include "commands/knowledge/search_command.h"
#include "commands/knowledge/test_query_commands.h"
#include "commands/knowledge/watch_commands.h"
#include "domain/knowledge/knowledge_embeddings.h"

namespace nuvra::commands::knowledge {

// Connects the knowledge commands to the rest of the program: one function supplies the
// configuration reader, the others describe the family and fill its command table. The reader
// loads the configuration when it is called, not when it is installed.
void install_knowledge_config_reader() {
  domain::knowledge::set_knowledge_config_reader([] { return config::load_app_config(true); });
}

// Groups register in this order and the first error ends the walk; nothing here removes commands
// already added.
Status register_knowledge_commands(invoke::CommandTable& table) {
  NUVRA_TRY(register_knowledge_base_commands(table));
  NUVRA_TRY(register_knowledge_index_commands(table));
  NUVRA_TRY(register_knowledge_search_command(table));
  NUVRA_TRY(register_knowledge_test_query_commands(table));
  NUVRA_TRY(register_knowledge_watch_commands(table));
  NUVRA_TRY(register_knowledge_acceptance_report_command(table));
  NUVRA_TRY(register_note_promotion_command(table));
  return ok();
}

// Only hands over the registration function; no command is registered until the holder calls it.
invoke::CommandFamily knowledge_command_family() {
  return invoke::CommandFamily{
      .name = "knowledge", .register_commands = register_knowledge_commands, .states = {}};
}

}  // namespace nuvra::commands::knowledge
