// The plugin, OCR, spreadsheet, domain pack and knowledge routes: through the dispatcher where
// the route table matters, directly on a running capability run for the refusal tables.
#include "commands/workflow/capability_routes.h"

#include <gtest/gtest.h>

#include "domain/knowledge/knowledge_store.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace caps = domain::workflow_capabilities;
using caps::testing::capability_node;
using caps::testing::js;

// Gives the tests two ways in. dispatch() goes through the dispatcher with the routes installed,
// so the route table and the closing of the run are exercised too; call() runs one route function
// on a capability run that is already running, so what the store holds afterwards was written
// without the dispatcher. Tests set the seams in services_ before using either.
class CapabilityRoutesTest : public caps::testing::CapabilityFixture {
 protected:
  void SetUp() override {
    CapabilityFixture::SetUp();
    // Each test starts from this build's real services and replaces only the seams it names.
    // GoogleTest makes a new fixture object per test, so a replaced seam does not carry over into
    // the next one.
    services_ = default_workflow_capability_route_services();
  }
  caps::CapabilityStepResult dispatch(const domain::workflow::WorkflowNode& node,
                                      const bj::value& input) {
    caps::CapabilityDispatchServices dispatch;
    // The services are taken by value, so the table gets a copy of services_ as it is now. A seam
    // changed afterwards reaches the next dispatch(), which builds a new table, but not this one.
    install_workflow_capability_routes(dispatch, services_);
    return caps::dispatch_workflow_capability(db_, dispatch, {node, run_, approvals_, input, 1});
  }
  // A context on a fresh running capability run, for calling one route directly.
  RouteResult call(RouteResult (*route)(const WorkflowCapabilityRouteServices&,
                                        const CapabilityCallContext&),
                   const domain::workflow::WorkflowNode& node, const bj::value& input) {
    // The node must have a capability id, since it is dereferenced here and below. The run id is
    // kept because a refused route returns only its error, and tests still need to look up the
    // stored run with stored(last_run_).
    last_run_ = running_capability_run(*node.capability_id);
    const CapabilityCallContext ctx{
        node, run_, approvals_, *node.capability_id, "family", last_run_, input, db_, {}};
    return route(services_, ctx);
  }
  // Expects exactly one capability run under the workflow run, so use it before a second dispatch
  // in the same test. EXPECT is used since ASSERT cannot return from a function with a value; a
  // failed or empty listing therefore yields a default record instead of reading front() of
  // nothing.
  caps::CapabilityRunRecord only_run() {
    auto all = caps::list_workflow_capability_runs(db_, run_.id);
    EXPECT_TRUE(all && all->size() == 1u);
    return all && !all->empty() ? all->front() : caps::CapabilityRunRecord{};
  }

  // Changed directly by the tests; both dispatch() and call() read it at the moment they are
  // called.
  WorkflowCapabilityRouteServices services_;
  // Id of the run the latest call() made. dispatch() does not set it, so tests that dispatch read
  // the run through only_run().
  std::string last_run_;
};

// Runs real recognition on a picture from the test data directory, with no seam replaced. The text
// is checked by substring, so line breaks or extra text around the two phrases do not matter.
TEST_F(CapabilityRoutesTest, OcrReadsPrintedTextWithTesseract) {
  const std::string image = std::string(NUVRA_ROUTES_TESTDATA) + "/printed_text.png";
  auto node = capability_node("ocr", "vision.ocr.extract");
  auto done = dispatch(node, bj::object{{"sourcePath", image}, {"languages", bj::array{"en-US"}}});
  ASSERT_TRUE(done) << done.error().message;
  const bj::object& out = done->output.as_object();
  EXPECT_EQ(out.at("status"), "completed");
  const auto& page = out.at("pages").at(0).as_object();
  EXPECT_EQ(page.at("engine"), "tesseract");
  const std::string text(page.at("text").as_string());
  EXPECT_NE(text.find("Invoice 4721 paid"), std::string::npos) << text;
  EXPECT_NE(text.find("Nuvra reads text"), std::string::npos) << text;
  EXPECT_GT(page.at("imageWidth").to_number<int>(), 0);
  EXPECT_EQ(out.at("redaction").at("rawImageReturned"), false);
  // The id in the output has to be the id of the stored run, so that a reader of the output can
  // find its record.
  EXPECT_EQ(out.at("capabilityRunId").as_string(), only_run().id);
  EXPECT_EQ(only_run().metadata.at("workflowExecutorRoute"), "nuvra.workflow.vision.ocr.extract");
}

