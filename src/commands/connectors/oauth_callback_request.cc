// Reading, parsing and answering one OAuth callback request.
#include "commands/connectors/oauth_callback_request.h"

#include <vector>

#include <fmt/core.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "utils/text.h"

namespace nuvra::commands::connectors {
namespace {

// The first offset at which `text` is not valid UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // next_utf8_scalar moves `i` past what it decoded, so `at` keeps the start of the sequence: it
    // is both the offset to report and the place to compare with the three real bytes.
    const std::size_t at = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (c == 0xFFFD) {
      // A real U+FFFD is three valid bytes; anything else that decoded to it was invalid.
      if (i - at != 3 || text.substr(at, 3) != "\xEF\xBF\xBD") return at;
    }
  }
  return std::string_view::npos;
}

// Fills one template for both pages. `title` and `message` are escaped here because they can carry
// text from the provider; `heading` and the three colours go in as they are, so callers must pass
// only fixed text for them. The doubled braces are literal CSS braces to fmt, and the arguments
// follow the order of the placeholders, not that of the parameters.
std::string page(std::string_view title, std::string_view heading, std::string_view background,
                 std::string_view border, std::string_view color, std::string_view message) {
  return fmt::format(
      "<!doctype html><html><head><meta "
      "charset=\"utf-8\"><title>{}</"
      "title><style>body{{font-family:system-ui;background:{};display:flex;align-items:"
      "center;justify-content:center;height:100vh;margin:0}}.card{{background:white;border:1px "
      "solid {};border-radius:16px;padding:28px;max-width:520px;box-shadow:0 8px 24px "
      "rgba(15,23,42,.08)}}h1{{margin:0 0 10px;color:{};font-size:22px}}p{{margin:0;color:#475569;"
      "line-height:1.6}}</style></head><body><div class=\"card\"><h1>{}</h1><p>{}</p></div></body>"
      "</html>",
      escape_oauth_page_text(title), background, border, color, heading,
      escape_oauth_page_text(message));
}

// The digit's value 0 to 15, or -1 for anything else, so that callers test for a hex digit with
// `>= 0`.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The form-decoded bytes read as UTF-8 with replacement.
std::string form_decode_text(std::string_view text) { return utf8_lossy(form_decode(text)); }

}  // namespace

Result<std::string> read_oauth_callback_request(const CallbackReadFn& read) {
  std::vector<char> buffer(kOAuthCallbackRequestLimit, '\0');
  std::size_t count = 0;
  while (count < buffer.size()) {
    // The reader is offered only the room that is left, so the total cannot pass the limit; a full
    // buffer ends the loop without an error.
    Result<std::size_t> n = read(buffer.data() + count, buffer.size() - count);
    if (!n) return fail("读取 OAuth callback 请求失败: {}", n.error());
    // The end of the stream is no error here. A client that sent nothing yields an empty string,
    // which the parser then refuses.
    if (*n == 0) break;
    // Clamped so that a reader reporting more than it was offered cannot push `count` past the
    // buffer.
    count += std::min(*n, buffer.size() - count);
    // The search covers everything read so far, not just the newest piece, because the blank line
    // may be split: one read can end in CR LF and the next begin with CR LF.
    if (count >= 4 &&
        std::string_view(buffer.data(), count).find("\r\n\r\n") != std::string_view::npos) {
      break;
    }
  }
  const std::string_view bytes(buffer.data(), count);
  if (const std::size_t bad = first_invalid_utf8(bytes); bad != std::string_view::npos) {
    return fail(
        "OAuth callback 请求不是有效 UTF-8: invalid utf-8 sequence of 1 bytes from index {}", bad);
  }
  return std::string(bytes);
}

