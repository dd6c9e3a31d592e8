// The connection tests of the diagnostics page as a window of head-less nuvra_desktop calls
// them: the primary model probed and its route marked healthy, one provider and model probed as
// the settings form describes it, the capability test's refusals, and Ollama and ComfyUI
// services inspected.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/processes.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::json_model_reply;

// The tests start a desktop, call its commands with ok() or refused(), then check the reply and
// what fake_ recorded. ok() is for a command that answers, even when the answer reports a failed
// probe; refused() gives the error text of a command that does not. The fake's replies are set up
// before the call that needs them, queued with push() or chosen by target with serve().
class ProviderProbesChannelTest : public testing::DesktopChannelTest {
 protected:
  ProviderProbesChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Without a path or trailing slash, so a route added to it reaches the fake as the bare target,
  // "/chat/completions" for instance.
  std::string address() const { return "http://127.0.0.1:" + std::to_string(fake_.port()); }
  // Goes through the channel, so the desktop must be running. The name and the model id given here
  // come back as "fake/m1" in set_primary_model and as "ai-provider:fake:model:m1" in the route
  // health, and the key is the one looked for in the request's header.
  void save_fake_provider() {
    EXPECT_EQ(ok(0, "save_provider",
                 bj::object{{"providerName", "fake"},
                            {"baseUrl", address()},
                            {"apiKey", "sk-proc-probe"},
                            {"apiType", "openai-completions"},
                            {"models", bj::array{bj::object{{"id", "m1"}, {"name", "M1"}}}}}),
              "Provider fake 已保存");
  }
  // Matches the whole target, query string included, so "/object_info" does not answer for
  // "/object_info/CheckpointLoaderSimple". A target without an entry gets a 404, which makes a
  // probe of the wrong route show up as a failure. The lambda holds its own copy of the map, as it
  // is called after serve() has returned.
  void serve(std::map<std::string, FakeModelReply> routes) {
    fake_.respond_with([routes](const testing::RecordedModelRequest& r) {
      auto it = routes.find(r.target);
      return it == routes.end() ? json_model_reply(404, "{}") : it->second;
    });
  }
  // GoogleTest builds a new fixture for each test, so the recorded requests start empty and their
  // number counts this test's alone.
  testing::FakeModelServer fake_;
};

TEST_F(ProviderProbesChannelTest, APrimaryModelThatAnswersIsMarkedHealthy) {
  start_desktop();
  save_fake_provider();
  (void)ok(0, "set_primary_model", bj::object{{"modelId", "fake/m1"}});
  (void)ok(0, "connection_list_instances", bj::object());
  // ok() returns with the probe's result, so the reply has to be waiting before the command is
  // called.
  fake_.push(testing::FakeModelServer::chat_json("OK"));

  const bj::value result = ok(0, "test_primary_ai_connection", bj::object());
  EXPECT_EQ(result.at("success"), true) << bj::serialize(result);
  EXPECT_EQ(result.at("provider"), "fake");
  EXPECT_EQ(result.at("model"), "m1");
  EXPECT_EQ(result.at("response"), "OK");
  // Boost.JSON compares objects without regard to key order; collecting the keys in a vector also
  // pins their order and shows that there are no others.
  std::vector<std::string> keys;
  for (const auto& m : result.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "provider", "model", "response", "error",
                                            "latency_ms"}));
  // One request in all: saving the provider, choosing the model and listing the instances sent
  // none to the fake, and the probe did not repeat itself. It is an assertion because the next
  // lines index the first request.
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].target, "/chat/completions");
  EXPECT_EQ(fake_.requests()[0].header("authorization"), "Bearer sk-proc-probe");

  // The filter leaves healthy routes only, so a size of one means that the probed model alone was
  // marked. The listing is also searched for the key, which must not travel with the health
  // record.
  const bj::value healthy = ok(0, "connection_list_route_health",
                               bj::object{{"query", bj::object{{"state", "healthy"}}}});
  ASSERT_EQ(healthy.as_array().size(), 1u) << bj::serialize(healthy);
  EXPECT_EQ(healthy.at(0).at("resourceId"), "ai-provider:fake:model:m1");
  EXPECT_EQ(bj::serialize(healthy).find("sk-proc-probe"), std::string::npos);

  // The capability test takes the same road; a media capability it does not know is refused.
  fake_.push(testing::FakeModelServer::chat_json("OK"));
  EXPECT_EQ(
      ok(0, "test_capability_runtime", bj::object{{"capabilityId", "chat.generate"}}).at("success"),
      true);
  // The refusal ends with the capability id just as it was sent.
  EXPECT_EQ(refused("test_capability_runtime", bj::object{{"capabilityId", "speech.say"}}),
            "暂不支持的媒体能力: speech.say");
}

