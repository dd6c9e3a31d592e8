// The command harness: calls a command by name with JSON arguments the way a window of the
// desktop program does, through the real command table (filled from the wiring's families),
// the real handler frame and the program's window grants, and hands back the answer and the
// events the call emitted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "invoke/app_handle.h"
#include "invoke/command_table.h"

namespace nuvra::testing {

struct CommandCall {
  std::string command;
  // The arguments as the page sends them (in practice an object); empty is null.
  std::string args = "{}";
  // The calling window, whose main web view sends the call.
  std::string window = "main";
  // The page's URL; empty for a call of the program itself.
  std::string origin;
};

struct CommandOutcome {
  bool ok = false;
  // The answer's JSON text; a refusal carries its error text as a JSON string.
  std::string json;
  // What the call emitted until it answered, in order.
  std::vector<invoke::EmittedEvent> events;
  // The bytes of a raw answer (json is then empty).
  std::optional<std::string> raw;

  // The refusal's text (the JSON string read back); empty for an answer.
  std::string error() const;
};

class CommandHarness {
 public:
  // Makes the wiring's managed states now, so under the data directory of the moment; a
  // family that cannot register fails the constructing test.
  CommandHarness();

  // Sync commands answer inside the call, async ones on the blocking pool; either way this
  // waits for the answer. One call at a time.
  CommandOutcome call(const CommandCall& call);
  CommandOutcome call(std::string command, std::string args = "{}");

  // The table the calls go through, for a test that adds a command of its own.
  invoke::CommandTable& table() { return table_; }
  invoke::RecordingAppHandle& app() { return app_; }
  template <class T>
  std::shared_ptr<T> state() const {
    return app_.state<T>();
  }

 private:
  invoke::CommandTable table_;
  invoke::RecordingAppHandle app_;
};

}  // namespace nuvra::testing
