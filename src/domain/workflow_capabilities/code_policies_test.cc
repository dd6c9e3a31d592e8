// Code-node policy checks as tables: raw-code scans, code.run summaries and the controlled
// JavaScript review rules.
#include "domain/workflow_capabilities/code_policies.h"

#include <gtest/gtest.h>

#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "utils/hash.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

using testing::capability_node;
using testing::js;

// Calls the code-node checks directly on small hand-made nodes and compares what they append.
// Issues are flattened to code@path and the whole list is compared, so order, duplicates and
// unexpected extras all matter. Most cases sit in tables whose loop builds a new node and a new
// issue list for each row, so rows cannot influence one another. The message texts are not
// compared.
std::vector<std::string> codes_at(const IssueList& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.code + "@" + i.path);
  return out;
}

// Covers descent through an array, the original spelling kept in the path, and a match inside
// another match. "parameterKeys" must stay out of the result, since only whole names count. The
// expected order is parent before child, with members in the order they are written.
TEST(CodePoliciesTest, RawCodeKeysAtEveryDepth) {
  EXPECT_EQ(
      find_raw_code_keys(js(R"({"steps":[{"Source_Code":"x"}],"parameterKeys":[],
                                     "Parameters":{"script":1}})"),
                         "nodes[2].config"),
      (std::vector<std::string>{"nodes[2].config.steps.0.Source_Code", "nodes[2].config.Parameters",
                                "nodes[2].config.Parameters.script"}));
}

TEST(CodePoliciesTest, CodeRunMetadataSummaries) {
  struct Case {
    const char* metadata;
    std::vector<std::string> issues;
  };
  // An empty key list is a good summary, while a number in the list is not. The row with
  // "parameters" expects the same entry twice, once from the key scan and once from the
  // automationSource check. Plain text as automationSource is reported at the member itself.
  const Case cases[] = {
      {R"({"importedParameters":{"redaction":"summary_only","parameterKeys":[]}})", {}},
      {R"({"importedParameters":{"redaction":"summary_only","parameterKeys":[1]}})",
       {"CODE_RUN_RAW_METADATA@nodes[0].metadata.importedParameters"}},
      {R"({"automationSource":{"redaction":"summary_only","parameters":{}}})",
       {"CODE_RUN_RAW_METADATA@nodes[0].metadata.automationSource.parameters",
        "CODE_RUN_RAW_METADATA@nodes[0].metadata.automationSource.parameters"}},
      {R"({"automationSource":"x"})", {"CODE_RUN_RAW_METADATA@nodes[0].metadata.automationSource"}},
  };
  for (const auto& c : cases) {
    auto node = capability_node("n", "code.run");
    node.metadata = js(c.metadata);
    IssueList issues;
    check_code_run_metadata(node, "nodes[0]", issues);
    EXPECT_EQ(codes_at(issues), c.issues) << c.metadata;
  }
}

