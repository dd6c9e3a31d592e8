// The custom HTTP API branch: one request to the connected API under a fixed policy (methods
// per action, the URL confined to the connected address, bounded query, headers and body, no
// caller-set credentials), sent only to the public addresses found for its host.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/catalog/custom_api_adapter.h"
#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/public_target.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

// Runs one HTTP request for a connected custom API. The stored connection gives the base address
// and the key; the input is checked against them and turned into a Request, and only then is the
// key added. The host is next resolved to addresses that the request is pinned to, and the reply
// becomes a result with a completion signal. A failed step ends the run with a refusal whose text
// starts with a code in brackets. The order matters: the URL shown in the result is copied before
// the key can enter it.
constexpr std::size_t kBodyLimit = 1048576;
// The most of a reply that is kept, 2 MiB, twice what may be sent. A longer reply is still
// reported, marked as truncated.
constexpr std::size_t kCaptureLimit = 2097152;
// In lower case, because names are lowered before they are compared. These carry credentials or
// belong to the connection itself, so a caller's value for them is not sent.
constexpr std::string_view kForbiddenHeaders[] = {
    "authorization",       "host",   "content-length", "connection", "transfer-encoding",
    "proxy-authorization", "cookie", "upgrade",        "te"};

enum class Delivery { kBearer, kHeader, kQuery, kBasic, kNone };

// What a request needs from the stored connection. key_name matters for kHeader and kQuery only,
// and key stays empty for kNone.
struct Connection {
  boost::urls::url base;
  Delivery delivery = Delivery::kBearer;
  std::string key_name;
  std::string key;
};

// The checked request. It holds no credential until apply_custom_api_credential has run on it.
struct Request {
  std::string method;
  boost::urls::url url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::pair<std::string, std::string>> body;  // bytes, content type
};

using Refusal = std::unexpected<ExecutorFailure>;

Refusal refuse(std::string text) { return Refusal(plain_failure(std::move(text))); }

const char* const kOutside =
    "[custom_api_url_outside_connection] Requests can only go to the connected API's address.";

// Loads the connection and settles how its key is sent. A Connection that is returned has an https
// base with a host and no user name, and a key unless the delivery is kNone.
std::expected<Connection, ExecutorFailure> load_custom_api_connection(std::string_view instance) {
  const char* const reauth =
      "[connection_reauth_required] Connect this API again in App Connections.";
  auto loaded =
      auth::load_connection_auth_state(auth::resolve_connection_auth_registry_path(), instance);
  // A registry that cannot be read and an instance that is not in it get the same answer, since
  // connecting again is what the user can do about either.
  if (!loaded || !*loaded) return refuse(reauth);
  const auth::ConnectionAuthState& state = (*loaded)->state;
  if (state.lifecycle_state != auth::ConnectionLifecycleState::kConnected ||
      state.connector_id != "custom-api" || !state.auth) {
    return refuse(reauth);
  }
  const auth::ConnectionAuthSnapshot& snapshot = *state.auth;
  if (!snapshot.base_url) {
    return refuse("[custom_api_base_url_invalid] The connected address is not a URL.");
  }
  auto parsed = boost::urls::parse_absolute_uri(trim(*snapshot.base_url));
  if (!parsed) return refuse("[custom_api_base_url_invalid] The connected address is not a URL.");
  // A user name in the base is refused because the key has its own place and must not come from
  // the address.
  if (ascii_lowercase(parsed->scheme()) != "https" || parsed->host().empty() ||
      parsed->has_userinfo()) {
    return refuse(
        "[custom_api_base_url_invalid] The connected address must be an https:// URL without a "
        "user name.");
  }
  Connection c;
  // An owning copy: the parsed URL is only a view of text held by the loaded state, which ends
  // with this function.
  c.base = boost::urls::url(*parsed);
  if (auto found = snapshot.connection_config.find("keyName");
      found != snapshot.connection_config.end() && !is_blank(found->second)) {
    c.key_name = std::string(trim(found->second));
  }
  // No type means bearer, and so does a type that none of the branches below knows, as kBearer is
  // the default of Connection.
  const std::string type(trim(snapshot.token_type.value_or("bearer")));
  // Leaves before the key is looked up, so an API without a key is not sent back to be connected
  // again.
  if (type == "none") {
    c.delivery = Delivery::kNone;
    return c;
  }
  if (type == "query") {
    c.delivery = Delivery::kQuery;
    if (c.key_name.empty()) c.key_name = "api_key";
  } else if (type == "basic") {
    c.delivery = Delivery::kBasic;
  } else if (type == "header") {
    c.delivery = Delivery::kHeader;
    if (c.key_name.empty()) c.key_name = "X-API-Key";
  }
  std::string key;
  if ((*loaded)->secret) {
    const auto& values = (*loaded)->secret->credential_values;
    // An apiKey entry wins over the access token even when it is blank; the check below then
    // refuses it and the token is not tried.
    if (auto found = values.find("apiKey"); found != values.end()) {
      key = found->second;
    } else if ((*loaded)->secret->access_token) {
      key = *(*loaded)->secret->access_token;
    }
  }
  c.key = std::string(trim(key));
  if (c.key.empty()) {
    return refuse("[connection_reauth_required] The API key is missing; connect this API again.");
  }
  // The whole key is encoded as it stands later on, so the colon between name and password must
  // already be in it.
  if (c.delivery == Delivery::kBasic && c.key.find(':') == std::string::npos) {
    return refuse(
        "[connection_reauth_required] Basic sign-in needs the key written as username:password; "
        "connect this API again.");
  }
  return c;
}

