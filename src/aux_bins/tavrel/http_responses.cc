// Answer bytes, byte for byte as clients expect them.
#include "aux_bins/tavrel/http_responses.h"

#include <boost/json/value.hpp>

#include "aux_bins/tavrel/extension_origins.h"
#include "utils/json_writer.h"

namespace nuvra::tavrel {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 500:
      return "Internal Server Error";
    default:
      return "OK";
  }
}

std::string http_response(int status, std::optional<std::string_view> content_type,
                          std::string_view body, const Headers& extra) {
  std::string out;
  out.reserve(128 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\nConnection: close\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  if (content_type) {
    out += "Content-Type: ";
    out += *content_type;
    out += "\r\n";
  }
  for (const auto& [name, value] : extra) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

std::string json_response(int status, const boost::json::value& value, const Headers& extra) {
  // The writer has no failing path: NaN and infinities come out as null.
  return http_response(status, kJsonContentType, json::write(value), extra);
}

std::string json_error_response(int status, std::string_view code, std::string_view message,
                                const Headers& extra) {
  boost::json::value body = boost::json::object{
      {"error", boost::json::object{{"code", code}, {"message", message}}}, {"ok", false}};
  return json_response(status, body, extra);
}

std::string text_response(int status, std::string_view body, const Headers& extra) {
  return http_response(status, kTextContentType, body, extra);
}

Headers cors_headers(const std::optional<std::string>& matched_origin) {
  if (!matched_origin) return {};
  return {{"Access-Control-Allow-Origin", *matched_origin}, {"Vary", "Origin"}};
}

Headers extension_cors_headers(const std::string* raw_origin) {
  if (raw_origin == nullptr || !is_extension_origin(*raw_origin)) return {};
  return {{"Access-Control-Allow-Origin", normalize_origin(*raw_origin)}, {"Vary", "Origin"}};
}

}  // namespace nuvra::tavrel
