// Provider media configuration.
#include "commands/config/provider_media_config.h"

#include <algorithm>

#include "commands/config/media_offer_vocabulary.h"
#include "commands/config/media_route_kinds.h"
#include "utils/text.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;

// The space keeps a match from running across the end of the id into the name, as no searched word
// contains a space. Lowercasing here means callers must search with lowercase words.
std::string probe(const ModelConfig& model) { return ascii_lowercase(model.id + " " + model.name); }

// "{id}" is stored as literal text in the poll path; nothing here fills it in.
bj::object comfyui_task(const std::string& model_id) {
  return {{"api", "comfyui"},           {"modelId", model_id},     {"endpoint", "prompt"},
          {"pollEndpoint", "history/{id}"}, {"pollMethod", "GET"}, {"cancelEndpoint", "queue"},
          {"cancelMethod", "POST"}};
}

// One sign is enough: the API type, the provider id, or a single model whose id or name contains
// "seedance". With an empty model list only the first two can decide.
bool is_seedance_provider(std::string_view provider_id, std::string_view api_type,
                          const std::vector<ModelConfig>& models) {
  if (trim(api_type) == "volcengine-content-generation" || is_mock_seedance_api_type(api_type)) {
    return true;
  }
  const std::string id = ascii_lowercase(trim(provider_id));
  if (id == "volcengine-seedance" || id == "mock-seedance" ||
      id.find("seedance") != std::string::npos) {
    return true;
  }
  return std::any_of(models.begin(), models.end(), [](const ModelConfig& m) {
    return probe(m).find("seedance") != std::string::npos;
  });
}

}  // namespace

bool is_fake_seedance_model(const ModelConfig& model) {
  const std::string p = probe(model);
  return p.find("seedance-fake") != std::string::npos || p.find("mock-seedance") != std::string::npos;
}

// The comparison is case-sensitive, and a type that is not the old name comes back trimmed but
// otherwise as given, an empty one included.
std::string normalize_provider_api_type(std::string_view api_type) {
  const std::string_view t = trim(api_type);
  if (t == "google-gemini-generate-content") return "google-generative-ai";
  return std::string(t);
}

void build_provider_media_config(bj::object& config, std::string_view provider_id,
                                 std::string_view api_type, const std::vector<ModelConfig>& models) {
  if (ascii_lowercase(trim(provider_id)) == "comfyui") {
    bj::object media;
    // At most one entry per kind: the first model in list order that fits wins, and the break
    // ignores later ones. Upscale models are passed over even when their kind matches.
    for (std::string_view kind : {"image", "video"}) {
      for (const ModelConfig& model : models) {
        if (media_kind_for_model_id(model.id) == kind && !parse_upscale_profile_id(model.id)) {
          media[kind] = comfyui_task(model.id);
          break;
        }
      }
    }
    // Null when no video model was found; otherwise the entry is completed in place, before media
    // is moved into config.
    if (bj::value* video = media.if_contains("video")) {
      bj::object& v = video->as_object();
      // comfyui_task has just set "modelId" to a string, so at() and as_string() cannot throw.
      // "wan2.2-ti2v-5b:w" gets 720p, 5 seconds and no audio; other video models get 480p, 4
      // seconds and audio.
      const bool ti2v = v.at("modelId").as_string().starts_with("wan2.2-ti2v-5b:");
      v["resolution"] = ti2v ? "720p" : "480p";
      v["ratio"] = "16:9";
      v["durationSeconds"] = ti2v ? 5 : 4;
      v["generateAudio"] = !ti2v;
    }
    // Assigned even when empty, so an entry for a model that is no longer listed does not survive.
    config["media"] = std::move(media);
    return;
  }
  if (!is_seedance_provider(provider_id, api_type, models)) return;
  const std::string id = ascii_lowercase(trim(provider_id));
  // Decides both the "api" value and the fallback model id below, so the two agree when no listed
  // model matches.
  const bool mock =
      is_mock_seedance_api_type(api_type) || id == "mock-seedance" || id == "seedance-mock" ||
      id == "fake-seedance" || id == "nuvra-mock-seedance" ||
      std::any_of(models.begin(), models.end(), [](const ModelConfig& m) {
        return is_fake_seedance_model(m);
      });
  // Kept when no listed model matches, for instance with an empty list. A match replaces it with
  // the model's id in its original letter case.
  std::string model_id = mock ? "seedance-fake-2.0" : "doubao-seedance-2-0-260128";
  for (const ModelConfig& model : models) {
    if ((mock && is_fake_seedance_model(model)) ||
        probe(model).find("seedance") != std::string::npos) {
      model_id = model.id;
      break;
    }
  }
  config["media"] = bj::object{
      {"video", bj::object{{"api", mock ? "nuvra-mock-seedance" : "volcengine-content-generation"},
                           {"modelId", model_id},
                           {"endpoint", "contents/generations/tasks"},
                           {"pollEndpoint", "contents/generations/tasks/{id}"},
                           {"pollMethod", "GET"},
                           {"cancelEndpoint", "contents/generations/tasks/{id}"},
                           {"cancelMethod", "DELETE"},
                           {"resolution", "720p"},
                           {"ratio", "16:9"},
                           {"durationSeconds", 5},
                           {"generateAudio", true},
                           {"watermark", false},
                           {"returnLastFrame", false}}}};
}

}  // namespace nuvra::commands::config