// An input with a purpose but no image is refused by the route's own input check, with the exact
// message. The run is read before the second dispatch because only_run() accepts just one.
TEST_F(CapabilityRoutesTest, OcrWithoutSourcesFailsBeforeAnyRecognition) {
  auto done = dispatch(capability_node("ocr", "vision.ocr.extract"), js(R"({"purpose":"x"})"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "vision_ocr_input_invalid");
  EXPECT_EQ(done.error().message, "vision.ocr.extract input is invalid: no image source is named");
  // The route leaves it unrecorded; the dispatcher still closes the run.
  EXPECT_EQ(only_run().status, "failed");
  // Here "sources" is present but is a number. The code is the same as for a missing source, while
  // only the fixed start of the message is checked, leaving the detail after it free to change.
  auto bad = dispatch(capability_node("ocr2", "vision.ocr.extract"), js(R"({"sources":7})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "vision_ocr_input_invalid");
  EXPECT_TRUE(bad.error().message.starts_with("vision.ocr.extract input is invalid: "));
}

// Covers a good file and a missing path. Both go through the dispatcher, so the recorded executor
// route is checked as well.
TEST_F(CapabilityRoutesTest, SpreadsheetInspectAndValidate) {
  const auto csv = temp_path() / "t.csv";
  nuvra::testing::write_file(csv, "a,b\n1,2\n3,4\n");
  auto node = capability_node("s", "spreadsheet.inspect");
  auto done = dispatch(node, bj::object{{"sourcePath", csv.string()}});
  ASSERT_TRUE(done) << done.error().message;
  // The header line counts as a row and the final line break adds none: "a,b", "1,2" and "3,4"
  // make 3.
  EXPECT_EQ(done->output.at("rowCount").to_number<int>(), 3);
  EXPECT_EQ(done->output.at("capabilityId"), "spreadsheet.inspect");
  EXPECT_EQ(only_run().metadata.at("workflowExecutorRoute"), "nuvra.workflow.spreadsheet.inspect");

  auto missing = dispatch(capability_node("s2", "spreadsheet.inspect"), js("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (caps::CapabilityStepError{"spreadsheet_inspect_failed",
                                       "spreadsheet.inspect requires sourcePath"}));
}

// Editing capabilities share one executor, "spreadsheet.workflow.run", and are told apart by the
// "operation" parameter the route sets. A recording executor shows exactly which parameters
// arrive.
TEST_F(CapabilityRoutesTest, SpreadsheetEditsGoThroughTheWorkflowExecutor) {
  // Keeps the parameters of the last request. execute() is const in the interface, so the member
  // it writes has to be mutable.
  struct Recorder final : domain::workflow_expressions::DomainPackExecutor {
    mutable bj::value seen;
    domain::workflow_expressions::DomainPackDescriptor descriptor() const override {
      domain::workflow_expressions::DomainPackDescriptor d;
      // The route finds its executor by this id; under another one it would report the executor as
      // missing, as at the end of this test.
      d.id = "spreadsheet.workflow.run";
      d.runtime_operation_id = "spreadsheet.workflow.run";
      return d;
    }
    domain::workflow_expressions::DomainPackResult execute(
        domain::workflow_expressions::DomainPackRequest request) const override {
      seen = request.parameters;
      // The first slot is the error, so nullopt means success; the second is the output the route
      // passes on.
      return {std::nullopt, bj::object{{"ok", true}}, {}};
    }
  };
  // The test keeps its own shared pointer next to the registry's, so it can read what was seen
  // after each call.
  auto recorder = std::make_shared<Recorder>();
  auto registry = std::make_shared<domain::workflow_expressions::DomainPackExecutorRegistry>();
  registry->register_executor({"spreadsheet", "pack", recorder});
  services_.executors = registry;
  // Pairs a capability with the parameters the executor must get. The operation is the capability
  // id without "spreadsheet." and with dots turned into underscores, so "spreadsheet.chart.add"
  // gives "chart_add".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"spreadsheet.edit", R"({"operation":"edit","x":1})"},
      {"spreadsheet.chart.add", R"({"operation":"chart_add","x":1})"},
  };
  for (const auto& [capability, expected] : cases) {
    // The input already carries an operation, "other". It must be overwritten by the one derived
    // from the capability, while the unrelated "x" passes through unchanged.
    auto done = call(&run_spreadsheet_route, capability_node("e", std::string(capability)),
                     js(R"({"x":1,"operation":"other"})"));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(recorder->seen, js(expected)) << capability;
    EXPECT_EQ(done->resolved_capability_id, "spreadsheet.workflow.run");
  }
  // Not an object: handed on without an operation.
  ASSERT_TRUE(call(&run_spreadsheet_route, capability_node("e", "spreadsheet.export"), js("[1]")));
  EXPECT_EQ(recorder->seen, js("[1]"));

  // With no registry at all the route must answer with an error of its own instead of reaching
  // through the null pointer.
  services_.executors.reset();
  auto missing = call(&run_spreadsheet_route, capability_node("e", "spreadsheet.export"), js("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (caps::CapabilityStepError{"spreadsheet_workflow_executor_missing",
                                       "Spreadsheet Workflow executor is unavailable."}));
}

