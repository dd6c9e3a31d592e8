/*
 * Tests two functions that read a work pack document: the summary of its data-transform nodes and
 * the decoding of its executable draft. Each test parses inline JSON, calls the function and
 * compares the result or the error text. The summary tests share two small fixtures whose ids must
 * turn up again in the expected document.
 */
#include "commands/opc_templates/work_pack_flow_drafts.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/opc_templates/work_pack_instances.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;

// Only the fields the summary copies are set: "wpi-1" must come back as sourceInstanceId and
// "pack.csv" as workPackId.
domain::company::WorkPackInstance flow_instance() {
  domain::company::WorkPackInstance instance;
  instance.id = "wpi-1";
  instance.work_pack_id = "pack.csv";
  return instance;
}

domain::company::WorkPackInstanceRun flow_run() {
  domain::company::WorkPackInstanceRun run;
  run.id = "wpr-1";
  run.workflow_run_id = "wfr-1";
  return run;
}

// Three of the six nodes in the first two flows must yield entries: "split" by its capabilityId,
// "by-route" by its routeId because it has no capabilityId, and the node of the flow "second",
// whose settings are an empty object. "routed" is dropped because its capabilityId names something
// else, "no-config" because it has no settings, and the bare string because it is no object. The
// flow "third" is skipped since its nodes are not an array, and the trailing 3 since it is no
// flow.
TEST(DataTransformSummaryTest, DescribesTransformsWithoutTheirData) {
  // The wrong kinds are deliberate inputs: "fields" as an object gives a null fieldsCount, the
  // numeric id 7 gives a null nodeId, and the metadata "m" gives a null artifactContractId. The
  // first flow has no id and so appears as "default". The outputKey and the where value carry
  // secret-like text, one to be redacted and the other to be left out.
  const bj::value pack = bj::parse(R"({"flows":[
    {"workflowDraft":{"nodes":[
      {"id":"split","name":"Split","capabilityId":"data.transform",
       "metadata":{"artifactContractId":"rows"},
       "config":{"transform":{"schemaVersion":"t.v1","operation":"chunk","source":"input.csv",
         "outputKey":"token=abc123","chunkSize":50,"hasHeader":true,"delimiter":";",
         "fields":{"a":1},"fieldMap":{"a":"x","b":"y","c":"z"},
         "where":{"field":"status","op":"eq","value":["open","secret=keep-out"]}}}},
      {"id":"routed","capabilityId":"file.write","routeId":"data.transform",
       "config":{"transform":{"operation":"x"}}},
      {"id":"by-route","routeId":"data.transform","config":{"transform":{"fields":["a","b"],
       "where":{"field":"n"}}}},
      {"id":"no-config","capabilityId":"data.transform"},
      "not a node"]}},
    {"id":"second","workflowDraft":{"nodes":[
      {"id":7,"capabilityId":"data.transform","metadata":"m","config":{"transform":{}}}]}},
    {"id":"third","workflowDraft":{"nodes":{}}},
    3]})");
  const auto summary = data_transform_reusable_summary(flow_instance(), flow_run(), pack);
  // Stops the test here when there is no summary, since the checks below dereference it.
  ASSERT_TRUE(summary);
  // The parameters of a node that sets none of them. The first entry starts from this and
  // overrides the three it sets; the other two entries use it unchanged.
  const bj::value nulls = bj::parse(
      R"({"chunkSize":null,"maxChars":null,"hasHeader":null,"strict":null,"chunkBy":null,
          "key":null,"direction":null,"format":null,"delimiter":null})");
  bj::value first_parameters = nulls;
  first_parameters.as_object()["chunkSize"] = 50;
  first_parameters.as_object()["hasHeader"] = true;
  first_parameters.as_object()["delimiter"] = ";";
  const bj::value expected = {
      {"schemaVersion", "nuvra.data_transform_reusable_summary.v1"},
      {"sourceInstanceId", "wpi-1"},
      {"sourceRunId", "wpr-1"},
      {"workflowRunId", "wfr-1"},
      {"workPackId", "pack.csv"},
      {"transformCount", 3},
      {"redaction", "summary_only"},
      {"transforms",
       bj::array{
           bj::object{{"flowId", "default"},
                      {"nodeId", "split"},
                      {"nodeName", "Split"},
                      {"artifactContractId", "rows"},
                      {"schemaVersion", "t.v1"},
                      {"operation", "chunk"},
                      {"source", "input.csv"},
                      {"outputKey", "token=[redacted]"},
                      {"parameters", first_parameters},
                      {"fieldsCount", nullptr},
                      {"fieldMapCount", 3},
                      {"where", bj::object{{"field", "status"}, {"op", "eq"}, {"valueType", "array"}}}},
           bj::object{{"flowId", "default"},
                      {"nodeId", "by-route"},
                      {"nodeName", nullptr},
                      {"artifactContractId", nullptr},
                      {"schemaVersion", nullptr},
                      {"operation", nullptr},
                      {"source", nullptr},
                      {"outputKey", nullptr},
                      {"parameters", nulls},
                      {"fieldsCount", 2},
                      {"fieldMapCount", nullptr},
                      {"where", bj::object{{"field", "n"}, {"op", nullptr}, {"valueType", "missing"}}}},
           bj::object{{"flowId", "second"},
                      {"nodeId", nullptr},
                      {"nodeName", nullptr},
                      {"artifactContractId", nullptr},
                      {"schemaVersion", nullptr},
                      {"operation", nullptr},
                      {"source", nullptr},
                      {"outputKey", nullptr},
                      {"parameters", nulls},
                      {"fieldsCount", nullptr},
                      {"fieldMapCount", nullptr},
                      {"where", nullptr}}}}};
  // Boost.JSON compares objects without regard to key order and integers by value, so the unsigned
  // counts match the plain int literals above.
  EXPECT_EQ(*summary, expected) << bj::serialize(*summary);
  // The where value itself is never copied.
  EXPECT_EQ(bj::serialize(*summary).find("keep-out"), std::string::npos);
}

