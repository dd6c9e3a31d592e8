// Marketplace catalog checks, signed messages and the built-in catalog.
#include "domain/plugins/marketplace_catalog.h"

#include <set>
#include <utility>

#include <boost/url/parse.hpp>

#include "domain/plugins/hub_publisher.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/product_version.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

// Turns catalog text into a list of plugin releases, but only when every check on the text passes.
// verify_marketplace_catalog drives the work: it reads the text into records, runs
// validate_marketplace_release over each release, then rebuilds the signed bytes from those
// records and checks them against the one key in MarketplaceTrust. The signed bytes come from the
// record tables in the header, so the key order there is part of what is signed. No mutable state
// is shared: key, host, program version and time arrive in the trust argument, which
// list_plugin_marketplace_catalog fills from the constants below and the clock.
constexpr std::string_view kCatalogId = "nuvra.plugins.catalog.v1";
// The two labels must stay different, so that a signature made over a release can't pass for one
// over a catalog. Changing either one invalidates the signatures already made under it.
constexpr std::string_view kReleaseLabel = "nuvra.plugin.marketplace.release.v1";
constexpr std::string_view kCatalogLabel = "nuvra.plugin.marketplace.catalog.v1";
constexpr std::size_t kLargestCatalog = 262144;

// Must equal both the catalog's signature.keyId and each release's publisherKeyId in the text
// below, or the built-in catalog is refused before a signature is looked at.
constexpr std::string_view kBuiltInKeyId = "nuvra-marketplace-ed25519-2026-08-6770fbd62271e2e2";
constexpr std::string_view kBuiltInPackageHost = "plugins.nuvra.app";
constexpr std::array<std::uint8_t, 32> kBuiltInKey = {
    0x4b, 0x51, 0xb4, 0x98, 0x23, 0x8b, 0x53, 0x17, 0xc1, 0x6b, 0xf8, 0xd9, 0xbc, 0xe1, 0x13, 0xed,
    0x5e, 0xb2, 0x39, 0x83, 0x34, 0xb4, 0x58, 0x0a, 0x5e, 0x6f, 0x12, 0xf8, 0x85, 0xe9, 0xa8, 0xa1};

// Signed with the private half of the key above, which the program does not carry; any change
// to this text needs the catalog signed anew.
constexpr std::string_view kBuiltInCatalog = R"({
  "schemaVersion": 1,
  "catalogId": "nuvra.plugins.catalog.v1",
  "generatedAt": "2026-08-26T00:00:00Z",
  "expiresAt": "2027-08-27T00:00:00Z",
  "releases": [
    {
      "pluginId": "com.nuvra.examples.documents",
      "displayName": "Nuvra Documents Example",
      "summary": "Reads and writes documents in the workspace; an example of a reviewed plugin release.",
      "version": "1.0.0",
      "publisherId": "nuvra.examples",
      "publisherKeyId": "nuvra-marketplace-ed25519-2026-08-6770fbd62271e2e2",
      "packageUrl": "https://plugins.nuvra.app/catalog/com.nuvra.examples.documents/1.0.0.nuvra-plugin",
      "packageDigest": "sha256:1111111111111111111111111111111111111111111111111111111111111111",
      "manifestDigest": "sha256:2222222222222222222222222222222222222222222222222222222222222222",
      "sbom": {
        "url": "https://plugins.nuvra.app/catalog/com.nuvra.examples.documents/1.0.0.sbom.json",
        "digest": "sha256:3333333333333333333333333333333333333333333333333333333333333333"
      },
      "contractGateDigest": "sha256:4444444444444444444444444444444444444444444444444444444444444444",
      "permissionSummary": [
        {
          "id": "documents.read",
          "displayName": "Read documents",
          "riskLevel": "low",
          "approvalRequired": false
        },
        {
          "id": "documents.write",
          "displayName": "Write documents",
          "riskLevel": "medium",
          "approvalRequired": true
        }
      ],
      "certificationLevel": "nuvra_verified",
      "revoked": false,
      "minNuvraVersion": "2.9.0",
      "maxNuvraVersion": "2.9.999",
      "publisherSignature": "ed25519:LAYGnbw9xw+Ss0EprXFjVDfDm75NlKJUlF6e4PfCRyAKyPaSlCS5xTEl6+JA/3p1aPY+S6wwcOtDft28yZuhAg=="
    }
  ],
  "signature": {
    "algorithm": "ed25519",
    "keyId": "nuvra-marketplace-ed25519-2026-08-6770fbd62271e2e2",
    "value": "ed25519:pMUcqtYL9S1UCF84v3cqFa0pS1OZxMvf/S6CGpZFP44DDLymxzx8kLDdgE/jX71IHgYfZUaNU6tzIxuXdA7KAw=="
  }
})";

