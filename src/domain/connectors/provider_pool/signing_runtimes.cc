// The runtimes that sign their own requests: Amazon S3 (SigV4, XML answers), MongoDB Atlas
// (HTTP Digest with MD5) and the request-bound Ed25519 JWT of Coinbase.
#include <algorithm>
#include <chrono>
#include <map>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <pugixml.hpp>

#include "domain/connectors/provider_pool/custom_runtime_support.h"
#include "domain/connectors/provider_pool/request_building.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

// EVP_Digest hashes in one call, and `size` receives the real digest length, so just the filled
// part of the buffer (16 bytes for MD5) is encoded.
std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// JWT segments use the URL alphabet without padding, so standard base64 is rewritten in place. The
// bytes fb ff encode as "+/8=" and come out as "-_8".
std::string base64url(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Only a to z are changed, so the result does not depend on the locale and other bytes pass
// through. Both signing schemes and the JWT binding hash or embed the method in this form.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Takes the first child element whose name matches once a namespace prefix is removed, so "s3:Key"
// and "Key" both answer to "Key". A missing child and an empty one both give an empty string.
std::string text_of_child(const pugi::xml_node& node, const char* name) {
  for (pugi::xml_node child : node.children()) {
    std::string_view n = child.name();
    if (const std::size_t colon = n.find(':'); colon != std::string_view::npos)
      n.remove_prefix(colon + 1);
    if (child.type() == pugi::node_element && n == name) return child.text().get();
  }
  return "";
}

// The view points into the name held by the XML document, so it must not outlive that document.
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view n = node.name();
  if (const std::size_t colon = n.find(':'); colon != std::string_view::npos)
    n.remove_prefix(colon + 1);
  return n;
}

// Returns a reference, so the fallback for a call without credentials or auth state has to be a
// static object that outlives the function.
const auth::ConnectionAuthSnapshot& snapshot_of(const CustomRuntimeCall& call) {
  static const auth::ConnectionAuthSnapshot kEmpty;
  return call.credentials && call.credentials->state.auth ? *call.credentials->state.auth : kEmpty;
}

std::string transport_code(const http::HttpFailure& failure) {
  return failure.kind == http::HttpFailure::Kind::kTimedOut ? "provider_http_timeout"
                                                            : "provider_http_network_failed";
}

}  // namespace

// Runs one exchange and reports every outcome through the reply instead of an error result.
// Callers test send_failure first, because the status is not filled in when the start fails, then
// the status, then read_failure and too_large.
OnceReply send_once(http::HttpRequest request, std::size_t limit) {
  OnceReply reply;
  http::HttpExchange exchange(std::move(request));
  if (auto started = exchange.start(); !started) {
    reply.send_failure = started.error();
    return reply;
  }
  reply.status = exchange.status();
  // The challenge header is copied before the status check because the Digest handshake needs it
  // from a 401, which returns on the next line.
  if (auto header = exchange.header("www-authenticate"))
    reply.www_authenticate = std::string(*header);
  // A status outside 200 to 299 ends here with an empty body, since callers build their errors
  // from the status alone.
  if (reply.status < 200 || reply.status > 299) return reply;
  while (true) {
    auto piece = exchange.read_some();
    if (!piece) {
      reply.read_failure = piece.error();
      return reply;
    }
    // An empty optional inside a successful read marks the end of the body, as opposed to the
    // failed read handled above.
    if (!*piece) return reply;
    reply.body += **piece;
    // The size is tested after appending, so the body can pass the limit by up to one piece before
    // reading stops. A body of exactly `limit` bytes is still accepted.
    if (reply.body.size() > limit) {
      reply.too_large = true;
      return reply;
    }
  }
}

std::string random_v4_hex() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system source failing is not something a caller can mend; a fresh UUID draws again.
    return "";
  }
  // Sets the UUID version and variant bits and keeps the other 122 bits random: ab in byte 6
  // becomes 4b, and ff in byte 8 becomes bf. The result is 32 hex digits without dashes.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The region becomes one segment of the slash-separated credential scope, so the character set
