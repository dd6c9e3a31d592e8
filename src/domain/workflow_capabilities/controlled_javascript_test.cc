// The local capabilities: built-in transforms and their artifacts, and the controlled
// JavaScript runner under the Node that scripts/setup installs, including sandbox escapes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "domain/workflow_capabilities/local_transforms.h"
#include "platform/process.h"
#include "utils/hash.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

using testing::capability_node;
using testing::js;

// Exercises the local capabilities through run_controlled_javascript, checking what the call
// returns and, in many cases, what it leaves stored. A test builds a node, hands it to the
// fixture's run, which starts a new capability run for that call, and then reads the record and
// events back by the id kept in capability_run_. EchoTransform takes the place of the data
// transform engine, so those tests see exactly which spec and input reached it. The stop and
// escape tests rely on the script being killed from outside, since their loops never end.
class EchoTransform : public DataTransformEngine {
 public:
  // Returning both arguments lets a caller see what was passed; the string "bad" is the one spec
  // that fails.
  Result<boost::json::value> apply_data_transform(const boost::json::value& spec,
                                                  const boost::json::value& input) const override {
    if (spec.is_string() && spec.as_string() == "bad") return fail("transform failed: bad spec");
    return boost::json::value{{"spec", spec}, {"input", input}};
  }
};

// Builds a node whose digest matches its source unless the caller passes another, so only the
// digest cases need to care about it.
workflow::WorkflowNode js_node(std::string_view source, std::optional<std::string> digest = {},
                               const char* extra = "{}") {
  auto node = capability_node("code", "code.transform.javascript");
  boost::json::object spec{{"source", source},
                           {"sourceDigest", digest.value_or(sha256_hex_of_bytes(source))},
                           {"revision", 2}};
  const boost::json::value more = js(extra);
  // Applied last, so a key in extra replaces the default of the same name as well as adding new
  // ones.
  for (const auto& [k, v] : more.get_object()) spec[k] = v;
  node.config.code_transform = boost::json::value(std::move(spec));
  return node;
}

class LocalCapabilityTest : public testing::CapabilityFixture {
 protected:
  // The default stop token has no source behind it, so a call without one can never be stopped.
  std::expected<LocalCapabilitySuccess, CapabilityStepError> run(const workflow::WorkflowNode& node,
                                                                 const boost::json::value& input,
                                                                 std::stop_token stop = {}) {
    const std::string capability = node.capability_id.value_or("");
    // Overwritten by each call, so a test must look at the stored record before it runs the next
    // node.
    capability_run_ = running_capability_run(capability);
    CapabilityCallContext ctx{node,  run_, approvals_, capability, "data", capability_run_,
                              input, db_,  stop};
    return run_controlled_javascript(ctx, engine_);
  }

  EchoTransform engine_;
  std::string capability_run_;
};

