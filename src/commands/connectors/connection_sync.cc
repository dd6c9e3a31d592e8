// The scheduled resource sync: due connections are discovered and stored again, and each
// outcome lands in the connection's sync state.
#include "commands/connectors/connection_sync.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/connectors/projection_reads.h"
#include "domain/context_memory/services/memory_services.h"
#include "domain/connectors/store/connection_store.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace store = domain::connectors::store;
namespace records = domain::connectors::records;
namespace execution = domain::execution;
using store::ConnectionSyncState;

// What one candidate's sync came to, before it is stored. `word` is "succeeded", "skipped" or
// "failed" and is written as the state's status; `error` is set only beside "failed"; `summary` is
// written with it in every case.
struct Outcome {
  std::string word;
  std::optional<std::string> error;
  bj::object summary;
  // On success: what the context memory summary and the trigger are made of.
  std::optional<records::ConnectionInstance> instance;
  std::vector<records::ConnectionGrant> grants;
};

void log_triage_failure(const std::string& instance_id, const std::string& why) {
  log::log(log::Level::kWarn, "nuvra::domain::connectors::service",
           "[TriggerTriage] failed to triage connection sync for {}: {}", instance_id, why);
}

// `logged` holds the triage failure texts this run has already logged: a store that refuses
// every record would otherwise log the same line for every connection.
void remember_and_triage(execution::ContextMemoryStore& memory, const Outcome& o,
                         std::set<std::string>& logged) {
  // The caller has checked that `instance` is set; only a "succeeded" outcome carries one.
  const records::ConnectionInstance& instance = *o.instance;
  if (std::optional<std::string> refusal = memory.refusal()) {
    // Neither record would be kept: the triage fails as it would at its write.
    if (logged.insert(*refusal).second) log_triage_failure(instance.id, *refusal);
    return;
  }
  // The memory write's own result is not the sync's concern.
  (void)memory.remember_context_record(
      connection_sync_memory_record(instance, o.grants, o.summary));
  // The event is scoped to the connection alone; organisation, role and project scopes go into the
  // memory record, not here.
  execution::TriggerEventScope scope;
  scope.connection_instance_id = instance.id;
  const execution::TriggerEvent event = execution::build_connection_sync_trigger(
      instance.id, instance.connector_id, "succeeded",
      bj::object{{"summary", o.summary}, {"grantCount", o.grants.size()}}, scope);
  // The order of the conditions matters: the text is added to `logged` only when the triage
  // failed, and the insert reports false for a text already there. With three connections failing
  // on "memory store is full", the first is logged and the other two are silent.
  if (auto triaged = execution::triage_trigger_envelope(memory, event);
      !triaged && logged.insert(triaged.error().text()).second) {
    log_triage_failure(instance.id, triaged.error().text());
  }
}

// The outcome for errors of the sync's own bookkeeping, such as a failed mark, read or write, as
// opposed to an answer from discovery. The text goes into both the error and the summary, and no
// instance is set, so nothing reaches the memory.
Outcome scheduler_error(const std::string& error) {
  return {"failed", error,
          bj::object{{"error", error}, {"reason", "scheduler_error"}, {"status", "failed"}}};
}

