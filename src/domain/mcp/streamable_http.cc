// The Streamable HTTP client session over the libcurl client, the raw probe and its verdict.
#include "domain/mcp/streamable_http.h"

#include <atomic>
#include <mutex>

#include <boost/json.hpp>

#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::mcp {

namespace bj = boost::json;
namespace hc = utils::http_client;

namespace {

constexpr std::size_t kMaxAnswerBytes = 64u * 1024 * 1024;
constexpr std::chrono::seconds kCloseTimeout{10};

std::optional<std::string> trimmed_token(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  std::string trimmed(trim(*token));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Visible ASCII and tab only; anything else counts as absent.
std::optional<std::string> clean_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return std::nullopt;
  }
  return std::string(*value);
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return ascii_lowercase(text.substr(0, prefix.size())) == prefix;
}

McpRequestFailure failure(McpRequestFailure::Kind kind, std::string message) {
  return McpRequestFailure{kind, std::move(message)};
}

McpRequestFailure from_http_failure(const hc::HttpFailure& f) {
  if (f.kind == hc::HttpFailure::Kind::kTimedOut) {
    return failure(McpRequestFailure::Kind::kTimedOut, std::string(kRequestTimedOut));
  }
  return failure(McpRequestFailure::Kind::kError, "Transport error: " + f.message);
}

// Splits an event stream into the data of its events.
class SseEvents {
 public:
  void push(std::string_view bytes) { buffer_.append(bytes); }
  // The data of the next complete event, or nothing until more bytes arrive.
  std::optional<std::string> next() {
    for (;;) {
      const std::size_t end = buffer_.find('\n', start_);
      if (end == std::string::npos) {
        buffer_.erase(0, start_);
        start_ = 0;
        return std::nullopt;
      }
      std::string_view line(buffer_.data() + start_, end - start_);
      start_ = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        if (!has_data_) continue;
        has_data_ = false;
        return std::exchange(data_, std::string());
      }
      if (line.starts_with(':')) continue;
      const std::size_t colon = line.find(':');
      const std::string_view name = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (name == "data") {
        if (has_data_) data_.push_back('\n');
        data_.append(value);
        has_data_ = true;
      }
    }
  }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace

StreamableHttpTransportConfig streamable_http_transport_config(
    std::string_view url, const std::optional<std::string>& bearer_token) {
  return StreamableHttpTransportConfig{std::string(url), trimmed_token(bearer_token)};
}

struct StreamableHttpMcpSession::State {
  StreamableHttpTransportConfig config;
  std::mutex mutex;
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
  bool closed = false;
  std::atomic<std::uint64_t> next_id{0};

  std::vector<std::pair<std::string, std::string>> headers(bool with_body) {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("Accept", "application/json, text/event-stream");
    if (with_body) out.emplace_back("Content-Type", "application/json");
    if (config.bearer_token) out.emplace_back("Authorization", "Bearer " + *config.bearer_token);
    std::lock_guard lock(mutex);
    if (session_id) out.emplace_back("Mcp-Session-Id", *session_id);
    if (protocol_version) out.emplace_back("MCP-Protocol-Version", *protocol_version);
    return out;
  }

  hc::HttpRequest post(std::string body, const McpDeadline& deadline) {
    hc::HttpRequest request;
    request.method = "POST";
    request.url = config.url;
    request.headers = headers(true);
    request.body = std::move(body);
    request.timeout = deadline.remaining();
    return request;
  }

  // The status check every POST shares.
  std::optional<McpRequestFailure> refused(const hc::HttpExchange& exchange) {
    const long status = exchange.status();
    if (status >= 200 && status < 300) return std::nullopt;
    if (status == 401 || status == 403) {
      const auto challenge = clean_header(exchange.header("www-authenticate"));
      if (challenge && starts_with_ci(*challenge, "bearer")) {
        return failure(McpRequestFailure::Kind::kError,
                       "Auth required: HTTP " + std::to_string(status) + " (" + *challenge + ")");
      }
    }
    bool had_session;
    {
      std::lock_guard lock(mutex);
      had_session = session_id.has_value();
    }
    if (status == 404 && had_session) {
      return failure(McpRequestFailure::Kind::kClosed, "Session expired: HTTP 404");
    }
    return failure(McpRequestFailure::Kind::kError,
                   "Unexpected server response: HTTP " + std::to_string(status));
  }

