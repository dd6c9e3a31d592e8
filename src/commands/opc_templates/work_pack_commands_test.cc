// The work pack instance commands through the command table: their records' texts and the
// readiness check the page asks for before assigning.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/opc_templates/work_pack_role_assignment.h"
#include "commands/opc_templates/work_pack_test_fixture.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/company/work_pack_execution.h"
#include "domain/company/work_pack_test_rows.h"
#include "domain/workflow/definitions_store.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "testing/commands/command_harness.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace company = domain::company;

// Each test gets a new harness on top of the base fixture, which supplies the tenant, company,
// project and owner role that the tests use. Tests reach the commands through call(), passing a
// command name and its arguments as JSON text, so argument parsing and error texts are exercised
// along with the command itself.
class WorkPackCommandsTest : public WorkPackCommandTest {
 protected:
  // The base fixture is set up first, so its own setup is complete before the harness that runs
  // the commands is built.
  void SetUp() override {
    WorkPackCommandTest::SetUp();
    harness_ = std::make_unique<nuvra::testing::CommandHarness>();
  }
  nuvra::testing::CommandOutcome call(std::string command, std::string args) {
    return harness_->call(std::move(command), std::move(args));
  }
  // Creates an instance and returns its id. A failed create is only recorded as a test failure
  // here; reading "id" from a reply without one then throws, so the test does not go on with an
  // empty id.
  std::string created(std::string args) {
    auto made = call("opc_work_pack_instance_create", std::move(args));
    EXPECT_TRUE(made.ok) << made.json;
    auto value = bj::parse(made.json);
    return std::string(value.at("id").as_string());
  }
  std::unique_ptr<nuvra::testing::CommandHarness> harness_;
};

// The cases live outside this source, at NUVRA_WORK_PACK_CASES. Each failure is reported at the
// case's own file and line, so a broken case points at its text and not at this loop.
TEST_F(WorkPackCommandsTest, Cases) {
  for (const auto& f :
       nuvra::testing::run_command_cases(NUVRA_WORK_PACK_CASES, *harness_, data_dir())) {
    ADD_FAILURE_AT(f.file.c_str(), f.line) << f.message;
  }
}

// Without a draft nothing could run; a draft without nodes says so once; facts from the page
// and from the stored snapshot join in, and a review among them makes the instance wait.
// One instance is read by id, also once archived; an unknown id is the store's read error.
// The instance keeps its workflow only while a definition of it exists and no other live
// instance uses it.
TEST_F(WorkPackCommandsTest, AnInstanceOwnsItsWorkflowOnlyAlone) {
  domain::workflow::WorkflowDefinition definition;
  definition.id = "wf-own";
  definition.name = "Own";
  ASSERT_TRUE(domain::workflow::insert_workflow_definition(definition));
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // Rows are inserted directly and not through the create command, because the test needs exact
  // ids, a padded workflow id and a fixed archive time.
  const auto instance = [&](std::string id, std::optional<std::string> workflow,
                            bool archived = false) {
    domain::company::testing::TestWorkPackInstance w;
    w.id = std::move(id);
    w.tenant_id = tenant_.tenant_id;
    w.workflow_id = std::move(workflow);
    if (archived) w.archived_at = "2026-01-02T00:00:00Z";
    ASSERT_TRUE(domain::company::testing::insert_test_work_pack_instance(*c, w));
  };
  // The stored workflow id is padded on purpose: the instance must still count as a user of
  // "wf-own" when ids are compared.
  instance("wpi-a", " wf-own ");
  // An archived instance with the same workflow is present from the start, so the first check
  // below passes only if archived rows are left out of the count.
  instance("wpi-old", "wf-own", /*archived=*/true);
  // A failed lookup becomes "<failed>" and not an empty optional; otherwise an error would look
  // like the valid answer that the instance has no workflow of its own.
  const auto exclusive = [](std::string_view id, std::optional<std::string> workflow) {
    auto got = exclusive_work_pack_workflow_id(id, workflow);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::optional<std::string>("<failed>");
  };
  // The answer is the trimmed id, although both the argument and the stored row carry spaces.
  EXPECT_EQ(exclusive("wpi-a", " wf-own "), "wf-own");
  EXPECT_EQ(exclusive("wpi-a", std::nullopt), std::nullopt);
  EXPECT_EQ(exclusive("wpi-a", "  "), std::nullopt);
  // A well-formed id without a definition gives the same empty answer as a missing or blank one;
  // it is not an error.
  EXPECT_EQ(exclusive("wpi-a", "wf-none"), std::nullopt);
  // A second live instance on "wf-own" is enough to end the ownership: the same question that gave
  // "wf-own" for wpi-a above now gives nothing.
  instance("wpi-b", "wf-own");
  EXPECT_EQ(exclusive("wpi-a", "wf-own"), std::nullopt);
  // No definition: the answer comes before the database is asked.
  ASSERT_TRUE(c->exec("DROP TABLE work_pack_instances"));
  EXPECT_EQ(exclusive("wpi-a", "wf-none"), std::nullopt);
  // This workflow has a definition, so the instances table must be read. With the table dropped
  // the result is an error, which callers can tell apart from an empty answer.
  EXPECT_FALSE(exclusive_work_pack_workflow_id("wpi-a", "wf-own"));
}

