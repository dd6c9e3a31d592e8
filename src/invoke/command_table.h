// The table of invoke commands: each family registers its handlers by snake_case name with
// their mode; the dispatcher looks names up byte-exact.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "invoke/invocation.h"
#include "utils/error.h"

namespace nuvra::invoke {

// Sync handlers run inside the dispatch call on the delivering thread; async ones as their
// own task on the shared runtime.
enum class CommandMode { kSync, kAsync };

// Takes the invocation and answers it exactly once through its resolver.
using Handler = std::function<void(Invocation&&)>;

struct CommandEntry {
  std::string name;
  CommandMode mode = CommandMode::kSync;
  Handler handler;
  LookupFailureText lookup_failure_text = LookupFailureText::kWrapped;
  DoubledKeys doubled_keys = DoubledKeys::kRefused;
};

class CommandTable {
 public:
  CommandTable() = default;

  // A name registered twice is a programming error: "duplicate invoke command: <name>", and
  // the first registration stays.
  Status add(std::string name, CommandMode mode, Handler handler);

  // A table through which a family adds the commands whose handlers answer a missing required
  // key or a bytes payload with the sentence alone ("command <name> missing required key
  // <key>"), not inside the "invalid args" text. What is added to it goes into this table; the
  // view holds no commands of its own and must not outlive this table.
  CommandTable bare_lookup_failures();
  // The same for the commands whose record arguments take the last value of a key that their
  // text names twice, as the parsed payload holds it, instead of refusing it. A view of a view
  // keeps both ways.
  CommandTable doubled_keys_last_value();

  // nullptr for an unknown name; the entry lives as long as the table, and a shared pointer
  // to it can outlive the table.
  std::shared_ptr<const CommandEntry> find(std::string_view name) const;
  std::size_t size() const { return into_ ? into_->size() : entries_.size(); }

 private:
  Status add_entry(std::string name, CommandMode mode, Handler handler,
                   LookupFailureText lookup_failure_text, DoubledKeys doubled_keys);
  CommandTable view();

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<const CommandEntry>, Hash, std::equal_to<>>
      entries_;
  // Set on a view: where its additions go, how they answer a lookup failure and what their
  // records do with a doubled key.
  CommandTable* into_ = nullptr;
  LookupFailureText lookup_failure_text_ = LookupFailureText::kWrapped;
  DoubledKeys doubled_keys_ = DoubledKeys::kRefused;
};

// The application's table, filled by the families' registration functions at start-up.
CommandTable& app_command_table();

}  // namespace nuvra::invoke
