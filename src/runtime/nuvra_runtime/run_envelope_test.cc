// Readers of the metadata block and the session binding files.
#include "runtime/nuvra_runtime/run_envelope.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

// Checks the envelope readers on small JSON texts, and the binding functions on files below the
// fixture's data directory. `params` dereferences the parse result, so a test may pass only valid
// JSON; `with_env` wraps an adapter environment into a complete metadata block. Malformed input is
// therefore tested as valid JSON of the wrong shape.
bj::value params(const std::string& text) { return *json::parse(text); }

TEST(RunEnvelope, MetaHidesMetadataAndNullCounts) {
  // The string under `_meta` hides the usable `metadata`, because the choice between them depends
  // on presence alone.
  EXPECT_FALSE(has_run_envelope(params(R"({"_meta":"x","metadata":{"nuvraRunEnvelope":{}}})")));
  EXPECT_TRUE(has_run_envelope(params(R"({"metadata":{"nuvraRunEnvelope":{"a":1}}})")));
  EXPECT_TRUE(has_run_envelope(params(R"({"_meta":{"nuvraRunEnvelope":null}})")));
  EXPECT_FALSE(has_run_envelope(params(R"([1])")));
  EXPECT_EQ(get_run_envelope(params(R"({"metadata":{"nuvraRunEnvelope":{"a":1}}})")),
            params(R"({"a":1})"));
}

// `adapter` has to be the text of a whole JSON object; the two closing braces end `_meta` and the
// root.
std::string with_env(const std::string& adapter) {
  return R"({"_meta":{"nuvraRunEnvelope":{},"adapterEnvironment":)" + adapter + "}}";
}

TEST(RunEnvelope, ToolProjection) {
  std::string forty;
  for (int i = 0; i < 40; ++i)
    forty += (i ? "," : "") + std::string(R"({"id":"t)") + std::to_string(i) + "\"}";
  auto many =
      read_tool_projection(params(with_env(R"({"queryEngineTools":{"tools":[)" + forty + "]}}")));
  ASSERT_TRUE(many);
  // Ids t0 to t39 are all usable, so only the cap on inline tools brings 40 down to 32.
  EXPECT_EQ(many->tools.size(), 32u);

  auto closed = read_tool_projection(
      params(with_env(R"({"queryEngineTools":{"toolAdmission":"closed","tools":[{"id":"a"}]}})")));
  // The projection is engaged although the listed tool is ignored; nullopt here would mean that
  // nothing was said about tools.
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->tools.empty());

  auto mixed = read_tool_projection(params(with_env(
      R"({"queryEngineTools":{"toolChoice":"required","tools":[{"id":" a "},{"id":""},)"
      R"({"capability_id":" ","id":"b"},{"capabilityId":"c","title":" T ","inputSchema":{"x":1}}]}})")));
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->tool_choice_required);
  // Of four descriptors, the empty id is dropped, and so is the third, whose blank `capability_id`
  // hides the usable `id`. " a " and "c" remain.
  ASSERT_EQ(mixed->tools.size(), 2u);
  EXPECT_EQ(mixed->tools[0].id, "a");
  EXPECT_EQ(mixed->tools[0].title, "Nuvra tool");
  EXPECT_EQ(bj::value(mixed->tools[0].input_schema),
            params(R"({"type":"object","additionalProperties":true})"));
  EXPECT_EQ(mixed->tools[1].title, "T");
  EXPECT_EQ(bj::value(mixed->tools[1].input_schema), params(R"({"x":1})"));

  // The zero count fails before the path matters; the next case passes the count and fails on
  // opening the file.
  EXPECT_FALSE(
      read_tool_projection(params(with_env(R"({"skills":{"toolCount":0,"manifestPath":"/x"}})"))));
  EXPECT_FALSE(read_tool_projection(
      params(with_env(R"({"skills":{"toolCount":2,"manifestPath":"/no/such/manifest.json"}})"))));
}

TEST(RunEnvelope, SkillManifestTools) {
  nuvra::testing::TempDir dir;
  const auto path = dir.path() / "tools.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(path) << R"({"tools":[{"id":"s1"},{"id":" "},{"capability_id":"s2"}]})";
  // The path is padded with a space on both sides, so this also covers the trimming.
  auto tools = read_tool_projection(params(
      with_env(R"({"skills":{"toolCount":1,"toolManifestPath":" )" + path.string() + R"( "}})")));
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->tools.size(), 2u);
  EXPECT_EQ(tools->tools[1].id, "s2");
}

