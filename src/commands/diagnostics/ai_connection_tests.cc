// AI connection tests.
#include "commands/diagnostics/ai_connection_tests.h"

#include <exception>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/config/media_requests.h"
#include "commands/config/media_routes.h"
#include "commands/config/provider_policy.h"
#include "commands/diagnostics/model_probe_health.h"
#include "commands/diagnostics/probe_credentials.h"
#include "invoke/handler_frame.h"
#include "utils/blocking.h"
#include "utils/json_helpers.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::diagnostics {
namespace {

namespace bj = boost::json;

constexpr std::string_view kLogTarget = "nuvra::commands::diagnostics";

// A step that would have its own blocking task: a throw becomes "{label}_worker_failed: ...".
template <class F>
auto step(std::string_view label, F fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return std::unexpected(blocking_detail::worker_failed(
        label, fmt::format("task panicked with message \"{}\"", e.what())));
  } catch (...) {
    return std::unexpected(blocking_detail::worker_failed(label, "task panicked"));
  }
}

const bj::value* provider_entry(const bj::value& config, std::string_view provider_id) {
  return json_at_pointer(config, "/models/providers/" + json_pointer_token(provider_id));
}

std::optional<std::string> string_member(const bj::value& value, std::string_view key) {
  const bj::object* o = value.if_object();
  const bj::value* member = o ? o->if_contains(key) : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

std::pair<std::string, std::string> split_reference(std::string_view ref) {
  const std::size_t slash = ref.find('/');
  if (slash == std::string_view::npos) return {"unknown", "unknown"};
  return {std::string(ref.substr(0, slash)), std::string(ref.substr(slash + 1))};
}

struct CandidateRules {
  // The primary test logs a broken reference and goes on; the capability test stops on it.
  bool reference_errors_fail = false;
  std::optional<std::uint64_t> exhausted_latency;
};

Result<AiConnectionTestResult> probe_primary_and_fallbacks(const CandidateRules& rules) {
  NUVRA_LOG_INFO(kLogTarget, "[AI测试] 开始测试主 Provider / 主模型连接...");
  NUVRA_TRY_LET(bj::value config,
                step("primary_model_probe_config", [] { return config::load_app_config(true); }));
  NUVRA_TRY_LET(std::vector<std::string> candidates, primary_model_candidates(config));
  std::vector<std::string> attempts;
  for (const std::string& ref : candidates) {
    auto note = [&](std::string_view reason) {
      attempts.push_back(fmt::format("{}: {}", ref, reason));
    };
    Result<ProviderModelConfig> resolved = resolve_model_provider(config, ref);
    if (!resolved) {
      if (rules.reference_errors_fail) return std::unexpected(resolved.error());
      note(resolved.error().text());
      continue;
    }
    const std::optional<std::string> base_url = string_member(resolved->provider, "baseUrl");
    if (!base_url) return fail("Provider {} 缺少 baseUrl", resolved->provider_id);
    const std::optional<std::string> api_key = string_member(resolved->provider, "apiKey");
    const std::string api_type =
        configured_model_api(config, resolved->provider_id, resolved->model_id)
            .value_or("openai-completions");
    struct Prepared {
      std::optional<ProbeCredential> credential;
      std::optional<PreparedProbeRoute> route;
    };
    Result<Prepared> prepared = step("primary_model_probe_prepare", [&]() -> Result<Prepared> {
      NUVRA_TRY_LET(std::optional<ProbeCredential> credential,
                    resolve_probe_credential(resolved->provider_id, api_key, api_type));
      std::optional<std::string> token;
      if (credential) token = credential->token;
      auto route = prepare_probe_route(config, resolved->provider_id, resolved->model_id, *base_url,
                                       api_type, token);
      return Prepared{std::move(credential), std::move(route)};
    });
    if (!prepared) {
      note(prepared.error().text());
      continue;
    }
    ProviderProbeRequest request;
    if (prepared->credential) {
      request.credential = prepared->credential->token;
      request.account_id = prepared->credential->account_id;
    }
    request.provider_id = resolved->provider_id;
    request.model_id = resolved->model_id;
    request.base_url = *base_url;
    request.api_type = api_type;
    request.provider_config = resolved->provider;
    Result<AiConnectionTestResult> probed = probe_provider_connection(request);
    if (!probed) {
      note(probed.error().text());
      continue;
    }
    if (!probed->success) {
      note(probed->error.value_or("模型返回失败"));
      continue;
    }
    NUVRA_TRY(step("primary_model_probe_health", [&]() -> Status {
      record_probe_route_health(std::move(prepared->route), *probed);
      return ok();
    }));
    return std::move(*probed);
  }
  auto [provider, model] = split_reference(candidates.front());
  std::string joined;
  for (const std::string& line : attempts) joined += (joined.empty() ? "" : "\n") + line;
  return AiConnectionTestResult{false,        std::move(provider), std::move(model),
                                std::nullopt, std::move(joined),   rules.exhausted_latency};
}

Result<AiConnectionTestResult> test_media_route(config::MediaCapabilityKind kind,
                                                std::string_view capability_id) {
  const auto start = std::chrono::steady_clock::now();
  NUVRA_TRY_LET(bj::value config, config::load_app_config(true));
  config::MediaRouteRequest request;
  request.is_video = kind == config::MediaCapabilityKind::kVideo;
  NUVRA_TRY_LET(config::MediaProviderRoute route, config::resolve_media_route(config, request));
  const std::string via =
      route.route_id.empty() ? fmt::format("gateway.{}", capability_id) : route.route_id;
  return AiConnectionTestResult{
      true,
      route.provider_id,
      route.model,
      fmt::format("{} route ready via {}", capability_id, via),
      std::nullopt,
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count())};
}

}  // namespace