// Walks the outcomes of a pack run: the executor's own error is passed on unchanged, then the
// operation must still be in the catalogue, then the output must fit that operation's schema.
TEST_F(CapabilityRoutesTest, DomainPackExecutorRun) {
  // Returns whatever answer the current case has put in, so one registered executor serves the
  // whole table.
  struct Pack final : domain::workflow_expressions::DomainPackExecutor {
    domain::workflow_expressions::DomainPackResult answer;
    domain::workflow_expressions::DomainPackDescriptor descriptor() const override {
      domain::workflow_expressions::DomainPackDescriptor d;
      // The two ids differ on purpose for the check below: "pack.run" is the one the lookup uses,
      // and the runtime operation id is the one reported as the resolved capability.
      d.id = "pack.run";
      d.runtime_operation_id = "nuvra.workflow.pack.run";
      return d;
    }
    domain::workflow_expressions::DomainPackResult execute(
        domain::workflow_expressions::DomainPackRequest) const override {
      return answer;
    }
  };
  auto pack = std::make_shared<Pack>();
  auto registry = std::make_shared<domain::workflow_expressions::DomainPackExecutorRegistry>();
  registry->register_executor({"pack", "pack", pack});
  services_.executors = registry;
  caps::CapabilityCatalog catalog;
  caps::CapabilityCatalogEntry entry;
  entry.id = "pack.run";
  caps::CapabilityWorkflowOperation op;
  op.operation_id = "op.1";
  // Requiring "total" is what separates the last two cases: {"sum":1} is refused and {"total":1}
  // passes.
  op.output_schema = js(R"({"type":"object","required":["total"]})");
  entry.workflow_operations.push_back(op);
  catalog.capabilities.push_back(entry);
  bool promoted = true;
  // Captures locals by reference, so flipping `promoted` changes what the next lookup sees without
  // a new seam. The function must not be called once this test body has ended, though services_
  // lives a little longer.
  services_.build_catalog = [&]() -> Result<caps::CapabilityCatalog> {
    // An empty catalogue still counts as a successful lookup, so the refusal comes from the
    // operation being absent and not from a failed catalogue build.
    if (!promoted) return caps::CapabilityCatalog{};
    return catalog;
  };
  auto node = capability_node("d", "pack.run");
  // Names the operation the node was bound to. It has to equal the operation_id in the catalogue
  // entry above for the promotion and schema checks to find it.
  node.metadata = js(R"({"domainPackOperationId":"op.1"})");

  struct Case {
    const char* name;
    domain::workflow_expressions::DomainPackResult answer;
    bool promoted;
    std::optional<caps::CapabilityStepError> error;
  };
  // Each case fails at one step only. "demoted" has an output that fits the schema, so just the
  // missing operation can refuse it; "bad output" is promoted, so just the schema can. The schema
  // message names the path of the output and the required field it lacks.
  const Case cases[] = {
      {"executor error",
       {std::pair<std::string, std::string>{"pack_broke", "it broke"}, {}, {}},
       true,
       caps::CapabilityStepError{"pack_broke", "it broke"}},
      {"demoted",
       {std::nullopt, js(R"({"total":1})"), {}},
       false,
       caps::CapabilityStepError{"domain_pack_operation_not_promoted",
                                 "Domain Pack operation is no longer available."}},
      {"bad output",
       {std::nullopt, js(R"({"sum":1})"), {}},
       true,
       caps::CapabilityStepError{"domain_pack_operation_output_invalid",
                                 "$.domainPackOperationOutput 缺少必填字段 total"}},
      {"good", {std::nullopt, js(R"({"total":1})"), {}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Answer and promotion are both set before the call, since the executor and the catalogue seam
    // read them while the route runs.
    pack->answer = c.answer;
    promoted = c.promoted;
    // run_domain_pack_route has a third parameter, and its default does not apply through a
    // function pointer. The lambda restores the two-argument shape, and the unary plus turns it
    // into a plain pointer. The executor id stays empty, so the node's capability id "pack.run"
    // selects the executor.
    auto done = call(
        +[](const WorkflowCapabilityRouteServices& s, const CapabilityCallContext& x) {
          return run_domain_pack_route(s, x);
        },
        node, js("{}"));
    if (c.error) {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(done) << c.name << " " << done.error().message;
      EXPECT_EQ(done->resolved_capability_id, "nuvra.workflow.pack.run");
      EXPECT_EQ(done->output, js(R"({"total":1})"));
    }
  }
}

// A ready projection without blockers or approval, agreeing with the binding in plugin_node() on
// ids, version and digest. Tests change one member at a time; if the two helpers drift apart, the
// refusal cases no longer show which difference was refused.
PluginCapabilityProjectionEntry projection() {
  PluginCapabilityProjectionEntry p;
  p.projection_id = "proj-1";
  p.plugin_id = "acme";
  p.plugin_display_name = "Acme";
  p.plugin_version = "1.0.0";
  p.manifest_digest = "sha256:aa";
  p.source_capability_id = "acme.lookup";
  p.source_capability_kind = "action";
  p.mapped_capability_id = "data.lookup";
  p.resolved_capability_id = "plugin.acme.lookup";
  p.runtime_status = "ready";
  p.required_permissions = {"network"};
  p.available = true;
  return p;
}

// A node bound to the plugin that projection() describes. The extra text is pasted between the
// closed projection object and the outer closing brace, so it must be empty or start with a comma,
// such as ,"x":1 to add a second metadata member.
domain::workflow::WorkflowNode plugin_node(std::string_view binding_extra = "") {
  auto node = capability_node("p", "data.lookup");
  node.metadata = js(std::string(R"({"pluginWorkflowProjection":{"projectionId":"proj-1",)"
                                 R"("pluginId":"acme","pluginVersion":"1.0.0",)"
                                 R"("manifestDigest":"sha256:aa","sourceCapabilityId":)"
                                 R"("acme.lookup","mappedCapabilityId":"data.lookup"})") +
                     std::string(binding_extra) + "}");
  return node;
}

// Only `available` decides. The first entry needs approval and is kept all the same, the blocked
// one drops out, and the third moves up behind the first. The defaulted comparison covers every
// member, so a value lost in copying fails the test.
TEST(ReadyEntries, AvailableProjectionsKeepTheirOrderAndEveryMember) {
  CapabilityProjectionRecord first = projection();
  first.requires_approval = true;
  CapabilityProjectionRecord blocked = projection();
  blocked.projection_id = "proj-2";
  blocked.available = false;
  blocked.blockers = {"plugin_review_not_approved"};
  CapabilityProjectionRecord third = projection();
  third.projection_id = "proj-3";
  const auto ready = ready_entries({first, blocked, third});
  EXPECT_EQ(ready, (std::vector<CapabilityProjectionRecord>{first, third}));
  EXPECT_TRUE(ready_entries({blocked}).empty());
}

// The default services project the installed plugins: a ready local echo reference plugin is
// available, and one whose review is pending names its blocker.
TEST_F(CapabilityRoutesTest, DefaultServicesProjectTheInstalledPlugins) {
  // Before a lockfile entry is written there is nothing to project, which shows that the single
  // entry found later comes from install().
  EXPECT_TRUE(installed_plugin_capability_projections().empty());
  auto record = json::parse(R"({"pluginId":"nuvra.reference.local-echo","displayName":"Echo",
    "version":"0.1.0","manifestDigest":"sha256:m","lifecycleState":"registered-enabled",
    "review":{"status":"approved"},"trustLevel":"trusted-builtin",
    "localConnectorProjections":[{"id":"local-echo","readinessState":"ready",
      "approvalPolicy":{"riskLevel":"low","approvalRequired":false},
      "capabilities":[{"id":"echo","capabilityId":"debug.echo","displayName":"Echo",
        "executionMode":"sync"}]}]})");
  ASSERT_TRUE(record);
  // Writes the plugin with the given review status. Each call starts from a fresh copy of the
  // parsed record and uses the same lockfile key, so the second call replaces the plugin and the
  // count stays at 1. A failed ASSERT in here leaves only the lambda, not the test.
  auto install = [&](std::string_view review) {
    boost::json::object stored = record->as_object();
    stored["review"].as_object()["status"] = review;
    ASSERT_TRUE(domain::plugins::update_plugin_lockfile_status(
        [&](domain::plugins::StrictPluginLockfile& lockfile) {
          lockfile.plugins["nuvra.reference.local-echo"] = stored;
          return ok();
        }));
  };
  install("approved");
  auto ready = default_workflow_capability_route_services().plugin_projections();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready[0].available);
  EXPECT_EQ(ready[0].source_capability_kind, "reference_connector");
  // The resolved id comes from the capability's "capabilityId", not from its shorter "id", which
  // is "echo". The target below is the connector's id with "plugin:" in front.
  EXPECT_EQ(ready[0].resolved_capability_id, "debug.echo");
  EXPECT_EQ(ready[0].target_id, "plugin:local-echo");
  install("pending");
  auto pending = installed_plugin_capability_projections();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_FALSE(pending[0].available);
  // The enable verdict of an unreviewed plugin holds its connector back too.
  EXPECT_EQ(pending[0].blockers, (std::vector<std::string>{"plugin_review_not_approved",
                                                           "reference_connector_not_ready"}));
}

