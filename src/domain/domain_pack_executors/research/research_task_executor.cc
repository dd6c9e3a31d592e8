/*
 * Runs a single question of a research plan and reduces whatever comes back to one outcome record.
 * A permit is held while the search input is built, the runner is called and the reply is sorted,
 * so the pool caps how many tasks do this at once. The pool, guarded by its mutex, is the state
 * that concurrent tasks share here; the builders and classifiers work on their arguments alone. A
 * reply that failed, or was blocked without evidence, becomes a bare failed outcome. Other replies
 * are read field by field into a searched outcome, which can itself end up blocked.
 */
#include "domain/domain_pack_executors/research/research_task_executor.h"

#include <chrono>
#include <limits>
#include <utility>

#include <boost/json.hpp>

#include "domain/knowledge/research/research_planning.h"
#include "domain/knowledge/research/research_text.h"
#include "utils/text.h"

namespace nuvra::domain::domain_pack_executors::research {
namespace {

namespace bj = boost::json;
namespace kr = knowledge::research;
namespace svc = connectors::service;

// Yields null for a path that does not resolve, without throwing. The pointer leads into the given
// value, so it must not be used once that value is moved or changed.
const bj::value* at_pointer(const bj::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  return value.find_pointer(pointer, ec);
}

// Does no conversion: a number or null at the path reads the same as a missing one.
std::optional<std::string> text_at(const bj::value& value, std::string_view pointer) {
  const bj::value* v = at_pointer(value, pointer);
  if (v && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

bj::value task_route(const ResearchTask& task, const svc::ConnectorActionResult& result) {
  return bj::object{{"taskId", task.task_id},
                    {"routeId", result.route.route_id},
                    {"connectorId", result.route.connector_id},
                    {"instanceId", result.route.instance.id},
                    {"scopeKind", result.route.scope_match.scope_kind},
                    {"scopeId", result.route.scope_match.scope_id}};
}

// Releases the permit however the task leaves.
struct PermitHold {
  ResearchPermitPool& pool;
  // Gives a permit back unconditionally, so a hold may be created only after acquire returned
  // true; otherwise the pool would grow by one. The pool has to outlive the hold.
  ~PermitHold() { pool.release(); }
};

}  // namespace

// Blocks until a permit is free or the pool is closed. Closing wins: with three permits free, a
// closed pool still returns false and takes none. The predicate is rechecked on every wakeup, so a
// spurious one does no harm.
bool ResearchPermitPool::acquire() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || free_ > 0; });
  if (closed_) return false;
  --free_;
  return true;
}

void ResearchPermitPool::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  // One permit serves one waiter, so one is woken, and after the lock is dropped so that it does
  // not wake straight into a held mutex.
  changed_.notify_one();
}

// Permanent, as nothing sets closed_ back. Tasks that already hold a permit carry on and release
// it as usual.
void ResearchPermitPool::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // All waiters have to wake here, since each of them must now return false.
  changed_.notify_all();
}

bool is_connection_failure_code(std::string_view text) {
  for (std::string_view code : kConnectionFailureCodes)
    if (text == code) return true;
  return false;
}

// Looks for codes inside a longer text, and the order of the table decides, not the position in
// the text. A message naming connection_provider_auth_failed first and connection_provider_timeout
// later gives the timeout, which is listed earlier.
std::string classify_research_search_error(std::string_view text) {
  for (std::string_view code : kConnectionFailureCodes)
    if (text.find(code) != std::string_view::npos) return std::string(code);
  return "research_search_execute_failed";
}

std::string research_search_reason_code(const bj::value& metadata) {
  const bj::object* o = metadata.if_object();
  const bj::value* code = o ? o->if_contains("reasonCode") : nullptr;
  // Needs an exact match, unlike the search in error texts. A code outside the table is replaced
  // by the general one, so unknown codes do not reach the outcome by this route.
  if (code && code->is_string() && is_connection_failure_code(code->as_string()))
    return std::string(code->as_string());
  return "research_search_execute_failed";
}

