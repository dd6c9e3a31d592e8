// The AI provider adapter.
#include "domain/connectors/catalog/ai_provider_adapter.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "runtime/nuvra_runtime/model_route_candidates.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;
namespace rt = runtime::nuvra_runtime;

// Turns the provider section of the configuration into one connector definition plus instances and
// resources. A first pass over the models counts them and finds which kinds of work they allow,
// which decides the definition's actions; a second pass builds a resource for each listed model
// and an instance for each provider. Routing knowledge comes from the runtime library and from
// optional callbacks in the context. JSON of the wrong type is read as empty or given a default
// instead of failing, and no state is kept between calls.
constexpr std::string_view kConnectorId = "ai-providers";
// Singular, unlike the connector id: this one goes into id() and the metadata, while kConnectorId
// links the instances and resources to the definition.
constexpr std::string_view kAdapterId = "ai-provider";

// Has static lifetime so that object_or_empty can return a reference even when there is no object.
const bj::object kEmpty;

const bj::object& object_or_empty(const bj::value& v) {
  return v.is_object() ? v.get_object() : kEmpty;
}

// Trims the id, so " gpt-x " becomes "gpt-x"; without an id text the result is "model".
std::string model_id_of(const bj::value& model) {
  const bj::value* id = model.is_object() ? model.get_object().if_contains("id") : nullptr;
  if (id == nullptr || !id->is_string()) return "model";
  return std::string(trim(id->get_string()));
}

// The id takes the place of a missing or blank name. A usable name keeps its outer blanks, unlike
// the id.
std::string model_name_of(const bj::value& model, const std::string& id) {
  const bj::value* name = model.is_object() ? model.get_object().if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string() || is_blank(name->get_string())) return id;
  return std::string(name->get_string());
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool lists(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Null means there is no model array and the callers skip the provider's models; an empty array is
// still returned as an array.
const bj::array* models_of(const bj::value& provider) {
  const bj::value* models =
      provider.is_object() ? provider.get_object().if_contains("models") : nullptr;
  return models != nullptr && models->is_array() ? &models->get_array() : nullptr;
}

std::optional<std::string> text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::vector<ConnectorSurfaceRef> surfaces() {
  return {new_app_connections_group("page", "Models", "ai")};
}
std::vector<ConnectorLink> links() { return {new_surface_link("Open Models", "ai")}; }

class AiProviderAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return kAdapterId; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return ai_provider_catalog(context);
  }
};

}  // namespace

std::vector<std::string> model_input_modalities(const bj::value& model) {
  return rt::model_input_modalities(object_or_empty(model));
}

// The provider's key goes into the check along with the objects, since the answer depends on it
// too: a blank key gives no visual review even with image input and a fitting protocol.
bool any_model_supports_visual_review(const bj::value* providers) {
  if (providers == nullptr || !providers->is_object()) return false;
  for (const auto& [key, provider] : providers->get_object()) {
    const bj::array* models = models_of(provider);
    if (models == nullptr) continue;
    for (const bj::value& model : *models) {
      if (rt::model_supports_visual_review(key, object_or_empty(provider),
                                           object_or_empty(model))) {
        return true;
      }
    }
  }
  return false;
}

