// What the built-in branches share: plain failures, the settings document, the resource
// check, provider answers read as JSON, short transport reasons and the completed result.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/catalog/messaging_settings.h"
#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/action_types.h"
#include "utils/error.h"

namespace nuvra::utils::http_client {
struct HttpFailure;
struct HttpReply;
struct HttpRequest;
}  // namespace nuvra::utils::http_client

namespace nuvra::domain::connectors::service::branches {

// The executor's plain failure (classified by its text) as a branch's outcome.
std::unexpected<ExecutorFailure> plain_failure(std::string text);

// The configuration the branch reads its settings from, as the program loaded it.
Result<boost::json::value> action_configuration(const ConnectionActionEnv& env);

// The object under "channels" for the first key present.
const boost::json::object* find_channel_config(const boost::json::value& config,
                                               std::initializer_list<std::string_view> keys);
// The object at a JSON pointer, nullptr for anything else.
const boost::json::object* object_at_pointer(const boost::json::value& value,
                                             std::string_view pointer);
// The value at a JSON pointer, nullptr when there is none.
const boost::json::value* value_at_pointer(const boost::json::value& value,
                                           std::string_view pointer);
// The first pointer whose value is a JSON boolean.
std::optional<bool> json_first_bool_of_keys(const boost::json::value& value,
                                            std::initializer_list<std::string_view> pointers);

using catalog::has_control_character;

using catalog::endpoint_setting;
using catalog::trim_trailing_slashes;

// The texts a resource check fails with; each takes the resource id but the first.
struct ResourceTexts {
  std::string_view missing;
  std::string_view wrong_kind;   // "...: {}"
  std::string_view unsupported;  // "...: {}"
};
// The route's resource when its connector and kind fit, it is configured and it lists the
// capability.
Result<const records::ResourceHandle*> granted_resource(
    const records::ResolvedConnectionRoute& route, std::string_view connector_id,
    std::string_view kind, std::string_view capability_id, const ResourceTexts& texts);

// A provider body as UTF-8 (invalid sequences replaced) parsed as JSON; text that is not JSON
// is {"raw": text}.
boost::json::value parse_provider_body(std::string_view bytes);
// The string member, else nothing (also for a value that is not an object).
std::optional<std::string> string_member(const boost::json::value& value, std::string_view key);

// The short fixed reason of a transport failure; never the URL or libcurl's text.
std::string http_error_reason_text(const utils::http_client::HttpFailure& failure);

// A POST (or other method) of a JSON body with one total time-out and nothing else.
utils::http_client::HttpRequest json_request(std::string method, std::string url,
                                             const boost::json::value* body,
                                             std::chrono::milliseconds timeout);

// White space runs collapsed, credentials scrubbed, at most `max_chars` characters followed
// by "..." when longer.
std::string preview_text(std::string_view text, std::size_t max_chars);

}  // namespace nuvra::domain::connectors::service::branches
