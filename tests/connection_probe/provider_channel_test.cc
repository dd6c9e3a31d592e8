// A provider saved through the settings commands shows as the connection "ai-provider:<key>"
// with its model as a resource; its test is recorded on the instance and survives a restart.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

// Joins one desktop process with one model server living in the test process. GoogleTest builds a
// new fixture object for each test, so the request counts asserted below start from nothing, and a
// test's expected total is the sum of the provider calls it has made itself.
class ProviderChannelTest : public testing::DesktopChannelTest {
 protected:
  ProviderChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Returns a pointer into the list given, not a copy, so the caller must keep that list in a
  // named value for as long as it uses the result. Elements are expected to be objects with a
  // string "id".
  static const bj::value* find_id(const bj::value& list, std::string_view id) {
    for (const bj::value& item : list.as_array()) {
      if (item.at("id").as_string() == id) return &item;
    }
    // An absent id is an ordinary answer here, so callers have to assert on the pointer before
    // they follow it.
    return nullptr;
  }
  // Ends the desktop with SIGTERM and waits for its exit before starting the next, so two
  // processes never work on the same data at once. Nothing is deleted in between, which is what
  // lets tests look for state that was kept. It needs a running desktop: with pid_ at 0, kill
  // would signal the test's own process group.
  void restart() {
    ::kill(pid_, SIGTERM);
    (void)testing::wait_exit_code(pid_);
    // Once waited for, the old number may be given to another process by the system, so it must
    // not stay here as something to signal later.
    pid_ = 0;
    start_desktop();
  }
  // Not part of the desktop process, so it keeps its address and its list of recorded requests
  // across restart(). The replay test relies on this when it still counts 3 requests after a
  // restart.
  testing::FakeModelServer fake_;
};

// A missing argument answers with the sentence alone on the connection, connector, channel and
// provider commands that word it so; a value that does not decode keeps the "invalid args"
// wrapping, and the instance reads keep their wrapped missing-key text.
TEST_F(ProviderChannelTest, ArgumentErrorsAnswerAsTheirCommandsWordThem) {
  // Nothing is saved first, so these answers come from reading the arguments and not from any
  // stored connection.
  start_desktop();
  struct Case {
    std::string command;
    // Kept as JSON text because a bj::object holds one member per key, so building the
    // duplicate-key cases as objects would lose the very thing they test.
    std::string args;
    std::string error;
  };
  // The cases separate three failures: the argument is absent, present with the wrong type (null
  // counts as present), or present with a bad field inside. With {"input":{}} the outer key is
  // found and the complaint moves on to `passphrase`. For instance "x", which was never created,
  // the answer is still about the integer 5, so decoding comes before any lookup. The
  // save_provider case lacks models as well, yet only baseUrl is named.
  const std::vector<Case> cases = {
      {"connector_get_definition", "{}",
       "command connector_get_definition missing required key connectorId"},
      {"connector_get_definition", R"({"connectorId":null})",
       "invalid args `connectorId` for command `connector_get_definition`: invalid type: null, "
       "expected a string"},
      {"connection_secret_vault_unlock", "{}",
       "command connection_secret_vault_unlock missing required key input"},
      {"connection_secret_vault_unlock", R"({"input":{}})",
       "invalid args `input` for command `connection_secret_vault_unlock`: missing field "
       "`passphrase`"},
      {"connection_auth_refresh", "{}",
       "command connection_auth_refresh missing required key instanceId"},
      {"connection_auth_refresh", R"({"instanceId":7})",
       "invalid args `instanceId` for command `connection_auth_refresh`: invalid type: integer "
       "`7`, expected a string"},
      {"connection_connect_api_key", R"({"input":{"instanceId":"x","credentialValues":{"k":5}}})",
       "invalid args `input` for command `connection_connect_api_key`: invalid type: integer `5`, "
       "expected a string"},
      {"connection_upsert_grant", "{}",
       "command connection_upsert_grant missing required key input"},
      {"save_provider", R"({"providerName":"p"})",
       "command save_provider missing required key baseUrl"},
      {"test_channel", "{}", "command test_channel missing required key channelType"},
      {"connection_get_instance", "{}",
       "invalid args `instanceId` for command `connection_get_instance`: command "
       "connection_get_instance missing required key instanceId"},
      // A key named twice in a connection record, also inside a nested one.
      {"connection_list_instances", R"({"query":{"connectorId":"google","connectorId":"gmail"}})",
       "invalid args `query` for command `connection_list_instances`: duplicate field "
       "`connectorId`"},
      {"connection_execute_capability",
       R"({"input":{"capabilityId":"web.search","capabilityId":"web.search"}})",
       "invalid args `input` for command `connection_execute_capability`: duplicate field "
       "`capabilityId`"},
      {"connection_execute_capability",
       R"({"input":{"capabilityId":"web.search",)"
       R"("invocationContext":{"caller":"chat","caller":"workflow"}}})",
       "invalid args `input` for command `connection_execute_capability`: duplicate field "
       "`caller`"},
  };
  // One process serves the whole table, so a refusal must also leave it able to answer the next
  // command.
  for (const Case& c : cases) {
    // As written: a key named twice reaches the program.
    EXPECT_EQ(refused_text(c.command, c.args), c.error) << c.command << " " << c.args;
  }
}

