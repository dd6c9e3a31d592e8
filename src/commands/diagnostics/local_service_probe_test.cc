// The local model service inspection against loopback Ollama and ComfyUI fakes: the request
// primitive's states, the address rules and scopes, and what each service kind reports.
#include "commands/diagnostics/local_service_probe.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/config_paths.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::commands::diagnostics {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::json_model_reply;
using Routes = std::map<std::string, FakeModelReply>;

// GoogleTest builds a new fixture for each test, so every test starts with its own server and
// recorded requests. Checks such as targets() and requests().front() depend on that: within one
// test the record also holds what earlier inspections sent.
class LocalServiceProbeTest : public testing::TestEnvironment {
 protected:
  // No trailing slash, so a test can append a path that starts with "/" directly. The port is read
  // from the running server instead of being fixed here.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Each path answers its reply; any other path is a 404.
  void serve(Routes routes) {
    // The routes are captured by value because the handler runs after serve() has returned. The
    // lookup is an exact match on the whole request target, query included, so the workflow
    // listing must be registered with its full "?dir=..." text or it gets the 404.
    server_.respond_with([routes](const testing::RecordedModelRequest& r) {
      auto it = routes.find(r.target);
      return it == routes.end() ? json_model_reply(404, "{}") : it->second;
    });
  }
  // Targets come out in the order of the recorded requests, so a test can check both which
  // endpoints were asked and in what sequence.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  testing::FakeModelServer server_;
};

TEST_F(LocalServiceProbeTest, EveryFailureOfARequestIsOneStateAndMessage) {
  FakeModelReply redirect = json_model_reply(302, "{}");
  redirect.headers = {{"Location", "/elsewhere"}};
  FakeModelReply html = json_model_reply(200, "<html></html>");
  html.content_type = "text/html";
  // With no body pieces and hold set, the request can only end through the client's own timeout.
  // The case pins that a timeout after a 200 head counts as "not_service", while a timeout with no
  // answer at all, tested further down, is "timeout".
  FakeModelReply held = json_model_reply(200, "");
  held.pieces.clear();
  held.hold = true;
  struct Case {
    std::string path;
    LocalServiceFailure failure;
  } cases[] = {
      {"/401", {"auth_required", "HTTP 401"}},
      {"/403", {"auth_required", "HTTP 403"}},
      {"/404", {"not_service", "HTTP 404"}},
      {"/500", {"http_error", "HTTP 500"}},
      {"/302", {"http_error", "HTTP 302"}},
      {"/html", {"not_service", "The response is not JSON."}},
      // The head came, the body did not: an unreadable body.
      {"/held", {"not_service", "The response is not JSON."}},
  };
  // "/404" is left out on purpose: it falls through to the default 404 of serve(), which is the
  // reply its case expects.
  serve(Routes{{"/401", json_model_reply(401, "{}")},
               {"/403", json_model_reply(403, "{}")},
               {"/500", json_model_reply(500, "{}")},
               {"/302", redirect},
               {"/html", html},
               {"/held", held},
               {"/ok", json_model_reply(200, R"({"a":1})")}});
  // The fields are set in declaration order: connect timeout, then request timeout. The 300 ms
  // keeps the held reply and the silent listener short; with the default of 8000 ms each of them
  // would hold up the test for 8 seconds.
  const LocalServiceClient quick{std::chrono::milliseconds(4000), std::chrono::milliseconds(300)};
  for (const Case& c : cases) {
    auto got = fetch_local_service_json(quick, base() + c.path, std::nullopt);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().state, c.failure.state) << c.path;
    EXPECT_EQ(got.error().message, c.failure.message) << c.path;
  }
  // The success path is also the only call here that passes a token, so the last recorded request
  // must carry it as a bearer header.
  auto ok = fetch_local_service_json(quick, base() + "/ok", "tok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (bj::value(bj::object{{"a", 1}})));
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer tok");
  // The redirect was answered, not followed.
  for (const auto& r : server_.requests()) EXPECT_NE(r.target, "/elsewhere");

  // A listener that never answers: the request itself times out.
  const testing::LoopbackListener silent;
  // The port is only meaningful once the listener is open, so the test stops here if it could not
  // be set up.
  ASSERT_TRUE(silent.ok());
  auto timed_out = fetch_local_service_json(
      quick, "http://127.0.0.1:" + std::to_string(silent.port()) + "/x", std::nullopt);
  ASSERT_FALSE(timed_out);
  // The expected text says 8 seconds although this client waits 300 ms: the wording does not
  // follow the client's timeout. The extra parentheses are needed because braces do not shield
  // commas from the macro.
  EXPECT_EQ(timed_out.error(),
            (LocalServiceFailure{"timeout", "The service did not answer within 8 seconds."}));

  // Port 1 on loopback is expected to have no listener, so the connection is refused and the
  // result is "unreachable", not "timeout".
  auto closed = fetch_local_service_json(quick, "http://127.0.0.1:1/x", std::nullopt);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(),
            (LocalServiceFailure{"unreachable", "connection refused or host unreachable"}));
}