ConnectorCatalogContribution ai_provider_catalog(const ProjectionContext& context) {
  boost::system::error_code ec;
  // A missing path gives null and sets ec instead of throwing; the null is all that is tested
  // afterwards.
  const bj::value* providers = context.config.find_pointer("/models/providers", ec);
  const bool has_providers = providers != nullptr && providers->is_object();
  std::uint32_t provider_count = has_providers ? providers->get_object().size() : 0;
  std::uint32_t model_count = 0;
  bool image = false;
  bool video = false;
  bool embedding = false;
  if (has_providers) {
    for (const auto& [key, provider] : providers->get_object()) {
      const bj::array* models = models_of(provider);
      if (models == nullptr) continue;
      model_count += models->size();
      for (const bj::value& model : *models) {
        const std::vector<std::string> input = model_input_modalities(model);
        // The model's own words only: " {id} {name} {api}", lower-cased.
        const std::string search = rt::model_search_text("", object_or_empty(model));
        // A flag once set stays set, so one fitting model anywhere is enough. The inputs are
        // lower-cased already, so "IMAGE" matches too.
        image = image || lists(input, "image") || contains(search, "image");
        video = video || lists(input, "video") || contains(search, "seedance") ||
                contains(search, "video") || contains(search, "sora");
        // The snake_case spelling is read only when the camelCase member is absent or not text; an
        // empty camelCase text still wins.
        std::optional<std::string> type = text_member(object_or_empty(model), "capabilityType");
        if (!type) type = text_member(object_or_empty(model), "capability_type");
        // Nine is the length of "embedding": the size test spares other texts the lower-casing,
        // and blanks around the word make it fail.
        embedding = embedding || contains(search, "embedding") ||
                    (type && type->size() == 9 && ascii_lowercase(*type) == "embedding");
      }
    }
  }
  // Separate from image: a model with image input on the protocol "other" sets image but not this,
  // so it brings image generation without the two visual actions.
  const bool visual = any_model_supports_visual_review(providers);
  std::vector<ConnectorActionDescriptor> actions;
  auto action = [&actions](std::string_view id, std::string_view capability, std::string_view title,
                           std::string_view mode, std::string_view input, std::string_view output) {
    actions.push_back(new_action_descriptor(id, capability, title, mode, input, output, true));
  };
  action("ai-provider.chat-generate", "chat.generate", "Generate chat response", "stream",
         "messages", "text");
  if (visual) {
    action("ai-provider.video-visual-critic", "video.visual_critic.review",
           "Review rendered video frames", "sync", "rendered-frame-samples",
           "redacted-visual-critic-report");
    action("ai-provider.video-visual-director", "video.visual_director.plan",
           "Plan a video from real approved images", "sync", "approved-evidence-images",
           "grounded-production-plan");
  }
  if (image) {
    action("ai-provider.image-generate", "image.generate", "Generate image", "async-task", "prompt",
           "image");
  }
  if (video) {
    action("ai-provider.video-generate", "video.generate", "Generate video", "async-task", "prompt",
           "video");
  }
  if (embedding) {
    action("ai-provider.embedding-generate", "embedding.generate", "Generate embedding", "sync",
           "text", "embedding-vector");
  }
  // Taken before std::move(actions) below hands the list over.
  const std::uint32_t action_count = actions.size();
  // The status follows the count, not has_providers: an empty providers object is "not-configured"
  // as well.
  ConnectorDefinition record = new_provider_catalog_record(
      kConnectorId, "AI Providers",
      "Model provider projection from the current Nuvra provider configuration.", "model",
      "ai-provider", provider_count > 0 ? "configured" : "not-configured", "api-key",
      std::move(actions),
      {new_resource_kind("provider", "Configured provider", provider_count),
       new_resource_kind("model", "Configured model", model_count)},
      surfaces(), links(),
      ConnectorDefinitionStats{provider_count, provider_count, action_count, std::nullopt},
      {"provider", "model"}, {});

  ConnectorCatalogContribution out;
  // An empty providers object does not come here; it runs the loop below zero times and yields the
  // definition without any instance.
  if (!has_providers) {
    out.instances.push_back(new_connector_app_entry(
        "ai-provider:default", kConnectorId, "ai-provider", "ai-provider", "AI Providers",
        "not-configured", "api-key", "No model providers configured", 0, {"chat.generate"},
        surfaces(), links(),
        bj::object{
            {"projectionManaged", true}, {"adapterId", kAdapterId}, {"source", "model-config"}}));
    out.definitions.push_back(std::move(record));
    return out;
  }
  for (const auto& [key_view, provider] : providers->get_object()) {
    const std::string key(key_view);
    const bj::object& provider_object = object_or_empty(provider);
    const std::optional<std::string> base_url = text_member(provider_object, "baseUrl");
    // Needs a callback, a text baseUrl and the callback's yes; lacking one of them, the provider
    // is labelled "legacy" but still listed.
    const bool supported = context.supported_provider_endpoint && base_url &&
                           context.supported_provider_endpoint(key, *base_url);
    const std::string support = supported ? "supported" : "legacy";
    const std::string slug = rt::slugify_identifier(key);
    const std::string instance_id = "ai-provider:" + slug;
    // Chat comes first for every provider; the models' capabilities follow in the order first met,
    // each once.
    std::vector<std::string> capability_ids{"chat.generate"};
    std::uint32_t n = 0;
    if (const bj::array* models = models_of(provider)) {
      for (const bj::value& model : *models) {
        ++n;
        const std::string model_id = model_id_of(model);
        const bj::object& model_object = object_or_empty(model);
        std::vector<std::string> model_caps =
            rt::route_candidate_capabilities(key, provider_object, model_object);
        for (const std::string& c : model_caps) {
          if (!lists(capability_ids, c)) capability_ids.push_back(c);
        }
        const bj::value* api = model_object.if_contains("api");
        std::optional<ManagedCatalogRoute> managed;
        // The callback is asked with the trimmed id, as in "openai-codex/known"; other providers
        // never reach it.
        if (key == "openai-codex" && context.managed_catalog_route) {
          managed = context.managed_catalog_route(key + "/" + model_id);
        }
        const bj::value* input = model_object.if_contains("input");
        // The api and input values are copied as configured, without trimming or lower-casing. A
        // wrong type becomes null or an empty array, so both keys are present in each resource.
        bj::object metadata{
            {"projectionManaged", true},
            {"adapterId", kAdapterId},
            {"providerId", key},
            {"modelId", model_id},
            {"supportStatus", support},
            {"api", api != nullptr && api->is_string() ? *api : bj::value(nullptr)},
            {"input", input != nullptr && input->is_array() ? *input : bj::value(bj::array())}};
        // Without a managed route these three keys are left out, not set to null.
        if (managed) {
          metadata["protocol"] = managed->protocol;
          metadata["executionMode"] = managed->execution_mode;
          metadata["availability"] = managed_route_availability_text(managed->availability);
        }
        // For key "openai" and id " gpt-x " this gives "ai-provider:openai:model:gpt-x" and the
        // reference "openai/gpt-x". model_caps may be moved only here, after the merge above has
        // read it.
        out.resources.push_back(new_connector_resource_entry(
            instance_id + ":model:" + rt::slugify_identifier(model_id), instance_id, kConnectorId,
            "model", model_name_of(model, model_id), "configured", std::move(model_caps),
            key + "/" + model_id, std::move(metadata)));
      }
    }
    bj::object metadata{{"projectionManaged", true},
                        {"adapterId", kAdapterId},
                        {"source", "model-config"},
                        {"providerId", key},
                        {"supportStatus", support},
                        {"baseUrl", base_url ? bj::value(*base_url) : bj::value(nullptr)}};
    const bool codex = key == "openai-codex";
    if (codex) metadata["productId"] = "chatgpt_codex";
    // The count words the summary: 1 gives "1 configured model", while 0 and 2 take the plural.
    out.instances.push_back(new_connector_app_entry(
        instance_id, kConnectorId, "ai-provider", "ai-provider", key, "configured",
        codex ? "oauth" : "api-key", std::to_string(n) + " configured model" + (n == 1 ? "" : "s"),
        n, std::move(capability_ids), surfaces(), links(), std::move(metadata)));
  }
  out.definitions.push_back(std::move(record));
  return out;
}

// Seven states become six texts, as the two unavailable ones share "route_unavailable". There is
// no default case, so a compiler that checks enum switches can point out a state added later.
bj::value managed_route_availability_text(rt::RouteCandidateStatus state) {
  using S = rt::RouteCandidateStatus;
  switch (state) {
    case S::kReady:
      return bj::string("available");
    case S::kProtocolUnsupported:
      return bj::string("connected_but_unsupported");
    case S::kOAuthExpired:
      return bj::string("authentication_expired");
    case S::kQuotaExhausted:
      return bj::string("quota_exhausted");
    case S::kEntitlementUnavailable:
    case S::kUnavailable:
      return bj::string("route_unavailable");
    case S::kNotVerified:
      return bj::string("catalog_stale");
  }
  return bj::string("available");
}

std::unique_ptr<ConnectorAdapter> make_ai_provider_adapter() {
  return std::make_unique<AiProviderAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
