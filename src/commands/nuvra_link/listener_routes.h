// The v1 route table: POST requests by exact path, the body limit, and each route's body.
#pragma once

#include <cstddef>
#include <string_view>

#include "domain/nuvra_link/link_files.h"
#include "domain/nuvra_link/link_state.h"

namespace nuvra::commands::nuvra_link {

inline constexpr std::size_t kLinkV1BodyLimit = 1024 * 1024;

// The answer to a body over the limit, sent before any route body runs.
domain::nuvra_link::MobileLinkResponse link_v1_too_large();

// The route's answer; runs the body on the calling thread (the listener calls it from the
// blocking pool).
domain::nuvra_link::MobileLinkResponse route_link_v1_request(
    domain::nuvra_link::NuvraLinkState& state, std::string_view method, std::string_view path,
    std::string_view body);

// The label of a route's blocking job ("<label>_worker_failed: ..." when it fails).
std::string_view link_v1_route_label(std::string_view path);

}  // namespace nuvra::commands::nuvra_link
