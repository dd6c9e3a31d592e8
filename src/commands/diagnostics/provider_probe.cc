// The provider connection probe.
#include "commands/diagnostics/provider_probe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider/sse_events.h"
#include "commands/capability_runtime/media_provider/text_model_client.h"
#include "commands/capability_runtime/media_provider_adapter/media_answer.h"
#include "commands/capability_runtime/media_provider_adapter/media_request.h"
#include "commands/config/provider_model_discovery.h"
#include "domain/diagnostics/provider_error_codes.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "utils/http_client/http_client.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::diagnostics {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
using capability_runtime::media_provider_adapter::join_base_url;

// Shared by the Gemini, Responses and Images probes.
constexpr std::string_view kTestImagePrompt =
    "Generate a simple test image containing the letters OK.";
// Used when NUVRA_GEMINI_API_HOST is unset or blank.
constexpr std::string_view kDefaultGeminiHost = "generativelanguage.googleapis.com";

// A key of blanks counts as missing, so callers may dereference the key once this returns true.
bool present(const std::optional<std::string>& key) { return key && !is_blank(*key); }

// Control characters (other than tab) and DEL cannot travel in a header value.
Status check_header_value(std::string_view value) {
  // The byte must be unsigned: where char is signed, bytes from 0x80 up would be negative, fall
  // below 0x20 and make UTF-8 values fail. CR and LF are refused, as they would end the header
  // line early.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return fail("failed to parse header value");
    }
  }
  return ok();
}

// Appends only after the check, so a refused value leaves the headers unchanged. The message joins
// the caller's prefix and the reason and does not repeat the value, which is usually a key.
Status add_header(ProbeHeaders& headers, std::string name, std::string value,
                  std::string_view failure_prefix) {
  if (Status checked = check_header_value(value); !checked) {
    return fail("{}{}", failure_prefix, checked.error());
  }
  headers.emplace_back(std::move(name), std::move(value));
  return ok();
}

// The steady clock keeps the figure right when the system time is changed during a probe.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

// The body holds raw bytes, audio included; callers pass it through utf8_lossy before using it as
// text.
struct Answer {
  long status = 0;
  std::string body;
  std::uint64_t latency_ms = 0;
  bool ok_status() const { return status >= 200 && status <= 299; }
};

// kSend means no response head arrived, kRead that the head came but the body broke off. Callers
// word the two differently.
enum class Stage { kSend, kRead };
struct ExchangeFailure {
  Stage stage;
  http::HttpFailure failure;
  long status = 0;  // known once the head arrived
};

// What the separate probes share: the request, the two local flags and the start time. It keeps a
// reference, so the request must outlive it.
struct Probe {
  const ProviderProbeRequest& in;
  bool local_endpoint = false;
  bool local_ollama = false;
  std::chrono::steady_clock::time_point start;

  // Runs one HTTP exchange to its end. A non-2xx status is still an Answer; only transport
  // problems become an ExchangeFailure.
  std::expected<Answer, ExchangeFailure> exchange(std::string method, std::string url,
                                                  ProbeHeaders headers,
                                                  std::optional<std::string> body) const {
    http::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeout = in.timeout;
    // An asterisk bypasses the proxy for all hosts, as a proxy usually cannot reach an address on
    // this machine or network.
    if (local_endpoint) request.no_proxy = "*";
    http::HttpExchange exchange(std::move(request));
    if (auto started = exchange.start(); !started) {
      return std::unexpected(ExchangeFailure{Stage::kSend, started.error()});
    }
    Answer answer;
    answer.status = exchange.status();
    // Taken when the head arrives, so the time to read a long body or stream is not counted.
    answer.latency_ms = elapsed_ms(start);
    for (;;) {
      auto piece = exchange.read_some();
      if (!piece) {
        // The status travels with the failure because probe_seedance can still judge the key by
        // it.
        return std::unexpected(ExchangeFailure{Stage::kRead, piece.error(), answer.status});
      }
      // An empty piece marks the end of the body.
      if (!*piece) break;
      answer.body += **piece;
    }
    return answer;
  }

  // Provider and model are copied from the request; record_probe_route_health later compares them
  // with the route it was given.
  AiConnectionTestResult result(bool success, std::optional<std::string> response,
                                std::optional<std::string> error, std::uint64_t latency) const {
    return AiConnectionTestResult{
        success, in.provider_id, in.model_id, std::move(response), std::move(error), latency};
  }