TEST(RunEnvelope, OutputLimitPassthroughFixtureAndClosedStep) {
  struct Case {
    // A raw JSON fragment pasted into the text, which is how a quoted string and a fraction can be
    // among the cases.
    const char* max;
    std::uint64_t limit;
  };
  for (const Case& c : {Case{"100", 256}, Case{"100000", 8192}, Case{"-5", 3072}, Case{"1.5", 3072},
                        Case{"\"9\"", 3072}, Case{"4000", 4000}}) {
    EXPECT_EQ(
        role_meeting_output_limit(params(with_env(
            std::string(
                R"({"roleMeetingChildOutput":{"responseFormat":"json_object","maxOutputTokens":)") +
            c.max + "}}"))),
        c.limit)
        << c.max;
  }
  EXPECT_EQ(role_meeting_output_limit(
                params(with_env(R"({"roleMeetingChildOutput":{"responseFormat":"json_object"}})"))),
            3072u);
  // Without `responseFormat` there is no limit at all, not the default of 3072.
  EXPECT_FALSE(role_meeting_output_limit(params(with_env(R"({"roleMeetingChildOutput":{}})"))));
  EXPECT_TRUE(model_request_passthrough(params(with_env(R"({"modelRequest":{"messages":[]}})"))));
  EXPECT_FALSE(model_request_passthrough(params(with_env(R"({"modelRequest":{"messages":{}}})"))));
  EXPECT_TRUE(wants_runtime_fixture(params(with_env(R"({"runtimeFixture":false})"))));
  EXPECT_FALSE(wants_runtime_fixture(params(with_env(R"({"runtimeFixture":null})"))));
  EXPECT_TRUE(closed_json_step(params(with_env(
      R"({"modelResponseFormat":"json_object","queryEngineTools":{"toolAdmission":"closed","tools":[]}})"))));
  // The same step without its `tools` array: absence is not taken for an empty list.
  EXPECT_FALSE(closed_json_step(params(with_env(
      R"({"modelResponseFormat":"json_object","queryEngineTools":{"toolAdmission":"closed"}})"))));
}

class BindingTest : public nuvra::testing::TestEnvironment {};

TEST_F(BindingTest, WriteRenamesOverTheTargetAndRestoreChecksTheId) {
  const std::string id = "nuvra-native-1700000000000-1";
  ASSERT_TRUE(write_query_engine_binding(id));
  const auto dir = runtime_state_dir() / "query-engine-sessions";
  EXPECT_EQ(dir, data_dir() / "state" / "runtime" / "query-engine-sessions");
  ASSERT_TRUE(std::filesystem::exists(dir / (id + ".json")));
  // A single entry shows that the temporary file was renamed and not left beside the binding.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // The padding checks that restore trims the requested id.
  auto restored = restore_query_engine_binding(" " + id + " ");
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->at("sessionId"), id.c_str());
  // Ids outside the rule never become paths.
  for (const std::string& bad : std::vector<std::string>{
           "nuvra-native", "nuvra-native-../x", "nuvra-native-a/b", "x" + std::string(13, 'a'),
           "nuvra-native-" + std::string(116, 'a')}) {
    // In order: one character short of the prefix, two with characters outside the set, one
    // without the prefix, and one of 13 + 116 = 129 characters.
    auto path = query_engine_binding_path(bad);
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error().text(), "Nuvra Runtime received an invalid QueryEngine session id.");
  }
  // 13 + 115 = 128 characters, the longest id allowed.
  EXPECT_TRUE(query_engine_binding_path("nuvra-native-" + std::string(115, 'a')));
}

TEST_F(BindingTest, FailedCreateOfTheFolderIsReported) {
  std::filesystem::create_directories(data_dir() / "state");
  // A regular file where a directory is needed makes create_directories fail.
  std::ofstream(data_dir() / "state" / "runtime") << "a file in the way";
  const Status written = write_query_engine_binding("nuvra-native-1-1");
  ASSERT_FALSE(written);
  // A search anchored at position 0 tests the prefix only, since the rest is the system's own
  // text.
  EXPECT_EQ(written.error().text().rfind(
                "Nuvra Runtime could not create its QueryEngine session directory: ", 0),
            0u);
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
