// Presets projected into media capabilities, profiles and offers.
#include "commands/config/media_capability_projection.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "testing/test_environment.h"

namespace nuvra::commands::config {
namespace {

// Projects presets, built in or made by hand, and checks the offers that come out. Tests mostly go
// through project(), which derives the source kind and id from the preset as the projection needs
// them, and then pick one offer by model and mode with find_offer(). The last test builds an
// envelope itself, so that it can hold a model the preset lacks. SetUp() clears two environment
// variables after the base set-up, so values set outside do not reach the tests.
class MediaProjectionTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.unset("NUVRA_ENABLE_DEV_MOCK_PROVIDERS");
    env_.unset("NUVRA_ENABLE_MOCK_PROVIDERS");
  }
};

// Returns a copy, so a test can replace the suggested models without touching the catalogue. An
// unknown id records a failure and gives an empty preset; ADD_FAILURE is used because ASSERT
// cannot return a value.
ProviderPreset builtin(std::string_view id) {
  for (ProviderPreset& p : builtin_model_catalog()) {
    if (p.id == id) return p;
  }
  ADD_FAILURE() << id;
  return {};
}

// The name is built from m.id and not from the parameter, which has been moved from by then.
// Without a capability, the type is left for the code under test to work out.
PresetModel proj_model(std::string id, std::optional<std::string> capability = std::nullopt,
                  bool recommended = false) {
  PresetModel m;
  m.id = std::move(id);
  m.name = m.id + " name";
  m.capability_type = std::move(capability);
  m.recommended = recommended;
  return m;
}

// The kind is computed first because the source id depends on it. It also selects local or
// provider pricing, so the preset alone determines both.
std::optional<MediaCapabilityProjectionEnvelope> project(const ProviderPreset& p) {
  const std::string kind = media_source_kind(p);
  return project_media_capabilities(p, kind, media_source_id(p, kind));
}

// The pointer refers into the envelope, which must outlive it. The first match is returned, or
// nullptr when the model has no offer in that mode.
const MediaExecutionOffer* find_offer(const MediaCapabilityProjectionEnvelope& e,
                                      std::string_view model_id, std::string_view mode) {
  for (const auto& c : e.capabilities)
    for (const auto& p : c.profiles)
      for (const auto& o : p.offers)
        if (o.model_id == model_id && o.profile_id == mode) return &o;
  return nullptr;
}

TEST_F(MediaProjectionTest, AnAudioOfferCarriesOnlyThePartOfTheDescriptionItsModeUses) {
  // ElevenLabs describes scribe_v2 as a transcription model; the vocabulary still makes it a
  // speech offer, which then has nothing to describe.
  ProviderPreset p;
  // The id is what finds the speech adapter, so a preset made by hand is enough here.
  p.id = "elevenlabs";
  p.suggested_models = {proj_model("eleven_flash_v2_5", "audio"), proj_model("scribe_v2", "audio"),
                        proj_model("not-described-voice", "audio")};
  auto e = project(p);
  ASSERT_TRUE(e);
  const MediaExecutionOffer* flash = find_offer(*e, "eleven_flash_v2_5", "audio_speech");
  // The three assertions guard the dereferences below, from the offer down to its synthesize part.
  ASSERT_NE(flash, nullptr);
  ASSERT_TRUE(flash->supports.audio);
  ASSERT_TRUE(flash->supports.audio->synthesize);
  EXPECT_EQ(flash->supports.audio->synthesize->max_text_chars, 40000u);
  EXPECT_FALSE(flash->supports.audio->transcribe);
  // A missing description must not cost the model its offer: both offers exist, with
  // supports.audio unset.
  for (const char* model : {"scribe_v2", "not-described-voice"}) {
    const MediaExecutionOffer* offer = find_offer(*e, model, "audio_speech");
    ASSERT_NE(offer, nullptr) << model;
    EXPECT_EQ(offer->supports.audio, std::nullopt) << model;
  }
  // A preset without a speech adapter of its id describes nothing.
  p.id = "speechless";
  auto other = project(p);
  ASSERT_TRUE(other);
  EXPECT_EQ(find_offer(*other, "eleven_flash_v2_5", "audio_speech")->supports.audio, std::nullopt);
}

// Having no offers is reported as nullopt, not as an envelope with an empty list.
TEST_F(MediaProjectionTest, TextOnlyPresetHasNoProjection) {
  EXPECT_EQ(project(builtin("anthropic")), std::nullopt);
}