Result<std::vector<std::string>> primary_model_candidates(const bj::value& config) {
  const bj::value* primary = json_at_pointer(config, "/agents/defaults/model/primary");
  if (primary == nullptr || !primary->is_string() || is_blank(primary->get_string())) {
    return fail("当前未设置主模型");
  }
  std::vector<std::string> refs{std::string(trim(primary->get_string()))};
  const bj::value* fallbacks = json_at_pointer(config, "/agents/defaults/model/fallbacks");
  if (fallbacks != nullptr && fallbacks->is_array()) {
    for (const bj::value& item : fallbacks->get_array()) {
      if (!item.is_string() || is_blank(item.get_string())) continue;
      std::string ref(trim(item.get_string()));
      if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(std::move(ref));
    }
  }
  return refs;
}

Result<ProviderModelConfig> resolve_model_provider(const bj::value& config,
                                                   std::string_view model_ref) {
  const std::size_t slash = model_ref.find('/');
  if (slash == std::string_view::npos) return fail("模型格式不正确: {}", model_ref);
  ProviderModelConfig out{std::string(model_ref.substr(0, slash)),
                          std::string(model_ref.substr(slash + 1)), nullptr};
  const bj::value* entry = provider_entry(config, out.provider_id);
  if (entry == nullptr) return fail("未找到模型对应的 Provider 配置: {}", out.provider_id);
  out.provider = *entry;
  return out;
}

Result<ProviderModelConfig> primary_provider_config(const bj::value& config) {
  const bj::value* primary = json_at_pointer(config, "/agents/defaults/model/primary");
  if (primary == nullptr || !primary->is_string()) return fail("当前未设置主模型");
  return resolve_model_provider(config, primary->get_string());
}

std::optional<std::string> provider_config_api_key(const bj::value& config,
                                                   std::string_view provider_id) {
  const bj::value* entry = provider_entry(config, provider_id);
  std::optional<std::string> key = entry ? string_member(*entry, "apiKey") : std::nullopt;
  if (key && is_blank(*key)) key.reset();
  return key;
}

std::optional<std::string> configured_model_api(const bj::value& config,
                                                std::string_view provider_id,
                                                std::string_view model_id) {
  const bj::value* entry = provider_entry(config, provider_id);
  if (entry == nullptr) return std::nullopt;
  const bj::value* video_model = json_at_pointer(*entry, "/media/video/modelId");
  if (video_model == nullptr) video_model = json_at_pointer(*entry, "/media/video/model");
  const bj::value* video_api = json_at_pointer(*entry, "/media/video/api");
  if (video_api == nullptr) video_api = json_at_pointer(*entry, "/media/video/apiType");
  if (video_model && video_model->is_string() && video_model->get_string() == model_id &&
      video_api && video_api->is_string() && !is_blank(video_api->get_string())) {
    return std::string(video_api->get_string());
  }
  const bj::value* models =
      entry->is_object() ? entry->get_object().if_contains("models") : nullptr;
  if (models == nullptr || !models->is_array()) return std::nullopt;
  for (const bj::value& item : models->get_array()) {
    const std::optional<std::string> id = string_member(item, "id");
    // Loading the configuration keeps a model's media api type as "apiType".
    if (id && *id == model_id) {
      std::optional<std::string> api = string_member(item, "api");
      return api ? api : string_member(item, "apiType");
    }
  }
  return std::nullopt;
}

