// The visual actions' model requests and answer readers.
#include "domain/connectors/service/visual_model.h"

#include <algorithm>
#include <utility>

#include <boost/json/stream_parser.hpp>

#include "utils/http_client/http_client.h"
#include "utils/http_client/runtime_stop.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

// With the error_code overload a pointer that does not resolve comes back as null instead of
// throwing, so callers can probe shapes the provider may not have sent. The error code is dropped
// because every caller needs only found or not found.
const bj::value* at(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

// A missing path, a null and a non-string value all count as no match, which lets critic_cutoff
// test the fields of several dialects against one answer without checking the dialect first.
bool string_at(const bj::value& v, std::string_view pointer, std::string_view expected) {
  const bj::value* found = at(v, pointer);
  return found != nullptr && found->is_string() && found->get_string() == expected;
}

// Returns a copy, so the text stays valid after the JSON value is destroyed or moved.
std::optional<std::string> string_member(const bj::value& v, std::string_view pointer) {
  const bj::value* found = at(v, pointer);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

std::string data_url(const VisualImage& image) {
  return "data:" + image.mime_type + ";base64," + image.data;
}

// The provider's error class from its code or type, else from its message.
std::string classify_http_reason(const bj::value* body) {
  // Null stands for a body that did not parse as JSON; director_http_error passes it in that case.
  if (body == nullptr) return "unclassified";
  static constexpr std::string_view kKnown[] = {
      "invalid_token",   "token_expired",     "channel_error",      "upstream_error",
      "invalid_api_key", "permission_denied", "insufficient_quota", "authentication_error"};
  // An unknown value does not end the search. With an unlisted string in /error/code and
  // "insufficient_quota" in /error/type, the second pointer still decides the class.
  for (std::string_view p : {"/error/code", "/error/type", "/code"}) {
    if (auto code = string_member(*body, p)) {
      for (std::string_view k : kKnown) {
        // Only an exact match with the fixed list is returned, so free text from the provider
        // cannot reach the failure message through this path.
        if (*code == k) return std::string(k);
      }
    }
  }
  std::optional<std::string> message = string_member(*body, "/error/message");
  // The top-level message is a fallback only when /error/message is absent. One that is present
  // but not a string blocks it, and the result is then "unclassified".
  if (!message && body->is_object() && at(*body, "/error/message") == nullptr)
    message = string_member(*body, "/message");
  if (message) {
    // The needles are written in lower case, so "Insufficient Balance" has to be lowered before it
    // can match; the Chinese ones have no case.
    const std::string lower = ascii_lowercase(*message);
    for (std::string_view needle : {"insufficient quota", "insufficient balance", "quota exhausted",
                                    "额度已用尽", "额度不足", "余额不足"}) {
      if (lower.find(needle) != std::string::npos) return "insufficient_quota";
    }
  }
  return "unclassified";
}

// Accepts tab and the bytes 0x20 to 0x7e. An empty value passes too, so the caller still has to
// test the content itself.
bool printable_header(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // Through unsigned char, bytes from 0x80 up compare as large values instead of negative ones
    // on platforms where char is signed.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

// The stream parser splits events at two consecutive LF bytes, which a CR LF CR LF sequence does
// not contain. Only a CR directly before an LF is dropped; a lone CR stays in the text.
std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Whether the answer was cut off: the output limit first, then any other incomplete status.
std::optional<std::string> critic_cutoff(const bj::value& answer) {
  // Each test reads another dialect's field, and a field that is absent simply fails its test. A
  // reply rebuilt from a stream carries finish_reason "stop", so its limit case is reported by
  // parse_visual_critic_stream instead.
  if (string_at(answer, "/choices/0/finish_reason", "length") ||
      string_at(answer, "/stop_reason", "max_tokens") ||
      string_at(answer, "/candidates/0/finishReason", "MAX_TOKENS") ||
      (string_at(answer, "/status", "incomplete") &&
       string_at(answer, "/incomplete_details/reason", "max_output_tokens"))) {
    return "visual_critic_response_output_limit";
  }
  // Has to come after the output limit test, because a limit stop in the responses dialect also
  // has status "incomplete" and would otherwise get the general code.
  if (string_at(answer, "/status", "incomplete")) return "visual_critic_response_truncated";
  return std::nullopt;
}

// Covers failures after the exchange has started; those before it get their codes from
// visual_critic_error_code.
std::string read_failure_code(const http::HttpFailure& f) {
  return f.kind == http::HttpFailure::Kind::kTimedOut ? "visual_critic_response_timeout"
                                                      : "visual_critic_response_read_failed";
}

}  // namespace


std::string strip_json_code_fence(std::string_view text) {
  std::string_view t = trim(text);
  // Text without an opening fence is still returned trimmed, not as it came in.
  if (!t.starts_with("```")) return std::string(t);
  std::string_view rest = t.substr(3);
  // The label is matched in lower case only, and any other label stays at the front of the result.
  // For a fence labelled json around {"a":1} the result is {"a":1}.
  if (rest.starts_with("json")) rest.remove_prefix(4);
  rest = trim(rest);
  // Without a closing fence the whole trimmed text is returned, opening fence included, so a
  // half-fenced answer is not partly stripped.
  if (!rest.ends_with("```")) return std::string(t);
  rest.remove_suffix(3);
  return std::string(trim(rest));
}

std::optional<std::string> first_text_part(const bj::value& parts) {
  if (!parts.is_array()) return std::nullopt;
  for (const bj::value& part : parts.get_array()) {
    // Elements of other kinds are skipped rather than treated as errors, so a text part is found
    // even when it is not the first. Later text parts are not joined to it.
    if (!part.is_object()) continue;
    const bj::value* text = part.get_object().if_contains("text");
    if (text != nullptr && text->is_string()) return std::string(text->get_string());
  }
  return std::nullopt;
}

// An API type not named here falls through to the chat-completions paths. Null means that no
// string was found; an empty string is still returned as an answer.
std::optional<std::string> visual_answer_text(std::string_view api, const bj::value& answer) {
  if (api == "openai-responses") return responses_output_text(answer);
  if (api == "google-generative-ai") {
    const bj::value* parts = at(answer, "/candidates/0/content/parts");
    return parts != nullptr ? first_text_part(*parts) : std::nullopt;
  }
  if (api == "anthropic-messages") {
    const bj::value* content = at(answer, "/content");
    return content != nullptr ? first_text_part(*content) : std::nullopt;
  }
  for (std::string_view p : {"/choices/0/message/content", "/choices/0/text"}) {
    // Content that is not a string, such as null or an array, does not stop the search; the older
    // /choices/0/text form is tried next.
    if (auto t = string_member(answer, p)) return t;
  }
  return std::nullopt;
}

// Status 401 with {"error":{"code":"invalid_api_key"}} gives
// "video_visual_director_http_401:body=json:reason=invalid_api_key". The critic's request uses
// this text for its HTTP errors as well, with the same "director" prefix.
std::string director_http_error(long status, std::string_view body) {
  std::optional<bj::value> parsed;
  if (auto p = parse_json_located(body)) parsed = std::move(*p);
  const std::string body_class = parsed ? "json" : "non_json";
  return "video_visual_director_http_" + std::to_string(status) + ":body=" + body_class +
         ":reason=" + classify_http_reason(parsed ? &*parsed : nullptr);
}

void append_image_parts(std::string_view api, const std::vector<VisualImage>& images,
                        bj::array& parts) {
  for (const VisualImage& image : images) {
    if (api == "anthropic-messages") {
      parts.push_back(bj::object{
          {"source",
           bj::object{{"data", image.data}, {"media_type", image.mime_type}, {"type", "base64"}}},
          {"type", "image"}});
    } else if (api == "google-generative-ai") {
      parts.push_back(bj::object{
          {"inlineData", bj::object{{"data", image.data}, {"mimeType", image.mime_type}}}});
    } else if (api == "openai-responses") {
      // This dialect takes the data URL as a plain string, while chat completions below wraps it
      // in an object with a "url" member.
      parts.push_back(bj::object{{"image_url", data_url(image)}, {"type", "input_image"}});
    } else if (api == "openai-completions") {
      parts.push_back(
          bj::object{{"image_url", bj::object{{"url", data_url(image)}}}, {"type", "image_url"}});
    }
  }
}

std::optional<bj::array> visual_content_parts(std::string_view api, std::string_view prompt,
                                              const std::vector<VisualImage>& images) {
  bj::array parts;
  // These two dialects share the shape of the text part; their image parts differ.
  if (api == "openai-completions" || api == "anthropic-messages") {
    parts.push_back(bj::object{{"type", "text"}, {"text", prompt}});
  } else if (api == "openai-responses") {
    parts.push_back(bj::object{{"type", "input_text"}, {"text", prompt}});
  } else if (api == "google-generative-ai") {
    parts.push_back(bj::object{{"text", prompt}});
  } else {
    // Refusing unknown types here lets request_visual_critic_model treat whatever is left after
    // its three named branches as "anthropic-messages".
    return std::nullopt;
  }
  append_image_parts(api, images, parts);
  return parts;
}

bj::object build_chat_completion_body(std::string_view model_id, bj::array parts,
                                      std::uint32_t max_output_tokens) {
  // include_usage asks for token counts in the stream. They arrive in a chunk with an empty
  // choices list, which parse_visual_critic_stream has to accept.
  return bj::object{
      {"model", model_id},
      {"messages", bj::array{bj::object{{"role", "user"}, {"content", std::move(parts)}}}},
      {"temperature", 0.2},
      {"max_tokens", max_output_tokens},
      {"stream", true},
      {"stream_options", bj::object{{"include_usage", true}}}};
}

// The views point into the caller's text, which must outlive them. Lines with other fields, such
// as "event:" or comments, are ignored.
std::vector<std::string_view> sse_data_payloads(std::string_view block) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Ends for certain: the last line sets end to the block size, so start becomes size + 1. The <=
  // also lets an empty block be read once as one empty line.
  while (start <= block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(start, end - start);
    if (line.starts_with("data:")) out.push_back(trim(line.substr(5)));
    start = end + 1;
  }
  return out;
}

Result<bj::value> parse_visual_critic_stream(std::string_view text) {
  std::string content;
  bj::value usage;
  bool done = false;
  bool stopped = false;
  bool output_limit = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\n\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view block = text.substr(pos, end - pos);
    // May move past the end of the text after the last block, which the loop condition handles.
    pos = end + 2;
    std::string payload;
    // Several data lines in one event form a single payload joined with LF, as the event stream
    // format defines, so JSON split over lines is parsed as a whole.
    for (std::string_view data : sse_data_payloads(block)) {
      if (!payload.empty()) payload.push_back('\n');
      payload += data;
    }
    // Events without data, such as keep-alive comments, are skipped, and they are allowed even
    // after the done marker.
    if (payload.empty()) continue;
    // Checked before the payload is looked at, so a second "[DONE]" fails as well.
    if (done) return fail("visual_critic_response_invalid:after_done");
    if (payload == "[DONE]") {
      done = true;
      continue;
    }
    auto event = parse_json_located(payload);
    if (!event) return fail("visual_critic_response_invalid:frame_json");
    if (!event->is_object()) return fail("visual_critic_response_invalid:choices_missing");
    const bj::object& o = event->get_object();
    // The last value wins, a null included. It is taken before the choices are checked because the
    // chunk with the counts may hold no choice.
    if (const bj::value* u = o.if_contains("usage")) usage = *u;
    if (o.contains("error")) return fail("visual_critic_response_invalid:provider_error");
    const bj::value* choices = o.if_contains("choices");
    if (choices == nullptr || !choices->is_array())
      return fail("visual_critic_response_invalid:choices_missing");
    const bj::array& list = choices->get_array();
    if (list.size() > 1) return fail("visual_critic_response_invalid:multiple_choices");
    // An empty list is the normal form of the usage chunk, not an error.
    if (list.empty()) continue;
    const bj::value& choice = list.front();
    if (const bj::object* c = choice.if_object()) {
      if (const bj::value* index = c->if_contains("index")) {
        // The parser may store an integer as signed or unsigned, so both are tested. A missing
        // index or one of another type is let through.
        const bool positive = (index->is_uint64() && index->get_uint64() > 0) ||
                              (index->is_int64() && index->get_int64() > 0);
        if (positive) return fail("visual_critic_response_invalid:choice_index");
      }
    }
    const bj::value* piece = at(choice, "/delta/content");
    if (piece != nullptr && !piece->is_null()) {
      // Any content that is not null fails after a stop, even an empty string. Content in the same
      // chunk as the finish reason is fine, since it is handled before the reason is read.
      if (stopped) return fail("visual_critic_response_invalid:content_after_stop");
      if (!piece->is_string()) return fail("visual_critic_response_invalid:content_type");
      content += piece->get_string();
    }
    const bj::value* reason =
        choice.is_object() ? choice.get_object().if_contains("finish_reason") : nullptr;
    if (reason != nullptr && !reason->is_null()) {
      if (reason->is_string() && reason->get_string() == "stop") {
        stopped = true;
        output_limit = false;
      } else if (reason->is_string() && reason->get_string() == "length") {
        stopped = true;
        output_limit = true;
      } else {
        // Any other reason, "content_filter" for example, and any reason that is not a string ends
        // the parse, so partial content is not passed on as a reply.
        return fail("visual_critic_response_truncated");
      }
    }
  }
  if (done && stopped) {
    // Tested before the blank check, so a reply that used up its tokens without producing text
    // reports the limit rather than a truncation.
    if (output_limit) return fail("visual_critic_response_output_limit");
    if (!is_blank(content)) {
      // Shaped like an unstreamed reply, so that critic_cutoff, visual_answer_text and
      // read_model_usage_tokens can read both transports.
      return bj::value(bj::object{
          {"choices", bj::array{bj::object{{"message", bj::object{{"content", std::move(content)}}},
                                           {"finish_reason", "stop"}}}},
          {"usage", std::move(usage)}});
    }
  }
  // Reached when the done marker or the finish reason is missing, or when the joined content is
  // blank.
  return fail("visual_critic_response_truncated");
}