// Each row breaks one condition of a working binding and expects the exact code and message. The
// route is called directly, so the dispatcher plays no part in the result.
TEST_F(CapabilityRoutesTest, PluginBindingRefusals) {
  // Empty metadata keeps the binding of plugin_node(), and a null change keeps projection() as it
  // is. A row therefore states only its difference from the matching pair.
  struct Case {
    const char* name;
    std::string metadata;
    std::function<void(PluginCapabilityProjectionEntry&)> change;
    caps::CapabilityStepError error;
  };
  const std::string refresh =
      "Plugin capability is no longer installed or projected. Refresh the Workflow capability "
      "binding.";
  // The order of the checks shows in the first two rows: a blank plugin id counts as missing and
  // is reported although the source id is missing too. Version and digest must equal the bound
  // values, and a projection without a digest does not match a binding that has one.
  const Case cases[] = {
      {"no plugin id",
       R"({"pluginWorkflowProjection":{"pluginId":" "}})",
       nullptr,
       {"plugin_workflow_binding_invalid", "Plugin Workflow binding is missing pluginId."}},
      {"no source",
       R"({"pluginWorkflowProjection":{"pluginId":"acme"}})",
       nullptr,
       {"plugin_workflow_binding_invalid",
        "Plugin Workflow binding is missing sourceCapabilityId."}},
      {"upgraded",
       "",
       [](auto& p) { p.plugin_version = "1.1.0"; },
       {"plugin_workflow_capability_unavailable", refresh}},
      {"new manifest",
       "",
       [](auto& p) { p.manifest_digest = "sha256:bb"; },
       {"plugin_workflow_capability_unavailable", refresh}},
      {"no digest",
       "",
       [](auto& p) { p.manifest_digest.reset(); },
       {"plugin_workflow_capability_unavailable", refresh}},
      {"blocked",
       "",
       [](auto& p) {
         p.available = false;
         // Two blockers, to fix their order and the ", " between them in the message.
         p.blockers = {"permission_denied", "runtime_stopped"};
       },
       {"plugin_workflow_capability_unavailable",
        "Plugin capability is unavailable: permission_denied, runtime_stopped"}},
      {"approval",
       "",
       [](auto& p) { p.requires_approval = true; },
       {"plugin_workflow_approval_required",
        "The live plugin capability requires an approved Workflow action."}},
      {"reference connector with a second owner",
       "",
       [](auto& p) { p.source_capability_kind = "reference_connector"; },
       {"plugin_workflow_binding_conflict",
        "Reference connector cannot bind a second execution owner."}},
      // The store's own execution: a plugin the lockfile does not hold runs nothing.
      {"not installed",
       "",
       nullptr,
       {"plugin_runtime_adapter_failed", "plugin not installed: acme"}},
  };
  for (const auto& c : cases) {
    PluginCapabilityProjectionEntry p = projection();
    if (c.change) c.change(p);
    // Captures this round's projection by value, so the seam holds its own copy and not a
    // reference to a loop variable.
    services_.plugin_projections = [p] { return std::vector{p}; };
    auto node = plugin_node();
    if (!c.metadata.empty()) node.metadata = js(c.metadata);
    // The second owner is added by the start of the case name. Renaming that row so that it no
    // longer starts with "reference" would drop the conflicting binding and change what it tests.
    if (std::string_view(c.name).starts_with("reference"))
      node.metadata.as_object()["mcpWorkflowProjection"] = bj::object{};
    auto done = call(&run_plugin_capability_route, node, js("{}"));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
  }
}

