#include "commands/capability_runtime/media_provider/text_model_client.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider/sse_events.h"
#include "utils/http_client/http_client.h"
#include "utils/http_client/runtime_stop.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/redaction.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::media_provider {

namespace bj = boost::json;
namespace hc = utils::http_client;

namespace {

constexpr std::string_view kCodexInstructions =
    "You are Nuvra's media planning assistant. Return only the requested JSON object, with no "
    "Markdown fences or extra commentary.";

enum class Wire { kCodex, kResponses, kGemini, kAnthropic, kChat };

struct Route {
  Wire wire;
  std::string_view label;
};

Route route_for(std::string_view protocol) {
  if (protocol == "openai-codex-responses") return {Wire::kCodex, "Codex 润色"};
  if (protocol == "openai-responses") return {Wire::kResponses, "Responses 润色"};
  if (protocol == "google-generative-ai" || protocol == "google-gemini-generate-content") {
    return {Wire::kGemini, "Gemini 润色"};
  }
  if (protocol == "anthropic-messages") return {Wire::kAnthropic, "Anthropic 润色"};
  return {Wire::kChat, "Chat Completions 润色"};
}

std::string_view failure_kind(const hc::HttpFailure& failure, bool reading_body) {
  if (failure.kind == hc::HttpFailure::Kind::kTimedOut) return "timeout";
  if (failure.kind == hc::HttpFailure::Kind::kCancelled) return "cancelled";
  if (failure.connect_failed) return "connection_failed";
  if (reading_body) return "response_body_failed";
  return "request_failed";
}

struct Reply {
  long status = 0;
  std::string body;
};

// The whole body is read before the status is looked at; send and read failures get their
// route's own wording.
std::expected<Reply, std::string> exchange(const Route& route, hc::HttpRequest request) {
  hc::HttpExchange http(std::move(request));
  if (auto started = http.start(); !started) {
    if (route.wire == Wire::kChat) {
      return std::unexpected(
          fmt::format("Chat Completions request failed: {}", failure_kind(started.error(), false)));
    }
    return std::unexpected(fmt::format("请求 {}失败: {}", route.label, started.error().message));
  }
  Reply reply{http.status(), {}};
  while (true) {
    auto piece = http.read_some();
    if (!piece) {
      return std::unexpected(fmt::format("{}: {}", route.label, failure_kind(piece.error(), true)));
    }
    if (!*piece) break;
    reply.body.append(**piece);
  }
  if (reply.status < 200 || reply.status > 299) {
    // Error bodies may echo the key the request carried; the text reaches the user.
    const std::string body = redact_secrets_and_truncate(trim(reply.body));
    return std::unexpected(fmt::format("{}失败: HTTP {}{}", route.label, reply.status,
                                       body.empty() ? std::string() : " - " + body));
  }
  return reply;
}

std::expected<bj::value, std::string> parse_answer(std::string_view label,
                                                   const std::string& body) {
  auto value = json::parse(body);
  if (!value) {
    // "Gemini 润色" gives "解析 Gemini 润色响应失败: ..."
    return std::unexpected(fmt::format("解析 {}响应失败: {} | body={}", label, value.error().text(),
                                       redact_secrets_and_truncate(body)));
  }
  return std::move(*value);
}

std::string no_text(std::string_view label) { return fmt::format("{}响应没有文本内容", label); }

bj::value user_input(std::string_view prompt) {
  return bj::array{
      bj::object{{"role", "user"},
                 {"content", bj::array{bj::object{{"type", "input_text"}, {"text", prompt}}}}}};
}

void bearer(hc::HttpRequest& request, const std::optional<std::string>& key) {
  if (key && !is_blank(*key)) {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(trim(*key)));
  }
}

