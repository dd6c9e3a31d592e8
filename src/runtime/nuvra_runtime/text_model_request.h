// One model request on one route: its URL and headers, and the send with the attempt's
// journal and the product cloud's credit settlement retries.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "runtime/nuvra_runtime/model_http.h"
#include "runtime/nuvra_runtime/text_model_types.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

// The product cloud's v1 API base URL: "{origin}/api/cloud/v1", the origin a deployment
// setting (NUVRA_CLOUD_ORIGIN, else the built-in origin).
std::string product_cloud_v1_base();
bool is_product_cloud_route(const TextModelRoute& route);
// The key of the route's HTTP client: its time-out, whether its base is loopback, whether it is
// the product cloud's.
ModelHttpClientKey model_http_client_key(const TextModelRoute& route);

Result<BuiltHttpRequest> build_text_model_http_request(const TextModelRoute& route);

// One request with a given body: build, journal the attempt when the route is journaled (the
// request is not sent when that fails), send (the product cloud's 409 credit settlement is
// retried: 5 sends, pauses of 2, 4, 8, 16 s, each retried attempt's journal finished as
// "failed") and answer the response, which carries the attempt's journal.
Result<std::unique_ptr<ModelHttpResponse>> send_model_request(const TextModelRoute& route,
                                                              const boost::json::object& body);
// Test seam for the 409 pauses.
void set_credit_settlement_pause_unit(std::chrono::milliseconds unit);

}  // namespace nuvra::runtime::nuvra_runtime
