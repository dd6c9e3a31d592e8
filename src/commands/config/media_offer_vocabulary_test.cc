// The media offer vocabulary: switches, offer ids, model kinds and modes, source kinds.
#include "commands/config/media_offer_vocabulary.h"

#include <gtest/gtest.h>

#include "testing/test_environment.h"
#include "utils/record.h"

namespace nuvra::commands::config {
namespace {

class MediaOfferVocabularyTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.unset("NUVRA_ENABLE_DEV_MOCK_PROVIDERS");
    env_.unset("NUVRA_ENABLE_MOCK_PROVIDERS");
  }
};

PresetModel vocab_model(std::string id, std::string name = "",
                  std::optional<std::string> capability = std::nullopt) {
  PresetModel m;
  m.id = std::move(id);
  m.name = name.empty() ? m.id : std::move(name);
  m.capability_type = std::move(capability);
  return m;
}

TEST_F(MediaOfferVocabularyTest, EnvFlagValues) {
  for (const char* on : {"1", " Yes", "ON", "True\n", " TRUE "}) {
    env_.set("NUVRA_TEST_FLAG", on);
    EXPECT_TRUE(env_flag_enabled("NUVRA_TEST_FLAG")) << on;
  }
  for (const char* off : {"", "2", "y", "enabled", "no"}) {
    env_.set("NUVRA_TEST_FLAG", off);
    EXPECT_FALSE(env_flag_enabled("NUVRA_TEST_FLAG")) << off;
  }
  env_.unset("NUVRA_TEST_FLAG");
  EXPECT_FALSE(env_flag_enabled("NUVRA_TEST_FLAG"));
}

TEST_F(MediaOfferVocabularyTest, EitherMockSwitch) {
  EXPECT_FALSE(mock_providers_enabled());
  env_.set("NUVRA_ENABLE_MOCK_PROVIDERS", "on");
  EXPECT_TRUE(mock_providers_enabled());
  env_.set("NUVRA_ENABLE_MOCK_PROVIDERS", "off");
  env_.set("NUVRA_ENABLE_DEV_MOCK_PROVIDERS", " yes ");
  EXPECT_TRUE(mock_providers_enabled());
}

