// The research executor with a stand-in search: the task executor's failure handling and search
// input, bounded waves in task-id order, the run's failure code, and whole runs published as new
// and revised live artifacts with their note files.
#include "domain/domain_pack_executors/research/research_executor.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/domain_pack_executors/research/research_contract.h"
#include "domain/knowledge/research/research_planning.h"
#include "domain/live_artifacts/live_artifact_test_fixture.h"
#include "domain/workflow/value_schema_check.h"
#include "testing/files.h"

namespace nuvra::domain::domain_pack_executors::research {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace kr = knowledge::research;
namespace svc = connectors::service;
namespace wfe = workflow_expressions;

// A search that found one web source for the question it was asked.
bj::value grounded_output(std::string_view question) {
  // The address comes from a hash of the question, so within one test run the same question leads
  // to the same source. The reference "ev" links the result, the dossier's evidence list and the
  // finding; changing it in one place would leave the finding without its evidence.
  return bj::object{
      {"groundingGate", bj::object{{"status", "passed"}}},
      {"verifier", bj::object{{"status", "passed"}}},
      {"results", bj::array{bj::object{{"url", "https://example.org/" + std::to_string(std::hash<std::string_view>{}(question) % 1000)},
                                       {"title", "Source for " + std::string(question)},
                                       {"evidenceRef", "ev"}}}},
      {"researchDossier",
       bj::object{{"evidenceRefs", bj::array{"ev"}},
                  {"keyFindings", bj::array{bj::object{{"claim", "Finding on " + std::string(question)},
                                                       {"evidenceRefs", bj::array{"ev"}}}}}}}};
}

// Fills in the route whatever the status is, so a failed or blocked answer still carries one.
// Without a detail argument the detail is an empty object, which means no reasonCode.
svc::ConnectorActionResult answered(std::string status, bj::value output, bj::value detail = bj::object{}) {
  svc::ConnectorActionResult r;
  r.status = std::move(status);
  r.output_json = std::move(output);
  r.detail_json = std::move(detail);
  r.route.route_id = "route-1";
  r.route.connector_id = "nuvra.web_search";
  r.route.instance.id = "inst-1";
  r.route.scope_match.scope_kind = "workspace";
  r.route.scope_match.scope_id = "local";
  return r;
}

// Dereferences the plan without a check, so the brief must be one that build_research_plan
// accepts.
kr::ResearchPlan plan_of(std::string_view brief) { return *kr::build_research_plan(bj::parse(brief)); }

// The run argument becomes invocation_ref, from which the artifact id is formed: cap-run-1 leads
// to research-cap-run-1. Two requests with the default run therefore aim at the same artifact.
// run_ref is a separate value and stays the same for all requests.
wfe::DomainPackRequest request_of(bj::value brief, std::string run = "cap-run-1") {
  wfe::DomainPackRequest r;
  r.capability_id = "research.report.workflow";
  r.workflow_id = "research.report.workflow";
  r.invocation_ref = std::move(run);
  r.caller_ref = "research-entry";
  r.run_ref = "wf-run-1";
  r.parameters = std::move(brief);
  return r;
}

// Feeds one fixed answer at a time to run_research_task and checks how it is turned into a status,
// a blocker code and a route. The closing part checks two conditions that stop a task before its
// search.
TEST(ResearchTasks, OutcomesOfEachAnswer) {
  struct Case {
    std::string name;
    Result<svc::ConnectorActionResult> answer;
    std::string status;
    // Empty when the task completed, as opposed to an empty string, which is a blocker code that
    // was given but blank.
    std::optional<std::string> blocker;
    // True when the connector answered at all, even with a failed status; an error in place of an
    // answer has no route to report.
    bool route;
  };
  // The gate has passed and there is a result, but the evidence list is empty. With a blocked
  // answer this counts as failed, while the same status with grounded output counts as completed.
  const bj::value no_evidence = bj::parse(
      R"({"groundingGate":{"status":"passed"},"results":[{"url":"https://a.org"}],"researchDossier":{"evidenceRefs":[]}})");
  // The rows fix several fine points. A connection code is found inside a longer error text, and
  // of two codes the vault one is expected although it stands second. A reasonCode in upper case
  // or of a number type falls back to the general code. In the last row the gate's empty
  // reasonCode is kept and the verifier's "v" is not used in its place.
  const Case cases[] = {
      {"error text", fail("search failed: connection_provider_rate_limited after 3 tries"), "failed",
       "connection_provider_rate_limited", false},
      {"two codes", fail("connection_route_unavailable then connection_secret_vault_locked"), "failed",
       "connection_secret_vault_locked", false},
      {"plain error", fail("boom"), "failed", "research_search_execute_failed", false},
      {"failed with code", answered("failed", bj::object{}, bj::object{{"reasonCode", "connection_route_unavailable"}}),
       "failed", "connection_route_unavailable", true},
      {"failed upper case", answered("failed", bj::object{}, bj::object{{"reasonCode", "CONNECTION_ROUTE_UNAVAILABLE"}}),
       "failed", "research_search_execute_failed", true},
      {"failed number", answered("failed", bj::object{}, bj::object{{"reasonCode", 7}}), "failed",
       "research_search_execute_failed", true},
      {"blocked bare", answered("blocked", no_evidence), "failed", "research_search_execute_failed", true},
      {"blocked grounded", answered("blocked", grounded_output("q")), "completed", std::nullopt, true},
      {"verifier blocked", answered("succeeded", bj::parse(R"({"groundingGate":{"status":"passed"},
         "verifier":{"status":"blocked","blocker":{"reasonCode":"source_mix"}}})")),
       "blocked", "source_mix", true},
      {"no gate", answered("succeeded", bj::parse(R"({"verifier":{"status":"passed"}})")), "blocked",
       "research_task_verification_blocked", true},
      {"gate reason", answered("succeeded", bj::parse(R"({"groundingGate":{"status":"blocked","reasonCode":""},
         "verifier":{"blocker":{"reasonCode":"v"}}})")),
       "blocked", "", true},
  };
  const kr::ResearchPlan plan = plan_of(R"({"topic":"Solar panels"})");
  for (const Case& c : cases) {
    // A new pool for each case, so no permit use carries over from the row before.
    ResearchPermitPool pool(1);
    // Ignores its input and returns a copy of the row's answer, which leaves the table unchanged.
    const RunConnectionCapability run = [&](svc::ExecuteConnectionCapabilityInput) { return c.answer; };
    const ResearchWaveResult result =
        run_research_task(plan, plan.tasks[0], request_of(bj::parse(R"({"topic":"Solar panels"})")), pool, run);
    EXPECT_EQ(to_json_value(result.outcome.status), bj::value(c.status)) << c.name;
    EXPECT_EQ(result.outcome.blocker_code, c.blocker) << c.name;
    EXPECT_EQ(result.route.has_value(), c.route) << c.name;
    // A failed outcome must not carry leftovers of the answer: grounding reads as blocked and the
    // search output is null, even where the answer held results, as in "blocked bare".
    if (result.outcome.status == kr::ResearchTaskStatus::kFailed) {
      EXPECT_EQ(result.outcome.grounding_status, "blocked") << c.name;
      EXPECT_TRUE(result.outcome.search_output.is_null()) << c.name;
    }
    // The route's fields come from answered, while taskId comes from the plan. It is built from
    // the mode, the topic in lower case with a hyphen, the wave and the ordinal: deep,
    // solar-panels, wave-0, task-1.
    if (c.route) {
      EXPECT_EQ(*result.route, bj::parse(R"({"taskId":"research_plan:deep:solar-panels:wave-0:task-1",
        "routeId":"route-1","connectorId":"nuvra.web_search","instanceId":"inst-1",
        "scopeKind":"workspace","scopeId":"local"})"));
    }
  }
  // A closed pool and a brief without a topic never reach the search.
  ResearchPermitPool closed(1);
  // Closed before the task asks for a permit. The brief here has a topic, so the pool alone
  // accounts for the code expected below.
  closed.close();
  int calls = 0;
  const RunConnectionCapability counting = [&](svc::ExecuteConnectionCapabilityInput) {
    ++calls;
    return Result<svc::ConnectorActionResult>(answered("succeeded", grounded_output("q")));
  };
  EXPECT_EQ(run_research_task(plan, plan.tasks[0], request_of(bj::object{{"topic", "x"}}), closed, counting)
                .outcome.blocker_code,
            "research_executor_unavailable");
  // An open pool this time, so that the missing topic is what stops the task.
  ResearchPermitPool pool(1);
  EXPECT_EQ(run_research_task(plan, plan.tasks[0], request_of(bj::object{}), pool, counting)
                .outcome.blocker_code,
            "research_task_input_invalid");
  // One counter serves both calls above, so 0 shows that neither reached the search.
  EXPECT_EQ(calls, 0);
}

// Checks the search input on its own first, then the call that run_research_task makes with it.
// Plan and task are copies that the test edits between steps.
TEST(ResearchTasks, SearchInputAndCall) {
  kr::ResearchPlan plan = plan_of(R"({"topic":"Solar panels"})");
  kr::ResearchTask task = plan.tasks[0];
  const bj::value brief = bj::parse(
      R"({"topic":"Solar panels","maxRounds":9,"searchInstanceId":" inst-9 ","search_connection_name":"Brave"})");
  // Blanks count as no query, and the task's question is searched instead.
  task.search_query = "  ";
  auto input = build_research_task_search_input(brief, plan, task);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->at("query"), bj::value(task.question));
  // The brief asks for 9 rounds, yet the search must get 1: a task's search does not take over the
  // brief's number.
  EXPECT_EQ(input->at("maxRounds"), 1);
  EXPECT_EQ(input->at("maxReadResults"), 6);
  EXPECT_EQ(input->at("researchWave"), 0);
  EXPECT_EQ(input->at("researchPlanId"), "research_plan:deep:solar-panels");
  EXPECT_EQ(input->at("requiredEvidenceFields"),
            bj::parse(R"(["claim","sourceUrl","sourceType","sourceDate","supportScope"])"));
  // Surrounding blanks are trimmed, so the query arrives as "panels".
  task.search_query = " panels ";
  // One more result is read than is expected: 4,294,967,294 + 1 = 4,294,967,295. That is the
  // largest 32-bit unsigned value, so the sum is tested right at the edge, where one more would
  // wrap to 0 in that width.
  task.expected_evidence_count = 4'294'967'294u;
  input = build_research_task_search_input(brief, plan, task);
  EXPECT_EQ(input->at("query"), "panels");
  EXPECT_EQ(input->at("maxReadResults"), 4'294'967'295u);
  // The mode is checked here as well, although the plan was already built with a valid one, so a
  // bad brief gives an error and no input.
  EXPECT_EQ(build_research_task_search_input(bj::object{{"topic", "x"}, {"mode", "bad"}}, plan, task)
                .error()
                .text(),
            "research_mode_invalid: bad");

  // Stays empty if the search is not called, which the ASSERT below tells apart from a call with
  // wrong fields.
  std::optional<svc::ExecuteConnectionCapabilityInput> seen;
  ResearchPermitPool pool(1);
  wfe::DomainPackRequest request = request_of(brief);
  request.project_id = "proj-1";
  // The callback may write to seen by reference because run_research_task calls it before
  // returning. Its result is dropped, as the call is what matters here.
  run_research_task(plan, task, request, pool, [&](svc::ExecuteConnectionCapabilityInput call) {
    seen = std::move(call);
    return Result<svc::ConnectorActionResult>(answered("succeeded", grounded_output("q")));
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->capability_id, "web.search");
  // The brief holds " inst-9 " with blanks around it; they are gone in the call.
  EXPECT_EQ(seen->target_instance_id, "inst-9");
  // Given in the brief under a snake_case key, whereas the instance id uses camelCase; both
  // spellings reach the call.
  EXPECT_EQ(seen->target_connection_name, "Brave");
  EXPECT_EQ(seen->project_id, "proj-1");
  ASSERT_TRUE(seen->invocation_context);
  EXPECT_EQ(seen->invocation_context->caller, svc::ConnectionActionCaller::kDomainPack);
  EXPECT_EQ(seen->invocation_context->task_id, task.task_id);
  // Taken from run_ref, not from invocation_ref, which is cap-run-1 in this request. The node id
  // below is the request's caller_ref.
  EXPECT_EQ(seen->invocation_context->run_id, "wf-run-1");
  EXPECT_EQ(seen->invocation_context->node_id, "research-entry");
}

// Twelve tasks with a limit of 1 show both rules at once: no two searches overlap, and there are
// enough ordinals for byte order to differ from number order.
TEST(ResearchWaves, BoundedAndInTaskIdOrder) {
  const kr::ResearchPlan plan = plan_of(R"({"topic":"x","taskBudget":12,"concurrencyLimit":1,
    "researchQuestions":["q1","q2","q3","q4","q5","q6","q7","q8","q9","q10","q11","q12"]})");
  std::atomic<int> working = 0;
  std::atomic<int> most = 0;
  const RunConnectionCapability run = [&](svc::ExecuteConnectionCapabilityInput call) {
    // Counts the searches inside the callback at this moment. With one permit the count goes from
    // 0 to 1 and back before the next task enters.
    const int now = ++working;
    most = std::max(most.load(), now);
    // Gives other threads a chance to enter while this one is still counted, so that an overlap
    // would show.
    std::this_thread::yield();
    --working;
    return Result<svc::ConnectorActionResult>(
        answered("succeeded", grounded_output(std::string(call.input_json->at("query").as_string()))));
  };
  const auto results = run_research_wave(plan, plan.tasks, request_of(bj::object{{"topic", "x"}}), run);
  ASSERT_EQ(results.size(), 12u);
  EXPECT_EQ(most.load(), 1);
  // Byte order: task-10 comes before task-2.
  EXPECT_EQ(results[0].outcome.task_id, "research_plan:deep:x:wave-0:task-1");
  EXPECT_EQ(results[1].outcome.task_id, "research_plan:deep:x:wave-0:task-10");
  // Sorted as text the ids run 1, 10, 11, 12, 2, which puts task-2 at index 4.
  EXPECT_EQ(results[4].outcome.task_id, "research_plan:deep:x:wave-0:task-2");
  // No tasks means no threads and an empty list. The request has no topic, which does not matter
  // as nothing reads it.
  EXPECT_TRUE(run_research_wave(plan, {}, request_of(bj::object{}), run).empty());
}

TEST(ResearchRuns, FailureCode) {
  // Builds outcomes that have just a blocker code, the one field research_failure_code looks at.
  auto with = [](std::vector<std::optional<std::string>> codes) {
    std::vector<kr::ResearchTaskOutcome> outcomes;
    for (auto& c : codes) outcomes.push_back({.blocker_code = c});
    return research_failure_code(outcomes);
  };
  // The missing code and the input error are passed over, and the two timeouts agree, so their
  // code stands for the run.
  EXPECT_EQ(with({"connection_provider_timeout", std::nullopt, "research_task_input_invalid",
                  "connection_provider_timeout"}),
            "connection_provider_timeout");
  // Two different connection codes cannot both name the failure, so the general code is used.
  EXPECT_EQ(with({"connection_secret_vault_locked", "connection_provider_timeout"}),
            "research_search_execute_failed");
  // A code that is no connection failure is not passed on, even when it is the only one.
  EXPECT_EQ(with({"research_task_input_invalid"}), "research_search_execute_failed");
  EXPECT_EQ(with({}), "research_search_execute_failed");
}

// Pins the ids, counts and presets that callers find the operation by, then runs sample inputs
// through the workflow's schema check.
TEST(ResearchRuns, ContractSchemas) {
  const wfe::DomainPackDescriptor c = research_executor_contract();
  EXPECT_EQ(c.id, "research.report.workflow");
  EXPECT_EQ(c.runtime_operation_id, "nuvra.runtime.research.execute");
  EXPECT_EQ(c.run_input_keys.size(), 15u);
  EXPECT_EQ(c.variants.size(), 4u);
  EXPECT_EQ(c.variants[3].at("defaults"), bj::parse(R"({"mode":"fact_check"})"));
  EXPECT_EQ(c.timeout_ms, 1'200'000u);
  EXPECT_TRUE(c.promoted);
  // In the same order as the contract's variants, because the loop below pairs them by index. A
  // new variant needs its row here.
  const std::pair<const char*, const char*> presets[] = {
      {"quick_report", "quick"},
      {"deep_report", "deep"},
      {"comparative_report", "comparative"},
      {"fact_check", "fact_check"}};
  for (std::size_t i = 0; i < c.variants.size(); ++i) {
    const bj::object& v = c.variants[i].as_object();
    EXPECT_EQ(v.at("id"), presets[i].first);
    EXPECT_EQ(v.at("defaults").at("mode"), presets[i].second);
    EXPECT_EQ(v.at("promoted"), false) << presets[i].first;
    // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(v.at("outputSchema").at("required"), (bj::array{"artifactId", "primaryPreview"}));
  }
  // Declared for the interface; the workflow's schema subset checks types and required keys only.
  EXPECT_EQ(c.input_schema.at("properties").at("topic").at("minLength"), 1);
  EXPECT_EQ(c.run_input_keys.front(), "topic");
  EXPECT_EQ(c.run_input_keys.back(), "planApproved");
  struct Case {
    std::string input;
    bool valid;
  };
  // A topic of blanks passes here and is turned down later, when the plan is built. An unlisted
  // key passes too. A budget of "6" fails for being a string, 2.5 passes as a number, and the last
  // row lacks the topic.
  const Case cases[] = {
      {R"({"topic":"   "})", true},
      {R"({"topic":"x","revisionOfArtifactId":"a"})", true},
      {R"({"topic":"x","taskBudget":"6"})", false},
      {R"({"topic":"x","taskBudget":2.5})", true},
      {R"({"mode":"quick"})", false},
  };
  for (const Case& k : cases) {
    std::vector<std::string> messages;
    workflow::check_value_against_schema(bj::parse(k.input), c.input_schema, "$.domainPackOperationInput",
                                         messages);
    // The check reports by adding messages, so an empty list means the input is valid.
    EXPECT_EQ(messages.empty(), k.valid) << k.input;
  }
}

class ResearchPublicationTest : public live_artifacts::LiveArtifactTest {};

// These runs share one artifact store and depend on their order: the first creates the artifact
// that the repeat collides with and the revision changes.
TEST_F(ResearchPublicationTest, RunsPublishNewAndRevisedArtifacts) {
  std::mutex mutex;
  std::vector<std::string> queries;
  const RunConnectionCapability search = [&](svc::ExecuteConnectionCapabilityInput call) {
    const std::string query(call.input_json->at("query").as_string());
    // Tasks of a wave search from several threads at once, so the shared list needs the lock.
    std::lock_guard lock(mutex);
    queries.push_back(query);
    // The second question of the plan finds nothing; its gap becomes the replan task.
    if (query.starts_with("What mechanisms")) return Result<svc::ConnectorActionResult>(fail("boom"));
    return Result<svc::ConnectorActionResult>(answered("succeeded", grounded_output(query)));
  };
  ResearchExecutor executor(search);
  const wfe::DomainPackResult first =
      executor.execute(request_of(bj::parse(R"({"topic":"Solar panels","taskBudget":2})")));
  ASSERT_FALSE(first.error) << first.error->first << ": " << first.error->second;
  // Two tasks from the budget plus one replan task: 2 + 1 = 3 searches.
  EXPECT_EQ(queries.size(), 3u);
  const bj::object& out = first.output.as_object();
  EXPECT_EQ(out.at("artifactId"), "research-cap-run-1");
  EXPECT_EQ(out.at("artifactUri"), "nuvra-live-artifact://research-cap-run-1");
  EXPECT_EQ(out.at("status"), "succeeded");
  EXPECT_EQ(out.at("workflowEntry"), "research.report.workflow");
  // The brief names neither a mode nor a limit, so deep and 2 are what the plan fills in. The
  // replan task is counted apart and does not raise taskBudget.
  EXPECT_EQ(out.at("searchRequest"), bj::parse(R"({"mode":"deep_research","researchMode":"deep",
    "taskBudget":2,"concurrencyLimit":2,"replanTaskCount":1})"));
  EXPECT_EQ(out.at("researchWorkspace").at("taskCount"), 3);
  // One of the three tasks failed, which lowers the gate without failing the run.
  EXPECT_EQ(out.at("groundingGate").at("status"), "degraded");
  // JSON null, as a new artifact has no earlier version; the revision below has a string here.
  EXPECT_EQ(out.at("previousVersionId"), nullptr);
  // Routes in the order of the outcomes; the failed task has none.
  EXPECT_EQ(out.at("searchRoute").at("routes").as_array().size(), 2u);
  EXPECT_EQ(out.at("searchRoute").at("strategy"), "bounded_parallel_research_executor");
  EXPECT_EQ(first.produced_capability_id, "nuvra.workflow.research.report");
  ASSERT_EQ(first.artifacts.size(), 1u);
  const bj::value& artifact = first.artifacts[0];
  EXPECT_EQ(artifact.at("kind"), "research_report_v1");
  const fs::path notes(std::string(artifact.at("exportDerivatives").at(1).at("path").as_string()));
  EXPECT_EQ(notes.filename(), "research-notes.md");
  EXPECT_TRUE(nuvra::testing::read_file(notes).starts_with("# Solar panels Research\n"));
  // The source notes are looked up next to the manifest, as the artifact entry is not asked for
  // their path.
  const fs::path folder = fs::path(std::string(artifact.at("manifestPath").as_string())).parent_path();
  EXPECT_TRUE(nuvra::testing::read_file(folder / "source-notes.md")
                  .starts_with("# Evidence and sources: Solar panels Research"));
  auto stored = live_artifacts::load_live_artifact_record("research-cap-run-1");
  // Two checks in one: the load itself succeeded, and it found a record.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->workspace_id, "local");
  EXPECT_EQ((*stored)->title, "Solar panels Research");

  // The same capability run again has nothing to create.
  const wfe::DomainPackResult again =
      executor.execute(request_of(bj::parse(R"({"topic":"Solar panels","taskBudget":2})")));
  // Both requests use the default cap-run-1, so the second asks for the id research-cap-run-1,
  // which is taken. The search works as before; it is publishing that fails.
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->first, "research_artifact_create_failed");

  // A revision keeps the artifact's title and its previous state as a version.
  const wfe::DomainPackResult revised = executor.execute(request_of(
      bj::parse(R"({"topic":"Heat pumps","taskBudget":1,"revisionOfArtifactId":" research-cap-run-1 "})"),
      "cap-run-2"));
  ASSERT_FALSE(revised.error) << revised.error->first << ": " << revised.error->second;
  // The padded target id is trimmed and wins over the id that cap-run-2 would have given.
  EXPECT_EQ(revised.output.at("artifactId"), "research-cap-run-1");
  EXPECT_EQ(revised.output.at("title"), "Solar panels Research");
  EXPECT_TRUE(revised.output.at("previousVersionId").is_string());
  // Reads the path saved from the first run, which shows that the revision rewrote the notes in
  // place, although the title stays that of the old topic.
  EXPECT_NE(nuvra::testing::read_file(notes).find("Heat pumps"), std::string::npos);

  // A blank revision target is a new artifact, whatever the snake_case key names.
  const wfe::DomainPackResult blank = executor.execute(request_of(
      bj::parse(R"({"topic":"x","taskBudget":1,"revisionOfArtifactId":" ","revision_of_artifact_id":"research-cap-run-1"})"),
      "cap-run-3"));
  ASSERT_FALSE(blank.error) << blank.error->second;
  EXPECT_EQ(blank.output.at("artifactId"), "research-cap-run-3");

  // A target that does not exist is an error; the run does not fall back to creating a new
  // artifact.
  const wfe::DomainPackResult missing = executor.execute(request_of(
      bj::parse(R"({"topic":"x","taskBudget":1,"revisionOfArtifactId":"nope"})"), "cap-run-4"));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->first, "research_revision_artifact_not_found");
  EXPECT_EQ(missing.error->second, "Research revision requires an existing Live Artifact.");
}

