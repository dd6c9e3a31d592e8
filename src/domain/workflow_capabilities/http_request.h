// The "http.request" capability: one guarded request to an allow-listed host, its answer shaped
// into the node's output and recorded on the node's capability run; writes that demand an
// effect receipt succeed only with a confirmed receipt in the response body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/workflow_capabilities/capability_context.h"
#include "domain/workflow_capabilities/http_transport.h"

namespace nuvra::domain::workflow_capabilities {

struct HttpRequestSuccess {
  boost::json::value output;
  std::string summary;  // "http.request executed {method} {host} with status {status}"
};

std::expected<HttpRequestSuccess, CapabilityStepError> run_http_request_capability(
    const CapabilityCallContext& ctx, HttpTransport& transport);

std::string default_http_method(std::optional<std::string_view> method);
bool http_method_text_matches(std::optional<std::string_view> text, std::string_view method);

}  // namespace nuvra::domain::workflow_capabilities