TEST_F(LocalServiceProbeTest, HostScopes) {
  struct Case {
    std::string url;
    std::optional<std::string> scope;
  } cases[] = {
      {"http://localhost:11434", "local"},
      {"http://LOCALHOST.:1", "local"},
      {"http://127.8.0.1", "local"},
      {"http://[::1]:8188", "local"},
      {"http://nas.local", "lan"},
      {"http://a.b.local", std::nullopt},
      {"http://-x.local", std::nullopt},
      {"http://10.1.2.3", "lan"},
      {"http://172.31.0.1", "lan"},
      {"http://172.32.0.1", std::nullopt},
      {"http://192.168.1.9", "lan"},
      {"http://169.254.3.3", "lan"},
      {"http://100.100.1.1", "private_remote"},
      {"http://100.200.1.1", std::nullopt},
      {"http://[fd7a:115c:a1e0::5]", "private_remote"},
      {"http://[fd00::1]", "lan"},
      {"http://[fe80::1]", "lan"},
      {"http://[2001:db8::1]", std::nullopt},
      {"http://example.com", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each address goes through the parser first, so the classifier sees the same normalised URL
    // as in an inspection. Public addresses must parse too: having no scope is the classifier's
    // answer, not a parse failure.
    auto url = parse_local_service_base_url(c.url);
    ASSERT_TRUE(url) << c.url;
    auto scope = classify_service_host_scope(*url);
    // The text function takes a real scope only, so an address without one stays nullopt and is
    // compared as such.
    std::optional<std::string> text;
    if (scope) text = std::string(service_host_scope_text(*scope));
    EXPECT_EQ(text, c.scope) << c.url;
  }
}

TEST_F(LocalServiceProbeTest, AddressesAreNormalisedBeforeEndpointsAreJoined) {
  // Traced: the spaces go, "/v1/" loses its trailing slash, "/v1" is removed, and the empty path
  // that is left becomes "/".
  auto url = parse_local_service_base_url("  http://127.0.0.1:8188/v1/  ");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->buffer(), "http://127.0.0.1:8188/");
  EXPECT_EQ(
      local_service_endpoint_url(*url, "/api/userdata?dir=workflows&recurse=true&split=false"),
      "http://127.0.0.1:8188/api/userdata?dir=workflows&recurse=true&split=false");
  // A proxy prefix survives the join while the base's own "?x=1" is dropped; only a query that
  // belongs to the endpoint, as in the call above, reaches the final URL.
  auto nested = parse_local_service_base_url("http://h:1/proxy/comfy/?x=1");
  ASSERT_TRUE(nested);
  EXPECT_EQ(local_service_endpoint_url(*nested, "/system_stats"),
            "http://h:1/proxy/comfy/system_stats");
  EXPECT_FALSE(parse_local_service_base_url("127.0.0.1:8188 x"));
}

