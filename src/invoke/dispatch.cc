// The invoke dispatcher.
#include "invoke/dispatch.h"

#include <exception>

#include <fmt/core.h>

#include "utils/logging.h"
#include "utils/runtime.h"

namespace nuvra::invoke {

// Routes a call to its handler and turns failures into rejections. The table is searched first,
// and an unknown name is rejected at once. Otherwise the handler runs inside this call or in a
// spawned task. The shorter overloads fill in the shared runtime and the application's table.
std::string unknown_command_text(std::string_view name) {
  return fmt::format("unknown command: {}", name);
}

std::string panicked_answer_text(std::string_view label, std::optional<std::string_view> message) {
  // Built once for both the log and the answer, since each call draws a new task id.
  std::string text = runtime::panicked_text(runtime::next_task_id(), message);
  log::log(log::Level::kError, "nuvra::invoke", "command {} failed: {}", label, text);
  return fmt::format("{}_worker_failed: {}", label, text);
}

bool dispatch_invoke_command(Invocation&& invocation, const CommandTable& table,
                             runtime::Runtime& runtime) {
  std::shared_ptr<const CommandEntry> entry = table.find(invocation.command);
  if (!entry) {
    invocation.resolver.reject(unknown_command_text(invocation.command));
    return false;
  }
  // Must be set before the handler runs: the argument readers see only the invocation and take
  // their error wording and doubled-key rule from it.
  invocation.lookup_failure_text = entry->lookup_failure_text;
  invocation.doubled_keys = entry->doubled_keys;
  if (entry->mode == CommandMode::kSync) {
    // The delivering thread is the window's event loop: a throwing handler must not end it.
    // Its resolver, destroyed on the way out, rejects the call.
    try {
      entry->handler(std::move(invocation));
    } catch (const std::exception& e) {
      invocation.resolver.reject(panicked_answer_text(entry->name, e.what()));
    } catch (...) {
      invocation.resolver.reject(panicked_answer_text(entry->name, std::nullopt));
    }
    return true;
  }
  // Copied before the entry moves into the task, whose share keeps the handler alive even if the
  // table goes first.
  std::string label = entry->name;
  runtime.spawn(std::move(label),
                [entry = std::move(entry), invocation = std::move(invocation)]() mutable {
                  entry->handler(std::move(invocation));
                });
  return true;
}

bool dispatch_invoke_command(Invocation&& invocation, const CommandTable& table) {
  return dispatch_invoke_command(std::move(invocation), table, runtime::Runtime::shared());
}

bool dispatch_invoke_command(Invocation&& invocation) {
  return dispatch_invoke_command(std::move(invocation), app_command_table());
}

}  // namespace nuvra::invoke
