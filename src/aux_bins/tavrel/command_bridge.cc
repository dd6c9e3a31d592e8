// The bridge's dispatch: allow-list, family refusals, then the arms that exist. A listed
// command whose body is not wired here yet answers as unsupported.
#include "aux_bins/tavrel/command_bridge.h"

#include <future>
#include <memory>
#include <unordered_map>

#include <boost/json.hpp>

#include "aux_bins/tavrel/bridge_guards.h"
#include "aux_bins/tavrel/bridge_table.h"
#include "aux_bins/tavrel/media_commands.h"
#include "aux_bins/tavrel/quick_entry_commands.h"
#include "commands/execution_ledger/execution_ledger_commands.h"
#include "commands/scheduled_tasks/scheduled_task_commands.h"
#include "commands/skills/blocking_commands/install_sources.h"
#include "commands/skills/skill_listing.h"
#include "invoke/dispatch.h"
#include "invoke/invocation.h"
#include "utils/blocking.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/runtime.h"
#include "wiring/program_wiring.h"

namespace nuvra::tavrel {

namespace bridge_detail {

const boost::json::value* member(const boost::json::value& args, std::string_view key) {
  const boost::json::object* object = args.if_object();
  if (object == nullptr) return nullptr;
  return object->if_contains(key);
}

Error invalid_argument(std::string_view key, const Error& reader) {
  return Error(fmt::format("invalid argument {}: {}", key, reader.text()));
}

}  // namespace bridge_detail

namespace {

using Body = std::function<Result<OrderedJson>()>;
// Reads the command's arguments in their listed order and gives the body to run.
using Arm = Result<Body> (*)(const boost::json::value& args, const DoubledKeyText& doubled);

enum class Outcome { kRun, kRefused, kNoArm };

struct Entry {
  Outcome outcome;
  std::string_view refusal;
};

const std::unordered_map<std::string_view, Entry>& allow_list() {
  static const auto* table = [] {
    auto* map = new std::unordered_map<std::string_view, Entry>();
    for (std::string_view name : bridge_run_commands())
      map->emplace(name, Entry{Outcome::kRun, {}});
    for (const BridgeFamily& family : bridge_refused_families()) {
      for (std::string_view name : family.commands) {
        map->emplace(name, Entry{Outcome::kRefused, family.refusal});
      }
    }
    for (std::string_view name : bridge_no_arm_commands()) {
      map->emplace(name, Entry{Outcome::kNoArm, {}});
    }
    return map;
  }();
  return *table;
}

Result<Body> ledger_run_get(const boost::json::value& args, const DoubledKeyText&) {
  NUVRA_TRY_LET(auto run_id, read_required_argument<std::string>(args, "runId"));
  return Body([run_id = std::move(run_id)] {
    return as_ordered(commands::execution_ledger::durable_execution_ledger_run_get(run_id));
  });
}

Result<Body> scheduled_task_list(const boost::json::value& args, const DoubledKeyText&) {
  NUVRA_TRY_LET(auto status, read_optional_argument<std::string>(args, "status"));
  return Body([status = std::move(status)] {
    return as_ordered(commands::scheduled_tasks::list_visible_scheduled_tasks(status));
  });
}

Result<Body> scheduled_task_run_list(const boost::json::value& args, const DoubledKeyText&) {
  NUVRA_TRY_LET(auto task_id, read_optional_argument<std::string>(args, "taskId"));
  NUVRA_TRY_LET(auto limit, read_optional_argument<std::uint32_t>(args, "limit"));
  return Body([task_id = std::move(task_id), limit] {
    return as_ordered(commands::scheduled_tasks::list_visible_scheduled_task_runs(task_id, limit));
  });
}

Result<Body> get_all_skills(const boost::json::value&, const DoubledKeyText&) {
  return Body([] { return as_ordered(commands::skills::list_all_skills()); });
}

Result<Body> get_skillhub_status(const boost::json::value&, const DoubledKeyText&) {
  return Body([] {
    return Result<OrderedJson>(
        to_ordered_json(commands::skills::blocking_commands::get_skillhub_status()));
  });
}

Error unsupported(std::string_view command) {
  return Error(fmt::format("unsupported tavrel command: {}", command));
}

// The application as the bridged bodies see it: no window to send events to, and the managed
// states every program registers.
class BridgeApp final : public invoke::AppHandle {
 public:
  Status emit(std::string_view, std::string_view) override { return ok(); }
  std::shared_ptr<void> find_state(std::type_index type) const override {
    return states_.find_erased(type);
  }
  StateRegistry& states() { return states_; }

