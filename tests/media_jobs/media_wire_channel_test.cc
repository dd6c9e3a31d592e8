// Image jobs of head-less nuvra_desktop against loopback providers that speak each wire family
// (the managed gateway too, at a loopback cloud origin): what the provider received (path,
// headers, body) and the job the answer made; each failing answer (error statuses, a connection
// nobody accepts, an unreadable 2xx) stored with its text and reason code; a stream answer
// written in many small pieces; an unlabelled JPEG kept as such; a content-generation video task
// submitted, polled, fetched and cancelled; a video reference forwarded or refused by route; the
// pictures of video jobs on a loopback ComfyUI wired into their recipes' graphs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/fake_comfyui_test_server.h"
#include "commands/cloud_account/cloud_account.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/test_ports.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::FakeModelReply;
using testing::FakeModelServer;

// A real 8x8 PNG: the delivered file is checked as an image.
const std::string& png_bytes() {
  static const std::string bytes = [] {
    image_codec::RgbaImage image{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 0xff)};
    auto encoded = image_codec::encode_png(image);
    return std::string(encoded->begin(), encoded->end());
  }();
  return bytes;
}

FakeModelReply json_reply(int status, std::string body) {
  return testing::json_model_reply(status, std::move(body));
}

struct StoredJob {
  std::string status;
  std::string error;
  bj::value metadata;
};

class MediaWireChannelTest : public testing::DesktopChannelTest {
 protected:
  MediaWireChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    workspace_ = temp_path() / "workspace";
    fs::create_directories(workspace_);
  }
  // Provider entries by id, each given its base URL and key.
  void configure(std::vector<std::pair<std::string, bj::object>> entries) {
    bj::object providers;
    for (auto& [id, entry] : entries) {
      entry["apiKey"] = "sk-wire-test-key";
      providers[id] = std::move(entry);
    }
    const bj::value document{{"models", {{"providers", std::move(providers)}}}};
    testing::write_file(
        storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
        bj::serialize(document));
  }
  bj::value request(std::string_view provider, std::string_view model) {
    return bj::object{{"input",
                       {{"capabilityId", "image.generate"},
                        {"profileId", "text-to-image"},
                        {"prompt", "a lighthouse at dusk"},
                        {"cwd", workspace_.string()},
                        {"selection", {{"providerId", provider}, {"modelId", model}}}}}};
  }
  // The newest job.
  StoredJob last_job() {
    StoredJob out;
    auto db = storage::open_app_database();
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return out;
    auto st = db->prepare(
        "SELECT status, error_message, metadata_json FROM media_jobs "
        "ORDER BY created_at DESC, rowid DESC LIMIT 1");
    EXPECT_TRUE(st) << st.error().text();
    if (!st) return out;
    auto row = st->step();
    EXPECT_TRUE(row && *row == storage::StepResult::kRow);
    if (!row || *row != storage::StepResult::kRow) return out;
    out.status = st->column_text(0);
    out.error = st->column_is_null(1) ? "" : st->column_text(1);
    out.metadata = bj::parse(st->column_text(2));
    return out;
  }
  fs::path workspace_;
};

TEST_F(MediaWireChannelTest, EachImageFamilyGetsItsDocumentedRequestAndTheJobKeepsTheImage) {
  const std::string b64 = base64_encode(png_bytes());
  struct Case {
    std::string provider;
    bj::object entry;
    std::string model;
    std::string path;
    std::string auth_header;
    bj::value body;
    FakeModelReply reply;
  };
  std::vector<Case> cases;
  cases.push_back({"openai-image",
                   {{"models", bj::array{{{"id", "gpt-image-1"}}}}},
                   "gpt-image-1",
                   "/v1/images/generations",
                   "authorization",
                   {{"model", "gpt-image-1"},
                    {"prompt", "a lighthouse at dusk"},
                    {"size", "1024x1024"},
                    {"n", 1},
                    {"response_format", "b64_json"}},
                   json_reply(200, R"({"created":1,"data":[{"b64_json":")" + b64 + R"("}]})")});
  cases.push_back(
      {"my-banana",
       {{"models", bj::array{{{"id", "flash-image"}}}}},
       "flash-image",
       "/v1/models/flash-image:generateContent",
       "authorization",
       {{"contents",
         bj::array{{{"role", "user"}, {"parts", bj::array{{{"text", "a lighthouse at dusk"}}}}}}},
        {"generationConfig", {{"responseModalities", bj::array{"TEXT", "IMAGE"}}}}},
       json_reply(200, R"({"candidates":[{"content":{"parts":[{"text":"here"},{"inlineData":)"
                       R"({"mimeType":"image/png","data":")" +
                           b64 + R"("}}]}}]})")});
  cases.push_back(
      {"resp-image",
       {{"api", "openai-responses"}, {"models", bj::array{{{"id", "gpt-image-1"}}}}},
       "gpt-image-1",
       "/v1/responses",
       "authorization",
       {{"model", "gpt-image-1"},
        {"input", bj::array{{{"role", "user"},
                             {"content", bj::array{{{"type", "input_text"},
                                                    {"text", "a lighthouse at dusk"}}}}}}},
        {"tools", bj::array{{{"type", "image_generation"}, {"size", "1024x1024"}}}},
        {"store", false}},
       json_reply(200, R"({"id":"resp_1","status":"completed","output":[)"
                       R"({"type":"image_generation_call","result":")" +
                           b64 + R"("}]})")});
  cases.push_back(
      {"gateway-image",
       {{"api", "third-party-image-gateway"}, {"models", bj::array{{{"id", "flux-pro"}}}}},
       "flux-pro",
       "/v1/generate",
       "authorization",
       {{"model", "flux-pro"}, {"prompt", "a lighthouse at dusk"}, {"size", "1024x1024"}},
       json_reply(200, R"({"status":"completed","image_base64":")" + b64 + R"("})")});
  std::vector<std::unique_ptr<FakeModelServer>> servers;
  std::vector<std::pair<std::string, bj::object>> entries;
  for (Case& c : cases) {
    servers.push_back(std::make_unique<FakeModelServer>());
    servers.back()->push(c.reply);
    c.entry["baseUrl"] = servers.back()->base_url();
    entries.emplace_back(c.provider, c.entry);
  }
  configure(entries);
  start_desktop();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.provider);
    const bj::value record = ok("generate_media_artifact_v2", request(c.provider, c.model));
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record.at("status"), "ready") << bj::serialize(record);
    const auto requests = servers[i]->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, c.path);
    EXPECT_EQ(requests[0].header(c.auth_header), "Bearer sk-wire-test-key");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(bj::parse(requests[0].body), c.body) << requests[0].body;
    EXPECT_EQ(last_job().status, "ready");
    // The delivered file holds the provider's bytes.
    const fs::path file(std::string(record.at("storage").at("absolutePath").as_string()));
    EXPECT_EQ(testing::read_file(file), png_bytes());
    EXPECT_EQ(record.at("storage").at("mimeType"), "image/png");
  }
}