TEST_F(MediaOfferVocabularyTest, SortedSetsAreByteOrderAndEmptyIsNothing) {
  EXPECT_EQ(sorted_vec_from_string_set({"b", "a", "B"}),
            (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(sorted_vec_from_string_set({}), std::nullopt);
}

TEST_F(MediaOfferVocabularyTest, OfferIds) {
  struct Case {
    std::string_view kind, provider, model, mode, id;
  };
  const Case cases[] = {
      {"user_managed_provider", "azure_speech", "en-US-JennyNeural", "audio_speech",
       "user.azure-speech.en-US-JennyNeural.audio_speech"},
      {"nuvra_managed_gateway", "velkora", "grok-imagine-video", "image_to_video",
       "velkora.velkora.grok-imagine-video.image_to_video"},
      {"local_runtime", "comfyui", "sd_xl_base_1.0.safetensors", "text_to_image",
       "local.comfyui.sd-xl-base-1.0.safetensors.text_to_image"},
      {"user_managed_provider", "openrouter", "meta/llama 3", "text_to_video",
       "user.openrouter.meta-llama-3.text_to_video"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media_offer_id(c.kind, c.provider, c.model, c.mode), c.id);
  }
  EXPECT_TRUE(is_mock_seedance_api_type(" nuvra-mock-seedance "));
  EXPECT_FALSE(is_mock_seedance_api_type("mock-seedance"));
}

TEST_F(MediaOfferVocabularyTest, KindsAndModes) {
  struct Case {
    std::string_view provider;
    PresetModel model;
    std::string_view kind;
    std::vector<std::string> modes;
  };
  const Case cases[] = {
      {"openai", vocab_model("x", "X", " Chat "), "llm", {}},
      {"openai", vocab_model("gpt-image-9", "G", "diffusion"), "image", {"text_to_image"}},
      {"azure_speech", vocab_model("en-US-JennyNeural"), "audio", {"audio_speech"}},
      {"deepgram", vocab_model("nova-3", "Nova 3", "audio"), "audio", {"audio_transcribe"}},
      {"deepgram", vocab_model("aura-2-thalia-en", "Aura", "audio"), "audio", {"audio_speech"}},
      {"volcengine-seedance", vocab_model("doubao-seedance-2-0-fast-260128"), "video",
       {"text_to_video"}},
      {"openai", vocab_model("text-embedding-3-small", "E", "embedding"), "embedding", {}},
      {"velkora", vocab_model("grok-imagine-video-1.5", "G", "video"), "video", {"image_to_video"}},
      {"velkora", vocab_model("grok-imagine-video", "G", "video"), "video",
       {"text_to_video", "image_to_video"}},
      {"velkora", vocab_model("sora-2", "Sora 2", "video"), "video", {"text_to_video"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model_capability_kind(c.provider, c.model), c.kind) << c.model.id;
    EXPECT_EQ(media_model_generation_modes(c.provider, c.model), c.modes) << c.model.id;
  }
}

TEST_F(MediaOfferVocabularyTest, SourceKindsAndCapabilities) {
  ProviderPreset p;
  p.id = "custom";
  p.default_base_url = "http://127.0.0.1:8188";
  EXPECT_EQ(media_source_kind(p), "local_runtime");
  p.default_base_url.reset();
  EXPECT_EQ(media_source_kind(p), "user_managed_provider");
  EXPECT_EQ(media_source_id(p, "user_managed_provider"), "custom");
  p.id = "ollama";
  p.default_base_url = "https://ollama.example.net";
  EXPECT_EQ(media_source_kind(p), "local_runtime");
  p.id = "velkora";
  p.default_base_url = "http://localhost:1";
  EXPECT_EQ(media_source_kind(p), "nuvra_managed_gateway");
  EXPECT_EQ(media_source_id(p, "nuvra_managed_gateway"), kManagedGatewayDomain);

  EXPECT_EQ(generation_mode_capability_id("video_interpolation"), "video.generate");
  EXPECT_EQ(generation_mode_capability_id("audio_transcribe"), "audio.transcribe");
  EXPECT_EQ(generation_mode_capability_id("Text_To_Image"), std::nullopt);
}

TEST_F(MediaOfferVocabularyTest, BaselinesWriteEveryKey) {
  EXPECT_EQ(baseline_offer_defaults("image_to_video"), std::nullopt);
  EXPECT_EQ(to_json_text(baseline_offer_supports("image_to_video")),
            R"({"referenceImage":false,"referenceVideo":false,"firstFrame":false,)"
            R"("lastFrame":false,"styleReference":false,"characterReference":false,)"
            R"("audioOutput":false,"voiceSelection":false,"maxReferenceImages":null,)"
            R"("maxDurationSeconds":null,"minDurationSeconds":null,"supportedAspectRatios":null,)"
            R"("supportedResolutions":null,"nativeVideoControls":null})");
  EXPECT_EQ(to_json_text(*baseline_offer_defaults("text_to_image")),
            R"({"durationSeconds":null,"aspectRatio":"1:1","resolution":null,"count":1})");
  const MediaOfferSupports video = baseline_offer_supports("text_to_video");
  EXPECT_EQ(video.audio_output, true);
  EXPECT_EQ(video.reference_video, true);
  EXPECT_EQ(video.first_frame, false);
  EXPECT_EQ(video.min_duration_seconds, 3u);
  EXPECT_EQ(video.supported_resolutions, (std::vector<std::string>{"720p"}));
  EXPECT_EQ(baseline_offer_supports("audio_speech").voice_selection, true);
}

}  // namespace
}  // namespace nuvra::commands::config