// With a = 2 the script returns sum 3. The key holding undefined is dropped, as in JSON, rather
// than turned into null.
TEST_F(LocalCapabilityTest, ScriptResultWithEvidence) {
  auto r = run(js_node("return { sum: input.a + 1, skipped: undefined };"), js(R"({"a":2})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->output.at("result"), js(R"({"sum":3})"));
  const auto& evidence = r->output.at("evidence");
  EXPECT_EQ(evidence.at("verified"), true);
  EXPECT_EQ(evidence.at("revision"), 2);
  EXPECT_EQ(evidence.at("network"), "blocked");
  EXPECT_EQ(r->summary,
            "local capability code.transform.javascript completed with bounded verified output");
  const auto rec = stored(capability_run_);
  EXPECT_EQ(rec.status, "succeeded");
  EXPECT_EQ(rec.metadata.at("verified"), true);
  EXPECT_EQ(rec.provenance.at("adapter"), "nuvra-controlled-javascript-transform");
  // The exact sequence matters: a completed script leaves two progress events, while one refused
  // by a source check leaves a single one.
  EXPECT_EQ(event_types(capability_run_),
            (std::vector<std::string>{"run.created", "run.started", "workflow.node.progress",
                                      "workflow.node.progress", "workflow.node.succeeded"}));
  // A script that returns nothing still succeeds, and its undefined result is stored as null.
  auto nothing = run(js_node("let x = 1;"), js("{}"));
  ASSERT_TRUE(nothing) << nothing.error().message;
  EXPECT_TRUE(nothing->output.at("result").is_null());
}

TEST_F(LocalCapabilityTest, SandboxEscapesFail) {
  struct Case {
    const char* name;
    const char* source;
    const char* message;
  };
  // The second case climbs from the global object to its constructor's constructor, which would be
  // a Function able to see process if that object came from the host realm. A dynamic import
  // yields a promise, so it ends in the same message as a returned promise. The microtask case
  // returns 1 at once and loops afterwards, so the limit must also cover jobs still queued after
  // the return.
  const Case cases[] = {
      {"Function constructor", "return Function('return 1')();",
       "Controlled JavaScript could not complete."},
      {"outer Function through the global",
       "return this.constructor.constructor('return process')().pid;",
       "Controlled JavaScript could not complete."},
      {"eval", "return eval('1');", "Controlled JavaScript could not complete."},
      {"process", "return process.pid;", "Controlled JavaScript could not complete."},
      {"require", "return require('fs').readFileSync('/etc/passwd', 'utf8');",
       "Controlled JavaScript could not complete."},
      {"returned promise", "return Promise.resolve(1);",
       "Controlled JavaScript transforms must return synchronously."},
      {"dynamic import", "return import('node:fs');",
       "Controlled JavaScript transforms must return synchronously."},
      {"endless loop", "while (true) {}", "Controlled JavaScript exceeded its runtime limit."},
      {"endless microtask", "Promise.resolve().then(() => { while (true) {} }); return 1;",
       "Controlled JavaScript exceeded its runtime limit."},
  };
  for (const auto& c : cases) {
    // A limit of 300 ms keeps the two endless cases short; without it each would run for the
    // default 10 s.
    auto r = run(js_node(c.source, std::nullopt, R"({"maxRuntimeMs":300})"), js("{}"));
    ASSERT_FALSE(r) << c.name << ": " << boost::json::serialize(r->output);
    EXPECT_EQ(r.error(), (CapabilityStepError{"code_transform_failed", c.message})) << c.name;
    // The caller gets the error code in lower case, while the stored output carries it in upper
    // case.
    const auto rec = stored(capability_run_);
    EXPECT_EQ(rec.status, "failed") << c.name;
    EXPECT_EQ(rec.output.at("errorCode"), "CODE_TRANSFORM_FAILED") << c.name;
    EXPECT_EQ(rec.error_message, c.message) << c.name;
  }
}

TEST_F(LocalCapabilityTest, ChecksBeforeAnyRun) {
  const std::string source = "return 1;";
  std::string changed = sha256_hex_of_bytes(source);
  // Changing only the last hex digit keeps the digest well formed and the same length, so nothing
  // but the comparison can refuse it.
  changed.back() = changed.back() == '0' ? '1' : '0';
  // The padding falls inside a line comment, so the script stays valid at exactly 65536 bytes, and
  // one more x makes 65537, the first refused size.
  std::string at_limit = "return 1;//";
  at_limit.resize(65536, 'x');
  std::string over = at_limit + "x";
  struct Case {
    const char* name;
    workflow::WorkflowNode node;
    // Empty means that the run must succeed.
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"digest changed", js_node(source, changed),
       "controlled JavaScript source digest changed after review"},
      {"source at 64 KB", js_node(at_limit), std::nullopt},
      // Validation pins digests with their "sha256:" prefix; such a node must run too.
      {"prefixed digest", js_node(source, "sha256:" + sha256_hex_of_bytes(source)), std::nullopt},
      {"source over 64 KB", js_node(over), "controlled JavaScript source exceeds 64 KB"},
  };
  for (const auto& c : cases) {
    auto r = run(c.node, js("{}"));
    if (!c.message) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, *c.message) << c.name;
    // The execute phase was recorded before the check refused.
    const auto events = event_types(capability_run_);
    EXPECT_EQ(events, (std::vector<std::string>{"run.created", "run.started",
                                                "workflow.node.progress", "workflow.node.failed"}))
        << c.name;
  }
  // A missing spec is refused earlier than the cases above: the run is not moved to failed and
  // stays "running".
  auto no_spec = capability_node("code", "code.transform.javascript");
  auto r = run(no_spec, js("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CapabilityStepError{"code_transform_spec_required",
                                            "controlled JavaScript transform spec is required"}));
  EXPECT_EQ(stored(capability_run_).status, "running");
}