// The flat media request and the quick-entry image both reach the same image provider: the
// quick entry trims its prompt, asks for a text-to-image job and wraps the record it gets back.
TEST_F(MediaWireChannelTest, TheFlatRequestAndTheQuickEntryImageReachTheProvider) {
  const std::string b64 = base64_encode(png_bytes());
  FakeModelServer server;
  for (int i = 0; i < 2; ++i) {
    server.push(json_reply(200, R"({"created":1,"data":[{"b64_json":")" + b64 + R"("}]})"));
  }
  configure({{"openai-image",
              {{"baseUrl", server.base_url()}, {"models", bj::array{{{"id", "gpt-image-1"}}}}}}});
  start_desktop();
  const bj::object flat{{"capabilityId", "image.generate"},
                        {"prompt", "a lighthouse at dusk"},
                        {"cwd", workspace_.string()},
                        {"providerId", "openai-image"},
                        {"modelId", "gpt-image-1"},
                        {"unknownKey", true}};
  // The reader takes whole non-negative durations only; the rest is refused before any job.
  for (const bj::value& bad : {bj::value(-1), bj::value(1.5)}) {
    bj::object in = flat;
    in["durationSeconds"] = bad;
    EXPECT_EQ(refused("generate_media_artifact", bj::object{{"input", in}})
                  .find("invalid args `input` for command `generate_media_artifact`"),
              0u)
        << bad;
  }
  // Any unsigned 64-bit seed is read; the service then holds it to the safe integers.
  bj::object seeded = flat;
  seeded["seed"] = std::uint64_t{18446744073709551615ull};
  EXPECT_EQ(refused("generate_media_artifact", bj::object{{"input", seeded}}),
            "图片 Seed 超出安全整数范围");
  seeded["seed"] = 7;
  const bj::value record = ok("generate_media_artifact", bj::object{{"input", seeded}});
  EXPECT_EQ(record.at("status"), "ready") << bj::serialize(record);

  const bj::value quick = ok(
      "quick_entry_generate_image",
      bj::object{{"input", bj::object{{"prompt", "  a red kite \n"},
                                      {"providerId", "openai-image"},
                                      {"modelId", "gpt-image-1"}}}});
  ASSERT_TRUE(quick.is_object()) << bj::serialize(quick);
  std::vector<std::string> keys;
  for (const auto& m : quick.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "artifact", "mediaArtifact",
                                            "inlineResult", "approval", "wakeIntent"}));
  EXPECT_EQ(quick.at("status"), "accepted");
  EXPECT_EQ(quick.at("message"), "image_generated");
  EXPECT_EQ(quick.at("mediaArtifact").at("status"), "ready");
  EXPECT_EQ(quick.at("inlineResult").at("kind"), "image_asset") << bj::serialize(quick);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(bj::parse(requests[1].body).at("prompt"), "a red kite");
  EXPECT_EQ(last_job().metadata.at("mediaRequest").at("mode"), "text-to-image")
      << bj::serialize(last_job().metadata);
}

TEST_F(MediaWireChannelTest, TheManagedGatewayGetsItsImageRequestWithTheJobAsClientRequestId) {
  const std::string b64 = base64_encode(png_bytes());
  FakeModelServer server;
  server.push(json_reply(
      200, R"({"id":"img_1","status":"completed","data":[{"b64_json":")" + b64 + R"("}]})"));
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  env_.set("NUVRA_CLOUD_ORIGIN", origin);
  configure(
      {{"velkora",
        {{"baseUrl", origin + "/api/cloud/v1"}, {"models", bj::array{{{"id", "gpt-image-1"}}}}}}});
  start_desktop();
  bj::value in = request("velkora", "gpt-image-1");
  in.at("input").as_object()["output"] = {{"aspectRatio", "16:9"}, {"quality", "high"}};
  const bj::value record = ok("generate_media_artifact_v2", in);
  ASSERT_EQ(record.at("status"), "ready") << bj::serialize(record);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/cloud/v1/images/generations");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-wire-test-key");
  // Receipt-capable: the job's id lets the gateway answer for a lost submission later.
  EXPECT_EQ(requests[0].header("x-client-request-id"),
            std::string(record.at("metadata").at("mediaJobId").as_string()));
  EXPECT_EQ(bj::parse(requests[0].body),
            bj::parse(R"({"model":"gpt-image-1","prompt":"a lighthouse at dusk\n\n)"
                      R"(Quality target: high.","n":1,)"
                      R"("aspect_ratio":"16:9","quality":"high","response_format":"b64_json"})"));
  const fs::path file(std::string(record.at("storage").at("absolutePath").as_string()));
  EXPECT_EQ(testing::read_file(file), png_bytes());
}