// The run's instances and their active grants, each read once for all its candidates: each
// as its own read would give it.
class RunReads {
 public:
  // Reads both maps up front for the candidates given. A failed read is kept in its member instead
  // of being reported here, so it surfaces from `instance` or `grants` as an error of each
  // candidate that asks, and each of them is recorded as failed.
  RunReads(storage::Connection& c, const std::vector<ConnectionSyncState>& candidates) {
    std::vector<std::string> ids;
    ids.reserve(candidates.size());
    for (const ConnectionSyncState& candidate : candidates) ids.push_back(candidate.instance_id);
    instances_ = store::get_app_connection_instances(c, ids);
    grants_ = store::list_active_grants_of_instances(c, ids);
  }
  // Tells three cases apart: an error of the whole read or of this one row comes back as an error,
  // an id without a row as an empty optional, and a readable row as the instance.
  Result<std::optional<records::ConnectionInstance>> instance(const std::string& id) {
    if (!instances_) return fail(instances_.error());
    auto found = instances_->find(id);
    if (found == instances_->end()) return std::optional<records::ConnectionInstance>();
    if (!found->second) return fail(found->second.error());
    // The instance is moved out of the map, so an id can be asked for once only. The run keeps to
    // this because its candidates have distinct ids.
    return std::optional<records::ConnectionInstance>(std::move(*found->second));
  }
  // An id without an entry gives an empty list, which `sync_one` turns into the "no_active_grant"
  // skip. An entry is moved out whole, so an error held for this instance passes through, and a
  // second call for the id would not see the same list.
  Result<std::vector<records::ConnectionGrant>> grants(const std::string& id) {
    if (!grants_) return fail(grants_.error());
    auto found = grants_->find(id);
    if (found == grants_->end()) return std::vector<records::ConnectionGrant>();
    return std::move(found->second);
  }

 private:
  // The outer Result is the read of the whole batch, the inner one a single row. Keeping them
  // apart lets one damaged row fail its own sync while the others go on.
  Result<std::unordered_map<std::string, Result<records::ConnectionInstance>>> instances_;
  Result<std::unordered_map<std::string, Result<std::vector<records::ConnectionGrant>>>> grants_;
};

// Steps 2 to 4 of one candidate, marked running already; a store error comes back as the
// error.
Result<Outcome> sync_one(const ConnectionSyncState& candidate, RunReads& reads,
                         const ResourceDiscovery& discover) {
  // An error here leaves `sync_one` as an error, not as an Outcome; the run then records it
  // through `scheduler_error`.
  NUVRA_TRY_LET(auto instance, reads.instance(candidate.instance_id));
  if (!instance) {
    return Outcome{"failed", std::string("连接实例不存在"),
                   bj::object{{"reason", "instance_missing"}, {"status", "failed"}}};
  }
  NUVRA_TRY_LET(auto grants, reads.grants(candidate.instance_id));
  // Checked before discovery, so a connection without an active grant never causes a discovery
  // call. It counts as skipped, not failed, and carries no error text.
  if (grants.empty()) {
    return Outcome{"skipped", std::nullopt,
                   bj::object{{"reason", "no_active_grant"}, {"status", "skipped"}}};
  }
  DiscoverConnectionResourcesInput request;
  request.instance_id = candidate.instance_id;
  request.page_size = 50;
  request.persist = true;
  auto discovered = discover(request);
  // A refusal by discovery becomes an Outcome of its own, so its reason stays distinct from
  // "scheduler_error" and the summary can name the connector.
  if (!discovered) {
    const std::string& text = discovered.error().text();
    // An unsupported connector is recognised by this phrase in the error text alone. The phrase
    // must stay in step with the wording discovery uses: if it changes there, these connections
    // are recorded as failed instead of skipped.
    if (text.find("不支持资源发现") != std::string::npos) {
      return Outcome{"skipped", std::nullopt,
                     bj::object{{"connectorId", instance->connector_id},
                                {"reason", "resource_discovery_unsupported"},
                                {"status", "skipped"}}};
    }
    return Outcome{"failed", text,
                   bj::object{{"connectorId", instance->connector_id},
                              {"error", text},
                              {"reason", "resource_discovery_failed"},
                              {"status", "failed"}}};
  }
  bj::array resource_ids;
  std::size_t count = 0;
  // The answer is read leniently: if it is no object or has no "resources" array, the sync still
  // succeeds, with a count of 0 and no ids.
  if (const bj::object* o = discovered->if_object()) {
    if (const bj::value* list = o->if_contains("resources"); list && list->is_array()) {
      // Counts every entry of the list, while `resource_ids` takes only objects that have an "id".
      // Three entries of which one lacks it give a count of 3 and two ids.
      count = list->get_array().size();
      for (const bj::value& r : list->get_array()) {
        if (const bj::value* id = r.is_object() ? r.get_object().if_contains("id") : nullptr) {
          resource_ids.push_back(*id);
        }
      }
    }
  }
  bj::array grant_ids;
  for (const auto& g : grants) grant_ids.emplace_back(g.id);
  // Stays null when discovery sends no message, so the summary has the "message" key either way.
  bj::value message = nullptr;
  if (const bj::object* o = discovered->if_object()) {
    if (const bj::value* m = o->if_contains("message")) message = *m;
  }
  // The members of a braced list are evaluated left to right, so the summary has copied the
  // connector id before `instance` is moved into the outcome. Moving the instance ahead of the
  // summary would leave that id empty or unspecified.
  return Outcome{"succeeded", std::nullopt,
                 bj::object{{"connectorId", instance->connector_id},
                            {"discoveredCount", count},
                            {"grantIds", std::move(grant_ids)},
                            {"instanceId", candidate.instance_id},
                            {"message", std::move(message)},
                            {"resourceIds", std::move(resource_ids)},
                            {"status", "succeeded"}},
                 std::move(*instance), std::move(grants)};
}