std::optional<std::string> codex_event_text(const std::vector<bj::value>& events) {
  std::string running;
  for (const bj::value& event : events) {
    const bj::object* object = event.if_object();
    if (!object) continue;
    const bj::value* type = object->if_contains("type");
    if (!type || !type->is_string()) continue;
    const std::string_view t = type->get_string();
    const bj::value* source = nullptr;
    if (t == "response.done" || t == "response.completed") {
      source = object->if_contains("response");
    } else if (t == "response.output_item.done") {
      source = object->if_contains("item");
    } else if (t == "response.output_text.delta") {
      if (const bj::value* delta = object->if_contains("delta"); delta && delta->is_string()) {
        running.append(delta->get_string());
      }
      continue;
    }
    if (source) {
      if (auto text = extract_response_text(*source)) return text;
    }
  }
  if (is_blank(running)) return std::nullopt;
  return std::string(trim(running));
}

PolishAnswer read_codex_answer(const std::string& body) {
  const auto events = parse_sse_json_events(body);
  if (!events.empty()) {
    if (auto error = codex_stream_error_message(events)) return std::unexpected(*error);
    if (auto text = codex_event_text(events)) return *text;
    return std::unexpected(no_text("Codex 润色"));
  }
  auto value = json::parse(body);
  if (!value) return body;  // a plain-text answer, untouched
  if (auto text = extract_response_text(*value)) return *text;
  return std::unexpected(no_text("Codex 润色"));
}

std::optional<std::string> first_trimmed_text(const bj::value* array, std::string_view type) {
  if (!array || !array->is_array()) return std::nullopt;
  for (const bj::value& item : array->get_array()) {
    const bj::object* object = item.if_object();
    if (!object) continue;
    if (!type.empty()) {
      const bj::value* t = object->if_contains("type");
      if (!t || !t->is_string() || t->get_string() != type) continue;
    }
    const bj::value* text = object->if_contains("text");
    if (text && text->is_string() && !is_blank(text->get_string())) {
      return std::string(trim(text->get_string()));
    }
  }
  return std::nullopt;
}

std::optional<std::string> finish_reason_error(const bj::value& value) {
  const bj::value* reason = json_at_pointer(value, "/choices/0/finish_reason");
  if (!reason || !reason->is_string()) return std::nullopt;
  const std::string_view r = reason->get_string();
  if (r == "length") return "Chat Completions output_token_limit; returned source is incomplete";
  if (r == "tool_calls" || r == "function_call") return "Chat Completions unexpected_tool_call";
  if (r == "content_filter") return "Chat Completions output_filtered";
  return std::nullopt;
}

}  // namespace

std::chrono::seconds media_polish_timeout(std::uint32_t max_output_tokens) {
  return std::chrono::seconds(max_output_tokens <= 4096 ? 45 : 600);
}

