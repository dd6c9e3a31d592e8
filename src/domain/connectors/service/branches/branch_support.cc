// Shared pieces of the built-in branches.
#include "domain/connectors/service/branches/branch_support.h"

#include <algorithm>
#include <cstdlib>

#include <boost/json.hpp>

#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/redaction.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;
namespace http = utils::http_client;

std::unexpected<ExecutorFailure> plain_failure(std::string text) {
  // The qualifier matters: unqualified, the name would find this function itself before the one in
  // the enclosing namespace.
  return std::unexpected(service::plain_failure(std::move(text)));
}

Result<bj::value> action_configuration(const ConnectionActionEnv& env) {
  // Calling an empty std::function throws, so a missing loader is turned into an ordinary failure
  // first. The false passed below asks for the connection projection view, not the managed-gateway
  // one.
  if (!env.load_config) return fail("读取连接投影配置失败: configuration is not available");
  auto loaded = env.load_config(false);
  if (!loaded) return fail(std::move(loaded.error()));
  return std::move(*loaded);
}

// The error-code overload makes a malformed pointer and a missing member both come back as nullptr
// instead of an exception. The result points into `value`, which must outlive it.
const bj::value* value_at_pointer(const bj::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* found = value.find_pointer(pointer, ec);
  return ec ? nullptr : found;
}

const bj::object* object_at_pointer(const bj::value& value, std::string_view pointer) {
  const bj::value* found = value_at_pointer(value, pointer);
  return found != nullptr ? found->if_object() : nullptr;
}

const bj::object* find_channel_config(const bj::value& config,
                                      std::initializer_list<std::string_view> keys) {
  const bj::value* entry = catalog::find_channel_entry(config, keys);
  return entry != nullptr ? entry->if_object() : nullptr;
}

// A value of another type is skipped, not converted: for pointers "/a" and "/b", {"a": "true",
// "b": false} gives false.
std::optional<bool> json_first_bool_of_keys(const bj::value& value,
                                            std::initializer_list<std::string_view> pointers) {
  for (std::string_view pointer : pointers) {
    const bj::value* found = value_at_pointer(value, pointer);
    if (found != nullptr && found->is_bool()) return found->as_bool();
  }
  return std::nullopt;
}

// The checks run from missing, to wrong connector or kind, to not configured or capability not
// listed, so the text names the first one that fails. The returned pointer refers into `route`, so
// the route must outlive it.
Result<const records::ResourceHandle*> granted_resource(
    const records::ResolvedConnectionRoute& route, std::string_view connector_id,
    std::string_view kind, std::string_view capability_id, const ResourceTexts& texts) {
  if (!route.resource) return fail(std::string(texts.missing));
  const records::ResourceHandle& resource = *route.resource;
  if (resource.connector_id != connector_id || resource.kind != kind) {
    // The texts arrive at run time, so the compiler cannot check their placeholders; the resource
    // id is the only argument supplied.
    return fail(fmt::runtime(texts.wrong_kind), resource.id);
  }
  const auto& ids = resource.capability_ids;
  if (resource.status != "configured" ||
      std::find(ids.begin(), ids.end(), capability_id) == ids.end()) {
    return fail(fmt::runtime(texts.unsupported), resource.id);
  }
  return &resource;
}

bj::value parse_provider_body(std::string_view bytes) {
  // The reader refuses invalid UTF-8, so a body it reads needs neither the check nor a copy.
  if (auto direct = json::parse(bytes)) return std::move(*direct);
  // Reached both for invalid UTF-8 and for text that is not JSON. The second parse lets an
  // otherwise sound document with a bad byte inside a string still come back as JSON rather than
  // as raw text.
  std::string text = is_valid_utf8(bytes) ? std::string(bytes) : utf8_lossy(bytes);
  auto parsed = json::parse(text);
  if (parsed) return std::move(*parsed);
  return bj::object{{"raw", std::move(text)}};
}

// Returns a copy, so the result may outlive `value`. An empty string counts as present.
std::optional<std::string> string_member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const bj::value* member = object->if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

std::string http_error_reason_text(const http::HttpFailure& failure) {
  // Tested before the connect flag, so a connection attempt that timed out reads as a timeout.
  if (failure.kind == http::HttpFailure::Kind::kTimedOut) return "request timeout";
  if (failure.connect_failed) return "connection failed";
  return "network error";
}

http::HttpRequest json_request(std::string method, std::string url, const bj::value* body,
                               std::chrono::milliseconds timeout) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = timeout;
  // A null pointer means no body and no content type, whereas a pointer to a JSON null sends the
  // text null. The body is written out here, so it need not outlive the call.
  if (body != nullptr) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write(*body);
  }
  return request;
}

std::string preview_text(std::string_view text, std::size_t max_chars) {
  // Scrubbing comes before cutting, because a credential cut in half might no longer be
  // recognised. The limit counts characters of the scrubbed text and the dots come on top:
  // "abcdefg" with a limit of 5 becomes "abcde...", eight characters.
  std::string scrubbed = build_redaction_report(text).text;
  if (char_count(scrubbed) <= max_chars) return scrubbed;
  std::string out(truncate_chars(scrubbed, max_chars));
  out += "...";
  return out;
}

}  // namespace nuvra::domain::connectors::service::branches