  // An answer with an error status means the provider was reached, so it becomes an unsuccessful
  // result with status and body, not an error.
  AiConnectionTestResult http_error(const Answer& answer) const {
    return result(
        false, std::nullopt,
        fmt::format("HTTP {} {}", http::http_status_text(answer.status), utf8_lossy(answer.body)),
        answer.latency_ms);
  }

  // The common send and read texts; a non-2xx answer is a result.
  Result<Answer> send(std::string method, std::string url, ProbeHeaders headers,
                      std::optional<std::string> body, std::string_view send_text,
                      std::string_view read_text = "读取响应失败: ") const {
    // Turns the failed stage into the matching prefix. Probes that must tell failures apart more
    // finely call exchange directly.
    auto answer = exchange(std::move(method), std::move(url), std::move(headers), std::move(body));
    if (!answer) {
      const std::string_view prefix = answer.error().stage == Stage::kSend ? send_text : read_text;
      return fail("{}{}", prefix, answer.error().failure.message);
    }
    return std::move(*answer);
  }
};

Result<bj::value> parse_probe_json(std::string_view body, std::string_view what) {
  auto parsed = json::parse(body);
  // The body is quoted in the message, since an HTML page instead of JSON often points to a wrong
  // base URL.
  if (!parsed) return fail("{}: {} | body={}", what, parsed.error(), body);
  return std::move(*parsed);
}

// Lists the voices, which tests the key without synthesizing speech.
Result<AiConnectionTestResult> probe_elevenlabs(const Probe& p) {
  NUVRA_TRY_LET(ProbeHeaders headers, elevenlabs_probe_headers(p.in.credential));
  NUVRA_TRY_LET(
      Answer answer,
      p.send("GET", join_base_url(p.in.base_url, "voices"), std::move(headers), std::nullopt,
             "请求 ElevenLabs voices 失败: ", "读取 ElevenLabs 响应失败: "));
  if (!answer.ok_status()) return p.http_error(answer);
  return p.result(true, "ElevenLabs voices endpoint 响应正常，可用于 Audio Workspace TTS。",
                  std::nullopt, answer.latency_ms);
}

std::optional<std::string> alibaba_app_key(const bj::value& config) {
  const bj::object* o = config.if_object();
  if (o == nullptr) return std::nullopt;
  const bj::value* member = o->if_contains("appKey");
  // The second spelling is tried only when the first is absent; a blank or non-string appKey does
  // not fall back to it.
  if (member == nullptr) member = o->if_contains("app_key");
  if (member == nullptr || !member->is_string() || is_blank(member->get_string())) {
    return std::nullopt;
  }
  return std::string(trim(member->get_string()));
}

