/*
 * Exercises image generation from both ends: requests refused on their model or input alone, and
 * one full run against a fake model server. The full run needs its reply queued and the provider's
 * address written to the runtime config before the call, because the request goes out while the
 * call is running. No test passes its own sleep, so a job that needed a second poll would wait the
 * real five seconds.
 */
#include "commands/capability_runtime/image_generate_capability.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/execution_ledger/run_test_fixture.h"
#include "storage_plane/data_dir.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

class ImageGenerateCapability : public domain::execution_ledger::RunFixture {};

// The cases follow the order of the checks in the function, and comparing the exact message shows
// which check refused.
TEST_F(ImageGenerateCapability, RefusalsComeBeforeAnySubmission) {
  const bj::value model = bj::parse(R"({"providerId":"p","modelId":"m"})");
  // The case with prompt 5 pins down that a "prompt" of the wrong type is not replaced by the
  // task.
  struct Case {
    std::optional<bj::value> model;
    const char* input;
    const char* error;
  } cases[] = {
      {std::nullopt, R"({"prompt":"x"})", "image.generate requires a selected model"},
      {bj::parse(R"({"providerId":"p"})"), R"({"prompt":"x"})",
       "selected image model has no modelId"},
      {bj::parse(R"({"modelId":"m"})"), R"({"prompt":"x"})",
       "selected image model has no providerId"},
      {model, R"({"prompt":5,"task":"draw"})", "image.generate requires a prompt"},
      {model, R"({"prompt":"   "})", "image.generate requires a prompt"},
      {model, R"({})", "image.generate requires a prompt"},
  };
  for (const Case& c : cases) {
    auto out = run_image_generate_capability({}, c.model, bj::parse(c.input));
    ASSERT_FALSE(out) << c.input;
    EXPECT_EQ(out.error().text(), c.error) << c.input;
  }
}

TEST_F(ImageGenerateCapability, AnImageAnsweredInlineComesBackAsItsFile) {
  // Four pixels of four bytes make the 16 values.
  image_codec::RgbaImage pixel{2, 2, std::vector<std::uint8_t>(16, 200)};
  auto png = image_codec::encode_png(pixel);
  ASSERT_TRUE(png);
  const std::string bytes(png->begin(), png->end());
  FakeModelServer server;
  FakeModelReply reply;
  reply.content_type = "application/json";
  reply.pieces = {R"({"data":[{"b64_json":")" + base64_encode(bytes) + R"("}]})"};
  server.push(reply);
  // The provider key and model id here must match the ones passed to the call below.
  nuvra::testing::write_file(
      storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
      R"({"models":{"providers":{"openai-image":{"baseUrl":")" + server.base_url() +
          R"(","apiKey":"k","models":[{"id":"gpt-image-1"}]}}}})");
  // The task text stands in for a missing prompt.
  auto out = run_image_generate_capability(
      {}, bj::parse(R"({"providerId":"openai-image","modelId":"gpt-image-1"})"),
      bj::parse(R"({"task":" a red square "})"));
  ASSERT_TRUE(out) << out.error().text();
  // Stops the test before the index below if no request arrived.
  ASSERT_EQ(server.requests().size(), 1u);
  // The blanks around " a red square " are gone, so the prompt was trimmed before it was sent.
  EXPECT_EQ(bj::parse(server.requests()[0].body).at("prompt"), "a red square");
  const std::string path(out->output.at("artifactPath").as_string());
  // Equal bytes show that the image was stored as received, not encoded again.
  EXPECT_EQ(nuvra::testing::read_file(path), bytes);
  // The artifact id is not known beforehand, so the expected text is built from the id in the
  // output.
  EXPECT_EQ(out->output.at("text"),
            bj::value("Generated image artifact: " +
                      std::string(out->output.at("artifactId").as_string())));
  EXPECT_EQ(out->executor.at("executor"), "nuvra.media.image.generate");
  EXPECT_EQ(out->output.at("mediaArtifact").at("localPath"), bj::value(path));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