bj::value read_model_usage_tokens(const bj::value& answer) {
  const bj::object* reply = answer.if_object();
  if (reply == nullptr) return nullptr;
  const bj::value* source = reply->if_contains("usage");
  // Used only when "usage" is absent. A "usage" that is present but null or not an object gives
  // null without trying "usageMetadata".
  if (source == nullptr) source = reply->if_contains("usageMetadata");
  if (source == nullptr || !source->is_object()) return nullptr;
  const bj::object& from = source->get_object();
  bj::object usage;
  // The first name with a usable integer wins; a negative, fractional or non-numeric value moves
  // on to the next name. No total is computed: {"input_tokens":10,"output_tokens":5} gives only
  // inputTokens 10 and outputTokens 5.
  auto take = [&](std::string_view key, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
      const bj::value* v = from.if_contains(name);
      if (v == nullptr) continue;
      if (v->is_uint64()) {
        usage[key] = v->get_uint64();
        return;
      }
      if (v->is_int64() && v->get_int64() >= 0) {
        usage[key] = v->get_int64();
        return;
      }
    }
  };
  take("inputTokens", {"prompt_tokens", "input_tokens", "promptTokenCount"});
  take("outputTokens", {"completion_tokens", "output_tokens", "candidatesTokenCount"});
  take("totalTokens", {"total_tokens", "totalTokenCount"});
  if (usage.empty()) return nullptr;
  return usage;
}

