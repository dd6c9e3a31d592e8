// Media route kinds, size rules and ComfyUI recipes as tables of the rules' edge cases.
#include "commands/config/media_route_kinds.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "commands/config/comfyui_models.h"
#include "commands/config/media_requests.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;

// The parse result is dereferenced without a check, so every literal handed to this helper has to
// be valid JSON.
bj::value entry(std::string_view text) { return *json::parse(text); }
// Stands for "no API type resolved", so that the id, the base URL or the model has to decide the
// predicate under test.
const std::optional<std::string> kNone;

// A model either computes pixels from the ratio or picks from a few fixed sizes. For gpt-image-2
// the long side is 1536 when the ratio is not square: 16:9 gives 1536 * 9 / 16 = 864. An empty
// size means the ratio cannot be served, and the caller then has to fall back to something else.
TEST(MediaRouteKinds, ImageSizesForAspectRatios) {
  struct Case {
    std::string model, ratio;
    std::optional<std::string> size;
  };
  // The rows sit on the edges: 3:1 still gives 1536x512 while 4:1 gives nothing, and for dall-e-3
  // a ratio of 21:20 (1.05) still counts as square while 10:11 (about 0.91) is already portrait.
  // The full-width colon and the letter x are accepted as separators, and a side of 0 is not.
  const std::vector<Case> cases = {
      {"gpt-image-2", "16:9", "1536x864"}, {"gpt-image-2", "9:16", "864x1536"},
      {"gpt-image-2", "1:1", "1024x1024"}, {"gpt-image-2", "4:1", std::nullopt},
      {"gpt-image-2", "3:1", "1536x512"},  {"gpt-image-2", "16：9", "1536x864"},
      {"dall-e-3", "16:9", "1792x1024"},   {"dall-e-3", "10:11", "1024x1792"},
      {"dall-e-3", "21:20", "1024x1024"},  {"gpt-image-1", "3:2", "1536x1024"},
      {"gpt-image-1", "2:3", "1024x1536"}, {"flux", "0:1", std::nullopt},
      {"flux", "wide", std::nullopt},      {"flux", "16x9", "1536x864"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_size_for_aspect_ratio(c.model, c.ratio), c.size) << c.model << " " << c.ratio;
  }
}

// Three helpers are covered: one reduces a pixel size by its greatest common divisor, one
// normalises a ratio a user typed, and one parses the bare pair. Both sides of 1536x1024 divide by
// 512, which gives 3:2.
TEST(MediaRouteKinds, ReducedRatiosAndNormalisedRatios) {
  EXPECT_EQ(reduced_ratio_of_size("1536x1024"), "3:2");
  // A leading plus is read as part of the number, while the minus sign further down makes the size
  // unreadable.
  EXPECT_EQ(reduced_ratio_of_size("+1024x+1024"), "1:1");
  EXPECT_EQ(reduced_ratio_of_size("x1024"), std::nullopt);
  // Two zeros have no divisor to reduce by, so there is no ratio. With a single zero the other
  // side is the divisor: 5x0 becomes 1:0 and 0x7 becomes 0:1.
  EXPECT_EQ(reduced_ratio_of_size("0x0"), std::nullopt);
  EXPECT_EQ(reduced_ratio_of_size("5x0"), "1:0");
  EXPECT_EQ(reduced_ratio_of_size("0x7"), "0:1");
  EXPECT_EQ(reduced_ratio_of_size("-5x3"), std::nullopt);
  // The word "adaptive" is a ratio for video alone; the same word for an image gives nothing. The
  // answer is in lower case whatever the input was.
  EXPECT_EQ(normalize_media_aspect_ratio(true, "ADAPTIVE"), "adaptive");
  EXPECT_EQ(normalize_media_aspect_ratio(false, "adaptive"), std::nullopt);
  EXPECT_EQ(normalize_media_aspect_ratio(false, " 16 / 9 "), "16:9");
  EXPECT_EQ(normalize_media_aspect_ratio(false, std::nullopt), std::nullopt);
  // The multiplication sign works as a separator too, and a side that is not whole keeps its
  // decimals.
  EXPECT_EQ(parse_ratio_pair("2.39×1"), "2.39:1");
  EXPECT_EQ(parse_ratio_pair("16:9:1"), std::nullopt);
  // Each side is read as a number and written again: whole as an integer, else with at most
  // four decimals; a side of 0 or above 32 is no ratio.
  const struct {
    const char* text;
    std::optional<std::string> ratio;
  } sides[] = {
      {"16.0:9", "16:9"}, {"1.5x1", "1.5:1"},     {"1.77777:1", "1.7778:1"},
      {"32:1", "32:1"},   {"33:1", std::nullopt}, {"0:9", std::nullopt},
      {"16：9", "16:9"},  {"16X9", "16:9"},       {"9:", std::nullopt},
  };
  // Rounding happens per side, so 1.77777 is written as 1.7778, and 16.0 loses its fraction and is
  // written as 16.
  for (const auto& c : sides) EXPECT_EQ(parse_ratio_pair(c.text), c.ratio) << c.text;
}