// Gives null both for a missing key and for an input that is not an object, so callers treat such
// an input as one with nothing set. The pointer is into input and lives no longer than it.
const bj::value* member(const bj::value& input, std::string_view key) {
  return input.is_object() ? input.get_object().if_contains(key) : nullptr;
}

// Fills in the scheme's default, so that an address with :443 and one without a port compare as
// equal under https.
std::uint16_t port_of(const boost::urls::url_view& u) {
  if (u.has_port()) return u.port_number();
  return ascii_lowercase(u.scheme()) == "http" ? 80 : 443;
}

// Drops trailing slashes: /v1/ becomes /v1, and a bare / becomes empty, which inside() takes as no
// limit on the path.
std::string base_path_of(const Connection& c) {
  std::string path(c.base.encoded_path());
  while (path.ends_with('/')) path.pop_back();
  return path;
}

// The slash after the base is needed: with /v1 as base, /v1 and /v1/items are inside, but /v10 is
// not.
bool inside(std::string_view path, const std::string& base_path) {
  return base_path.empty() || path == base_path ||
         (path.starts_with(base_path) && path.substr(base_path.size()).starts_with('/'));
}

// Builds the URL from either a full url or a path below the base; a url that is not blank wins.
// Both ways end in the same normalizing and the same last check.
std::expected<boost::urls::url, ExecutorFailure> request_url(const Connection& c,
                                                             const bj::value& input) {
  const std::string base_path = base_path_of(c);
  boost::urls::url out;
  const bj::value* url = member(input, "url");
  if (url != nullptr && url->is_string() && !is_blank(url->get_string())) {
    auto parsed = boost::urls::parse_absolute_uri(trim(url->get_string()));
    if (!parsed) return refuse(kOutside);
    // Scheme, host and port must all match the base, with case ignored where it has no meaning.
    // The path is tested here as written and again once its dot segments are resolved.
    if (ascii_lowercase(parsed->scheme()) != ascii_lowercase(c.base.scheme()) ||
        ascii_lowercase(parsed->host()) != ascii_lowercase(c.base.host()) ||
        port_of(*parsed) != port_of(c.base) || parsed->has_userinfo() ||
        !inside(parsed->encoded_path(), base_path)) {
      return refuse(kOutside);
    }
    out = boost::urls::url(*parsed);
  } else {
    const bj::value* path = member(input, "path");
    std::string relative(path != nullptr && path->is_string() ? trim(path->get_string()) : "");
    // Refuses what could be read as another address: a scheme, a leading // that would name a
    // host, or a backslash. The whole text is searched, so :// after a question mark is refused
    // too.
    if (relative.find("://") != std::string::npos || relative.starts_with("//") ||
        relative.find('\\') != std::string::npos) {
      return refuse(kOutside);
    }
    std::size_t lead = 0;
    while (lead < relative.size() && relative[lead] == '/') ++lead;
    relative.erase(0, lead);
    // Scheme, host and port come from the base, so a path cannot change them. The base's own query
    // is not carried over.
    out = c.base;
    out.remove_query();
    if (!relative.empty()) {
      // For base /v1 and path items?x=1 this is /v1/items?x=1, split at the first question mark
      // into path and query.
      const std::string joined = base_path + "/" + relative;
      const std::size_t q = joined.find('?');
      try {
        out.set_path(joined.substr(0, q));
        if (q != std::string::npos) out.set_query(joined.substr(q + 1));
      } catch (const std::exception&) {
        return refuse(kOutside);
      }
    }
  }
  out.remove_fragment();
  out.normalize_path();
  // Must follow normalize_path: with base /v1, the path ../admin joins to /v1/../admin, which
  // starts with /v1 but normalizes to /admin and is refused here.
  if (!inside(out.encoded_path(), base_path)) return refuse(kOutside);
  return out;
}