// must keep out slashes, spaces and line breaks.
bool is_valid_aws_region(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Returns the 32 raw bytes, not hex, because the SigV4 key derivation feeds each result in as the
// next key.
std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

// Builds the SigV4 canonical request, hashes it into the string to sign, and signs that with a key
// derived from the secret, day, region and service. The caller must send the returned host, hash
// and time unchanged, as the signature covers them.
Result<SignedS3Headers> sign_s3_request(std::string_view method, std::string_view url,
                                        std::string_view region, std::string_view access_key_id,
                                        std::string_view secret_access_key,
                                        const std::optional<std::string>& session_token,
                                        Timestamp signing_time) {
  // The key id and the session token end up in header lines, where a control character such as a
  // line break would change the request.
  if (has_control(access_key_id) || has_control(secret_access_key) ||
      (session_token && has_control(*session_token))) {
    return fail("[connection_credential_invalid] AWS credentials contain invalid characters.");
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) {
    return fail("[provider_request_signing_invalid] S3 host is missing.");
  }
  SignedS3Headers out;
  out.host = std::string(parsed->encoded_host());
  // The request is signed as having no body; a request that carries one would need its own hash
  // here.
  out.payload_hash = sha256_hex_of_bytes(std::string_view());
  // Whole seconds are taken first, and both the day and the time of day come from that one value,
  // so the two stamps cannot disagree around midnight. 5 March 2024, 07:08:09 UTC gives "20240305"
  // and "20240305T070809Z".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(signing_time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{seconds - day};
  const std::string date_stamp =
      fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  out.request_time = fmt::format("{}T{:02}{:02}{:02}Z", date_stamp, hms.hours().count(),
                                 hms.minutes().count(), hms.seconds().count());
  // SigV4 wants lowercase names in sorted order, each line ending in a newline. That last newline,
  // plus the one in the canonical request's format, makes the blank line required before the
  // signed header list.
  std::string canonical_headers = fmt::format("host:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n",
                                              out.host, out.payload_hash, out.request_time);
  std::string signed_headers = "host;x-amz-content-sha256;x-amz-date";
  // The token sorts after x-amz-date, so appending it keeps both lists in order. The two lists
  // must name the same headers.
  if (session_token) {
    canonical_headers += fmt::format("x-amz-security-token:{}\n", *session_token);
    signed_headers += ";x-amz-security-token";
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  const std::string_view query = parsed->encoded_query();
  std::size_t start = 0;
  // `start` moves one past each separator, so it exceeds the size after the last piece and the
  // loop ends. For "a=1" the end is 3 and the next start is 4. Empty pieces, as in "a=1&&b=2", are
  // skipped.
  while (!query.empty() && start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Without an equals sign `eq` is npos and the whole piece becomes the name, with an empty
    // value. Decoding before encoding again brings differently escaped input to one form.
    const std::string name = form_decode(piece.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1));
    pairs.emplace_back(percent_encode(name, true), percent_encode(value, true));
  }
  // Sorting comes after encoding because SigV4 orders by the encoded bytes, and pairs with equal
  // names are ordered by value. "b=2&a=1&location" becomes "a=1&b=2&location=".
  std::sort(pairs.begin(), pairs.end());
  std::string canonical_query;
  for (const auto& [name, value] : pairs) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += name + "=" + value;
  }
  // The path goes in as it is already encoded in the URL, since S3 signing does not encode it a
  // second time.
  const std::string canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", upper_ascii(method), parsed->encoded_path(),
                  canonical_query, canonical_headers, signed_headers, out.payload_hash);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", date_stamp, region);
  const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", out.request_time, scope,
                                          sha256_hex_of_bytes(canonical_request));
  // The order of date, region, service and terminator must match the scope string above, or the
  // derived key belongs to another scope and the signature is refused.
  std::string key = hmac_sha256("AWS4" + std::string(secret_access_key), date_stamp);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, "s3");
  key = hmac_sha256(key, "aws4_request");
  const std::string signature = hex_encode(hmac_sha256(key, to_sign));
  OPENSSL_cleanse(key.data(), key.size());
  out.authorization =
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  access_key_id, scope, signed_headers, signature);
  return out;
}

