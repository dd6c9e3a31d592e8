// Definition validation through the capability half of the services.
#include "domain/workflow_capabilities/capability_validation_services.h"

#include <gtest/gtest.h>

#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/workflow_validation.h"
#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "utils/hash.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

using testing::capability_node;
using testing::js;

// Runs definition validation and catalogue building through CapabilityValidationServices,
// constructed here over a fake for the remaining services. The first test wraps single nodes in an
// active version 1 workflow and turns the issues into code@path text, so that one comparison
// covers both what was reported and where. The other tests look at the catalogue: its built-in
// size, and what comes back when a source is supplied, fails or is left out.
workflow::WorkflowDefinition definition(std::vector<workflow::WorkflowNode> nodes) {
  workflow::WorkflowDefinition d;
  d.id = "wf";
  d.name = "wf";
  d.version = 1;
  d.status = "active";
  d.nodes = std::move(nodes);
  return d;
}

std::vector<std::string> issue_codes(const workflow::WorkflowValidationResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.issues) out.push_back(i.code + "@" + i.path);
  return out;
}

// The first node carries a source whose digest and revision agree in the spec and in the review
// record, so validation must accept it. The second node is alone in a new definition, hence the
// nodes[0] paths.
TEST(CapabilityValidationServicesTest, ReviewedJavaScriptPassesAndCodeRunIsReported) {
  workflow::testing::FakeValidationServices rest;
  CapabilityValidationServices services(rest);
  const std::string source = "return input;";
  const std::string digest = "sha256:" + sha256_hex_of_bytes(source);
  auto js_node = capability_node("js", "code.transform.javascript");
  js_node.config.code_transform =
      boost::json::value{{"schemaVersion", "nuvra.code_transform.javascript.v1"},
                         {"language", "javascript"},
                         {"source", source},
                         {"sourceDigest", digest},
                         {"revision", 1}};
  js_node.metadata = boost::json::value{
      {"codeRevision", {{"reviewStatus", "approved"}, {"sourceDigest", digest}, {"revision", 1}}}};
  const auto good = validate_workflow_definition(services, definition({js_node}));
  EXPECT_TRUE(good.valid) << boost::json::serialize(to_json_value(good));

  auto code = capability_node("c", "code.run");
  // The script key sits inside resourcePolicy, so finding it depends on the raw-code scan going
  // below the top level of the config. Both issues are searched for instead of comparing the whole
  // list, so further issues on this node would not break the test.
  code.config.resource_policy = js(R"({"script":"rm -rf /"})");
  const auto bad = validate_workflow_definition(services, definition({code}));
  EXPECT_FALSE(bad.valid);
  const auto codes = issue_codes(bad);
  EXPECT_NE(std::find(codes.begin(), codes.end(), "CODE_RUN_BLOCKED@nodes[0].capabilityId"),
            codes.end())
      << boost::json::serialize(to_json_value(bad));
  EXPECT_NE(std::find(codes.begin(), codes.end(),
                      "CODE_RUN_RAW_CONFIG@nodes[0].config.resourcePolicy.script"),
            codes.end())
      << boost::json::serialize(to_json_value(bad));
}

TEST(CapabilityValidationServicesTest, CatalogueInValidationForm) {
  const auto catalog = validation_catalog(build_builtin_capability_catalog());
  // The counts are pinned: adding or removing a built-in capability or execution target means
  // updating them, and 101 also appears in the source test below.
  ASSERT_EQ(catalog.capabilities.size(), 101u);
  EXPECT_EQ(catalog.capabilities[0].readiness_status, "external_unbound");
  EXPECT_EQ(catalog.execution_targets.size(), 97u);
}

// Validation reads the catalogue its source builds, plugin projections included, and the
// source's error is the catalogue's.
TEST(CapabilityValidationServicesTest, TheCatalogueComesFromItsSource) {
  workflow::testing::FakeValidationServices rest;
  CapabilityCatalog built = build_builtin_capability_catalog();
  built.workflow_contribution_projections.emplace_back().projection_id = "plugin-workflow:a:b";
  CapabilityProjectionSources sources;
  // The lambda holds built by reference and returns a copy of it, so built has to outlive the
  // calls that read the catalogue.
  sources.catalog = [&]() -> Result<CapabilityCatalog> { return built; };
  const auto read = CapabilityValidationServices(rest, sources).build_capability_catalog();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->capabilities.size(), 101u);
  ASSERT_EQ(read->workflow_contribution_projections.size(), 1u);
  EXPECT_EQ(read->workflow_contribution_projections[0].projection_id, "plugin-workflow:a:b");
  sources.catalog = []() -> Result<CapabilityCatalog> {
    return fail("duplicate workflow capability projection identity");
  };
  const auto failed = CapabilityValidationServices(rest, sources).build_capability_catalog();
  ASSERT_FALSE(failed);
  // The exact text is compared, so a prefix or other wrapping added to the source's error would
  // fail here.
  EXPECT_EQ(failed.error().text(), "duplicate workflow capability projection identity");
  // Without a source it is the built-in catalogue, with no plugin projections.
  const auto builtin = CapabilityValidationServices(rest).build_capability_catalog();
  ASSERT_TRUE(builtin) << builtin.error().text();
  EXPECT_TRUE(builtin->workflow_contribution_projections.empty());
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