// The characters that HTTP allows in a header name.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) != std::string_view::npos;
}

// Appends to the query that is there and does not replace a parameter of the same name. Both parts
// are encoded, so an & or = inside a value cannot start a new parameter.
void add_query(boost::urls::url& url, std::string_view name, std::string_view value) {
  std::string query(url.encoded_query());
  if (!query.empty()) query += "&";
  query += form_encode(name) + "=" + form_encode(value);
  url.set_encoded_query(query);
}

// Strings go out without their JSON quotes; other values as JSON text, so true becomes true and a
// list [1,2] stays one value.
std::string json_text_of(const bj::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::write(v);
}

// Turns the input into a Request or refuses it. The method is settled first, because it decides
// both whether the action is allowed and whether a body is.
std::expected<Request, ExecutorFailure> check_custom_api_method_policy(std::string_view action,
                                                                       const Connection& connection,
                                                                       const bj::value& input) {
  Request r;
  const bj::value* method = member(input, "method");
  if (method != nullptr && method->is_string() && !trim(method->get_string()).empty()) {
    for (char ch : trim(method->get_string())) {
      r.method.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    }
  } else {
    // The default follows the action, so an input without a method passes the checks below for
    // both http.read and http.write.
    r.method = action == "http.write" ? "POST" : "GET";
  }
  const bool read = r.method == "GET" || r.method == "HEAD";
  const bool write =
      r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || r.method == "DELETE";
  // Each group of methods needs its own action: a GET under http.write is refused just as a POST
  // under http.read is.
  if (read && action != "http.read") {
    return refuse(
        "[custom_api_method_not_granted] Reading uses the API's read access (http.read).");
  }
  if (write && action != "http.write") {
    return refuse(
        "[custom_api_method_not_granted] Sending data needs the API's write access (http.write).");
  }
  if (!read && !write) {
    return refuse("[custom_api_method_invalid] Method " + r.method + " is not supported.");
  }
  auto url = request_url(connection, input);
  if (!url) return std::unexpected(url.error());
  r.url = std::move(*url);

  if (const bj::value* query = member(input, "query"); query != nullptr && query->is_object()) {
    // Null members count towards the 50, although they are skipped when the query is written.
    if (query->get_object().size() > 50) {
      return refuse("[custom_api_request_too_large] Too many query parameters.");
    }
    std::vector<std::string> names;
    for (const auto& m : query->get_object()) names.emplace_back(m.key());
    // A JSON object keeps the order its keys were given in; sorting makes the same set of
    // parameters give the same URL.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const bj::value& v = query->get_object().at(name);
      if (v.is_null()) continue;
      add_query(r.url, name, json_text_of(v));
    }
  }
  // Turns a URL that ends in a bare question mark into one without a query.
  if (r.url.has_query() && r.url.encoded_query().empty()) r.url.remove_query();

  std::optional<std::string> content_type;
  if (const bj::value* headers = member(input, "headerFields");
      headers != nullptr && !headers->is_null()) {
    if (!headers->is_object()) {
      return refuse("[custom_api_headers_invalid] Headers must be name and value pairs.");
    }
    if (headers->get_object().size() > 30) {
      return refuse("[custom_api_request_too_large] Too many headers.");
    }
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& m : headers->get_object()) {
      if (m.value().is_null()) continue;
      const std::string written(m.key());
      const std::string value = json_text_of(m.value());
      const std::string name(trim(written));
      // Lowered for the comparisons only; the header is sent with the caller's spelling.
      const std::string checked = ascii_lowercase(name);
      bool bad_name = checked.empty();
      for (unsigned char ch : checked) bad_name = bad_name || !is_token_char(ch);
      // A line break would end the header and start another. The explicit length 3 is needed,
      // since the set would otherwise end before its NUL.
      if (bad_name || value.size() > 4096 ||
          value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return refuse("[custom_api_headers_invalid] Header " + written + " is not valid.");
      }
      bool forbidden = false;
      for (std::string_view f : kForbiddenHeaders) forbidden = forbidden || checked == f;
      // The connection's own key header joins the forbidden names, so the caller cannot send a
      // second value beside the stored key.
      if (connection.delivery == Delivery::kHeader &&
          checked == ascii_lowercase(connection.key_name)) {
        forbidden = true;
      }
      // Dropped without an error, so the request still goes out, only without this header.
      if (forbidden) continue;
      if (checked == "content-type") content_type = value;
      kept.emplace_back(name, value);
    }
    // Sorted by the name as written, for a stable order whatever the input's was.
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    r.headers = std::move(kept);
  }

  if (const bj::value* body = member(input, "body"); body != nullptr && !body->is_null()) {
    if (read) return refuse("[custom_api_body_not_allowed] GET and HEAD requests have no body.");
    std::string bytes;
    // A string is sent byte for byte as text/plain; anything else is written as JSON, so {"a":1}
    // goes as application/json. A Content-Type from the caller replaces either default but does
    // not change the bytes.
    if (body->is_string()) {
      bytes = std::string(body->get_string());
      if (!content_type) content_type = "text/plain; charset=utf-8";
    } else {
      bytes = json::write(*body);
      if (!content_type) content_type = "application/json";
    }
    // Measured on the bytes to be sent, after JSON has been written, and exactly 1048576 is still
    // allowed.
    if (bytes.size() > kBodyLimit) {
      return refuse("[custom_api_request_too_large] The request body is larger than 1 MB.");
    }
    r.body = std::make_pair(std::move(bytes), std::move(*content_type));
    // The body's own Content-Type line is the one sent.
    std::erase_if(r.headers,
                  [](const auto& h) { return ascii_lowercase(h.first) == "content-type"; });
  }
  return r;
}