// Follows one provider from saving through listing and testing to the stored row, then restarts
// and reads it back. The order matters: the test result has to exist before the database is
// opened, and the restart comes last so that the values compared can come only from what was kept.
TEST_F(ProviderChannelTest, ASavedProviderIsAConnectionWhoseTestIsKept) {
  start_desktop();
  const bj::value saved =
      ok(0, "save_provider",
         bj::object{{"providerName", "fake"},
                    {"baseUrl", fake_.base_url()},
                    {"apiKey", "sk-proc-1"},
                    {"apiType", "openai-completions"},
                    {"models", bj::array{bj::object{{"id", "m1"}, {"name", "Model One"}}}}});
  EXPECT_EQ(saved, "Provider fake 已保存");

  const bj::value list = ok(0, "connection_list_instances", bj::object());
  // Points into list, which stays alive to the end of the test; passing the command's result
  // directly would leave the pointer dangling.
  const bj::value* instance = find_id(list, "ai-provider:fake");
  ASSERT_NE(instance, nullptr) << bj::serialize(list);
  EXPECT_EQ(instance->at("connectorId"), "ai-providers");
  EXPECT_EQ(instance->at("status"), "configured");
  EXPECT_EQ(instance->at("configSummary"), "1 configured model");
  // Searching the serialized text of the whole listing finds the key at any depth, not just in a
  // field expected to carry it.
  EXPECT_EQ(bj::serialize(list).find("sk-proc-1"), std::string::npos);
  const bj::value resources =
      ok(0, "connection_list_resources",
         bj::object{{"query", bj::object{{"instanceId", "ai-provider:fake"}}}});
  // An assertion rather than an expectation, since the next line reads element 0. The id there is
  // the instance id, ":model:" and the model's id: "ai-provider:fake" and "m1" give
  // "ai-provider:fake:model:m1".
  ASSERT_EQ(resources.as_array().size(), 1u) << bj::serialize(resources);
  EXPECT_EQ(resources.at(0).at("id"), "ai-provider:fake:model:m1");

  const bj::value tested =
      ok(0, "connection_test_instance", bj::object{{"instanceId", "ai-provider:fake"}});
  EXPECT_EQ(tested.at("lastTestResult").at("success"), true);
  // The stored result has its keys in byte order, as every connection column has, so the same
  // result is always the same text.
  {
    // The test process opens the database itself while the desktop is still running, because the
    // command's answer would not show the exact text stored. The enclosing block ends the
    // statement and the connection before the restart below.
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto row = db->prepare(
        "SELECT last_test_result_json FROM app_connection_instances WHERE id = "
        "'ai-provider:fake'");
    ASSERT_TRUE(row) << row.error().text();
    // A failed step is turned into kDone by value_or, so this one check covers both an error and a
    // missing row before the column is read.
    ASSERT_EQ(row->step().value_or(storage::StepResult::kDone), storage::StepResult::kRow);
    const std::string text = row->column_text(0);
    const bj::value stored = bj::parse(text);
    std::vector<std::string> keys;
    // Boost.JSON objects iterate in insertion order, so the parsed members come out as they stand
    // in the text and the vector shows the stored order. Comparing two objects with == would
    // ignore that order.
    for (const auto& member : stored.as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"checkedAt", "detailJson", "message", "success"}))
        << text;
    // The detail's members are not fixed by this test, only their order is, so a new member is
    // accepted as long as it is written in its sorted place.
    std::vector<std::string> detail;
    for (const auto& member : stored.at("detailJson").as_object()) {
      detail.emplace_back(member.key());
    }
    EXPECT_TRUE(std::is_sorted(detail.begin(), detail.end())) << text;
  }
  EXPECT_EQ(refused("connection_test_instance", bj::object{{"instanceId", "ai-provider:none"}}),
            "连接实例不存在: ai-provider:none");

  restart();
  const bj::value again =
      ok(0, "connection_get_instance", bj::object{{"instanceId", "ai-provider:fake"}});
  // The whole result is compared, with its checkedAt time, and then the instance's own time, so
  // keeping just the success flag across the restart would not be enough.
  EXPECT_EQ(again.at("lastTestResult"), tested.at("lastTestResult"));
  EXPECT_EQ(again.at("lastTestedAt"), tested.at("lastTestedAt"));
  // The check itself needs no provider round trip.
  EXPECT_TRUE(fake_.requests().empty());
}

