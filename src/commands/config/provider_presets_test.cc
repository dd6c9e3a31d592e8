// The official preset catalogue, and the provider projection the set-up screens read from it.
#include "commands/config/provider_presets.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/ai_config_view.h"
#include "commands/config/config_paths.h"
#include "commands/config/runtime_model_env.h"
#include "platform/override.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;

// Reduces a catalogue to its ids in catalogue order, so that one vector comparison checks the
// members, their order and the absence of duplicates together.
std::vector<std::string> ids(const std::vector<ProviderPreset>& presets) {
  std::vector<std::string> out;
  for (const auto& p : presets) out.push_back(p.id);
  return out;
}

class ProviderPresetsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Both switches are unset after the base set-up and before each test body, so a value
    // inherited from the shell cannot change the catalogue the tests count.
    env_.unset("NUVRA_ENABLE_DEV_MOCK_PROVIDERS");
    env_.unset("NUVRA_ENABLE_MOCK_PROVIDERS");
  }
};

// Fixes the catalogue's order as well as its contents. PresetShapes indexes into the same order,
// so a preset inserted in the middle has to be added here and may move the positions used there.
TEST_F(ProviderPresetsTest, NineteenPresetsInOrderAndTheMockOnlyWhenEnabled) {
  const std::vector<std::string> expected = {"velkora",       "anthropic",    "openai",
                                             "openai-image2", "gemini-image", "volcengine-seedance",
                                             "moonshot",      "qwen",         "deepseek-official",
                                             "glm",           "minimax",      "openrouter",
                                             "comfyui",       "ollama",       "deepgram",
                                             "azure_speech",  "elevenlabs",   "alibaba_speech",
                                             "grok"};
  EXPECT_EQ(ids(builtin_model_catalog()), expected);
  // A switch that is set but holds "0", "false" or nothing counts as off, so the size stays at
  // nineteen for all three values.
  for (const char* off : {"0", "false", ""}) {
    env_.set("NUVRA_ENABLE_MOCK_PROVIDERS", off);
    EXPECT_EQ(builtin_model_catalog().size(), 19u) << off;
  }
  // The value carries spaces and capitals, so it turns the mock on only if both are ignored when
  // the switch is read.
  env_.set("NUVRA_ENABLE_MOCK_PROVIDERS", " TRUE ");
  const auto with_mock = builtin_model_catalog();
  ASSERT_EQ(with_mock.size(), 20u);
  // The mock comes last, so turning it on leaves the positions of the nineteen official presets as
  // they were. It carries no display priority.
  EXPECT_EQ(with_mock.back().id, "mock-seedance");
  EXPECT_EQ(with_mock.back().display_priority, std::nullopt);
}