std::string join_base_url(std::string_view base_url, std::string_view path) {
  const std::string_view p = trim(path);
  if (p.starts_with("http://") || p.starts_with("https://")) return std::string(p);
  std::string_view base = trim(base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string_view tail = p;
  while (tail.starts_with('/')) tail.remove_prefix(1);
  return std::string(base) + "/" + std::string(tail);
}

std::optional<std::string_view> extract_json_object_text(std::string_view text) {
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  return text.substr(open, close - open + 1);
}

std::string codex_responses_url(std::string_view base_url) {
  std::string_view base = trim(base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with("/codex/responses")) return std::string(base);
  if (base.ends_with("/codex")) return std::string(base) + "/responses";
  return join_base_url(base, "codex/responses");
}

std::optional<std::string> find_response_text(const bj::value& value, bool bare_strings) {
  if (value.is_string()) {
    if (!bare_strings || is_blank(value.get_string())) return std::nullopt;
    return std::string(trim(value.get_string()));
  }
  if (value.is_array()) {
    for (const bj::value& item : value.get_array()) {
      if (auto text = find_response_text(item, bare_strings)) return text;
    }
    return std::nullopt;
  }
  const bj::object* object = value.if_object();
  if (!object) return std::nullopt;
  if (const bj::value* type = object->if_contains("type"); type && type->is_string()) {
    const std::string t = ascii_lowercase(trim(type->get_string()));
    if (t == "text" || t == "refusal" || t == "output_text") {
      for (const char* key : {"text", "refusal"}) {
        const bj::value* member = object->if_contains(key);
        if (member && member->is_string() && !is_blank(member->get_string())) {
          return std::string(trim(member->get_string()));
        }
      }
    }
  }
  std::vector<std::string_view> keys;
  for (const auto& member : *object) keys.push_back(member.key());
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    if (auto text = find_response_text(object->at(key), bare_strings)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> extract_response_text(const bj::value& value) {
  return find_response_text(value, true);
}

PolishAnswer read_chat_completions_answer(std::string_view body) {
  const auto events = parse_sse_json_events(body);
  if (!events.empty()) {
    std::string collected;
    bool stopped = false;
    for (const bj::value& event : events) {
      if (event.is_object() && event.get_object().contains("error")) {
        return std::unexpected("Chat Completions stream_provider_error");
      }
      if (auto error = finish_reason_error(event)) return std::unexpected(*error);
      if (const bj::value* content = json_at_pointer(event, "/choices/0/delta/content");
          content && content->is_string()) {
        collected.append(content->get_string());
      }
      if (const bj::value* reason = json_at_pointer(event, "/choices/0/finish_reason");
          reason && reason->is_string() && reason->get_string() == "stop") {
        stopped = true;
      }
    }
    if (!stopped) return std::unexpected("Chat Completions stream_incomplete");
    if (is_blank(collected)) return std::unexpected("Chat Completions response_empty_content");
    return std::string(trim(collected));
  }
  auto value = json::parse(body);
  if (!value) return std::unexpected("Chat Completions response_invalid_json");
  if (auto error = finish_reason_error(*value)) return std::unexpected(*error);
  const bj::value* content = json_at_pointer(*value, "/choices/0/message/content");
  const bj::value* message = json_at_pointer(*value, "/choices/0/message");
  std::optional<std::string> text;
  if (content && message && message->is_object()) {
    if (content->is_string()) {
      if (!is_blank(content->get_string())) text = std::string(trim(content->get_string()));
    } else {
      text = extract_response_text(*content);
    }
  }
  if (!text) return std::unexpected("Chat Completions response_empty_content");
  return *text;
}

PolishAnswer call_media_polish_model(const MediaPolishCandidate& candidate, std::string_view prompt,
                                     std::uint32_t max_output_tokens,
                                     std::function<bool()> cancelled) {
  const Route route = route_for(candidate.protocol);
  hc::HttpRequest request;
  request.method = "POST";
  request.timeout = media_polish_timeout(max_output_tokens);
  // A long answer may take ten minutes; the program's exit does not wait for it.
  request.cancelled = std::move(cancelled);
  hc::end_with_the_runtimes_stop(request);
  request.headers.emplace_back("Content-Type", "application/json");
  bj::object body;
  switch (route.wire) {
    case Wire::kCodex: {
      if (!candidate.api_key || is_blank(*candidate.api_key)) {
        return std::unexpected("OpenAI Codex OAuth 未连接，无法润色提示词");
      }
      request.url = codex_responses_url(candidate.base_url);
      bearer(request, candidate.api_key);
      request.headers.emplace_back("Accept", "text/event-stream");
      request.headers.emplace_back("OpenAI-Beta", "responses=experimental");
      request.headers.emplace_back("originator", "pi");
      request.user_agent = "pi (nuvra)";
      if (candidate.account_id) {
        request.headers.emplace_back("chatgpt-account-id", *candidate.account_id);
      }
      body = {{"model", candidate.model_id},
              {"instructions", kCodexInstructions},
              {"stream", true},
              {"store", false},
              {"input", user_input(prompt)},
              {"max_output_tokens", max_output_tokens},
              {"text", bj::object{{"verbosity", "medium"}}}};
      break;
    }
    case Wire::kResponses:
      request.url = join_base_url(candidate.base_url, "responses");
      bearer(request, candidate.api_key);
      body = {{"model", candidate.model_id},
              {"store", false},
              {"input", user_input(prompt)},
              {"temperature", 0.4},
              {"max_output_tokens", max_output_tokens}};
      break;
    case Wire::kGemini: {
      request.url = join_base_url(
          candidate.base_url, fmt::format("models/{}:generateContent", trim(candidate.model_id)));
      if (ascii_lowercase(candidate.base_url).find(kGoogleGeminiApiHost) != std::string::npos) {
        if (!candidate.api_key || is_blank(*candidate.api_key)) {
          return std::unexpected("Gemini 润色 provider 缺少 API Key");
        }
        request.headers.emplace_back("x-goog-api-key", std::string(trim(*candidate.api_key)));
      } else {
        bearer(request, candidate.api_key);
      }
      body = {
          {"contents", bj::array{bj::object{{"role", "user"},
                                            {"parts", bj::array{bj::object{{"text", prompt}}}}}}},
          {"generationConfig",
           bj::object{{"temperature", 0.4}, {"maxOutputTokens", max_output_tokens}}}};
      break;
    }
    case Wire::kAnthropic:
      if (!candidate.api_key || is_blank(*candidate.api_key)) {
        return std::unexpected("Anthropic 润色 provider 缺少 API Key");
      }
      request.url = join_base_url(candidate.base_url, "v1/messages");
      request.headers.emplace_back("x-api-key", std::string(trim(*candidate.api_key)));
      request.headers.emplace_back("anthropic-version", "2023-06-01");
      body = {{"model", candidate.model_id},
              {"max_tokens", max_output_tokens},
              {"temperature", 0.4},
              {"messages", bj::array{bj::object{{"role", "user"}, {"content", prompt}}}}};
      break;
    case Wire::kChat:
      request.url = join_base_url(candidate.base_url, "chat/completions");
      bearer(request, candidate.api_key);
      body = {{"model", candidate.model_id},
              {"messages", bj::array{bj::object{{"role", "user"}, {"content", prompt}}}},
              {"temperature", 0.4},
              {"stream", max_output_tokens > 4096},
              {"max_tokens", max_output_tokens}};
      break;
  }
  request.body = json::write(body);
  auto reply = exchange(route, std::move(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  switch (route.wire) {
    case Wire::kCodex:
      return read_codex_answer(reply->body);
    case Wire::kResponses: {
      auto value = parse_answer(route.label, reply->body);
      if (!value) return std::unexpected(std::move(value.error()));
      if (auto text = extract_response_text(*value)) return *text;
      return std::unexpected(no_text(route.label));
    }
    case Wire::kGemini: {
      auto value = parse_answer(route.label, reply->body);
      if (!value) return std::unexpected(std::move(value.error()));
      if (const bj::value* candidates = json_at_pointer(*value, "/candidates");
          candidates && candidates->is_array()) {
        for (const bj::value& c : candidates->get_array()) {
          if (auto text = first_trimmed_text(json_at_pointer(c, "/content/parts"), ""))
            return *text;
        }
      }
      return std::unexpected(no_text(route.label));
    }
    case Wire::kAnthropic: {
      auto value = parse_answer(route.label, reply->body);
      if (!value) return std::unexpected(std::move(value.error()));
      if (auto text = first_trimmed_text(json_at_pointer(*value, "/content"), "text")) return *text;
      return std::unexpected(no_text(route.label));
    }
    case Wire::kChat:
      return read_chat_completions_answer(reply->body);
  }
  return std::unexpected(no_text(route.label));
}

}  // namespace nuvra::commands::capability_runtime::media_provider

namespace nuvra::commands::capability_runtime::media_provider {

std::string join_failures(const std::vector<std::string>& failures) {
  std::string joined;
  for (const std::string& line : failures) {
    if (!joined.empty()) joined += "; ";
    joined += line;
  }
  return joined;
}

}  // namespace nuvra::commands::capability_runtime::media_provider