// The official DeepSeek key saved through the settings goes to the provider sign-in registry and
// the secret vault, never into the configuration document: the live model check sees it
// connected, and clearing the key disconnects it again.
TEST_F(ProviderChannelTest, TheOfficialDeepSeekKeyIsKeptByProviderAuth) {
  // The same readiness stage is read three times: before the key, with it, and after it is
  // cleared. The first reading is the baseline that shows the change to "ready" comes from the
  // save.
  start_desktop();
  // Asks the desktop anew on each call. The deduced return type is a value, so the stage is copied
  // out before the local readiness ends; returning a reference would dangle.
  const auto provider_auth = [this] {
    const bj::value readiness = ok(0, "get_live_model_readiness", bj::object{});
    return readiness.at("stages").at(0);
  };
  EXPECT_EQ(provider_auth().at("status"), "blocked");
  // The provider is submitted as "deepseek" but the answer names "deepseek-official", so a caller
  // cannot assume that the name it sent is the one the provider is kept under.
  EXPECT_EQ(
      ok(0, "save_provider",
         bj::object{{"providerName", "deepseek"},
                    {"baseUrl", "https://api.deepseek.com/"},
                    {"apiKey", "sk-official-7"},
                    {"apiType", "openai-completions"},
                    {"models", bj::array{bj::object{{"id", "deepseek-chat"}, {"name", "DS"}}}}}),
      "Provider deepseek-official 已保存");
  // Compared as text and not as a value, so the order of the members is checked along with their
  // contents, and so is reasonCode being written as null instead of left out.
  EXPECT_EQ(bj::serialize(provider_auth()),
            R"({"id":"provider_auth","status":"ready","reasonCode":null,)"
            R"("detail":"DeepSeek Official 已通过 Nuvra Provider Auth 连接"})");
  // Walks the whole data directory, not one known configuration file, so a copy of the key in any
  // .json document below it is found. Files with other extensions are skipped, and the test says
  // nothing about them.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir())) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    EXPECT_EQ(testing::read_file(entry.path()).find("sk-official-7"), std::string::npos)
        << entry.path();
  }
  // Clearing sends the full provider record again, with a null apiKey and clearApiKey set to true.
  // The URL and model stay the same, so the return to "blocked" is due to the key alone.
  ok(0, "save_provider",
     bj::object{{"providerName", "deepseek"},
                {"baseUrl", "https://api.deepseek.com/"},
                {"apiKey", nullptr},
                {"clearApiKey", true},
                {"apiType", "openai-completions"},
                {"models", bj::array{bj::object{{"id", "deepseek-chat"}, {"name", "DS"}}}}});
  EXPECT_EQ(provider_auth().at("status"), "blocked");
}

// A passing test marks the primary model's route healthy; the listing shows that route alone, and
// refuses a query of the wrong form without listing.
TEST_F(ProviderChannelTest, TheRouteHealthListingShowsTheConfiguredRoute) {
  // The provider is saved first and the listing read at once, then the primary model is chosen and
  // the instance tested. Health is asked for again only after both steps.
  start_desktop();
  (void)ok(0, "save_provider",
           bj::object{{"providerName", "fake"},
                      {"baseUrl", fake_.base_url()},
                      {"apiKey", "sk-proc-1"},
                      {"apiType", "openai-completions"},
                      {"models", bj::array{bj::object{{"id", "m1"}, {"name", "Model One"}}}}});
  // A saved provider has no route health yet: without a primary model and a test there is nothing
  // to list, and the answer is an empty array, not an error.
  EXPECT_EQ(ok(0, "connection_list_route_health", bj::object()), bj::array());
  (void)ok(0, "set_primary_model", bj::object{{"modelId", "fake/m1"}});
  (void)ok(0, "connection_test_instance", bj::object{{"instanceId", "ai-provider:fake"}});

  const bj::value listed = ok(0, "connection_list_route_health",
                              bj::object{{"query", bj::object{{"state", "healthy"}}}});
  ASSERT_EQ(listed.as_array().size(), 1u) << bj::serialize(listed);
  // A reference into listed, valid because listed outlives it and has just been asserted to hold
  // one element.
  const bj::value& route = listed.at(0);
  EXPECT_EQ(route.at("instanceId"), "ai-provider:fake");
  EXPECT_EQ(route.at("resourceId"), "ai-provider:fake:model:m1");
  EXPECT_EQ(route.at("connectorId"), "ai-providers");
  EXPECT_EQ(route.at("consecutiveFailures"), 0);
  // Null but still present: the key list below includes httpStatus, so readers can rely on the
  // field being there even when no HTTP status was recorded.
  EXPECT_TRUE(route.at("httpStatus").is_null());
  std::vector<std::string> keys;
  // Collected in written order, so this fails when a field is added, dropped or moved, not only
  // when one is renamed.
  for (const auto& m : route.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "instanceId", "resourceId",
                                            "connectorId", "state", "errorKind", "failureStage",
                                            "httpStatus", "consecutiveFailures", "lastAttemptAt",
                                            "lastSuccessAt", "lastFailureAt", "cooldownUntil",
                                            "routeFingerprint", "createdAt", "updatedAt"}));
  // The same route is left out when another state is asked for, which shows that the query really
  // filters; the "healthy" listing alone would look the same if the filter were ignored.
  EXPECT_EQ(ok(0, "connection_list_route_health",
               bj::object{{"query", bj::object{{"state", "cooling_down"}}}}),
            bj::array());
  // rfind with position 0 matches only at the start, so a result of 0 means the message begins
  // with this prefix. The reason after the colon is left open.
  EXPECT_EQ(refused("connection_list_route_health", bj::object{{"query", "healthy"}})
                .rfind("invalid args `query` for command `connection_list_route_health`: ", 0),
            0u);
}

