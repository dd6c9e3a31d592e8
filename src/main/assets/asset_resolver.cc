// Serving a request from the embedded table: key building, fallbacks, the page policy with
// fresh nonces and hashes, and content types.
#include "main/assets/asset_resolver.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "utils/text.h"

namespace nuvra::assets {
namespace {

// Turns a request path into an embedded file with its content type and, for HTML, a content
// security policy made for that response. The path is decoded and tried as up to four candidates,
// each normalised to a table key, until one decodes. In an HTML body the script and style
// placeholders are replaced by fresh nonces, and the same nonces are then written into the policy
// beside the page's hashes. Body and policy must therefore come from one resolve call. When no
// policy is configured, HTML goes out unchanged.
constexpr std::string_view kScriptDirective = "script-src";
constexpr std::string_view kStyleDirective = "style-src";
constexpr std::string_view kSelf = "'self'";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Digits map to 0 to 15, so a negative result marks a character that is not hexadecimal;
  // percent_decode tests for it before it combines two digits.
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test comes first so that neither digit is read past the end. "%41" becomes "A",
    // while "%4" and "%zz" stay as written.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Skips both digits, so decoded output is not scanned again: "%2541" gives "%41" and not
      // "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_policy_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Splits on runs of whitespace and yields no empty tokens. The results are views into the
// argument, whose text must outlive them.
std::vector<std::string_view> split_sources(std::string_view directive) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < directive.size()) {
    while (i < directive.size() && is_policy_space(directive[i])) ++i;
    std::size_t start = i;
    while (i < directive.size() && !is_policy_space(directive[i])) ++i;
    if (i > start) tokens.push_back(directive.substr(start, i - start));
  }
  return tokens;
}

