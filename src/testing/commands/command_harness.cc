// The command harness over the wiring's table and states and the program's grants.
#include "testing/commands/command_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "invoke/dispatch.h"
#include "invoke/invocation.h"
#include "main/context/application_config.h"
#include "main/context/grants.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/runtime.h"
#include "utils/state_registry.h"
#include "wiring/program_wiring.h"

namespace nuvra::testing {

namespace {

// Long enough for any body of ours; a call that takes longer is a hung test.
constexpr auto kAnswerTimeout = std::chrono::seconds(60);

}  // namespace

// Runs a command through the program's own grant check, argument parsing and dispatcher, and
// returns the same outcome type for an answer and a refusal. The constructor fills the table and
// states that later calls share; a dispatched call blocks until the resolver fulfils a promise or
// the timeout passes. Refusals raised here are encoded as JSON strings, the form error() decodes;
// failure text that is not a JSON string comes back from it unchanged.
std::string CommandOutcome::error() const {
  if (ok) return {};
  auto value = json::parse(json);
  if (!value || !value->is_string()) return json;
  return std::string(value->as_string());
}

CommandHarness::CommandHarness() {
  // A failed family is recorded as a non-fatal failure, so the loop goes on to name the other
  // failed ones and the states below are still registered.
  for (const wiring::FamilyFailure& failure : wiring::register_command_families(table_)) {
    ADD_FAILURE() << failure.family << " commands not registered: " << failure.error.text();
  }
  wiring::register_managed_states(app_.states(), wiring::create_managed_states());
}

CommandOutcome CommandHarness::call(std::string command, std::string args) {
  return call(CommandCall{.command = std::move(command), .args = std::move(args)});
}

CommandOutcome CommandHarness::call(const CommandCall& call) {
  // The shell's order: the window's grant first, then the arguments, then the dispatcher.
  const context::InvokeAccessCheck access =
      context::invoke_access_check(context::application_grants());
  // A refusal here returns before the arguments are parsed, so a call with both a missing grant
  // and malformed JSON reports the grant error.
  if (Status allowed = access(call.window, call.command); !allowed) {
    return CommandOutcome{.ok = false, .json = json::string_text(allowed.error().text())};
  }
  std::optional<std::string> doubled_key_text;
  Result<invoke::Payload> payload = invoke::payload_from_json_text(call.args, &doubled_key_text);
  if (!payload)
    return CommandOutcome{.ok = false, .json = json::string_text(payload.error().text())};

  // The handle's event log spans calls, so its length now marks where this call starts: with 3
  // events before and 5 after, the outcome gets the last 2.
  const std::size_t events_before = app_.events().size();
  std::promise<invoke::Answer> promise;
  // Taken before the promise moves into the resolver, since a moved-from promise has no shared
  // state to give a future from.
  std::future<invoke::Answer> answered = promise.get_future();
  invoke::Invocation invocation{
      .command = call.command,
      .payload = std::move(*payload),
      .resolver = invoke::Resolver(call.command,
                                   [promise = std::move(promise)](invoke::Answer answer) mutable {
                                     promise.set_value(std::move(answer));
                                   }),
      .webview = {.label = call.window, .window_label = call.window},
      .access = {.origin = call.origin,
                 .local = invoke::is_local_origin(call.origin, context::kApplicationScheme)},
      .app = app_,
      .doubled_key_text = std::move(doubled_key_text),
  };
  invoke::dispatch_invoke_command(std::move(invocation), table_, runtime::Runtime::shared());
  if (answered.wait_for(kAnswerTimeout) != std::future_status::ready) {
    return CommandOutcome{.ok = false,
                          .json = json::string_text("no answer within 60 s from " + call.command)};
  }
  invoke::Answer answer = answered.get();
  CommandOutcome outcome{.ok = answer.ok, .json = std::move(answer.json)};
  outcome.raw = std::move(answer.raw);
  std::vector<invoke::EmittedEvent> events = app_.events();
  outcome.events.assign(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end());
  return outcome;
}

}  // namespace nuvra::testing