// The detail texts are compared in full, so rewording a message means changing this table. The
// "/api" case still reports the scope "local": an address can be refused for its form after its
// host has been classified.
TEST_F(LocalServiceProbeTest, AddressesThatAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string service, url, state, detail;
    std::optional<std::string> scope;
  } cases[] = {
      {"lmstudio", "http://127.0.0.1:1234", "invalid_url", "Unknown local service.", std::nullopt},
      {"ollama", "not a url", "invalid_url", "Enter an address such as http://127.0.0.1:8188.",
       std::nullopt},
      {"ollama", "http://localhost:11434/api", "not_allowed",
       "Use the service address without a path, user name or query.", "local"},
      {"comfyui", "http://example.com:8188", "not_allowed",
       "Only this computer and private networks are allowed. Reach another site through a VPN such "
       "as Tailscale.",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const LocalServiceInspection got =
        inspect_local_model_service({c.service, c.url, std::nullopt});
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.state, c.state) << c.url;
    EXPECT_EQ(got.detail, c.detail) << c.url;
    EXPECT_EQ(got.scope, c.scope) << c.url;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LocalServiceProbeTest, AnOllamaServiceListsItsModels) {
  // The list mixes usable and unusable entries. " qwen:7b " is trimmed and its repeat dropped,
  // "llama3" is taken from "model" because "name" is absent, and the empty name, the number 5 and
  // the 513-character name are left out.
  serve(Routes{
      {"/api/version", json_model_reply(200, R"({"version":"0.9.1"})")},
      {"/api/tags", json_model_reply(200, R"({"models":[{"name":" qwen:7b "},{"model":"llama3"},
                 {"name":"qwen:7b"},{"name":""},5,{"name":")" +
                                              std::string(513, 'x') + R"("}]})")}});
  // The service name is matched after trimming and without regard to case, and the result reports
  // the normalised "ollama". The address ends in "/v1/", yet the requests below go to "/api/...",
  // so the suffix was removed before joining.
  const LocalServiceInspection got =
      inspect_local_model_service({" Ollama ", base() + "/v1/", "  "});
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.service, "ollama");
  EXPECT_EQ(got.state, "ready");
  EXPECT_EQ(got.scope, "local");
  EXPECT_EQ(got.version, "0.9.1");
  // The names are sorted, not kept in the server's order, where qwen came first.
  EXPECT_EQ(got.models, (std::vector<std::string>{"llama3", "qwen:7b"}));
  // The version check comes first and identifies the service; the model list is asked for after
  // it, and nothing else is requested.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/api/version", "/api/tags"}));
  EXPECT_EQ(server_.requests().front().header("authorization"), "");  // a blank key is no key
  // The JSON form: keys in order, absent values as null, lists always there.
  EXPECT_EQ(to_json_text(new_local_service_inspection("ollama", "http://x", std::nullopt, "empty")),
            R"({"ok":true,"service":"ollama","state":"empty","scope":null,"baseUrl":"http://x",)"
            R"("version":null,"models":[],"modelDetails":[],"modelIssues":[],"workflows":[],)"
            R"("detail":null})");
}