// Turns the XML answer into the JSON for one of two shapes: up to 20 object entries for the search
// action, and the bucket's location and name for any other action.
Result<bj::value> parse_s3_listing(std::string_view action_ref, std::string_view body,
                                   const bj::value& input) {
  const auto invalid = [] {
    return fail("[provider_http_invalid_xml] Amazon S3 returned invalid XML.");
  };
  // A document type declaration is refused outright: no entity of the provider's is expanded.
  pugi::xml_document document;
  // By default pugixml drops a document type declaration silently; the extra flag keeps it in the
  // tree so that the loop below can find it.
  const pugi::xml_parse_result parsed =
      document.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_doctype);
  if (!parsed) return invalid();
  for (pugi::xml_node node : document.children()) {
    if (node.type() == pugi::node_doctype) return invalid();
  }
  if (!document.document_element()) return invalid();
  if (action_ref == "aws_s3.object.search") {
    bj::array entries;
    // The walk is depth-first over the whole tree, so Contents elements are found at any depth.
    // Returning false stops the entire traversal, not just the current branch.
    struct Walker : pugi::xml_tree_walker {
      bj::array* entries = nullptr;
      bool for_each(pugi::xml_node& node) override {
        if (node.type() == pugi::node_element && local_name(node) == "Contents") {
          // Values stay text, Size included, and an absent child becomes an empty string, so each
          // entry has all three keys.
          entries->push_back(bj::object{{"Key", text_of_child(node, "Key")},
                                        {"LastModified", text_of_child(node, "LastModified")},
                                        {"Size", text_of_child(node, "Size")}});
          if (entries->size() >= 20) return false;
        }
        return true;
      }
    } walker;
    // The walker holds a bare pointer to the local array, which must be set before traverse and
    // stay in place until it returns.
    walker.entries = &entries;
    document.traverse(walker);
    return bj::value(bj::object{{"Contents", std::move(entries)}});
  }
  std::string location = document.document_element().text().get();
  // S3 reports a bucket in us-east-1 with an empty location element, so empty text here is an
  // answer and not an error.
  if (location.empty()) location = "us-east-1";
  bj::value name = "S3 bucket";
  if (input.is_object()) {
    if (const bj::value* b = input.as_object().if_contains("bucketName"); b && b->is_string()) {
      name = *b;
    }
  }
  return bj::value(bj::object{{"Location", location}, {"Name", name}});
}