// The marker is found even in a comment after the code. Adding a year to 29 February 2024 lands on
// 28 February 2025, and toUTC keeps the date independent of the machine's time zone. Using typeof
// lets the second script report the missing name without throwing.
TEST_F(LocalCapabilityTest, LuxonOnlyWithItsMarker) {
  auto with = run(js_node("return luxon.DateTime.fromISO('2024-02-29T12:00:00Z').toUTC().plus({ "
                          "years: 1 }).toISODate();\n/* nuvra:lib luxon */"),
                  js("{}"));
  ASSERT_TRUE(with) << with.error().message;
  EXPECT_EQ(with->output.at("result"), "2025-02-28");
  auto without = run(js_node("return typeof luxon;"), js("{}"));
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_EQ(without->output.at("result"), "undefined");
}

TEST_F(LocalCapabilityTest, RuntimeLimitBounds) {
  struct Case {
    const char* spec;
    std::uint32_t limit;
  };
  // Whole numbers from zero up are clamped to 1 to 10000, so 0 gives 1 and 50000 gives 10000. A
  // negative, fractional or string value counts as absent and gives the default 10000, which is
  // why -5 does not become 1.
  const Case cases[] = {{"{}", 10000},
                        {R"({"maxRuntimeMs":0})", 1},
                        {R"({"maxRuntimeMs":50000})", 10000},
                        {R"({"maxRuntimeMs":-5})", 10000},
                        {R"({"maxRuntimeMs":2.5})", 10000},
                        {R"({"maxRuntimeMs":"9"})", 10000},
                        {R"({"maxRuntimeMs":250})", 250}};
  for (const auto& c : cases)
    EXPECT_EQ(controlled_javascript_runtime_limit(js(c.spec)), c.limit) << c.spec;
}

TEST_F(LocalCapabilityTest, StopKillsTheRunner) {
  std::stop_source stop;
  // The call to run blocks this thread, so the stop has to come from another one.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = run(js_node("while (true) {}"), js("{}"), stop.get_token());
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  stopper.join();
  ASSERT_FALSE(r);
  // Well before the script's own 10 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // No child process may outlive the call.
  EXPECT_TRUE(platform::process_descendants(::getpid()).empty());
}

TEST_F(LocalCapabilityTest, BuiltInTransformsAndArtifacts) {
  auto respond = capability_node("r", "http.respond");
  // A numeric statusCode is used as the response status, the whole input becomes the body, and its
  // other keys also appear at the top level of the output.
  auto a = run(respond, js(R"({"statusCode":204,"k":1})"));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->output,
            js(R"({"capabilityId":"http.respond","status":"succeeded","k":1,"statusCode":204,
                              "result":{"statusCode":204,"body":{"statusCode":204,"k":1},
                              "mode":"local_response_envelope"}})"));
  // The text "204" is not converted, so the status falls back to 200.
  auto b = run(respond, js(R"({"statusCode":"204"})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->output.at("result").at("statusCode"), 200);

  auto batch = capability_node("b", "data.batch");
  // A contract id alone does not make an artifact: data.batch returns none even with one set.
  batch.metadata = js(R"({"artifactContractId":"c1"})");
  auto c = run(batch, js("{}"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->output.at("result"), js(R"({"items":null,"batches":[null],"mode":"single_batch"})"));
  EXPECT_TRUE(c->artifacts.empty());
  // The key is present and null, since at() would throw if it were missing.
  EXPECT_EQ(stored(capability_run_).metadata.at("sourceDigest"), nullptr);

  auto transform = capability_node("t", "data.transform");
  auto missing = run(transform, js("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (CapabilityStepError{"data_transform_failed",
                                 "data.transform requires a declared transform spec"}));
  EXPECT_EQ(stored(capability_run_).status, "running");

  transform.config.transform = js(R"({"map":"x"})");
  // In the expected id each of the two Chinese characters and the space becomes one underscore,
  // which with the separator after t gives four. The section name loses its outer spaces.
  transform.metadata = js(R"({"artifact_contract_id":"报告 v1","deliverySection":" s "})");
  auto d = run(transform, js(R"({"x":1})"));
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_EQ(d->artifacts.size(), 1u);
  const auto& artifact = d->artifacts[0];
  EXPECT_EQ(artifact.at("id"), "artifact_run-1_t____v1");
  EXPECT_EQ(artifact.at("deliverySection"), "s");
  EXPECT_EQ(artifact.at("schemaVersion"), "nuvra.data_transform_artifact.v1");
  EXPECT_TRUE(std::filesystem::exists(std::string(artifact.at("localPath").as_string())));

  // The engine's own message must reach the caller unchanged.
  transform.config.transform = boost::json::value("bad");
  auto e = run(transform, js("{}"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "transform failed: bad spec");
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