std::string visual_critic_error_code(bool timed_out, bool connect_failed) {
  // A timeout takes precedence when both flags are set, so a connection attempt that ran out of
  // time is reported as a timeout.
  if (timed_out) return "visual_critic_request_timeout";
  if (connect_failed) return "visual_critic_connection_failed";
  return "visual_critic_request_failed";
}

// Must be called with the same buffer, grown only at its end, because checked_ is an offset into
// it. A shorter buffer would make substr throw.
bool SseCompletionWatch::complete_after(const std::string& buffer) {
  // Once bad UTF-8 has been seen no later call can succeed; the caller then reads on until the
  // stream ends, fails or exceeds its budget.
  if (invalid_) return false;
  // Validate the new bytes up to the last whole character; a partial one waits for more.
  std::string_view fresh = std::string_view(buffer).substr(checked_);
  std::size_t cut = fresh.size();
  std::size_t back = 0;
  while (cut > 0 && back < 4 && (static_cast<unsigned char>(fresh[cut - 1]) & 0xC0) == 0x80) {
    --cut;
    ++back;
  }
  if (cut > 0) {
    const auto lead = static_cast<unsigned char>(fresh[cut - 1]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > 1 && need > back) {
      --cut;
    } else {
      cut = fresh.size();
    }
  }
  if (!is_valid_utf8(fresh.substr(0, cut))) {
    invalid_ = true;
    return false;
  }
  checked_ += cut;
  // The marker ends in line breaks, which are single bytes, so a buffer with bytes still held back
  // cannot be complete yet.
  if (checked_ != buffer.size()) return false;
  // With CR LF read as LF the text must end in a blank line.
  const std::string_view b = buffer;
  auto strip_eol = [](std::string_view& s) {
    if (s.ends_with("\r\n")) {
      s.remove_suffix(2);
      return true;
    }
    if (s.ends_with('\n')) {
      s.remove_suffix(1);
      return true;
    }
    return false;
  };
  std::string_view probe = b;
  // Two line ends are needed. After "data: [DONE]" and one LF the answer is still false; it
  // becomes true when the second LF arrives, even in a chunk of its own.
  if (!strip_eol(probe) || !strip_eol(probe)) return false;
  const std::string_view body = trim_end(b);
  const std::size_t nl = body.rfind('\n');
  const std::string_view last = trim(nl == std::string_view::npos ? body : body.substr(nl + 1));
  // Compares the whole last line, so a "[DONE]" inside a JSON payload does not end the stream.
  return last == "data: [DONE]" || last == "data:[DONE]";
}