TEST_F(ProviderPresetsTest, PresetShapes) {
  for (const ProviderPreset& p : builtin_model_catalog()) {
    // This has to be an ASSERT, because the next check calls front(), which is undefined on an
    // empty vector.
    ASSERT_FALSE(p.suggested_models.empty()) << p.id;
    EXPECT_TRUE(p.suggested_models.front().recommended) << p.id;
    EXPECT_EQ(p.requires_membership_tier, std::nullopt) << p.id;
    for (const PresetModel& m : p.suggested_models) EXPECT_TRUE(m.description) << m.id;
    const bool speech = p.id == "deepgram" || p.id == "azure_speech" || p.id == "elevenlabs" ||
                        p.id == "alibaba_speech";
    if (speech) {
      ASSERT_TRUE(p.ui_metadata) << p.id;
      EXPECT_EQ(p.ui_metadata->capability_group, "audio");
      const bool secret_field =
          std::any_of(p.ui_metadata->extra_fields.begin(), p.ui_metadata->extra_fields.end(),
                      [](const ProviderExtraField& f) { return f.secret; });
      // The comparison works in both directions: alibaba_speech must have a secret extra field,
      // and the other three speech presets must not. The badge value below is held to the same
      // split.
      EXPECT_EQ(secret_field, p.id == "alibaba_speech");
      EXPECT_EQ(p.ui_metadata->field_copy->base_url_badge_exact_value.has_value(),
                p.id == "alibaba_speech");
    }
  }
  // The catalogue is kept in a local because velkora refers to an element inside it and later
  // lines index it again.
  const auto catalog = builtin_model_catalog();
  const ProviderPreset& velkora = catalog.front();
  EXPECT_EQ(std::count_if(velkora.suggested_models.begin(), velkora.suggested_models.end(),
                          [](const PresetModel& m) { return m.recommended; }),
            6);
  // Comparing the JSON text covers every written field and the order of the models, so the managed
  // gateway's preset and the default list cannot drift apart in what readers receive.
  EXPECT_EQ(to_json_text(velkora.suggested_models), to_json_text(managed_service_default_models()));
  // Positions follow the list in the first test: anthropic is at index 1 and azure_speech at index
  // 15, counting from zero.
  const std::string anthropic = to_json_text(catalog[1]);
  // An optional value that is not set is written as null and its key is kept, so a reader of the
  // JSON can rely on the key being there.
  EXPECT_NE(anthropic.find("\"ui_metadata\":null"), std::string::npos);
  EXPECT_NE(anthropic.find("\"requires_membership_tier\":null"), std::string::npos);
  EXPECT_TRUE(anthropic.starts_with(R"({"id":"anthropic","name":"Anthropic Claude",)"));
  const std::string azure = to_json_text(catalog[15]);
  EXPECT_NE(azure.find(R"("hint_key":"ai.providerMeta.azure_speech.extraFields.region.hint")"),
            std::string::npos);
}

TEST_F(ProviderPresetsTest, TheCatalogueKnowsContextWindowsForTheOverride) {
  // A known model gives its window. The two nullopt cases below look the same to the caller, since
  // the lookup returns nullopt both for an id it does not find and for a listed model that has no
  // window.
  EXPECT_EQ(builtin_model_context_window("claude-opus-5"), 1000000u);
  EXPECT_EQ(builtin_model_context_window("gpt-image-2.5-sunburst"), std::nullopt);
  EXPECT_EQ(builtin_model_context_window("unknown"), std::nullopt);
  // A key and a model are the least that runtime_model_env accepts as a complete override. No
  // window is set here, so it looks up "kimi-k2.6" in the catalogue and adds 262144 as text.
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "k");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "kimi-k2.6");
  auto env = runtime_model_env();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("NUVRA_RUNTIME_TEXT_MODEL_CONTEXT_WINDOW"), "262144");
}

// Echoes what it was given, so the test sees the presets as the command built them.
class EchoProjection : public PresetProjectionBuilder {
 public:
  // Returns whether a catalogue was passed and which preset arrived, so the expected JSON shows
  // both arguments.
  Result<bj::value> capability_projection(const ProviderPreset& preset,
                                          const bj::value* catalog) const override {
    return bj::value(bj::object{{"catalog", catalog != nullptr}, {"preset", preset.id}});
  }
  Result<bj::value> suggested_models(const ProviderPreset& preset,
                                     const bj::value*) const override {
    bj::array ids;
    // Id and name are joined with a colon. An id may hold a colon itself, so "wan2.2-ti2v-5b:x"
    // named "Wan" comes out as "wan2.2-ti2v-5b:x:Wan".
    for (const PresetModel& m : preset.suggested_models) ids.emplace_back(m.id + ":" + m.name);
    return bj::value(std::move(ids));
  }
};

class ProviderProjectionTest : public testing::CommandTest {};