// The managed gateway refusing the credential of a signed-in account: the account's gateway
// credential is renewed once (its model list fetched again) and the same provider and model,
// looked up afresh in the configuration, are asked once more; a renewal that fails ends the job
// with its text, without another call.
TEST_F(MediaWireChannelTest, AManagedGatewayRefusalRenewsTheCredentialAndAsksTheSameRouteAgain) {
  const std::string b64 = base64_encode(png_bytes());
  FakeModelServer server;
  std::atomic<int> catalog_status{200};
  std::atomic<int> image_posts{0};
  server.respond_with([&](const testing::RecordedModelRequest& r) {
    if (r.method == "GET" && r.target == "/api/cloud/v1/models") {
      return json_reply(catalog_status.load(), R"({"data":[{"id":"gpt-image-1"}]})");
    }
    if (r.method == "POST" && r.target == "/api/cloud/v1/images/generations") {
      if (++image_posts % 2 == 1) return json_reply(401, R"({"error":{"message":"expired"}})");
      return json_reply(200, R"({"id":"img_2","status":"completed","data":[{"b64_json":")" +
                                 b64 + R"("}]})");
    }
    return json_reply(404, "{}");
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  env_.set("NUVRA_CLOUD_ORIGIN", origin);
  namespace ca = commands::cloud_account;
  ca::CloudAccountSettings account;
  account.verified = true;
  account.account_id = "acc-media";
  account.device_id = "dev_media";
  account.cloud_base_url = origin;
  account.portal_base_url = origin;
  // A browser sign-in on the cloud's own gateway, whose token is the device key.
  const std::string device_key = std::string(cloud_device_api_key_prefix()) + "_media_0001";
  const std::string access_expiry = format_rfc3339(now() + std::chrono::hours(1));
  account.api_key = device_key;
  account.device_session = ca::records::CloudDeviceSession{
      std::string(cloud_device_refresh_token_prefix()) + "_media_0001", access_expiry,
      format_rfc3339(now() + std::chrono::hours(24 * 30)), std::nullopt};
  account.has_gateway = true;
  account.gateway_base_url = origin + "/api/cloud/v1";
  account.gateway_token = device_key;
  account.gateway_expires_at = access_expiry;
  // Stored as a sign-in of this version stores it: the document, its marker and the vault.
  ASSERT_TRUE(ca::save_cloud_account_with_credentials(account));
  configure(
      {{"velkora",
        {{"baseUrl", origin + "/api/cloud/v1"}, {"models", bj::array{{{"id", "gpt-image-1"}}}}}}});
  start_desktop();

  const auto calls_to = [&](std::string_view target) {
    const auto requests = server.requests();
    return static_cast<std::size_t>(std::ranges::count(requests, target,
                                                       &testing::RecordedModelRequest::target));
  };
  // Renewed: a 401, the model list, then the same route answers with the image.
  const bj::value record = ok("generate_media_artifact_v2", request("velkora", "gpt-image-1"));
  ASSERT_EQ(record.at("status"), "ready") << bj::serialize(record);
  std::vector<std::string> order;
  for (const auto& r : server.requests()) order.push_back(r.method + " " + r.target);
  EXPECT_EQ(order, (std::vector<std::string>{"POST /api/cloud/v1/images/generations",
                                             "GET /api/cloud/v1/models",
                                             "POST /api/cloud/v1/images/generations"}));
  EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer " + device_key);
  StoredJob job = last_job();
  EXPECT_EQ(job.status, "ready");
  const bj::array& attempts = job.metadata.at("mediaProviderFailover").at("attempts").as_array();
  ASSERT_EQ(attempts.size(), 2u) << bj::serialize(job.metadata);
  EXPECT_EQ(attempts[0].at("httpStatus"), 401) << bj::serialize(attempts[0]);
  EXPECT_EQ(attempts[0].at("providerId"), "velkora");
  EXPECT_EQ(attempts[1].at("providerId"), "velkora");
  EXPECT_EQ(attempts[1].at("modelId"), "gpt-image-1");
  const fs::path file(std::string(record.at("storage").at("absolutePath").as_string()));
  EXPECT_EQ(testing::read_file(file), png_bytes());

  // The model list refused: no second call, and the job says the renewal failed.
  catalog_status = 503;
  const std::size_t posts = calls_to("/api/cloud/v1/images/generations");
  const std::string error = refused("generate_media_artifact_v2", request("velkora", "gpt-image-1"));
  EXPECT_EQ(calls_to("/api/cloud/v1/images/generations"), posts + 1);
  job = last_job();
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.error, error);
  EXPECT_NE(error.find("Nuvra Cloud 设备凭证刷新失败: cloud_model_catalog_http_503"),
            std::string::npos)
      << error;
  EXPECT_EQ(job.metadata.at("rawProviderError"),
            "Nuvra Cloud 设备凭证刷新失败: cloud_model_catalog_http_503");
  EXPECT_EQ(job.metadata.at("httpStatus"), 401);
  EXPECT_EQ(job.metadata.at("mediaProviderFailover").at("attempts").as_array().size(), 1u);
}