// True when three things hold together: the grounding gate passed, some result names a source, and
// the dossier lists at least one evidence ref that is a string.
bool has_grounded_evidence(const bj::value& output) {
  // A missing status is an empty optional, which differs from "passed" and so counts as not
  // grounded.
  if (text_at(output, "/groundingGate/status") != "passed") return false;
  const bj::value* results = output.is_object() ? output.as_object().if_contains("results") : nullptr;
  bool sourced = false;
  if (results && results->is_array())
    for (const bj::value& entry : results->as_array())
      sourced = sourced || kr::json_first_string_field(entry, {"url", "sourceRef"}).has_value();
  if (!sourced) return false;
  const bj::value* refs = at_pointer(output, "/researchDossier/evidenceRefs");
  if (!refs || !refs->is_array()) return false;
  for (const bj::value& r : refs->as_array())
    if (r.is_string()) return true;
  return false;
}

Result<bj::value> build_research_task_search_input(const bj::value& brief, const ResearchPlan& plan,
                                                   const ResearchTask& task) {
  // Starts from the request built for the whole brief and then writes the task's fields over it,
  // so where both have a key the task's value wins.
  NUVRA_TRY_LET(bj::value base, kr::build_research_search_request(brief));
  if (!base.is_object()) return fail("research_search_input_invalid");
  bj::object& o = base.as_object();
  // A search query that is absent or blank leaves the question as the query. Otherwise it is
  // trimmed: "  battery cost " is sent as "battery cost". The untouched question still goes out as
  // researchQuestion.
  std::string query = task.question;
  if (task.search_query && !is_blank(*task.search_query)) query = std::string(trim(*task.search_query));
  o["query"] = query;
  o["researchQuestion"] = task.question;
  o["parentResearchTopic"] = plan.topic;
  o["researchPlanId"] = plan.plan_id;
  o["researchTaskId"] = task.task_id;
  o["researchActorId"] = task.actor_id;
  o["researchObjective"] = task.objective;
  o["requiredEvidenceFields"] =
      bj::array{"claim", "sourceUrl", "sourceType", "sourceDate", "supportScope"};
  o["researchWave"] = task.wave;
  o["maxRounds"] = 1;
  // Reads three more results than the evidence expected, so 5 gives 8. Near the top of the range
  // the sum would wrap, with the maximum minus 1 turning into 1, so it is held at the maximum
  // instead.
  const std::uint32_t reads =
      task.expected_evidence_count > std::numeric_limits<std::uint32_t>::max() - 3
          ? std::numeric_limits<std::uint32_t>::max()
          : task.expected_evidence_count + 3;
  o["maxReadResults"] = reads;
  return base;
}

// Grounding and verifier read "blocked" although the task status is failed, because neither gave a
// verdict that could be used. Counts, refs and search output keep their defaults.
ResearchTaskOutcome failed_task_outcome(const ResearchTask& task, std::string code,
                                        std::uint64_t duration_ms) {
  ResearchTaskOutcome o;
  o.task_id = task.task_id;
  o.actor_id = task.actor_id;
  o.question = task.question;
  o.wave = task.wave;
  o.status = kr::ResearchTaskStatus::kFailed;
  o.grounding_status = "blocked";
  o.verifier_status = "blocked";
  o.blocker_code = std::move(code);
  o.duration_ms = duration_ms;
  return o;
}