// Covers a plugin that runs its action and a reference connector that runs none. The action seam
// is replaced, so no installed plugin is needed.
TEST_F(CapabilityRoutesTest, PluginRunsItsActionAndReportsRedacted) {
  services_.plugin_projections = [] { return std::vector{projection()}; };
  std::string seen;
  services_.execute_plugin_capability_action = [&](const std::string& plugin,
                                                   const std::string& source,
                                                   const bj::value&) -> Result<PluginActionResult> {
    seen = plugin + "/" + source;
    // The result mixes a harmless count with two secret-looking members. The output checked below
    // must keep "rows" and drop both "apiKey" and "token".
    return PluginActionResult{"succeeded", "script",
                              js(R"({"rows":2,"apiKey":"sk-live-1","token":"t"})")};
  };
  auto done = call(&run_plugin_capability_route, plugin_node(), js("{}"));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(seen, "acme/acme.lookup");
  EXPECT_EQ(done->resolved_capability_id, "plugin.acme.lookup");
  const bj::object& out = done->output.as_object();
  EXPECT_EQ(out.at("result"), js(R"({"rows":2})"));
  EXPECT_EQ(out.at("plugin").at("adapterKind"), "script");
  EXPECT_EQ(out.at("evidenceRefs").at(0).at("ref"), "plugin-runtime:acme:acme.lookup");
  EXPECT_EQ(out.at("redaction"), js(R"({"rawPluginPayloadIncluded":false,)"
                                    R"("secretValuesIncluded":false,"scriptBodyIncluded":false})"));

  // A reference connector alone only vouches: the node runs through its capability id.
  auto reference = projection();
  // Same kind as in the conflict case of the refusal test, but this node has no
  // "mcpWorkflowProjection", so there is no second owner to refuse.
  reference.source_capability_kind = "reference_connector";
  services_.plugin_projections = [reference] { return std::vector{reference}; };
  auto vouched = call(&run_plugin_capability_route, plugin_node(), js("{}"));
  ASSERT_TRUE(vouched);
  EXPECT_TRUE(vouched->continue_routing);
}

