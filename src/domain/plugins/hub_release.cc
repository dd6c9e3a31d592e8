// Hub plugin release answers and the install plan.
#include "domain/plugins/hub_release.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "utils/hash.h"
#include "utils/product_version.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// The body and descriptor limits count bytes and are inclusive: a body of 98304 bytes passes the
// size test and 98305 is refused. The artifact limit is 10 MiB, and the projection limit is
// entries per list.
constexpr std::size_t kBodyLimit = 98304;
constexpr std::size_t kDescriptorLimit = 65536;
constexpr std::uint64_t kArtifactLimit = 10485760;
constexpr std::size_t kProjectionLimit = 32;

std::unexpected<Error> code(std::string_view c) { return std::unexpected(Error(std::string(c))); }

bool check_hub_identifier(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Lengths are counted in UTF-16 units, not bytes. Text that cannot be converted counts as 0, like
// empty text, so the callers that ask for at least one unit refuse both.
std::size_t utf16_units(std::string_view text) {
  auto units = utf8_to_utf16(text);
  return units ? units->size() : 0;
}

bool check_projection_list(const std::vector<std::string>& items) {
  return items.size() <= kProjectionLimit &&
         std::all_of(items.begin(), items.end(),
                     [](const std::string& t) { return check_hub_text(t); });
}

bool digits_only(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits on dots and needs each part to be 1 to 64 letters, digits or hyphens, so "a..b" and a
// trailing dot fail on the empty part. On failure `out` may already hold the earlier parts, and
// the caller has to drop it. A null `out` checks the text without storing it.
bool identifier_list(std::string_view text, std::vector<std::string>* out) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || utf16_units(part) > 64) return false;
    for (char c : part) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-')) {
        return false;
      }
    }
    if (out != nullptr) out->emplace_back(part);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Refuses a leading zero, so "0" reads and "01" does not, and refuses a number too large for 64
// bits instead of wrapping it.
std::optional<std::uint64_t> numeric_part(std::string_view t) {
  if (t.size() > 64 || !digits_only(t) || (t.size() > 1 && t[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

bool public_ipv4(const std::array<unsigned char, 4>& a) {
  const std::uint32_t v =
      (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) | a[3];
  struct Range {
    std::uint32_t base;
    int bits;
  };
  constexpr auto ip = [](int a, int b, int c, int d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
           std::uint32_t(d);
  };
  const Range excluded[] = {
      {ip(0, 0, 0, 0), 8},       {ip(10, 0, 0, 0), 8},     {ip(100, 64, 0, 0), 10},
      {ip(127, 0, 0, 0), 8},     {ip(169, 254, 0, 0), 16}, {ip(172, 16, 0, 0), 12},
      {ip(192, 0, 0, 0), 24},    {ip(192, 0, 2, 0), 24},   {ip(192, 31, 196, 0), 24},
      {ip(192, 52, 193, 0), 24}, {ip(192, 88, 99, 0), 24}, {ip(192, 168, 0, 0), 16},
      {ip(192, 175, 48, 0), 24}, {ip(198, 18, 0, 0), 15},  {ip(198, 51, 0, 0), 16},
      {ip(203, 0, 113, 0), 24},  {ip(224, 0, 0, 0), 3},
  };
  for (const Range& r : excluded) {
    const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - r.bits);
    if ((v & mask) == (r.base & mask)) return false;
  }
  return true;
}

bool public_ipv6(const std::array<unsigned char, 16>& b) {
  // Compares whole bytes while `bits` allows and masks the last one. For {0x20} and 3 bits the
  // mask is 0xE0, so first bytes 0x20 to 0x3F match.
  const auto prefix = [&](std::initializer_list<unsigned> bytes, int bits) {
    int i = 0;
    for (unsigned byte : bytes) {
      const int take = std::min(8, bits - i * 8);
      if (take <= 0) break;
      const unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
      if ((b[i] & mask) != (byte & mask)) return false;
      ++i;
    }
    return true;
  };
  // Anything outside this block is refused at once, which covers ::1, link-local and IPv4-mapped
  // addresses without naming them.
  if (!prefix({0x20}, 3)) return false;  // 2000::/3
  return !prefix({0x20, 0x01, 0x00}, 23) && !prefix({0x20, 0x01, 0x0d, 0xb8}, 32) &&
         !prefix({0x20, 0x02}, 16) && !prefix({0x3f, 0xff}, 20);
}

// One part of a host's IPv4 form as the URL standard reads it: decimal, "0x" hexadecimal or
// "0" octal; an empty hexadecimal or octal rest is 0.
std::optional<std::uint64_t> ipv4_number(std::string_view t) {
  if (t.empty()) return std::nullopt;
  int radix = 10;
  if (t.size() >= 2 && (t.starts_with("0x") || t.starts_with("0X"))) {
    radix = 16;
    t.remove_prefix(2);
  } else if (t.size() >= 2 && t[0] == '0') {
    radix = 8;
    t.remove_prefix(1);
  }
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, radix);
  // from_chars sets `end` past all the digits even when the value overflows, so this test catches
  // foreign characters first: "08" stops at the 8 in octal and is no number.
  if (end != t.data() + t.size()) return std::nullopt;
  // Too large for 64 bits is too large for an address too.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// A host name whose last label is a number is an IPv4 address to the URL standard ("127.1",
// "0x7f000001", "2130706433." all name the loopback): its bytes, or none for a host that is
// no address; `failed` when it ends in a number but is no valid address.
std::optional<std::array<unsigned char, 4>> host_as_ipv4(std::string_view host, bool& failed) {
  failed = false;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return std::nullopt;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // digits_only keeps a last label such as "09" here: it is no octal number, yet it must end as a
  // failed address and not pass as a name.
  if (!digits_only(last) && !ipv4_number(last)) return std::nullopt;
  // Set ahead of the checks so that the early returns below report a bad address; cleared once the
  // address is known to fit.
  failed = true;
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the others leave. "127.1" has two numbers, so the last may use
  // 8 * (5 - 2) = 24 bits, and 127 << 24 plus 1 is 127.0.0.1.
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - numbers.size());
  if (last_bits < 64 && numbers.back() >= (std::uint64_t(1) << last_bits)) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  failed = false;
  return std::array<unsigned char, 4>{
      static_cast<unsigned char>(address >> 24), static_cast<unsigned char>(address >> 16),
      static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address)};
}

// Sorts object keys by byte value at each depth, so the order in which members were written does
// not reach the digest. Array order stays, so reordering a list does change it.
void canonicalize(bj::value& v) {
  if (v.is_array()) {
    for (bj::value& item : v.get_array()) canonicalize(item);
    return;
  }
  if (!v.is_object()) return;
  std::vector<std::pair<std::string, bj::value>> members;
  for (auto& kv : v.get_object()) {
    members.emplace_back(std::string(kv.key()), std::move(kv.value()));
  }
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  bj::object sorted;
  for (auto& [key, value] : members) {
    canonicalize(value);
    sorted[key] = std::move(value);
  }
  v = std::move(sorted);
}

bool is_link(std::string_view text) { return check_hub_text(text) && is_public_https_link(text); }

}  // namespace