// The listing over the current rows (the caller has refreshed the view).
Result<std::vector<ConnectionSyncState>> list_sync_states_of_configured(
    storage::Connection& c, const ConnectionSyncStatusQuery& query) {
  store::ConnectionInstanceListQuery instances_query;
  instances_query.status = "configured";
  instances_query.connector_id = query.connector_id;
  NUVRA_TRY_LET(auto instances, store::query_connection_instance_keys(c, instances_query));
  // Instances without a row are never enabled, so a listing of enabled ones reads only those.
  const bool enabled_only = query.enabled.value_or(false);
  NUVRA_TRY_LET(auto states, enabled_only ? store::list_enabled_connection_sync_states(c)
                                          : store::list_connection_sync_states(c));
  // Looks states up by instance id while the instances drive the loop, so a stored state whose
  // instance is not configured is left out.
  std::unordered_map<std::string, ConnectionSyncState> by_id;
  for (ConnectionSyncState& s : states) by_id.emplace(s.instance_id, std::move(s));
  // A blank id trims to the empty string, which means no filter, just like an absent one.
  const std::string wanted = query.instance_id ? std::string(trim(*query.instance_id)) : "";
  // Taken once, so every state of this listing is judged due or not against the same moment.
  const std::string now = now_rfc3339();
  std::vector<ConnectionSyncState> out;
  for (const auto& instance : instances) {
    auto found = by_id.find(instance.id);
    if (found == by_id.end() && enabled_only) continue;
    // Instance ids are unique, so each stored state is taken once.
    ConnectionSyncState state = found != by_id.end() ? std::move(found->second)
                                                     : store::default_connection_sync_state(
                                                           instance.id, instance.connector_id);
    if (!wanted.empty() && wanted != state.instance_id) continue;
    // Three-way filter: unset lets both kinds through, true keeps the enabled states, and false
    // keeps the others, including the defaults of instances without a row.
    if (query.enabled && *query.enabled != state.enabled) continue;
    if (query.due_only.value_or(false) && !store::connection_sync_state_is_due(state, now)) continue;
    out.push_back(std::move(state));
  }
  // The run cuts this list at its limit, so the order also decides which connections are taken
  // when more are due than fit.
  std::sort(out.begin(), out.end(), [](const ConnectionSyncState& a, const ConnectionSyncState& b) {
    return std::tie(a.connector_id, a.instance_id) < std::tie(b.connector_id, b.instance_id);
  });
  return out;
}

}  // namespace

// Refreshes the view on the same connection before listing, as `list_sync_states_of_configured`
// requires of its callers.
Result<std::vector<ConnectionSyncState>> list_connection_sync_status(
    const ConnectionSyncStatusQuery& query) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(load_connection_capability_view(c));
  return list_sync_states_of_configured(c, query);
}

Result<ConnectionSyncState> upsert_connection_sync_policy_for_instance(
    const store::UpsertConnectionSyncPolicyInput& input) {
  NUVRA_TRY(load_connection_capability_view());
  // The trimmed id is used for the lookup and the row's own id for the save, so " a:1 " is stored
  // under "a:1". A blank id is refused before the database is opened for the lookup.
  const std::string id(trim(input.instance_id));
  if (id.empty()) return fail("连接实例不能为空");
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto instance, store::get_app_connection_instance(c, id));
  if (!instance) return fail("连接实例不存在: {}", id);
  return store::upsert_connection_sync_policy(c, instance->id, instance->connector_id, input);
}