TEST_F(ProviderProjectionTest, PresetsCarryTheUsersComfyuiModels) {
  // Three saved models cover the clean-up rules. The padded id is trimmed and, as its name is
  // blank, also serves as the name; the entry without an id is dropped; the third passes through
  // unchanged.
  testing::write_file(nuvra_runtime_config_file(), R"({"models":{"providers":{"comfyui":{
      "baseUrl":"http://127.0.0.1:8188","models":[{"id":" flux.safetensors ","name":" "},
      {"name":"no id"},{"id":"wan2.2-ti2v-5b:x","name":"Wan"}]}}}})");
  EchoProjection echo;
  // The override refers to echo, so echo is declared first and destroyed last, which keeps it
  // alive for as long as the override can be used.
  platform::ScopedOverride<const PresetProjectionBuilder> use(echo);
  auto answer = call("get_ai_provider_projection_v2");
  ASSERT_TRUE(answer.ok) << answer.json;
  auto v = json::parse(answer.json);
  ASSERT_TRUE(v && v->is_array());
  const bj::array& entries = v->as_array();
  ASSERT_EQ(entries.size(), 19u);
  const bj::value& first = entries[0];
  // The false shows that the builder was called without a managed catalogue in this set-up.
  EXPECT_EQ(json::write(first.at("capabilityProjection")),
            R"({"catalog":false,"preset":"velkora"})");
  EXPECT_EQ(first.at("mediaSourceKind"), "nuvra_managed_gateway");
  EXPECT_EQ(first.at("commercialChannel"), "velkora_gateway");
  for (const bj::value& e : entries) {
    if (e.at("id") == "comfyui") {
      EXPECT_EQ(json::write(e.at("suggestedModels")),
                R"(["flux.safetensors:flux.safetensors","wan2.2-ti2v-5b:x:Wan"])");
      EXPECT_EQ(e.at("mediaSourceKind"), "local_runtime");
    }
    if (e.at("id") == "anthropic") {
      EXPECT_TRUE(e.at("uiMetadata").is_null());
      EXPECT_EQ(e.at("mediaSourceKind"), "user_managed_provider");
    }
  }
  // Calls the reader on a parsed document, with no command or file involved. The entry has an id
  // and nothing else, and its capability type still comes out as video.
  EXPECT_EQ(configured_comfyui_models(*json::parse(
                                          R"({"models":{"providers":{"comfyui":{"models":[
                                          {"id":"wan2.2-ti2v-5b:x"}]}}}})"))
                .front()
                .capability_type,
            "video");
}

// Installs no echo builder, so the projections checked here have the real shape, with media
// capabilities and offer ids.
TEST_F(ProviderProjectionTest, TheCommandProjectsEveryPresetsMedia) {
  auto answer = call("get_ai_provider_projection_v2");
  ASSERT_TRUE(answer.ok) << answer.json;
  auto v = json::parse(answer.json);
  ASSERT_TRUE(v && v->is_array());
  for (const bj::value& e : v->as_array()) {
    const bj::value& projection = e.at("capabilityProjection");
    if (e.at("id") == "anthropic" || e.at("id") == "velkora") {
      // No media models; the managed gateway's comes from its catalogue, absent here.
      EXPECT_TRUE(projection.is_null()) << json::write(e);
    }
    if (e.at("id") == "comfyui") {
      ASSERT_TRUE(projection.is_object());
      EXPECT_EQ(projection.at("mediaSourceKind"), "local_runtime");
      EXPECT_EQ(projection.at("capabilities").at(0).at("capabilityId"), "image.generate");
      // This test saves no comfyui models, so the first suggestion is the preset's own.
      const bj::value& model = e.at("suggestedModels").at(0);
      EXPECT_EQ(model.at("id"), "sd_xl_base_1.0.safetensors");
      // Offer ids are built from the model id with underscores turned into hyphens and dots kept:
      // "sd_xl_base_1.0.safetensors" becomes "sd-xl-base-1.0.safetensors". The image_to_image
      // offer comes before text_to_image.
      EXPECT_EQ(json::write(model.at("offerIds")),
                R"(["local.comfyui.sd-xl-base-1.0.safetensors.image_to_image",)"
                R"("local.comfyui.sd-xl-base-1.0.safetensors.text_to_image"])");
    }
  }
}

}  // namespace
}  // namespace nuvra::commands::config