// Options a provider has no field for reach it as sentences after the prompt, a reference
// picture it gets inline is announced, and a plain prompt stays exactly as typed.
TEST_F(MediaWireChannelTest, AnImageProviderGetsTheOptionsItHasNoFieldForInItsPrompt) {
  const std::string b64 = base64_encode(png_bytes());
  const std::string reference = (workspace_ / "ref.png").string();
  testing::write_file(reference, png_bytes());
  const FakeModelReply answer =
      json_reply(200, R"({"candidates":[{"content":{"parts":[{"inlineData":)"
                      R"({"mimeType":"image/png","data":")" +
                          b64 + R"("}}]}}]})");
  FakeModelServer server;
  server.push(answer);
  server.push(answer);
  configure({{"my-banana",
              {{"baseUrl", server.base_url()}, {"models", bj::array{{{"id", "flash-image"}}}}}}});
  start_desktop();
  bj::value dressed = request("my-banana", "flash-image");
  bj::object& in = dressed.at("input").as_object();
  in["prompt"] = "  a lighthouse at dusk  ";
  in["profileId"] = "image-to-image";
  in["negativePrompt"] = " blur ";
  in["output"] = {{"quality", "high"}};
  in["customizations"] = {
      {"stylePreset", " cinematic "},
      {"brandPalette",
       {{"id", "brand"}, {"colors", bj::array{"red", " #1A2B3C ", "#abcd", "#fff"}}}}};
  in["references"] =
      bj::array{{{"kind", "image"}, {"role", "reference_image"}, {"path", reference}}};
  const bj::value dressed_record = ok("generate_media_artifact_v2", dressed);
  ASSERT_EQ(dressed_record.at("status"), "ready") << bj::serialize(dressed_record);
  bj::value plain = request("my-banana", "flash-image");
  plain.at("input").as_object()["customizations"] = {{"stylePreset", "none"}};
  plain.at("input").as_object()["output"] = {{"quality", "standard"}};
  const bj::value plain_record = ok("generate_media_artifact_v2", plain);
  ASSERT_EQ(plain_record.at("status"), "ready") << bj::serialize(plain_record);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto parts_of = [](const std::string& body) {
    return bj::parse(body).at("contents").at(0).at("parts").as_array();
  };
  const bj::array dressed_parts = parts_of(requests[0].body);
  ASSERT_EQ(dressed_parts.size(), 2u) << requests[0].body;
  EXPECT_TRUE(dressed_parts[0].as_object().contains("inlineData"));
  EXPECT_EQ(dressed_parts[1].at("text"),
            "a lighthouse at dusk\n\nStyle preset: cinematic.\n\n"
            "Brand color palette: #1A2B3C, #fff.\n\nQuality target: high.\n\nAvoid: blur.\n\n"
            "Use the 1 attached reference image as visual source material.");
  EXPECT_EQ(parts_of(requests[1].body), (bj::array{{{"text", "a lighthouse at dusk"}}}));
}

// The requested aspect ratio is read as a pair of small numbers and written again: the job
// stores the ratio in its plain form, and a side of 0 or above 32 is no requested ratio.
TEST_F(MediaWireChannelTest, AnAspectRatioIsStoredInItsPlainForm) {
  const std::string b64 = base64_encode(png_bytes());
  const FakeModelReply answer =
      json_reply(200, R"({"candidates":[{"content":{"parts":[{"inlineData":)"
                      R"({"mimeType":"image/png","data":")" +
                          b64 + R"("}}]}}]})");
  FakeModelServer server;
  const struct {
    const char* asked;
    bj::value stored;
  } cases[] = {{"16.0:9", "16:9"}, {"40:9", nullptr}, {" 16 × 9 ", "16:9"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) server.push(answer);
  configure({{"my-banana",
              {{"baseUrl", server.base_url()}, {"models", bj::array{{{"id", "flash-image"}}}}}}});
  start_desktop();
  for (const auto& c : cases) {
    bj::value asked = request("my-banana", "flash-image");
    asked.at("input").as_object()["output"] = {{"aspectRatio", c.asked}};
    const bj::value record = ok("generate_media_artifact_v2", asked);
    ASSERT_EQ(record.at("status"), "ready") << bj::serialize(record);
    EXPECT_EQ(last_job().metadata.at("mediaRequest").at("requestedAspectRatio"), c.stored)
        << c.asked;
  }
}

TEST_F(MediaWireChannelTest, AnUnlabelledJpegIsKeptAsTheJpegItIs) {
  image_codec::RgbImage picture{8, 8, std::vector<std::uint8_t>(8 * 8 * 3, 0x60)};
  const std::string jpeg = image_codec::encode_jpeg_rgb(picture, 90).value();
  FakeModelServer server;
  // Bare base64, no type named anywhere in the answer.
  server.push(json_reply(200, R"({"data":[{"b64_json":")" + base64_encode(jpeg) + R"("}]})"));
  configure({{"openai-image",
              {{"baseUrl", server.base_url()}, {"models", bj::array{{{"id", "gpt-image-1"}}}}}}});
  start_desktop();
  const bj::value record = ok("generate_media_artifact_v2", request("openai-image", "gpt-image-1"));
  ASSERT_EQ(record.at("status"), "ready") << bj::serialize(record);
  EXPECT_EQ(record.at("storage").at("mimeType"), "image/jpeg");
  const fs::path file(std::string(record.at("storage").at("absolutePath").as_string()));
  EXPECT_EQ(file.extension(), ".jpg");
  EXPECT_EQ(testing::read_file(file), jpeg);
}