  static std::optional<McpReply> answer_in(const bj::value& message, std::uint64_t id) {
    if (message.is_array()) {
      for (const bj::value& item : message.get_array()) {
        if (auto found = answer_in(item, id)) return found;
      }
      return std::nullopt;
    }
    McpIncoming in = classify_mcp_message(message);
    if (in.kind != McpIncoming::Kind::kResponse || in.id != id) return std::nullopt;
    return std::move(in.reply);
  }

  McpReply read_answer(hc::HttpExchange& exchange, std::uint64_t id) {
    const std::string content_type =
        ascii_lowercase(exchange.header("content-type").value_or(std::string_view()));
    const bool stream = content_type.starts_with("text/event-stream");
    if (!stream && !content_type.starts_with("application/json")) {
      return std::unexpected(
          failure(McpRequestFailure::Kind::kError,
                  "Unexpected content type: " + (content_type.empty() ? "none" : content_type)));
    }
    std::string body;
    SseEvents events;
    for (;;) {
      auto piece = exchange.read_some();
      if (!piece) return std::unexpected(from_http_failure(piece.error()));
      if (!*piece) break;
      if (!stream) {
        body.append(**piece);
        if (body.size() > kMaxAnswerBytes) {
          return std::unexpected(
              failure(McpRequestFailure::Kind::kError, "Response body exceeds 64 MiB"));
        }
        continue;
      }
      events.push(**piece);
      while (auto data = events.next()) {
        auto parsed = json::parse(*data);
        if (!parsed) continue;
        if (auto answer = answer_in(*parsed, id)) return std::move(*answer);
      }
    }
    if (stream) {
      return std::unexpected(
          failure(McpRequestFailure::Kind::kClosed, "Event stream ended without a response"));
    }
    auto parsed = json::parse(body);
    if (!parsed) {
      return std::unexpected(failure(McpRequestFailure::Kind::kError,
                                     "Invalid JSON response: " + parsed.error().text()));
    }
    if (auto answer = answer_in(*parsed, id)) return std::move(*answer);
    return std::unexpected(failure(McpRequestFailure::Kind::kError, "Unexpected response"));
  }
};

StreamableHttpMcpSession::StreamableHttpMcpSession(StreamableHttpTransportConfig config)
    : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
}

StreamableHttpMcpSession::~StreamableHttpMcpSession() { close(); }

McpReply StreamableHttpMcpSession::request(std::string_view method,
                                           std::optional<bj::object> params, McpDeadline deadline) {
  if (!can_send()) {
    return std::unexpected(
        failure(McpRequestFailure::Kind::kClosed, std::string(kTransportClosed)));
  }
  const std::uint64_t id = state_->next_id++;
  hc::HttpExchange exchange(state_->post(json_rpc_request_text(id, method, params), deadline));
  if (auto started = exchange.start(); !started) {
    return std::unexpected(from_http_failure(started.error()));
  }
  if (auto refusal = state_->refused(exchange)) return std::unexpected(std::move(*refusal));
  McpReply reply = state_->read_answer(exchange, id);
  if (reply && method == "initialize") {
    std::lock_guard lock(state_->mutex);
    if (auto sid = clean_header(exchange.header("mcp-session-id")); sid && !sid->empty()) {
      state_->session_id = std::move(sid);
    }
    if (const bj::object* result = reply->if_object()) {
      if (const bj::value* v = result->if_contains("protocolVersion"); v && v->is_string()) {
        state_->protocol_version = std::string(v->get_string());
      }
    }
  }
  return reply;
}