// A model whose media api the configuration names, in its entry of the provider's models or in
// the provider's video block, is probed by that api's read-only route, not as a chat model.
TEST_F(ProviderProbesChannelTest, AMediaModelIsProbedByItsApi) {
  // Only the task listing has a reply. A probe sent to a chat route would get the 404, and
  // "success" would not be true.
  serve({{"/contents/generations/tasks?page_num=1&page_size=1",
          json_model_reply(200, R"({"items":[]})")}});
  // Each form is just the value of the "volc" provider; the loop wraps it in the whole
  // configuration. The first puts the api beside the model's id, the second leaves that entry bare
  // and names model and api under media.video.
  const std::string entry_forms[] = {
      R"({"baseUrl":")" + address() +
          R"(","apiKey":"sk-volc","models":[{"id":"sd-2","api":"volcengine-content-generation"}]})",
      R"({"baseUrl":")" + address() +
          R"(","apiKey":"sk-volc","models":[{"id":"sd-2"}],)"
          R"("media":{"video":{"model":"sd-2","api":"volcengine-content-generation"}}})",
  };
  for (const std::string& entry : entry_forms) {
    // Written while no desktop runs, so the next start loads it. It also sets the primary model,
    // which is why no set_primary_model call is needed here.
    testing::write_file(data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
                        R"({"models":{"providers":{"volc":)" + entry +
                            R"(}},"agents":{"defaults":{"model":{"primary":"volc/sd-2"}}}})");
    start_desktop();
    const bj::value result = ok(0, "test_primary_ai_connection", bj::object());
    EXPECT_EQ(result.at("success"), true) << entry << " " << bj::serialize(result);
    // The fake is shared by both rounds and its requests pile up, so the checks look at the last
    // one, and back() needs a list that is not empty.
    ASSERT_FALSE(fake_.requests().empty()) << entry;
    EXPECT_EQ(fake_.requests().back().method, "GET") << entry;
    EXPECT_EQ(fake_.requests().back().target, "/contents/generations/tasks?page_num=1&page_size=1")
        << entry;
    (void)testing::stop_program(pid_, std::chrono::seconds(10));
    // The process has ended, so its number must not be taken for a running desktop's.
    pid_ = -1;
    // The media settings loading moved aside would otherwise come back in the next form.
    std::filesystem::remove(data_dir() / "state" / "runtime" / "provider-runtime-metadata.json");
  }
}

// Nothing is saved beforehand: provider, key and model all come with the call. The upstream 401 is
// reported inside a normal reply, whereas a probe with no model to try is refused as a command.
TEST_F(ProviderProbesChannelTest, AProviderRefusalIsAnAnswerNotAnError) {
  start_desktop();
  fake_.push(json_model_reply(401, R"({"error":{"message":"bad key"}})"));
  const bj::value result = ok(0, "test_provider_model_connection",
                              bj::object{{"providerName", "fresh"},
                                         {"baseUrl", address()},
                                         {"apiKey", "sk-typed"},
                                         {"apiType", "openai-completions"},
                                         {"model", bj::object{{"id", "m9"}, {"name", "M9"}}},
                                         {"extraConfig", nullptr}});
  EXPECT_EQ(result.at("success"), false);
  // The text is the status line's code and reason followed by the body unchanged: 401 gives "HTTP
  // 401 Unauthorized " and then the JSON as the fake sent it.
  EXPECT_EQ(result.at("error"), R"(HTTP 401 Unauthorized {"error":{"message":"bad key"}})");
  EXPECT_TRUE(result.at("response").is_null());
  EXPECT_TRUE(result.at("latency_ms").is_number());
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].header("authorization"), "Bearer sk-typed");
  // Probing "fresh" did not make it the primary model, so there is still none to test.
  EXPECT_EQ(refused("test_primary_ai_connection", bj::object()), "当前未设置主模型");
}

