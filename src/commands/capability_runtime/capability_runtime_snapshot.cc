// The capability runtime snapshot.
#include "commands/capability_runtime/capability_runtime_snapshot.h"

#include <algorithm>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_runtime_helpers.h"
#include "commands/config/media_route_kinds.h"
#include "domain/browser_extension/invocations/readiness.h"
#include "domain/workflow_capabilities/capability_catalog.h"
#include "domain/workflow_capabilities/computer_use_catalog.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;

namespace {

// Rows are filled by position, so the order of the five texts must match the record. The last one
// is fixed: no configuration is looked at here, so it reads the same whether or not a provider is
// set up.
RuntimeBinding media_runtime_binding(std::string id, std::string capability_id) {
  return {std::move(id), std::move(capability_id), "nuvra-media", "nuvra-media-runtime",
          "available_when_provider_configured"};
}
RuntimeBinding local_cutout_binding(std::string id, std::string capability_id) {
  return {std::move(id), std::move(capability_id), "nuvra-local", "edge-connected-cutout-v1",
          "available"};
}
RuntimeExecutionTarget local_cutout_target(std::string id, std::string capability_id) {
  return {std::move(id), std::move(capability_id), "nuvra-local", "image.cutout",
          "edge-connected-cutout-v1"};
}
// A route knows its binding and target just by their ids, so both must name rows that exist in the
// other two lists.
CapabilityRuntimeRoute global_balanced_route(std::string id, std::string capability_id,
                                             std::string binding_id, std::string target_id) {
  return {std::move(id), std::move(capability_id), "global",
          "balanced",    std::move(binding_id),    std::move(target_id)};
}

template <class Row>
bool has_id(const std::vector<Row>& rows, std::string_view id) {
  return std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.id == id; });
}

// Assigns the lists instead of adding to them, so it must run first; after add_catalog_rows it
// would throw the catalog's rows away.
void add_builtin_rows(CapabilityRuntimeSnapshot& s) {
  s.capabilities = {
      {"chat.generate", "text", "Chat 生成", "stream", "messages", "messages", "markdown"},
      {"image.generate", "image", "图片生成", "async-task", "prompt", "image", "image"},
      {"image.background_remove", "image", "图片去背景", "async-task", "image", "image", "image"},
      {"image.cutout", "image", "商品抠图", "async-task", "image+background-mode", "image",
       "image"},
      {"video.generate", "video", "视频生成", "async-task", "prompt", "video", "video"},
  };
  s.bindings = {
      {"nuvra.chat.generate", "chat.generate", "nuvra-runtime", "nuvra-runtime-acp", "available"},
      media_runtime_binding("nuvra.media.image.generate", "image.generate"),
      local_cutout_binding("local.image.background_remove", "image.background_remove"),
      local_cutout_binding("local.image.cutout", "image.cutout"),
      media_runtime_binding("nuvra.media.video.generate", "video.generate"),
  };
  // image.generate has a binding above but neither a target here nor a route below: those come
  // from providers in the configuration, and without one the snapshot offers no route for it.
  s.execution_targets = {
      {"nuvra.chat.default", "chat.generate", "nuvra-runtime", "text", "primary-chat-model"},
      local_cutout_target("local.image.background_remove.default", "image.background_remove"),
      local_cutout_target("local.image.cutout.default", "image.cutout"),
      {"nuvra.media.video.default", "video.generate", "nuvra-media", "video", "sora-2"},
  };
  // The third and fourth texts point to rows in bindings and execution_targets above; an id
  // changed there has to change here as well.
  s.routes = {
      global_balanced_route("global.nuvra.chat.generate", "chat.generate", "nuvra.chat.generate",
                            "nuvra.chat.default"),
      global_balanced_route("local.image.background_remove.default", "image.background_remove",
                            "local.image.background_remove",
                            "local.image.background_remove.default"),
      global_balanced_route("local.image.cutout.default", "image.cutout", "local.image.cutout",
                            "local.image.cutout.default"),
      global_balanced_route("global.nuvra.media.video.generate", "video.generate",
                            "nuvra.media.video.generate", "nuvra.media.video.default"),
  };
  s.artifact_contract = {
      .statuses = {"pending", "ready", "failed"},
      .display_states = {"queued", "running", "previewable", "succeeded", "failed"},
      .required_fields = {"id", "kind", "capabilityId", "status", "displayState", "preview",
                          "provenance"},
      .preview_modes = {"markdown", "image", "video", "file"},
  };
}