bool same_ascii_ci(std::string_view a, std::string_view b) {
  return ascii_lowercase(a) == ascii_lowercase(b);
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Appends 'self' if it is missing, then the nonces, the page's hashes and the global hashes,
// taking only hashes of the given kind. With nonce 7 and one matching hash, an empty directive
// becomes 'self' 'nonce-7' and that hash.
void add_sources(Directive& directive, std::span<const std::uint64_t> nonces,
                 std::span<const HashSource> page, std::span<const HashSource> global,
                 HashKind kind) {
  bool any_hash = false;
  for (auto hashes : {page, global}) {
    any_hash = any_hash || std::any_of(hashes.begin(), hashes.end(),
                                       [&](const HashSource& h) { return h.kind == kind; });
  }
  // With nothing to add, the directive must stay untouched: browsers ignore 'unsafe-inline' once a
  // nonce or hash is present, and an added 'self' would widen the list for no reason.
  if (nonces.empty() && !any_hash) return;
  bool has_self = std::any_of(directive.sources.begin(), directive.sources.end(),
                              [](const std::string& s) { return same_ascii_ci(s, kSelf); });
  if (!has_self) directive.sources.emplace_back(kSelf);
  for (std::uint64_t nonce : nonces) directive.sources.push_back(fmt::format("'nonce-{}'", nonce));
  for (auto hashes : {page, global}) {
    for (const HashSource& hash : hashes) {
      if (hash.kind == kind) directive.sources.emplace_back(hash.source);
    }
  }
}

// Replaces each occurrence of `placeholder` with its own fresh nonce.
Result<std::vector<std::uint8_t>> replace_placeholders(std::vector<std::uint8_t> body,
                                                       std::string_view placeholder,
                                                       const NonceSource& nonces,
                                                       std::vector<std::uint64_t>& used) {
  // A view into body, which is only read from here on; the result is built in a separate buffer so
  // the found positions stay valid.
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  std::size_t at = text.find(placeholder);
  if (at == std::string_view::npos) return body;
  std::vector<std::uint8_t> out;
  out.reserve(body.size());
  std::size_t copied = 0;
  // copied marks the end of the input already handled. For the body "aXbX", the placeholder "X"
  // and nonces 7 and 42, it goes from 0 to 2 to 4 and the output is "a7b42". The placeholder must
  // not be empty, or the search would stop moving forward.
  for (; at != std::string_view::npos; at = text.find(placeholder, copied)) {
    std::uint64_t nonce = 0;
    NUVRA_TRY_ASSIGN(nonce, nonces());
    // Recorded in order of use, so that the policy can list exactly the nonces that stand in the
    // body.
    used.push_back(nonce);
    std::string digits = fmt::format("{}", nonce);
    out.insert(out.end(), body.begin() + copied, body.begin() + at);
    out.insert(out.end(), digits.begin(), digits.end());
    copied = at + placeholder.size();
  }
  out.insert(out.end(), body.begin() + copied, body.end());
  return out;
}

bool starts_with_bytes(std::span<const std::uint8_t> content, std::size_t at,
                       std::string_view magic) {
  // Content too short to hold the magic at this offset does not match, which keeps the comparison
  // below inside the span.
  if (content.size() < at + magic.size()) return false;
  // char may be signed, so the magic's bytes are cast before comparing; otherwise a byte such as
  // 0x89 would not equal its unsigned counterpart.
  return std::equal(magic.begin(), magic.end(), content.begin() + at,
                    [](char m, std::uint8_t c) { return static_cast<std::uint8_t>(m) == c; });
}

// Tries binary signatures first, then markup at the start, then whether the sample reads as text.
// Whatever passes none of these is reported as plain bytes.
std::string sniff_mime_type(std::span<const std::uint8_t> content) {
  using namespace std::string_view_literals;
  struct Magic {
    std::size_t offset;
    std::string_view bytes;
    std::string_view mime;
  };
  // The sv suffix keeps the full length of signatures that contain NUL bytes, such as "\0asm";
  // built from a plain C string they would end at the first NUL.
  static constexpr std::array kMagic = {
      Magic{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
      Magic{0, "\xff\xd8\xff"sv, "image/jpeg"},
      Magic{0, "GIF87a"sv, "image/gif"},
      Magic{0, "GIF89a"sv, "image/gif"},
      Magic{8, "WEBP"sv, "image/webp"},
      Magic{0, "%PDF-"sv, "application/pdf"},
      Magic{0, "\0asm"sv, "application/wasm"},
      Magic{0, "wOF2"sv, "font/woff2"},
      Magic{0, "wOFF"sv, "font/woff"},
      Magic{0, "\0\1\0\0"sv, "font/ttf"},
      Magic{0, "OTTO"sv, "font/otf"},
      Magic{4, "ftyp"sv, "video/mp4"},
      Magic{0, "\x1a\x45\xdf\xa3"sv, "video/webm"},
      Magic{0, "PK\x03\x04"sv, "application/zip"},
      Magic{0, "\x1f\x8b"sv, "application/gzip"},
  };
  for (const Magic& magic : kMagic) {
    // The "WEBP" tag sits inside a RIFF container, which other formats share, so both marks are
    // required. The offset alone selects this check: a further entry at offset 8 would be held to
    // RIFF as well.
    if (magic.offset == 8 && !starts_with_bytes(content, 0, "RIFF")) continue;
    if (starts_with_bytes(content, magic.offset, magic.bytes)) return std::string(magic.mime);
  }
  std::size_t head_size = std::min<std::size_t>(content.size(), 512);
  std::string_view head(reinterpret_cast<const char*>(content.data()), head_size);
  std::string lowered = ascii_lowercase(head.substr(0, 64));
  // A view into lowered, so trimming leading whitespace copies nothing; lowered must stay alive
  // until the markup checks are done.
  std::string_view start = lowered;
  while (!start.empty() && is_policy_space(start.front())) start.remove_prefix(1);
  if (start.starts_with("<!doctype html") || start.starts_with("<html")) return "text/html";
  if (start.starts_with("<svg")) return "image/svg+xml";
  if (start.starts_with("<?xml")) return "application/xml";
  // Control bytes other than tab, line feed, carriage return and form feed rule out text. Bytes of
  // 0x80 and above pass here and are judged by the UTF-8 check below.
  bool text = std::none_of(head.begin(), head.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f';
  });
  // A multi-byte character cut at the end of the sample is still text.
  std::string_view sample = head;
  // Only a cut sample needs trimming. If the three bytes E2 82 AC are cut after the second, the
  // loop removes 82 and the step after it removes E2. A complete multi-byte character at the end
  // is removed too, which does no harm as the sample serves only the check.
  if (head_size < content.size()) {
    while (!sample.empty() && (static_cast<unsigned char>(sample.back()) & 0xc0) == 0x80) {
      sample.remove_suffix(1);
    }
    if (!sample.empty() && static_cast<unsigned char>(sample.back()) >= 0xc0) {
      sample.remove_suffix(1);
    }
  }
  if (text && is_valid_utf8(sample)) return "text/plain";
  return "application/octet-stream";
}

// Looks at the last path segment alone, so a dot in a folder name does not count. "a.tar.gz" gives
// "gz"; ".profile" and "name" give nothing.
std::string_view extension_of(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

Result<std::uint64_t> random_nonce() {
  std::uint64_t value = 0;
  // RAND_bytes reports success as 1 and nothing else. Any other result must fail the call, since
  // value would still be the predictable zero.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    return fail("random source failed");
  }
  return value;
}

std::string request_asset_path(std::string_view request_path) {
  // Removed before decoding, so only a literal slash at the end is dropped, not an encoded one.
  // "/docs/" ends up as "docs", and "/" becomes empty and selects the entry page.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  // Decoding comes before the UTF-8 repair because percent sequences can produce bytes that are
  // not valid UTF-8.
  std::string path = utf8_lossy(percent_decode(request_path));
  if (path.empty()) return std::string(kEntryPage);
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

// Rebuilds the path with one slash before each segment, treating backslashes as separators and
// skipping empty segments. "a//b\c" becomes "/a/b/c", and an empty path gives "/". Segments are
// copied as they are, so "." and ".." have no special meaning.
std::string asset_key(std::string_view path) {
  std::string key = "/";
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) {
      key.append(path.substr(i, end - i));
      key += '/';
    }
    i = end + 1;
  }
  // Each segment was followed by a slash, so the last one is surplus; a key that is only "/" keeps
  // it.
  if (key.size() > 1) key.pop_back();
  return key;
}