Result<AiConnectionTestResult> test_primary_ai_connection() {
  return probe_primary_and_fallbacks(CandidateRules{false, std::uint64_t{0}});
}

Result<AiConnectionTestResult> test_capability_runtime(const std::string& capability_id) {
  const std::string_view id = trim(capability_id);
  if (id == "chat.generate") return probe_primary_and_fallbacks(CandidateRules{true, std::nullopt});
  NUVRA_TRY_LET(config::MediaCapabilityKind kind, config::parse_media_capability_kind(id));
  return test_media_route(kind, id);
}

Result<AiConnectionTestResult> test_provider_model_connection(
    const ProviderModelConnectionInput& input) {
  NUVRA_LOG_INFO(kLogTarget, "[AI测试] 开始测试 Provider {} / 模型 {} 连接...", input.provider_name,
                 input.model.id);
  struct Prepared {
    ProviderProbeRequest request;
    std::optional<PreparedProbeRoute> route;
  };
  NUVRA_TRY_LET(
      Prepared prepared, step("provider_model_probe_prepare", [&]() -> Result<Prepared> {
        NUVRA_TRY_LET(bj::value config, config::load_app_config(true));
        NUVRA_TRY(config::provider_endpoint_policy(config, input.provider_name, input.base_url));
        const bj::value extra = input.extra_config && !input.extra_config->is_null()
                                    ? *input.extra_config
                                    : bj::object();
        NUVRA_TRY(config::check_provider_extra_fields(&extra));
        std::optional<std::string> key;
        if (input.api_key && !is_blank(*input.api_key)) {
          key = input.api_key;
        } else {
          key = provider_config_api_key(config, input.provider_name);
        }
        std::string api_type = input.api_type;
        if (input.model.api && !is_blank(*input.model.api)) {
          api_type = *input.model.api;
        } else if (auto configured =
                       configured_model_api(config, input.provider_name, input.model.id)) {
          api_type = *configured;
        }
        NUVRA_TRY_LET(std::optional<ProbeCredential> credential,
                      resolve_probe_credential(input.provider_name, key, api_type));
        Prepared out;
        if (credential) {
          out.request.credential = credential->token;
          out.request.account_id = credential->account_id;
        }
        out.request.provider_id = input.provider_name;
        out.request.model_id = input.model.id;
        out.request.base_url = input.base_url;
        out.request.api_type = api_type;
        out.request.provider_config = extra;
        out.route = prepare_probe_route(config, input.provider_name, input.model.id, input.base_url,
                                        api_type, out.request.credential);
        return out;
      }));
  NUVRA_TRY_LET(AiConnectionTestResult result, probe_provider_connection(prepared.request));
  NUVRA_TRY(step("provider_model_probe_health", [&]() -> Status {
    record_probe_route_health(std::move(prepared.route), result);
    return ok();
  }));
  return result;
}

Status register_ai_connection_test_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "test_primary_ai_connection",
                                         "test_primary_ai_connection",
                                         [] { return test_primary_ai_connection(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "test_capability_runtime", "test_capability_runtime",
      [](std::string capability_id) { return test_capability_runtime(capability_id); },
      invoke::json_arg<std::string>("capabilityId")));
  return invoke::add_blocking_command(
      table, "test_provider_model_connection", "test_provider_model_connection",
      [](std::string provider_name, std::string base_url, std::optional<std::string> api_key,
         std::string api_type, config::ModelConfig model,
         std::optional<boost::json::value> extra_config) {
        return test_provider_model_connection(ProviderModelConnectionInput{
            std::move(provider_name), std::move(base_url), std::move(api_key), std::move(api_type),
            std::move(model), std::move(extra_config)});
      },
      invoke::json_arg<std::string>("providerName"), invoke::json_arg<std::string>("baseUrl"),
      invoke::json_arg<std::optional<std::string>>("apiKey"),
      invoke::json_arg<std::string>("apiType"), invoke::json_arg<config::ModelConfig>("model"),
      invoke::json_arg<std::optional<boost::json::value>>("extraConfig"));
}

}  // namespace nuvra::commands::diagnostics