// Only the text is lowercased, so the words must be given in lower case.
bool mentions_any(std::string_view text, std::initializer_list<std::string_view> words) {
  const std::string lower = ascii_lowercase(text);
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

Result<AiConnectionTestResult> probe_alibaba(const Probe& p) {
  const std::optional<std::string> app_key = alibaba_app_key(p.in.provider_config);
  // Both settings are checked before any request, so a missing one is not reported as a network
  // problem.
  if (!app_key) return fail("Alibaba Speech provider 缺少 appKey");
  if (!present(p.in.credential)) return fail("Alibaba Speech provider 缺少 API Key");
  // Trailing slashes are stripped because the path below begins with one.
  std::string base = p.in.base_url;
  while (base.ends_with('/')) base.pop_back();
  // The appKey and model are encoded, so a space or ampersand in them cannot split the query.
  const std::string url =
      fmt::format("{}/stream/v1/tts?appkey={}&voice=xiaoyun&format=wav&sample_rate=16000&model={}",
                  base, form_encode(*app_key), form_encode(p.in.model_id));
  ProbeHeaders headers;
  NUVRA_TRY(add_header(headers, "X-NLS-Token", *p.in.credential, "无效的 API Key 请求头: "));
  headers.emplace_back("Content-Type", "");  // a plain body; libcurl's form type left off
  // Uses exchange rather than send, because the advice depends on how the request failed.
  auto answer = p.exchange("POST", url, std::move(headers), std::string("Nuvra smoke test"));
  if (!answer) {
    const http::HttpFailure& f = answer.error().failure;
    if (answer.error().stage == Stage::kRead) {
      return fail("读取 Alibaba Speech TTS smoke 响应失败: {}", f.message);
    }
    // Looked for in the message text and before the timeout check, so a name lookup that timed out
    // still gets the advice about the address.
    if (mentions_any(f.message,
                     {"dns error", "failed to lookup address information", "could not resolve"})) {
      return fail(
          "请求 Alibaba Speech TTS smoke 失败：无法解析网关地址，请检查 Base URL "
          "是否对应正确地域/专有网关。{}",
          f.message);
    }
    // Either the failure kind or the wording is enough.
    if (f.kind == http::HttpFailure::Kind::kTimedOut || mentions_any(f.message, {"timed out"})) {
      return fail(
          "请求 Alibaba Speech TTS smoke 超时：请检查当前网关地域、网络可达性，或确认该 NLS "
          "地址对当前环境可访问。{}",
          f.message);
    }
    return fail("请求 Alibaba Speech TTS smoke 失败: {}", f.message);
  }
  if (!answer->ok_status()) {
    return p.result(
        false, std::nullopt,
        alibaba_speech_error_message(answer->status, utf8_lossy(answer->body), p.in.base_url),
        answer->latency_ms);
  }
  // Counted on the raw bytes; the audio is not decoded.
  const std::size_t bytes = answer->body.size();
  std::string response =
      fmt::format("Alibaba Speech TTS smoke 成功，返回 {} bytes 音频数据。", bytes);
  // A 2xx answer is not enough: 128 bytes or fewer count as no real audio. A bare 44-byte WAV
  // header, for example, fails and 129 bytes pass. The short case fills both response and error.
  if (bytes > 128) return p.result(true, std::move(response), std::nullopt, answer->latency_ms);
  return p.result(false, std::move(response),
                  fmt::format("Alibaba Speech TTS smoke 返回内容过短（{} bytes）：优先检查 appKey "
                              "是否绑定了正确语音应用，其次检查 Base URL 是否命中正确地域网关。",
                              bytes),
                  answer->latency_ms);
}

Result<AiConnectionTestResult> probe_codex(const Probe& p) {
  // Comes before the model check, so a missing sign-in is reported first.
  NUVRA_TRY_LET(ProbeHeaders headers, codex_probe_headers(p.in.credential, p.in.account_id));
  // Matched anywhere in the name and in any case, so " GPT-5.5.Image2 " is caught as well. No
  // request is sent, and the latency is just the time spent so far.
  if (ascii_lowercase(trim(p.in.model_id)).find("image2") != std::string::npos) {
    return p.result(false, std::nullopt,
                    "ChatGPT 账号下的 OpenAI Codex OAuth 不支持 gpt-5.5.image2 图片生成；请使用带 "
                    "API Key 的 openai-image2、openai-image-thirdparty、gemini-image 或 "
                    "gemini-image-thirdparty 图片 provider。",
                    elapsed_ms(p.start));
  }
  // The answer is asked for as a stream and parsed as server-sent events below, so the stream
  // member and the Accept header belong together.
  const bj::object body{
      {"model", p.in.model_id},
      {"instructions", "Reply with plain text only."},
      {"stream", true},
      {"store", false},
      {"input",
       bj::array{bj::object{{"role", "user"},
                            {"content", bj::array{bj::object{{"type", "input_text"},
                                                             {"text", "Reply with OK only."}}}}}}},
      {"text", bj::object{{"verbosity", "low"}}},
      {"tool_choice", "auto"},
      {"parallel_tool_calls", true}};
  NUVRA_TRY_LET(
      Answer answer,
      p.send("POST", capability_runtime::media_provider::codex_responses_url(p.in.base_url),
             std::move(headers), json::write(bj::value(body)), "请求模型失败: "));
  if (!answer.ok_status()) return p.http_error(answer);
  const std::string text = utf8_lossy(answer.body);
  const std::vector<bj::value> events =
      capability_runtime::media_provider::parse_sse_json_events(text);
  // A stream can report an error after a 200 status, so the events are checked before the probe
  // counts as a success.
  if (auto failure = capability_runtime::media_provider::codex_stream_error_message(events)) {
    return p.result(false, std::nullopt, std::move(*failure), answer.latency_ms);
  }
  // When no event yields text the raw stream is shown instead, and the probe still succeeds.
  return p.result(true, codex_stream_text(events).value_or(text), std::nullopt, answer.latency_ms);
}

// Reads the model list, so testing an image gateway does not generate an image.
Result<AiConnectionTestResult> probe_model_list(const Probe& p) {
  NUVRA_TRY_LET(ProbeHeaders headers, openai_compatible_probe_headers(p.in.credential));
  NUVRA_TRY_LET(Answer answer,
                p.send("GET", join_base_url(p.in.base_url, "models"), std::move(headers),
                       std::nullopt, "请求第三方图片 provider 模型列表失败: "));
  if (!answer.ok_status()) return p.http_error(answer);
  NUVRA_TRY_LET(bj::value parsed,
                parse_probe_json(utf8_lossy(answer.body), "解析第三方图片 provider 模型列表失败"));
  const bj::value* list = nullptr;
  if (const bj::object* o = parsed.if_object()) {
    // The list is looked for under "data" first and under "models" only when that member is
    // absent.
    list = o->if_contains("data");
    if (list == nullptr) list = o->if_contains("models");
  }
  // An empty or missing list changes only the sentence. Valid JSON with a 2xx status already
  // counts as a success.
  const bool listed = list != nullptr && list->is_array() && !list->get_array().empty();
  return p.result(true,
                  listed ? "第三方图片 provider 可访问" : "第三方图片 provider 模型列表响应正常",
                  std::nullopt, answer.latency_ms);
}

Result<AiConnectionTestResult> probe_seedance(const Probe& p) {
  if (!present(p.in.credential)) {
    // Reported as a result, unlike the Alibaba probe, where a missing key is an error.
    return p.result(false, std::nullopt, "Seedance 缺少 API Key", elapsed_ms(p.start));
  }
  NUVRA_TRY_LET(ProbeHeaders headers, openai_compatible_probe_headers(p.in.credential));
  // Asks for one task on the first page, the smallest read that still needs a working key.
  auto answer = p.exchange(
      "GET", join_base_url(p.in.base_url, "contents/generations/tasks") + "?page_num=1&page_size=1",
      std::move(headers), std::nullopt);
  // Only a failure before the head ends here. After that the status is known and decides the
  // outcome.
  if (!answer && answer.error().stage == Stage::kSend) {
    return p.result(false, std::nullopt,
                    fmt::format("无法连接 Seedance 服务: {}", answer.error().failure.message),
                    elapsed_ms(p.start));
  }
  // An unreadable body counts as empty; the status had already arrived.
  const long status = answer ? answer->status : answer.error().status;
  // Without a body the classifiers below have just the status to go by.
  const std::string body = answer ? utf8_lossy(answer->body) : std::string();
  if (status >= 200 && status <= 299) {
    return p.result(true, "Seedance API Key 可用；测试只读取任务列表，未提交视频任务。",
                    std::nullopt, elapsed_ms(p.start));
  }
  const auto http_status = static_cast<std::uint16_t>(status);
  std::string code;
  // The general classifier goes first; the quota classifier is asked only when it finds nothing.
  if (auto classified = domain::diagnostics::classify_provider_error(http_status, body)) {
    code = std::string(*classified);
  } else {
    code =
        capability_runtime::media_provider_adapter::classify_quota_error(true, http_status, body);
  }
  // The default stays for codes that match none of the three below.
  std::string_view sentence = "服务返回错误";
  if (code == "provider_rate_limited") sentence = "请求过于频繁，请稍后再试";
  if (code == "provider_quota_exhausted") sentence = "账号余额不足或服务未开通";
  if (code == "provider_token_expired") sentence = "API Key 无效或账号不可用，请核对后重新填写";
  // The code is quoted as the provider sent it, spaces and all.
  std::optional<std::string> provider_code;
  // A body that is not JSON just leaves the provider code out.
  if (auto parsed = json::parse(body)) {
    if (const bj::value* code_value = json_at_pointer(*parsed, "/error/code");
        code_value && code_value->is_string() && !is_blank(code_value->get_string())) {
      provider_code = std::string(code_value->get_string());
    }
  }
  // With status 429 and the code X the detail reads "HTTP 429, X"; without a code it is "HTTP
  // 429".
  std::string error = provider_code
                          ? fmt::format("{}（HTTP {}, {}）", sentence, status, *provider_code)
                          : fmt::format("{}（HTTP {}）", sentence, status);
  return p.result(false, std::nullopt, std::move(error), elapsed_ms(p.start));
}

// Wraps the text as a single user message with one content part, the list form the Responses input
// takes.
bj::array one_user_text(std::string_view type, std::string_view text) {
  return bj::array{bj::object{{"role", "user"},
                              {"content", bj::array{bj::object{{"type", type}, {"text", text}}}}}};
}

// For endpoints where a 2xx status is proof enough: the body is read but neither parsed nor shown,
// and the fixed sentence is the response.
Result<AiConnectionTestResult> probe_fixed_sentence(const Probe& p, std::string_view path,
                                                    bj::object body, std::string_view send_text,
                                                    std::string_view sentence) {
  NUVRA_TRY_LET(ProbeHeaders headers, openai_compatible_probe_headers(p.in.credential));
  NUVRA_TRY_LET(Answer answer,
                p.send("POST", join_base_url(p.in.base_url, path), std::move(headers),
                       json::write(bj::value(std::move(body))), send_text));
  if (!answer.ok_status()) return p.http_error(answer);
  return p.result(true, std::string(sentence), std::nullopt, answer.latency_ms);
}

Result<AiConnectionTestResult> probe_gemini(const Probe& p) {
  // The official host takes the key in its own header and requires one. Other hosts get a bearer
  // token, or no authorization when there is no key.
  Result<ProbeHeaders> headers = is_official_gemini_endpoint(p.in.provider_id, p.in.base_url)
                                     ? gemini_probe_headers(p.in.credential)
                                     : openai_compatible_probe_headers(p.in.credential);
  // A Result is kept instead of NUVRA_TRY_LET because the two calls share one variable.
  if (!headers) return std::unexpected(headers.error());
  // Both text and image are requested, so an answer may hold text alone, which the check below
  // treats as a failure.
  const bj::object body{
      {"contents",
       bj::array{bj::object{{"role", "user"},
                            {"parts", bj::array{bj::object{{"text", kTestImagePrompt}}}}}}},
      {"generationConfig", bj::object{{"responseModalities", bj::array{"TEXT", "IMAGE"}}}}};
  NUVRA_TRY_LET(
      Answer answer,
      p.send("POST",
             join_base_url(p.in.base_url, fmt::format("models/{}:generateContent", p.in.model_id)),
             std::move(*headers), json::write(bj::value(body)), "请求 Gemini 图片模型失败: "));
  if (!answer.ok_status()) return p.http_error(answer);
  const std::string text = utf8_lossy(answer.body);
  NUVRA_TRY_LET(bj::value parsed, parse_probe_json(text, "解析 Gemini 图片响应失败"));
  const bj::value* candidates =
      parsed.is_object() ? parsed.get_object().if_contains("candidates") : nullptr;
  if (has_inline_image_data(candidates)) {
    return p.result(true, "Gemini 图片 provider 响应正常", std::nullopt, answer.latency_ms);
  }
  // The whole answer is passed on as the response, so the user can see what came instead of an
  // image.
  return p.result(false, text, "Gemini 响应中没有 inlineData 图片内容", answer.latency_ms);
}

Result<AiConnectionTestResult> probe_text(const Probe& p, bool anthropic) {
  // A small token limit keeps the test short, as the reply only has to be "OK".
  bj::object body{{"model", p.in.model_id}, {"max_tokens", 24}};
  std::string url;
  Result<ProbeHeaders> headers;
  if (anthropic) {
    body["messages"] = bj::array{bj::object{{"role", "user"}, {"content", "只回复 OK"}}};
    url = join_base_url(p.in.base_url, "v1/messages");
    headers = anthropic_probe_headers(p.in.credential);
  } else {
    body["messages"] = bj::array{bj::object{{"role", "user"}, {"content", "Reply with OK only."}}};
    body["temperature"] = 0;
    // A local Ollama may be configured without the /v1 part that its OpenAI-compatible path needs;
    // other providers' base URLs are used as given.
    const std::string base =
        p.local_ollama ? runtime::nuvra_runtime::ensure_v1_base_url(p.in.base_url) : p.in.base_url;
    url = join_base_url(base, "chat/completions");
    headers = openai_compatible_probe_headers(p.in.credential);
  }
  if (!headers) return std::unexpected(headers.error());
  // With only 24 tokens to spend, a reasoning model could use them up before it writes a reply.
  if (p.local_ollama) body["reasoning_effort"] = "none";
  NUVRA_TRY_LET(Answer answer, p.send("POST", url, std::move(*headers),
                                      json::write(bj::value(std::move(body))), "请求模型失败: "));
  if (!answer.ok_status()) return p.http_error(answer);
  const std::string text = utf8_lossy(answer.body);
  NUVRA_TRY_LET(bj::value parsed, parse_probe_json(text, "解析模型响应失败"));
  std::optional<std::string> reply =
      anthropic ? anthropic_message_text(parsed) : chat_completion_text(parsed);
  // The readers return an empty string for a blank text, so it is folded into "no reply" here.
  if (reply && is_blank(*reply)) reply.reset();
  if (reply) return p.result(true, std::move(*reply), std::nullopt, answer.latency_ms);
  // A local Ollama must really answer with text. Others pass with the raw body shown, since valid
  // JSON and a 2xx status prove the connection.
  if (p.local_ollama) {
    return p.result(false, std::nullopt, "Ollama did not return a text reply.", answer.latency_ms);
  }
  return p.result(true, text, std::nullopt, answer.latency_ms);
}

}  // namespace