// The instance is read twice, before and after archiving, so the second read shows that archiving
// changes the status but does not hide the row from a read by id.
TEST_F(WorkPackCommandsTest, AnInstanceIsReadById) {
  const std::string id = created(R"({"input":{"workPack":{"id":"pack.digest"}}})");
  auto got = call("opc_work_pack_instance_get", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(bj::parse(got.json).at("id"), bj::value(id));
  ASSERT_TRUE(call("opc_work_pack_instance_archive", R"({"input":{"id":")" + id + R"("}})").ok);
  got = call("opc_work_pack_instance_get", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(bj::parse(got.json).at("status"), "archived");
  EXPECT_EQ(call("opc_work_pack_instance_get", R"({"id":"work-pack-instance-none"})").error(),
            "Failed to query work pack instance: Query returned no rows");
}

// Reusable revisions listed for one parent pack or for all, newest first, archived ones left out.
TEST_F(WorkPackCommandsTest, ReusableRevisionsAreListed) {
  const std::string id = created(R"({"input":{"workPack":{"id":"pack.digest"}}})");
  // The revisions need a source run id to refer to, so one execution is started first. Only its id
  // is used below.
  company::WorkPackRunStart start;
  start.instance_id = id;
  start.workflow_run_id = "wfr-1";
  start.status = "queued";
  auto run = company::start_work_pack_execution(start, tenant_.tenant_id, company_, project_,
                                                std::nullopt);
  ASSERT_TRUE(run) << run.error().text();
  // Each revision its own source run: a run has at most one live revision.
  auto revision = [&](std::string rev, std::string parent, std::string updated, bool archived) {
    // The doubled braces are fmt escapes: pack_json is stored as {"id":1} and review_json as {}.
    // The manifest is deliberately not JSON, to see how the list answers an unreadable column. The
    // archive value brings its own quotes, so that NULL can be written without them.
    exec(fmt::format(
        "INSERT INTO work_pack_reusable_revisions (id, schema_version, source_instance_id, "
        "source_run_id, parent_pack_id, title, status, pack_json, artifact_manifest_json, "
        "review_json, review_status, created_by, updated_by, created_at, updated_at, "
        "archived_at) VALUES ('{0}', 1, '{1}', '{2}', '{3}', 'T', 'active', '{{\"id\":1}}', "
        "'not json', '{{}}', 'approved', 'u', 'u', 'x', '{4}', {5})",
        rev, id, run->run.id + "/" + rev, parent, updated, archived ? "'gone'" : "NULL"));
  };
  // The dates run against the insertion order. Newest first among live rows is b (01-03), c
  // (01-02), a (01-01), an order that neither insertion nor id sorting would give. rev-d is the
  // newest of all but archived, so it would lead both lists if the filter were lost.
  revision("rev-a", "pack.digest", "2026-01-01", false);
  revision("rev-b", "pack.other", "2026-01-03", false);
  revision("rev-c", "pack.digest", "2026-01-02", false);
  revision("rev-d", "pack.digest", "2026-01-04", true);
  auto ids = [&](std::string args) {
    auto listed = call("opc_work_pack_reusable_revision_list", std::move(args));
    EXPECT_TRUE(listed.ok) << listed.json;
    std::vector<std::string> out;
    // The parsed document is held in a variable because the loop walks an array inside it; the
    // value has to outlive the loop.
    const bj::value rows = bj::parse(listed.json);
    for (const bj::value& r : rows.as_array()) {
      out.emplace_back(r.at("id").as_string());
    }
    return out;
  };
  EXPECT_EQ(ids(R"({"parentPackId":"pack.digest"})"), (std::vector<std::string>{"rev-c", "rev-a"}));
  // Without parentPackId the parent filter falls away, so rev-b of the other pack joins the list
  // and comes first by date.
  EXPECT_EQ(ids("{}"), (std::vector<std::string>{"rev-b", "rev-c", "rev-a"}));
  const auto one = bj::parse(
      call("opc_work_pack_reusable_revision_list", R"({"parentPackId":"pack.other"})").json);
  // JSON columns come back as parsed values, not as strings. The unreadable manifest is answered
  // as an empty object and does not make the whole list fail.
  EXPECT_EQ(one.at(0).at("packJson"), (bj::object{{"id", 1}}));
  EXPECT_EQ(one.at(0).at("artifactManifestJson"), bj::object());
}

TEST_F(WorkPackCommandsTest, ReadinessCheckGathersBlockersFromEverySource) {
  const std::string plain = created(R"({"input":{"workPack":{"id":"pack.plain"}}})");
  // The full report for an instance without a draft. It is compared as text below, so the order of
  // the keys and the explicit nulls are part of what is checked.
  const std::string no_draft =
      R"({"schemaVersion":1,"status":"blocked","blockers":[{"code":"unsupported_workflow",)"
      R"("nodeId":null,"providerId":null,"connectionInstanceId":null,)"
      R"("message":"Workflow draft has no executable nodes",)"
      R"("resolution":"Replace unsupported nodes or import a template with an executable subset.",)"
      R"("severity":"error"}]})";
  auto checked = call("opc_work_pack_instance_readiness_check",
                      fmt::format(R"({{"input":{{"instanceId":"{}"}}}})", plain));
  EXPECT_TRUE(checked.ok);
  EXPECT_EQ(checked.json, no_draft);
  // The input may also be sent as an array, with its fields by position: the instance id and then
  // two nulls. Nulls there must mean the same as fields left out of the object form.
  auto nulls = call("opc_work_pack_instance_readiness_check",
                    fmt::format(R"({{"input":["{}",null,null]}})", plain));
  EXPECT_EQ(nulls.json, no_draft);

  auto empty_draft = call(
      "opc_work_pack_instance_readiness_check",
      fmt::format(
          R"({{"input":{{"instanceId":"{}","workflowDraft":{{"id":"w","name":"W","status":"draft"}}}}}})",
          plain));
  // With a draft the report carries the executor projection; a draft without browser steps
  // has no browser lanes.
  bj::value with_projection = bj::parse(empty_draft.json);
  ASSERT_TRUE(with_projection.at("readinessProjection").is_object()) << empty_draft.json;
  const bj::object projection = with_projection.at("readinessProjection").as_object();
  EXPECT_EQ(projection.size(), 1u);
  EXPECT_TRUE(projection.at("executorSources").is_array());
  // With the projection removed, the rest must equal the report without a draft. That also shows
  // that a draft without nodes yields one blocker, not one for the draft and another for the
  // nodes. Parsed values are compared here, so key order does not matter.
  with_projection.as_object().erase("readinessProjection");
  EXPECT_EQ(with_projection, bj::parse(no_draft));

  // This blocker is put into the stored runtime snapshot at creation, while the next request sends
  // another in readinessJson. The two codes differ so that the merged report shows where each came
  // from.
  const std::string noted = created(
      R"({"input":{"workPack":{"id":"pack.noted"},"runtimeSnapshot":{"readiness":{"blockers":[{"code":"missing_connection","message":"m"}]}}}})");
  auto waiting = call(
      "opc_work_pack_instance_readiness_check",
      fmt::format(
          R"({{"input":{{"instanceId":"{}","readinessJson":{{"blockers":[{{"code":"unresolved_review","message":"r"}}]}}}}}})",
          noted));
  ASSERT_TRUE(waiting.ok) << waiting.json;
  const bj::value report = bj::parse(waiting.json);
  // The review decides the status: the report waits for approval even though blockers of other
  // kinds are in the list.
  EXPECT_EQ(report.at("status"), "waiting_approval");
  std::vector<std::string> codes;
  for (const auto& b : report.at("blockers").as_array())
    codes.emplace_back(b.at("code").as_string());
  // The order is fixed as well: the stored snapshot's blocker, then the one sent by the page, then
  // the one the check finds itself, since no draft was sent.
  EXPECT_EQ(codes, (std::vector<std::string>{"missing_connection", "unresolved_review",
                                             "unsupported_workflow"}));

  auto unknown = call("opc_work_pack_instance_readiness_check",
                      R"({"input":{"instanceId":"work-pack-instance-none"}})");
  EXPECT_FALSE(unknown.ok);
}

// A new definition is saved only with a first flow whose draft reads and could run; the
// assignment digest stays the stored one, the review stays when none is sent, and nothing is
// changed while a run is active.
TEST_F(WorkPackCommandsTest, DefinitionUpdatesAreCheckedBeforeTheyAreSaved) {
  const std::string id = created(
      R"({"input":{"workPack":{"id":"pack.old"},"runtimeSnapshot":{"assignedWorkPackDigest":"d1","x":1}}})");
  // The rest is pasted into the input object as raw JSON members, so each call decides exactly
  // which fields are present. Leaving a field out is what several checks below depend on.
  auto update = [&](std::string rest) {
    return call("opc_work_pack_instance_update_definition",
                fmt::format(R"({{"input":{{"instanceId":"{}",{}}}}})", id, rest));
  };
  const std::string node = R"({"id":"n1","type":"agent","name":"Write"})";
  // The refusals follow the checks in turn: the id, a draft in the first flow, a draft that can be
  // read, and a draft with nodes. In the third case the second flow does have a draft, yet the
  // pack is refused, because only the first flow counts.
  struct Case {
    std::string work_pack;
    std::string error;
  } refusals[] = {
      {R"({"title":"no id"})", "Work Pack missing id"},
      {R"({"id":"pack.new"})", "Work Pack missing executable workflow draft"},
      {R"({"id":"pack.new","flows":[{"id":"f"},{"workflowDraft":{}}]})",
       "Work Pack missing executable workflow draft"},
      {R"({"id":"pack.new","flows":[{"workflowDraft":{"id":"w","name":"W","status":"draft","nodes":"x"}}]})",
       "Work Pack workflow draft is invalid: invalid type: string \"x\", expected a sequence"},
      {R"({"id":"pack.new","flows":[{"workflowDraft":{"id":"w","name":"W","status":"draft"}}]})",
       "Work Pack definition cannot be saved: Workflow draft has no executable nodes"},
  };
  for (const Case& c : refusals) {
    auto refused = update(R"("workPack":)" + c.work_pack);
    EXPECT_EQ(refused.error(), c.error) << c.work_pack;
  }
  const std::string pack =
      R"({"id":" pack.new ","title":"New pack","summary":" s ","flows":[{"workflowDraft":{"id":"w","name":"W","status":"draft","nodes":[)" +
      node + R"(]}}]})";
  // The request tries to replace the assignment digest with "forged" and drops "x" from the
  // snapshot. The first must have no effect, the second must.
  auto saved = update(
      R"("workPack":)" + pack +
      R"(,"selectedCapabilityIds":["cap.a"],"runtimeSnapshot":{"assignedWorkPackDigest":"forged","y":2})");
  ASSERT_TRUE(saved.ok) << saved.json;
  const bj::value instance = bj::parse(saved.json);
  EXPECT_EQ(instance.at("workPackId"), "pack.new");
  EXPECT_EQ(instance.at("title"), "New pack");
  EXPECT_EQ(instance.at("summary"), "s");
  EXPECT_EQ(instance.at("selectedCapabilityIds"), bj::array{"cap.a"});
  // The sent snapshot replaces the stored one, so "x" is gone and "y" is there, while the digest
  // is carried over from the stored snapshot.
  EXPECT_EQ(instance.at("runtimeSnapshot"),
            (bj::object{{"assignedWorkPackDigest", "d1"}, {"y", 2}}));
  // The pack itself is stored as sent, spaces included; only the columns taken from it, such as
  // workPackId and summary, are trimmed.
  EXPECT_EQ(instance.at("workPack"), bj::parse(pack));

  auto reviewed = update(R"("workPack":)" + pack + R"(,"reviewJson":{"ok":true})");
  ASSERT_TRUE(reviewed.ok) << reviewed.json;
  // Neither a review nor a snapshot is sent this time. The two are treated differently: the review
  // stays as it was, while the snapshot is emptied down to the digest, so "y" from the earlier
  // save is lost.
  auto kept = update(R"("workPack":)" + pack);
  ASSERT_TRUE(kept.ok) << kept.json;
  EXPECT_EQ(bj::parse(kept.json).at("reviewJson"), (bj::object{{"ok", true}}));
  EXPECT_EQ(bj::parse(kept.json).at("runtimeSnapshot"),
            (bj::object{{"assignedWorkPackDigest", "d1"}}));

  {
    // The block closes this connection before the next command runs.
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    domain::company::testing::TestWorkPackRun run;
    run.id = "run-1";
    run.instance_id = id;
    run.status = "waiting_retry";  // still active: it will run again
    ASSERT_TRUE(domain::company::testing::insert_linked_work_pack_run(*c, run));
  }
  EXPECT_EQ(update(R"("workPack":)" + pack).error(),
            "Work Pack already has an active run; finish or cancel it before editing the "
            "definition.");
  EXPECT_FALSE(call("opc_work_pack_instance_update_definition",
                    R"({"input":{"instanceId":"work-pack-instance-none","workPack":{"id":"p"}}})")
                   .ok);
}

// Assigned to a role: the draft becomes the role's workflow with a binding and an agent
// assignment, the instance records them and the review names the operation's key; the same
// assignment again answers the first operation; a second instance with the same nameless draft
// reuses that workflow; a draft that is not ready or does not validate is refused.
TEST_F(WorkPackCommandsTest, AnInstanceIsAssignedToARole) {
  domain::workflow::testing::FakeValidationServices services;
  domain::workflow::install_validation_services(&services);
  // The services are installed by pointer, so the pointer must be cleared before the object dies.
  // The guard is declared after the services and is therefore destroyed first, also when an ASSERT
  // leaves the test early.
  struct Uninstall {
    ~Uninstall() { domain::workflow::install_validation_services(nullptr); }
  } uninstall;
  const std::string first =
      created(R"({"input":{"workPack":{"id":"pack.role","title":"Role pack"}}})");
  // The draft has no id, so the workflow id has to be derived from its content. That is why the
  // second instance below can end up on the same workflow.
  const std::string draft =
      R"({"name":"Flow","status":"draft","nodes":[{"id":"n1","type":"design","name":"Sketch"}]})";
  auto assign = [&](const std::string& id, const std::string& rest) {
    return call("opc_work_pack_instance_assign_to_role",
                fmt::format(R"({{"input":{{"instanceId":"{}","roleId":"{}",{}}}}})", id,
                            owner_role_, rest));
  };
  auto done =
      assign(first, R"("workflowDraft":)" + draft + R"(,"selectedCapabilityIds":["cap.a"])");
  ASSERT_TRUE(done.ok) << done.json;
  const bj::value result = bj::parse(done.json);
  // The expected digest is computed from the draft after it has been read into its type, not from
  // the JSON text.
  const std::string digest = workflow_draft_digest(
      *from_json_value<domain::workflow::WorkflowDefinitionDraft>(bj::parse(draft)));
  // The derived id is "work-pack-" and the first 12 characters of the digest, while the
  // idempotency key checked below contains the whole digest.
  const std::string workflow = "work-pack-" + digest.substr(0, 12);
  EXPECT_EQ(result.at("schemaVersion"), 1);
  EXPECT_EQ(result.at("workflowId"), bj::value(workflow));
  EXPECT_EQ(result.at("reused"), false);
  const bj::value& instance = result.at("instance");
  EXPECT_EQ(instance.at("status"), "assigned");
  EXPECT_EQ(instance.at("roleId"), bj::value(owner_role_));
  EXPECT_EQ(instance.at("projectId"), bj::value(project_));
  EXPECT_EQ(instance.at("companyId"), bj::value(company_));
  EXPECT_EQ(instance.at("workflowId"), bj::value(workflow));
  EXPECT_EQ(instance.at("agentAssignmentId"), result.at("agentAssignmentId"));
  EXPECT_EQ(instance.at("selectedCapabilityIds"), bj::array{"cap.a"});
  EXPECT_EQ(instance.at("runtimeSnapshot"), bj::object());
  EXPECT_EQ(instance.at("reviewJson").at("status"), "assigned");
  EXPECT_EQ(
      instance.at("reviewJson").at("idempotencyKey"),
      bj::value(fmt::format("work_pack_instance:{}:assign:{}:{}", first, owner_role_, digest)));
  EXPECT_EQ(instance.at("reviewJson").at("workflowBindingId"), result.at("workflowBindingId"));
  EXPECT_EQ(scalar(fmt::format(
                "SELECT status || '/' || target_ref FROM agent_assignments WHERE id = '{}'",
                result.at("agentAssignmentId").as_string())),
            "active/" + workflow);
  // No instance filter is needed yet, since only one assignment has been made. The operation has
  // to end in its last phase and as completed.
  EXPECT_EQ(scalar("SELECT phase || '/' || status FROM work_pack_assignment_operations"),
            "instance_assigned/completed");
  auto stored = call("workflow_get", fmt::format(R"({{"workflowId":"{}"}})", workflow));
  ASSERT_TRUE(stored.ok) << stored.json;
  // The draft was sent with status "draft"; assigning it stores the definition as active.
  EXPECT_EQ(bj::parse(stored.json).at("definition").at("status"), "active");

  // The repeat leaves out selectedCapabilityIds. It has the same instance, role and draft, so it
  // answers with the first operation and its binding, and the earlier selection "cap.a" stays.
  auto again = assign(first, R"("workflowDraft":)" + draft);
  ASSERT_TRUE(again.ok) << again.json;
  const bj::value repeated = bj::parse(again.json);
  EXPECT_EQ(repeated.at("operationId"), result.at("operationId"));
  EXPECT_EQ(repeated.at("workflowBindingId"), result.at("workflowBindingId"));
  EXPECT_EQ(repeated.at("reused"), true);
  EXPECT_EQ(repeated.at("instance").at("selectedCapabilityIds"), bj::array{"cap.a"});

  const std::string second = created(R"({"input":{"workPack":{"id":"pack.role.two"}}})");
  auto shared = assign(second, R"("workflowDraft":)" + draft);
  ASSERT_TRUE(shared.ok) << shared.json;
  EXPECT_EQ(bj::parse(shared.json).at("workflowId"), bj::value(workflow));
  EXPECT_EQ(bj::parse(shared.json).at("reused"), true);
  // Sharing the workflow does not mean sharing the operation: the key contains the instance id, so
  // the second instance gets an operation of its own although "reused" is true.
  EXPECT_NE(bj::parse(shared.json).at("operationId"), result.at("operationId"));

  const std::string third = created(R"({"input":{"workPack":{"id":"pack.role.three"}}})");
  // The two refusals come from different steps. The first draft has no nodes and fails the
  // readiness check. The second has a node, but its edge leads to "gone", which does not exist, so
  // it passes readiness and fails in workflow validation.
  struct Refusal {
    std::string rest;
    std::string error;
  } refusals[] = {
      {R"("workflowDraft":{"name":"Empty","status":"draft"})",
       "Work Pack is not ready to assign: blocked"},
      {R"("workflowDraft":{"name":"Looped","status":"draft","nodes":[{"id":"n1","type":"design","name":"W"}],"edges":[{"id":"e","fromNodeId":"n1","toNodeId":"gone"}]})",
       "workflow 校验失败，请先修复错误项"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(assign(third, r.rest).error(), r.error) << r.rest;
  auto blocked = call("opc_work_pack_instance_get", fmt::format(R"({{"id":"{}"}})", third));
  EXPECT_EQ(bj::parse(blocked.json).at("status"), "blocked");
  // The failed operation is kept with the phase it stopped in and the error text that the caller
  // received.
  EXPECT_EQ(scalar("SELECT phase || '/' || status || '/' || json_extract(error_json, '$.error') "
                   "FROM work_pack_assignment_operations WHERE instance_id = '" +
                   third + "'"),
            "workflow_definition/failed/workflow 校验失败，请先修复错误项");
  EXPECT_EQ(call("opc_work_pack_instance_assign_to_role",
                 fmt::format(
                     R"({{"input":{{"instanceId":"{}","roleId":"role-none","workflowDraft":{}}}}})",
                     third, draft))
                .error(),
            "Failed to read company role: Query returned no rows");
}

}  // namespace
}  // namespace nuvra::commands::opc_templates