Status StreamableHttpMcpSession::notify(std::string_view method, std::optional<bj::object> params) {
  if (!can_send()) return fail(std::string(kTransportClosed));
  hc::HttpExchange exchange(
      state_->post(json_rpc_notification_text(method, params), McpDeadline::after(kCloseTimeout)));
  if (auto started = exchange.start(); !started)
    return fail(from_http_failure(started.error()).message);
  if (auto refusal = state_->refused(exchange)) return fail(std::move(refusal->message));
  return ok();
}

bool StreamableHttpMcpSession::can_send() const {
  std::lock_guard lock(state_->mutex);
  return !state_->closed;
}

void StreamableHttpMcpSession::close() {
  std::optional<std::string> session_id;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    session_id = state_->session_id;
  }
  if (!session_id) return;
  hc::HttpRequest request;
  request.method = "DELETE";
  request.url = state_->config.url;
  request.headers.emplace_back("Mcp-Session-Id", *session_id);
  if (state_->config.bearer_token) {
    request.headers.emplace_back("Authorization", "Bearer " + *state_->config.bearer_token);
  }
  request.timeout = kCloseTimeout;
  (void)hc::fetch(request, 0);
}

// ---- opening and the probe ---------------------------------------------------------------

std::expected<std::unique_ptr<StreamableHttpMcpSession>, McpHandshakeFailure>
open_streamable_http_session(std::string_view url, const std::optional<std::string>& bearer_token,
                             McpDeadline deadline) {
  auto session = std::make_unique<StreamableHttpMcpSession>(
      streamable_http_transport_config(url, bearer_token));
  auto handshake = run_mcp_handshake(*session, deadline);
  if (handshake) {
    session->set_server_info(std::move(*handshake));
    return session;
  }
  session->close();
  if (deadline.passed()) {
    // The caller's limit has passed: no time is left for a probe.
    return std::unexpected(McpHandshakeFailure{
        "handshake_failed", "MCP handshake failed: " + handshake.error().message});
  }
  return std::unexpected(probe_streamable_http_mcp(handshake.error().message, url, bearer_token));
}

std::string_view probe_outcome_name(StreamableHttpProbeOutcome outcome) {
  switch (outcome) {
    case StreamableHttpProbeOutcome::kStreamable:
      return "Streamable";
    case StreamableHttpProbeOutcome::kAuthRequired:
      return "AuthRequired";
    case StreamableHttpProbeOutcome::kUnknown:
      return "Unknown";
  }
  return "Unknown";
}

StreamableHttpProbeOutcome classify_streamable_http_probe(
    std::uint16_t status, std::optional<std::string_view> content_type,
    std::optional<std::string_view> www_authenticate) {
  if (status == 401 || status == 403) {
    if (!www_authenticate) return StreamableHttpProbeOutcome::kUnknown;
    return starts_with_ci(*www_authenticate, "bearer") ? StreamableHttpProbeOutcome::kAuthRequired
                                                       : StreamableHttpProbeOutcome::kUnknown;
  }
  if (status < 200 || status > 299) return StreamableHttpProbeOutcome::kUnknown;
  const std::string type = ascii_lowercase(content_type.value_or(std::string_view()));
  if (type.starts_with("application/json") || type.starts_with("text/event-stream")) {
    return StreamableHttpProbeOutcome::kStreamable;
  }
  return StreamableHttpProbeOutcome::kUnknown;
}

namespace {

// None, or Some("...") with quotes, backslashes and control characters escaped.
std::string debug_option(const std::optional<std::string>& value) {
  if (!value) return "None";
  // The reader's form is `string "..."`; the quoted part is the debug form.
  static constexpr std::string_view kPrefix = "string ";
  return "Some(" + json::describe_string(*value).substr(kPrefix.size()) + ")";
}

std::string probe_body() {
  return json::write(bj::object{
      {"jsonrpc", "2.0"},
      {"id", 0},
      {"method", "initialize"},
      {"params", bj::object{{"protocolVersion", kMcpProtocolVersion},
                            {"capabilities", bj::object()},
                            {"clientInfo", bj::object{{"name", "nuvra-probe"},
                                                      {"version", kMcpClientVersion}}}}}});
}

}  // namespace