// The first case has no "/api/tags" route because a version that is not a string already settles
// the answer. A 403 from the second request keeps its own state and is not turned into
// "not_service".
TEST_F(LocalServiceProbeTest, OllamaAnswersThatAreNotTheService) {
  struct Case {
    Routes routes;
    std::string state, detail;
  } cases[] = {
      {Routes{{"/api/version", json_model_reply(200, R"({"version":1})")}}, "not_service",
       "No Ollama version in /api/version."},
      {Routes{{"/api/version", json_model_reply(200, R"({"version":"1"})")},
              {"/api/tags", json_model_reply(200, R"({"models":{}})")}},
       "not_service", "No model list in /api/tags."},
      {Routes{{"/api/version", json_model_reply(200, R"({"version":"1"})")},
              {"/api/tags", json_model_reply(403, "{}")}},
       "auth_required", "HTTP 403"},
      {Routes{{"/api/version", json_model_reply(200, R"({"version":"1"})")},
              {"/api/tags", json_model_reply(200, R"({"models":[]})")}},
       "empty", ""},
  };
  for (Case& c : cases) {
    serve(c.routes);
    const LocalServiceInspection got =
        inspect_local_model_service({"ollama", base(), std::nullopt});
    EXPECT_EQ(got.state, c.state);
    // A successful inspection may leave detail unset, so the table writes absence as an empty
    // string.
    EXPECT_EQ(got.detail.value_or(""), c.detail);
    // A service without models still counts as working: "empty" is the one state in this table
    // where ok holds.
    EXPECT_EQ(got.ok, c.state == "empty");
  }
}

TEST_F(LocalServiceProbeTest, AComfyUiServiceListsCheckpointsAndWorkflows) {
  serve(
      Routes{{"/system_stats", json_model_reply(200, R"({"system":{"comfyui_version":"0.3.40"}})")},
             {"/object_info/CheckpointLoaderSimple",
              json_model_reply(200, R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":
         [["sdxl.safetensors","a/flux.safetensors","sdxl.safetensors"]]}}}})")},
             {"/object_info", json_model_reply(200, "{}")},
             {"/api/userdata?dir=workflows&recurse=true&split=false",
              json_model_reply(200, R"(["b.json","a.json",7,"a.json"])")}});
  const LocalServiceInspection got = inspect_local_model_service({"comfyui", base(), "key 1"});
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.state, "ready");
  EXPECT_EQ(got.version, "0.3.40");
  // The repeated checkpoint is listed once, the names are sorted, and the sub-folder stays part of
  // the name.
  EXPECT_EQ(got.models, (std::vector<std::string>{"a/flux.safetensors", "sdxl.safetensors"}));
  // The same rules hold for workflows: the number 7 is skipped and the second "a.json" is dropped.
  EXPECT_EQ(got.workflows, (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_EQ(server_.requests().front().header("authorization"), "Bearer key 1");

  // The newer choice form; no workflow listing and a missing node catalogue change nothing.
  serve(
      Routes{{"/system_stats", json_model_reply(200, R"({"system":{}})")},
             {"/object_info/CheckpointLoaderSimple",
              json_model_reply(200, R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":
         ["COMBO",{"options":["z.ckpt"]}]}}}})")}});
  const LocalServiceInspection newer =
      inspect_local_model_service({"comfyui", base(), std::nullopt});
  EXPECT_EQ(newer.state, "ready");
  // A "system" object is enough to recognise the service; the version inside it is optional.
  EXPECT_EQ(newer.version, std::nullopt);
  EXPECT_EQ(newer.models, (std::vector<std::string>{"z.ckpt"}));
  EXPECT_TRUE(newer.workflows.empty());

  // Valid JSON with status 200 is not enough: without "system" the answer is not taken for
  // ComfyUI.
  serve(Routes{{"/system_stats", json_model_reply(200, R"({"devices":[]})")}});
  const LocalServiceInspection other =
      inspect_local_model_service({"comfyui", base(), std::nullopt});
  EXPECT_EQ(other.state, "not_service");
  EXPECT_EQ(other.detail, "No ComfyUI system info in /system_stats.");
}

