// The media member of saved ComfyUI and Seedance providers.
#include "commands/config/provider_media_config.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;

// An empty name falls back to the id. It is read from m.id because the parameter has already been
// moved from.
ModelConfig media_model(std::string id, std::string name = "") {
  ModelConfig m;
  m.id = std::move(id);
  m.name = name.empty() ? m.id : std::move(name);
  return m;
}

// Gives the string "absent" when there is no media member, which keeps that case apart from an
// empty media object. config is taken by value, so a test can pass in an earlier member and see
// whether it was kept or replaced.
bj::value media_of(std::string_view provider, std::string_view api,
                   std::vector<ModelConfig> models, bj::object config = {}) {
  build_provider_media_config(config, provider, api, models);
  const bj::value* media = config.if_contains("media");
  return media ? *media : bj::value("absent");
}

TEST(ProviderMediaConfigTest, ComfyUiEntries) {
  // The image model is listed first here, but JSON objects compare equal whatever their key order,
  // so the test pins the members and values, not their sequence.
  EXPECT_EQ(media_of("comfyui", "openai-completions",
                     {media_model("sd_xl_base_1.0.safetensors"), media_model("wan2.2-ti2v-5b:w")}),
            bj::parse(R"({"image":{"api":"comfyui","modelId":"sd_xl_base_1.0.safetensors","endpoint":"prompt",)"
            R"("pollEndpoint":"history/{id}","pollMethod":"GET","cancelEndpoint":"queue",)"
            R"("cancelMethod":"POST"},"video":{"api":"comfyui","modelId":"wan2.2-ti2v-5b:w",)"
            R"("endpoint":"prompt","pollEndpoint":"history/{id}","pollMethod":"GET",)"
            R"("cancelEndpoint":"queue","cancelMethod":"POST","resolution":"720p","ratio":"16:9",)"
            R"("durationSeconds":5,"generateAudio":false}})"));
  // Finishing models make no entry; the old media member is replaced.
  EXPECT_EQ(media_of("ComfyUI ", "", {media_model("video-upscale:x.pth"), media_model("upscale:y.pth")},
                     bj::object{{"media", bj::object{{"old", 1}}}}),
            bj::value(bj::object()));
  // The id lacks the "wan2.2-ti2v-5b:" prefix, so the other set of video defaults applies: 480p, 4
  // seconds, with audio.
  const bj::value hailuo = media_of("comfyui", "", {media_model("minimax-h3-t2v:clip")});
  EXPECT_EQ(hailuo.at("video").at("resolution"), "480p");
  EXPECT_EQ(hailuo.at("video").at("durationSeconds"), 4);
  EXPECT_EQ(hailuo.at("video").at("generateAudio"), true);
  // With no image model in the list the key is left out, not set to null.
  EXPECT_FALSE(hailuo.as_object().contains("image"));
}

TEST(ProviderMediaConfigTest, SeedanceEntries) {
  // The provider id alone is enough: "my-seedance" contains the word although the API type is a
  // text one and there are no models, so the fallback model id is used.
  const bj::value real = media_of("my-seedance", "openai-completions", {});
  EXPECT_EQ(real, bj::parse(R"({"video":{"api":"volcengine-content-generation",)"
                            R"("modelId":"doubao-seedance-2-0-260128",)"
                            R"("endpoint":"contents/generations/tasks",)"
                            R"("pollEndpoint":"contents/generations/tasks/{id}","pollMethod":"GET",)"
                            R"("cancelEndpoint":"contents/generations/tasks/{id}",)"
                            R"("cancelMethod":"DELETE","resolution":"720p","ratio":"16:9",)"
                            R"("durationSeconds":5,"generateAudio":true,"watermark":false,)"
                            R"("returnLastFrame":false}})"));
  // Provider "x" says nothing, so the API type selects the mock. "other" is skipped and the second
  // model matches through its id; its name, with a space in "Seedance Fake", does not contain
  // "seedance-fake".
  const bj::value mock = media_of("x", "nuvra-mock-seedance",
                                  {media_model("other"), media_model("seedance-fake-2.0", "Seedance Fake 2.0")});
  EXPECT_EQ(mock.at("video").at("api"), "nuvra-mock-seedance");
  EXPECT_EQ(mock.at("video").at("modelId"), "seedance-fake-2.0");
  // A text provider keeps what it had, its media member included.
  EXPECT_EQ(media_of("openai", "openai-completions", {media_model("gpt-6-astra")},
                     bj::object{{"media", bj::object{{"kept", true}}}}),
            bj::parse(R"({"kept":true})"));
  // With nothing there beforehand, no media member is created, not even an empty one.
  EXPECT_EQ(media_of("openai", "openai-completions", {media_model("gpt-6-astra")}), "absent");
}

TEST(ProviderMediaConfigTest, ApiTypeNormalisation) {
  // The blanks around the old name must go before the comparison, or it would not be recognised.
  EXPECT_EQ(normalize_provider_api_type(" google-gemini-generate-content "), "google-generative-ai");
  EXPECT_EQ(normalize_provider_api_type("openai-completions "), "openai-completions");
  EXPECT_EQ(normalize_provider_api_type(""), "");
  // The id "x" does not match; the lowercased name contains "mock-seedance", and that suffices.
  EXPECT_TRUE(is_fake_seedance_model(media_model("x", "Mock-Seedance clip")));
  EXPECT_FALSE(is_fake_seedance_model(media_model("doubao-seedance-2-0-260128")));
}

}  // namespace
}  // namespace nuvra::commands::config
