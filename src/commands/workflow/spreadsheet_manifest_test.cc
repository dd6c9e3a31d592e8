#include "commands/workflow/spreadsheet_manifest.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/workflow/spreadsheet_bridge.h"

namespace nuvra::commands::workflow {
namespace {

TEST(SpreadsheetManifest, SixOperationsWithTheirSchemasAndOnlyReadersReadOnly) {
  namespace bj = boost::json;
  const bj::object manifest = spreadsheet_domain_pack_manifest();
  EXPECT_EQ(manifest, spreadsheet_domain_pack_manifest());
  EXPECT_EQ(manifest.at("workflowCapabilityId"), "nuvra.workflow.spreadsheet.run");
  EXPECT_EQ(manifest.at("timeoutMs"), 600000);
  const bj::array& operations = manifest.at("operations").as_array();
  struct Expected {
    const char* id;
    bool read_only;
    bj::array required;
  };
  const Expected expected[] = {
      {"create", false, {"workbook"}},
      {"inspect", true, {"sourcePath"}},
      {"validate", true, {"workbook"}},
      {"edit", false, {"sourcePath", "patches"}},
      {"chart_add", false, {"sourcePath", "chartType"}},
      {"export", false, {"format"}},
  };
  ASSERT_EQ(operations.size(), std::size(expected));
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const bj::object& op = operations[i].as_object();
    EXPECT_EQ(op.at("id"), expected[i].id);
    EXPECT_EQ(op.at("readOnly"), expected[i].read_only) << expected[i].id;
    EXPECT_EQ(op.at("inputSchema").at("required"), expected[i].required) << expected[i].id;
    EXPECT_EQ(op.at("presetInput"), bj::object());
  }
  // The writing operations carry the one output schema, each its own copy.
  for (std::size_t i : {3u, 4u, 5u})
    EXPECT_EQ(operations[i].at("outputSchema"), spreadsheet_output_schema());
  EXPECT_EQ(spreadsheet_output_schema().at("required"), (bj::array{"artifactId", "artifactPath"}));
  EXPECT_FALSE(operations[3].at("inputSchema").at("properties").as_object().contains("chartRange"));

  // The executor declares the manifest's input keys.
  const auto descriptor = spreadsheet_domain_pack_executor().descriptor();
  EXPECT_EQ(descriptor.run_input_keys.front(), "operation");
  EXPECT_EQ(descriptor.run_input_keys.back(), "chartRange");
}

}  // namespace
}  // namespace nuvra::commands::workflow