// The key is optional: a missing or blank one leaves the Authorization header out, which suits
// local servers that want none.
Result<ProbeHeaders> openai_compatible_probe_headers(const std::optional<std::string>& key) {
  ProbeHeaders headers{{"Content-Type", "application/json"}};
  if (present(key)) {
    NUVRA_TRY(add_header(headers, "Authorization", "Bearer " + *key, "无效的 API Key 请求头: "));
  }
  return headers;
}

// Differs from the OpenAI form in the key header and the required version header; here too the key
// is optional.
Result<ProbeHeaders> anthropic_probe_headers(const std::optional<std::string>& key) {
  ProbeHeaders headers{{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}};
  if (present(key)) NUVRA_TRY(add_header(headers, "x-api-key", *key, "无效的 API Key 请求头: "));
  return headers;
}

// A key is required here, and it is trimmed before the header check, so a pasted trailing newline
// is dropped and not refused.
Result<ProbeHeaders> gemini_probe_headers(const std::optional<std::string>& key) {
  if (!present(key)) return fail("Gemini 图片生成 provider 缺少 API Key");
  ProbeHeaders headers{{"Content-Type", "application/json"}};
  NUVRA_TRY(add_header(headers, "x-goog-api-key", std::string(trim(*key)),
                       "无效的 Gemini API Key 请求头: "));
  return headers;
}