// A saved imported workflow is checked against the server's node catalogue: what the server lacks
// is an issue, and the workflow's model is listed with its recipe either way.
TEST_F(LocalServiceProbeTest, SavedWorkflowRecipesAreCheckedAgainstTheCatalogue) {
  // The recipe gives the catalogue two things to check: the node classes in "nodeTypes", and the
  // file in "modelFiles", which must be among the choices of the named class and input.
  const std::string spec =
      R"({"kind":"user_workflow_v1","workflow":{"slug":"a","name":"Flow a","digest":")" +
      std::string(64, '0') +
      R"(","slots":{"output":"9","images":[]},"nodeTypes":["KSampler","MissingNode"],)"
      R"("modelFiles":[{"node":"4","classType":"CheckpointLoaderSimple","input":"ckpt_name",)"
      R"("file":"absent.safetensors"}]}})";
  // The model entry and its recipe are tied together by the id "workflow-image-0:a", which is the
  // key in modelSpecs. The inspection input carries no workflow, so the recipe can only come from
  // this saved configuration.
  testing::write_file(config::nuvra_runtime_config_file(),
                      R"({"models":{"providers":{"comfyui":{"baseUrl":")" + base() +
                          R"(","models":[{"id":"workflow-image-0:a","name":"A"}],)"
                          R"("media":{"image":{"modelSpecs":{"workflow-image-0:a":)" +
                          spec + "}}}}}}}");
  const std::string checkpoints =
      R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[["sdxl.safetensors"]]}}}})";
  // substr(1) cuts the opening brace off the checkpoint text so that it can be spliced in after
  // KSampler, giving one object with both classes.
  serve(Routes{
      {"/system_stats", json_model_reply(200, R"({"system":{}})")},
      {"/object_info/CheckpointLoaderSimple", json_model_reply(200, checkpoints)},
      {"/object_info", json_model_reply(200, R"({"KSampler":{},)" + checkpoints.substr(1))}});
  const LocalServiceInspection got = inspect_local_model_service({"comfyui", base(), std::nullopt});
  EXPECT_EQ(got.state, "ready");
  EXPECT_EQ(got.models, (std::vector<std::string>{"sdxl.safetensors", "workflow-image-0:a"}));
  ASSERT_EQ(got.model_issues.size(), 1u);
  // The name comes from the workflow itself, not from the model entry, which is called "A".
  EXPECT_EQ(got.model_issues[0].name, "Flow a");
  // KSampler is in the catalogue and so is not listed. MissingNode has no entry there, and
  // absent.safetensors is not among the choices, which hold only sdxl.safetensors.
  EXPECT_EQ(got.model_issues[0].missing,
            (std::vector<std::string>{"MissingNode", "absent.safetensors"}));
  ASSERT_EQ(got.model_details.size(), 1u);
  EXPECT_EQ(got.model_details[0].id, "workflow-image-0:a");
  EXPECT_EQ(got.model_details[0].name, "Flow a");
  ASSERT_TRUE(got.model_details[0].execution);
  EXPECT_EQ(got.model_details[0].execution->kind, "user_workflow_v1");
}