void add_catalog_rows(CapabilityRuntimeSnapshot& s, const wc::CapabilityCatalog& catalog) {
  for (const wc::CapabilityCatalogEntry& e : catalog.capabilities) {
    // Only browser and computer entries are taken; chat, image and video have their rows from
    // add_builtin_rows. An id already present keeps its first row.
    if (e.family != "browser" && e.family != "computer") continue;
    if (has_id(s.capabilities, e.id)) continue;
    s.capabilities.push_back(
        {e.id, e.family, e.title, e.execution_mode, e.input_kind, e.output_kind, e.family});
  }
  for (const wc::CapabilityTargetConstraint& t : catalog.target_constraints) {
    const bool computer = t.target_kind == "computer";
    if (!computer && t.target_kind != "browser") continue;
    const std::string provider =
        t.provider_id.value_or(computer ? "computer_use" : "browser_automation");
    // The target id serves as the id of the binding, the target and the route alike, which is how
    // the route can point at both. Each list is checked by itself, so an id taken in one does not
    // keep the row out of the others.
    if (!has_id(s.bindings, t.target_id)) {
      s.bindings.push_back(
          {t.target_id, t.capability_id, provider, computer ? "computer_use" : "browser_automation",
           computer ? "requires_desktop_permission" : "requires_browser_connection"});
    }
    if (!has_id(s.execution_targets, t.target_id)) {
      s.execution_targets.push_back(
          {t.target_id, t.capability_id, provider, t.target_kind, "default"});
    }
    if (!has_id(s.routes, t.target_id)) {
      s.routes.push_back(
          global_balanced_route(t.target_id, t.capability_id, t.target_id, t.target_id));
    }
  }
}

bj::value computer_runtime_readiness() {
  const wc::ComputerUsePermissionReport status = wc::computer_use_permission_status();
  // An empty permission list counts as ready, since all_of is true for no elements; a single
  // permission not granted gives needs_permission.
  const bool ready =
      std::all_of(status.permissions.begin(), status.permissions.end(),
                  [](const wc::ComputerUsePermissionStatus& p) { return p.granted; });
  const char* state = ready ? "ready" : "needs_permission";
  return bj::object{{"providerId", "computer_use"},
                    {"status", state},
                    {"readiness", state},
                    {"ready", ready},
                    {"platform", status.platform},
                    {"axTrust", status.accessibility_trust ? bj::value(*status.accessibility_trust)
                                                           : bj::value(nullptr)},
                    {"permissions", to_json_value(status.permissions)}};
}

// The model entry's id when it can serve the kind; OpenAI image-generation routes take only
// the gpt-image models.
std::optional<std::string> media_model_entry_id(const bj::value& entry, const bj::value& provider,
                                                bool video,
                                                const std::optional<std::string>& protocol,
                                                std::string_view provider_key) {
  // An entry without an id, or whose model does not support this kind of output, is dropped
  // without an error and the caller goes on to the next.
  auto id = json_object_trimmed_string(entry, "id");
  if (!id || !config::model_supports_media_output(entry, *id, video)) return std::nullopt;
  (void)provider;
  if (!video) {
    const bool image_generations =
        protocol == std::optional<std::string>("openai-image-generations") ||
        provider_key == "openai-image-thirdparty" || provider_key == "openai-image";
    // Lower case is used only for the test; the id returned keeps its own letter case.
    if (image_generations && !config::is_gpt_image_model(ascii_lowercase(*id))) {
      return std::nullopt;
    }
  }
  return id;
}

// The tests run from top to bottom and the first that holds names the adapter, so where two of
// them hold their order decides. If none holds, the protocol found for the model is itself the
// name, or openai-compatible-http when there is no protocol.
std::string media_adapter(bool video, const std::string& provider_key, const std::string& model,
                          const bj::value& provider) {
  const std::optional<std::string> protocol =
      config::provider_media_api_type(provider, video, model);
  if (config::is_mock_seedance_provider(video, provider_key, provider, protocol)) {
    return "nuvra-mock-seedance";
  }
  if (config::is_ark_content_generation_route(video, provider_key, model, provider, protocol)) {
    return "volcengine-content-generation";
  }
  if (config::is_google_gemini_media_provider(video, provider_key, provider, protocol)) {
    return "google-generative-ai";
  }
  if (config::uses_responses_image_api(video, provider_key, model, provider, protocol)) {
    return "openai-responses";
  }
  if (config::is_openai_images_route(video, provider_key, provider, protocol)) {
    return "openai-image-generations";
  }
  return protocol.value_or("openai-compatible-http");
}

}  // namespace

// A value that is no object, or a ready that is no boolean, counts as not ready. A true ready
// makes the status "ready" whatever the input says; {"ready":false,"status":"offline"} gives
// status "offline" with readiness "needs_connection", and an absent status gives "not-ready".
bj::value browser_runtime_readiness(const bj::value& readiness) {
  bool ready = false;
  std::optional<std::string> status;
  if (const bj::object* o = readiness.if_object()) {
    if (const bj::value* r = o->if_contains("ready"); r && r->is_bool()) ready = r->get_bool();
    if (const bj::value* t = o->if_contains("status"); t && t->is_string()) {
      status = std::string(t->get_string());
    }
  }
  return bj::object{{"providerId", "nuvra-chrome-extension"},
                    {"status", ready ? std::string("ready") : status.value_or("not-ready")},
                    {"readiness", ready ? "ready" : "needs_connection"},
                    {"ready", ready},
                    {"diagnostics", readiness}};
}

