// The Codex responses route of chat.generate: the ChatGPT sign-in's access token from the
// provider auth registry, one streamed responses request, and the answer read from its events.
#include <atomic>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/connectors/service/chat_generate.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "utils/http_client/http_client.h"
#include "utils/installed_hooks.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
namespace rt = runtime::nuvra_runtime;

using Failure = std::unexpected<ChatAttemptFailure>;

Failure failure(std::string text, std::optional<long> status = std::nullopt) {
  return Failure(ChatAttemptFailure{std::move(text), status});
}

std::optional<std::string> string_at(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* found = v.find_pointer(pointer, ec);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

std::atomic<ProviderAccountRefresher> account_refresher{nullptr};

Result<std::string> codex_access_token(std::string_view provider_id) {
  const std::string key = provider_id == "openai-codex" ? "openai" : std::string(provider_id);
  const std::filesystem::path path = rt::provider_auth_registry_path();
  NUVRA_TRY(rt::expire_stale_provider_auth_entries(path));
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry, rt::read_provider_auth_registry_locked(path));
  auto found = registry.providers.find(key);
  if (found == registry.providers.end()) {
    return fail("AI provider {} uses openai-codex-responses but Provider Auth {} is not connected",
                provider_id, key);
  }
  const rt::ProviderCapabilityState& state = found->second;
  std::optional<rt::ProviderSecretValue> secret;
  if (state.lifecycle_state == rt::ProviderLifecycleState::kTokenExpired &&
      account_refresher.load() != nullptr) {
    NUVRA_TRY_LET(std::string refreshed, account_refresher.load()(key));
    secret.emplace().access_token = std::move(refreshed);
  } else if (state.lifecycle_state == rt::ProviderLifecycleState::kConnected) {
    if (!state.auth) return fail("Provider Auth {} is connected but missing auth state", key);
    if (!state.auth->secret_ref) {
      return fail("Provider Auth {} is connected but missing secret ref", key);
    }
    NUVRA_TRY_ASSIGN(secret, rt::resolve_provider_secret(*state.auth->secret_ref));
    if (!secret) return fail("Provider Auth {} secret is missing", key);
  } else {
    return fail("Provider Auth {} is {}; refresh or reconnect it before running chat.generate", key,
                rt::provider_lifecycle_display_name(state.lifecycle_state));
  }
  if (!secret->access_token || is_blank(*secret->access_token)) {
    return fail("Provider Auth {} secret missing access token", key);
  }
  return std::string(trim(*secret->access_token));
}

std::optional<std::string> codex_error_event_text(const std::vector<bj::value>& events) {
  for (const bj::value& e : events) {
    const std::optional<std::string> type = string_at(e, "/type");
    if (!type ||
        (type->find("error") == std::string::npos && type->find("failed") == std::string::npos)) {
      continue;
    }
    for (std::string_view p : {"/message", "/error/message", "/response/error/message"}) {
      if (auto m = string_at(e, p)) return m;
    }
    return json::write(e);
  }
  return std::nullopt;
}

}  // namespace

void install_provider_account_refresher(ProviderAccountRefresher refresher) {
  if (refresher) note_hook_installed("provider_account_refresher");
  account_refresher.store(refresher);
}

std::vector<bj::value> sse_json_events(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    text.push_back(body[i]);
  }
  std::vector<bj::value> events;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    std::string data;
    bool any = false;
    std::string_view block(text.data() + start, end - start);
    while (!block.empty()) {
      const std::size_t nl = block.find('\n');
      std::string_view line = trim(block.substr(0, nl));
      if (line.starts_with("data:")) {
        if (any) data.push_back('\n');
        data.append(trim(line.substr(5)));
        any = true;
      }
      if (nl == std::string_view::npos) break;
      block.remove_prefix(nl + 1);
    }
    const std::string_view payload = trim(data);
    if (!payload.empty() && payload != "[DONE]") {
      if (auto parsed = json::parse(payload)) events.push_back(std::move(*parsed));
    }
    start = end + 2;
  }
  return events;
}

std::string codex_responses_url(std::string_view base_url) {
  std::string base(trim(base_url));
  while (base.ends_with('/')) base.pop_back();
  if (base.ends_with("/codex/responses")) return base;
  if (base.ends_with("/codex")) return base + "/responses";
  return base + "/codex/responses";
}