TEST_F(ProviderProbesChannelTest, OllamaAndComfyUiServicesAreInspected) {
  start_desktop();
  // The base URL below ends in "/v1", yet these targets do not: the version and the model list are
  // asked for at the root of the service, while the reply repeats the base URL as it was given.
  serve({{"/api/version", json_model_reply(200, R"({"version":"0.9.0"})")},
         {"/api/tags", json_model_reply(200, R"({"models":[{"name":"qwen3:8b"}]})")}});
  const bj::value ollama = ok(0, "inspect_local_model_service",
                              bj::object{{"service", "ollama"}, {"baseUrl", address() + "/v1"}});
  EXPECT_EQ(bj::serialize(ollama),
            R"({"ok":true,"service":"ollama","state":"ready","scope":"local","baseUrl":")" +
                address() +
                R"(/v1","version":"0.9.0","models":["qwen3:8b"],"modelDetails":[],)"
                R"("modelIssues":[],"workflows":[],"detail":null})");

  // The first route answers and the second demands a login, so the reply carries the version
  // already learnt together with the state "auth_required".
  serve({{"/system_stats", json_model_reply(200, R"({"system":{"comfyui_version":"0.3.1"}})")},
         {"/object_info/CheckpointLoaderSimple", json_model_reply(401, "{}")}});
  const bj::value comfy = ok(0, "inspect_local_model_service",
                             bj::object{{"service", "ComfyUI"}, {"baseUrl", address()}});
  EXPECT_EQ(comfy.at("ok"), false);
  EXPECT_EQ(comfy.at("state"), "auth_required");
  EXPECT_EQ(comfy.at("detail"), "HTTP 401");
  EXPECT_EQ(comfy.at("version"), "0.3.1");

  // A host outside this machine is answered with a state, while a missing baseUrl fails the
  // command itself.
  const bj::value remote = ok(0, "inspect_local_model_service",
                              bj::object{{"service", "ollama"}, {"baseUrl", "http://example.com"}});
  EXPECT_EQ(remote.at("state"), "not_allowed");
  // rfind from position 0 gives 0 only when the text starts with the prefix; what follows the
  // colon is left open.
  EXPECT_EQ(refused("inspect_local_model_service", bj::object{{"service", "ollama"}})
                .rfind("invalid args `baseUrl` for command `inspect_local_model_service`: ", 0),
            0u);
}

// The catalog holds all that one known model needs, and of a second only its diffusion file. The
// first must be listed as runnable and the second as an issue, with the service still "ready".
TEST_F(ProviderProbesChannelTest, AComfyUiServiceReportsTheKnownModelsItCanRun) {
  start_desktop();
  bj::object catalog;
  for (const char* klass :
       {"LoadImage", "ModelSamplingAuraFlow", "CFGNorm", "FluxKontextImageScale",
        "TextEncodeQwenImageEditPlus", "VAEEncode", "KSampler", "VAEDecode", "SaveImage"}) {
    catalog[klass] = bj::object();
  }
  // Puts the file names where the node's description keeps them, under input, required and the
  // input's name, such as "vae_name" for VAELoader.
  auto loader = [](const char* input, bj::array files) {
    return bj::object{
        {"input", bj::object{{"required", bj::object{{input, bj::array{std::move(files)}}}}}}};
  };
  catalog["UNETLoader"] = loader("unet_name", {"qwen_image_edit_2509_fp8_e4m3fn.safetensors",
                                               "wan2.2_ti2v_5B_fp16.safetensors"});
  catalog["CLIPLoader"] = loader("clip_name", {"qwen_2.5_vl_7b_fp8_scaled.safetensors"});
  // The loader helper describes a single input, so the "type" choices are added afterwards;
  // as_object() would throw if the CLIPLoader entry were not there yet.
  catalog["CLIPLoader"].as_object()["input"].as_object()["required"].as_object()["type"] =
      bj::array{bj::array{"qwen_image", "wan"}};
  catalog["VAELoader"] = loader("vae_name", {"qwen_image_vae.safetensors"});
  serve({{"/system_stats", json_model_reply(200, R"({"system":{"comfyui_version":"0.3.2"}})")},
         {"/object_info/CheckpointLoaderSimple", json_model_reply(200, "{}")},
         {"/object_info", json_model_reply(200, bj::serialize(catalog))}});
  const bj::value comfy = ok(0, "inspect_local_model_service",
                             bj::object{{"service", "comfyui"}, {"baseUrl", address()}});
  // A model's id joins the known model's key and the file found for it with a colon.
  const std::string qwen = "qwen-image-edit-2509:qwen_image_edit_2509_fp8_e4m3fn.safetensors";
  // The "missing" list gives files first, then node classes. Alternatives share one entry, so
  // either umt5 file would do, and the Wan diffusion file is not listed because UNETLoader offers
  // it.
  EXPECT_EQ(bj::serialize(comfy),
            R"({"ok":true,"service":"comfyui","state":"ready","scope":"local","baseUrl":")" +
                address() + R"(","version":"0.3.2","models":[")" + qwen +
                R"("],"modelDetails":[{"id":")" + qwen +
                R"(","name":"Qwen-Image-Edit 2509","execution":{"kind":"qwen_image_edit_2509_v1",)"
                R"("diffusionModel":"qwen_image_edit_2509_fp8_e4m3fn.safetensors",)"
                R"("textEncoder":"qwen_2.5_vl_7b_fp8_scaled.safetensors",)"
                R"("vae":"qwen_image_vae.safetensors"}}],)"
                R"("modelIssues":[{"name":"Wan 2.2 TI2V 5B","missing":[)"
                R"("umt5_xxl_fp8_e4m3fn_scaled.safetensors / umt5_xxl_fp16.safetensors",)"
                R"("wan2.2_vae.safetensors","ModelSamplingSD3","Wan22ImageToVideoLatent",)"
                R"("CLIPTextEncode","CreateVideo","SaveVideo"]}],"workflows":[],"detail":null})");
}

}  // namespace
}  // namespace nuvra