std::unexpected<Error> code(std::string_view text) { return fail(std::string(text)); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A signature text's 64 bytes; none when it is not one.
std::optional<std::string> signature_bytes(std::string_view text) {
  // An Ed25519 signature is 64 bytes, so a bare prefix or 63 decoded bytes gives none, and the
  // caller reports that just like a signature that doesn't verify.
  constexpr std::string_view kPrefix = "ed25519:";
  if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) return std::nullopt;
  auto decoded = base64_decode(text.substr(kPrefix.size()));
  if (!decoded || decoded->size() != 64) return std::nullopt;
  return std::move(*decoded);
}

// A record written as its table says, without its last key.
template <class T>
std::string compact_without_last_key(const T& value) {
  // The table's order is the order of the NUVRA_RECORD fields, so the signature must stay the last
  // field of both signed records. A field added after it would be left out of the signed form and
  // would pull the signature in.
  const record::RecordTable& table = record::table_of<T>();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  const auto* base = reinterpret_cast<const char*>(&value);
  // Stops one short of the end: the release has 17 fields, so 0 to 15 are written and
  // publisherSignature is not. Writing the test as i + 1 also keeps an empty table from wrapping
  // below zero.
  for (std::size_t i = 0; i + 1 < table.fields.size(); ++i) {
    const record::FieldInfo& f = table.fields[i];
    w.key(f.key);
    f.ops->write(w, base + f.offset);
  }
  w.end_object();
  return out;
}

std::string signed_message(std::string_view label, std::string_view form) {
  std::string out(label);
  // Added as a character because a "\0" literal would append nothing. The labels hold no zero
  // byte, so the first one marks where the form begins.
  out.push_back('\0');
  out += form;
  return out;
}

}  // namespace

bool is_marketplace_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_clean_text(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes || !is_valid_utf8(text)) return false;
  std::vector<char32_t> points;
  // The decoder moves i itself, so the loop has no step of its own. The checks above come first:
  // valid UTF-8 for the decoding, and at least one character for front() and back().
  for (std::size_t i = 0; i < text.size();) points.push_back(next_utf8_scalar(text, i));
  if (is_unicode_white_space(points.front()) || is_unicode_white_space(points.back())) {
    return false;
  }
  // Compares code points, not bytes: "Ü" is C3 9C in UTF-8, and its second byte alone would look
  // like a C1 control.
  for (const char32_t c : points) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

bool is_sha256_digest(std::string_view text) { return is_sha256_digest_text(text); }

bool is_https_link(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || url->scheme() != "https" || !url->has_authority() || url->host().empty()) {
    return false;
  }
  if (url->has_userinfo() && (!url->user().empty() || url->has_password())) return false;
  return text.find('#') == std::string_view::npos;
}

Result<MarketplaceVersion> parse_marketplace_version(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos))
      return code("plugin_marketplace_version_invalid");
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Ten digits reach at most 9999999999, so the sum below can't overflow 64 bits.
    if (part.empty() || part.size() > 10) return code("plugin_marketplace_version_invalid");
    std::uint64_t value = 0;
    for (const char c : part) {
      if (!is_ascii_digit(c)) return code("plugin_marketplace_version_invalid");
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parts[i] = value;
    // After the third part dot is npos and this wraps to 0, but start isn't read again.
    start = dot + 1;
  }
  return MarketplaceVersion{parts[0], parts[1], parts[2]};
}

