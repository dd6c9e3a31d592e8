// The bridge's dispatch: allow-list, family refusals, then the arms that exist. A listed
// command whose body is not wired here yet answers as unsupported.
#include "aux_bins/tavrel/command_bridge.h"

#include <future>
#include <memory>
#include <unordered_map>

#include "aux_bins/tavrel/bridge_guards.h"
#include "aux_bins/tavrel/bridge_table.h"
#include "commands/execution_ledger/execution_ledger_commands.h"
#include "commands/scheduled_tasks/scheduled_task_commands.h"
#include "commands/skills/blocking_commands/install_sources.h"
#include "commands/skills/skill_listing.h"
#include "utils/blocking.h"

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

using Body = std::function<Result<boost::json::value>()>;
// Reads the command's arguments in their listed order and gives the body to run.
using Arm = Result<Body> (*)(const boost::json::value& args);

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

template <class T>
Result<boost::json::value> as_value(Result<T>&& result) {
  if (!result) return fail(result.error());
  return to_json_value(*result);
}

Result<Body> ledger_run_get(const boost::json::value& args) {
  NUVRA_TRY_LET(auto run_id, read_required_argument<std::string>(args, "runId"));
  return Body([run_id = std::move(run_id)] {
    return as_value(commands::execution_ledger::durable_execution_ledger_run_get(run_id));
  });
}

Result<Body> scheduled_task_list(const boost::json::value& args) {
  NUVRA_TRY_LET(auto status, read_optional_argument<std::string>(args, "status"));
  return Body([status = std::move(status)] {
    return as_value(commands::scheduled_tasks::list_visible_scheduled_tasks(status));
  });
}

Result<Body> scheduled_task_run_list(const boost::json::value& args) {
  NUVRA_TRY_LET(auto task_id, read_optional_argument<std::string>(args, "taskId"));
  NUVRA_TRY_LET(auto limit, read_optional_argument<std::uint32_t>(args, "limit"));
  return Body([task_id = std::move(task_id), limit] {
    return as_value(commands::scheduled_tasks::list_visible_scheduled_task_runs(task_id, limit));
  });
}

Result<Body> get_all_skills(const boost::json::value&) {
  return Body([] { return as_value(commands::skills::list_all_skills()); });
}

Result<Body> get_skillhub_status(const boost::json::value&) {
  return Body([] {
    return Result<boost::json::value>(
        to_json_value(commands::skills::blocking_commands::get_skillhub_status()));
  });
}

Error unsupported(std::string_view command) {
  return Error(fmt::format("unsupported tavrel command: {}", command));
}

// The guarded commands: arguments and guard now; their bodies are not wired yet.
Result<Body> knowledge_test_query(const boost::json::value& args) {
  NUVRA_TRY_LET(auto input, read_required_argument<KnowledgeTestQueryInput>(args, "input"));
  NUVRA_TRY(guard_browser_knowledge_query(std::move(input)));
  return fail(unsupported("knowledge_test_query"));
}

Result<Body> knowledge_acceptance_report(const boost::json::value& args) {
  NUVRA_TRY_LET(auto input, read_required_argument<KnowledgeAcceptanceReportInput>(args, "input"));
  NUVRA_TRY(guard_browser_acceptance_report(input));
  return fail(unsupported("knowledge_acceptance_report"));
}

Result<Body> connection_execute_capability(const boost::json::value& args) {
  NUVRA_TRY_LET(auto input,
                read_required_argument<ExecuteConnectionCapabilityInput>(args, "input"));
  NUVRA_TRY(guard_browser_capability_execution(std::move(input)));
  return fail(unsupported("connection_execute_capability"));
}

// Each later command family adds its arm here.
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
                          BridgeDone done) {
  if (Status listed = check_browser_read_allowlist(command); !listed) {
    done(fail(listed.error()));
    return;
  }
  const Entry& entry = allow_list().at(command);
  if (entry.outcome == Outcome::kRefused) {
    done(fail(std::string(entry.refusal)));
    return;
  }
  auto arm = arms().find(command);
  if (entry.outcome == Outcome::kNoArm || arm == arms().end()) {
    done(fail(unsupported(command)));
    return;
  }
  Result<Body> body = arm->second(args);
  if (!body) {
    done(fail(body.error()));
    return;
  }
  run_blocking(command, std::move(*body),
               [done = std::move(done)](Result<boost::json::value> result) mutable {
                 done(std::move(result));
               });
}

Result<boost::json::value> dispatch_api_command_wait(const std::string& command,
                                                     const boost::json::value& args) {
  auto promise = std::make_shared<std::promise<Result<boost::json::value>>>();
  auto future = promise->get_future();
  dispatch_api_command(command, args, [promise](Result<boost::json::value> result) {
    promise->set_value(std::move(result));
  });
  return future.get();
}

}  // namespace nuvra::tavrel