// The known local models are judged by the files the catalogue's loaders offer: one complete
// model (its diffusion model in a sub-folder) is listed with the recipe it runs, one whose
// diffusion model alone is there is an issue naming each missing piece, and an offered name
// that climbs out of the model folder never matches.
TEST_F(LocalServiceProbeTest, KnownComfyUiModelsAreJudgedByTheLoadersFiles) {
  // These classes are empty objects because only their presence as keys matters here; the loaders
  // added below also need their choice lists.
  bj::object catalog;
  for (const char* klass :
       {"LoadImage", "ModelSamplingAuraFlow", "CFGNorm", "FluxKontextImageScale",
        "TextEncodeQwenImageEditPlus", "VAEEncode", "KSampler", "VAEDecode", "SaveImage"}) {
    catalog[klass] = bj::object();
  }
  // Wraps the inputs in the shape of a catalogue entry. Each input is an array whose first element
  // is the array of choices, hence the doubled arrays below.
  auto loader = [](bj::object inputs) {
    return bj::object{{"input", bj::object{{"required", std::move(inputs)}}}};
  };
  catalog["UNETLoader"] =
      loader({{"unet_name", bj::array{bj::array{"../up/wan2.2_ti2v_5B_fp16.safetensors",
                                                "edit/qwen_image_edit_2509_fp8_e4m3fn.safetensors",
                                                "wan2.2_ti2v_5B_fp16.safetensors"}}}});
  // The only type offered is "qwen_image", which is why the Wan model is later missing
  // "CLIPLoader: wan" although the loader itself exists.
  catalog["CLIPLoader"] =
      loader({{"clip_name", bj::array{bj::array{"qwen_2.5_vl_7b_fp8_scaled.safetensors"}}},
              {"type", bj::array{bj::array{"qwen_image"}}}});
  catalog["VAELoader"] = loader({{"vae_name", bj::array{bj::array{"qwen_image_vae.safetensors"}}}});
  const std::string checkpoints =
      R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[["sdxl.safetensors"]]}}}})";
  serve(Routes{{"/system_stats", json_model_reply(200, R"({"system":{}})")},
               {"/object_info/CheckpointLoaderSimple", json_model_reply(200, checkpoints)},
               {"/object_info", json_model_reply(200, bj::serialize(catalog))}});
  const LocalServiceInspection got = inspect_local_model_service({"comfyui", base(), std::nullopt});
  EXPECT_EQ(got.state, "ready");
  // The id joins the model's key and the file as the loader offers it, sub-folder included.
  const std::string qwen = "qwen-image-edit-2509:edit/qwen_image_edit_2509_fp8_e4m3fn.safetensors";
  EXPECT_EQ(got.models, (std::vector<std::string>{qwen, "sdxl.safetensors"}));
  ASSERT_EQ(got.model_details.size(), 1u);
  EXPECT_EQ(to_json_text(got.model_details[0]),
            R"({"id":")" + qwen +
                R"(","name":"Qwen-Image-Edit 2509","execution":{"kind":"qwen_image_edit_2509_v1",)"
                R"("diffusionModel":"edit/qwen_image_edit_2509_fp8_e4m3fn.safetensors",)"
                R"("textEncoder":"qwen_2.5_vl_7b_fp8_scaled.safetensors",)"
                R"("vae":"qwen_image_vae.safetensors"}})");
  ASSERT_EQ(got.model_issues.size(), 1u);
  EXPECT_EQ(got.model_issues[0].name, "Wan 2.2 TI2V 5B");
  // File gaps come first, with interchangeable files joined by " / " into one entry, then the
  // loader type, then the absent node classes. The diffusion model is not named because the loader
  // offers it, and neither is KSampler, which the catalogue has.
  EXPECT_EQ(got.model_issues[0].missing,
            (std::vector<std::string>{
                "umt5_xxl_fp8_e4m3fn_scaled.safetensors / umt5_xxl_fp16.safetensors",
                "wan2.2_vae.safetensors", "CLIPLoader: wan", "ModelSamplingSD3",
                "Wan22ImageToVideoLatent", "CLIPTextEncode", "CreateVideo", "SaveVideo"}));

  // Only the climbing name offers the Wan model: nothing of it is reported.
  catalog["UNETLoader"] =
      loader({{"unet_name", bj::array{bj::array{"../up/wan2.2_ti2v_5B_fp16.safetensors"}}}});
  serve(Routes{{"/system_stats", json_model_reply(200, R"({"system":{}})")},
               {"/object_info/CheckpointLoaderSimple", json_model_reply(200, checkpoints)},
               {"/object_info", json_model_reply(200, bj::serialize(catalog))}});
  const LocalServiceInspection climbing =
      inspect_local_model_service({"comfyui", base(), std::nullopt});
  // Replacing the choices also removed the Qwen diffusion model, while its text encoder and VAE
  // are still offered. No issue appears for it either: without its diffusion model a known model
  // is passed over instead of being reported as incomplete.
  EXPECT_TRUE(climbing.model_details.empty());
  EXPECT_TRUE(climbing.model_issues.empty());
  EXPECT_EQ(climbing.models, (std::vector<std::string>{"sdxl.safetensors"}));
}

}  // namespace
}  // namespace nuvra::commands::diagnostics