// Uses the real knowledge engine with a base that does not exist. The id is given with blanks
// around it and must appear trimmed in both the error and the stored output.
TEST_F(CapabilityRoutesTest, KnowledgeQueryFailureFailsTheRun) {
  auto node = capability_node("k", "knowledge.answer");
  auto done = call(&run_knowledge_route, node, js(R"({"knowledgeBaseId":" kb-9 "})"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            (caps::CapabilityStepError{"knowledge_query_failed", "Knowledge Base kb-9 不存在"}));
  // call() bypasses the dispatcher, so a run stored as failed, with output and provenance, shows
  // that this route records its own failure.
  const auto run = stored(last_run_);
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.output.at("knowledgeBaseId"), "kb-9");
  EXPECT_EQ(run.provenance.at("status"), "failed");
}

// The node's workflow binding names the base the failed query was for.
TEST_F(CapabilityRoutesTest, KnowledgeNodesUseTheBaseBoundToThem) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  domain::knowledge::KnowledgeBaseUpsertRequest base;
  base.id = "kb-bound";
  base.title = "Bound";
  base.lifecycle_status = "published";
  base.readiness_status = "ready";
  base.metadata = bj::object();
  ASSERT_TRUE(domain::knowledge::upsert_knowledge_base(*c, base));
  // The consumer id is the node id. Node "k" must find its own active binding beside that of
  // "other", and "k-paused" has a binding whose status should keep it from being used.
  for (auto [consumer, status] : std::vector<std::pair<std::string, std::string>>{
           {"k", "active"}, {"other", "active"}, {"k-paused", "paused"}}) {
    domain::knowledge::KnowledgeBindingUpsertRequest b;
    b.knowledge_base_id = "kb-bound";
    b.consumer_kind = "workflow";
    b.consumer_id = consumer;
    b.status = status;
    b.policy = bj::object();
    b.metadata = bj::object();
    ASSERT_TRUE(domain::knowledge::upsert_knowledge_binding(*c, b));
  }
  // The bound base has no index and the node gives no sources: the engine answers "failed",
  // the node itself succeeds, and the answer is the base's test run.
  auto node = capability_node("k", "knowledge.answer");
  // The input names no base, so the one in the stored output can only have come from the binding.
  auto bound = call(&run_knowledge_route, node, js(R"({"query":"q"})"));
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(stored(last_run_).output.at("knowledgeBaseId"), "kb-bound");
  EXPECT_EQ(bound->output.at("status"), "failed");
  auto stored_base = domain::knowledge::get_knowledge_base(*c, "kb-bound");
  ASSERT_TRUE(stored_base && *stored_base);
  EXPECT_EQ((*stored_base)->last_test_status, "failed");
  // The base was stored as "published" above; by now it has to read "bound".
  EXPECT_EQ((*stored_base)->lifecycle_status, "bound");
  auto paused = capability_node("k-paused", "knowledge.answer");
  ASSERT_TRUE(call(&run_knowledge_route, paused, js(R"({"query":"q"})")));
  // A paused binding does not fail the node: the query still runs, just without a base.
  EXPECT_TRUE(stored(last_run_).output.at("knowledgeBaseId").is_null());
}

