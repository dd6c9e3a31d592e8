// A provider saved through the configuration commands gives the supervised `nuvra` worker its
// text-model route: the supervisor projects the plan's first route into the worker's
// environment, and a change of the primary model refreshes the worker onto the new route. A route
// resting after a server error when the desktop starts comes back once its cool-down ends.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/config_paths.h"
#include "invoke/app_handle.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "storage/migrations.h"
#include "testing/commands/command_cases.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"
#include "wiring/model_route_plan.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace sup = runtime::supervisor;
using namespace std::chrono_literals;
using testing::FakeModelReply;
using testing::FakeModelServer;

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

FakeModelReply streamed_text(std::string_view text) {
  FakeModelReply reply;
  reply.pieces = {FakeModelServer::chat_delta(text), FakeModelServer::chat_finish("stop"),
                  FakeModelServer::sse_done()};
  return reply;
}

class ModelRoutePlanProcessTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    storage::reset_app_migrations_for_testing();
    for (const char* name :
         {"OPENAI_API_KEY", "NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "NUVRA_RUNTIME_TEXT_MODEL_MODEL",
          "NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", "NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID", "HTTP_PROXY",
          "http_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.unset(name);
    }
    sup::reset_runtime_supervisor_for_testing();
    sup::set_worker_launch_override(sup::WorkerLaunchOverride{
        NUVRA_CLI_PATH, {"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "model"}});
    wiring::install_model_route_plan();
  }
  void TearDown() override {
    sup::reset_runtime_supervisor_for_testing();
    sup::set_worker_launch_override(std::nullopt);
    sup::install_model_route_plan_loader(nullptr);
    storage::reset_app_migrations_for_testing();
  }

  void save_provider(std::string_view name, std::string_view key, std::string_view model) {
    auto saved = call("save_provider",
                      fmt::format(R"({{"providerName":"{}","baseUrl":"{}","apiKey":"{}",)"
                                  R"("apiType":"openai-completions",)"
                                  R"("models":[{{"id":"{}","name":"Fake"}}],"clearApiKey":false}})",
                                  name, server_.base_url(), key, model));
    ASSERT_TRUE(saved.ok) << saved.json;
  }

  void warm() {
    (void)sup::warm_start(app_, "test");
    ASSERT_TRUE(eventually([] { return sup::runtime_status_snapshot().worker == "warm"; }))
        << sup::runtime_status_snapshot().worker;
  }

  Result<bj::value> prompt(std::string_view session, std::string_view text) {
    bj::object meta{{"nuvraRunEnvelope", bj::object{{"run", bj::object{{"runId", "run-1"}}}}}};
    return sup::nuvra_runtime_acp_request(
        {.method = "session/prompt",
         .params = bj::value(
             bj::object{{"sessionId", session},
                        {"prompt", bj::array{bj::object{{"type", "text"}, {"text", text}}}},
                        {"_meta", meta}}),
         .timeout_ms = 20000,
         .background = std::nullopt});
  }

  FakeModelServer server_;
  std::shared_ptr<invoke::RecordingAppHandle> app_ = std::make_shared<invoke::RecordingAppHandle>();
};

TEST_F(ModelRoutePlanProcessTest, ASavedProviderIsTheWorkersRoute) {
  save_provider("fake", "sk-fake-one", "fake-chat");
  ASSERT_TRUE(call("set_primary_model", R"({"modelId":"fake/fake-chat"})").ok);
  server_.push(streamed_text("Hello from the plan"));
  warm();
  EXPECT_EQ(sup::runtime_status_snapshot().provider, "projected");

  auto answered = prompt("s1", "hi");
  ASSERT_TRUE(answered) << answered.error().text();
  const bj::value& output = answered->at("output");
  EXPECT_EQ(output.at("text"), "Hello from the plan");
  EXPECT_EQ(output.at("provider").at("providerId"), "fake");
  EXPECT_EQ(output.at("provider").at("model"), "fake-chat");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-fake-one");
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("model"), "fake-chat");
}

TEST_F(ModelRoutePlanProcessTest, ChangingThePrimaryModelMovesTheWorkerToTheNewRoute) {
  save_provider("first", "sk-first", "m1");
  save_provider("second", "sk-second", "m2");
  ASSERT_TRUE(call("set_primary_model", R"({"modelId":"first/m1"})").ok);
  server_.push(streamed_text("one"));
  warm();
  const std::uint32_t before = sup::current_worker_pid_for_testing();
  auto first = prompt("s1", "a");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->at("output").at("provider").at("providerId"), "first");

  ASSERT_TRUE(call("set_primary_model", R"({"modelId":"second/m2"})").ok);
  ASSERT_TRUE(eventually([&] {
    return sup::runtime_status_snapshot().worker == "warm" &&
           sup::current_worker_pid_for_testing() != before &&
           sup::current_worker_pid_for_testing() != 0;
  })) << sup::runtime_status_snapshot().worker;
  server_.push(streamed_text("two"));
  auto second = prompt("s2", "b");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->at("output").at("provider").at("providerId"), "second");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-second");
  EXPECT_EQ(json::parse(requests[1].body)->at("model"), "m2");
}