// Reads "1.2.3-rc.1+build.7" as 1, 2, 3 and the pre-release parts "rc" and "1"; the build text is
// checked and then dropped. The build goes off first because it may hold hyphens: in "1.2.3+a-b"
// the "-" does not start a pre-release.
Result<HubVersion> parse_hub_version(std::string_view text) {
  const auto invalid = [] { return fail(std::string(kHubVersionInvalid)); };
  const std::size_t units = utf16_units(text);
  if (units == 0 || units > 256) return invalid();
  std::string_view rest = text;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    if (!identifier_list(rest.substr(plus + 1), nullptr)) return invalid();
    rest = rest.substr(0, plus);
  }
  HubVersion out;
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    if (!identifier_list(rest.substr(dash + 1), &out.pre_release)) return invalid();
    rest = rest.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> parts = {&out.major, &out.minor, &out.patch};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return invalid();
    const std::string_view part =
        rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto value = numeric_part(part);
    if (!value) return invalid();
    *parts[i] = *value;
    start = dot + 1;
  }
  return out;
}

std::strong_ordering compare_hub_versions(const HubVersion& a, const HubVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  // A release outranks its pre-releases: true is greater than false, so 1.2.3 compares greater
  // than 1.2.3-rc.1.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = digits_only(x);
    const bool yn = digits_only(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      // By value: leading zeros count for nothing.
      const std::string_view xv =
          std::string_view(x).substr(std::min(x.find_first_not_of('0'), x.size()));
      const std::string_view yv =
          std::string_view(y).substr(std::min(y.find_first_not_of('0'), y.size()));
      // Without leading zeros the longer digit string is the larger number, so 2 is below 10, and
      // long digit strings compare without overflow.
      c = xv.size() != yv.size() ? xv.size() <=> yv.size() : xv <=> yv;
    } else if (xn != yn) {
      // A part of digits ranks below any other part.
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = x <=> y;
    }
    if (c != 0) return c;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

bool check_hub_text(std::string_view text) {
  const std::size_t units = utf16_units(text);
  return units >= 1 && units <= 2048;
}

bool is_public_https_link(std::string_view text) {
  if (text.find_first_of("?#") != std::string_view::npos) return false;
  auto url = boost::urls::parse_uri(text);
  if (!url || ascii_lowercase(url->scheme()) != "https" || !url->has_authority()) return false;
  if (url->has_userinfo() && (!url->user().empty() || url->has_password())) return false;
  if (url->has_query() || url->has_fragment()) return false;
  // The authority ends at the first "/": the parser would otherwise take the leading
  // "1.2.3.4" of "1.2.3.4.5" or "8.8.8.8.internal" for the host and the rest for the path.
  if (const auto path = url->encoded_path(); !path.empty() && !path.starts_with('/')) return false;
  switch (url->host_type()) {
    case boost::urls::host_type::ipv4:
      return public_ipv4(url->host_ipv4_address().to_bytes());
    case boost::urls::host_type::ipv6:
      return public_ipv6(url->host_ipv6_address().to_bytes());
    case boost::urls::host_type::name: {
      // host() gives the name with percent escapes decoded, so "%6cocalhost" is judged as
      // "localhost".
      std::string host = ascii_lowercase(url->host());
      bool failed = false;
      // The parser files forms such as "0x7f000001" and "127.1" under names, so they are turned
      // into an address here and held to the same ranges; a name that ends in a number but gives
      // no address is refused.
      if (auto address = host_as_ipv4(host, failed)) return public_ipv4(*address);
      if (failed) return false;
      while (host.ends_with('.')) host.pop_back();
      return !host.empty() && host != "localhost" && !host.ends_with(".localhost") &&
             !host.ends_with(".local") && !host.ends_with(".internal");
    }
    default:
      return false;
  }
}

// Gives the bytes that are both hashed and signed. The signature's value is taken out because it
// cannot cover itself, while its key id stays and is covered. Erasing comes before canonicalize,
// so the member order it leaves does not matter.
std::string descriptor_canonical_bytes(const HubPluginReleaseDescriptor& descriptor) {
  bj::value v = to_json_value(descriptor);
  v.get_object()["signature"].get_object().erase("value");
  canonicalize(v);
  return bj::serialize(v);
}

// The checks run from the envelope to the signature and the first that fails decides the code, so
// moving one changes what callers see for an answer that breaks several rules.
Result<HubPluginInstallPreparation> prepare_hub_plugin_release_install(std::string_view body,
                                                                       std::string_view app_version,
                                                                       Timestamp now) {
  if (body.empty() || body.size() > kBodyLimit) return code(kHubDescriptorInvalid);
  auto response = from_json_text<HubDescriptorResponse>(body);
  if (!response) return code(kHubDescriptorInvalid);
  if (response->code != 0 || response->message != "ok") return code(kHubReleaseNotPublic);
  const HubDescriptorResponseData& data = response->data;
  const HubPluginReleaseDescriptor& d = data.descriptor;
  // An empty block object is still a block, since its presence alone is tested.
  if (data.release.status != "community_listed" || data.publisher.status != "active" ||
      data.publisher_key.status != "active" || data.publisher_key.revoked_at || data.block ||
      data.cache_control != "public, immutable") {
    return code(kHubReleaseNotPublic);
  }
  if (!check_hub_identifier(data.release.id) || !check_hub_identifier(data.release.item_id) ||
      !check_hub_identifier(data.publisher.id) || !check_hub_identifier(data.publisher.slug) ||
      !check_hub_text(data.publisher.display_name) ||
      !check_hub_identifier(data.publisher_key.id)) {
    return code(kHubDescriptorInvalid);
  }
  // The record allows the publication time to be absent; an install does not.
  if (!data.release.published_at) return code(kHubDescriptorInvalid);
  auto published = parse_rfc3339(*data.release.published_at);
  if (!published) return code(kHubDescriptorInvalid);
  if (*published > now) return code(kHubReleaseNotPublic);
  // verify_hub_publisher_key makes the same test later with its mismatch code; running it here
  // first means a key created after `now` answers kHubReleaseNotPublic.
  auto created = parse_rfc3339(data.publisher_key.created_at);
  if (!created) return code(kHubDescriptorInvalid);
  if (*created > now) return code(kHubReleaseNotPublic);

  // The size is that of the descriptor written again from its record, not of the received text.
  // The publisher's key id must equal the signature's, so the key verified below is the one the
  // signature names.
  if (to_json_text(d).size() > kDescriptorLimit ||
      d.schema_version != "nuvra.hub.plugin-release-descriptor.v1" || d.kind != "plugin_bundle" ||
      d.signature.algorithm != "ed25519" || d.publisher.key_id != d.signature.key_id ||
      d.artifact.size_bytes == 0 || d.artifact.size_bytes > kArtifactLimit ||
      !is_sha256_digest_text(d.artifact.manifest_digest) ||
      !is_sha256_digest_text(d.artifact.package_digest)) {
    return code(kHubDescriptorInvalid);
  }
  if (!check_hub_identifier(d.publisher.publisher_id) ||
      !check_hub_identifier(d.publisher.key_id) || !check_hub_identifier(d.signature.key_id) ||
      !check_hub_text(d.signature.value) || !check_hub_identifier(d.plugin.plugin_id)) {
    return code(kHubDescriptorInvalid);
  }
  NUVRA_TRY(parse_hub_version(d.plugin.version));
  if (!check_hub_text(d.plugin.display_name) || !check_hub_text(d.plugin.summary) ||
      !check_hub_text(d.plugin.license) || !check_hub_text(d.plugin.security_contact)) {
    return code(kHubDescriptorInvalid);
  }
  // The plugin's own links share the artifact link's error code.
  if (!is_link(d.plugin.source_url) || !is_link(d.plugin.issues_url) ||
      (d.plugin.security_url && !is_link(*d.plugin.security_url)) ||
      (d.plugin.support_url && !is_link(*d.plugin.support_url)) || !is_link(d.artifact.url)) {
    return code(kHubArtifactUrlInvalid);
  }
  NUVRA_TRY_LET(HubVersion application, parse_hub_version(app_version));
  NUVRA_TRY_LET(HubVersion minimum, parse_hub_version(d.compatibility.minimum_nuvra_version));
  // An empty platform list passes this test and then fails as incompatible, since no entry names
  // Windows.
  if (!check_projection_list(d.compatibility.platforms)) return code(kHubProjectionInvalid);
  const auto& platforms = d.compatibility.platforms;
  const bool windows = std::find_if(platforms.begin(), platforms.end(), [](const std::string& p) {
                         return p == "windows-x64" || p == "windows";
                       }) != platforms.end();
  // The minimum itself is enough: 2.9.30 accepts a release that asks for 2.9.30 or 2.9.30-rc.1,
  // and refuses one that asks for 2.9.31.
  if (compare_hub_versions(application, minimum) < 0 || !windows) {
    return code(kHubReleaseIncompatible);
  }
  if (!check_projection_list(d.projection.capability_ids) ||
      !check_projection_list(d.projection.connector_ids) ||
      !check_projection_list(d.projection.permission_summary) ||
      !check_projection_list(d.projection.effect_summary)) {
    return code(kHubProjectionInvalid);
  }
  const std::string canonical = descriptor_canonical_bytes(d);
  const std::string digest = "sha256:" + sha256_hex_of_bytes(canonical);
  // The answer states the digest twice, plain and as an etag in double quotes, and both must equal
  // the one computed here.
  if (digest != data.descriptor_digest || data.etag != "\"" + digest + "\"" ||
      data.package_digest != d.artifact.package_digest) {
    return code(kHubDescriptorDigestMismatch);
  }
  // The key checks answer "mismatch" alike for the publisher, the key and the release version.
  if (d.plugin.version != data.release.version) return code(kHubPublisherKeyMismatch);
  NUVRA_TRY_LET(HubPublisherVerifyingKey key,
                verify_hub_publisher_key(d.publisher, data.publisher.id, data.publisher_key, now));
  // Uses the same bytes as the digest, so what was hashed is exactly what was signed.
  NUVRA_TRY(verify_hub_descriptor_signature(key, canonical, d.signature.value));

  // Filled after all checks, from the descriptor and the answer around it. resulting_lifecycle is
  // not set here and keeps the default of its type.
  HubPluginInstallPreparation plan;
  plan.release_id = data.release.id;
  plan.plugin_id = d.plugin.plugin_id;
  plan.version = d.plugin.version;
  plan.publisher_id = data.publisher.id;
  plan.publisher_key_fingerprint = data.publisher_key.fingerprint;
  plan.source = d.artifact.url;
  plan.expected_descriptor_digest = digest;
  plan.expected_package_digest = d.artifact.package_digest;
  plan.expected_manifest_digest = d.artifact.manifest_digest;
  plan.expected_size_bytes = d.artifact.size_bytes;
  plan.capability_ids = d.projection.capability_ids;
  plan.connector_ids = d.projection.connector_ids;
  plan.permission_summary = d.projection.permission_summary;
  plan.effect_summary = d.projection.effect_summary;
  return plan;
}

// Runs the full install check with the product's own version and returns the same plan, so an
// incompatible release fails here too.
Result<HubPluginInstallPreparation> verify_hub_plugin_release_descriptor(std::string_view body,
                                                                         Timestamp now) {
  return prepare_hub_plugin_release_install(body, kProductVersion, now);
}

}  // namespace nuvra::domain::plugins