// Checks how a request is put together from input, node metadata and resource references, using a
// canned answer so that only the route's own work shows. The second half makes saving the test run
// fail.
TEST_F(CapabilityRoutesTest, KnowledgeParametersAndCitations) {
  std::vector<KnowledgeQueryRequest> seen;
  services_.answer_knowledge_query = [&](const KnowledgeQueryRequest& r) -> Result<bj::value> {
    seen.push_back(r);
    return js(R"({"status":"answered","answer":"A","citations":[{"id":1},{"id":2}],)"
              R"("provenance":{"index":"i"},"diagnostics":[]})");
  };
  // Captured by reference below, so the second call can fail without replacing the seam.
  bool persist_ok = true;
  services_.record_knowledge_test_run = [&](const KnowledgeQueryRequest&,
                                            const bj::value&) -> Status {
    if (persist_ok) return ok();
    return fail("disk full");
  };
  auto node = capability_node("k", "knowledge.search");
  // "doc-1" is passed over although it comes first; the "knowledge:" prefix marks the second
  // reference, and what follows is trimmed to "base-7".
  node.resource_refs = {"doc-1", "knowledge: base-7 "};
  node.metadata = js(R"({"knowledgeRequireCitations":true,"topK":4})");
  // Both input values are unusable. "yes" is not a boolean, so the metadata's true is taken, and
  // the blank question gives way to the default query. No mode is given either, so "search"
  // follows from the capability id.
  auto done = call(&run_knowledge_route, node, js(R"({"requireCitations":"yes","question":" "})"));
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].knowledge_base_id, "base-7");
  EXPECT_EQ(seen[0].query, "Summarize the relevant knowledge for this workflow step.");
  EXPECT_EQ(seen[0].mode, "search");
  EXPECT_EQ(seen[0].require_citations, true);
  EXPECT_EQ(seen[0].top_k, 4u);
  EXPECT_TRUE(done->recorded);
  EXPECT_EQ(done->log, "knowledge capability knowledge.search returned citations");
  ASSERT_EQ(done->artifacts.size(), 1u);
  EXPECT_EQ(done->artifacts[0].at("id"), "knowledge-run-1-k");
  // The route has already stored the outcome itself, which goes with the `recorded` flag in its
  // result. The citation count of 2 is the length of the canned citations array.
  const auto run = stored(last_run_);
  EXPECT_EQ(run.status, "succeeded");
  EXPECT_EQ(run.metadata.at("citationCount"), 2);

  // A bare "kb-12" is accepted as a base id without the prefix, unlike "doc-1" above.
  node.resource_refs = {"kb-12"};
  persist_ok = false;
  // The query is answered, but saving its test run fails, and that alone fails the step. The
  // engine was asked first, so seen.back() holds this request, and the stored provenance tells
  // this failure from a failed query.
  auto lost = call(&run_knowledge_route, node, js(R"({"query":"q","mode":"answer"})"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(),
            (caps::CapabilityStepError{"knowledge_test_run_persist_failed", "disk full"}));
  EXPECT_EQ(seen.back().knowledge_base_id, "kb-12");
  EXPECT_EQ(seen.back().query, "q");
  EXPECT_EQ(stored(last_run_).provenance.at("failure"), "test_run_persist_failed");
}