TEST_F(MediaWireChannelTest, AStreamedAnswerInManySmallPiecesIsReadWhole) {
  const std::string b64 = base64_encode(png_bytes());
  const std::string stream =
      FakeModelServer::sse(R"({"type":"response.created","response":{"id":"resp_9"}})") +
      FakeModelServer::sse(R"({"type":"response.output_item.done","item":)"
                           R"({"type":"image_generation_call","id":"ig_1","result":")" +
                           b64 + R"("}})") +
      FakeModelServer::sse(R"({"type":"response.completed","response":{"id":"resp_9",)"
                           R"("status":"completed","usage":{"input_tokens":7}}})");
  FakeModelReply reply;
  reply.content_type = "text/event-stream";
  for (std::size_t at = 0; at < stream.size(); at += 7)
    reply.pieces.push_back(stream.substr(at, 7));
  reply.pace = std::chrono::milliseconds(1);
  FakeModelServer server;
  server.push(reply);
  bj::object entry{{"api", "openai-responses"},
                   {"baseUrl", server.base_url()},
                   {"models", bj::array{{{"id", "gpt-image-1"}}}}};
  configure({{"resp-image", entry}});
  start_desktop();
  const bj::value record = ok("generate_media_artifact_v2", request("resp-image", "gpt-image-1"));
  ASSERT_EQ(record.at("status"), "ready") << bj::serialize(record);
  const fs::path file(std::string(record.at("storage").at("absolutePath").as_string()));
  EXPECT_EQ(testing::read_file(file), png_bytes());
  const StoredJob job = last_job();
  const bj::value& receipt = job.metadata.at("providerResponse");
  EXPECT_EQ(receipt.at("id"), "resp_9");
  EXPECT_EQ(receipt.at("status"), "completed");
  EXPECT_EQ(receipt.at("usage").at("inputTokens"), 7);
}

TEST_F(MediaWireChannelTest, EachFailingAnswerIsStoredWithItsTextAndReasonCode) {
  FakeModelServer server;
  const std::uint16_t closed = testing::free_loopback_port();
  configure({{"openai-image",
              {{"baseUrl", server.base_url()}, {"models", bj::array{{{"id", "gpt-image-1"}}}}}},
             {"closed-image",
              {{"api", "openai-image-generations"},
               {"baseUrl", "http://127.0.0.1:" + std::to_string(closed) + "/v1"},
               {"models", bj::array{{{"id", "gpt-image-1"}}}}}}});
  start_desktop();
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    std::string code;
    // Empty: "媒体生成请求失败: HTTP {status} - {body}".
    std::string raw;
  } cases[] = {
      {400, "application/json", R"({"error":{"message":"size is not supported"}})",
       "provider_route_unavailable", ""},
      {400, "application/json", R"({"error":{"message":"request schema mismatch"}})",
       "provider_schema_invalid", ""},
      {401, "application/json", R"({"error":{"message":"invalid api key"}})",
       "provider_token_expired", ""},
      {402, "application/json", R"({"error":{"message":"payment required"}})",
       "provider_quota_exhausted", ""},
      {404, "text/plain", "no such model", "provider_model_not_found", ""},
      {429, "application/json", R"({"error":{"message":"slow down"}})", "provider_rate_limited",
       ""},
      {503, "text/plain", "upstream busy, Authorization: Bearer sk-live-abcdefghijklmnopqrstuvwx",
       "provider_route_unavailable",
       "媒体生成请求失败: HTTP 503 - upstream busy, Authorization: Bearer [redacted-secret]"},
      {200, "text/plain", "this is not an answer", "provider_schema_invalid",
       "媒体生成服务返回了不兼容的成功响应（HTTP 200，text/plain）："
       "响应不是可解析的 JSON、SSE 或图片内容"},
      {200, "application/json", "   ", "provider_schema_invalid",
       "媒体生成服务返回了不兼容的成功响应（HTTP 200，application/json）："
       "响应体为空；此模型路由需要返回 JSON、SSE 或图片内容"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    FakeModelReply reply;
    reply.status = c.status;
    reply.content_type = c.content_type;
    reply.pieces = {c.body};
    server.push(reply);
    const std::string error =
        refused("generate_media_artifact_v2", request("openai-image", "gpt-image-1"));
    const StoredJob job = last_job();
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.error, error);
    EXPECT_EQ(error.find("sk-live"), std::string::npos) << error;
    const std::string raw =
        c.raw.empty() ? "媒体生成请求失败: HTTP " + std::to_string(c.status) + " - " + c.body
                      : c.raw;
    EXPECT_EQ(job.metadata.at("rawProviderError"), bj::value(raw));
    EXPECT_EQ(job.metadata.at("httpStatus"), c.status);
    const bj::array& attempts = job.metadata.at("mediaProviderFailover").at("attempts").as_array();
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts.back().at("reasonCode"), bj::value(c.code));
    EXPECT_EQ(attempts.back().at("httpStatus"), c.status);
  }
  // Nobody listens: no connection could be made, so nothing reached a provider.
  const std::string error =
      refused("generate_media_artifact_v2", request("closed-image", "gpt-image-1"));
  const StoredJob job = last_job();
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.error, error);
  EXPECT_TRUE(job.metadata.at("httpStatus").is_null());
  const bj::value& attempt =
      job.metadata.at("mediaProviderFailover").at("attempts").as_array().back();
  EXPECT_EQ(attempt.at("reasonCode"), "provider_connection_failed");
  EXPECT_EQ(job.metadata.at("rawProviderError"),
            "媒体请求传输失败（phase=submit, timeout=false, connect=true, body=false, "
            "io=None）；请先核对任务与用量记录。");
}

