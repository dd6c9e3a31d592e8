// A provider saved through the configuration commands gives the supervised `nuvra` worker its
// text-model route: the supervisor projects the plan's first route into the worker's
// environment, and a change of the primary model refreshes the worker onto the new route. A
// primary that fails hands the same turn to the fallbacks the configuration lists. A route
// resting after a server error when the desktop starts comes back once its cool-down ends.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/config_paths.h"
#include "invoke/app_handle.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "storage/app_db_test_fixture.h"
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
    save_provider_at(name, server_.base_url(), key, model);
  }
  void save_provider_at(std::string_view name, std::string_view base_url, std::string_view key,
                        std::string_view model) {
    auto saved = call("save_provider",
                      fmt::format(R"({{"providerName":"{}","baseUrl":"{}","apiKey":"{}",)"
                                  R"("apiType":"openai-completions",)"
                                  R"("models":[{{"id":"{}","name":"Fake"}}],"clearApiKey":false}})",
                                  name, base_url, key, model));
    ASSERT_TRUE(saved.ok) << saved.json;
  }

  void warm() {
    (void)sup::warm_start(app_, "test");
    ASSERT_TRUE(eventually([] { return sup::runtime_status_snapshot().worker == "warm"; }))
        << sup::runtime_status_snapshot().worker;
  }

  // As the chat page sends it with `ready_made`: the conversation as a ready-made request.
  Result<bj::value> prompt(std::string_view session, std::string_view text,
                           bool ready_made = false) {
    bj::object meta{{"nuvraRunEnvelope", bj::object{{"run", bj::object{{"runId", "run-1"}}}}}};
    if (ready_made) {
      meta["adapterEnvironment"] = bj::object{
          {"modelRequest",
           bj::object{{"messages", bj::array{bj::object{{"role", "user"}, {"content", text}}}}}}};
    }
    return sup::nuvra_runtime_acp_request(
        {.method = "session/prompt",
         .params = bj::value(
             bj::object{{"sessionId", session},
                        {"prompt", bj::array{bj::object{{"type", "text"}, {"text", text}}}},
                        {"_meta", meta}}),
         .timeout_ms = 20000,
         .background = std::nullopt});
  }

  // The stored health of the route of `resource`, as the page lists it; null when none.
  bj::value route_health(std::string_view resource) {
    auto listed = call("connection_list_route_health");
    EXPECT_TRUE(listed.ok) << listed.json;
    auto rows = json::parse(listed.json);
    if (!rows || !rows->is_array()) return nullptr;
    for (const bj::value& row : rows->as_array()) {
      if (row.at("resourceId").as_string() == resource) return row;
    }
    return nullptr;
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
  bj::object meta{
      {"nuvraRunEnvelope",
       bj::object{{"run", bj::object{{"runId", "run-2"}}},
                  {"modelRoute", bj::object{{"binding", bj::object{{"providerId", "fake"},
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

// "backup" was the primary and became the first fallback when "main" was saved in its place:
// when "main" fails before it streamed anything, "backup" answers the same turn, and says so in
// the answer's provider and failover attempts.
struct FallbackCase {
  std::string name;
  bool main_stopped;  // nothing listens at main's address; else it answers HTTP 500
  bool ready_made;    // the conversation as a ready-made request, as the chat page sends it
  bool restarted;     // the desktop started again between the save and the turn
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

// A loopback address nothing listens on.
std::string closed_base_url() {
  std::uint16_t port = 0;
  {
    FakeModelServer gone;
    port = gone.port();
  }
  return fmt::format("http://127.0.0.1:{}/v1", port);
}

class FallbackTest : public ModelRoutePlanProcessTest,
                     public ::testing::WithParamInterface<FallbackCase> {
 protected:
  void SetUp() override {
    ModelRoutePlanProcessTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  FakeModelServer backup_;
};

TEST_P(FallbackTest, AFailedPrimaryHandsTheTurnToTheFirstFallback) {
  const FallbackCase& c = GetParam();
  save_provider_at("backup", backup_.base_url(), "sk-backup", "backup-chat");
  ASSERT_TRUE(call("set_primary_model", R"({"modelId":"backup/backup-chat"})").ok);
  save_provider_at("main", c.main_stopped ? closed_base_url() : server_.base_url(), "sk-main",
                   "main-chat");
  ASSERT_TRUE(call("set_primary_model", R"({"modelId":"main/main-chat"})").ok);
  auto config = call("get_ai_config");
  ASSERT_TRUE(config.ok) << config.json;
  EXPECT_EQ(json::parse(config.json)->at("fallback_models"), (bj::array{"backup/backup-chat"}));
  server_.push(FakeModelServer::server_error());
  backup_.push(streamed_text("from the fallback"));
  warm();
  if (c.restarted) {
    sup::reset_runtime_supervisor_for_testing();
    warm();
  }

  auto answered = prompt("s1", "hi", c.ready_made);
  ASSERT_TRUE(answered) << answered.error().text();
  const bj::value& output = answered->at("output");
  EXPECT_EQ(output.at("text"), "from the fallback");
  EXPECT_EQ(output.at("provider").at("providerId"), "backup");
  EXPECT_EQ(output.at("provider").at("model"), "backup-chat");
  const bj::array& attempts = output.at("providerFailover").at("attempts").as_array();
  ASSERT_EQ(attempts.size(), 2u) << output;
  EXPECT_EQ(attempts[0].at("providerId"), "main");
  EXPECT_EQ(attempts[0].at("status"), "failed");
  EXPECT_EQ(attempts[1].at("providerId"), "backup");
  EXPECT_EQ(attempts[1].at("status"), "completed");
  EXPECT_EQ(server_.requests().size(), c.main_stopped ? 0u : 1u);
  ASSERT_EQ(backup_.requests().size(), 1u);
  EXPECT_EQ(backup_.requests()[0].header("authorization"), "Bearer sk-backup");

  // The failure is kept under main's connection from its save on, so the next turn, and a
  // start right after, pass main over while it rests.
  const bj::value resting = route_health("ai-provider:main:model:main-chat");
  ASSERT_TRUE(resting.is_object()) << "main's failure was not kept";
  EXPECT_EQ(resting.at("state"), "cooling_down");
  backup_.push(streamed_text("again from the fallback"));
  auto next = prompt("s2", "and now", c.ready_made);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->at("output").at("provider").at("providerId"), "backup");
  EXPECT_EQ(server_.requests().size(), c.main_stopped ? 0u : 1u) << "main was asked while resting";
  EXPECT_EQ(backup_.requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FallbackTest,
    ::testing::Values(FallbackCase{"server_error_ready_made", false, true, false},
                      FallbackCase{"server_stopped_ready_made", true, true, false},
                      FallbackCase{"server_error_turn", false, false, false},
                      FallbackCase{"server_error_after_a_restart", false, true, true}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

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
  server_.push(FakeModelServer::server_error());
  if (c.older_provider) server_.push(streamed_text("the older one stands in"));
  warm();
  // The older provider, now the fallback, answers the turn the failed one could not.
  auto failed = prompt("s1", "a");
  ASSERT_EQ(failed.has_value(), c.older_provider);
  if (c.older_provider) {
    EXPECT_EQ(failed->at("output").at("provider").at("providerId"), "older");
  }
  ASSERT_EQ(server_.requests().size(), c.older_provider ? 2u : 1u);

  // What the page reads to say the provider is resting, and until when.
  const bj::value row = route_health("ai-provider:fake:model:fake-chat");
  ASSERT_TRUE(row.is_object()) << "the failure was not kept";
  EXPECT_EQ(row.at("state"), "cooling_down");
  EXPECT_EQ(row.at("httpStatus"), 500);
  auto until = parse_rfc3339(std::string(row.at("cooldownUntil").as_string()));
  ASSERT_TRUE(until);

  // The restart, four seconds before the end of the cool-down: the stored end is brought
  // forward, as the worker reads it with the clock of its own process.
  const Timestamp ends = now() + std::chrono::seconds(4);
  ASSERT_EQ(storage::first_column_text(fmt::format(
                "UPDATE app_connection_route_health SET cooldown_until = '{}' WHERE state = "
                "'cooling_down' RETURNING http_status",
                format_rfc3339(ends))),
            "500");
  sup::reset_runtime_supervisor_for_testing();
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

// A turn whose input could not be recorded never asked the provider: the route keeps the
// health it had, and the next turn goes to it.
class JournalFailureTest : public ModelRoutePlanProcessTest {
 protected:
  void SetUp() override {
    ModelRoutePlanProcessTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(JournalFailureTest, AnInputNotRecordedLeavesTheRouteAsItWas) {
  save_provider("fake", "sk-fake-one", "fake-chat");
  ASSERT_TRUE(call("set_primary_model", R"({"modelId":"fake/fake-chat"})").ok);
  warm();
  // A journal binding to a chat run that is not in the store.
  const bj::object meta{
      {"nuvraRunEnvelope", bj::object{{"run", bj::object{{"runId", "run-unknown"}}},
                                      {"modelJournal", bj::object{{"sessionId", "session-unknown"},
                                                                  {"runId", "run-unknown"},
                                                                  {"turnId", "turn-unknown"}}}}}};
  auto failed = sup::nuvra_runtime_acp_request(
      {.method = "session/prompt",
       .params = bj::value(
           bj::object{{"sessionId", "s1"},
                      {"prompt", bj::array{bj::object{{"type", "text"}, {"text", "a"}}}},
                      {"_meta", meta}}),
       .timeout_ms = 20000,
       .background = std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("model_input_journal_failed"), std::string::npos)
      << failed.error().text();
  EXPECT_TRUE(server_.requests().empty());
  const bj::value row = route_health("ai-provider:fake:model:fake-chat");
  EXPECT_TRUE(row.is_null()) << json::write(row);

  server_.push(streamed_text("still here"));
  auto after = prompt("s2", "b");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->at("output").at("text"), "still here");
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace nuvra