StreamableHttpProbeResult send_streamable_http_probe(std::string_view url,
                                                     const std::optional<std::string>& token) {
  const std::optional<std::string> bearer = trimmed_token(token);
  hc::HttpRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.user_agent = "Nuvra";
  request.headers = {{"Accept", "application/json, text/event-stream"},
                     {"Content-Type", "application/json"}};
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  request.body = probe_body();
  request.connect_timeout = kProbeConnectTimeout;
  request.timeout = kProbeRequestTimeout;
  hc::HttpExchange exchange(request);
  if (auto started = exchange.start(); !started) {
    return {StreamableHttpProbeOutcome::kUnknown, "request_failed: " + started.error().message};
  }
  const auto status = static_cast<std::uint16_t>(exchange.status());
  const std::optional<std::string> content_type = clean_header(exchange.header("content-type"));
  const std::optional<std::string> challenge = clean_header(exchange.header("www-authenticate"));
  const std::optional<std::string> session_id = clean_header(exchange.header("mcp-session-id"));
  StreamableHttpProbeResult result;
  result.outcome = classify_streamable_http_probe(status, content_type, challenge);
  std::optional<std::string> body;
  if (status < 200 || status > 299) {
    std::string bytes;
    bool readable = true;
    // Enough bytes for 240 characters of any width.
    while (bytes.size() < kProbeBodyChars * 4) {
      auto piece = exchange.read_some();
      if (!piece) {
        readable = false;
        break;
      }
      if (!*piece) break;
      bytes.append(**piece);
    }
    if (readable) body = std::string(truncate_chars(utf8_lossy(bytes), kProbeBodyChars));
  }
  result.detail = "status=" + std::to_string(status) +
                  " www-authenticate=" + debug_option(challenge) + " body=" + debug_option(body);
  if (session_id) {
    hc::HttpRequest close;
    close.method = "DELETE";
    close.url = std::string(url);
    close.headers = {{"mcp-session-id", *session_id}, {"Accept", ""}};
    if (bearer) close.headers.emplace_back("Authorization", "Bearer " + *bearer);
    close.connect_timeout = kProbeConnectTimeout;
    close.timeout = kProbeRequestTimeout;
    (void)hc::fetch(close, 0);
  }
  return result;
}

std::string describe_bearer_token(std::string_view token) {
  std::size_t dots = 0;
  for (char c : token) dots += c == '.' ? 1 : 0;
  const bool jwt = dots == 2 && token.size() > 2 && token.starts_with("eyJ");
  return std::string(jwt ? "jwt" : "opaque") + " len=" + std::to_string(token.size());
}

McpHandshakeFailure probe_streamable_http_mcp(std::string_view handshake_error,
                                              std::string_view url,
                                              const std::optional<std::string>& token) {
  const StreamableHttpProbeResult probe = send_streamable_http_probe(url, token);
  const std::optional<std::string> bearer = trimmed_token(token);
  if (log::enabled(log::Level::kWarn, kStreamableHttpLogTarget)) {
    NUVRA_LOG_WARN(kStreamableHttpLogTarget,
                   "[MCP] Streamable HTTP handshake failed: {} | probe={} {} | token={}",
                   handshake_error, probe_outcome_name(probe.outcome), probe.detail,
                   bearer ? describe_bearer_token(*bearer) : std::string("none"));
  }
  if (probe.outcome == StreamableHttpProbeOutcome::kAuthRequired ||
      handshake_error.find("Auth required") != std::string_view::npos) {
    if (bearer) {
      return {"oauth_token_rejected",
              "The server rejected the saved authorization. Connect OAuth again."};
    }
    return {"oauth_required",
            "This MCP server requires authorization. Connect OAuth, then test again."};
  }
  return {"handshake_failed", "MCP handshake failed: " + std::string(handshake_error)};
}

}  // namespace nuvra::domain::mcp