// The "ai-providers" definition offers what its configured models can take: a protocol with
// blanks around it still names its API, and only the model's own words (not its provider's
// key) suggest image or video work. Each model's resource lists what the model can do. The
// loaded document keeps only "text" and "image" spelled so as a model's inputs, so an input in
// capitals counts as none.
TEST_F(ProviderChannelTest, TheAiProvidersActionsFollowTheModelsInputsAndProtocol) {
  // Each case becomes a complete runtime configuration holding one provider with one model. Two
  // expected lists are needed because the connector's definition and the model's resource are
  // worked out differently, as the last case shows.
  struct Case {
    std::string name;
    std::string provider_key;
    std::string provider;  // the provider object, its "models" filled in by the case
    std::string model;
    std::vector<std::string> actions;   // after "chat.generate"
    std::vector<std::string> resource;  // after "chat.generate"
  };
  // The order is part of the expectation, since both comparisons below are between vectors: the
  // same actions in another order would fail.
  const std::vector<std::string> visual = {"video.visual_critic.review",
                                           "video.visual_director.plan", "image.generate"};
  // In the first case the provider says "ollama" and the model " openai-responses ", and image
  // generation is still offered, so the model's protocol wins and its blanks are dropped.
  // "OpenAI-Responses" loses the two video actions: blanks are forgiven, letter case is not. The
  // inputs behave alike: " text" and "image " give the full list, while "Text" and "IMAGE" leave
  // chat.generate alone.
  const std::vector<Case> cases = {
      {"padded model protocol", "p", R"({"api":"ollama"})",
       R"({"id":"m1","api":" openai-responses ","input":["text","image"]})", visual, visual},
      {"padded provider protocol", "p", R"({"apiType":"\tgoogle-generative-ai "})",
       R"({"id":"m1","input":["text","image"]})", visual, visual},
      {"protocol in another case",
       "p",
       R"({"api":"ollama"})",
       R"({"id":"m1","apiType":"OpenAI-Responses","input":["text","image"]})",
       {"image.generate"},
       {"image.generate"}},
      {"padded inputs", "p", R"({"api":"openai-completions"})",
       R"({"id":"m1","input":[" text","image "]})", visual, visual},
      {"inputs in capitals",
       "p",
       R"({"api":"openai-completions"})",
       R"({"id":"m1","input":["Text","IMAGE"]})",
       {},
       {}},
      // The resource's capabilities read the provider's key as well; the definition does not.
      {"a provider key that names video",
       "video-lab",
       R"({"api":"openai-completions"})",
       R"({"id":"m1","input":["text"]})",
       {},
       {"video.generate"}},
  };
  // The first case starts the desktop and later ones restart it, because restart() needs a process
  // to stop.
  bool started = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object provider = bj::parse(c.provider).as_object();
    // The server's address is known only at run time, so it cannot stand in the table's JSON text
    // and is added here.
    provider["baseUrl"] = fake_.base_url();
    provider["models"] = bj::array{bj::parse(c.model)};
    // Written straight to the file instead of through save_provider, so the blanks and capitals
    // reach the loader exactly as the case spells them. It replaces the previous case's document,
    // and it comes before the start below so that the new process finds it when it comes up.
    testing::write_file(
        storage_plane::runtime_state_dir() / "nuvra-runtime-config.json",
        bj::serialize(bj::object{
            {"models", bj::object{{"providers", bj::object{{c.provider_key, provider}}}}}}));
    if (started) {
      restart();
    } else {
      start_desktop();
      started = true;
    }
    // Adds the action common to all cases in front, so an empty list in the table means
    // "chat.generate and nothing else", not "no actions".
    const auto with_chat = [](const std::vector<std::string>& rest) {
      std::vector<std::string> out{"chat.generate"};
      out.insert(out.end(), rest.begin(), rest.end());
      return out;
    };
    const bj::value definition =
        ok(0, "connector_get_definition", bj::object{{"connectorId", "ai-providers"}});
    std::vector<std::string> actions;
    for (const bj::value& a : definition.at("capabilities").as_array()) {
      actions.emplace_back(a.at("capabilityId").as_string());
    }
    EXPECT_EQ(actions, with_chat(c.actions)) << bj::serialize(definition);
    // The listing puts the projected rows in place.
    (void)ok(0, "connection_list_instances", bj::object());
    // Built from the case's own key: "video-lab" gives "ai-provider:video-lab", the id under which
    // the provider is listed as a connection.
    const std::string instance = "ai-provider:" + c.provider_key;
    const bj::value resources = ok(0, "connection_list_resources",
                                   bj::object{{"query", bj::object{{"instanceId", instance}}}});
    ASSERT_EQ(resources.as_array().size(), 1u) << bj::serialize(resources);
    std::vector<std::string> listed;
    for (const bj::value& id : resources.at(0).at("capabilityIds").as_array()) {
      listed.emplace_back(id.as_string());
    }
    // In the "video-lab" case this expects video.generate after chat.generate, although the
    // definition checked above had only chat.generate for the same configuration.
    EXPECT_EQ(listed, with_chat(c.resource));
  }
}

