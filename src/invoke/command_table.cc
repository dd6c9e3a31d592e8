// The command table.
#include "invoke/command_table.h"

#include <utility>

namespace nuvra::invoke {

// Registers commands and finds them by name, either in a table's own entries or through a view
// that forwards to another table. A view adds only its answering policies, which are stored in
// each entry at registration. Changing policy therefore means adding through a different view, and
// names must be unique across the table and its views.
Status CommandTable::add(std::string name, CommandMode mode, Handler handler) {
  return (into_ ? *into_ : *this)
      .add_entry(std::move(name), mode, std::move(handler), lookup_failure_text_, doubled_keys_);
}

Status CommandTable::add_entry(std::string name, CommandMode mode, Handler handler,
                               LookupFailureText lookup_failure_text, DoubledKeys doubled_keys) {
  if (name.empty()) return fail("invoke command name must not be empty");
  if (!handler) return fail("invoke command {} has no handler", name);
  if (entries_.contains(name)) return fail("duplicate invoke command: {}", name);
  auto entry = std::make_shared<CommandEntry>(
      CommandEntry{name, mode, std::move(handler), lookup_failure_text, doubled_keys});
  entries_.emplace(std::move(name), std::move(entry));
  return ok();
}

CommandTable CommandTable::view() {
  CommandTable view;
  // Points at the owning table even from a view of a view, so a chained temporary view may be
  // destroyed while the last one stays usable.
  view.into_ = into_ ? into_ : this;
  view.lookup_failure_text_ = lookup_failure_text_;
  view.doubled_keys_ = doubled_keys_;
  return view;
}

CommandTable CommandTable::bare_lookup_failures() {
  CommandTable bare = view();
  bare.lookup_failure_text_ = LookupFailureText::kBare;
  return bare;
}

CommandTable CommandTable::doubled_keys_last_value() {
  CommandTable last = view();
  last.doubled_keys_ = DoubledKeys::kLastValue;
  return last;
}

std::shared_ptr<const CommandEntry> CommandTable::find(std::string_view name) const {
  if (into_) return into_->find(name);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

CommandTable& app_command_table() {
  static CommandTable table;
  return table;
}

}  // namespace nuvra::invoke