// Capabilities are sorted by id, while offers within a profile keep the order of the models. The
// image models come first in the preset, and "b-image" before "a-image", to tell the two rules
// apart.
TEST_F(MediaProjectionTest, OrderingOfCapabilitiesProfilesAndOffers) {
  ProviderPreset p;
  p.id = "mixed";
  p.suggested_models = {proj_model("b-image", "image", true), proj_model("a-image", "image"),
                        proj_model("voice-tts", "audio"), proj_model("nova-listen", "audio")};
  auto e = project(p);
  ASSERT_TRUE(e);
  std::vector<std::string> capabilities;
  for (const auto& c : e->capabilities) capabilities.push_back(c.capability_id);
  // Both audio models declare the same type, yet one becomes synthesis and the other
  // transcription, so the split comes from their ids or names.
  EXPECT_EQ(capabilities, (std::vector<std::string>{"audio.synthesize", "audio.transcribe",
                                                    "image.generate"}));
  const MediaProfileProjection& images = e->capabilities[2].profiles.at(0);
  EXPECT_EQ(images.title, "Text to Image");
  ASSERT_EQ(images.offers.size(), 2u);
  EXPECT_EQ(images.offers[0].model_id, "b-image");  // model order, not sorted
  EXPECT_EQ(images.offers[0].quality_tier, "standard");
  EXPECT_EQ(images.offers[1].quality_tier, std::nullopt);
  // The projection leaves these two fields at their defaults. The time is written with a numeric
  // UTC offset, not with a Z.
  EXPECT_TRUE(e->model_defaults.empty());
  EXPECT_EQ(e->gateway_provider_id, std::nullopt);
  EXPECT_TRUE(e->updated_at.ends_with("+00:00"));
}

TEST_F(MediaProjectionTest, PricingBySourceKind) {
  auto comfy = project(builtin("comfyui"));
  ASSERT_TRUE(comfy);
  const MediaExecutionOffer* local =
      find_offer(*comfy, "sd_xl_base_1.0.safetensors", "text_to_image");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->pricing.pricing_model, "not_metered");
  EXPECT_EQ(local->pricing.currency, "LOCAL");
  EXPECT_EQ(local->pricing.billing_notes, std::nullopt);
  EXPECT_EQ(local->availability->quota_scope, "device");
  // Underscores in the model id become hyphens while its dots stay, so "sd_xl_base_1.0" turns into
  // "sd-xl-base-1.0". The mode keeps its underscores.
  EXPECT_EQ(local->offer_id, "local.comfyui.sd-xl-base-1.0.safetensors.text_to_image");

  auto openai = project(builtin("openai"));
  ASSERT_TRUE(openai);
  ASSERT_EQ(openai->capabilities.size(), 1u);  // text and embedding models make no offers
  const MediaExecutionOffer* user = find_offer(*openai, "gpt-image-2.5-sunburst", "text_to_image");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->pricing.pricing_model, "provider_billed");
  EXPECT_EQ(user->pricing.currency, "PROVIDER");
  EXPECT_EQ(user->availability->quota_scope, "provider");
  ASSERT_TRUE(user->route_hint);
  // No route is chosen at projection time; only the binding and target names are derived, from
  // preset id and capability.
  EXPECT_EQ(user->route_hint->route_id, std::nullopt);
  EXPECT_EQ(user->route_hint->binding_id, "openai.image.generate");
  EXPECT_EQ(user->route_hint->execution_target_id, "openai.image.generate.default");
}