// Requires and trims the key in the same way as gemini_probe_headers.
Result<ProbeHeaders> elevenlabs_probe_headers(const std::optional<std::string>& key) {
  if (!present(key)) return fail("ElevenLabs provider 缺少 API Key");
  ProbeHeaders headers{{"Content-Type", "application/json"}};
  NUVRA_TRY(
      add_header(headers, "xi-api-key", std::string(trim(*key)), "无效的 ElevenLabs API Key: "));
  return headers;
}

// Needs both values and asks for the token first, since without it the advice is to connect and
// without the account it is to sign in again.
Result<ProbeHeaders> codex_probe_headers(const std::optional<std::string>& token,
                                         const std::optional<std::string>& account_id) {
  if (!present(token)) return fail("OpenAI Codex OAuth 尚未连接，缺少 access token");
  if (!present(account_id))
    return fail("OpenAI Codex OAuth token 缺少 ChatGPT account id，请重新登录。");
  // Fixed values need no check; only the token and account id added below go through add_header.
  ProbeHeaders headers{{"Content-Type", "application/json"},
                       {"Accept", "text/event-stream"},
                       {"OpenAI-Beta", "responses=experimental"},
                       {"originator", "pi"},
                       {"User-Agent", "pi (nuvra)"}};
  NUVRA_TRY(add_header(headers, "Authorization", "Bearer " + std::string(trim(*token)),
                       "无效的 Codex OAuth 请求头: "));
  NUVRA_TRY(add_header(headers, "chatgpt-account-id", std::string(trim(*account_id)),
                       "无效的 ChatGPT account id 请求头: "));
  return headers;
}