// The four packs stop the walk at different points: no flows member, flows that is not an array, a
// document that is not an object, and a well-formed node of another capability. Each must give no
// summary at all rather than one with a count of 0.
TEST(DataTransformSummaryTest, NothingWithoutATransformNode) {
  for (const char* pack : {R"({})", R"({"flows":{}})", R"([])",
                           R"({"flows":[{"workflowDraft":{"nodes":[{"capabilityId":"file.write"}]}}]})"}) {
    EXPECT_FALSE(data_transform_reusable_summary(flow_instance(), flow_run(), bj::parse(pack)))
        << pack;
  }
}

// In the third case the second flow has a usable draft, yet the pack is refused because the first
// flow has none. In the fourth, a draft is found but its nodes are an object, so the failure comes
// from decoding and has the other message.
TEST(ExecutableWorkflowDraftTest, OnlyTheFirstFlowsDraftRuns) {
  const struct {
    const char* pack;
    const char* error;  // empty: decoded
  } cases[] = {
      {R"({})", "Work Pack missing executable workflow draft"},
      {R"({"flows":[]})", "Work Pack missing executable workflow draft"},
      {R"({"flows":[{"id":"a"},{"workflowDraft":{"name":"W","nodes":[],"edges":[]}}]})",
       "Work Pack missing executable workflow draft"},
      {R"({"flows":[{"workflowDraft":{"name":"W","nodes":{},"edges":[]}}]})",
       "Work Pack workflow draft is invalid: "},
      {R"({"flows":[{"workflowDraft":{"name":"W","nodes":[],"edges":[]}}]})", ""},
  };
  for (const auto& c : cases) {
    auto draft = executable_workflow_draft(bj::parse(c.pack));
    if (*c.error == '\0') {
      EXPECT_TRUE(draft) << c.pack << ": " << draft.error().text();
    } else {
      ASSERT_FALSE(draft) << c.pack;
      // Only the start is compared, because the decoder's own message follows the "is invalid: "
      // prefix.
      EXPECT_TRUE(draft.error().text().starts_with(c.error)) << draft.error().text();
    }
  }
}

}  // namespace
}  // namespace nuvra::commands::opc_templates