// Checks which code and message a run ends with when it has no verified task, or no valid plan to
// start from.
TEST_F(ResearchPublicationTest, RunsThatFindNothing) {
  struct Case {
    std::string brief;
    std::vector<std::string> errors;  // runner error per call, cycled
    std::string code, message;
  };
  // In the second row all searches time out, so that code is shared. In the third, two tasks fail
  // in different ways: the run gets the general code, while the message still names the first
  // task's blocker. Its maxReplanWaves of 0 limits the run to those two tasks.
  const Case cases[] = {
      {R"({"topic":"  "})", {}, "research_brief_invalid", "research_topic_required"},
      {R"({"topic":"x","taskBudget":2})", {"connection_provider_timeout"}, "connection_provider_timeout",
       "research_executor_no_verified_tasks:connection_provider_timeout"},
      {R"({"topic":"x","taskBudget":2,"maxReplanWaves":0})",
       {"connection_secret_vault_locked", "connection_provider_timeout"}, "research_search_execute_failed",
       "research_executor_no_verified_tasks:connection_secret_vault_locked"},
  };
  for (const Case& c : cases) {
    // Atomic because the search callback can run on several worker threads at once.
    std::atomic<std::size_t> calls = 0;
    ResearchExecutor executor([&](svc::ExecuteConnectionCapabilityInput call) {
      // Each task's error follows its ordinal, so the first task has the first error.
      const std::string id(call.invocation_context->task_id.value_or(""));
      // Reads the last character of the id: task-1 gives 0 and task-2 gives 1. One digit is read,
      // so this suits briefs with fewer than ten tasks in a wave.
      const std::size_t ordinal = static_cast<std::size_t>(id.back() - '1');
      ++calls;
      // The first row has an empty error list, and taking a remainder by 0 is undefined. It is not
      // reached there, because the blank topic ends the run before a search.
      return Result<svc::ConnectorActionResult>(fail(c.errors[ordinal % c.errors.size()]));
    });
    const wfe::DomainPackResult r = executor.execute(request_of(bj::parse(c.brief)));
    ASSERT_TRUE(r.error) << c.brief;
    EXPECT_EQ(r.error->first, c.code) << c.brief;
    EXPECT_EQ(r.error->second, c.message) << c.brief;
    // An empty list marks a brief that must fail at planning, so not a single search may have been
    // made.
    if (c.errors.empty()) {
      EXPECT_EQ(calls.load(), 0u);
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::domain_pack_executors::research
