// The local connector records as the lockfile holds them: defaults of the lists and flags, the
// null action, the lifecycle states and the errors a damaged record reads with.
#include <string>

#include <gtest/gtest.h>

#include "domain/plugins/local_connectors.h"
#include "testing/record_cases.h"

namespace nuvra::domain::plugins {
namespace {

// A bare member without braces or commas, so it can be joined into several records; whoever joins
// it adds the comma.
const std::string kConnectorHealth =
    R"("healthCheck":{"method":"GET","path":"/health","expectedStatus":200,"timeoutMs":1500})";
const std::string kConnectorPolicy = R"("approvalPolicy":{"riskLevel":"low"})";

// A non-empty middle must end with its own comma, since the policy member follows it directly. The
// lifecycle text goes in unescaped, which lets a case pass an unknown state.
std::string connector_text(const std::string& middle,
                           const std::string& lifecycle = "needs-review") {
  return R"({"id":"c","displayName":"C","transport":"http","baseUrl":"http://127.0.0.1:9",)" +
         kConnectorHealth + "," + middle + kConnectorPolicy +
         R"(,"readinessState":"needs_user_grant",)" + R"("lifecycleState":")" + lifecycle + R"("})";
}

TEST(LocalConnectorRecords, ProjectionReadsAndRoundTrips) {
  // Pairs a JSON text with the error text expected of it. "enabled" is refused because the state
  // is written "registered-enabled". That message lists the ten names in order, so adding,
  // renaming or reordering a state changes this case.
  nuvra::testing::expect_record_cases<PluginLocalConnectorProjection>({
      {connector_text(""), ""},
      {connector_text(R"("resourceGrants":[{"id":"g","resourceKind":"folder","displayName":"G"}],)"
                      R"("capabilities":[{"id":"a","capabilityId":"x.y","displayName":"A",)"
                      R"("executionMode":"local_json_action"}],)"),
       ""},
      {connector_text("", "blocked-by-marketplace"), ""},
      {connector_text("", "enabled"),
       "unknown variant `enabled`, expected one of `discovered`, `validate-only`, "
       "`installed-disabled`, `needs-review`, `registered-enabled`, `frozen-during-update`, "
       "`disabled`, `blocked`, `blocked-by-marketplace`, `uninstalled`"},
      {R"({"id":"c","displayName":"C","transport":"http","baseUrl":"b",)" + kConnectorPolicy +
           R"(,"readinessState":"r","lifecycleState":"blocked"})",
       "missing field `healthCheck`"},
      {R"({"id":"c","displayName":"C","transport":"http","baseUrl":"b",)" + kConnectorHealth +
           R"(,"readinessState":"r","lifecycleState":"blocked"})",
       "missing field `approvalPolicy`"},
  });
  // The input leaves out both lists and all flags of the policy, so the text written below shows
  // their defaults.
  auto read = from_json_text<PluginLocalConnectorProjection>(connector_text(""));
  ASSERT_TRUE(read);
  // Compared as text, so the order of the members is checked along with their values: the empty
  // lists and false flags are written out, not dropped.
  EXPECT_EQ(to_json_text(*read),
            R"({"id":"c","displayName":"C","transport":"http","baseUrl":"http://127.0.0.1:9",)" +
                kConnectorHealth +
                R"(,"resourceGrants":[],"approvalPolicy":{"riskLevel":"low",)"
                R"("approvalRequired":false,"writeOperations":false,"dataOutbound":false,)"
                R"("fileAccess":false,"desktopControl":false},"capabilities":[],)"
                R"("readinessState":"needs_user_grant","lifecycleState":"needs-review"})");
}

TEST(LocalConnectorRecords, NestedRecordsReadAlone) {
  // A record also reads from an array by position. Three elements are too few here because no
  // field of this record has a default. The status must fit 16 bits, so 65535 reads and 65536 does
  // not, and the timeout may be 0 but not negative.
  nuvra::testing::expect_record_cases<PluginLocalConnectorHealthCheck>({
      {R"({"method":"GET","path":"/h","expectedStatus":65535,"timeoutMs":0})", ""},
      {R"(["GET","/h",204,100])", ""},
      {R"({"method":"GET","path":"/h","expectedStatus":200})", "missing field `timeoutMs`"},
      {R"({"method":"GET","path":"/h","expectedStatus":65536,"timeoutMs":1})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"method":"GET","path":"/h","expectedStatus":200,"timeoutMs":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"(["GET","/h",204])",
       "invalid length 3, expected struct PluginLocalConnectorHealthCheck with 4 elements"},
  });
  // The "required" flag may be left out, in an object or as the fourth array element. A null is
  // still an error, since the default stands in for a missing member, not for a null one.
  nuvra::testing::expect_record_cases<PluginLocalConnectorResourceGrant>({
      {R"({"id":"g","resourceKind":"folder","displayName":"G"})", ""},
      {R"(["g","folder","G"])", ""},
      {R"(["g","folder","G",true])", ""},
      {R"({"id":"g","resourceKind":"folder","displayName":"G","required":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"g","displayName":"G"})", "missing field `resourceKind`"},
  });
  // Just the risk level is needed, so an array of one element is enough.
  nuvra::testing::expect_record_cases<PluginLocalConnectorApprovalPolicy>({
      {R"({"riskLevel":"high","approvalRequired":true,"writeOperations":true,)"
       R"("dataOutbound":true,"fileAccess":true,"desktopControl":true})",
       ""},
      {R"(["low"])", ""},
      {"{}", "missing field `riskLevel`"},
  });
  // Shows that the flags missing from the text end up equal to those of a policy built from the
  // risk level alone.
  EXPECT_EQ(from_json_text<PluginLocalConnectorApprovalPolicy>(R"({"riskLevel":"low"})").value(),
            (PluginLocalConnectorApprovalPolicy{"low"}));
}

// What is absent on reading is written as null, so the text written is longer than the text read.
TEST(LocalConnectorRecords, ActionsAndCapabilitiesWriteTheirNulls) {
  struct Case {
    std::string read;
    std::string written;
  } cases[] = {
      {R"({"id":"a","capabilityId":"x","displayName":"A","executionMode":"m"})",
       R"({"id":"a","capabilityId":"x","displayName":"A","executionMode":"m","action":null})"},
  };
  for (const Case& c : cases) {
    auto read = from_json_text<PluginLocalConnectorCapability>(c.read);
    ASSERT_TRUE(read) << c.read;
    EXPECT_EQ(to_json_text(*read), c.written);
  }
  // Here a null is accepted and means no timeout, unlike the null "required" of a grant.
  auto action = from_json_text<PluginLocalJsonActionDeclaration>(
      R"({"id":"a","method":"POST","path":"/p","effectType":"read","timeoutMs":null})");
  ASSERT_TRUE(action);
  EXPECT_FALSE(action->timeout_ms);
  // Both schemas were missing from the input and come out as null, as the timeout does, while the
  // flag comes out as false.
  EXPECT_EQ(to_json_text(*action),
            R"({"id":"a","method":"POST","path":"/p","effectType":"read","inputSchema":null,)"
            R"("outputSchema":null,"timeoutMs":null,"idempotencyRequired":false})");
}

}  // namespace
}  // namespace nuvra::domain::plugins