// Adds the stored key in the way the connection names. It has to run after the policy check, which
// would otherwise see the key as if the caller had set it.
void apply_custom_api_credential(Request& r, const Connection& c) {
  switch (c.delivery) {
    case Delivery::kBearer:
      r.headers.emplace_back("Authorization", "Bearer " + c.key);
      break;
    case Delivery::kHeader:
      r.headers.emplace_back(c.key_name, c.key);
      break;
    case Delivery::kQuery:
      add_query(r.url, c.key_name, c.key);
      break;
    case Delivery::kBasic:
      r.headers.emplace_back("Authorization", "Basic " + base64_encode(c.key));
      break;
    case Delivery::kNone:
      break;
  }
}

// Gives the type only if it is printable ASCII or tabs. One other byte makes the whole value count
// as absent; nothing is cut out or replaced.
std::optional<std::string> visible_content_type(const http::HttpReply& reply) {
  auto value = reply.header("content-type");
  if (!value) return std::nullopt;
  for (unsigned char ch : *value) {
    if (ch != '\t' && (ch < 0x20 || ch > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

}  // namespace

// Checks come first and sending last, so a refused input causes no traffic. A reply outside 200 to
// 299 is not a refusal: it returns as a result with status failed, so the caller can still see
// what the API said.
ExecutorOutcome run_custom_api_action(const ConnectionActionEnv& env,
                                      const records::ResolvedConnectionRoute& route,
                                      const bj::value& input) {
  auto connection = load_custom_api_connection(route.instance.id);
  if (!connection) return std::unexpected(connection.error());
  auto request = check_custom_api_method_policy(route.capability_id, *connection, input);
  if (!request) return std::unexpected(request.error());
  // The URL as the result names it: before a query key is added.
  const std::string shown_url(request->url.buffer());
  apply_custom_api_credential(*request, *connection);

  const std::string host(request->url.host());
  const std::uint16_t port = port_of(request->url);
  std::vector<std::string> addresses;
  // A resolver in env takes the place of the usual check, and its addresses are used as they come.
  if (env.resolve_public_host) {
    auto resolved = env.resolve_public_host(host, port);
    if (!resolved) return refuse(resolved.error());
    addresses = std::move(*resolved);
  } else {
    auto checked = check_public_web_target(host, port);
    if (!checked) return refuse("[" + checked.error().code + "] " + checked.error().message);
    addresses = std::move(*checked);
  }
  // Ties the host and port to the addresses just found, so that the request does not rest on a
  // second lookup that could answer differently. The form is host:port:first,second.
  std::string pin = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) pin += ",";
    // An IPv6 address has colons of its own and goes in brackets, to keep them apart from the
    // separators.
    pin += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }

  http::HttpRequest out;
  out.method = request->method;
  out.url = std::string(request->url.buffer());
  out.headers = request->headers;
  if (request->body) {
    out.headers.emplace_back("Content-Type", request->body->second);
    out.body = request->body->first;
  }
  out.resolve = {pin};
  // No proxy is named for either scheme, since a proxy would look up the host itself and the
  // pinned addresses would not count.
  out.http_proxy = "";
  out.https_proxy = "";
  out.timeout = std::chrono::seconds(30);
  out.user_agent = "Nuvra/3 (custom-api)";
  http::HttpReply reply = http::fetch(out, kCaptureLimit);
  // Without a status no answer came at all, and the reason can be told apart. A failure beside a
  // status, handled next, means the answer broke off.
  if (reply.failure && reply.status == 0) {
    const char* reason = reply.failure->kind == http::HttpFailure::Kind::kTimedOut
                             ? "the request timed out"
                         : reply.failure->connect_failed ? "could not connect"
                                                         : "the request failed";
    return refuse(std::string("[custom_api_request_failed] The API could not be reached: ") +
                  reason + ".");
  }
  if (reply.failure) {
    return refuse("[custom_api_request_failed] The response could not be read.");
  }
  const long status = reply.status;
  // A redirect is not success: 302 gives mismatch in the signal and failed as the status.
  const bool ok = status >= 200 && status <= 299;
  const std::string status_text = std::to_string(status);
  // Holds exactly the seven keys of an accepted signal; an extra or missing one would make
  // read_completion_signal refuse it whole. The reference, such as http_status:200, has no space
  // for the same reason.
  bj::object signal{
      {"schemaVersion", 1},
      {"method", route.capability_id == "http.write" ? "provider_receipt" : "response_contract"},
      {"status", ok ? "confirmed" : "mismatch"},
      {"evidenceRefs", bj::array{"http_status:" + status_text}},
      {"remoteRefs", bj::array()},
      {"summary", request->method + " returned HTTP " + status_text + "."},
      {"checkedAt", now_rfc3339()}};
  bj::object provenance = route_provenance(route, false);
  bj::object detail{{"action", route.capability_id},
                    {"adapterId", "custom-api"},
                    {"httpStatus", status},
                    {"method", request->method},
                    {"provenance", std::move(provenance)},
                    {"responseBytes", reply.body.size()},
                    {"transport", "https"},
                    {"truncated", reply.body_truncated},
                    {"url", shown_url},
                    {"nuvraCompletionSignal", std::move(signal)}};
  // The message and the detail both use shown_url, so a key sent in the query does not appear in
  // either.
  ConnectorActionResult result = completed_result(
      route, request->method + " " + shown_url + " returned HTTP " + status_text + ".",
      catalog::shape_custom_api_response(static_cast<std::uint16_t>(status),
                                         visible_content_type(reply), reply.body,
                                         reply.body_truncated),
      std::move(detail));
  if (!ok) result.status = "failed";
  return result;
}

}  // namespace nuvra::domain::connectors::service