// A document node without title or content writes "Nuvra document" with the one default
// section; with no office renderer its preview is reported unavailable, never as rendered.
TEST_F(CapabilityRoutesTest, OfficeDocumentWithoutTitleOrContent) {
  // An empty function means there is no renderer. The document must still be written and the step
  // succeed; only the preview is reported as unavailable, with a warning, and the delivery as not
  // eligible.
  services_.render_office_preview = nullptr;
  auto done = dispatch(capability_node("doc", "office.document.create"), js("{}"));
  ASSERT_TRUE(done) << done.error().message;
  const bj::object& out = done->output.as_object();
  const std::string path(out.at("artifactPath").as_string());
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_NE(std::string(out.at("fileName").as_string()).find("Nuvra document"), std::string::npos)
      << out.at("fileName");
  EXPECT_EQ(out.at("liveArtifact").at("renderStatus"), "unavailable");
  EXPECT_EQ(out.at("liveArtifact").at("warnings").at(0),
            "office live artifact rendering is not available");
  EXPECT_EQ(out.at("projectDelivery").at("eligible"), false);
  EXPECT_EQ(out.at("redaction").at("rawDocumentBytesIncluded"), false);
  ASSERT_EQ(done->artifacts.size(), 1u);
  EXPECT_EQ(done->artifacts[0].at("kind"), "office_document_v1");
  // Read before the second dispatch, while the workflow run still has a single capability run.
  EXPECT_EQ(only_run().metadata.at("workflowExecutorRoute"),
            "nuvra.workflow.office.document.create");
  EXPECT_GT(std::filesystem::file_size(path), 0u);

  // Stands in for the office renderer and returns the four members the seam promises. The page
  // image path is fixed, so the test can find it unchanged in the live artifact.
  services_.render_office_preview = [](const std::string&, const std::string& id) {
    return Result<bj::value>(bj::object{{"manifestPath", "/m/" + id + ".json"},
                                        {"previewPath", "/p.html"},
                                        {"pageImages", bj::array{"/m/pages/page-1.png"}},
                                        {"warnings", bj::array{}}});
  };
  auto previewed = dispatch(capability_node("doc2", "office.document.create"),
                            js(R"({"title":" Plan ","content":"Line one"})"));
  ASSERT_TRUE(previewed) << previewed.error().message;
  EXPECT_EQ(previewed->output.at("liveArtifact").at("renderStatus"), "rendered");
  EXPECT_EQ(previewed->output.at("liveArtifact").at("pageImages"),
            bj::array{"/m/pages/page-1.png"});
  // With a rendered preview the delivery is eligible, the counterpart of the false in the first
  // half.
  EXPECT_EQ(previewed->output.at("projectDelivery").at("eligible"), true);
}

}  // namespace
}  // namespace nuvra::commands::workflow