// Builds the record from its arguments alone, without touching the store.
execution::ContextMemoryRecord connection_sync_memory_record(
    const records::ConnectionInstance& instance,
    const std::vector<records::ConnectionGrant>& grants, const bj::object& summary) {
  // Stays empty if the summary has no integer count. Both integer kinds are accepted because a
  // count set from a size is held as unsigned, while the same small number parsed from JSON text
  // is held as signed.
  std::string count;
  if (const bj::value* n = summary.if_contains("discoveredCount")) {
    if (n->is_uint64()) count = std::to_string(n->get_uint64());
    if (n->is_int64()) count = std::to_string(n->get_int64());
  }
  std::vector<std::string> scopes{"connection:" + instance.id};
  for (const std::string& capability : instance.capability_ids) {
    scopes.push_back("capability:" + capability);
  }
  // The three organisation kinds share the prefix "org:"; a grant of a kind not named here, such
  // as "workspace", adds no scope but is still part of "grantCount".
  for (const records::ConnectionGrant& g : grants) {
    if (g.scope_kind == "org" || g.scope_kind == "company" || g.scope_kind == "organization") {
      scopes.push_back("org:" + g.scope_id);
    } else if (g.scope_kind == "role") {
      scopes.push_back("role:" + g.scope_id);
    } else if (g.scope_kind == "project") {
      scopes.push_back("project:" + g.scope_id);
    }
  }
  // `unique` drops only neighbouring duplicates, so the sort has to come first. An "org" and a
  // "company" grant on "c1" both give "org:c1" and end up as one scope.
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  bj::array scope_values;
  for (std::string& scope : scopes) scope_values.emplace_back(std::move(scope));

  execution::ContextMemoryRecord record;
  // Made from the instance id alone, so each later sync of the same connection produces the same
  // record id.
  record.id = "ctxmem-connection-sync-" + instance.id;
  record.kind = "connectionSyncSummary";
  record.title = "Connection sync " + instance.display_name;
  record.scope.connection_instance_id = instance.id;
  record.content = bj::object{
      {"source", "connection:" + instance.id},
      {"body", fmt::format("Connection {} synced {} resource summaries for connector {}. Raw "
                           "external payload was not stored in context memory.",
                           instance.display_name, count, instance.connector_id)},
      {"tags", bj::array{bj::value(instance.connector_id), bj::value(instance.display_name),
                         bj::value("connection-sync")}},
      {"metadata", bj::object{{"connectorId", instance.connector_id},
                              {"instanceId", instance.id},
                              {"syncSummary", summary},
                              {"grantCount", grants.size()}}},
      {"scopes", std::move(scope_values)}};
  return record;
}