// Turns the configured providers into rows for one kind of media, so it is called once for images
// and once for video. A provider that lacks a base address or a model for that kind is skipped
// without an error.
void append_configured_media_gateway_routes(CapabilityRuntimeSnapshot& snapshot,
                                            const bj::value& configuration, bool video) {
  const std::string kind = video ? "video" : "image";
  const std::string capability = video ? "video.generate" : "image.generate";
  boost::system::error_code ec;
  // With an error code given, find_pointer returns null instead of throwing, so a null or
  // incomplete configuration simply adds no rows.
  const bj::value* found = configuration.find_pointer("/models/providers", ec);
  if (found == nullptr || !found->is_object()) return;
  std::vector<RuntimeBinding> bindings;
  std::vector<RuntimeExecutionTarget> targets;
  std::vector<CapabilityRuntimeRoute> routes;
  for (const auto& member : found->get_object()) {
    const std::string provider_key(member.key());
    const bj::value& provider = member.value();
    if (!video && provider_key == "openai-codex") continue;
    if (!json_object_trimmed_string(provider, "baseUrl")) continue;
    // The api member takes precedence; apiType is read only if api gives nothing.
    std::optional<std::string> protocol = json_object_trimmed_string(provider, "api");
    if (!protocol) protocol = json_object_trimmed_string(provider, "apiType");
    std::vector<std::string> models;
    const auto add = [&](std::string id) {
      // Keeps the order of the configuration and drops an id already taken, so a model listed
      // twice gives one target and one route.
      if (std::find(models.begin(), models.end(), id) == models.end()) models.push_back(id);
    };
    if (const bj::value* list =
            provider.is_object() ? provider.get_object().if_contains("models") : nullptr;
        list && list->is_array()) {
      for (const bj::value& entry : list->get_array()) {
        if (auto id = media_model_entry_id(entry, provider, video, protocol, provider_key)) {
          add(std::move(*id));
        }
      }
    }
    // Reached with no model list, and also when the listed entries were all turned down. The
    // provider's own setting then names one model, modelId before model, and the entry checks are
    // not applied to it.
    if (models.empty()) {
      auto fallback = config::provider_media_setting(provider, kind, "modelId");
      if (!fallback) fallback = config::provider_media_setting(provider, kind, "model");
      if (!fallback) continue;
      add(std::move(*fallback));
    }
    const std::string ps = sanitize_identifier_segment(provider_key);
    for (const std::string& model : models) {
      const std::string ms = sanitize_identifier_segment(model);
      // The binding belongs to the provider, the target and route to the model. If the segments
      // are p, m1 and m2, an image provider gives the binding gateway.image.generate.p twice and
      // the targets gateway.image.p.m1 and gateway.image.p.m2.
      const std::string binding_id = "gateway." + capability + "." + ps;
      const std::string target_id = "gateway." + kind + "." + ps + "." + ms;
      bindings.push_back({binding_id, capability, provider_key,
                          media_adapter(video, provider_key, model, provider), "configured"});
      targets.push_back({target_id, capability, provider_key, kind, model});
      routes.push_back({"global.gateway." + capability + "." + ps + "." + ms, capability, "global",
                        "configured", binding_id, target_id});
    }
  }
  // Drops the repeated bindings of a provider with several models: the first one stays, with the
  // adapter found for its first model. This works because each check looks at the snapshot as it
  // grows.
  for (RuntimeBinding& b : bindings) {
    if (!has_id(snapshot.bindings, b.id)) snapshot.bindings.push_back(std::move(b));
  }
  for (RuntimeExecutionTarget& t : targets) snapshot.execution_targets.push_back(std::move(t));
  for (CapabilityRuntimeRoute& r : routes) snapshot.routes.push_back(std::move(r));
}

CapabilityRuntimeSnapshot build_capability_runtime_snapshot(const bj::value& configuration) {
  CapabilityRuntimeSnapshot s;
  add_builtin_rows(s);
  add_catalog_rows(s, wc::build_builtin_capability_catalog());
  s.runtime_readiness = bj::object{
      {"browser",
       browser_runtime_readiness(domain::browser_extension::compute_browser_extension_readiness(
           domain::browser_extension::kExtensionProviderId))},
      {"computer", computer_runtime_readiness()}};
  // Runs after the steps above, so that a binding id already there wins over a configured one.
  append_configured_media_gateway_routes(s, configuration, false);
  append_configured_media_gateway_routes(s, configuration, true);
  // Comes last because it reads the finished routes; a route added after it would be missing from
  // the inventory.
  s.route_inventory = classify_route_inventory(s.routes);
  return s;
}

}  // namespace nuvra::commands::capability_runtime