// The first argument of most of these predicates says whether the request is for video. Each call
// isolates one clue (id, base URL, model or API type) and leaves the others neutral, so a failing
// line shows which clue changed meaning.
TEST(MediaRouteKinds, ProviderPredicates) {
  // This base URL matches none of the known hosts, so the answers that use it come from the other
  // arguments.
  const bj::value plain = entry(R"({"baseUrl":"https://proxy.example/v1"})");
  EXPECT_TRUE(is_google_gemini_media_provider(false, "my-banana-proxy", plain, kNone));
  EXPECT_TRUE(is_google_gemini_media_provider(
      false, "x", entry(R"({"baseUrl":"https://nano-BANANA.example"})"), kNone));
  EXPECT_TRUE(is_google_gemini_media_provider(false, "Gemini-Image", plain, kNone));
  // Gemini is an image route alone: the video flag turns it off even when the id is exactly
  // "gemini".
  EXPECT_FALSE(is_google_gemini_media_provider(true, "gemini", plain, kNone));
  EXPECT_TRUE(is_openai_images_route(false, "p",
                                     entry(R"({"baseUrl":"https://api.openai.com/v1"})"), kNone));
  // The API type can decide alone, but only by its exact word: "openai-images" on the next line is
  // not recognised.
  EXPECT_TRUE(is_openai_images_route(false, "p", plain, "openai-image-generations"));
  EXPECT_FALSE(is_openai_images_route(false, "p", plain, "openai-images"));
  EXPECT_TRUE(uses_responses_image_api(false, "openai-codex", "gpt-5.5.image2", plain, kNone));
  // Model ids compare in lower case: an image model written in capitals is still one.
  EXPECT_TRUE(uses_responses_image_api(false, "openai-codex", "GPT-5.5.IMAGE2", plain, kNone));
  EXPECT_TRUE(uses_responses_image_api(false, "openai-codex", "My-Image2-Preview", plain, kNone));
  // For openai-codex the id is not enough and the model must be an image model too. An id
  // containing "velkora" needs no such model, as the next line shows with "m".
  EXPECT_FALSE(uses_responses_image_api(false, "openai-codex", "gpt-5.6-sol", plain, kNone));
  EXPECT_TRUE(uses_responses_image_api(false, "my-velkora", "m", plain, kNone));
  // The video flag outranks both the id and an API type of "openai-responses".
  EXPECT_FALSE(uses_responses_image_api(true, "velkora", "m", plain, "openai-responses"));
  // The managed gateway is never an Ark route, even with a Seedance model.
  EXPECT_FALSE(is_ark_content_generation_route(true, "velkora", "doubao-seedance-1", plain, kNone));
  // Here it takes the id and a Seedance model together. In the call after this one the base URL
  // already holds the task path, so the model "m" does not matter.
  EXPECT_TRUE(is_ark_content_generation_route(true, "ark", "doubao-seedance-1", plain, kNone));
  EXPECT_TRUE(is_ark_content_generation_route(
      true, "x", "m",
      entry(R"({"baseUrl":"https://ark.cn-beijing.volces.com/api/v3/contents/generations"})"),
      kNone));
  // The model name contains "seedance", yet the mock provider id keeps the route from being an Ark
  // one.
  EXPECT_FALSE(
      is_ark_content_generation_route(true, "mock-seedance", "seedance-fake-2.0", plain, kNone));
  EXPECT_FALSE(is_ark_content_generation_route(false, "ark", "seedance", plain, kNone));
  EXPECT_TRUE(
      is_mock_seedance_provider(true, "x", entry(R"({"baseUrl":"MOCK://seedance/v1"})"), kNone));
  EXPECT_FALSE(is_mock_seedance_provider(false, "mock-seedance", plain, kNone));
  // Slashes around the endpoint are ignored in the comparison. This predicate has no video
  // argument, so callers have to apply it to images themselves.
  EXPECT_TRUE(is_size_computing_image_route("p", "m", plain, kNone, "/v1/images/generations/"));
  EXPECT_FALSE(is_size_computing_image_route("p", "m", plain, kNone, "generate"));
  // An organisation prefix and capitals are accepted, but the family name needs something after
  // it: plain "gpt-image" is no model.
  EXPECT_TRUE(is_gpt_image_model("Org/GPT-Image-1"));
  EXPECT_FALSE(is_gpt_image_model("gpt-image"));
}

// These overloads judge a resolved route, where the endpoint is already known. One route object is
// changed step by step, so each expectation depends on the assignments above it.
TEST(MediaRouteKinds, RoutePredicatesAndReferences) {
  MediaProviderRoute r;
  r.provider_id = "proxy";
  r.base_url = "https://proxy.example";
  r.endpoint = "/v1/responses/";
  EXPECT_TRUE(is_responses_image_route(r, false));
  EXPECT_TRUE(image_route_accepts_references(r, false));
  // The second argument is the video flag: the same responses endpoint takes reference images for
  // an image request and not for a video.
  EXPECT_FALSE(image_route_accepts_references(r, true));
  r.endpoint = "images/generations";
  EXPECT_FALSE(image_route_accepts_references(r, false));
  r.endpoint = "models/x:generateContent";
  EXPECT_TRUE(is_gemini_generate_content_route(r, false));
  // Starting from a blank route drops the proxy's base URL and the last endpoint, so the ComfyUI
  // cases below rest on the provider id and the model alone.
  r = MediaProviderRoute{};
  r.provider_id = "ComfyUI";
  r.model = "qwen-image-edit-2509:qwen_image_edit_2509_fp8_e4m3fn.safetensors";
  EXPECT_TRUE(image_route_accepts_references(r, false));
  r.model = "moss-image-sft:moss_image_sft_bf16.safetensors";
  EXPECT_FALSE(image_route_accepts_references(r, false));
  // The number in a workflow id is its count of input images, so workflow-image-0 takes no
  // references and workflow-image-2 does.
  r.model = "workflow-image-0:plain";
  EXPECT_FALSE(image_route_accepts_references(r, false));
  r.model = "workflow-image-2:edit-it";
  EXPECT_TRUE(image_route_accepts_references(r, false));
}

// The API type is looked up from the narrowest place outward: the provider's block for the media
// kind, then the model's own entry, then the provider itself. The entry below has a value at each
// level to show which one wins.
TEST(MediaRouteKinds, ApiTypeAndMediaOutput) {
  const bj::value e = entry(R"({"api":"top","media":{"video":{"apiType":" vid "}},
      "models":[{"id":"m1"},{"id":"m2","apiType":"m2-type"}]})");
  // The video block wins over the model and the provider, and its padding is trimmed. There is no
  // image block, so m2 answers with its own type and m1 falls back to "top".
  EXPECT_EQ(provider_media_api_type(e, true, "m1"), "vid");
  EXPECT_EQ(provider_media_api_type(e, false, "m2"), "m2-type");
  EXPECT_EQ(provider_media_api_type(e, false, "m1"), "top");
  EXPECT_TRUE(model_supports_media_output(entry(R"({"output":["IMAGE"]})"), "x", false));
  EXPECT_TRUE(
      model_supports_media_output(entry(R"({"capabilities":["video.generate"]})"), "x", true));
  // With no declared output, a known family word in the display name is enough. In the next line
  // neither "chat" nor "gpt-5" hints at images.
  EXPECT_TRUE(model_supports_media_output(entry(R"({"name":"Kling 2"})"), "x", true));
  EXPECT_FALSE(model_supports_media_output(entry(R"({"name":"chat"})"), "gpt-5", false));
  // The part before the colon decides the kind: "interpolate" is video work and "upscale" is image
  // work, whatever file or name follows.
  EXPECT_EQ(media_kind_for_model_id("minimax-h3-t2v:a"), "video");
  EXPECT_EQ(media_kind_for_model_id("interpolate:x"), "video");
  EXPECT_EQ(media_kind_for_model_id("upscale:x"), "image");
}

// A candidate is the trimmed id of a model that can produce the wanted kind, or nothing. Ids that
// are blank or not strings are skipped without an error, so one bad entry does not spoil a
// provider's list.
TEST(MediaRouteKinds, MediaModelCandidates) {
  struct Case {
    const char* provider;
    const char* model;
    bool is_video;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"api":"openai-image-generations"})", R"({"id":" gpt-image-2 ","output":["image"]})",
       false, "gpt-image-2"},
      // The OpenAI image API takes only GPT image models, whether the model or the provider says so.
      {R"({"api":"openai-image-generations"})", R"({"id":"flux-1","output":["image"]})", false,
       std::nullopt},
      {R"({"api":" openai-image-thirdparty "})", R"({"id":"flux-1","output":["image"]})", false,
       std::nullopt},
      {R"({"api":"openai-image-thirdparty"})", R"({"id":"org/gpt-image-1","output":["image"]})",
       false, "org/gpt-image-1"},
      {R"({"api":"other"})", R"({"id":"flux-1","output":["image"]})", false, "flux-1"},
      {R"({"api":"other","models":[{"id":"flux-1","api":"openai-image-generations"}]})",
       R"({"id":"flux-1","output":["image"]})", false, std::nullopt},
      // The API rule is the image's only; a video needs only to declare its output.
      {R"({"api":"openai-image-thirdparty"})", R"({"id":"kling-2","output":["video"]})", true,
       "kling-2"},
      {R"({"api":"other"})", R"({"id":"flux-1","output":["image"]})", true, std::nullopt},
      {R"({"api":"other"})", R"({"id":"  ","output":["image"]})", false, std::nullopt},
      {R"({"api":"other"})", R"({"id":7,"output":["image"]})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // The provider is passed along with the model because the API rule may come from either of
    // them, or from the provider's entry for that same model id.
    EXPECT_EQ(media_model_candidate(entry(c.provider), entry(c.model), c.is_video), c.id)
        << c.provider << " " << c.model;
  }
}

// Builds a recipe that passes validation except for the diffusion file, which a test can swap to
// break one rule at a time. The fields are filled by position, so adding or moving a member of the
// struct shifts these values.
ComfyUiModelSpec wan(std::string diffusion = "wan2.2_ti2v_5B_fp16.safetensors") {
  return ComfyUiModelSpec{"wan22_ti2v_5b_v1",
                          std::move(diffusion),
                          "umt5_xxl_fp16.safetensors",
                          "wan2.2_vae.safetensors",
                          {},
                          {},
                          {}};
}

// A recipe is valid only together with the id it is saved under: the part after the first colon
// must be the diffusion file exactly as the recipe spells it, folder included. Each recipe family
// also has its own set of files that must be present or absent.
TEST(ComfyUiModels, RecipeRules) {
  EXPECT_TRUE(
      validate_comfyui_model_recipe(wan("models/wan2.2_ti2v_5B_fp16.safetensors"),
                                    "wan2.2-ti2v-5b:models/wan2.2_ti2v_5B_fp16.safetensors"));
  // The recipe names the file inside "models/" and the id leaves the folder out, so the two no
  // longer agree.
  EXPECT_FALSE(validate_comfyui_model_recipe(wan("models/wan2.2_ti2v_5B_fp16.safetensors"),
                                             "wan2.2-ti2v-5b:wan2.2_ti2v_5B_fp16.safetensors"));
  // Here and in the next case id and recipe do agree, so the refusal comes from the path itself: a
  // drive prefix or a step to the parent folder is not accepted.
  EXPECT_FALSE(validate_comfyui_model_recipe(wan("C:wan2.2_ti2v_5B_fp16.safetensors"),
                                             "wan2.2-ti2v-5b:C:wan2.2_ti2v_5B_fp16.safetensors"));
  EXPECT_FALSE(validate_comfyui_model_recipe(wan("../wan2.2_ti2v_5B_fp16.safetensors"),
                                             "wan2.2-ti2v-5b:../wan2.2_ti2v_5B_fp16.safetensors"));
  ComfyUiModelSpec minimax{"minimax_h3_t2v_v1",
                           "minimax_h3_fl2va_pruned_int8_convrot.safetensors",
                           "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors",
                           "minimax_h3_video_vae_int8_convrot.safetensors",
                           {},
                           {},
                           {}};
  const std::string id = "minimax-h3-t2v:minimax_h3_fl2va_pruned_int8_convrot.safetensors";
  // The recipe lacks its audio VAE, and the error asks for a new test of the service. Filling in
  // that one field is enough to make the same recipe valid.
  EXPECT_EQ(validate_comfyui_model_recipe(minimax, id).error().text(), kComfyUiRetestService);
  minimax.audio_vae = "minimax_h3_audio_vae_fp32.safetensors";
  EXPECT_TRUE(validate_comfyui_model_recipe(minimax, id));
  // The turbo LoRA is optional, but a file name for the ref2v variant is refused in a t2v recipe.
  minimax.turbo_lora = "minimax_h3_ref2v_turbo_4step_v0.1_comfyui_bf16.safetensors";
  EXPECT_FALSE(validate_comfyui_model_recipe(minimax, id));
  UserWorkflow record{"edit", "Edit", std::string(64, 'a'), {}, {}, {}};
  record.slots.output = "9";
  // One image slot, on node 10 and input "image", is what makes workflow-image-1 the right id for
  // this record.
  record.slots.images = {{"10", "image"}};
  // A user workflow carries its own model files, so a VAE named in the recipe beside it makes the
  // recipe incomplete. Clearing the name below makes the same recipe pass.
  ComfyUiModelSpec flow{"user_workflow_v1", "", "", "x.safetensors", {}, {}, record};
  EXPECT_EQ(validate_comfyui_model_recipe(flow, "workflow-image-1:edit").error().text(),
            kComfyUiWorkflowIncomplete);
  flow.vae.clear();
  EXPECT_TRUE(validate_comfyui_model_recipe(flow, "workflow-image-1:edit"));
  // The record itself is checked too: a digest with capitals, or an id of another image count.
  EXPECT_FALSE(validate_comfyui_model_recipe(flow, "workflow-image-0:edit"));
  flow.workflow->digest = std::string(64, 'A');
  EXPECT_EQ(validate_comfyui_model_recipe(flow, "workflow-image-1:edit").error().text(),
            kComfyUiWorkflowIncomplete);
}

// The stored text is compared character by character, so member names and order are part of the
// contract. Empty file names and an absent workflow are left out, while inside the workflow's
// slots an unset prompt is written as null and empty lists stay as [].
TEST(ComfyUiModels, StoredFormLeavesOutEmptyFilesAndAbsentMembers) {
  UserWorkflow record{"edit-a1b2c3d4", "Edit", std::string(64, 'a'), {}, {"LoadImage"}, {}};
  record.slots.output = "9";
  const struct {
    ComfyUiModelSpec spec;
    std::string want;
  } cases[] = {
      {{"user_workflow_v1", "", "", "", {}, {}, record},
       R"({"kind":"user_workflow_v1","workflow":{"slug":"edit-a1b2c3d4","name":"Edit","digest":")" +
           std::string(64, 'a') +
           R"(","slots":{"prompt":null,"negative":null,"images":[],"seeds":[],"size":null,)"
           R"("output":"9"},"nodeTypes":["LoadImage"],"modelFiles":[]}})"},
      {{"minimax_h3_r2v_v1", "d.safetensors", "", "v.safetensors", "a.safetensors",
        "t.safetensors", {}},
       R"({"kind":"minimax_h3_r2v_v1","diffusionModel":"d.safetensors","vae":"v.safetensors",)"
       R"("audioVae":"a.safetensors","turboLora":"t.safetensors"})"},
      {{"moss_image_sft_v1", "", "", "", {}, {}, {}}, R"({"kind":"moss_image_sft_v1"})"},
  };
  // Each recipe is written and read back. The second check matters because left-out members have
  // to return as the same empty values, or a saved recipe would no longer equal itself.
  for (const auto& c : cases) {
    const boost::json::value stored = comfyui_model_spec_to_json(c.spec);
    // Members in the record's order (the configuration file itself is written sorted).
    EXPECT_EQ(boost::json::serialize(stored), c.want);
    // Read back, it is the same recipe.
    EXPECT_EQ(from_json_value<ComfyUiModelSpec>(stored).value(), c.spec) << c.want;
  }
}

// The text before the colon chooses the family, and the family fixes the generation modes, their
// order and whether a recipe is required.
TEST(ComfyUiModels, FamiliesModesAndWorkflowIds) {
  EXPECT_EQ(comfyui_model_generation_modes("minimax-h3-r2v:x"),
            (std::vector<std::string>{"reference_to_video"}));
  EXPECT_EQ(comfyui_model_generation_modes("minimax-h3-t2v:x"),
            (std::vector<std::string>{"text_to_video", "image_to_video"}));
  // An id without a known prefix counts as a plain image checkpoint with both image modes, and it
  // needs no recipe.
  EXPECT_EQ(comfyui_model_generation_modes("sdxl"),
            (std::vector<std::string>{"text_to_image", "image_to_image"}));
  // A workflow without image inputs has no image_to_image mode.
  EXPECT_EQ(comfyui_model_generation_modes("workflow-image-0:a"),
            (std::vector<std::string>{"text_to_image"}));
  EXPECT_EQ(comfyui_model_generation_modes("video-upscale:x"),
            (std::vector<std::string>{"video_upscale"}));
  EXPECT_TRUE(comfyui_model_needs_spec("wan2.2-ti2v-5b:x"));
  EXPECT_FALSE(comfyui_model_needs_spec("sdxl-base"));
  EXPECT_FALSE(comfyui_model_needs_spec("video-upscale:x"));
  // Each id breaks one rule: a count above 4, a leading zero, a slug that starts with a hyphen, a
  // capital letter, an empty slug, and a count that is not a number.
  for (std::string_view bad : {"workflow-image-5:a", "workflow-image-01:a", "workflow-image-1:-a",
                               "workflow-image-1:A", "workflow-image-1:", "workflow-image-x:a"}) {
    EXPECT_FALSE(parse_comfyui_workflow_model_id(bad)) << bad;
  }
  // Both limits at once: 4 images and a slug of 48 characters still pass, and the 49th character
  // does not.
  EXPECT_TRUE(parse_comfyui_workflow_model_id("workflow-image-4:" + std::string(48, 'a')));
  EXPECT_FALSE(parse_comfyui_workflow_model_id("workflow-image-4:" + std::string(49, 'a')));
}

// Saving runs in two steps: parse_comfyui_model_recipes takes the recipes out of the provider's
// extra fields and checks them, then apply_comfyui_model_specs writes them for the selected
// models. The test follows one recipe through both.
TEST(ComfyUiModels, RecipesOfASave) {
  const std::string wan_id = "wan2.2-ti2v-5b:wan2.2_ti2v_5B_fp16.safetensors";
  bj::object many;
  // Keys m0 to m200 make 201 recipes, one more than is allowed.
  for (int i = 0; i < 201; ++i) many["m" + std::to_string(i)] = to_json_value(wan());
  bj::value extra = bj::object{{"comfyuiModels", many}, {"region", "x"}};
  EXPECT_EQ(parse_comfyui_model_recipes("comfyui", extra).error().text(),
            "comfyui_model_invalid: Too many models.");
  // The key is removed even though the call failed, so recipes cannot reach the configuration
  // through the extra fields.
  EXPECT_EQ(json::write(extra), R"({"region":"x"})") << "the recipes never stay in the extras";
  many.erase("m200");
  extra = bj::object{{"comfyuiModels", many}};
  // 200 are counted, then each is checked: these are saved under the wrong ids.
  EXPECT_EQ(parse_comfyui_model_recipes("comfyui", extra).error().text(), kComfyUiRetestService);
  extra = bj::object{{"comfyuiModels", bj::object{{wan_id, to_json_value(wan())}}}};
  EXPECT_EQ(parse_comfyui_model_recipes("other", extra).error().text(),
            "comfyui_model_invalid: Execution recipes are only supported by ComfyUI.");
  // The recipes must be an object keyed by model id; an array is refused before its content
  // matters.
  extra = bj::object{{"comfyuiModels", bj::array{}}};
  EXPECT_EQ(parse_comfyui_model_recipes("comfyui", extra).error().text(),
            "comfyui_model_invalid: Invalid model execution recipes.");
  extra = bj::object{{"comfyuiModels", bj::object{{wan_id, to_json_value(wan())}}}};
  auto recipes = parse_comfyui_model_recipes("comfyui", extra);
  // Two layers are checked: the call succeeded, and it found recipes. A save without any recipes
  // also succeeds but leaves the inner value empty, which is the std::nullopt passed to the second
  // step below.
  ASSERT_TRUE(recipes && *recipes);

  ModelConfig wan_model{wan_id, "Wan", {}, {}, {}, {}, {}, {}};
  ModelConfig sdxl{"sdxl", "SDXL", {}, {}, {}, {}, {}, {}};
  bj::object json;
  // There is no stored entry yet, hence the null pointer. The sdxl model needs no recipe, so the
  // result holds the Wan model alone.
  ASSERT_TRUE(apply_comfyui_model_specs("comfyui", json, nullptr, {wan_model, sdxl}, *recipes));
  // Both sides go through the same writer, so the comparison does not depend on the order in which
  // the members were inserted.
  EXPECT_EQ(
      json::write(bj::value(json)),
      json::write(*json::parse(
          R"({"media":{"video":{"modelSpecs":{")" + wan_id +
          R"(":{"kind":"wan22_ti2v_5b_v1","diffusionModel":"wan2.2_ti2v_5B_fp16.safetensors","textEncoder":"umt5_xxl_fp16.safetensors","vae":"wan2.2_vae.safetensors"}}}}})")));
  // Without new recipes the stored spec of a still-selected model is kept.
  bj::object again;
  const bj::value stored(json);
  ASSERT_TRUE(apply_comfyui_model_specs("comfyui", again, &stored, {wan_model}, std::nullopt));
  EXPECT_EQ(json::write(bj::value(again)), json::write(bj::value(json)));
  bj::object only_sdxl;
  ASSERT_TRUE(apply_comfyui_model_specs("comfyui", only_sdxl, nullptr, {sdxl}, std::nullopt));
  // Nothing is written for a model without a recipe, not even an empty media object.
  EXPECT_TRUE(only_sdxl.empty());
  // A model that needs a recipe and has neither a new nor a stored one makes the save fail.
  EXPECT_EQ(apply_comfyui_model_specs("comfyui", only_sdxl, nullptr, {wan_model}, std::nullopt)
                .error()
                .text(),
            "comfyui_model_invalid: Re-test ComfyUI to save this model's execution recipe.");
  // The opposite mismatch fails as well: a recipe arrived for a model that is not among the
  // selected ones.
  EXPECT_EQ(
      apply_comfyui_model_specs("comfyui", only_sdxl, nullptr, {sdxl}, *recipes).error().text(),
      "comfyui_model_invalid: Recipe does not match a selected model.");
}

// Generation reads the recipe saved with the provider. A missing recipe is an error just for
// families that need one; for "sdxl" the call succeeds with an empty value.
TEST(ComfyUiModels, SpecsAtGenerationTime) {
  const bj::value none = entry("{}");
  EXPECT_EQ(comfyui_model_spec_for_generation(none, "wan2.2-ti2v-5b:x").error().text(),
            "comfyui_model_invalid: Re-test and save the ComfyUI model before generating.");
  auto plain = comfyui_model_spec_for_generation(none, "sdxl");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
}

}  // namespace
}  // namespace nuvra::commands::config

namespace nuvra::commands::config {
namespace {

// Sets the five fields the route predicates are tested with and leaves the rest at their defaults.
// Four of the parameters are strings in a row, so their order is easy to mix up: provider, base
// URL, model, endpoint, API type.
MediaProviderRoute route_of(std::string provider, std::string base_url, std::string model,
                            std::string endpoint, std::optional<std::string> api_type) {
  MediaProviderRoute r;
  r.provider_id = std::move(provider);
  r.base_url = std::move(base_url);
  r.model = std::move(model);
  r.endpoint = std::move(endpoint);
  r.api_type = std::move(api_type);
  return r;
}

// The answer has three states because "no API type" and "a different API type" are not the same:
// an empty string is present and so gives kNo rather than kAbsent.
TEST(MediaRouteKinds, ArkApiTypesAreTrimmedButNotCaseFolded) {
  EXPECT_EQ(is_ark_content_generation_api_type(std::nullopt), ArkApiType::kAbsent);
  EXPECT_EQ(is_ark_content_generation_api_type("  ark-content-generation\t"), ArkApiType::kYes);
  EXPECT_EQ(is_ark_content_generation_api_type("volcengine-ark-content-generation"),
            ArkApiType::kYes);
  EXPECT_EQ(is_ark_content_generation_api_type("Seedance-video"), ArkApiType::kNo);
  EXPECT_EQ(is_ark_content_generation_api_type(""), ArkApiType::kNo);
}

// On a resolved route the vetoes come first: the managed gateway and the mock provider are no Ark
// routes even with the Ark API type. After them the API type, the exact task path, or the Ark host
// together with a Seedance model can say yes.
TEST(MediaRouteKinds, ArkAndImageGatewayRoutesJudgedOnTheResolvedRoute) {
  const std::string ark = "https://ARK.cn-beijing.volces.com/api/v3";
  struct Case {
    const char* name;
    MediaProviderRoute route;
    bool ark_video, gateway_image;
  };
  // Task paths are compared as a whole after trimming and case folding, so a trailing task id no
  // longer matches. The gateway's "generate" path has its slashes stripped but is case-sensitive,
  // and its API type must match without padding.
  const std::vector<Case> cases = {
      {"api type", route_of("p", "https://x", "m", "", " seedance-video "), true, false},
      {"managed gateway first",
       route_of("velkora", ark, "seedance-1", "", "ark-content-generation"), false, false},
      {"mock seedance first",
       route_of("p", "mock://seedance/v1", "m", "", "ark-content-generation"), false, false},
      {"task path with slashes",
       route_of("p", "https://x", "m", " /Contents/Generations/TASKS/ ", std::nullopt), true,
       false},
      {"task path with id",
       route_of("p", "https://x", "m", "contents/generations/tasks/1", std::nullopt), false, false},
      {"host and seedance model", route_of("p", ark, "Doubao-Seedance-1", "", std::nullopt), true,
       false},
      {"host without seedance model", route_of("p", ark, "doubao-pro", "", std::nullopt), false,
       false},
      {"generate with slashes", route_of("p", "https://x", "m", "/generate/", std::nullopt), false,
       true},
      {"generate after a segment", route_of("p", "https://x", "m", "v1/generate", std::nullopt),
       false, false},
      {"generate capitalised", route_of("p", "https://x", "m", "Generate", std::nullopt), false,
       false},
      {"gateway api type", route_of("p", "https://x", "m", "", "third-party-image-gateway"), false,
       true},
      {"gateway api type padded", route_of("p", "https://x", "m", "", " third-party-image-gateway"),
       false, false},
  };
  for (const Case& c : cases) {
    // Here the media kind is the last argument. Each route is also tried with the other kind,
    // which must turn the answer off.
    EXPECT_EQ(is_ark_content_generation_route(c.route, true), c.ark_video) << c.name;
    EXPECT_FALSE(is_ark_content_generation_route(c.route, false)) << c.name;
    EXPECT_EQ(is_image_generate_gateway_route(c.route, false), c.gateway_image) << c.name;
    EXPECT_FALSE(is_image_generate_gateway_route(c.route, true)) << c.name;
  }
}

// The provider id is trimmed and case-folded, while the API type is trimmed but case-sensitive.
// The base URL is trimmed, case-folded and matched by its beginning, so a path may follow it.
TEST(MediaRouteKinds, MockSeedanceNamesAreTrimmed) {
  const bj::value plain = bj::object();
  struct Case {
    const char* name;
    std::string provider;
    bj::value entry;
    std::optional<std::string> api_type;
    bool video;
  };
  const std::vector<Case> cases = {
      {"padded mixed-case id", "  Mock-Seedance ", plain, kNone, true},
      {"capital api type", "p", plain, "MOCK-SEEDANCE", false},
      {"padded api type", "p", plain, " fake-seedance ", true},
      {"capital url with path", "p", entry(R"({"baseUrl":" MOCK://SEEDANCE/v1 "})"), kNone, true},
      {"url of 14 characters", "p", entry(R"({"baseUrl":"mock://seedanc"})"), kNone, false},
      {"url as a number", "p", entry(R"({"baseUrl":7})"), kNone, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_mock_seedance_provider(true, c.provider, c.entry, c.api_type), c.video) << c.name;
    EXPECT_FALSE(is_mock_seedance_provider(false, c.provider, c.entry, c.api_type)) << c.name;
  }
  EXPECT_TRUE(route_uses_mock_seedance(true, route_of(" nuvra-mock-seedance", "", "m", "", kNone)));
  EXPECT_TRUE(route_uses_mock_seedance(true, route_of("p", " mock://seedance", "m", "", kNone)));
  EXPECT_FALSE(route_uses_mock_seedance(true, route_of("p", "   ", "m", "", kNone)));
  EXPECT_FALSE(route_uses_mock_seedance(false, route_of("mock-seedance", "", "m", "", kNone)));
}

// A ComfyUI provider serves both kinds, so the model decides whether the route fits: "flux" is an
// image model and the Wan id is a video one. The provider id ignores case but not padding, and the
// API type must be written in lower case.
TEST(MediaRouteKinds, ComfyUiRoutesNeedTheirModelKind) {
  EXPECT_TRUE(is_comfyui_route(false, route_of("ComfyUI", "", "flux", "", kNone)));
  EXPECT_FALSE(is_comfyui_route(true, route_of("ComfyUI", "", "flux", "", kNone)));
  EXPECT_TRUE(is_comfyui_route(true, route_of("comfyui", "", "wan2.2-ti2v-5b:x", "", kNone)));
  EXPECT_FALSE(is_comfyui_route(false, route_of(" comfyui", "", "flux", "", kNone)));
  EXPECT_TRUE(is_comfyui_route(false, route_of("p", "", "flux", "", "comfyui")));
  EXPECT_FALSE(is_comfyui_route(false, route_of("p", "", "flux", "", "ComfyUI")));
}

TEST(MediaRouteKinds, MediaSettingsApiTypesAndOutputs) {
  // The video block has a blank "api" beside a padded "apiType". Blank counts as not set, so the
  // lookup moves on and finds "ark", and the image lookup skips the video block entirely.
  const bj::value blank_api =
      entry(R"({"media":{"video":{"api":"  ","apiType":" ark "}},"api":"openai"})");
  EXPECT_EQ(provider_media_setting(blank_api, "video", "api"), std::nullopt);
  EXPECT_EQ(provider_media_api_type(blank_api, true, "m"), "ark");
  EXPECT_EQ(provider_media_api_type(blank_api, false, "m"), "openai");
  // The id "m" appears twice and "M" is a different model. The first "m" has no type, so the
  // search goes on to the later entry and returns "second" instead of stopping at the first match.
  const bj::value models =
      entry(R"({"models":[{"id":"m"},{"id":"M","api":"upper"},{"id":"m","apiType":"second"}]})");
  EXPECT_EQ(provider_media_api_type(models, false, "m"), "second");
  EXPECT_EQ(provider_media_api_type(models, false, "x"), std::nullopt);

  struct Case {
    const char* name;
    bj::value model;
    std::string id;
    bool video, supported;
  };
  // Declared outputs are read under several member names, and entries that are not text are
  // skipped. The name hints are plain substring matches, so "swansong" counts as video because it
  // contains "wan". The Kelvin sign folds to the letter k, which turns that name into "kling".
  const std::vector<Case> cases = {
      {"outputs Image", entry(R"({"outputs":["Image"]})"), "m", false, true},
      {"capabilities VIDEO.GENERATE", entry(R"({"capabilities":["VIDEO.GENERATE"]})"), "m", true,
       true},
      {"number then video", entry(R"({"modalities":[3,"video"]})"), "m", true, true},
      {"dall hint", bj::object(), "dall-e-3", false, true},
      {"name Veo 3", entry(R"({"name":"Veo 3"})"), "m", true, true},
      {"wan inside a word", bj::object(), "swansong", true, true},
      {"Kelvin sign", entry(R"({"name":"\u212Aling"})"), "m", true, true},
      {"nothing", entry(R"({"outputs":["text"]})"), "chat", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model_supports_media_output(c.model, c.id, c.video), c.supported) << c.name;
  }
}

// Turns the tool's input into a route request. Text is trimmed and blank text becomes "not given",
// so that a blank hint does not hide the configured default.
TEST(MediaRouteKinds, RouteSelectionTrimsHintsAndDropsBlankOnes) {
  GenerateMediaArtifactInput request;
  request.model_id = "   ";
  request.provider_id = " velkora\t";
  request.aspect_ratio = "16:9 ";
  // Zero and false are real values here and must survive: the request keeps them apart from "not
  // given", and the resolver decides later what a duration of 0 means.
  request.duration_seconds = 0;
  request.watermark = false;
  const MediaRouteRequest selection = media_route_request(MediaCapabilityKind::kVideo, request);
  EXPECT_EQ(selection.model_id, std::nullopt);
  EXPECT_EQ(selection.provider_id, "velkora");
  EXPECT_EQ(selection.aspect_ratio, "16:9");
  EXPECT_EQ(selection.duration_seconds, 0u);
  EXPECT_EQ(selection.watermark, false);
  EXPECT_EQ(selection.route_id, std::nullopt);
  EXPECT_TRUE(selection.is_video);
}

// An option offered by the service matches when its last path segment is one of the expected
// names, with either slash as separator. Empty segments, parent steps and drive prefixes are
// refused, and the name is case-sensitive.
TEST(ModelOptionMatchTest, SafeFileNameMustBeExpected) {
  const std::vector<std::string> expected{"model.safetensors", "vae.pt"};
  const struct {
    std::string option;
    bool matches;
  } cases[] = {
      {"model.safetensors", true},
      {"unet/model.safetensors", true},
      {"unet\\model.safetensors", true},
      {"../model.safetensors", false},
      {"unet//model.safetensors", false},
      {"unet/model.safetensors/", false},
      {"C:model.safetensors", false},
      {"other.safetensors", false},
      {"Model.safetensors", false},
      {std::string(462, 'd') + "/model.safetensors", true},
      {std::string(463, 'd') + "/model.safetensors", false},
  };
  // The two long rows mark the length limit: "/model.safetensors" has 18 characters, so 462 more
  // make 480, which passes, and 463 make 481, which does not.
  for (const auto& c : cases) {
    EXPECT_EQ(model_option_matches_expected_file(expected, c.option), c.matches) << c.option;
  }
  EXPECT_FALSE(model_option_matches_expected_file({}, "model.safetensors"));
}

}  // namespace
}  // namespace nuvra::commands::config