// chat.generate through connection_execute_capability on the saved provider: one bearer request,
// a replay by its key and by the derived key without another request, a provider refusal kept
// and replayed, all of it again after a restart.
TEST_F(ProviderChannelTest, ChatGenerateRunsOnceAKeyAndReplaysAcrossARestart) {
  // The request count is the measure throughout: 1 after "g1" and its replay, 2 after the call
  // without a key and its repeat, 3 after the refusal and its repeat, and still 3 after the
  // restart. A replay that went to the provider would raise it.
  start_desktop();
  (void)ok(0, "save_provider",
           bj::object{{"providerName", "fake"},
                      {"baseUrl", fake_.base_url()},
                      {"apiKey", "sk-proc-2"},
                      {"apiType", "openai-completions"},
                      {"models", bj::array{bj::object{{"id", "m1"}, {"name", "Model One"}}}}});
  (void)ok(0, "connection_upsert_grant",
           bj::object{{"input", bj::object{{"instanceId", "ai-provider:fake"},
                                           {"capabilityId", "chat.generate"},
                                           {"scopeKind", "capability"},
                                           {"scopeId", "chat.generate"}}}});
  const auto generate = [](std::string_view prompt, std::optional<std::string> key) {
    bj::object context{{"caller", "workflow"}};
    // With no key the member is left out entirely, not sent as null, so the call is one that names
    // no idempotency key at all.
    if (key) context["idempotencyKey"] = *key;
    return bj::object{{"input", bj::object{{"capabilityId", "chat.generate"},
                                           {"targetInstanceId", "ai-provider:fake"},
                                           {"inputJson", bj::object{{"prompt", prompt}}},
                                           {"invocationContext", context}}}};
  };

  // Replies are queued before the call that uses them, one for each call expected to reach the
  // provider. Nothing is queued before a replay, since its answer has to come from what was
  // stored.
  fake_.push(testing::FakeModelServer::chat_json("Hello from the fake"));
  const bj::value first = ok(0, "connection_execute_capability", generate("say hi", "g1"));
  EXPECT_EQ(first.at("status"), "completed") << bj::serialize(first);
  EXPECT_EQ(first.at("outputJson").at("text"), "Hello from the fake");
  // The failover summary lists the candidate by provider, model and API only.
  EXPECT_EQ(first.at("outputJson").at("llmProviderFailover").at("candidates"),
            bj::parse(R"([{"providerId":"fake","modelId":"m1","api":"openai-completions"}])"));
  // Taken as a snapshot for inspecting the first request; later counts ask the server again, since
  // this copy would not grow.
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-proc-2");
  EXPECT_EQ(bj::serialize(first).find("sk-proc-2"), std::string::npos);
  const bj::value replay = ok(0, "connection_execute_capability", generate("say hi", "g1"));
  EXPECT_EQ(replay.at("outputJson"), first.at("outputJson"));
  // The result's detail is a copy without the runner's own members; the evidence stands beside.
  EXPECT_EQ(first.at("completionEvidence").at("completionState"), "confirmed");
  // Both results are checked because the replay is rebuilt from the stored run, where the runner's
  // members could slip through even if the first answer had left them out.
  for (const bj::value* result : {&first, &replay}) {
    const bj::object& detail = result->at("detailJson").as_object();
    for (const char* inner :
         {"nuvraOperation", "nuvraCompletionSignal", "nuvraCompletionEvidence"}) {
      EXPECT_FALSE(detail.contains(inner)) << inner << " in " << bj::serialize(detail);
    }
  }
  EXPECT_EQ(fake_.requests().size(), 1u);

  // Without a key the call's identity is the key: the same call replays.
  fake_.push(testing::FakeModelServer::chat_json("Derived answer"));
  const bj::value derived = ok(0, "connection_execute_capability", generate("again", std::nullopt));
  EXPECT_EQ(derived.at("outputJson").at("text"), "Derived answer");
  EXPECT_EQ(
      ok(0, "connection_execute_capability", generate("again", std::nullopt)).at("outputJson"),
      derived.at("outputJson"));
  EXPECT_EQ(fake_.requests().size(), 2u);

  // An HTTP 400 with a small JSON body. The refusal is given the key "g2", so it cannot be
  // mistaken for a replay of the successful "g1".
  testing::FakeModelReply refusal;
  refusal.status = 400;
  refusal.content_type = "application/json";
  refusal.pieces = {R"({"error":"bad"})"};
  fake_.push(refusal);
  const std::string failed = refused("connection_execute_capability", generate("bad", "g2"));
  EXPECT_NE(failed.find("HTTP 400"), std::string::npos) << failed;
  const std::string failed_again = refused("connection_execute_capability", generate("bad", "g2"));
  // The repeat has to contain the first message but may add words around it, hence a search and
  // not an equality. After the restart the text is compared with failed_again, because one replay
  // is expected to read like another.
  EXPECT_NE(failed_again.find(failed), std::string::npos) << failed_again;
  EXPECT_EQ(fake_.requests().size(), 3u);

  restart();
  EXPECT_EQ(ok(0, "connection_execute_capability", generate("say hi", "g1")).at("outputJson"),
            first.at("outputJson"));
  EXPECT_EQ(refused("connection_execute_capability", generate("bad", "g2")), failed_again);
  EXPECT_EQ(fake_.requests().size(), 3u);
}