Result<OAuthCallbackQuery> parse_oauth_callback_request(std::string_view request,
                                                        std::string_view path) {
  if (request.empty()) return fail("OAuth callback 请求为空");
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The method, then the target: pieces between Unicode white space.
  std::vector<std::string_view> pieces;
  // `start` is where the current piece begins. For "GET  /x HTTP/1.1" the space at 3 ends "GET",
  // the space at 4 adds nothing because `at > start` fails, and the space at 7 ends "/x", which
  // stops the loop before the version.
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < line.size() && pieces.size() < 2) {
    const std::size_t at = i;
    if (is_unicode_white_space(next_utf8_scalar(line, i))) {
      if (at > start) pieces.push_back(line.substr(start, at - start));
      start = i;
    }
  }
  // A target that ends the line has no white space after it to close it: "GET /x" gets its second
  // piece here.
  if (pieces.size() < 2 && start < line.size()) pieces.push_back(line.substr(start));
  if (pieces.size() < 2) return fail("OAuth callback 请求缺少路径");
  // Bytes a browser would have escaped are escaped first, as a URL parser of the web does.
  std::string joined = "http://localhost";
  const std::string_view target = pieces[1];
  for (std::size_t i = 0; i < target.size(); ++i) {
    // Unsigned, since a plain char may be negative and would then fail the `>= 0x80` test.
    const auto c = static_cast<unsigned char>(target[i]);
    // A percent sign stays only when two hex digits follow it. "%zz" is sent on as "%25zz", which
    // the form decoding later turns back into "%zz" instead of failing the request.
    const bool bad_escape = c == '%' && !(i + 2 < target.size() && hex_value(target[i + 1]) >= 0 &&
                                          hex_value(target[i + 2]) >= 0);
    if (bad_escape || c >= 0x80 || c < 0x21 ||
        std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      joined += fmt::format("%{:02X}", c);
    } else {
      joined += static_cast<char>(c);
    }
  }
  // The parsed view refers to the characters of `joined`, which therefore must stay alive and
  // unchanged until the query has been decoded.
  auto parsed = boost::urls::parse_uri(joined);
  if (!parsed) return fail("解析 OAuth callback URL 失败: {}", parsed.error().message());
  // Normalizing needs an owning copy. It resolves dot segments, so "/a/../connections/x" is
  // compared as "/connections/x"; the query is still taken from the untouched `parsed`.
  boost::urls::url url(*parsed);
  url.normalize_path();
  const std::string actual(url.encoded_path());
  // The whole path must match: a longer path with the right beginning is refused too.
  if (actual != path) return fail("OAuth callback 路径错误: {}", actual);
  if (!parsed->has_query()) return OAuthCallbackQuery{};
  return decode_oauth_callback_query(parsed->encoded_query());
}

OAuthCallbackQuery decode_oauth_callback_query(std::string_view encoded) {
  OAuthCallbackQuery query;
  std::size_t from = 0;
  // Each pass steps over one ampersand, and the last one sets `from` to size + 1, which ends the
  // loop. Empty pieces, as in "a=1&&b=2" or after a trailing ampersand, add nothing.
  while (from <= encoded.size()) {
    std::size_t end = encoded.find('&', from);
    if (end == std::string_view::npos) end = encoded.size();
    const std::string_view pair = encoded.substr(from, end - from);
    if (!pair.empty()) {
      // Only the first equals sign splits, so "a=b=c" is "a" with "b=c". Splitting comes before
      // decoding, so an escaped "%3D" or "%26" stays part of its name or value.
      const std::size_t eq = pair.find('=');
      std::string name = form_decode_text(pair.substr(0, eq));
      std::string value =
          eq == std::string_view::npos ? std::string() : form_decode_text(pair.substr(eq + 1));
      // Copied into `pairs` first, because the next line moves both strings away.
      query.pairs.emplace_back(name, value);
      query.insert_or_assign(std::move(name), std::move(value));
    }
    from = end + 1;
  }
  return query;
}

std::string escape_oauth_page_text(std::string_view text) { return escape_html(text); }

std::string render_oauth_success_page(std::string_view message, std::string_view title) {
  return page(title, "Connected", "#f7faf7", "#dcfce7", "#166534", message);
}

std::string render_oauth_failure_page(std::string_view message, std::string_view title) {
  return page(title, "Connection failed", "#fff7f7", "#fecaca", "#b91c1c", message);
}

std::string oauth_callback_response(std::string_view status_line, std::string_view page_text) {
  // The length is the byte count of the page, which is what Content-Length means; text outside
  // ASCII takes more bytes than characters.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status_line, page_text.size(), page_text);
}

std::string managed_oauth_claim_message(std::string_view claim_error) {
  // The claim's error is sorted by its wording, so a change to the "已过期" or "expired" text moves
  // such claims to the general message below. The claim's own text is not passed on.
  if (claim_error.find("已过期") != std::string_view::npos ||
      claim_error.find("expired") != std::string_view::npos) {
    return "Authorization session expired. Start connecting again.";
  }
  return "Authorization session was already used or is no longer available.";
}

}  // namespace nuvra::commands::connectors