Result<ConnectionSyncRunResult> run_due_connection_syncs(const RunConnectionSyncInput& input,
                                                         const ResourceDiscovery& discover,
                                                         execution::ContextMemoryStore& memory) {
  // One connection for the whole run: the view refresh, the listing and every write.
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // Must precede the listing, which works on the rows as this refresh leaves them.
  NUVRA_TRY(load_connection_capability_view(c));
  ConnectionSyncRunResult result;
  result.started_at = now_rfc3339();
  // No limit gives 10, 0 is raised to 1, and 80 is lowered to 50.
  const std::uint32_t limit = std::clamp<std::uint32_t>(input.limit.value_or(10), 1, 50);
  ConnectionSyncStatusQuery query;
  query.instance_id = input.instance_id;
  // Holds for forced runs too: `force` lifts the due check below, never the need to be enabled,
  // and an instance id in the input still narrows the run.
  query.enabled = true;
  query.due_only = !input.force.value_or(false);
  NUVRA_TRY_LET(auto candidates, list_sync_states_of_configured(c, query));
  // Cut before `RunReads` is built, so instances and grants are read only for the candidates that
  // will run, and `scanned_count` is the number after the cut.
  if (candidates.size() > limit) candidates.resize(limit);
  result.scanned_count = static_cast<std::uint32_t>(candidates.size());
  std::set<std::string> triage_failures_logged;
  RunReads reads(c, candidates);
  for (const ConnectionSyncState& candidate : candidates) {
    // Marked just before its own sync, not with the batch, so later candidates are not shown as
    // running while they wait. If the mark fails, discovery is not called and the error becomes
    // the outcome.
    auto marked = store::mark_connection_sync_running(c, candidate.instance_id);
    auto outcome = marked ? sync_one(candidate, reads, discover) : fail(marked.error());
    Outcome o = outcome ? std::move(*outcome) : scheduler_error(outcome.error().text());
    // The running mark gave back the row, so the result is written without reading it again.
    auto record = [&] {
      // `o` is captured by reference, so the second call below writes the replaced outcome and not
      // the first one.
      const store::ConnectionSyncResultInput in{candidate.instance_id, o.word, std::nullopt,
                                                o.error, o.summary};
      return marked ? store::record_connection_sync_result(c, in, *marked)
                    : store::record_connection_sync_result(c, in);
    };
    auto stored = record();
    // A success or skip that cannot be stored is tried once more as a failure carrying the write's
    // error. An outcome already "failed" is not tried again.
    if (!stored && o.word != "failed") {
      o = scheduler_error(stored.error().text());
      stored = record();
    }
    // The only exit from the loop before its end: when not even a failure can be stored, the run
    // returns the error instead of a result, though the states written for earlier candidates
    // remain.
    if (!stored) return fail(stored.error());
    // Comes after the write, so a success that had to be stored as failed leaves no memory and no
    // trigger.
    if (o.word == "succeeded" && o.instance) {
      remember_and_triage(memory, o, triage_failures_logged);
    }
    // Counted from the final word, so the three counts add up to `scanned_count` when the run
    // completes.
    if (o.word == "succeeded") ++result.synced_count;
    if (o.word == "skipped") ++result.skipped_count;
    if (o.word == "failed") ++result.failed_count;
    result.items.push_back(std::move(*stored));
  }
  result.finished_at = now_rfc3339();
  return result;
}

Status register_connection_sync_commands(invoke::CommandTable& table) {
  using invoke::add_blocking_command;
  using invoke::json_arg;
  NUVRA_TRY(add_blocking_command(
      table, "connection_sync_list_status", "connection_sync_list_status",
      [](std::optional<ConnectionSyncStatusQuery> query) {
        // A missing or null query becomes one without filters. This command has no write guard, so
        // it also answers in read-only mode.
        return list_connection_sync_status(query.value_or(ConnectionSyncStatusQuery{}));
      },
      json_arg<std::optional<ConnectionSyncStatusQuery>>("query")));
  NUVRA_TRY(add_blocking_command(
      table, "connection_sync_upsert_policy", "connection_sync_upsert_policy",
      [](store::UpsertConnectionSyncPolicyInput input) -> Result<ConnectionSyncState> {
        NUVRA_TRY(storage::guard_read_only_write("connection.sync.policy.upsert"));
        return upsert_connection_sync_policy_for_instance(input);
      },
      json_arg<store::UpsertConnectionSyncPolicyInput>("input")));
  NUVRA_TRY(add_blocking_command(
      table, "connection_sync_run_due", "connection_sync_run_due",
      [](std::optional<RunConnectionSyncInput> input) -> Result<ConnectionSyncRunResult> {
        // The guard stands before the run, so read-only mode stops discovery as well as the state
        // writes.
        NUVRA_TRY(storage::guard_read_only_write("connection.sync.run"));
        return run_due_connection_syncs(
            input.value_or(RunConnectionSyncInput{}),
            [](const DiscoverConnectionResourcesInput& request) {
              return discover_connection_resources(request);
            },
            domain::context_memory::context_memory_record_store());
      },
      json_arg<std::optional<RunConnectionSyncInput>>("input")));
  return ok();
}

}  // namespace nuvra::commands::connectors