// Each route gets the inputs in its provider's form before it is called: a local picture has no
// controlled URL that a Grok Imagine model behind the managed gateway could take, so the route
// fails without a call and the job says why.
TEST_F(MediaWireChannelTest, AnInputTheRouteCannotTakeFailsTheAttemptWithoutACall) {
  const std::string reference = (workspace_ / "ref.png").string();
  testing::write_file(reference, png_bytes());
  FakeModelServer server;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  env_.set("NUVRA_CLOUD_ORIGIN", origin);
  configure({{"velkora",
              {{"baseUrl", origin + "/api/cloud/v1"},
               {"models", bj::array{{{"id", "grok-imagine-image"}}}}}}});
  start_desktop();
  bj::value in = request("velkora", "grok-imagine-image");
  in.at("input").as_object()["profileId"] = "image-to-image";
  in.at("input").as_object()["references"] =
      bj::array{{{"kind", "image"}, {"role", "reference_image"}, {"path", reference}}};
  const std::string error = refused("generate_media_artifact_v2", in);
  EXPECT_TRUE(server.requests().empty());
  const StoredJob job = last_job();
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.error, error);
  const bj::array& attempts = job.metadata.at("mediaProviderFailover").at("attempts").as_array();
  ASSERT_EQ(attempts.size(), 1u) << bj::serialize(job.metadata);
  EXPECT_EQ(attempts[0].at("reasonCode"), "video_reference_projection_unavailable");
  EXPECT_NE(bj::serialize(attempts[0]).find("本地图片没有来源任务"), std::string::npos)
      << bj::serialize(attempts[0]);
}

TEST_F(MediaWireChannelTest, AContentGenerationTaskIsPolledFetchedAndCancelled) {
  const std::string mp4 = std::string(
                              "\0\0\0\x18"
                              "ftypisom",
                              12) +
                          std::string(4096, 'v');
  FakeModelServer server;
  int created = 0;
  server.respond_with([&](const testing::RecordedModelRequest& r) {
    if (r.method == "POST") return json_reply(200, fmt::format(R"({{"id":"cgt-{}"}})", ++created));
    if (r.method == "DELETE") return json_reply(200, "{}");
    if (r.target == "/v1/files/clip.mp4") {
      FakeModelReply file;
      file.content_type = "video/mp4";
      file.pieces = {mp4};
      return file;
    }
    if (r.target.ends_with("/cgt-2"))
      return json_reply(200, R"({"id":"cgt-2","status":"cancelled"})");
    return json_reply(200, R"({"id":"cgt-1","status":"succeeded","content":{"video_url":")" +
                               server.base_url() + R"(/files/clip.mp4"}})");
  });
  configure({{"ark-video",
              {{"api", "volcengine-content-generation"},
               {"baseUrl", server.base_url()},
               {"models", bj::array{{{"id", "seedance-1-pro"}}}}}}});
  start_desktop();
  const auto video = [&] {
    return bj::object{
        {"input",
         {{"capabilityId", "video.generate"},
          {"profileId", "text-to-video"},
          {"prompt", "waves at night"},
          {"cwd", workspace_.string()},
          {"selection", {{"providerId", "ark-video"}, {"modelId", "seedance-1-pro"}}}}}};
  };
  const bj::value record = ok("generate_media_artifact_v2", video());
  ASSERT_EQ(record.at("status"), "pending") << bj::serialize(record);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/contents/generations/tasks");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-wire-test-key");
  EXPECT_EQ(
      bj::parse(requests[0].body),
      bj::parse(R"({"model":"seedance-1-pro","content":[{"type":"text","text":"waves at night"}],)"
                R"("resolution":"720p","ratio":"16:9","duration":5})"));
  const std::string job_id(record.at("metadata").at("mediaJobId").as_string());
  const bj::value ready = ok("poll_media_job", bj::object{{"jobId", job_id}});
  ASSERT_EQ(ready.at("status"), "ready") << bj::serialize(ready);
  EXPECT_EQ(ready.at("remoteId"), "cgt-1");
  requests = server.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/v1/contents/generations/tasks/cgt-1");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-wire-test-key");
  const fs::path file(std::string(ready.at("storageJson").at("absolutePath").as_string()));
  EXPECT_EQ(testing::read_file(file), mp4);
  EXPECT_EQ(ready.at("storageJson").at("mimeType"), "video/mp4");

  // A second task cancelled at the provider: DELETE of the task.
  const bj::value second = ok("generate_media_artifact_v2", video());
  const std::string second_id(second.at("metadata").at("mediaJobId").as_string());
  const bj::value cancelled = ok("cancel_media_job", bj::object{{"jobId", second_id}});
  EXPECT_EQ(cancelled.at("status"), "failed") << bj::serialize(cancelled);
  // The worker may poll meanwhile: the DELETE of the task is looked for, not counted.
  requests = server.requests();
  const auto deleted = std::find_if(requests.begin(), requests.end(),
                                    [](const auto& r) { return r.method == "DELETE"; });
  ASSERT_NE(deleted, requests.end());
  EXPECT_EQ(deleted->target, "/v1/contents/generations/tasks/cgt-2");
  EXPECT_EQ(deleted->header("authorization"), "Bearer sk-wire-test-key");
  // The task's own state then confirms the cancel.
  const bj::value& remote = cancelled.at("metadataJson").at("remoteCancel");
  EXPECT_EQ(remote.at("attempted"), true);
  EXPECT_EQ(remote.at("confirmed"), true) << bj::serialize(remote);
}