// Returns the first failure, so the order of the checks decides which code a caller sees. The
// signature isn't checked here; verify_marketplace_catalog does that once all releases have
// passed.
Status validate_marketplace_release(const PluginMarketplaceRelease& r,
                                    const MarketplaceTrust& trust) {
  if (!is_marketplace_identifier(r.plugin_id) || !is_marketplace_identifier(r.publisher_id) ||
      r.publisher_key_id != trust.key_id || !is_clean_text(r.display_name, 160) ||
      !is_clean_text(r.summary, 800)) {
    return code("plugin_marketplace_release_invalid");
  }
  if (!is_sha256_digest(r.package_digest) || !is_sha256_digest(r.manifest_digest) ||
      !is_sha256_digest(r.sbom.digest) || !is_sha256_digest(r.contract_gate_digest) ||
      !is_https_link(r.package_url) || !is_https_link(r.sbom.url)) {
    return code("plugin_marketplace_release_invalid");
  }
  // A revoked release is not skipped: it fails here, and with it the whole catalog.
  if (r.permission_summary.empty() || r.permission_summary.size() > 64 ||
      r.certification_level != PluginMarketplaceCertificationLevel::kNuvraVerified || r.revoked) {
    return code("plugin_marketplace_release_invalid");
  }
  NUVRA_TRY_LET(MarketplaceVersion version, parse_marketplace_version(r.version));
  NUVRA_TRY_LET(MarketplaceVersion min, parse_marketplace_version(r.min_nuvra_version));
  NUVRA_TRY_LET(MarketplaceVersion max, parse_marketplace_version(r.max_nuvra_version));
  NUVRA_TRY_LET(MarketplaceVersion app, parse_marketplace_version(trust.app_version));
  // Tuples compare part by part as numbers and both ends are included: 2.9.30 lies within 2.9.0 to
  // 2.9.999, while 2.10.0 lies above it because 10 is more than 9.
  if (!(min <= max) || !(min <= app) || !(app <= max) || version == MarketplaceVersion{0, 0, 0}) {
    return code("plugin_marketplace_release_incompatible");
  }
  // The package lies at catalog/<pluginId>/<version>.nuvra-plugin on the package host, its bill
  // of materials beside it.
  const std::string folder = "https://" + trust.package_host + "/catalog/" + r.plugin_id + "/";
  // When the URL isn't under the folder, the offset is its full length, which gives an empty name
  // instead of an out-of-range substr.
  const std::string_view sbom_name =
      std::string_view(r.sbom.url)
          .substr(r.sbom.url.starts_with(folder) ? folder.size() : r.sbom.url.size());
  // The package URL is compared as text with the version as written, so "01.2.3" must appear in it
  // unchanged and a query breaks the match. The bill of materials may have another name, such as
  // "notes.sbom.json", but not ".sbom.json" alone.
  if (r.package_url != folder + r.version + ".nuvra-plugin" || !r.sbom.url.starts_with(folder) ||
      sbom_name.find('/') != std::string_view::npos || !sbom_name.ends_with(".sbom.json") ||
      sbom_name.size() == std::string_view(".sbom.json").size()) {
    return code("plugin_marketplace_release_invalid");
  }
  // Holds views into the release's own strings, which outlive this set.
  std::set<std::string_view> seen;
  for (const PluginMarketplacePermissionSummary& p : r.permission_summary) {
    const bool risk = p.risk_level == "low" || p.risk_level == "medium" || p.risk_level == "high";
    if (!is_marketplace_identifier(p.id) || !is_clean_text(p.display_name, 160) || !risk ||
        !seen.insert(p.id).second) {
      return code("plugin_marketplace_permission_invalid");
    }
  }
  return ok();
}

std::string marketplace_release_signing_form(const PluginMarketplaceRelease& release) {
  return compact_without_last_key(release);
}

// Each release is written with its publisher signature, so releases must be signed before the
// catalog is.
std::string marketplace_catalog_signing_form(const PluginMarketplaceCatalogEnvelope& catalog) {
  return compact_without_last_key(catalog);
}

