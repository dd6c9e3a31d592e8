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
};

class CommandTable {
 public:
  // A name registered twice is a programming error: "duplicate invoke command: <name>", and
  // the first registration stays.
  Status add(std::string name, CommandMode mode, Handler handler);

  // nullptr for an unknown name; the entry lives as long as the table, and a shared pointer
  // to it can outlive the table.
  std::shared_ptr<const CommandEntry> find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<const CommandEntry>, Hash, std::equal_to<>>
      entries_;
};

// The application's table, filled by the families' registration functions at start-up.
CommandTable& app_command_table();

}  // namespace nuvra::invoke
