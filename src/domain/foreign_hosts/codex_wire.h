// The Codex app-server dialect of JSON-RPC 2.0 (no "jsonrpc" member, one message per line):
// the value bounds every message must respect, the decoding of incoming lines, the request
// round trip and the teardown of a host session, and the labelled digests that name a launch.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "domain/foreign_hosts/foreign_host_transport.h"

namespace nuvra::domain::foreign_hosts {

inline constexpr std::string_view kCodexProtocolFailed = "Codex app-server protocol failed safely.";
inline constexpr std::string_view kCodexWireIncompatible = "Codex Apps wire is incompatible.";
inline constexpr std::string_view kCodexHostFailed = "Codex Apps host process failed.";

enum class CodexWireErrorKind { kProtocol, kHost };
struct CodexWireError {
  CodexWireErrorKind kind = CodexWireErrorKind::kProtocol;
  std::string message;
};

using CodexRequestId = std::variant<std::int64_t, std::string>;

struct CodexErrorObject {
  std::int64_t code = 0;
  std::string message;
};

enum class CodexMessageClass { kResponse, kErrorResponse, kNotification, kServerRequest };

struct CodexMessage {
  CodexMessageClass kind = CodexMessageClass::kResponse;
  std::optional<CodexRequestId> id;
  boost::json::value result;
  CodexErrorObject error;
  std::string method;
  boost::json::value params;
};

enum class CodexClientMethod {
  kInitialize,
  kThreadStart,
  kAppInstalled,
  kAppRead,
  kMcpServerStatusList
};
std::string_view codex_client_method_name(CodexClientMethod method);

// The bounded reader alone: one JSON value with the Codex bounds checked while reading; its
// errors name the bound ("JSON nesting exceeds Codex wire bound", "object exceeds Codex wire
// bound", "array exceeds Codex wire bound", "invalid or duplicate object key",
// "non-finite numbers are forbidden") or the syntax.
std::expected<boost::json::value, std::string> parse_codex_bounded_json(std::string_view text);

std::expected<CodexMessage, CodexWireError> decode_codex_message(std::string_view line);
std::expected<void, CodexWireError> check_codex_wire_value(const boost::json::value& value,
                                                           int depth);
// The line of a request, line feed included.
std::expected<std::string, CodexWireError> encode_codex_request(std::int64_t id,
                                                                CodexClientMethod method,
                                                                const boost::json::object& params);
std::expected<std::string, CodexWireError> encode_codex_initialized();
std::expected<std::pair<CodexRequestId, boost::json::value>, CodexWireError> expect_codex_response(
    const CodexMessage& message);
// The size rule of every optional text the Codex Apps wire readers take: absent passes;
// present must hold 1 to `max` bytes. Identifiers are read with the first limit, longer texts
// (names, titles) with the second.
inline constexpr std::size_t kCodexAppsIdentifierBytes = 240;
inline constexpr std::size_t kCodexAppsTextBytes = 1024;
std::expected<void, CodexWireError> check_codex_apps_wire(std::optional<std::string_view> text,
                                                          std::size_t max);

// "<label>:sha256:<hex>" over label, NUL, subject, NUL and n in decimal.
std::string codex_labelled_digest(std::string_view label, std::string_view subject, std::int64_t n);
// "sha256:<hex>".
std::string sha256_text(std::string_view bytes);
// Counters of the agent event mapping: integers as they are, larger ones and large floats
// saturated, NaN 0, other floats truncated; none for absent or non-numbers.
std::optional<std::int64_t> json_number_as_u64(const boost::json::value* value);

// One launched app-server process.
struct CodexHostSession {
  std::optional<ForeignHostResult<std::string>> teardown;
  std::string cli_version;
  std::string thread_id;
  std::string launch_label;
  std::chrono::milliseconds time_limit = kForeignHostTimeLimit;
  std::unique_ptr<ForeignHostLineTransport> transport;
  std::int64_t next_request_id = 1;
  bool request_in_flight = false;
};

struct CodexRequestState {
  boost::json::object params;
  CodexClientMethod method = CodexClientMethod::kInitialize;
  bool dispatch_may_have_effect = false;
  CodexHostSession* session = nullptr;
};

ForeignHostFailure foreign_host_process_failed();
ForeignHostFailure foreign_host_dispatch_unknown();
ForeignHostFailure foreign_host_protocol_incompatible();
ForeignHostFailure foreign_host_teardown_incomplete();

// One request and exactly one answering line, within the session's time limit; the session
// serves one request at a time.
ForeignHostResult<boost::json::value> codex_host_request(CodexRequestState& request);
// Takes the session's transport, finishes and shuts it down; the receipt names the launch.
ForeignHostResult<std::string> teardown_codex_host(CodexHostSession& session);

// The teardown once per session: with one recorded, the caller's outcome stands; otherwise its
// failure replaces the caller's outcome.
template <class T>
ForeignHostResult<T> teardown_codex_host_once(CodexHostSession& session,
                                              ForeignHostResult<T> outcome) {
  if (session.teardown) return outcome;
  session.teardown = teardown_codex_host(session);
  if (!*session.teardown) return std::unexpected(session.teardown->error());
  return outcome;
}

}  // namespace nuvra::domain::foreign_hosts