// Resolves credentials and region, builds the URL, signs it, sends it once and maps the answer.
// Each failure returns at its own step, and nothing is sent until the signature exists.
Result<ProviderPoolActionResult> run_aws_s3(const CustomRuntimeCall& call) {
  NUVRA_TRY_LET(std::string access_key, require_credential_field(call, "accessKeyId"));
  NUVRA_TRY_LET(std::string secret_key, require_credential_field(call, "secretAccessKey"));
  std::optional<std::string> session;
  if (call.credentials && call.credentials->secret) {
    const auto& values = call.credentials->secret->credential_values;
    // A blank token counts as absent, so the token header is then neither signed nor sent.
    if (auto it = values.find("sessionToken"); it != values.end() && !is_blank(it->second)) {
      session = std::string(trim(it->second));
    }
  }
  // Both calls must yield the same object, as the iterator is compared with the end of the same
  // map; snapshot_of guarantees this by returning a reference.
  auto region_it = snapshot_of(call).connection_config.find("region");
  const std::string region = region_it == snapshot_of(call).connection_config.end()
                                 ? ""
                                 : std::string(trim(region_it->second));
  if (!is_valid_aws_region(region)) {
    return fail(
        runtime_error(call, "provider_aws_region_invalid", "AWS region is missing or invalid."));
  }
  NUVRA_TRY_LET(std::string url,
                build_provider_request_url(call.base_url, call.path, call.spec->default_query,
                                           *call.input, std::nullopt));
  // The bucket-location answer is chosen by an empty "location" parameter.
  for (const NameValue& entry : call.spec->default_query) {
    if (entry.name == "location" && entry.value.empty()) {
      // This must happen before signing, because the signature covers the query. The separator
      // depends on whether the URL has a query already.
      url += url.find('?') == std::string::npos ? "?location=" : "&location=";
    }
  }
  NUVRA_TRY_LET(
      SignedS3Headers signed_headers,
      sign_s3_request(call.spec->method, url, region, access_key, secret_key, session, now()));
  http::HttpRequest request;
  request.method = std::string(call.spec->method);
  request.url = url;
  request.headers = {{"Host", signed_headers.host},
                     {"x-amz-content-sha256", signed_headers.payload_hash},
                     {"x-amz-date", signed_headers.request_time},
                     {"Authorization", signed_headers.authorization}};
  // Sent under the same condition as it was signed: a token header named in the signature but
  // missing from the request would make it invalid.
  if (session) request.headers.emplace_back("x-amz-security-token", *session);
  request.timeout = std::chrono::milliseconds(call.timeout_ms);
  // The limit never drops below 1024 bytes: a configured 0 or 200 becomes 1024, while 5000 stays
  // 5000.
  const std::size_t limit = std::max<std::uint64_t>(call.spec->response_byte_limit, 1024);
  OnceReply reply = send_once(std::move(request), limit);
  if (reply.send_failure) {
    return fail(
        runtime_error(call, transport_code(*reply.send_failure),
                      fmt::format("Amazon S3 request failed: {}", reply.send_failure->message)));
  }
  if (reply.status < 200 || reply.status > 299) {
    const std::string code = reply.status == 403   ? "provider_http_forbidden"
                             : reply.status == 401 ? "provider_http_unauthorized"
                                                   : "provider_http_failed";
    return fail(
        runtime_error(call, code, fmt::format("Amazon S3 returned HTTP {}.", reply.status)));
  }
  if (reply.read_failure) {
    return fail(runtime_error(
        call, "provider_http_read_failed",
        fmt::format("Amazon S3 response could not be read: {}", reply.read_failure->message)));
  }
  const std::string text = utf8_lossy(reply.body);
  // The limit applies twice: to the raw body while reading, and to the converted text, whose
  // length can differ once invalid bytes are replaced.
  if (reply.too_large || text.size() > limit) {
    return fail(runtime_error(call, "provider_http_response_too_large",
                              "Amazon S3 response exceeded the bounded response limit."));
  }
  NUVRA_TRY_LET(bj::value document, parse_s3_listing(call.spec->action_ref, text, *call.input));
  CustomRuntimeResponse response;
  response.body = std::move(document);
  // Counts the bytes received, not the length of the converted text.
  response.body_length = reply.body.size();
  response.status = static_cast<std::uint16_t>(reply.status);
  return build_custom_runtime_outcome(call, response, "custom_code:aws_s3_sigv4_v1");
}

// Backslash and double quote are escaped because either would end or alter a quoted header value:
// a"b becomes a\"b. The hashes in build_digest_authorization use the unescaped text.
std::string quote_digest_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

