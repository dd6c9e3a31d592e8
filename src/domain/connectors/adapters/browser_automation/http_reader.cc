// The HTTP reader's hops, checks and result.
#include "domain/connectors/adapters/browser_automation/http_reader.h"

#include <atomic>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/connectors/service/public_target.h"
#include "utils/http_client/http_client.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace bj = boost::json;
namespace hc = utils::http_client;

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0 Safari/537.36 Nuvra/3";
// HTML and XHTML carry the default weight of 1, plain text 0.9 and everything else 0.5, so a site
// that negotiates should prefer a form the extractor can use.
constexpr std::string_view kAccept = "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.5";
constexpr std::string_view kAcceptLanguage = "en,zh;q=0.8";

// Milliseconds, read again for each request. It is atomic because set_reader_timeout_for_testing
// can store a new value while a read is running.
std::atomic<std::int64_t> reader_timeout_ms{15000};

// The flag decides whether read_public_page may try the headless browser, so an error stays final
// unless its caller passes true.
ReaderError reader_error(std::string code, std::string message, bool fallback = false) {
  return ReaderError{std::move(message), std::move(code), fallback};
}

ReaderError invalid_url() {
  return reader_error("web_http_url_invalid", "Only public http(s) URLs can be read.");
}

// Space and tab pass as well as the printable characters; other control characters, DEL and bytes
// above 126 do not. The cast matters because a plain char may be signed, and a high byte would
// then compare as negative.
bool is_visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return false;
  }
  return true;
}

// Rust-like normal form: lower-case scheme and host, "/" for an empty path.
std::string normalized(boost::urls::url url) {
  url.normalize_scheme();
  url.normalize_authority();
  if (url.has_authority() && url.encoded_path().empty()) url.set_path_absolute(true);
  return std::string(url.buffer());
}

// A missing key, a negative number, a fraction or a string all count as not given rather than as
// an error. Boost.JSON stores non-negative integers as either signed or unsigned, hence the two
// branches: 5 held as int64 gives 5, and -1 gives nullopt.
std::optional<std::uint64_t> option_u64(const bj::value& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  const bj::value* v = input.get_object().if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// The client's text with the URL left out.
std::string failure_reason(const hc::HttpFailure& failure, const std::string& url) {
  // The time-out is tested first, so it wins when the failure is also marked as a failed
  // connection.
  if (failure.kind == hc::HttpFailure::Kind::kTimedOut) return "the request timed out";
  if (failure.connect_failed) return "could not connect";
  std::string text = failure.message;
  // Every occurrence is cut out, searching from the start again after each erase. The url must not
  // be empty: an empty string is found at any position, and the loop would never end. fetch_page
  // passes a validated URL, which has at least a scheme and a host.
  for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url)) {
    text.erase(at, url.size());
  }
  std::string_view trimmed = trim(text);
  return trimmed.empty() ? std::string("the request failed") : std::string(trimmed);
}

// The result of the last hop: url is the address after redirects, and content_type is lower-cased,
// or empty when the site sent none that could be used.
struct FetchedPage {
  std::string url;
  std::string content_type;
  std::string body;
};

