// The browser capture protocol, version 1: hello, projects, context, uploads and save under
// "/extension/capture/", each authorised as the paired extension, and the save that files a
// captured item into a note, a material set or the project's image references.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "aux_bins/tavrel/http_request.h"

namespace nuvra::tavrel {

// Every request whose path starts with "/extension/capture/", whatever its method.
std::string route_capture_request(const HttpRequest& request);

// The capture error answer: the code's status, "capture request failed", extension CORS.
std::string capture_error_response(std::string_view code, const std::string* raw_origin);

// Sensitive sign-in, checkout and banking hosts, or a domain the user blocked.
bool is_capture_source_blocked(std::string_view url);

// "nuvra://workspace/<view>?<a>=<va>&<b>=<vb>", form-encoded.
std::string capture_open_url(std::string_view view, std::string_view a, std::string_view va,
                             std::string_view b, std::string_view vb);

// The save answer, or a capture error code.
std::expected<boost::json::object, std::string> save_browser_capture(
    const boost::json::value& body);

}  // namespace nuvra::tavrel
