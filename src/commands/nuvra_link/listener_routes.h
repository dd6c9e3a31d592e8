// The v1 wire: how one request is read off a connection (head and body limits, the request
// line, the content length), how the answer is written, and the route table behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/nuvra_link/link_files.h"
#include "domain/nuvra_link/link_state.h"
#include "utils/error.h"

namespace nuvra::commands::nuvra_link {

// Both the head (with everything read after it) and the body stay within this many bytes.
inline constexpr std::size_t kLinkV1RequestLimit = 32768;
inline constexpr std::size_t kLinkV1ReadChunk = 1024;
inline constexpr std::string_view kLinkV1TooLarge = "Request is too large.";

struct LinkV1Head {
  std::string method;
  std::string path;  // the target up to its first "?"
  std::uint64_t content_length = 0;
};

// Where the empty line (CR LF CR LF) ending the head starts, searched from the start.
std::optional<std::size_t> find_link_v1_head_end(std::string_view buffer);
// The request line and the content length of the head block (without its empty line).
Result<LinkV1Head> parse_link_v1_head(std::string_view head);
// Status line, headers and the compact JSON body, ready to write.
std::string link_v1_response_text(const domain::nuvra_link::MobileLinkResponse& response);

// The route's answer, or 404 {"status":"notFound"} for any other method or path.
domain::nuvra_link::MobileLinkResponse route_link_v1_request(
    domain::nuvra_link::NuvraLinkState& state, std::string_view method, std::string_view path,
    std::string_view body);

// The label of the blocking job a route body runs as ("<label>_worker_failed: ...").
std::string_view link_v1_route_label(std::string_view path);

}  // namespace nuvra::commands::nuvra_link
