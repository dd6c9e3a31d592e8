// Request building and the bounded exchange.
#include "domain/connectors/provider_pool/request_building.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "domain/connectors/provider_pool/response_items.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

std::vector<std::pair<std::string, std::string>> members_in_key_order(const bj::object& input) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& member : input) {
    const bj::value& v = member.value();
    out.emplace_back(std::string(member.key()),
                     v.is_string() ? std::string(v.as_string()) : json::write(v));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

bool is_safe_segment(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

std::string coded(std::string_view code, std::string_view display_name, std::string_view action,
                  std::string_view detail) {
  return format_provider_pool_error(code, display_name, action, detail);
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A placeholder that stands between double quotes in a query value is a string literal of the
// provider's query language (Confluence's CQL): each backslash and double quote of the value
// gets a backslash before it, so the value cannot end the literal and be read as query text.
std::string render_query_value(std::string_view template_text, const bj::value& input) {
  std::string text(template_text);
  if (!input.is_object()) return text;
  for (const auto& [key, value] : members_in_key_order(input.as_object())) {
    std::string escaped = "\"";
    for (char c : value) {
      if (c == '\\' || c == '"') escaped += '\\';
      escaped += c;
    }
    escaped += '"';
    replace_all(text, "\"{" + key + "}\"", escaped);
    replace_all(text, "{" + key + "}", value);
  }
  return text;
}

std::string credential(const TextMap& values, std::string_view field) {
  auto it = values.find(std::string(field));
  return it == values.end() ? std::string() : std::string(trim(it->second));
}

}  // namespace

std::string percent_encode(std::string_view text, bool keep_dots) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '~' || (c == '.' && keep_dots);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string odata_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string encode_path_segment(std::string_view text) {
  // "." and ".." would still walk the path: their dots are encoded too.
  const bool only_dots =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; });
  return percent_encode(text, !only_dots);
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_tchar);
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string render_input_placeholders(std::string_view template_text, const bj::value& input) {
  std::string text(template_text);
  if (!input.is_object()) return text;
  for (const auto& [key, value] : members_in_key_order(input.as_object())) {
    replace_all(text, "{" + key + "}", value);
  }
  return text;
}

namespace {

// A query value's {name} whose input is absent stands for nothing: an optional "{query}" left
// out of the input leaves the parameter blank (and so unsent), never the literal placeholder.
std::string blank_absent_placeholders(std::string_view template_text, const bj::value& input) {
  const bj::object* members = input.is_object() ? &input.as_object() : nullptr;
  std::string out;
  out.reserve(template_text.size());
  std::size_t at = 0;
  while (at < template_text.size()) {
    const std::size_t open = template_text.find('{', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = template_text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view name = template_text.substr(open + 1, close - open - 1);
    const bool word = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
    });
    out.append(template_text.substr(at, open - at));
    if (!word || (members && members->contains(name))) {
      out.append(template_text.substr(open, close - open + 1));
    }
    at = close + 1;
  }
  out.append(template_text.substr(std::min(at, template_text.size())));
  return out;
}

}  // namespace

Result<std::string> build_provider_request_path(const ProviderRequestSpec& spec,
                                                const bj::value& input,
                                                const TextMap& connection_config,
                                                std::string_view display_name) {
  std::string path(spec.path_template);
  for (const NameValue& placeholder : spec.config_placeholders) {
    auto it = connection_config.find(std::string(placeholder.value));
    const std::string value = it == connection_config.end() ? "" : std::string(trim(it->second));
    if (value.empty()) {
      return fail(
          coded("connection_config_invalid", display_name, spec.action_ref,
                fmt::format("Connection is missing required config field {}.", placeholder.value)));
    }
    if (!is_safe_segment(value)) {
      return fail(coded("connection_config_invalid", display_name, spec.action_ref,
                        fmt::format("Connection config field {} is not a safe path segment.",
                                    placeholder.value)));
    }
    replace_all(path, fmt::format("{{{}}}", placeholder.name), value);
  }
  if (!input.is_object()) return path;
  for (const auto& [key, value] : members_in_key_order(input.as_object())) {
    // Inside an OData string literal ("search(q='{query}')") a quote of the value is doubled,
    // so the value cannot end the literal and add to the expression.
    replace_all(path, "'{" + key + "}'", "'" + encode_path_segment(odata_quoted(value)) + "'");
    replace_all(path, "{" + key + "}", encode_path_segment(value));
  }
  return path;
}

bj::value render_body_template(const bj::value& body_template, const bj::value& input) {
  if (body_template.is_string()) {
    return bj::value(render_input_placeholders(body_template.as_string(), input));
  }
  if (body_template.is_array()) {
    bj::array out;
    for (const bj::value& v : body_template.as_array())
      out.push_back(render_body_template(v, input));
    return out;
  }
  if (body_template.is_object()) {
    bj::object out;
    for (const auto& m : body_template.as_object()) {
      out[m.key()] = render_body_template(m.value(), input);
    }
    return out;
  }
  return body_template;
}

