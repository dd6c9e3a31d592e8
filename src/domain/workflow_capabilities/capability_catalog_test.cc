// The built-in catalogue's shape, the readiness rule that validation and dispatch read, and
// what installed plugins add to the catalogue.
#include "domain/workflow_capabilities/capability_catalog.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "domain/plugins/native_contribution.h"
#include "domain/plugins/plugin_workflow.h"
#include "domain/workflow_expressions/domain_packs.h"
#include "utils/record.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

// Pins list sizes and a few positions, so adding, dropping or reordering a built-in entry shows up
// here. Duplicate ids and targets that name a capability without an entry fail as well.
TEST(CapabilityCatalogTest, BuiltInDocumentHasItsFixedLists) {
  const auto catalog = build_builtin_capability_catalog();
  EXPECT_EQ(catalog.schema_version, 2u);
  // ASSERT rather than EXPECT, because the test goes on to index entry 96, which must not be read
  // from a shorter list.
  ASSERT_EQ(catalog.capabilities.size(), 101u);
  EXPECT_EQ(catalog.capabilities.front().id, "chat.generate");
  // Index 96 is the 97th entry, which leaves four entries after it, at 97 to 100; the last of them
  // is checked next.
  EXPECT_EQ(catalog.capabilities[96].id, "audio.clone_voice");
  EXPECT_EQ(catalog.capabilities.back().id, "video.production.run");
  EXPECT_EQ(catalog.target_constraints.size(), 97u);
  EXPECT_EQ(catalog.target_diagnostics.size(), 5u);
  std::set<std::string> ids, targets;
  // insert() gives second == false for an id already in the set, so a duplicate fails on its
  // second appearance and the message names it.
  for (const auto& e : catalog.capabilities) EXPECT_TRUE(ids.insert(e.id).second) << e.id;
  for (const auto& t : catalog.target_constraints) {
    EXPECT_TRUE(targets.insert(t.target_id).second) << t.target_id;
    // The spreadsheet domain pack's capability comes with its executor.
    if (t.capability_id != "spreadsheet.workflow.run") {
      EXPECT_NE(catalog.find(t.capability_id), nullptr) << t.target_id;
    }
  }
}

// Reads single targets out of the built-in catalogue and compares their policy flags, then a few
// input, resource and kind fields that the table does not cover.
TEST(CapabilityCatalogTest, TargetsKeepTheirPolicies) {
  const auto catalog = build_builtin_capability_catalog();
  // Returns a reference into the catalogue, which therefore has to outlive it. An unknown id
  // records a failure and yields the first target, so the remaining cases still run; this relies
  // on the target list not being empty.
  auto find = [&](std::string_view id) -> const CapabilityTargetConstraint& {
    for (const auto& t : catalog.target_constraints)
      if (t.target_id == id) return t;
    ADD_FAILURE() << id;
    return catalog.target_constraints.front();
  };
  struct Case {
    std::string_view id;
    std::string_view risk;
    // The three booleans are filled by position in the table below: write operation, approval
    // required, write intent required.
    bool write, approval, intent;
  };
  // The rows show that the flags vary independently. Observing the computer asks for approval
  // although it writes nothing, creating a source package writes without approval or intent,
  // editing a spreadsheet needs intent but no approval, and a Slack message needs all three.
  const Case cases[] = {
      {"local.computer_use.computer.observe", "medium", false, true, false},
      {"source.local_package.source.package.create", "low", true, false, false},
      {"local.spreadsheet.edit", "low", true, false, true},
      {"connection.slack.message.send", "high", true, true, true},
      {"delivery.provider_api.delivery.status", "low", false, false, false},
      {"connection.elevenlabs.audio.clone_voice", "medium", true, false, true},
  };
  for (const auto& c : cases) {
    const auto& t = find(c.id);
    EXPECT_EQ(t.policy.risk_level, c.risk) << c.id;
    EXPECT_EQ(t.policy.write_operation, c.write) << c.id;
    EXPECT_EQ(t.policy.approval_required, c.approval) << c.id;
    EXPECT_EQ(t.policy.write_intent_required, c.intent) << c.id;
  }
  EXPECT_EQ(find("connection.slack.message.send").input.prompt_max_chars, 4000u);
  // An empty list is the expected value here: the Feishu target names no required input field.
  EXPECT_TRUE(find("connection.feishu.message.send").input.required_fields.empty());
  EXPECT_FALSE(find("local.vision.ocr.extract").resources.resource_required);
  EXPECT_EQ(find("delivery.local_static.delivery.publish").target_kind, "local_static");
}