// Either one is enough: "custom" with the Codex API type counts, and so does "openai-codex" with
// another type.
bool is_codex_provider(std::string_view provider_id, std::string_view api_type) {
  return provider_id == "openai-codex" || api_type == "openai-codex-responses";
}

bool is_gemini_api_type(std::string_view api_type) {
  // Surrounding blanks are ignored, but the names must match in full and in lower case.
  const std::string_view t = trim(api_type);
  return t == "google-gemini-generate-content" || t == "google-generative-ai";
}

bool is_third_party_provider(std::string_view provider_id) {
  // Finds the word anywhere in the id and in any case, so "Gemini-Image-ThirdParty" matches.
  const std::string lower = ascii_lowercase(trim(provider_id));
  return lower.find("thirdparty") != std::string::npos ||
         lower.find("third-party") != std::string::npos;
}

bool is_official_gemini_endpoint(std::string_view provider_id, std::string_view base_url) {
  // The provider id outranks the URL, so a third-party provider gets bearer headers even when its
  // URL contains the official host.
  if (is_third_party_provider(provider_id)) return false;
  const char* configured = std::getenv("NUVRA_GEMINI_API_HOST");
  // The null test comes first, since getenv returns null for an unset variable. Both sides are
  // lowercased, so case in the URL does not matter.
  const std::string host = ascii_lowercase(
      configured != nullptr && !is_blank(configured) ? trim(configured) : kDefaultGeminiHost);
  return ascii_lowercase(base_url).find(host) != std::string::npos;
}