// A video reference, by URL or as a local MP4, reaches a route that forwards it and is kept in
// the job's request; a route that cannot forward it is refused before any row is written.
TEST_F(MediaWireChannelTest, AVideoReferenceGoesOnlyToARouteThatForwardsIt) {
  const fs::path clip = workspace_ / "clip.mp4";
  const std::string mp4 = std::string(
                              "\0\0\0\x18"
                              "ftypisom",
                              12) +
                          std::string(64, 'v');
  testing::write_file(clip, mp4);
  FakeModelServer ark;
  ark.respond_with([&](const testing::RecordedModelRequest&) {
    return json_reply(200, R"({"id":"cgt-1","status":"running"})");
  });
  FakeModelServer plain;
  configure({{"ark-video",
              {{"api", "volcengine-content-generation"},
               {"baseUrl", ark.base_url()},
               {"models", bj::array{{{"id", "seedance-1-pro"}}}}}},
             {"plain-video",
              {{"baseUrl", plain.base_url()},
               {"models", bj::array{{{"id", "clip-1"}, {"output", bj::array{"video"}}}}}}}});
  start_desktop();
  struct Case {
    bj::object reference;
    std::string uri;          // what the provider gets
    bj::value stored_source;  // what the job records
    std::string source_type;
  };
  const Case cases[] = {
      {{{"kind", "video"},
        {"role", "reference_video"},
        {"url", "https://cdn.example.test/ref.mp4"}},
       "https://cdn.example.test/ref.mp4",
       "https://cdn.example.test/ref.mp4",
       "url"},
      {{{"kind", "video"}, {"role", "reference_video"}, {"path", clip.string()}},
       "data:video/mp4;base64," + base64_encode(mp4),
       bj::value(fs::canonical(clip).string()),
       "path"},
  };
  auto request = [&](std::string_view provider, std::string_view model, const Case& c) {
    return bj::object{{"input",
                       {{"capabilityId", "video.generate"},
                        {"profileId", "reference-video"},
                        {"prompt", "the same move"},
                        {"cwd", workspace_.string()},
                        {"selection", {{"providerId", provider}, {"modelId", model}}},
                        {"references", bj::array{c.reference}}}}};
  };
  auto rows = [] {
    auto db = storage::open_app_database();
    auto st = db->prepare("SELECT COUNT(*) FROM media_jobs");
    EXPECT_TRUE(st && st->step());
    return st->column_int64(0);
  };
  for (const Case& c : cases) {
    const std::int64_t before = rows();
    EXPECT_EQ(refused("generate_media_artifact_v2", request("plain-video", "clip-1", c)),
              "The selected video adapter does not support video references. Select a supported "
              "H3 or native Seedance route.")
        << c.uri.substr(0, 40);
    EXPECT_EQ(rows(), before);
    EXPECT_TRUE(plain.requests().empty());

    // The worker may poll meanwhile: only the submissions are counted.
    auto submissions = [&] {
      std::vector<testing::RecordedModelRequest> out;
      for (auto& r : ark.requests()) {
        if (r.method == "POST") out.push_back(std::move(r));
      }
      return out;
    };
    const std::size_t sent = submissions().size();
    const bj::value record =
        ok("generate_media_artifact_v2", request("ark-video", "seedance-1-pro", c));
    ASSERT_EQ(record.at("status"), "pending") << bj::serialize(record);
    const auto requests = submissions();
    ASSERT_EQ(requests.size(), sent + 1);
    const bj::value body = bj::parse(requests.back().body);
    EXPECT_EQ(body.at("content").at(1), (bj::object{{"type", "video_url"},
                                                    {"video_url", {{"url", c.uri}}},
                                                    {"role", "reference_video"}}));
    const StoredJob job = last_job();
    const bj::value& media_request = job.metadata.at("mediaRequest");
    EXPECT_EQ(media_request.at("mediaAssetCount"), 1);
    const bj::value& asset = media_request.at("mediaAssets").at(0);
    EXPECT_EQ(asset.at("kind"), "video");
    EXPECT_EQ(asset.at("role"), "reference_video");
    EXPECT_EQ(asset.at("source"), c.stored_source);
    EXPECT_EQ(asset.at("sourceType"), bj::value(c.source_type));
  }
}

