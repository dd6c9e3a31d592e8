// Remote MCP servers over Streamable HTTP: a session per operation (POST of each message, a JSON
// or event-stream answer, the Mcp-Session-Id the server names, one DELETE when it closes), an
// optional bearer token, and after a failed handshake one raw initialize probe of our own whose
// answer is classified, logged in one line and turned into a short failure record.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/mcp/mcp_client.h"

namespace nuvra::domain::mcp {

inline constexpr std::string_view kStreamableHttpLogTarget =
    "nuvra::commands::mcp::streamable_http";
inline constexpr std::chrono::seconds kProbeConnectTimeout{8};
inline constexpr std::chrono::seconds kProbeRequestTimeout{10};
inline constexpr std::size_t kProbeBodyChars = 240;

// The MCP client's side of one Streamable HTTP connection.
struct StreamableHttpTransportConfig {
  std::string url;
  std::optional<std::string> bearer_token;  // trimmed, never empty
};
StreamableHttpTransportConfig streamable_http_transport_config(
    std::string_view url, const std::optional<std::string>& bearer_token);

class StreamableHttpMcpSession final : public McpPeer {
 public:
  explicit StreamableHttpMcpSession(StreamableHttpTransportConfig config);
  ~StreamableHttpMcpSession() override;
  McpReply request(std::string_view method, std::optional<boost::json::object> params,
                   McpDeadline deadline) override;
  Status notify(std::string_view method, std::optional<boost::json::object> params) override;
  bool can_send() const override;
  // Ends the server's session (DELETE with its id, when it named one). Idempotent.
  void close();
  const McpServerInfo& server_info() const { return info_; }
  void set_server_info(McpServerInfo info) { info_ = std::move(info); }

 private:
  struct State;
  std::unique_ptr<State> state_;
  McpServerInfo info_;
};

struct McpHandshakeFailure {
  std::string code;  // "oauth_required", "oauth_token_rejected", "handshake_failed"
  std::string message;
};

// The running session after a handshake, or the failure the probe made of the handshake's
// error. No time limit of its own beyond `deadline`.
std::expected<std::unique_ptr<StreamableHttpMcpSession>, McpHandshakeFailure>
open_streamable_http_session(std::string_view url, const std::optional<std::string>& bearer_token,
                             McpDeadline deadline = {});

enum class StreamableHttpProbeOutcome { kStreamable, kAuthRequired, kUnknown };
std::string_view probe_outcome_name(StreamableHttpProbeOutcome outcome);

StreamableHttpProbeOutcome classify_streamable_http_probe(
    std::uint16_t status, std::optional<std::string_view> content_type,
    std::optional<std::string_view> www_authenticate);

struct StreamableHttpProbeResult {
  StreamableHttpProbeOutcome outcome = StreamableHttpProbeOutcome::kUnknown;
  std::string detail;
};

// The raw initialize POST (steps 1 to 8): its verdict and detail; a session the answer named is
// ended with one DELETE.
StreamableHttpProbeResult send_streamable_http_probe(std::string_view url,
                                                     const std::optional<std::string>& token);

// The probe with its log line and the failure record; never fails itself.
McpHandshakeFailure probe_streamable_http_mcp(std::string_view handshake_error,
                                              std::string_view url,
                                              const std::optional<std::string>& token);

// "jwt len=<n>" or "opaque len=<n>"; never the token.
std::string describe_bearer_token(std::string_view token);

}  // namespace nuvra::domain::mcp