// Each pass of the loop handles one hop: check the host, pin the request to the checked addresses,
// send it, then return a page, return an error or move on to the redirect target. Nothing carries
// over between hops except current and the counter, so a redirect target gets the same checks as
// the first URL.
std::expected<FetchedPage, ReaderError> fetch_page(const std::string& start_url) {
  std::expected<std::string, ReaderError> current = validate_reader_url(start_url);
  if (!current) return std::unexpected(current.error());
  for (int redirects = 0;; ++redirects) {
    // The counter holds the redirects already followed. Values 0 to 5 each send a request, so a
    // chain may use six requests; a sixth redirect makes it 6 and ends here before its target is
    // checked or contacted.
    if (redirects > kReaderRedirectLimit) {
      return std::unexpected(reader_error("web_http_redirect_invalid", "Too many redirects."));
    }
    // The parse result is used without a test because current always holds the output of
    // validate_reader_url. Copying it into a url gives this hop its own text, independent of the
    // later assignment to current.
    boost::urls::url url(*boost::urls::parse_uri(*current));
    std::uint16_t port = url.has_port() ? url.port_number() : (url.scheme() == "http" ? 80 : 443);
    std::string host(url.host());
    // This must come before the request is built, since the addresses it returns are the ones
    // pinned below. Its errors leave the fallback flag off, so a refused target is not handed to
    // the browser either.
    auto addresses = service::check_public_web_target(host, port);
    if (!addresses) {
      return std::unexpected(reader_error(addresses.error().code, addresses.error().message));
    }
    hc::HttpRequest request;
    request.method = "GET";
    request.url = *current;
    request.user_agent = std::string(kUserAgent);
    request.headers = {{"Accept", std::string(kAccept)},
                       {"Accept-Language", std::string(kAcceptLanguage)}};
    // The limit is set on each hop's request, so it does not bound a whole redirect chain: with 15
    // s, six hops may together take longer than that.
    request.timeout = std::chrono::milliseconds(reader_timeout_ms.load());
    // No proxy of any kind: the pinned addresses are where the request goes.
    request.http_proxy = "";
    request.https_proxy = "";
    // Builds "host:port:address,address", for instance "a.example:443:" followed by the checked
    // addresses. Without the pin the client would look the name up again and could connect to an
    // address that was never checked.
    std::string pinned = host + ":" + std::to_string(port) + ":";
    std::string pin_host = host;
    for (std::size_t i = 0; i < addresses->size(); ++i) {
      if (i > 0) pinned += ",";
      const std::string& a = (*addresses)[i];
      // An IPv6 address contains colons itself, so it is bracketed to keep it apart from the
      // colons that separate the fields.
      pinned += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    // A host in brackets is an IPv6 literal; there is no name to look up, so no pin is set.
    if (!pin_host.empty() && pin_host.front() != '[') request.resolve = {pinned};

    hc::HttpExchange exchange(request);
    // Failures to get a response are flagged for the browser.
    if (hc::HttpResult<void> started = exchange.start(); !started) {
      return std::unexpected(reader_error(
          "web_http_failed",
          "The page could not be fetched: " + failure_reason(started.error(), *current) + ".",
          true));
    }
    const long status = exchange.status();
    // The whole 3xx range is taken as a redirect, so any such status without a usable Location
    // header ends in an error.
    if (status >= 300 && status <= 399) {
      std::optional<std::string_view> location = exchange.header("location");
      if (!location || location->empty() || !is_visible_ascii(*location)) {
        return std::unexpected(
            reader_error("web_http_redirect_invalid", "Redirect without a location."));
      }
      auto ref = boost::urls::parse_uri_reference(*location);
      boost::urls::url next;
      if (!ref || !boost::urls::resolve(url, *ref, next)) {
        return std::unexpected(
            reader_error("web_http_redirect_invalid", "Redirect to an invalid URL."));
      }
      // The target is validated and normalised again, so a redirect to another scheme or to a URL
      // with a user name ends with web_http_url_invalid. The host check follows on the next pass.
      current = validate_reader_url(next.buffer());
      if (!current) return std::unexpected(current.error());
      continue;
    }
    if (status < 200 || status > 299) {
      // These four statuses can mean that the site turned down this client or is holding it off,
      // so a browser may still succeed. Others, such as 404 or 500, are final.
      const bool fallback = status == 401 || status == 403 || status == 429 || status == 503;
      return std::unexpected(reader_error(
          "web_http_status", "The site answered HTTP " + std::to_string(status) + ".", fallback));
    }
    // A missing header, or one with unusual bytes, leaves this empty, and is_readable_content_type
    // accepts an empty type.
    std::string content_type;
    if (std::optional<std::string_view> ct = exchange.header("content-type");
        ct && is_visible_ascii(*ct)) {
      content_type = ascii_lowercase(*ct);
    }
    if (!is_readable_content_type(content_type)) {
      return std::unexpected(reader_error("web_http_unsupported_content",
                                          "The URL returns " + content_type +
                                              " rather than a web page; download it with a "
                                              "command instead."));
    }
    std::string body;
    // Reading stops at the cap without an error, and the rest of the response is left unread. A
    // failure part way drops what was already collected.
    while (body.size() < kReaderBodyLimit) {
      hc::HttpResult<std::optional<std::string>> piece = exchange.read_some();
      if (!piece) {
        return std::unexpected(
            reader_error("web_http_failed", failure_reason(piece.error(), *current), true));
      }
      if (!*piece) break;
      // Takes only what still fits: with 8 bytes left under the cap, a 20-byte piece adds its
      // first 8.
      body.append(**piece, 0, kReaderBodyLimit - body.size());
    }
    // The cap counts raw bytes and may cut a multi-byte character in two, so the conversion has to
    // come after the loop.
    return FetchedPage{*current, std::move(content_type), utf8_lossy(body)};
  }
}

service::ExecutorOutcome reader_failure(std::string text) {
  return std::unexpected(service::ExecutorFailure{std::move(text)});
}

}  // namespace

// Works on the text alone and looks up no names; whether the host is public is decided in
// fetch_page. The URL must have a scheme, so "a.example/page" is refused, as are an empty host and
// any user name or password.
std::expected<std::string, ReaderError> validate_reader_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(trim(text));
  if (!parsed) return std::unexpected(invalid_url());
  boost::urls::url url(*parsed);
  const std::string scheme = ascii_lowercase(url.scheme());
  if ((scheme != "http" && scheme != "https") || !url.has_authority() || url.host().empty() ||
      url.has_userinfo()) {
    return std::unexpected(invalid_url());
  }
  return normalized(std::move(url));
}