std::uint8_t page_budget(const ProviderRequestSpec& spec) {
  const std::string_view kind = spec.pagination_kind.value_or("");
  if (kind != "cursor" && kind != "offset" && kind != "page") return 1;
  return std::clamp<std::uint8_t>(spec.max_pages, 1, 5);
}

std::optional<PageParameter> page_query_parameter(const ProviderRequestSpec& spec,
                                                  std::uint32_t page,
                                                  const std::optional<std::string>& cursor) {
  const std::string_view kind = spec.pagination_kind.value_or("");
  if (kind == "cursor") {
    if (cursor && spec.cursor_param) return PageParameter{std::string(*spec.cursor_param), *cursor};
    return std::nullopt;
  }
  if (kind == "offset") {
    if (!spec.offset_param) return std::nullopt;
    const std::uint32_t index = page < spec.first_page ? 0 : page - spec.first_page;
    const std::uint32_t size = spec.page_size == 0 ? 1 : spec.page_size;
    return PageParameter{std::string(*spec.offset_param), std::to_string(index * size)};
  }
  if (kind == "page" && spec.page_param) {
    return PageParameter{std::string(*spec.page_param), std::to_string(page)};
  }
  return std::nullopt;
}

Result<std::string> build_provider_request_url(std::string_view base_url, std::string_view path,
                                               std::span<const NameValue> default_query,
                                               const bj::value& input,
                                               const std::optional<PageParameter>& page) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  if (auto parsed = boost::urls::parse_absolute_uri(base_url); !parsed) {
    return fail(fmt::format("provider-pool base URL 无效: {}", parsed.error().message()));
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url = fmt::format("{}/{}", base_url, path);
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    return fail(fmt::format("provider-pool action path 无效: {}", parsed.error().message()));
  }
  bool has_query = url.find('?') != std::string::npos;
  const auto append = [&](std::string_view name, std::string_view value) {
    url += has_query ? '&' : '?';
    has_query = true;
    url += form_encode(name);
    url += '=';
    url += form_encode(value);
  };
  for (const NameValue& entry : default_query) {
    const std::string value(
        trim(render_query_value(blank_absent_placeholders(entry.value, input), input)));
    if (!value.empty()) append(entry.name, value);
  }
  if (page) append(page->first, page->second);
  return url;
}

Status check_required_input_fields(const ProviderRequestSpec& spec, const bj::value& input,
                                   std::string_view display_name) {
  for (std::string_view name : spec.required_input_fields) {
    const bj::value* v = input.is_object() ? input.as_object().if_contains(name) : nullptr;
    const bool present = v && !v->is_null() && !(v->is_string() && is_blank(v->as_string()));
    if (!present) {
      return fail(coded("provider_input_missing_required_field", display_name, spec.action_ref,
                        fmt::format("Missing required field {}.", name)));
    }
  }
  return ok();
}

Result<std::string> parse_provider_method(std::string_view method, std::string_view action_id) {
  if (method == "GET" || method == "POST") return std::string(method);
  return fail(
      fmt::format("Nuvra provider-pool does not allow HTTP method {} for {}.", method, action_id));
}

Result<std::string> require_access_token(const ConnectionActionRequest& request,
                                         const auth::ConnectionSecretValue* secret) {
  if (secret && secret->access_token && !is_blank(*secret->access_token)) {
    return std::string(trim(*secret->access_token));
  }
  return fail(coded("provider_access_token_missing", request.display_name, request.action,
                    "Connection is missing an access token."));
}

Result<http::HttpRequest> build_provider_request(
    std::string_view method, const ProviderRequestSpec& spec, const std::string& url,
    std::string_view access_token, const TextMap& credential_values, const bj::value& input,
    std::string_view display_name) {
  http::HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  const std::string_view ref = spec.action_ref;
  const auto missing_field = [&](std::string_view field) {
    return fail(coded("connection_credential_invalid", display_name, ref,
                      fmt::format("Connection is missing required credential field {}.", field)));
  };
  if (spec.header_scheme == "named_headers") {
    for (const NameValue& header : spec.named_headers) {
      const std::string value = credential(credential_values, header.value);
      if (value.empty()) return missing_field(header.value);
      if (!is_valid_header_name(header.name)) {
        return fail(fmt::format("Invalid provider credential header for {}.", ref));
      }
      if (!is_valid_header_value(value)) {
        return fail(fmt::format("Invalid provider credential value for {}.", ref));
      }
      request.headers.emplace_back(std::string(header.name), value);
    }
  } else {
    if (!is_valid_header_name(spec.header_name)) {
      return fail(fmt::format("Invalid provider auth header for {}.", ref));
    }
    std::string value;
    if (spec.header_scheme == "basic") {
      const std::string_view user_field = spec.basic_username_field.value_or("");
      const std::string user = credential(credential_values, user_field);
      if (user.empty()) return missing_field(user_field);
      std::string password;
      if (spec.basic_password_field) {
        password = credential(credential_values, *spec.basic_password_field);
        if (password.empty()) return missing_field(*spec.basic_password_field);
      } else if (spec.basic_password_value) {
        password = std::string(*spec.basic_password_value);
      } else {
        return fail(coded("connection_credential_invalid", display_name, ref,
                          "Connection Basic Auth password source is not configured."));
      }
      value = "Basic " + base64_encode(user + ":" + password);
    } else {
      value = fmt::format("{}{}", spec.header_prefix, access_token);
    }
    if (!is_valid_header_value(value)) {
      return fail(fmt::format("Invalid provider auth value for {}.", ref));
    }
    request.headers.emplace_back(std::string(spec.header_name), std::move(value));
  }
  for (const NameValue& header : spec.static_headers) {
    request.headers.emplace_back(std::string(header.name), std::string(header.value));
  }
  if (spec.body_template) {
    auto parsed = json::parse(*spec.body_template);
    if (!parsed) {
      return fail(fmt::format("解析 provider-pool HTTP body 模板失败: {}", parsed.error().text()));
    }
    // A spec that names its own Content-Type keeps it; a second one would be sent as well.
    const bool named =
        std::any_of(spec.static_headers.begin(), spec.static_headers.end(),
                    [](const NameValue& h) { return ascii_lowercase(h.name) == "content-type"; });
    if (!named) request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write(render_body_template(*parsed, input));
  }
  return request;
}