std::optional<std::string> responses_output_text(const bj::value& value) {
  if (value.is_array()) {
    for (const bj::value& item : value.get_array()) {
      if (auto t = responses_output_text(item)) return t;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const bj::object& o = value.get_object();
  if (const bj::value* type = o.if_contains("type"); type != nullptr && type->is_string()) {
    const std::string t = ascii_lowercase(type->get_string());
    if (t == "refusal" || t == "output_text" || t == "text") {
      for (std::string_view key : {"text", "refusal"}) {
        const bj::value* v = o.if_contains(key);
        if (v != nullptr && v->is_string() && !is_blank(v->get_string())) {
          return std::string(trim(v->get_string()));
        }
      }
    }
  }
  for (std::string_view key :
       {"output", "content", "message", "messages", "item", "items", "response", "result"}) {
    if (const bj::value* v = o.if_contains(key)) {
      if (auto t = responses_output_text(*v)) return t;
    }
  }
  for (const auto& member : o) {
    if (member.value().is_array() || member.value().is_object()) {
      if (auto t = responses_output_text(member.value())) return t;
    }
  }
  return std::nullopt;
}

std::optional<std::string> codex_events_text(const std::vector<bj::value>& events) {
  std::string deltas;
  for (const bj::value& e : events) {
    const std::optional<std::string> type = string_at(e, "/type");
    if (!type) continue;
    if (*type == "response.done" || *type == "response.completed") {
      if (const bj::value* r = e.is_object() ? e.get_object().if_contains("response") : nullptr) {
        if (auto t = responses_output_text(*r)) return t;
      }
    } else if (*type == "response.output_item.done") {
      if (const bj::value* item = e.is_object() ? e.get_object().if_contains("item") : nullptr) {
        if (auto t = responses_output_text(*item)) return t;
      }
    } else if (*type == "response.output_text.delta") {
      if (auto d = string_at(e, "/delta")) deltas += *d;
    }
  }
  const std::string_view trimmed = trim(deltas);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<ChatAttemptText, ChatAttemptFailure> run_codex_responses(
    const ModelProviderCandidate& candidate, const bj::value& input,
    std::optional<std::chrono::milliseconds> time_limit) {
  auto token = codex_access_token(candidate.provider_id);
  if (!token) return failure(token.error().text());
  const std::optional<std::string> account = rt::chatgpt_account_id_from_token(*token);
  if (!account) {
    return failure(
        "OpenAI Codex OAuth token missing ChatGPT account id; reconnect OpenAI Provider Auth");
  }
  std::optional<std::string> prompt = chat_prompt_text(input);
  if (!prompt) {
    boost::system::error_code ec;
    const bj::value* messages = input.find_pointer("/messages", ec);
    if (messages != nullptr) prompt = json::write(*messages);
    if (prompt && is_blank(*prompt)) prompt.reset();
  }
  if (!prompt) return failure("chat.generate requires input_json.prompt or input_json.messages");
  const bj::object body{
      {"model", candidate.model},
      {"instructions", "Reply with plain text only."},
      {"stream", true},
      {"store", false},
      {"input", bj::array{bj::object{{"role", "user"},
                                     {"content", bj::array{bj::object{{"type", "input_text"},
                                                                      {"text", *prompt}}}}}}},
      {"text", bj::object{{"verbosity", "low"}}},
      {"tool_choice", "auto"},
      {"parallel_tool_calls", true}};
  http::HttpRequest request;
  request.method = "POST";
  request.url = codex_responses_url(candidate.base_url);
  request.headers = {{"Authorization", "Bearer " + *token},
                     {"Content-Type", "application/json"},
                     {"Accept", "text/event-stream"},
                     {"OpenAI-Beta", "responses=experimental"},
                     {"originator", "pi"},
                     {"User-Agent", "pi (nuvra)"},
                     {"chatgpt-account-id", *account}};
  request.body = json::write(body);
  request.timeout = time_limit;
  http::HttpReply reply = http::fetch(request);
  if (reply.failure && reply.status == 0) {
    return failure("chat.generate Codex request failed: " + reply.failure->message);
  }
  const std::string text = utf8_lossy(reply.body);
  if (reply.status < 200 || reply.status > 299) {
    return failure(
        "chat.generate Codex failed with HTTP " + std::to_string(reply.status) + ": " + text,
        reply.status);
  }
  const std::vector<bj::value> events = sse_json_events(text);
  std::string answer;
  if (!events.empty()) {
    if (auto error = codex_error_event_text(events)) return failure(*error, reply.status);
    std::optional<std::string> t = codex_events_text(events);
    if (!t)
      return failure("chat.generate Codex response did not include text output", reply.status);
    answer = std::move(*t);
  } else if (auto parsed = json::parse(text)) {
    answer = responses_output_text(*parsed).value_or(text);
  } else {
    answer = text;
  }
  return ChatAttemptText{std::move(answer), bj::object{{"eventCount", events.size()}}};
}

}  // namespace nuvra::domain::connectors::service