// An installed built-in executor as the readiness rule sees it: its id and route.
class RoutedExecutor final : public workflow_expressions::DomainPackExecutor {
 public:
  // Takes both strings by value and moves them in, so each instance owns the id and route it
  // reports.
  RoutedExecutor(std::string id, std::string route)
      : id_(std::move(id)), route_(std::move(route)) {}
  // Only id and route are set; the other descriptor fields keep their defaults, so a test must not
  // draw conclusions from them.
  workflow_expressions::DomainPackDescriptor descriptor() const override {
    workflow_expressions::DomainPackDescriptor d;
    d.id = id_;
    d.workflow_route = route_;
    return d;
  }
  // The tests in this suite read the descriptor only, so an empty result is enough to satisfy the
  // interface.
  workflow_expressions::DomainPackResult execute(
      workflow_expressions::DomainPackRequest) const override {
    return {};
  }

 private:
  std::string id_, route_;
};

// The two built-in executors with the routes the program's own describe.
void install_builtin_executors() {
  // The installed set outlives the test that fills it, and a later call replaces it. A test that
  // calls this has to install an empty list afterwards, or the tests that run next would resolve
  // these two ids differently.
  workflow_expressions::install_builtin_domain_pack_executors(
      {{"research", "domain-pack-research",
        std::make_shared<RoutedExecutor>("research.report.workflow",
                                         "nuvra.workflow.research.report")},
       {"spreadsheet", "domain-pack-spreadsheet",
        std::make_shared<RoutedExecutor>("spreadsheet.workflow.run",
                                         "nuvra.workflow.spreadsheet.run")}});
}

// Each row gives an id and a family and expects the whole resolution. Rows that pair an id with an
// unrelated family show that the id is looked at first: spreadsheet.workflow.run keeps its
// spreadsheet route even under "media".
TEST(CapabilityCatalogTest, ReadinessRuleFirstMatchWins) {
  install_builtin_executors();
  struct Case {
    std::string_view id, family, status;
    bool picker;
    // Each row sets exactly one of the two: a ready capability has a route and no reason, while a
    // planned, blocked or externally unbound one has a reason and no route.
    std::optional<std::string> route, reason;
  };
  // The presentation deck id appears under two families with the same expected result, since its
  // id settles the matter. Chat.Generate differs from chat.generate only in case, so it misses the
  // id rule and takes the media family's route.
  const Case cases[] = {
      {"code.transform.javascript",
       "code",
       "ready",
       false,
       "nuvra.workflow.code.transform.javascript",
       {}},
      {"chat.generate",
       "chat",
       "external_unbound",
       true,
       {},
       "chat_generate_connection_binding_required"},
      {"code.run", "code", "blocked", false, {}, "controlled_code_runner_review_required"},
      {"html.workflow.run", "html", "ready", true, "nuvra.workflow.agent.task.run", {}},
      {"spreadsheet.export", "spreadsheet", "ready", true, "nuvra.workflow.spreadsheet.run", {}},
      {"http.request", "http", "ready", false, "nuvra.workflow.http.request", {}},
      {"data.filter", "data", "ready", false, "nuvra.workflow.local.transform", {}},
      {"presentation.html_deck.workflow",
       "workflow",
       "planned",
       false,
       {},
       "presentation_studio_runner_not_bound_to_workflow"},
      {"presentation.html_deck.workflow",
       "media",
       "planned",
       false,
       {},
       "presentation_studio_runner_not_bound_to_workflow"},
      {"web.read", "browser", "ready", true, "nuvra.workflow.browser.route", {}},
      {"runtime.prepare", "runtime", "planned", false, {}, "workflow_executor_unbound"},
      // Ids match exactly; the family decides only what no id names.
      {"Chat.Generate", "media", "ready", true, "nuvra.workflow.media.generate", {}},
      {"chat.summarize", "chat", "planned", false, {}, "workflow_executor_unbound"},
      // The built-in executors name their own routes.
      {"research.report.workflow", "research", "ready", true, "nuvra.workflow.research.report", {}},
      {"spreadsheet.workflow.run", "media", "ready", true, "nuvra.workflow.spreadsheet.run", {}},
  };
  for (const auto& c : cases) {
    // Only the id and family go in; no catalogue is built, so the rule is tested apart from the
    // built-in entries.
    const auto r = resolve_capability_workflow_route(c.id, c.family);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.picker_visible, c.picker) << c.id;
    EXPECT_EQ(r.route, c.route) << c.id;
    EXPECT_EQ(r.reason, c.reason) << c.id;
  }
  // Without the executors installed, the ids fall to their family's rule.
  workflow_expressions::install_builtin_domain_pack_executors({});
  // With no executor to name a route, the research family has no route of its own and reports the
  // unbound reason.
  EXPECT_EQ(resolve_capability_workflow_route("research.report.workflow", "research").reason,
            "workflow_executor_unbound");
  // The same id that resolved to the spreadsheet route above now takes the media family's route,
  // which shows that the earlier answer came from the installed executor.
  EXPECT_EQ(resolve_capability_workflow_route("spreadsheet.workflow.run", "media").route,
            "nuvra.workflow.media.generate");
}

