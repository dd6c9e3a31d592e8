// The command table.
#include "invoke/command_table.h"

namespace nuvra::invoke {

Status CommandTable::add(std::string name, CommandMode mode, Handler handler) {
  if (name.empty()) return fail("invoke command name must not be empty");
  if (!handler) return fail("invoke command {} has no handler", name);
  if (entries_.contains(name)) return fail("duplicate invoke command: {}", name);
  auto entry = std::make_shared<CommandEntry>(CommandEntry{name, mode, std::move(handler)});
  entries_.emplace(std::move(name), std::move(entry));
  return ok();
}

std::shared_ptr<const CommandEntry> CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

CommandTable& app_command_table() {
  static CommandTable table;
  return table;
}

}  // namespace nuvra::invoke