TEST_F(ModelRoutePlanProcessTest, WithoutAUsableRouteTheWorkerRefusesWithoutARequest) {
  // Registered but keyless on a remote host: the plan has no route for it.
  auto saved = call("save_provider",
                    R"({"providerName":"remote","baseUrl":"https://remote.example","apiKey":null,)"
                    R"("apiType":"openai-completions","models":[{"id":"m","name":"M"}],)"
                    R"("clearApiKey":false})");
  ASSERT_TRUE(saved.ok) << saved.json;
  ASSERT_TRUE(call("set_primary_model", R"({"modelId":"remote/m"})").ok);
  warm();
  EXPECT_EQ(sup::runtime_status_snapshot().provider, "missing");
  auto refused = prompt("s1", "hi");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("route_unavailable"), std::string::npos)
      << refused.error().text();
  EXPECT_TRUE(server_.requests().empty());
}

// A step whose model is the managed gateway runs only for a signed-in cloud account: signed out,
// the supervisor refuses the prompt before the worker sees it; a step on another provider of
// the same configuration is admitted without an owner.
TEST_F(ModelRoutePlanProcessTest, ACloudModelStepNeedsTheSignedInAccount) {
  save_provider("fake", "sk-fake-one", "fake-chat");
  ASSERT_TRUE(call("set_primary_model", R"({"modelId":"fake/fake-chat"})").ok);
  // The default model names the managed gateway (as a cloud sign-in leaves it).
  const auto path = commands::config::nuvra_runtime_config_file();
  auto document = json::parse(testing::read_file(path));
  ASSERT_TRUE(document);
  document->as_object()["agents"].as_object()["defaults"].as_object()["model"] =
      bj::object{{"primary", "velkora/gateway-chat"}, {"fallbacks", bj::array{"fake/fake-chat"}}};
  testing::write_file(path, json::write(*document));
  server_.push(streamed_text("not a cloud step"));
  warm();
  auto refused = prompt("s1", "hi");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cloud_model_step_admission_failed");
  EXPECT_TRUE(server_.requests().empty());

  // Bound by its run envelope to the configured provider: not a cloud step.
  bj::object meta{{"nuvraRunEnvelope",
                   bj::object{{"run", bj::object{{"runId", "run-2"}}},
                              {"modelRoute", bj::object{{"binding", bj::object{
                                                            {"providerId", "fake"},
                                                            {"model", "fake-chat"}}}}}}}};
  auto bound = sup::nuvra_runtime_acp_request(
      {.method = "session/prompt",
       .params = bj::value(
           bj::object{{"sessionId", "s2"},
                      {"prompt", bj::array{bj::object{{"type", "text"}, {"text", "hi"}}}},
                      {"_meta", meta}}),
       .timeout_ms = 20000,
       .background = std::nullopt});
  ASSERT_TRUE(bound) << bound.error().text();
}

