// "database.query" and "database.schema": settings on the blocking pool, one of the instance's
// two permits, then the work under the 45 s limit.
#include <boost/json.hpp>

#include "domain/connectors/database/database_actions.h"
#include "domain/connectors/database/database_errors.h"
#include "domain/connectors/service/branches/branch_support.h"
#include "domain/connectors/service/branches/branches.h"
#include "utils/blocking.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;
namespace db = database;

namespace {

constexpr std::chrono::seconds kPermitWait{20};
constexpr std::chrono::seconds kWorkLimit{45};

// Tests shorten the limits; the defaults are the product's.
std::chrono::milliseconds permit_wait = kPermitWait;
std::chrono::milliseconds work_limit = kWorkLimit;

}  // namespace

void set_database_limits_for_testing(std::chrono::milliseconds wait,
                                     std::chrono::milliseconds limit) {
  permit_wait = wait;
  work_limit = limit;
}

ExecutorOutcome execute_database_action(const ConnectionActionEnv& env,
                                        const ExecuteConnectionCapabilityInput& input,
                                        const records::ResolvedConnectionRoute& route,
                                        const bj::value& input_json) {
  const bool query = route.capability_id == "database.query";
  if (route.connector_id != "database" || (!query && route.capability_id != "database.schema")) {
    return plain_failure(fmt::format("Database adapter does not run {}/{}", route.connector_id,
                                     route.capability_id));
  }
  const std::string instance_id = route.instance.id;
  auto settings = run_blocking_wait(runtime::Runtime::shared(), "database_settings", [instance_id] {
    return db::load_database_connection_settings(instance_id);
  });
  if (!settings) return plain_failure(settings.error().text());

  std::optional<db::DatabasePermit> permit = db::acquire_database_permit(instance_id, permit_wait);
  if (!permit) {
    return plain_failure(db::database_error(
        "database_busy", "Two queries are already running on this database; try again shortly."));
  }
  const db::Deadline deadline = std::chrono::steady_clock::now() + work_limit;
  db::DatabaseChatContext chat;
  if (input.invocation_context) {
    chat.thread_id = input.invocation_context->session_id;
    chat.run_id = input.invocation_context->run_id;
  }
  chat.analysis_folder = env.chat_analysis_folder;
  // The permit is held until the outcome is known: a statement cut off at the limit has been
  // cancelled on the server by then.
  Result<db::DatabaseActionOutput> outcome =
      query ? db::run_database_query_action(*settings, input_json, chat, deadline)
            : db::run_database_schema_action(*settings, input_json, deadline);
  permit.reset();
  if (!outcome) {
    if (db::is_deadline_error(outcome.error())) {
      return plain_failure(db::database_error(
          "database_timeout", query ? "The query took longer than 45 seconds. Narrow it (filters, "
                                      "LIMIT) and try again."
                                    : "The database did not answer in time."));
    }
    return plain_failure(outcome.error().text());
  }
  bj::value detail = std::move(outcome->summary);
  if (bj::object* d = detail.if_object()) {
    (*d)["adapterId"] = "database";
    (*d)["action"] = route.capability_id;
    (*d)["writeOperation"] = false;
    (*d)["provenance"] = route_provenance(route, false);
  }
  return completed_result(route, query ? "database.query completed." : "database.schema completed.",
                          std::move(outcome->output), std::move(detail));
}

}  // namespace nuvra::domain::connectors::service::branches