// The visual director through connection_execute_capability on a saved vision model: the prompt
// and the evidence frame reach the model, the checked plan comes back without the frame bytes, and
// an input the director refuses never reaches the model.
TEST_F(ProviderChannelTest, TheVisualDirectorPlansFromEvidenceFrames) {
  // The model is saved with "text" and "image" as its inputs, and the grant names the planning
  // capability. Unlike the image model further below, it is given its grant explicitly before the
  // first call.
  start_desktop();
  (void)ok(0, "save_provider",
           bj::object{{"providerName", "fake"},
                      {"baseUrl", fake_.base_url()},
                      {"apiKey", "sk-vis-3"},
                      {"apiType", "openai-completions"},
                      {"models", bj::array{bj::object{{"id", "vis-1"},
                                                      {"name", "Vision"},
                                                      {"input", bj::array{"text", "image"}}}}}});
  (void)ok(0, "connection_upsert_grant",
           bj::object{{"input", bj::object{{"instanceId", "ai-provider:fake"},
                                           {"capabilityId", "video.visual_director.plan"},
                                           {"scopeKind", "capability"},
                                           {"scopeId", "video.visual_director.plan"}}}});
  // Has the form of a SHA-256 digest, 64 hexadecimal digits, without being computed from the
  // image. The same value is given for the bundle, the image and the plan's judgment, so that the
  // plan refers to the evidence exactly as it was supplied.
  const std::string digest = "sha256:" + std::string(64, 'd');
  // Varies only the fallback flag and the idempotency key. Each call in this test needs a key of
  // its own: a repeated one could bring back an earlier result without asking the model.
  const auto plan_input = [&](bool fallback, std::string key) {
    bj::object input{{"modelId", "vis-1"},
                     {"brief", bj::object{{"request", "Launch teaser"},
                                          {"aspectRatio", "9:16"},
                                          {"durationSeconds", 8},
                                          {"style", "clean"},
                                          {"audience", "shoppers"},
                                          {"sellingPoints", bj::array{"fast", "light", "quiet"}}}},
                     {"bundleDigest", digest},
                     {"images", bj::array{bj::object{{"evidenceId", "home"},
                                                     {"digest", digest},
                                                     {"label", "Home screen"},
                                                     {"kind", "screenshot"},
                                                     {"mimeType", "image/jpeg"},
                                                     {"data", "RlJBTUVCWVRFUw=="}}}},
                     {"allowProviderFallback", fallback}};
    return bj::object{
        {"input", bj::object{{"capabilityId", "video.visual_director.plan"},
                             {"targetInstanceId", "ai-provider:fake"},
                             {"inputJson", input},
                             {"invocationContext",
                              bj::object{{"caller", "workflow"}, {"idempotencyKey", key}}}}}};
  };
  // An acceptable plan: its evidence id and digest match the supplied image, and its one shot runs
  // from 0 for 8000 ms, the 8 seconds of the brief.
  const std::string plan =
      R"({"judgments":[{"id":"j1","evidenceId":"home","digest":")" + digest +
      R"(","surface":"home","observation":"hero banner","shotUse":"opening"}],)"
      R"("shots":[{"id":"s1","startMs":0,"durationMs":8000,"motion":"real_ui_pushin",)"
      R"("evidenceIds":["home"]}],"generationTasks":[]})";
  // The plan travels as a string inside the reply's message content, so it is JSON within JSON;
  // bj::serialize does the escaping of its quotes.
  fake_.push(testing::json_model_reply(
      200, bj::serialize(bj::object{
               {"choices", bj::array{bj::object{{"message", bj::object{{"content", plan}}},
                                                {"finish_reason", "stop"}}}}})));
  const bj::value done = ok(0, "connection_execute_capability", plan_input(false, "d1"));
  EXPECT_EQ(done.at("status"), "completed") << bj::serialize(done);
  EXPECT_EQ(done.at("outputJson").at("imagesSent"), 1);
  EXPECT_EQ(done.at("outputJson").at("bundleDigest"), digest.c_str());
  // Both sides are parsed values, so the order of members within the plan does not matter here.
  EXPECT_EQ(done.at("outputJson").at("plan"), bj::parse(plan));
  EXPECT_EQ(bj::serialize(done).find("RlJBTUVCWVRFUw=="), std::string::npos);
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const bj::value sent = bj::parse(requests[0].body);
  const bj::array& content = sent.at_pointer("/messages/0/content").as_array();
  // One text part and one image part, in that order; the size is asserted before either is read.
  ASSERT_EQ(content.size(), 2u);
  EXPECT_TRUE(std::string(content[0].at("text").as_string())
                  .starts_with("You are the Nuvra video Director. The images are attached in "
                               "the order listed."));
  // The URL is put together from the image's mimeType and data: "data:", "image/jpeg", ";base64,"
  // and then the data unchanged.
  EXPECT_EQ(content[1].at_pointer("/image_url/url"), "data:image/jpeg;base64,RlJBTUVCWVRFUw==");

  // Differs from the accepted call in the fallback flag and the key. The count of 1 below shows
  // that it was turned down before the model was asked.
  const std::string refusal = refused("connection_execute_capability", plan_input(true, "d2"));
  EXPECT_NE(refusal.find("video_visual_director_provider_fallback_forbidden"), std::string::npos)
      << refusal;
  EXPECT_EQ(fake_.requests().size(), 1u);

  // The model's plan is checked before use: shots grounded in the given evidence, a privacy
  // handling of the two known words, a direction of at most 800 UTF-16 units.
  const std::string judgment = R"({"id":"j1","evidenceId":"home","digest":")" + digest +
                               R"(","surface":"home","observation":"o","shotUse":"u")";
  const auto shaped = [&](const std::string& judgment_tail, const std::string& shot_tail) {
    return R"({"judgments":[)" + judgment + judgment_tail + R"(}],"shots":[{"id":"s1",)" +
           R"("startMs":0,"durationMs":8000,"motion":"real_ui_pushin")" + shot_tail +
           R"(}],"generationTasks":[]})";
  };
  // A character outside the basic plane takes 4 bytes in UTF-8 and 2 units in UTF-16, so 400 of
  // them are 1600 bytes but exactly 800 units, right at the limit. One more makes 802 and is
  // refused, though it is only 401 characters, so neither bytes nor characters are what is
  // counted.
  std::string pairs;
  for (int i = 0; i < 400; ++i) pairs += "\xF0\x9F\x8E\xAC";  // one surrogate pair each
  struct Case {
    std::string plan;
    std::string code;  // empty: the plan comes back
  };
  // One unknown id is enough to refuse a shot: "away" was not supplied, and "home" beside it does
  // not help. A privacyHandling that is null or "Exclude" is refused, yet leaving the member out
  // passes, as the 800-letter direction shows. That case and the 801-letter one stand on either
  // side of the limit, and a direction of blanks alone is refused despite its length of 3.
  const std::vector<Case> cases = {
      {shaped("", R"(,"evidenceIds":["home","away"])"), "video_visual_director_ungrounded_shot"},
      {shaped(R"(,"privacyHandling":"Exclude")", R"(,"evidenceIds":["home"])"),
       "video_visual_director_privacy_handling_missing"},
      {shaped(R"(,"privacyHandling":null)", R"(,"evidenceIds":["home"])"),
       "video_visual_director_privacy_handling_missing"},
      {shaped(R"(,"privacyHandling":"crop_or_mask")", R"(,"evidenceIds":["home"])"), ""},
      {shaped("", R"(,"direction":")" + std::string(800, 'd') + R"(","evidenceIds":["home"])"), ""},
      {shaped("", R"(,"direction":")" + std::string(801, 'd') + R"(","evidenceIds":["home"])"),
       "video_visual_director_direction_invalid"},
      {shaped("", R"(,"direction":")" + pairs + R"(","evidenceIds":["home"])"), ""},
      {shaped("", R"(,"direction":")" + pairs + "\xF0\x9F\x8E\xAC" + R"(","evidenceIds":["home"])"),
       "video_visual_director_direction_invalid"},
      {shaped("", R"(,"direction":"   ","evidenceIds":["home"])"),
       "video_visual_director_direction_invalid"},
  };
  // Raised before use, so the keys run from "d11" and cannot meet the "d1" and "d2" used above.
  int key = 10;
  for (const Case& c : cases) {
    // A reply is queued for the refused cases too, because the plan can be judged only after the
    // model has returned it.
    fake_.push(testing::json_model_reply(
        200, bj::serialize(bj::object{
                 {"choices", bj::array{bj::object{{"message", bj::object{{"content", c.plan}}},
                                                  {"finish_reason", "stop"}}}}})));
    const bj::value args = plan_input(false, "d" + std::to_string(++key));
    if (c.code.empty()) {
      // Long texts of the answer are cut by the result bound; the plan itself passed.
      const bj::value planned = ok(0, "connection_execute_capability", args);
      EXPECT_EQ(planned.at("status"), "completed") << c.plan;
      EXPECT_EQ(planned.at("outputJson").at("plan").at("judgments"),
                bj::parse(c.plan).at("judgments"));
    } else {
      const std::string failed = refused("connection_execute_capability", args);
      EXPECT_NE(failed.find(c.code), std::string::npos) << c.code << ": " << failed;
    }
  }
}