// One pack brings an id the catalogue lacks and is appended; the other repeats an existing id and
// changes that entry where it stands.
TEST(CapabilityCatalogTest, DomainPacksExtendOrUpdateInPlace) {
  // The routes given here differ on purpose from the ones the installed executors report, so the
  // assertions can tell which source decides readiness.
  const std::vector<DomainPackDescriptor> packs = {
      {"research.report.workflow",
       "research",
       "Research",
       "domain-pack-research",
       "nuvra.workflow.domain_pack.research",
       {{"op", "Op", {}, {}, {}, true, false}}},
      {"data.transform", "data", "ignored", "icon-x", "nuvra.workflow.domain_pack.data", {}},
  };
  // Has to come before the build, because each entry's readiness is resolved while the catalogue
  // is being put together.
  install_builtin_executors();
  const auto catalog = build_builtin_capability_catalog(packs);
  // Cleared before the first ASSERT, since a failing ASSERT leaves the test at once and would skip
  // a cleanup placed at the end. The catalogue already holds its resolved routes and is not
  // affected.
  workflow_expressions::install_builtin_domain_pack_executors({});
  // 101 built-in entries plus the research pack make 102; the data.transform pack adds none.
  ASSERT_EQ(catalog.capabilities.size(), 102u);
  EXPECT_EQ(catalog.capabilities.back().id, "research.report.workflow");
  // The readiness comes from the id and family alone, not from the pack's own route.
  EXPECT_EQ(catalog.capabilities.back().workflow_readiness.route, "nuvra.workflow.research.report");
  const auto* updated = catalog.find("data.transform");
  ASSERT_NE(updated, nullptr);
  // An update takes the icon from the pack but keeps the built-in title, which is why the pack's
  // own title is the word "ignored".
  EXPECT_EQ(updated->icon_id, "icon-x");
  EXPECT_EQ(updated->title, "Data Transform");
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities

namespace nuvra::domain::workflow_capabilities {
namespace {

// Builds a record whose identity varies by argument and whose other fields are fixed, so the
// differences in the expected order come from the identity alone.
plugins::NativeContributionRecord contribution(std::string id, std::string plugin,
                                               std::string version, std::string digest,
                                               std::string kind = "capability") {
  plugins::NativeContributionRecord c;
  c.contribution_id = std::move(id);
  c.plugin_id = std::move(plugin);
  c.plugin_version = std::move(version);
  c.manifest_digest = std::move(digest);
  c.contribution_kind = std::move(kind);
  c.trust_level = "nuvra-reviewed";
  c.provided_capabilities = {"acme.lookup"};
  c.target_constraints = {"local-acme"};
  c.required_permissions = {"net"};
  // Set so that the JSON comparison below can show it is left out: the expected text has no key
  // for the UI surfaces.
  c.ui_surfaces = {"app-connections"};
  c.readiness_state = "ready";
  return c;
}

// Plugin id, version and digest match the acme 1.0.0 contributions with digest sha256:d, which is
// what makes the projection backed. Changing the version alone is enough to lose that backing, as
// the last test does.
plugins::PluginWorkflowCapabilityProjection projection(std::string id) {
  plugins::PluginWorkflowCapabilityProjection p;
  p.projection_id = std::move(id);
  p.plugin_id = "acme";
  p.plugin_version = "1.0.0";
  p.manifest_digest = "sha256:d";
  p.source_capability_id = "acme.lookup";
  return p;
}

// Only capability contributions are listed, each with its own fields, in order of contribution
// id, plugin id, version and digest compared byte by byte; the workflow projections are those
// a contribution of any kind backs; the rest of the catalogue is the built-in one.
TEST(CapabilityCatalogTest, InstalledPluginsAddTheirContributionsAndBackedProjections) {
  // Listed out of order, with pairs that differ in one field only, so each step of the comparison
  // decides at least one place. The last two records are of other kinds and must not be listed.
  const std::vector<plugins::NativeContributionRecord> contributions = {
      contribution("capability.b", "acme", "1.0.0", "sha256:d"),
      contribution("capability.a", "zeta", "1.0.0", "sha256:d"),
      contribution("capability.a", "acme", "2.0.0", "sha256:d"),
      contribution("capability.a", "acme", "10.0.0", "sha256:e"),
      contribution("capability.a", "acme", "10.0.0", "sha256:D"),
      contribution("capability.A", "acme", "1.0.0", "sha256:d"),
      contribution("capability", "acme", "1.0.0", "sha256:d"),
      contribution("node.lookup", "acme", "1.0.0", "sha256:d", "workflow-node"),
      contribution("connector.acme", "acme", "1.0.0", "sha256:d", "connector"),
  };
  auto catalog = build_capability_catalog(contributions,
                                          {projection("p-b"), projection("P-a"), projection("p")});
  // The error text is streamed only on failure; the assertion must pass before the catalogue is
  // dereferenced.
  ASSERT_TRUE(catalog) << catalog.error().text();
  std::vector<std::string> order;
  for (const auto& c : catalog->contribution_projections) {
    order.push_back(c.contribution_id + " " + c.plugin_id + " " + c.plugin_version + " " +
                    c.manifest_digest);
  }
  // Seven of the nine records remain. Versions compare as text, so 10.0.0 comes before 2.0.0
  // because '1' sorts before '2'; capital letters sort before small ones, so sha256:D precedes
  // sha256:e and capability.A precedes capability.a.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "capability acme 1.0.0 sha256:d", "capability.A acme 1.0.0 sha256:d",
                       "capability.a acme 10.0.0 sha256:D", "capability.a acme 10.0.0 sha256:e",
                       "capability.a acme 2.0.0 sha256:d", "capability.a zeta 1.0.0 sha256:d",
                       "capability.b acme 1.0.0 sha256:d"}));
  // Comparing the serialized text pins the key names and their order along with the values.
  EXPECT_EQ(to_json_text(catalog->contribution_projections.front()),
            R"({"contributionId":"capability","pluginId":"acme","pluginVersion":"1.0.0",)"
            R"("manifestDigest":"sha256:d","contributionKind":"capability",)"
            R"("trustLevel":"nuvra-reviewed","providedCapabilities":["acme.lookup"],)"
            R"("targetConstraints":["local-acme"],"requiredPermissions":["net"],)"
            R"("readinessState":"ready"})");
  std::vector<std::string> projections;
  for (const auto& p : catalog->workflow_contribution_projections) {
    projections.push_back(p.projection_id);
  }
  // Sorted by bytes too: 'P' is lower than 'p', and "p" comes before "p-b" because it is a prefix
  // of it.
  EXPECT_EQ(projections, (std::vector<std::string>{"P-a", "p", "p-b"}));
  const CapabilityCatalog builtin = build_builtin_capability_catalog();
  // Whole lists are compared as JSON text, which covers each serialized field and the order of the
  // entries.
  EXPECT_EQ(to_json_text(catalog->capabilities), to_json_text(builtin.capabilities));
  EXPECT_EQ(to_json_text(catalog->target_constraints), to_json_text(builtin.target_constraints));
  EXPECT_EQ(to_json_text(catalog->target_diagnostics), to_json_text(builtin.target_diagnostics));
  EXPECT_EQ(catalog->executor_sources, builtin.executor_sources);

  // Only a node contribution backs these projections: none is listed as a contribution.
  auto node_only = build_capability_catalog(
      {contribution("node.lookup", "acme", "1.0.0", "sha256:d", "workflow-node")},
      {projection("p")});
  ASSERT_TRUE(node_only) << node_only.error().text();
  EXPECT_TRUE(node_only->contribution_projections.empty());
  EXPECT_EQ(node_only->workflow_contribution_projections.size(), 1u);
}

// Two projections with one id fail the whole catalogue rather than one silently replacing the
// other, but only if both are backed.
TEST(CapabilityCatalogTest, TwoBackedProjectionsOfOneIdFailTheCatalogue) {
  auto catalog =
      build_capability_catalog({contribution("capability.a", "acme", "1.0.0", "sha256:d")},
                               {projection("p"), projection("p")});
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().text(), "duplicate workflow capability projection identity");
  // Same projection id but version 0.9.0, which no contribution has. It is dropped before it can
  // count as a duplicate, so the build succeeds with one projection left.
  auto other = projection("p");
  other.plugin_version = "0.9.0";
  auto unbacked = build_capability_catalog(
      {contribution("capability.a", "acme", "1.0.0", "sha256:d")}, {projection("p"), other});
  ASSERT_TRUE(unbacked) << unbacked.error().text();
  EXPECT_EQ(unbacked->workflow_contribution_projections.size(), 1u);
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