std::string manifest_client_id_param(const bj::value& oauth) {
  if (oauth.is_object()) {
    if (const bj::value* v = oauth.as_object().if_contains("clientIdParam");
        v && v->is_string() && !is_blank(v->as_string())) {
      return std::string(trim(v->as_string()));
    }
  }
  return "client_id";
}

std::string provider_http_error_code(long status) {
  switch (status) {
    case 401:
      return "provider_http_unauthorized";
    case 403:
      return "provider_http_forbidden";
    case 404:
      return "provider_http_not_found";
    case 408:
      return "provider_http_timeout";
    case 429:
      return "provider_http_rate_limited";
    default:
      return status >= 500 && status <= 599 ? "provider_http_unavailable" : "provider_http_failed";
  }
}

Result<BoundedExchange> send_bounded_provider_request(
    std::uint64_t timeout_ms, std::string_view method, const std::string& url,
    const ProviderRequestSpec& spec, std::string_view access_token,
    const TextMap& credential_values, const bj::value& input, std::string_view display_name) {
  const std::uint32_t allowed = spec.max_attempts == 0 ? 1 : spec.max_attempts;
  const std::uint64_t limit = std::max<std::uint64_t>(spec.response_byte_limit, 1024);
  const std::string_view ref = spec.action_ref;
  std::string last_failure;
  for (std::uint32_t attempt = 1; attempt <= allowed; ++attempt) {
    if (attempt > 1 && spec.retry_backoff_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(spec.retry_backoff_ms));
    }
    NUVRA_TRY_LET(http::HttpRequest request,
                  build_provider_request(method, spec, url, access_token, credential_values, input,
                                         display_name));
    request.timeout = std::chrono::milliseconds(timeout_ms);
    http::HttpExchange exchange(std::move(request));
    if (auto started = exchange.start(); !started) {
      const bool timed_out = started.error().kind == http::HttpFailure::Kind::kTimedOut;
      last_failure =
          coded(timed_out ? "provider_http_timeout" : "provider_http_network_failed", display_name,
                ref, fmt::format("Provider request failed: {}", started.error().message));
      continue;
    }
    const long status = exchange.status();
    if (status < 200 || status > 299) {
      last_failure = coded(provider_http_error_code(status), display_name, ref,
                           fmt::format("Provider request failed with HTTP status {}.",
                                       http::http_status_text(status)));
      const bool retryable = status == 408 || status == 429 || (status >= 500 && status <= 599);
      if (retryable) continue;
      return fail(last_failure);
    }
    // Reading stops one byte past the bound: an oversized answer never fills memory.
    std::string body;
    while (true) {
      auto piece = exchange.read_some();
      if (!piece) {
        return fail(
            coded("provider_http_read_failed", display_name, ref,
                  fmt::format("Provider response could not be read: {}", piece.error().message)));
      }
      if (!*piece) break;
      body += **piece;
      if (body.size() > limit) {
        return fail(coded("provider_http_response_too_large", display_name, ref,
                          fmt::format("Provider response exceeded the bounded response limit of "
                                      "{} bytes.",
                                      limit)));
      }
    }
    auto parsed = json::parse(body);
    if (!parsed) {
      return fail(coded("provider_http_invalid_json", display_name, ref,
                        fmt::format("Provider returned invalid JSON: {}", parsed.error().text())));
    }
    BoundedExchange out;
    out.body = std::move(*parsed);
    out.body_length = body.size();
    out.attempts = attempt;
    out.status = static_cast<std::uint16_t>(status);
    return out;
  }
  return fail(last_failure);
}

}  // namespace nuvra::domain::connectors::provider_pool