std::string mime_type_for(std::string_view path, std::span<const std::uint8_t> content) {
  struct Known {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr std::array kKnown = {
      Known{"html", "text/html"},        Known{"htm", "text/html"},
      Known{"js", "text/javascript"},    Known{"mjs", "text/javascript"},
      Known{"css", "text/css"},          Known{"json", "application/json"},
      Known{"map", "application/json"},  Known{"txt", "text/plain"},
      Known{"md", "text/markdown"},      Known{"csv", "text/csv"},
      Known{"xml", "application/xml"},   Known{"svg", "image/svg+xml"},
      Known{"png", "image/png"},         Known{"jpg", "image/jpeg"},
      Known{"jpeg", "image/jpeg"},       Known{"gif", "image/gif"},
      Known{"webp", "image/webp"},       Known{"avif", "image/avif"},
      Known{"ico", "image/x-icon"},      Known{"woff2", "font/woff2"},
      Known{"woff", "font/woff"},        Known{"ttf", "font/ttf"},
      Known{"otf", "font/otf"},          Known{"mp4", "video/mp4"},
      Known{"webm", "video/webm"},       Known{"mp3", "audio/mpeg"},
      Known{"wav", "audio/wav"},         Known{"ogg", "audio/ogg"},
      Known{"wasm", "application/wasm"}, Known{"pdf", "application/pdf"},
      Known{"zip", "application/zip"},
  };
  // The table holds lower-case extensions, so "LOGO.PNG" is found as "png". A known extension
  // decides without a look at the content, which is examined only for unknown or absent
  // extensions.
  std::string extension = ascii_lowercase(extension_of(path));
  for (const Known& known : kKnown) {
    if (known.extension == extension) return std::string(known.mime);
  }
  return sniff_mime_type(content);
}

// Parses the configured policy into directives, extends the script and style ones, and joins them
// again. With the policy "default-src 'self';; style-src 'unsafe-inline'", script nonce 7 and no
// hashes, the result is "default-src 'self'; style-src 'unsafe-inline'; script-src 'self'
// 'nonce-7'". Empty pieces vanish and whitespace is evened out.
std::string rewrite_policy(const PolicyConfig& config, std::span<const std::uint64_t> script_nonces,
                           std::span<const std::uint64_t> style_nonces, const PageHashes& hashes) {
  std::vector<Directive> directives;
  std::string_view rest = config.policy;
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::vector<std::string_view> tokens = split_sources(piece);
    if (tokens.empty()) continue;
    Directive directive{std::string(tokens.front()), {}};
    for (std::size_t i = 1; i < tokens.size(); ++i) directive.sources.emplace_back(tokens[i]);
    directives.push_back(std::move(directive));
  }

  auto frozen = [&](std::string_view name) {
    return std::any_of(config.frozen_directives.begin(), config.frozen_directives.end(),
                       [&](const std::string& f) { return same_ascii_ci(f, name); });
  };
  auto rewrite = [&](std::string_view name, std::span<const std::uint64_t> nonces, HashKind kind) {
    // A frozen directive gets no nonces or hashes, and is not added when the policy lacks it.
    if (frozen(name)) return;
    // Only the first directive of a name counts in a policy; a later one stays as written.
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return same_ascii_ci(d.name, name); });
    Directive added{std::string(name), {}};
    // The sources go either into the existing directive or into a spare one, which joins the list
    // only if it received any. An empty script-src would otherwise forbid all scripts.
    Directive& target = it == directives.end() ? added : *it;
    add_sources(target, nonces, hashes.page, hashes.global, kind);
    if (it == directives.end() && !added.sources.empty()) directives.push_back(std::move(added));
  };
  rewrite(kScriptDirective, script_nonces, HashKind::kScript);
  rewrite(kStyleDirective, style_nonces, HashKind::kStyle);

  std::string out;
  for (const Directive& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const std::string& source : directive.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

AssetResolver::AssetResolver(AssetProvider provider, PolicyConfig config, NonceSource nonces)
    : provider_(provider), config_(std::move(config)), nonces_(std::move(nonces)) {}

// For "docs" the keys tried are "/docs", "/docs.html" and "/docs/index.html", then the entry page.
// An unknown path is thus answered with the entry page, and the call fails as not found only when
// that is unavailable too.
Result<AssetResponse> AssetResolver::resolve(std::string_view request_path) const {
  std::string path = request_asset_path(request_path);
  std::string candidates[] = {path, path + ".html", path + "/index.html", std::string(kEntryPage)};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    const std::string& candidate = candidates[i];
    std::string key = asset_key(candidate);
    // An entry that exists but does not decode also comes back empty, so it leads on to the next
    // candidate.
    std::optional<std::vector<std::uint8_t>> body = provider_.get(key);
    if (!body) {
      if (i + 1 < std::size(candidates)) {
        spdlog::debug("asset `{}` not found; falling back to `{}`", candidate, candidates[i + 1]);
      } else {
        spdlog::debug("asset `{}` not found", candidate);
      }
      continue;
    }

    AssetResponse response;
    // Judged by the candidate that matched and not by the requested path, so "settings" served
    // from "settings.html" is typed as HTML. It must run before the body is moved away below.
    response.mime_type = mime_type_for(candidate, *body);
    if (candidate.ends_with(".html") && !config_.policy.empty()) {
      std::vector<std::uint64_t> script_nonces;
      std::vector<std::uint64_t> style_nonces;
      auto with_scripts =
          replace_placeholders(std::move(*body), kScriptNoncePlaceholder, nonces_, script_nonces);
      // A failed nonce ends the request instead of trying the next candidate: the page exists, and
      // serving it with placeholders left in would give its scripts no usable nonce.
      if (!with_scripts) {
        spdlog::error("asset `{}` not served: {}", key, with_scripts.error().text());
        return fail(std::move(with_scripts).error());
      }
      // Works on the output of the script pass, so the final body holds both sets of nonces, while
      // the two lists stay apart for their own directives.
      auto with_styles = replace_placeholders(std::move(*with_scripts), kStyleNoncePlaceholder,
                                              nonces_, style_nonces);
      if (!with_styles) {
        spdlog::error("asset `{}` not served: {}", key, with_styles.error().text());
        return fail(std::move(with_styles).error());
      }
      response.body = std::move(*with_styles);
      response.policy =
          rewrite_policy(config_, script_nonces, style_nonces, provider_.page_hashes(key));
    } else {
      response.body = std::move(*body);
    }
    // Moved last, since the error logs and the page hash lookup above still read the key.
    response.key = std::move(key);
    return response;
  }
  spdlog::error("asset not found: {}", path);
  return fail("asset not found: {}", path);
}

}  // namespace nuvra::assets