 private:
  StateRegistry states_;
};

// The desktop program's command table and states, made once: the bodies behind the bridge
// are the ones the desktop runs.
struct BridgeCommands {
  invoke::CommandTable table;
  std::shared_ptr<BridgeApp> app = std::make_shared<BridgeApp>();
};

const BridgeCommands& bridge_commands() {
  static const BridgeCommands* commands = [] {
    auto* c = new BridgeCommands();
    // A family that cannot register leaves its commands without a body; they answer as
    // unsupported.
    (void)wiring::register_command_families(c->table);
    wiring::register_managed_states(c->app->states(), wiring::create_managed_states());
    // The command families register with the first bridged call: only then is tavrel's wiring
    // complete.
    wiring::report_installed_hooks("tavrel");
    return c;
  }();
  return *commands;
}

bool has_registered_body(std::string_view command) {
  return bridge_commands().table.find(command) != nullptr;
}

// Runs the registered body with the payload and waits for its answer (on a blocking thread).
// The answer's text is the desktop's own: its members keep their order.
Result<OrderedJson> run_registered_body(std::string_view command, boost::json::value payload,
                                        std::optional<std::string> doubled_key_text) {
  const BridgeCommands& commands = bridge_commands();
  std::promise<invoke::Answer> promise;
  std::future<invoke::Answer> answered = promise.get_future();
  invoke::Invocation invocation{
      .command = std::string(command),
      .payload = std::move(payload),
      .resolver = invoke::Resolver(std::string(command),
                                   [promise = std::move(promise)](invoke::Answer answer) mutable {
                                     promise.set_value(std::move(answer));
                                   }),
      .webview = {.label = "tavrel", .window_label = std::nullopt},
      .access = {.origin = "", .local = true},
      .app = *commands.app,
      .doubled_key_text = std::move(doubled_key_text),
  };
  invoke::dispatch_invoke_command(std::move(invocation), commands.table,
                                  runtime::Runtime::shared());
  invoke::Answer answer = answered.get();
  if (answer.raw) return fail("result of {} is raw bytes, not JSON", command);
  auto value = json::parse(answer.json);
  if (answer.ok) {
    if (!value) return fail("result of {} is not JSON: {}", command, value.error().text());
    return OrderedJson(std::move(*value));
  }
  if (value && value->is_string()) return fail(std::string(value->as_string()));
  return fail(answer.json);
}

template <class T>
Status readable_as(const boost::json::value& v) {
  auto read = from_json_value<T>(v);
  if (!read) return fail(read.error());
  return ok();
}

// Reads the listed members in order, the first failing reader ending the call, and gives the
// payload the body sees: the listed members only.
Result<boost::json::value> listed_payload(const BridgeRunCommand& command,
                                          const boost::json::value& args) {
  if (command.whole_arguments) return args;
  boost::json::object payload;
  for (const BridgeArgument& a : command.arguments) {
    const boost::json::value* found = bridge_detail::member(args, a.key);
    const bool absent = found == nullptr || (a.optional && found->is_null());
    if (absent) {
      if (!a.optional) return fail("missing argument: {}", a.key);
      continue;
    }
    Status readable = ok();
    switch (a.kind) {
      case BridgeArgumentKind::kText:
        readable = readable_as<std::string>(*found);
        break;
      case BridgeArgumentKind::kTextList:
        readable = readable_as<std::vector<std::string>>(*found);
        break;
      case BridgeArgumentKind::kWholeNumber:
        readable = readable_as<std::uint64_t>(*found);
        break;
      case BridgeArgumentKind::kWholeNumber32:
        readable = readable_as<std::uint32_t>(*found);
        break;
      case BridgeArgumentKind::kRecord:
        if (!found->is_object()) readable = fail("expected an object");
        break;
    }
    if (!readable) return fail(bridge_detail::invalid_argument(a.key, readable.error()));
    payload[a.key] = *found;
  }
  return boost::json::value(std::move(payload));
}

Result<Body> registered_body(std::string_view command, boost::json::value payload,
                             std::optional<std::string> doubled_key_text = std::nullopt) {
  return Body([command = std::string(command), payload = std::move(payload),
               doubled_key_text = std::move(doubled_key_text)]() mutable {
    return run_registered_body(command, std::move(payload), std::move(doubled_key_text));
  });
}

// The guarded commands: arguments and guard first, then the registered body with what the
// guard left of the input.
Result<Body> knowledge_test_query(const boost::json::value& args, const DoubledKeyText& doubled) {
  NUVRA_TRY_LET(auto input,
                read_required_argument<KnowledgeTestQueryInput>(args, "input", doubled));
  NUVRA_TRY_LET(KnowledgeTestQueryInput guarded, guard_browser_knowledge_query(std::move(input)));
  if (!has_registered_body("knowledge_test_query"))
    return fail(unsupported("knowledge_test_query"));
  boost::json::object sent = bridge_detail::member(args, "input")->as_object();
  sent.erase("sourceResourceRefs");
  sent.erase("maxSourceBytes");
  sent["persistTestRun"] = guarded.persist_test_run.value_or(false);
  return registered_body("knowledge_test_query", boost::json::object{{"input", std::move(sent)}});
}

Result<Body> knowledge_acceptance_report(const boost::json::value& args,
                                         const DoubledKeyText& doubled) {
  NUVRA_TRY_LET(auto input,
                read_required_argument<KnowledgeAcceptanceReportInput>(args, "input", doubled));
  NUVRA_TRY(guard_browser_acceptance_report(input));
  if (!has_registered_body("knowledge_acceptance_report")) {
    return fail(unsupported("knowledge_acceptance_report"));
  }
  return registered_body("knowledge_acceptance_report",
                         boost::json::object{{"input", *bridge_detail::member(args, "input")}});
}

Result<Body> connection_execute_capability(const boost::json::value& args,
                                           const DoubledKeyText& doubled) {
  NUVRA_TRY_LET(auto input,
                read_required_argument<ExecuteConnectionCapabilityInput>(args, "input", doubled));
  NUVRA_TRY_LET(ExecuteConnectionCapabilityInput guarded,
                guard_browser_capability_execution(std::move(input)));
  if (!has_registered_body("connection_execute_capability")) {
    return fail(unsupported("connection_execute_capability"));
  }
  return registered_body("connection_execute_capability",
                         boost::json::object{{"input", to_json_value(guarded)}});
}

constexpr char kListMediaJobs[] = "list_media_jobs";
constexpr char kGetMediaJob[] = "get_media_job";
constexpr char kGetMediaJobRecovery[] = "get_media_job_recovery";

// The media reads check their arguments before the blocking pool, as every arm does.
template <const char* kName>
Result<Body> media_read(const boost::json::value& args, const DoubledKeyText& doubled) {
  if constexpr (std::string_view(kName) != "list_media_jobs") {
    NUVRA_TRY(read_required_argument<std::string>(args, "jobId"));
  }
  return Body([args, doubled] { return run_media_read_command(kName, args, doubled); });
}

Result<Body> quick_entry_snapshot(const boost::json::value& args, const DoubledKeyText& doubled) {
  return Body(
      [args, doubled] { return run_quick_entry_command("quick_entry_snapshot", args, doubled); });
}

// Commands with a body of their own here; every other listed command with a registered body
// runs that body.
const std::unordered_map<std::string_view, Arm>& arms() {
  static const std::unordered_map<std::string_view, Arm> table = {
      {"durable_execution_ledger_run_get", &ledger_run_get},
      {"scheduled_task_list", &scheduled_task_list},
      {"scheduled_task_run_list", &scheduled_task_run_list},
      {"get_all_skills", &get_all_skills},
      {"get_skillhub_status", &get_skillhub_status},
      {"knowledge_test_query", &knowledge_test_query},
      {"knowledge_acceptance_report", &knowledge_acceptance_report},
      {"connection_execute_capability", &connection_execute_capability},
      {"quick_entry_snapshot", &quick_entry_snapshot},
      {"list_media_jobs", &media_read<kListMediaJobs>},
      {"get_media_job", &media_read<kGetMediaJob>},
      {"get_media_job_recovery", &media_read<kGetMediaJobRecovery>},
  };
  return table;
}

}  // namespace

Status check_browser_read_allowlist(std::string_view command) {
  if (allow_list().contains(command)) return ok();
  return fail("tavrel/browser mode is read-only; command is not in the read-only allowlist: {}",
              command);
}

void dispatch_api_command(const std::string& command, const boost::json::value& args,
                          BridgeDone done, std::optional<std::string> doubled_key_text) {
  if (Status listed = check_browser_read_allowlist(command); !listed) {
    done(fail(listed.error()));
    return;
  }
  const Entry& entry = allow_list().at(command);
  if (entry.outcome == Outcome::kRefused) {
    done(fail(std::string(entry.refusal)));
    return;
  }
  if (entry.outcome == Outcome::kNoArm) {
    done(fail(unsupported(command)));
    return;
  }
  auto arm = arms().find(command);
  Result<Body> body = fail("no body");
  if (arm != arms().end()) {
    body = arm->second(args, doubled_key_text);
  } else if (has_registered_body(command)) {
    // Every other listed command runs the desktop's own body once its members read.
    const BridgeRunCommand* listed = find_bridge_run_command(command);
    Result<boost::json::value> payload =
        listed ? listed_payload(*listed, args) : Result<boost::json::value>(args);
    body = payload ? registered_body(command, std::move(*payload), std::move(doubled_key_text))
                   : fail(payload.error());
  } else {
    done(fail(unsupported(command)));
    return;
  }
  if (!body) {
    done(fail(body.error()));
    return;
  }
  run_blocking(
      command, std::move(*body),
      [done = std::move(done)](Result<OrderedJson> result) mutable { done(std::move(result)); });
}

Result<OrderedJson> dispatch_api_command_wait(const std::string& command,
                                              const boost::json::value& args) {
  auto promise = std::make_shared<std::promise<Result<OrderedJson>>>();
  auto future = promise->get_future();
  dispatch_api_command(command, args, [promise](Result<OrderedJson> result) {
    promise->set_value(std::move(result));
  });
  return future.get();
}

}  // namespace nuvra::tavrel