// Replaces the models but keeps the preset id, which is what selects the ComfyUI limits. The part
// of a model id before the colon picks the rule; the file name after it is arbitrary.
TEST_F(MediaProjectionTest, ComfyUiRules) {
  ProviderPreset p = builtin("comfyui");
  p.suggested_models = {proj_model("wan2.2-ti2v-5b:wan.safetensors"),
                        proj_model("minimax-h3-r2v:clip"), proj_model("qwen-image-edit-2509:q.safetensors")};
  auto e = project(p);
  ASSERT_TRUE(e);
  const MediaExecutionOffer* ti2v = find_offer(*e, "wan2.2-ti2v-5b:wan.safetensors", "image_to_video");
  ASSERT_TRUE(ti2v);
  // image_to_video sets first_frame and allows one reference image; the ti2v rule then narrows the
  // duration to 2 to 5 seconds and turns audio output off.
  EXPECT_EQ(ti2v->supports.first_frame, true);
  EXPECT_EQ(ti2v->supports.audio_output, false);
  EXPECT_EQ(ti2v->supports.max_reference_images, 1u);
  EXPECT_EQ(ti2v->supports.min_duration_seconds, 2u);
  EXPECT_EQ(ti2v->supports.max_duration_seconds, 5u);
  EXPECT_EQ(ti2v->supports.supported_aspect_ratios, (std::vector<std::string>{"16:9", "9:16"}));
  EXPECT_EQ(ti2v->defaults, (MediaOfferDefaults{5, "16:9", "720p", 1}));

  const MediaExecutionOffer* hailuo_i2v = find_offer(*e, "minimax-h3-r2v:clip", "image_to_video");
  // The label is checked only if the vocabulary gives this model the mode.
  if (hailuo_i2v) {
    EXPECT_EQ(hailuo_i2v->label, "MiniMax H3 I2V");
  }
  for (const auto& c : e->capabilities)
    for (const auto& prof : c.profiles)
      for (const auto& o : prof.offers)
        if (o.model_id == "minimax-h3-r2v:clip" && o.profile_id != "image_to_video") {
          // Outside image_to_video the label falls back to the model name, which proj_model()
          // forms from the id.
          EXPECT_EQ(o.label, "minimax-h3-r2v:clip name");
          if (o.profile_id == "text_to_video") {
            // Text to video takes no reference image, and this id has no rule of its own, so the
            // general video limits and the 4 second default apply.
            EXPECT_EQ(o.supports.max_reference_images, 0u);
            EXPECT_EQ(o.supports.audio_output, true);
            EXPECT_EQ(o.supports.supported_resolutions,
                      (std::vector<std::string>{"480p", "768p"}));
            EXPECT_EQ(o.defaults, (MediaOfferDefaults{4, "16:9", "480p", 1}));
          }
        }

  const MediaExecutionOffer* edit =
      find_offer(*e, "qwen-image-edit-2509:q.safetensors", "image_to_image");
  if (edit) {
    // Unset, not empty: the edit model states no ratios. Its defaults are those of text_to_image,
    // although the mode is image_to_image.
    EXPECT_EQ(edit->supports.supported_aspect_ratios, std::nullopt);
    EXPECT_EQ(edit->supports.reference_image, true);
    EXPECT_EQ(edit->defaults, baseline_offer_defaults("text_to_image"));
  }
}

TEST_F(MediaProjectionTest, VideoProfilesSortByMode) {
  ProviderPreset p = builtin("comfyui");
  p.suggested_models = {proj_model("minimax-h3-r2v:clip")};
  auto e = project(p);
  ASSERT_TRUE(e);
  // Order is checked within each capability, since profiles of different capabilities are never in
  // one list.
  for (const auto& c : e->capabilities) {
    std::vector<std::string> ids;
    for (const auto& prof : c.profiles) ids.push_back(prof.profile_id);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << c.capability_id;
  }
}

// Feeds in one offer for a model the preset has and one for a model it lacks. The first must merge
// into the existing entry and the second must be appended.
TEST_F(MediaProjectionTest, SuggestedModelsMergeTheEnvelope) {
  ProviderPreset velkora = builtin("velkora");
  MediaCapabilityProjectionEnvelope envelope;
  envelope.media_source_kind = "nuvra_managed_gateway";
  MediaExecutionOffer offer;
  offer.model_id = "only-in-catalog";
  offer.capability_id = "video.generate";
  offer.profile_id = "text_to_video";
  offer.offer_id = "velkora.velkora.only-in-catalog.text_to_video";
  offer.label = "Catalog Only";
  offer.subtitle = "";
  // A copy that differs only in model and offer id, so both offers share one capability and
  // profile.
  MediaExecutionOffer sora = offer;
  sora.model_id = "sora-2";
  sora.offer_id = "velkora.velkora.sora-2.text_to_video";
  envelope.capabilities.push_back({"video.generate", {{"text_to_video", "Text to Video", {offer, sora}}}});
  auto models = project_suggested_media_models(velkora, "nuvra_managed_gateway",
                                               std::string(kManagedGatewayDomain), &envelope);
  // Exactly one more than the preset: "only-in-catalog" is added, while "sora-2" gets no second
  // entry.
  ASSERT_EQ(models.size(), velkora.suggested_models.size() + 1);
  const ProjectedModel& last = models.back();
  EXPECT_EQ(last.id, "only-in-catalog");
  EXPECT_EQ(last.name, "Catalog Only");
  EXPECT_FALSE(last.recommended);
  EXPECT_EQ(last.description, std::nullopt);  // an empty subtitle is no description
  EXPECT_EQ(last.context_window, std::nullopt);
  // The part of "video.generate" before the dot, since there is no preset model to ask for a type.
  EXPECT_EQ(last.capability_type, "video");
  // This model has no offer in the envelope, so its entry comes from the preset alone. As a text
  // model it has no generation modes, which leaves both id lists unset, while the context window
  // is carried over.
  const auto it = std::find_if(models.begin(), models.end(),
                               [](const ProjectedModel& m) { return m.id == "gpt-5.6"; });
  ASSERT_NE(it, models.end());
  EXPECT_EQ(it->capability_type, "llm");
  EXPECT_EQ(it->profile_ids, std::nullopt);
  EXPECT_EQ(it->offer_ids, std::nullopt);
  EXPECT_EQ(it->context_window, 1050000u);
}

}  // namespace
}  // namespace nuvra::commands::config