ResearchTaskOutcome searched_task_outcome(const ResearchTask& task, bj::value output,
                                          std::uint64_t duration_ms) {
  ResearchTaskOutcome o;
  o.task_id = task.task_id;
  o.actor_id = task.actor_id;
  o.question = task.question;
  o.wave = task.wave;
  o.duration_ms = duration_ms;
  // A reply without a readable gate or verifier status counts as blocked, so a task cannot
  // complete merely because the field is missing.
  o.grounding_status = text_at(output, "/groundingGate/status").value_or("blocked");
  o.verifier_status = text_at(output, "/verifier/status").value_or("blocked");
  const bool blocked = o.grounding_status == "blocked" || o.verifier_status == "blocked";
  o.status = blocked ? kr::ResearchTaskStatus::kBlocked : kr::ResearchTaskStatus::kCompleted;
  const bj::array results = kr::json_list_field(output, "results");
  // Counts every result, including those with no url or sourceRef, so it can be larger than the
  // number of source refs gathered below.
  o.source_count = results.size();
  kr::DistinctTexts sources;
  for (const bj::value& entry : results)
    if (auto ref = kr::json_first_string_field(entry, {"url", "sourceRef"})) sources.add(*ref);
  o.source_refs = sources.take();
  kr::DistinctTexts evidence;
  if (const bj::value* refs = at_pointer(output, "/researchDossier/evidenceRefs"); refs && refs->is_array())
    for (const bj::value& r : refs->as_array())
      if (r.is_string()) evidence.add(r.as_string());
  o.evidence_refs = evidence.take();
  o.source_graph_refs = kr::json_first_array_field(output, {"sourceGraphRefs"});
  o.corpus_refs = kr::collect_search_corpus_refs(output);
  o.conflict_count = kr::json_list_field(output, "conflicts").size();
  if (blocked) {
    // The gate's reason is used when the gate blocked; the verifier's comes next, and a general
    // code last. If the verifier alone blocked, the gate's reason is not looked at.
    std::optional<std::string> code;
    if (o.grounding_status == "blocked") code = text_at(output, "/groundingGate/reasonCode");
    if (!code) code = text_at(output, "/verifier/blocker/reasonCode");
    o.blocker_code = code.value_or("research_task_verification_blocked");
  }
  // Has to stay last, because the fields above are read from output before it is moved away.
  o.search_output = std::move(output);
  return o;
}

ResearchWaveResult run_research_task(const ResearchPlan& plan, const ResearchTask& task,
                                     const workflow_expressions::DomainPackRequest& request,
                                     ResearchPermitPool& pool,
                                     const RunConnectionCapability& run_capability) {
  // Taken before the permit, so the reported duration includes the time spent waiting for one.
  const auto start = std::chrono::steady_clock::now();
  // No permit was taken when this is false, which is why the hold is created after the check.
  if (!pool.acquire())
    return {failed_task_outcome(task, "research_executor_unavailable", elapsed_ms(start)), {}};
  PermitHold hold{pool};
  auto input = build_research_task_search_input(request.parameters, plan, task);
  if (!input) return {failed_task_outcome(task, "research_task_input_invalid", elapsed_ms(start)), {}};
  // Calling an empty std::function throws, so a missing runner is turned into a failed outcome
  // first.
  if (!run_capability)
    return {failed_task_outcome(task, "research_executor_unavailable", elapsed_ms(start)), {}};

  svc::ExecuteConnectionCapabilityInput call;
  call.capability_id = "web.search";
  call.project_id = request.project_id;
  call.role_id = request.role_id;
  call.target_instance_id =
      kr::json_first_string_field(request.parameters, {"searchInstanceId", "search_instance_id"});
  call.target_connection_name = kr::json_first_string_field(
      request.parameters, {"searchConnectionName", "search_connection_name"});
  svc::ConnectionActionContext context;
  context.caller = svc::ConnectionActionCaller::kDomainPack;
  context.run_id = request.run_ref;
  context.node_id = request.caller_ref;
  context.task_id = task.task_id;
  call.invocation_context = std::move(context);
  call.input_json = std::move(*input);

  auto ran = run_capability(std::move(call));
  // There is no result to take a route from here, so the route stays empty.
  if (!ran)
    return {failed_task_outcome(task, classify_research_search_error(ran.error().text()),
                                elapsed_ms(start)),
            {}};
  ResearchTaskOutcome outcome;
  // A blocked reply that still carries grounded evidence goes to the other branch, so its sources
  // and evidence refs are kept instead of being thrown away.
  if (ran->status == "failed" || (ran->status == "blocked" && !has_grounded_evidence(ran->output_json))) {
    outcome = failed_task_outcome(task, research_search_reason_code(ran->detail_json), elapsed_ms(start));
  } else {
    outcome = searched_task_outcome(task, std::move(ran->output_json), elapsed_ms(start));
  }
  // The output may have been moved out by now, but task_route reads just the route part of the
  // result. A failed reply reports its route as well.
  return {std::move(outcome), task_route(task, *ran)};
}

}  // namespace nuvra::domain::domain_pack_executors::research