// image.generate of a saved image model: the media job belongs to the scope's project only when
// the invocation names the scope kind exactly "project"; a padded or capitalised kind is another
// scope, and the job goes to the default project.
TEST_F(ProviderChannelTest, AnImageGenerationTakesOnlyAnExactProjectScope) {
  // All three generations fail at some point by design. What is compared is where the job was
  // filed, read from the database, and which error came back.
  start_desktop();
  (void)ok(
      0, "save_provider",
      bj::object{{"providerName", "fake"},
                 {"baseUrl", fake_.base_url()},
                 {"apiKey", "sk-img-4"},
                 {"apiType", "openai-completions"},
                 {"models", bj::array{bj::object{{"id", "gpt-image-1"}, {"name", "GPT Image"}}}}});
  // Saving an image model grants its generation already.
  fake_.respond_with([](const testing::RecordedModelRequest&) {
    return testing::json_model_reply(500, R"({"error":{"message":"no images today"}})");
  });
  struct Case {
    const char* scope_kind;
    bool scoped;  // the job belongs to "p-scope"
  };
  const Case cases[] = {{"project", true}, {" project ", false}, {"Project", false}};
  int key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope_kind);
    // A new key for each case keeps a later one from replaying the failure stored for an earlier
    // one.
    const std::string idempotency = "img-" + std::to_string(++key);
    std::string error;
    // Gives back an empty answer and fills error when the command fails, so the text is at hand
    // for the checks below, which expect a different one depending on the case.
    const auto answer = answered(
        "connection_execute_capability",
        bj::object{{"input", bj::object{{"capabilityId", "image.generate"},
                                        {"targetInstanceId", "ai-provider:fake"},
                                        {"scopeKind", c.scope_kind},
                                        {"scopeId", "p-scope"},
                                        {"inputJson", bj::object{{"prompt", "a lighthouse"}}},
                                        {"invocationContext",
                                         bj::object{{"caller", "workflow"},
                                                    {"idempotencyKey", idempotency}}}}}},
        error);
    EXPECT_FALSE(answer) << bj::serialize(*answer);
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    // There is no filter or order, so the row read is this case's job only while the table holds
    // no other; the delete at the end of the loop keeps it so.
    auto row = db->prepare("SELECT project_id FROM media_jobs");
    ASSERT_TRUE(row) << row.error().text();
    const bool stored =
        row->step().value_or(storage::StepResult::kDone) == storage::StepResult::kRow;
    // For "project" the error itself is the proof: p-scope was never created, so failing to find
    // it means the scope was taken as a project. For the other two kinds a job must exist, and its
    // project must be something other than p-scope.
    if (c.scoped) {
      // The scope's project is looked up, and there is no such project.
      EXPECT_EQ(error, "Failed to read project: Query returned no rows");
    } else {
      ASSERT_TRUE(stored) << error;
      EXPECT_NE(row->column_text(0), "p-scope") << error;
    }
    if (stored) {
      // Empties the table for the next case, which would otherwise read this case's row.
      ASSERT_TRUE(db->exec("DELETE FROM media_jobs"));
    }
  }
}