// "text/" must open the value, while the other types may stand anywhere in it, so parameters such
// as a charset do no harm. "application/ld+json" does not match, because the text
// "application/json" must appear whole.
bool is_readable_content_type(std::string_view content_type) {
  const std::string ct = ascii_lowercase(content_type);
  return ct.empty() || ct.starts_with("text/") || ct.find("xhtml") != std::string::npos ||
         ct.find("application/xml") != std::string::npos ||
         ct.find("application/json") != std::string::npos;
}

void set_reader_timeout_for_testing(std::chrono::milliseconds timeout) {
  reader_timeout_ms.store(timeout.count());
}

// Fetches and extracts first. On an error the browser is tried only if the error is flagged and a
// fallback was given; its success is returned unchanged, and its failure is added to the reader's
// own message.
service::ExecutorOutcome read_public_page(const records::ResolvedConnectionRoute& route,
                                          const std::string& url, const bj::value& input,
                                          const HeadlessFallback& headless) {
  const std::optional<std::uint64_t> offset = option_u64(input, "offset");
  const std::optional<std::uint64_t> max_chars = option_u64(input, "maxChars");
  bool body_as_json = false;
  if (input.is_object()) {
    const bj::value* v = input.get_object().if_contains("bodyAsJson");
    body_as_json = v != nullptr && v->is_bool() && v->get_bool();
  }

  // The lambda joins both stages into one result, so an extraction error, such as a page with
  // almost no text, takes the same fallback path as a fetch error.
  std::expected<ReaderPage, ReaderError> page = [&]() -> std::expected<ReaderPage, ReaderError> {
    std::expected<FetchedPage, ReaderError> fetched = fetch_page(url);
    if (!fetched) return std::unexpected(fetched.error());
    return extract_page_text(fetched->url, fetched->content_type, fetched->body, offset, max_chars);
  }();
  if (!page) {
    const ReaderError& e = page.error();
    const std::string head = e.code + ": " + e.message;
    if (!e.browser_fallback || !headless) return reader_failure(head);
    service::ExecutorOutcome browser = headless(route, input);
    if (browser) return browser;
    const std::string& f = browser.error().message;
    // The missing component is recognised by its code inside the message text, so a change to
    // either code must be made here too.
    const bool playwright =
        f.find("browser_headless_playwright_package_missing") != std::string::npos;
    if (playwright || f.find("browser_headless_chromium_missing") != std::string::npos) {
      return reader_failure(
          head + " Reading it needs Nuvra's browser component, which is not installed (" +
          (playwright ? "browser_headless_playwright_package_missing"
                      : "browser_headless_chromium_missing") +
          ").");
    }
    return reader_failure(head + " The browser could not read it either: " + f);
  }

  bj::value json = page->json ? *page->json : bj::value(nullptr);
  // Content that was parsed as JSON is kept as it is. Only otherwise does bodyAsJson wrap the text
  // as {"data": content}; without the option the field is null.
  if (body_as_json && !page->json) json = bj::object{{"data", page->content}};
  const std::string message = "Read " + page->url + " over HTTP.";
  // contentLength counts the characters in this part and contentTotalChars those of the page. When
  // the text is truncated, nextOffset is the value to pass as offset for the next part; otherwise
  // it is null.
  bj::object observation{
      {"url", page->url},
      {"title", page->title.value_or(page->url)},
      {"status", "observed"},
      {"summary", std::string(truncate_chars(page->content, 280))},
      {"elements", bj::array{}},
      {"content", page->content},
      {"contentOffset", page->offset},
      {"contentLength", char_count(page->content)},
      {"contentTotalChars", page->total_chars},
      {"contentTruncated", page->truncated},
      {"nextOffset", page->truncated ? bj::value(page->next_offset) : bj::value(nullptr)},
      {"json", std::move(json)},
      {"media", page_media_json(page->media)}};
  service::ConnectorActionResult result;
  result.capability_id = route.capability_id;
  result.route = route;
  result.status = "completed";
  result.message = message;
  // requestedUrl holds the page's own URL, so after redirects it is the final address and not the
  // one the caller passed.
  result.output_json = bj::object{{"capabilityId", route.capability_id},
                                  {"providerId", kHttpReaderProviderId},
                                  {"status", "completed"},
                                  {"message", message},
                                  {"requestedUrl", page->url},
                                  {"observation", std::move(observation)},
                                  {"steps", bj::array{}}};
  result.detail_json = bj::object{{"adapterId", "browser_automation"},
                                  {"providerId", kHttpReaderProviderId},
                                  {"connectionId", route.instance.id},
                                  {"capability", route.capability_id},
                                  {"permissionDecision", "granted-by-connection-route"},
                                  {"publicAddressesOnly", true},
                                  {"loginState", "not-available"},
                                  {"javascript", false},
                                  {"rawDomIncluded", false},
                                  {"fallbackProvider", "nuvra-headless"}};
  return result;
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