// Parses the server's challenge into named values, checks that the scheme is supported, and
// computes the MD5 response for the given method and uri.
Result<std::string> build_digest_authorization(std::string_view user, std::string_view password,
                                               std::string_view method, std::string_view uri,
                                               std::string_view header,
                                               std::string_view client_nonce) {
  std::string_view rest = trim(header);
  if (rest.starts_with("Digest "))
    rest.remove_prefix(7);
  else
    rest = header;
  std::map<std::string, std::string> challenge;
  std::size_t start = 0;
  // Each comma-separated piece is cut at its first equals sign, so later ones stay in the value,
  // as in a base64 nonce. From realm="Api", nonce="n1=" come realm Api and nonce n1=. Pieces
  // without an equals sign are skipped, and a repeated name keeps its last value.
  while (start <= rest.size()) {
    std::size_t end = rest.find(',', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view piece = rest.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = trim(piece.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    challenge[ascii_lowercase(trim(piece.substr(0, eq)))] = std::string(value);
  }
  // Presence is checked before the lookups below, since operator[] on a map would quietly insert
  // an empty value for a missing name.
  for (std::string_view name : {"realm", "nonce", "qop"}) {
    if (!challenge.contains(std::string(name))) {
      return fail(
          fmt::format("[provider_digest_auth_invalid] Digest challenge is missing {}.", name));
    }
  }
  // These references stay valid through the later operator[] calls because std::map does not move
  // its nodes.
  const std::string& realm = challenge["realm"];
  const std::string& nonce = challenge["nonce"];
  const std::string& qop = challenge["qop"];
  // Digest defaults to MD5 when the server names no algorithm. The comparison ignores case, but
  // the server's own spelling is echoed back in the header.
  const std::string algorithm = challenge.contains("algorithm") ? challenge["algorithm"] : "MD5";
  if (qop != "auth" || ascii_lowercase(algorithm) != "md5") {
    return fail(
        "[provider_digest_auth_unsupported] MongoDB Digest only supports qop=auth and "
        "algorithm=MD5.");
  }
  const std::string ha1 = md5_hex(fmt::format("{}:{}:{}", user, realm, password));
  const std::string ha2 = md5_hex(fmt::format("{}:{}", upper_ascii(method), uri));
  // The nonce count is fixed at 1 because each challenge is answered once. It must equal the nc
  // value written in the header below, as must the uri and the client nonce.
  const std::string response =
      md5_hex(fmt::format("{}:{}:00000001:{}:{}:{}", ha1, nonce, client_nonce, qop, ha2));
  std::string out = fmt::format(
      "Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", response=\"{}\", qop={}, "
      "nc=00000001, cnonce=\"{}\", algorithm={}",
      quote_digest_value(user), quote_digest_value(realm), quote_digest_value(nonce),
      quote_digest_value(uri), response, qop, quote_digest_value(client_nonce), algorithm);
  // The server expects its opaque value back unchanged, and it is left out when the challenge had
  // none.
  if (auto opaque = challenge.find("opaque"); opaque != challenge.end()) {
    out += fmt::format(", opaque=\"{}\"", quote_digest_value(opaque->second));
  }
  return out;
}

// Performs the Digest handshake in two requests: one without credentials to obtain a nonce, then
// the same request with the computed Authorization header. A second 401 is reported as an error
// and not answered again.
Result<ProviderPoolActionResult> run_mongodb_atlas(const CustomRuntimeCall& call) {
  NUVRA_TRY_LET(std::string url,
                build_provider_request_url(call.base_url, call.path, call.spec->default_query,
                                           *call.input, std::nullopt));
  NUVRA_TRY_LET(std::string public_key, require_credential_field(call, "publicKey"));
  NUVRA_TRY_LET(std::string private_key, require_credential_field(call, "privateKey"));
  constexpr std::string_view kAccept = "application/vnd.atlas.2024-11-13+json";
  // Both requests come from this one builder, so they differ only in the Authorization header.
  const auto request_of = [&](std::optional<std::string> authorization) {
    http::HttpRequest request;
    request.method = std::string(call.spec->method);
    request.url = url;
    request.headers.emplace_back("Accept", std::string(kAccept));
    if (authorization) request.headers.emplace_back("Authorization", std::move(*authorization));
    request.timeout = std::chrono::milliseconds(call.timeout_ms);
    return request;
  };
  // A limit of 0 is enough because only the status and the challenge header matter, and send_once
  // reads no body for a 401.
  OnceReply challenge = send_once(request_of(std::nullopt), 0);
  if (challenge.send_failure) {
    return fail(runtime_error(
        call, transport_code(*challenge.send_failure),
        fmt::format("MongoDB Atlas Digest challenge failed: {}", challenge.send_failure->message)));
  }
  // Even a success status is an error here, because without a challenge there is no nonce to
  // answer.
  if (challenge.status != 401) {
    return fail(
        runtime_error(call, "provider_digest_auth_invalid_challenge",
                      fmt::format("MongoDB Atlas did not return a Digest challenge (HTTP {}).",
                                  challenge.status)));
  }
  // Requires the header to be present and made of printable ASCII or tabs; both failures share one
  // error code.
  const bool usable =
      challenge.www_authenticate &&
      std::all_of(challenge.www_authenticate->begin(), challenge.www_authenticate->end(),
                  [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
  if (!usable) {
    return fail(runtime_error(call, "provider_digest_auth_invalid_challenge",
                              "MongoDB Atlas challenge did not include WWW-Authenticate."));
  }
  auto parsed = boost::urls::parse_uri(url);
  const std::string uri = parsed ? std::string(parsed->encoded_path()) : "/";
  NUVRA_TRY_LET(std::string authorization,
                build_digest_authorization(public_key, private_key, call.spec->method, uri,
                                           *challenge.www_authenticate, random_v4_hex()));
  const std::size_t limit = std::max<std::uint64_t>(call.spec->response_byte_limit, 1024);
  OnceReply reply = send_once(request_of(std::move(authorization)), limit);
  if (reply.send_failure) {
    return fail(runtime_error(
        call, transport_code(*reply.send_failure),
        fmt::format("MongoDB Atlas request failed: {}", reply.send_failure->message)));
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail(
        runtime_error(call, provider_http_error_code(reply.status),
                      fmt::format("Provider request failed with HTTP status {}.", reply.status)));
  }
  if (reply.read_failure) {
    return fail(runtime_error(
        call, "provider_http_read_failed",
        fmt::format("Provider response could not be read: {}", reply.read_failure->message)));
  }
  const std::string text = utf8_lossy(reply.body);
  if (reply.too_large || text.size() > limit) {
    return fail(runtime_error(call, "provider_http_response_too_large",
                              "Provider response exceeded the bounded response limit."));
  }
  auto body = json::parse(text);
  if (!body) {
    return fail(
        runtime_error(call, "provider_http_invalid_json",
                      fmt::format("Provider returned invalid JSON: {}", body.error().text())));
  }
  CustomRuntimeResponse response;
  response.body = std::move(*body);
  response.body_length = reply.body.size();
  // Counts the challenge and the authenticated request.
  response.request_count = 2;
  response.status = static_cast<std::uint16_t>(reply.status);
  return build_custom_runtime_outcome(call, response, "custom_code:mongodb_atlas_digest_v1");
}

// Creates a JWT valid for one method, host and path, for 120 seconds: issued_at 1000 gives nbf
// 1000 and exp 1120.
Result<std::string> sign_coinbase_request_jwt(std::string_view key_name,
                                              std::string_view private_key, std::string_view method,
                                              std::string_view host, std::string_view path,
                                              std::int64_t issued_at, std::string_view nonce) {
  auto decoded = base64_decode(private_key);
  if (!decoded) {
    return fail("[provider_coinbase_private_key_invalid] Coinbase CDP key must be base64.");
  }
  std::string seed = std::move(*decoded);
  // An Ed25519 key comes either as the 32-byte seed or as the seed followed by the 32-byte public
  // key. Only the first 32 bytes are used below.
  if (seed.size() != 32 && seed.size() != 64) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return fail(
        "[provider_coinbase_private_key_invalid] Coinbase CDP key must decode to 32 or 64 bytes.");
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32);
  // OpenSSL has copied the seed into the key object by now, so the local copy is wiped before any
  // return, including the one for a failed import.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!key) return fail("[provider_coinbase_private_key_invalid] Coinbase CDP key must be base64.");
  // The binding has no scheme, and a missing leading slash is added: get, host h and path v1/x
  // give "GET h/v1/x".
  const std::string binding =
      fmt::format("{} {}{}{}", upper_ascii(method), host, path.starts_with('/') ? "" : "/", path);
  const std::string header = json::write(
      bj::object{{"alg", "EdDSA"}, {"kid", key_name}, {"nonce", nonce}, {"typ", "JWT"}});
  const std::string claims = json::write(bj::object{{"aud", bj::array{"cdp_service"}},
                                                    {"exp", issued_at + 120},
                                                    {"iss", "cdp"},
                                                    {"nbf", issued_at},
                                                    {"sub", key_name},
                                                    {"uri", binding}});
  // The signature covers exactly this encoded text, so the same string is signed and returned;
  // writing the JSON again could change the bytes.
  const std::string signing_input = base64url(header) + "." + base64url(claims);
  unsigned char signature[64];
  std::size_t signature_size = sizeof signature;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named, and OpenSSL supports it only through the
  // one-shot EVP_DigestSign.
  const bool signed_ok =
      context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(context, signature, &signature_size,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) == 1;
  // Both objects are released before the result is checked, so the failure path frees them too.
  // Freeing a null context is allowed.
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  if (!signed_ok)
    return fail("[provider_request_signing_invalid] Coinbase request could not be signed.");
  return signing_input + "." +
         base64url(std::string_view(reinterpret_cast<const char*>(signature), signature_size));
}

}  // namespace nuvra::domain::connectors::provider_pool