TEST(CodePoliciesTest, ControlledJavaScriptReview) {
  const std::string source = "return input;";
  const std::string digest = "sha256:" + sha256_hex_of_bytes(source);
  // Starts from a spec that passes and overwrites or adds the members given in extra, so each row
  // states only how it differs. "{}" leaves the passing spec as it is.
  auto spec = [&](const char* extra) {
    boost::json::object s{{"schemaVersion", "nuvra.code_transform.javascript.v1"},
                          {"language", "javascript"},
                          {"source", source},
                          {"sourceDigest", digest},
                          {"revision", 3}};
    const auto more = js(extra);
    for (const auto& [k, v] : more.get_object()) s[k] = v;
    return boost::json::value(std::move(s));
  };
  // The review matches the default spec: same digest, revision 3. A row that changes either value
  // in the spec must therefore supply its own review or expect a mismatch.
  const std::string review = R"({"codeRevision":{"reviewStatus":"approved","sourceDigest":")" +
                             digest + R"(","revision":3}})";
  struct Case {
    const char* name;
    boost::json::value spec;
    std::string metadata;
    std::vector<std::string> secrets;
    std::vector<std::string> issues;
  };
  // Each row lists its issues in the order the check adds them. The zero-revision row shows that
  // agreement between spec and review does not rescue a revision below 1: only the spec issue
  // remains. The row without a review still has a good spec, so its issues come from metadata and
  // secrets alone.
  const Case cases[] = {
      {"reviewed", spec("{}"), review, {}, {}},
      {"upper-case digest",
       spec(("{\"sourceDigest\":\"sha256:" +
             [&] {
               // Only the hex part is raised to upper case; the "sha256:" prefix stays. The value
               // names the same digest but differs as text, so it disagrees both with the computed
               // digest and with the review.
               std::string d = sha256_hex_of_bytes(source);
               for (char& c : d) c = static_cast<char>(std::toupper(c));
               return d;
             }() +
             "\"}")
                .c_str()),
       review,
       {},
       {"CODE_TRANSFORM_DIGEST_MISMATCH@nodes[1].config.codeTransform.sourceDigest",
        "CODE_TRANSFORM_DIGEST_MISMATCH@nodes[1].metadata.codeRevision.sourceDigest"}},
      {"revision zero matches a zero review",
       spec(R"({"revision":0})"),
       R"({"codeRevision":{"reviewStatus":"approved","sourceDigest":")" + digest +
           R"(","revision":0}})",
       {},
       {"CODE_TRANSFORM_SPEC_INVALID@nodes[1].config.codeTransform"}},
      {"not reviewed, secrets",
       spec("{}"),
       "{}",
       {"API_KEY"},
       {"CODE_TRANSFORM_REVIEW_REQUIRED@nodes[1].metadata.codeRevision.reviewStatus",
        "CODE_TRANSFORM_DIGEST_MISMATCH@nodes[1].metadata.codeRevision.sourceDigest",
        "CODE_TRANSFORM_REVISION_MISMATCH@nodes[1].metadata.codeRevision.revision",
        "CODE_TRANSFORM_SECRET_ACCESS_BLOCKED@nodes[1].policy.allowedSecrets"}},
  };
  for (const auto& c : cases) {
    auto node = capability_node("n", "code.transform.javascript");
    node.config.code_transform = c.spec;
    node.metadata = js(c.metadata);
    node.policy.allowed_secrets = c.secrets;
    IssueList issues;
    check_controlled_javascript_node(node, "nodes[1]", issues);
    EXPECT_EQ(codes_at(issues), c.issues) << c.name;
  }
  // A node with no spec at all must give a single issue, although its review is missing as well,
  // because the check returns early.
  auto bare = capability_node("n", "code.transform.javascript");
  IssueList issues;
  check_controlled_javascript_node(bare, "nodes[1]", issues);
  EXPECT_EQ(
      codes_at(issues),
      (std::vector<std::string>{"CODE_TRANSFORM_SPEC_REQUIRED@nodes[1].config.codeTransform"}));
}

TEST(CodePoliciesTest, CodeCapabilityField) {
  struct Case {
    std::optional<std::string> capability, route;
    const char* metadata;
    std::vector<std::string> policy;
    const char* field;
  };
  // The first row shows a code route winning over an ordinary capabilityId. The blank metadata id
  // and the badly dotted policy entries fall through to "capabilityId", while "a.b" is well formed
  // enough to be named even though it is no code capability.
  const Case cases[] = {
      {"image.generate", "code.run", "{}", {}, "routeId"},
      {{}, {}, R"({"capabilityId":"code.run"})", {}, "metadata.capabilityId"},
      {{}, {}, "{}", {"x", "code.run"}, "policy.capabilities"},
      {{}, {}, R"({"capabilityId":" "})", {}, "capabilityId"},
      {{}, {}, "{}", {".a", "b."}, "capabilityId"},
      {{}, {}, "{}", {"a.b"}, "policy.capabilities"},
  };
  for (const auto& c : cases) {
    // The id given to the fixture is a placeholder: the next lines replace capability and route,
    // with nothing at all in the rows that leave them out.
    auto node = capability_node("n", "");
    node.capability_id = c.capability;
    node.route_id = c.route;
    node.metadata = js(c.metadata);
    node.policy.capabilities = c.policy;
    EXPECT_EQ(code_capability_field(node), c.field) << c.metadata;
  }
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