// Returns nothing when the path is missing or the content is not a string. A blank string comes
// back empty and probe_text sorts it out.
std::optional<std::string> chat_completion_text(const bj::value& answer) {
  const bj::value* content = json_at_pointer(answer, "/choices/0/message/content");
  if (content == nullptr || !content->is_string()) return std::nullopt;
  return std::string(trim(content->get_string()));
}

std::optional<std::string> anthropic_message_text(const bj::value& answer) {
  const bj::value* content =
      answer.is_object() ? answer.get_object().if_contains("content") : nullptr;
  if (content == nullptr || !content->is_array()) return std::nullopt;
  // Takes the first text block and skips others, so a block of another type ahead of the reply
  // does not hide it.
  for (const bj::value& item : content->get_array()) {
    const bj::object* o = item.if_object();
    if (o == nullptr) continue;
    const bj::value* type = o->if_contains("type");
    const bj::value* text = o->if_contains("text");
    if (type && type->is_string() && type->get_string() == "text" && text && text->is_string()) {
      return std::string(trim(text->get_string()));
    }
  }
  return std::nullopt;
}

// Prefers a complete text from a finished response or item and falls back to the joined deltas.
// With deltas "O" and "K" and no finished event that holds text, the result is "OK".
std::optional<std::string> codex_stream_text(const std::vector<bj::value>& events) {
  std::string deltas;
  for (const bj::value& event : events) {
    const bj::object* o = event.if_object();
    const bj::value* type = o != nullptr ? o->if_contains("type") : nullptr;
    if (type == nullptr || !type->is_string()) continue;
    const std::string_view t = type->get_string();
    // Names the member that holds the finished content; null means the event is not a finishing
    // one.
    const char* member = nullptr;
    if (t == "response.done" || t == "response.completed") member = "response";
    if (t == "response.output_item.done") member = "item";
    if (member != nullptr) {
      if (const bj::value* inner = o->if_contains(member)) {
        // The first complete text ends the search and drops the deltas collected so far, which
        // would otherwise repeat it.
        if (auto text = capability_runtime::media_provider::find_response_text(*inner, false)) {
          return text;
        }
      }
      // A finishing event without text does not end the loop, so a later event or the deltas can
      // still supply it.
      continue;
    }
    if (t == "response.output_text.delta") {
      if (const bj::value* delta = o->if_contains("delta"); delta && delta->is_string()) {
        deltas += delta->get_string();
      }
    }
  }
  // Trimmed as a whole at the end, because single deltas may carry the spaces between words.
  const std::string_view trimmed = trim(deltas);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Picks the advice by status or by words in the body, and the first match wins. The order matters
// because the words overlap: a 403 that mentions "token expired" is a token problem.
std::string alibaba_speech_error_message(long status, std::string_view body,
                                         std::string_view base_url) {
  if (status == 401 ||
      mentions_any(body, {"invalid token", "token is invalid", "token expired", "access denied"})) {
    return "Alibaba Speech token 校验失败：请检查或刷新 AIProvider 中的 Alibaba Cloud Token / API "
           "Key。";
  }
  // Must stay ahead of the gateway check: "application not found" also contains "not found" and
  // would otherwise be blamed on the address.
  if (status == 403 || mentions_any(body, {"appkey", "app key", "invalid appkey",
                                           "application not found", "forbidden"})) {
    return "Alibaba Speech appKey 校验失败：请确认填写的是智能语音交互应用的 appKey，且与当前账号/"
           "token 属于同一业务应用。";
  }
  // The broadest words come last; a 502 whose body says "Bad Gateway" ends up here.
  if (status == 404 ||
      mentions_any(body, {"not found", "no route", "unknown host", "gateway", "cn-shanghai"})) {
    return fmt::format(
        "Alibaba Speech 网关地址可能不匹配当前地域或私有入口：请检查 Base URL（当前: "
        "{}）是否对应你的 "
        "NLS 网关区域。",
        base_url);
  }
  // Nothing matched, so the status and body are shown as they came.
  return fmt::format("HTTP {} {}", http::http_status_text(status), body);
}

bool has_inline_image_data(const bj::value* candidates) {
  // Null is accepted, so probe_gemini can pass on a missing "candidates" member as it is.
  if (candidates == nullptr || !candidates->is_array()) return false;
  for (const bj::value& candidate : candidates->get_array()) {
    const bj::value* parts = json_at_pointer(candidate, "/content/parts");
    if (parts == nullptr || !parts->is_array()) continue;
    for (const bj::value& part : parts->get_array()) {
      const bj::object* o = part.if_object();
      if (o == nullptr) continue;
      const bj::value* inline_data = o->if_contains("inlineData");
      // Accepts both the camel-case and the snake-case spelling of the member.
      if (inline_data == nullptr) inline_data = o->if_contains("inline_data");
      const bj::object* data = inline_data != nullptr ? inline_data->if_object() : nullptr;
      const bj::value* bytes = data != nullptr ? data->if_contains("data") : nullptr;
      // One string in any part of any candidate is enough; its base64 is not decoded.
      if (bytes != nullptr && bytes->is_string()) return true;
    }
  }
  return false;
}

// Chooses the probe by the first matching rule, so the order is part of the behaviour: provider
// ids with their own protocol, then Codex, then third-party gateways, then the remaining API
// types, with plain text chat as the default.
Result<AiConnectionTestResult> probe_provider_connection(const ProviderProbeRequest& request) {
  Probe p{request};
  p.local_endpoint = config::lookup_local_endpoint(request.provider_id, request.base_url);
  // Ollama at a remote address is treated like any other server: no /v1 repair and no reasoning
  // setting.
  p.local_ollama = request.provider_id == "ollama" && p.local_endpoint;
  // Set before a probe runs, since every latency is measured from it and includes building the
  // request.
  p.start = std::chrono::steady_clock::now();
  const std::string& api = request.api_type;
  if (request.provider_id == "elevenlabs") return probe_elevenlabs(p);
  if (request.provider_id == "alibaba_speech") return probe_alibaba(p);
  if (api == "openai-codex-responses") return probe_codex(p);
  // Stands before the image API types, so a third-party provider using one of them has its models
  // listed and no image generated.
  if (is_third_party_provider(request.provider_id) || api == "third-party-image-gateway") {
    return probe_model_list(p);
  }
  if (api == "volcengine-content-generation") return probe_seedance(p);
  if (api == "openai-responses") {
    // Asks the model to use the image tool, though success rests on the status and not on an image
    // being returned.
    return probe_fixed_sentence(
        p, "responses",
        bj::object{{"model", request.model_id},
                   {"input", one_user_text("input_text", kTestImagePrompt)},
                   {"tools", bj::array{bj::object{{"type", "image_generation"}}}},
                   {"store", false}},
        "请求 OpenAI 图片模型失败: ", "OpenAI 图片 provider 响应正常");
  }
  if (api == "openai-image-generations") {
    // Requests one image, so a successful test of this type does run a generation.
    return probe_fixed_sentence(
        p, "images/generations",
        bj::object{{"model", request.model_id},
                   {"prompt", kTestImagePrompt},
                   {"size", "1024x1024"},
                   {"n", 1},
                   {"response_format", "b64_json"}},
        "请求 OpenAI Images provider 失败: ", "OpenAI Images provider 响应正常");
  }
  if (is_gemini_api_type(api)) return probe_gemini(p);
  // An unknown API type is tried as an OpenAI-compatible chat.
  return probe_text(p, api == "anthropic-messages");
}

}  // namespace nuvra::commands::diagnostics