// The provider answered HTTP 500 and the desktop started again at once: the plan of the new
// worker leaves the resting route out, and once its cool-down ends the worker is started anew on
// it, without the provider being saved again.
struct RestartCase {
  std::string name;
  bool older_provider;  // saved before, so the failed one's fallback
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestingRouteTest : public ModelRoutePlanProcessTest,
                         public ::testing::WithParamInterface<RestartCase> {
 protected:
  void SetUp() override {
    ModelRoutePlanProcessTest::SetUp();
    // The connection store's tables, where route health lives.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_P(RestingRouteTest, ARouteRestingAtStartIsTriedAgainOnceItsCooldownEnds) {
  const RestartCase& c = GetParam();
  if (c.older_provider) {
    save_provider("older", "sk-older", "old-chat");
    ASSERT_TRUE(call("set_primary_model", R"({"modelId":"older/old-chat"})").ok);
  }
  save_provider("fake", "sk-fake-one", "fake-chat");
  ASSERT_TRUE(call("set_primary_model", R"({"modelId":"fake/fake-chat"})").ok);
  auto instances = call("connection_list_instances");
  ASSERT_TRUE(instances.ok) << instances.json;
  FakeModelReply broken;
  broken.status = 500;
  broken.content_type = "application/json";
  broken.pieces = {R"({"error":{"message":"overloaded","type":"server_error"}})"};
  server_.push(broken);
  warm();
  ASSERT_FALSE(prompt("s1", "a"));
  ASSERT_EQ(server_.requests().size(), 1u);

  // What the page reads to say the provider is resting, and until when.
  auto listed = call("connection_list_route_health");
  ASSERT_TRUE(listed.ok) << listed.json;
  auto rows = json::parse(listed.json);
  ASSERT_TRUE(rows && rows->is_array() && rows->as_array().size() == 1u) << listed.json;
  const bj::value& row = rows->as_array().front();
  EXPECT_EQ(row.at("state"), "cooling_down");
  EXPECT_EQ(row.at("resourceId"), "ai-provider:fake:model:fake-chat");
  EXPECT_EQ(row.at("httpStatus"), 500);
  auto until = parse_rfc3339(std::string(row.at("cooldownUntil").as_string()));
  ASSERT_TRUE(until);

  // The restart, on a clock that stands four seconds before the end of the cool-down.
  sup::reset_runtime_supervisor_for_testing();
  const OffsetClock late(*until - std::chrono::seconds(4) - system_wall_clock().now());
  const ScopedClockForTesting clock(late);
  if (c.older_provider) server_.push(streamed_text("from the older one"));
  warm();
  const std::uint32_t resting = sup::current_worker_pid_for_testing();
  auto meanwhile = prompt("s2", "b");
  if (c.older_provider) {
    ASSERT_TRUE(meanwhile) << meanwhile.error().text();
    EXPECT_EQ(meanwhile->at("output").at("provider").at("providerId"), "older");
    EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer sk-older");
  } else {
    ASSERT_FALSE(meanwhile);
    EXPECT_NE(meanwhile.error().text().find("route_unavailable"), std::string::npos)
        << meanwhile.error().text();
    EXPECT_EQ(sup::runtime_status_snapshot().provider, "missing");
  }
  const std::size_t asked = server_.requests().size();

  ASSERT_TRUE(eventually([&] {
    const std::uint32_t pid = sup::current_worker_pid_for_testing();
    return pid != 0 && pid != resting && sup::runtime_status_snapshot().worker == "warm";
  })) << sup::runtime_status_snapshot().worker;
  EXPECT_EQ(sup::runtime_status_snapshot().provider, "projected");
  server_.push(streamed_text("rested"));
  auto after = prompt("s3", "c");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->at("output").at("text"), "rested");
  EXPECT_EQ(after->at("output").at("provider").at("providerId"), "fake");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), asked + 1);
  EXPECT_EQ(requests.back().header("authorization"), "Bearer sk-fake-one");
}

INSTANTIATE_TEST_SUITE_P(Restarts, RestingRouteTest,
                         ::testing::Values(RestartCase{"alone", false},
                                           RestartCase{"with_an_older_provider", true}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace nuvra