std::string marketplace_release_message(const PluginMarketplaceRelease& release) {
  return signed_message(kReleaseLabel, marketplace_release_signing_form(release));
}

std::string marketplace_catalog_message(const PluginMarketplaceCatalogEnvelope& catalog) {
  return signed_message(kCatalogLabel, marketplace_catalog_signing_form(catalog));
}

Result<VerifiedPluginMarketplaceCatalog> verify_marketplace_catalog(std::string_view text,
                                                                    const MarketplaceTrust& trust) {
  if (text.empty() || text.size() > kLargestCatalog)
    return code("plugin_marketplace_catalog_invalid");
  // From here on the records count, not the text: the signed forms are rewritten from them, which
  // is why the indented built-in text verifies against compact bytes. A key unknown to the tables
  // would be missing from those forms, so the reader must refuse it.
  auto parsed = from_json_text<PluginMarketplaceCatalogEnvelope>(text);
  if (!parsed) return code("plugin_marketplace_catalog_invalid");
  const PluginMarketplaceCatalogEnvelope& catalog = *parsed;
  if (catalog.schema_version != 1 || catalog.catalog_id != kCatalogId ||
      catalog.signature.algorithm != "ed25519" || catalog.signature.key_id != trust.key_id ||
      catalog.releases.empty() || catalog.releases.size() > 128) {
    return code("plugin_marketplace_catalog_invalid");
  }
  auto generated = parse_rfc3339(catalog.generated_at);
  auto expires = parse_rfc3339(catalog.expires_at);
  if (!generated || !expires) return code("plugin_marketplace_catalog_invalid");
  // The start is included and the end is not: a catalog is already stale at the very moment of
  // expiresAt.
  if (!(*generated <= trust.now && trust.now < *expires && *generated < *expires)) {
    return code("plugin_marketplace_catalog_stale");
  }
  // Read before the loop so that an unreadable program version is reported as such, whatever is
  // wrong with the releases.
  NUVRA_TRY(parse_marketplace_version(trust.app_version));
  std::set<std::pair<std::string_view, std::string_view>> releases;
  for (const PluginMarketplaceRelease& r : catalog.releases) {
    NUVRA_TRY(validate_marketplace_release(r, trust));
    if (!releases.emplace(r.plugin_id, r.version).second) {
      return code("plugin_marketplace_release_duplicate");
    }
  }
  // Gives an unusable key its own code, apart from a signature that doesn't match.
  if (!ed25519_public_key_builds(trust.key)) return code("plugin_marketplace_key_invalid");
  // A second pass, so a broken rule in any release is reported before a bad signature in an
  // earlier one.
  for (const PluginMarketplaceRelease& r : catalog.releases) {
    auto signature = signature_bytes(r.publisher_signature);
    if (!signature ||
        !ed25519_signature_verifies(trust.key, marketplace_release_message(r), *signature)) {
      return code("plugin_marketplace_signature_invalid");
    }
  }
  // The release signatures don't cover the dates or which releases are listed; this one does.
  auto signature = signature_bytes(catalog.signature.value);
  if (!signature ||
      !ed25519_signature_verifies(trust.key, marketplace_catalog_message(catalog), *signature)) {
    return code("plugin_marketplace_signature_invalid");
  }
  // Filled by position, so the order must follow the struct's fields. The releases are copied,
  // because the parsed catalog ends with this call.
  return VerifiedPluginMarketplaceCatalog{1,
                                          catalog.catalog_id,
                                          catalog.generated_at,
                                          catalog.expires_at,
                                          catalog.signature.key_id,
                                          catalog.releases};
}

Result<VerifiedPluginMarketplaceCatalog> list_plugin_marketplace_catalog() {
  // Nothing is cached: each call checks anew, and starts to fail once the clock reaches expiresAt
  // or the program version leaves the range of the listed release.
  return verify_marketplace_catalog(
      kBuiltInCatalog,
      MarketplaceTrust{kBuiltInKey, std::string(kBuiltInKeyId), std::string(kBuiltInPackageHost),
                       std::string(kProductVersion), nuvra::now()});
}

}  // namespace nuvra::domain::plugins
