// The invoke dispatcher: finds the command by name and runs its handler inline (sync) or as
// its own task on the shared runtime (async).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "invoke/command_table.h"
#include "invoke/invocation.h"

namespace nuvra::runtime {
class Runtime;
}

namespace nuvra::invoke {

// "unknown command: <name>", the rejection of a name that no handler serves.
std::string unknown_command_text(std::string_view name);

// "<label>_worker_failed: task <id> panicked[ with message "..."]" for a handler that threw;
// the failure is logged.
std::string panicked_answer_text(std::string_view label, std::optional<std::string_view> message);

// True when a handler took the call. A sync handler has answered when this returns; an async
// one answers when its task completes. An unknown name is rejected through the resolver and
// gives false, so the shell can tell. A task the runtime refuses (it is stopping) is dropped,
// and its resolver rejects with the dropped-answer text.
bool dispatch_invoke_command(Invocation&& invocation, const CommandTable& table,
                             runtime::Runtime& runtime);
bool dispatch_invoke_command(Invocation&& invocation, const CommandTable& table);
// Against the application's table and the process runtime. Also named invoke_dispatch.
bool dispatch_invoke_command(Invocation&& invocation);

}  // namespace nuvra::invoke