// A saved provider's image model chosen as the default of image generation and shown by the next
// configuration read; the built-in presets in both of their forms.
TEST_F(ProviderChannelTest, ASavedImageModelBecomesTheDefaultOfImageGeneration) {
  // Neither model states what it can do: the two records differ just in id and name, so the
  // acceptance of flux-pro and the refusal of m1 rest on those.
  start_desktop();
  (void)ok(0, "save_provider",
           bj::object{{"providerName", "fake"},
                      {"baseUrl", fake_.base_url()},
                      {"apiKey", "sk-proc-1"},
                      {"apiType", "openai-completions"},
                      {"models", bj::array{bj::object{{"id", "flux-pro"}, {"name", "Flux Pro"}},
                                           bj::object{{"id", "m1"}, {"name", "Model One"}}}}});
  // Two refusals with different reasons: "fake/m1" is a listed model that cannot generate images,
  // while "other/flux-pro" has a suitable model id under a provider that was never saved. The id
  // is always provider and model joined by a slash.
  EXPECT_EQ(refused("set_media_default_model",
                    bj::object{{"capabilityId", "image.generate"}, {"modelId", "fake/m1"}}),
            "模型不支持所选能力");
  EXPECT_EQ(refused("set_media_default_model",
                    bj::object{{"capabilityId", "image.generate"}, {"modelId", "other/flux-pro"}}),
            "模型不在可用列表");
  EXPECT_TRUE(ok(0, "set_media_default_model",
                 bj::object{{"capabilityId", "image.generate"}, {"modelId", "fake/flux-pro"}})
                  .is_null());
  // Read back with a separate command, since the setter answers null and so tells nothing about
  // what was stored.
  const bj::value config = ok(0, "get_config", bj::object());
  EXPECT_EQ(config.at("capabilities").at("modelDefaults").at("image.generate"), "fake/flux-pro")
      << bj::serialize(config);

  const bj::value presets = ok(0, "get_official_providers", bj::object());
  const bj::value legacy = ok(0, "get_ai_providers", bj::object());
  // Guards the element 0 reads below. The legacy list is not checked by itself, but the equal
  // sizes expected further down tie it to this one.
  ASSERT_FALSE(presets.as_array().empty());
  EXPECT_EQ(presets.at(0).at("id"), "velkora");
  EXPECT_EQ(legacy.as_array().size(), presets.as_array().size());
  EXPECT_FALSE(legacy.at(0).as_object().contains("api_type"));
}

// The video ingest cache of the desktop: a subtitle choice kept in its entry, the entry planned
// for clean-up once it is old, and removed only with the confirmation.
TEST_F(ProviderChannelTest, TheVideoIngestCacheIsCleanedOnlyWhenConfirmed) {
  // Walks one cache entry through its life: made by a subtitle choice, planned for removal, kept
  // when unconfirmed, then removed.
  start_desktop();
  // No video is ingested first; making the choice is enough to create the entry. The answer gives
  // the path of the selection file, whose parent folder is the entry itself.
  const bj::value chosen = ok(0, "video_media_select_subtitle_track",
                              bj::object{{"input", {{"cacheKey", "clip-9"}, {"trackId", "en"}}}});
  const std::filesystem::path entry =
      std::filesystem::path(std::string(chosen.at("selectionPath").as_string())).parent_path();
  EXPECT_EQ(entry, standin_root() / "LocalAppData" / "Nuvra" / "video-ingest" / "clip-9");
  // An age limit of 0 days with no referenced keys lets an entry made a moment ago already
  // qualify, so the test need not wait or alter file times.
  const bj::value plan =
      ok(0, "video_media_plan_cache_cleanup",
         bj::object{{"input", {{"referencedCacheKeys", bj::array()}, {"maxUnusedAgeDays", 0}}}});
  ASSERT_EQ(plan.at("entries").as_array().size(), 1u) << bj::serialize(plan);
  EXPECT_EQ(refused("video_media_execute_cache_cleanup",
                    bj::object{{"input",
                                {{"cacheKeys", bj::array{"clip-9"}},
                                 {"referencedCacheKeys", bj::array()},
                                 {"confirmed", false}}}}),
            "Cache cleanup requires explicit confirmation.");
  // Checked after both the plan and the refused run, so it shows that neither of them removes
  // anything.
  EXPECT_TRUE(std::filesystem::exists(entry));
  // The same keys as in the refused call with only confirmed changed, so the flag alone decides
  // between refusal and removal.
  const bj::value done = ok(0, "video_media_execute_cache_cleanup",
                            bj::object{{"input",
                                        {{"cacheKeys", bj::array{"clip-9"}},
                                         {"referencedCacheKeys", bj::array()},
                                         {"confirmed", true}}}});
  EXPECT_EQ(done.at("removedCacheKeys"), bj::array{"clip-9"});
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(refused("video_media_scan_relink_directory",
                    bj::object{
                        {"input",
                         {{"directory", (temp_path() / "none").string()}, {"filename", "a.mp4"}}}}),
            "Relink directory is unavailable.");
}

}  // namespace
}  // namespace nuvra