// A picture given to a video job on a local ComfyUI is wired into its recipe's own graph: the
// reference-to-video node takes it as the subject's reference, and the first-frame recipes as
// their first frame. None of them gets the image-to-image rewrite of a checkpoint graph.
TEST_F(MediaWireChannelTest, APictureOfAComfyUiVideoJobGoesIntoItsRecipesGraph) {
  const fs::path clip = workspace_ / "reference.mp4";
  platform::SpawnRequest make_clip{
      .program = "ffmpeg",
      .args = {"-nostdin", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
               "testsrc=size=320x180:rate=30:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
               clip.string()}};
  auto made = platform::run_captured(make_clip, std::chrono::seconds(60));
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().message);
  const fs::path picture = workspace_ / "subject.png";
  testing::write_file(picture, png_bytes());

  commands::capability_runtime::comfyui::testing::FakeComfyUi comfyui;
  comfyui.keep_pending(true);
  const std::string r2v = "minimax-h3-r2v:minimax_h3_ref2va_pruned_int8_convrot.safetensors";
  const std::string t2v = "minimax-h3-t2v:minimax_h3_fl2va_pruned_int8_convrot.safetensors";
  const std::string wan = "wan2.2-ti2v-5b:wan2.2_ti2v_5B_fp16.safetensors";
  const bj::object h3_files{{"textEncoder", "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors"},
                            {"vae", "minimax_h3_video_vae_int8_convrot.safetensors"},
                            {"audioVae", "minimax_h3_audio_vae_fp32.safetensors"}};
  bj::object r2v_spec = h3_files;
  r2v_spec["kind"] = "minimax_h3_r2v_v1";
  r2v_spec["diffusionModel"] = "minimax_h3_ref2va_pruned_int8_convrot.safetensors";
  bj::object t2v_spec = h3_files;
  t2v_spec["kind"] = "minimax_h3_t2v_v1";
  t2v_spec["diffusionModel"] = "minimax_h3_fl2va_pruned_int8_convrot.safetensors";
  const bj::object wan_spec{{"kind", "wan22_ti2v_5b_v1"},
                            {"diffusionModel", "wan2.2_ti2v_5B_fp16.safetensors"},
                            {"textEncoder", "umt5_xxl_fp8_e4m3fn_scaled.safetensors"},
                            {"vae", "wan2.2_vae.safetensors"}};
  configure(
      {{"comfyui",
        {{"baseUrl", comfyui.base_url()},
         {"models", bj::array{{{"id", r2v}, {"name", "H3 R2V"}},
                              {{"id", t2v}, {"name", "H3"}},
                              {{"id", wan}, {"name", "Wan"}}}},
         {"media",
          {{"video", {{"modelSpecs", {{r2v, r2v_spec}, {t2v, t2v_spec}, {wan, wan_spec}}}}}}}}}});
  start_desktop();

  const bj::object reference_video{
      {"kind", "video"}, {"role", "reference_video"}, {"path", clip.string()}};
  const bj::object reference_picture{
      {"kind", "image"}, {"role", "reference_image"}, {"path", picture.string()}};
  const bj::object first_frame{
      {"kind", "image"}, {"role", "first_frame"}, {"path", picture.string()}};
  struct Case {
    std::string profile;
    std::string model;
    bj::array references;
    // The node inputs the picture (and the clip) must reach, each a link.
    std::vector<std::pair<std::string, std::string>> links;  // "<node>.<input>", link text
    std::vector<std::string> upload_prefixes;
  };
  const Case cases[] = {
      {"reference-to-video",
       r2v,
       {reference_video, reference_picture},
       {{"5.ref_videos.ref_video_0", R"(["17",0])"}, {"5.ref_images.ref_image_0", R"(["18",0])"}},
       {"h3-video-ref-", "h3-image-ref-"}},
      {"reference-video",
       r2v,
       {reference_video, reference_picture},
       {{"5.ref_videos.ref_video_0", R"(["17",0])"}, {"5.ref_images.ref_image_0", R"(["18",0])"}},
       {"h3-video-ref-", "h3-image-ref-"}},
      {"character-reference-video",
       r2v,
       {reference_video, reference_picture},
       {{"5.ref_videos.ref_video_0", R"(["17",0])"}, {"5.ref_images.ref_image_0", R"(["18",0])"}},
       {"h3-video-ref-", "h3-image-ref-"}},
      {"image-to-video", t2v, {first_frame}, {{"5.first_frame", R"(["17",0])"}}, {"h3-"}},
      {"image-to-video", wan, {first_frame}, {{"5.start_image", R"(["13",0])"}}, {"h3-"}},
  };
  for (const Case& c : cases) {
    const std::size_t before = comfyui.prompts().size();
    const std::size_t uploads_before = comfyui.uploads().size();
    const bj::value record =
        ok("generate_media_artifact_v2",
           bj::object{{"input",
                       {{"capabilityId", "video.generate"},
                        {"profileId", c.profile},
                        {"prompt", "a chase like @video1 with @image1"},
                        {"cwd", workspace_.string()},
                        {"selection", {{"providerId", "comfyui"}, {"modelId", c.model}}},
                        {"references", c.references}}}});
    ASSERT_EQ(record.at("status"), "pending") << c.profile << ": " << bj::serialize(record) << "\n"
                                              << last_job().error;
    const std::vector<bj::value> prompts = comfyui.prompts();
    ASSERT_EQ(prompts.size(), before + 1) << c.profile;
    const bj::object& graph = prompts.back().at("prompt").as_object();
    for (const auto& [path, link] : c.links) {
      const std::size_t dot = path.find('.');
      const bj::value* node = graph.if_contains(path.substr(0, dot));
      ASSERT_TRUE(node) << c.profile << ": no node for " << path << "\n" << bj::serialize(graph);
      const bj::value* input = node->at("inputs").as_object().if_contains(path.substr(dot + 1));
      ASSERT_TRUE(input) << c.profile << ": " << path << "\n" << bj::serialize(graph);
      EXPECT_EQ(bj::serialize(*input), link) << c.profile << ": " << path;
    }
    // The prompt names the first reference video and picture by their canonical tags.
    if (c.model == r2v) {
      EXPECT_EQ(graph.at("5").at("inputs").at("prompt"), "a chase like <Video 1> with <Picture 1>")
          << c.profile;
    }
    // Every link names a node of the graph, and nothing was rewritten for image-to-image (no
    // encoded picture as the latent, no "Nuvra_img2img" output).
    for (const auto& [id, node] : graph) {
      EXPECT_NE(node.at("class_type"), "VAEEncode") << c.profile << " " << id;
      for (const auto& [name, value] : node.at("inputs").as_object()) {
        EXPECT_NE(value, "Nuvra_img2img") << c.profile << ": " << id << "." << name;
        if (value.is_array() && value.as_array().size() == 2 && value.as_array()[0].is_string()) {
          EXPECT_TRUE(graph.contains(value.as_array()[0].as_string()))
              << c.profile << ": " << id << "." << name << " links to a missing node";
        }
      }
    }
    const std::vector<std::string> uploads = comfyui.uploads();
    std::string named;
    for (const std::string& u : uploads) named += u + " ";
    ASSERT_EQ(uploads.size(), uploads_before + c.upload_prefixes.size())
        << c.profile << ": " << named;
    for (std::size_t i = 0; i < c.upload_prefixes.size(); ++i) {
      EXPECT_TRUE(uploads[uploads_before + i].starts_with(c.upload_prefixes[i]))
          << c.profile << ": " << uploads[uploads_before + i];
    }
  }
}

}  // namespace
}  // namespace nuvra