std::expected<VisualModelCall, VisualModelFailure> request_visual_critic_model(
    const ModelProviderCandidate& route, std::string_view prompt,
    const std::vector<VisualImage>& images, std::uint32_t max_output_tokens,
    std::optional<std::chrono::milliseconds> timeout, std::function<bool()> cancelled) {
  auto failure = [](std::string message, bool answered = false,
                    std::optional<long> status = std::nullopt) {
    return std::unexpected(VisualModelFailure{std::move(message), answered, status});
  };
  // Trimmed so that stray whitespace around a configured key does not end up in the header; a key
  // of nothing but whitespace counts as missing.
  const std::string key = route.api_key ? std::string(trim(*route.api_key)) : std::string();
  if (key.empty()) {
    return failure("AI provider " + route.provider_id + " API key is not configured");
  }
  const std::string& api = route.api;
  // Built before the request, so an unsupported API type fails without any network traffic. Each
  // branch below moves the parts out, so they can be used only once.
  auto parts = visual_content_parts(api, prompt, images);
  if (!parts) return failure("video_visual_critic_model_input_unsupported");

  http::HttpRequest request;
  request.method = "POST";
  request.timeout = timeout;
  request.cancelled = std::move(cancelled);
  // A vision model may take minutes over its frames; the program's exit does not wait for it.
  http::end_with_the_runtimes_stop(request);
  request.headers = {{"Content-Type", "application/json"}};
  const std::string& base = route.base_url;
  bj::object body;
  // The branches append to the base URL as it is. Here any version segment must already be part of
  // the base, while the last branch adds "/v1" itself.
  if (api == "openai-completions") {
    request.url = base + "/chat/completions";
    request.headers.emplace_back("Authorization", "Bearer " + key);
    body = build_chat_completion_body(route.model, std::move(*parts), max_output_tokens);
  } else if (api == "openai-responses") {
    request.url = base + "/responses";
    request.headers.emplace_back("Authorization", "Bearer " + key);
    body = bj::object{
        {"model", route.model},
        {"store", false},
        {"input", bj::array{bj::object{{"role", "user"}, {"content", std::move(*parts)}}}},
        {"max_output_tokens", max_output_tokens}};
  } else if (api == "google-generative-ai") {
    request.url = base + "/models/" + route.model + ":generateContent";
    request.headers.emplace_back("x-goog-api-key", key);
    body = bj::object{
        {"contents", bj::array{bj::object{{"role", "user"}, {"parts", std::move(*parts)}}}},
        {"generationConfig",
         bj::object{{"temperature", 0.2}, {"maxOutputTokens", max_output_tokens}}}};
  } else {
    // Only "anthropic-messages" can get here, because visual_content_parts has refused unknown
    // types. A new dialect added there needs its own branch here, or it would be sent to this
    // endpoint.
    request.url = base + "/v1/messages";
    request.headers.emplace_back("x-api-key", key);
    request.headers.emplace_back("anthropic-version", "2023-06-01");
    body = bj::object{
        {"model", route.model},
        {"max_tokens", max_output_tokens},
        {"messages", bj::array{bj::object{{"role", "user"}, {"content", std::move(*parts)}}}}};
  }
  request.body = json::write(body);

  http::HttpExchange exchange(std::move(request));
  if (auto started = exchange.start(); !started) {
    const http::HttpFailure& f = started.error();
    return failure(
        visual_critic_error_code(f.kind == http::HttpFailure::Kind::kTimedOut, f.connect_failed));
  }
  const long status = exchange.status();
  const bool success = status >= 200 && status <= 299;
  const std::string content_type(exchange.header("content-type").value_or(""));
  // Success is part of the test so that an error status is read as a plain body and can be
  // classified. A server that ignores "stream" and sends ordinary JSON takes the other path too.
  const bool streamed = api == "openai-completions" && success && printable_header(content_type) &&
                        content_type.starts_with("text/event-stream");

  std::string buffer;
  bj::value answer;
  if (streamed) {
    SseCompletionWatch watch;
    bool complete = false;
    // Stops at the done marker instead of waiting for the server to close the connection, which it
    // may keep open.
    while (!complete) {
      auto piece = exchange.read_some();
      if (!piece) return failure(read_failure_code(piece.error()));
      // An empty piece is the end of the body. Here it comes before the done marker, so the check
      // after the loop reports a truncation.
      if (!*piece) break;
      // Tested before the append, so the buffer never grows past the budget; a total of exactly 16
      // MiB is still accepted.
      if (buffer.size() + (*piece)->size() > kVisualStreamBudget) {
        return failure("visual_critic_response_invalid:stream_budget");
      }
      buffer += **piece;
      complete = watch.complete_after(buffer);
    }
    if (!complete) return failure("visual_critic_response_truncated");
    // Line ends are normalized over the whole buffer and not per chunk, because a CR and its LF
    // may arrive in different chunks.
    auto assembled = parse_visual_critic_stream(normalize_line_ends(buffer));
    if (!assembled) return failure(assembled.error().text());
    answer = std::move(*assembled);
  } else {
    while (true) {
      auto piece = exchange.read_some();
      if (!piece) return failure(read_failure_code(piece.error()));
      if (!*piece) break;
      buffer += **piece;
    }
    // Comes after the read loop because the error class is taken from the body. The caller gets
    // the status as a separate value too.
    if (!success) return failure(director_http_error(status, buffer), true, status);
    auto parsed = parse_json_located(buffer);
    if (!parsed) return failure("visual_critic_response_invalid");
    answer = std::move(*parsed);
  }
  buffer.clear();
  // Checked before the text is read, since a cut-off answer can still hold text that would look
  // like a full reply.
  if (auto cut = critic_cutoff(answer)) return failure(std::move(*cut));
  auto text = visual_answer_text(api, answer);
  if (!text) return failure("video_visual_critic_response_invalid", true, status);
  VisualModelCall call;
  call.text = std::move(*text);
  call.model_id = route.model;
  call.provider_id = route.provider_id;
  call.api = api;
  // "transport" records how the answer was actually read, so a chat-completions call answered with
  // plain JSON says "json". "usage" is null when the reply gave no usable counts.
  call.metadata = bj::object{{"responseReceived", true},
                             {"usage", read_model_usage_tokens(answer)},
                             {"transport", streamed ? "sse" : "json"}};
  return call;
}

}  // namespace nuvra::domain::connectors::service
