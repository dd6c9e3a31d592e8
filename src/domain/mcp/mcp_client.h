// The MCP client of the system: JSON-RPC 2.0 requests over a transport (a child process's
// standard streams or Streamable HTTP), deadlines, the error texts callers put into their
// messages, and the client handshake (initialize, its answer, notifications/initialized).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::mcp {

inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";
inline constexpr std::string_view kMcpClientName = "nuvra";
// The application's version, as its other programs report it.
inline constexpr std::string_view kMcpClientVersion = "2.9.30";

using McpClock = std::chrono::steady_clock;

// A point in time after which a wait gives up; none waits as long as it takes.
class McpDeadline {
 public:
  McpDeadline() = default;
  static McpDeadline after(McpClock::duration span) { return McpDeadline(McpClock::now() + span); }
  static McpDeadline at(McpClock::time_point when) { return McpDeadline(when); }
  std::optional<McpClock::time_point> when() const { return at_; }
  bool passed() const { return at_ && McpClock::now() >= *at_; }
  // The earlier of the two.
  McpDeadline earliest(const McpDeadline& other) const;
  // What is left, at least 1 ms while not passed; none without a deadline.
  std::optional<std::chrono::milliseconds> remaining() const;

 private:
  explicit McpDeadline(McpClock::time_point when) : at_(when) {}
  std::optional<McpClock::time_point> at_;
};

struct McpRequestFailure {
  enum class Kind {
    kError,     // an error answer, a wrong answer, a refused HTTP exchange
    kTimedOut,  // the deadline passed before the answer came
    kClosed,    // the transport ended (the process exited, the connection broke)
  };
  Kind kind = Kind::kError;
  std::string message;
};

// The "result" member of the answer, or why there is none.
using McpReply = std::expected<boost::json::value, McpRequestFailure>;

inline constexpr std::string_view kTransportClosed = "Transport closed";
inline constexpr std::string_view kRequestTimedOut = "Request timed out";

// A handle for sending requests to one running server; shared by every caller of the session.
class McpPeer {
 public:
  virtual ~McpPeer() = default;
  virtual McpReply request(std::string_view method, std::optional<boost::json::object> params,
                           McpDeadline deadline) = 0;
  virtual Status notify(std::string_view method, std::optional<boost::json::object> params) = 0;
  // False once the request channel is closed (the transport ended or was cancelled).
  virtual bool can_send() const = 0;
};

// What the server said of itself in its initialize answer.
struct McpServerInfo {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> protocol_version;
  std::optional<std::string> instructions;
};

// initialize with the client's defaults, its answer, then notifications/initialized.
std::expected<McpServerInfo, McpRequestFailure> run_mcp_handshake(McpPeer& peer,
                                                                  McpDeadline deadline);

// The request line of the wire: {"jsonrpc":"2.0","id":...,"method":...,"params":...}.
std::string json_rpc_request_text(std::uint64_t id, std::string_view method,
                                  const std::optional<boost::json::object>& params);
std::string json_rpc_notification_text(std::string_view method,
                                       const std::optional<boost::json::object>& params);
std::string json_rpc_result_text(const boost::json::value& id, const boost::json::value& result);
std::string json_rpc_error_text(const boost::json::value& id, std::int64_t code,
                                std::string_view message);

// One message a server sent, sorted by what it is.
struct McpIncoming {
  enum class Kind { kResponse, kRequest, kNotification, kInvalid };
  Kind kind = Kind::kInvalid;
  std::optional<std::uint64_t> id;  // our request ids are unsigned numbers
  boost::json::value raw_id;        // the server's own id, for answering its request
  std::string method;
  McpReply reply;  // kResponse only
};
McpIncoming classify_mcp_message(const boost::json::value& message);

// "Mcp error: <code>: <message>".
std::string mcp_error_text(const boost::json::value& error);

}  // namespace nuvra::domain::mcp
