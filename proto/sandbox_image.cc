/*
 * Decides whether a signed sandbox image manifest is acceptable, and turns it into a
 * VerifiedManifest or one SandboxImageError. The main path is verify_signed_manifest: it bounds
 * the sizes, checks the Ed25519 signature over the raw bytes, reads the JSON, applies the content
 * rules and only then compares the manifest with the host and the caller's limits. The first check
 * that fails decides the error, so the order of the checks is part of the behaviour. The key is a
 * parameter; image_signing_key supplies the built-in one. Nothing here keeps state between calls,
 * and the path and date checks can also be called on their own.
 */
#include "proto/sandbox_image.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <set>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "proto/setup_request.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"

#ifndef NUVRA_SANDBOX_IMAGE_PUBLISHER_KEY
#define NUVRA_SANDBOX_IMAGE_PUBLISHER_KEY ""
#endif

namespace nuvra::sandbox_image {

namespace {

// Part of every signed message, so a signature made over the bare manifest bytes does not verify.
// Changing this text invalidates all signatures made with it.
constexpr std::string_view kSignatureContext = "nuvra.sandbox-image.manifest.v1";

// ASCII digits only, and an empty text is refused, so callers need no separate check for a missing
// number.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects text that is_digits has accepted and that is short enough for an int; the callers here
// pass two or four digits. "07" gives 0 * 10 + 0, then 0 * 10 + 7 = 7.
int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Encodings of the points of small order, compared with the sign bit left out.
constexpr std::array<std::array<std::uint8_t, 32>, 7> kSmallOrder = {{
    {0x00},
    {0x01},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

// Reads exactly 32 bytes without looking at the size, so callers must have checked the length. The
// first 31 bytes are compared as they are; the last is masked with 0x7f on both sides, so one row
// covers both values of the sign bit.
bool has_small_order(std::string_view point) {
  for (const auto& bad : kSmallOrder) {
    if (std::memcmp(point.data(), bad.data(), 31) == 0 &&
        (static_cast<std::uint8_t>(point[31]) & 0x7f) == (bad[31] & 0x7f))
      return true;
  }
  return false;
}

// S of a signature below the group order L.
bool scalar_is_canonical(std::string_view s) {
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                              0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // The number is little-endian, so index 31 is the most significant byte and the first differing
  // byte from there decides. With 0x10 at the top of the order, a top byte of 0x0f is accepted at
  // once and 0x11 refused at once; 0x10 moves on to byte 30.
  for (int i = 31; i >= 0; --i) {
    const auto b = static_cast<std::uint8_t>(s[static_cast<std::size_t>(i)]);
    if (b < kOrder[i]) return true;
    if (b > kOrder[i]) return false;
  }
  // All 32 bytes are equal here, and S must be strictly below the order.
  return false;
}

// One file a manifest must list; the size and digest are left out because they differ from image
// to image.
struct RequiredFile {
  SandboxImageFileKind kind;
  std::string_view path;
  std::uint32_t mode;
};

// Kind, path and mode must agree in the same entry; a right path under another kind does not
// count.
bool matched(const SandboxImageManifest& m, const RequiredFile& row) {
  for (const auto& f : m.files) {
    if (f.kind == row.kind && f.path == row.path && f.mode == row.mode) return true;
  }
  return false;
}


}  // namespace

std::string_view image_error_text(SandboxImageError error) {
  static constexpr std::string_view kTexts[] = {
      "sandbox image signature invalid",       "sandbox image manifest invalid",
      "sandbox image architecture mismatch",   "sandbox image host incompatible",
      "sandbox image contract incompatible",   "sandbox image downgrade rejected",
      "sandbox image archive digest mismatch", "sandbox image archive layout invalid",
      "sandbox image archive file mismatch",   "sandbox image disk space insufficient",
      "sandbox image store I/O failed",        "sandbox image store state invalid"};
  // Indexed by the enumerator's value, so the texts must stay in the order of SandboxImageError,
  // and a new error needs its text at the same position.
  return kTexts[static_cast<std::size_t>(error)];
}

bool is_rfc3339_date_time(std::string_view t) {
  // The shortest accepted form, such as "2024-05-06T07:08:09Z", has 20 characters. This check also
  // makes the fixed positions read below valid.
  if (t.size() < 20) return false;
  if (!is_digits(t.substr(0, 4)) || t[4] != '-' || !is_digits(t.substr(5, 2)) || t[7] != '-' ||
      !is_digits(t.substr(8, 2)))
    return false;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  if (!is_digits(t.substr(11, 2)) || t[13] != ':' || !is_digits(t.substr(14, 2)) || t[16] != ':' ||
      !is_digits(t.substr(17, 2)))
    return false;
  const int year = number(t.substr(0, 4));
  const int month = number(t.substr(5, 2));
  const int day = number(t.substr(8, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  // 2024 and 2000 are leap years, 1900 is not: it divides by 100 but not by 400. The day limit for
  // February is then 28 + 1 = 29.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) return false;
  // A second of 60 is let through for leap seconds; it is not tied to particular dates or times.
  if (number(t.substr(11, 2)) > 23 || number(t.substr(14, 2)) > 59 || number(t.substr(17, 2)) > 60)
    return false;
  // Index 19 is the first character after the seconds, where either a fraction or the offset
  // starts.
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    const std::size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // A point needs at least one digit after it, so "09.Z" fails while "09.5Z" passes.
    if (i == start) return false;
  }
  // What remains must be the whole offset: a single Z in either case, or six characters such as
  // "+05:30". Trailing text changes the size or the content and is refused, and so is a missing
  // offset.
  const std::string_view offset = t.substr(i);
  if (offset == "Z" || offset == "z") return true;
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') &&
         is_digits(offset.substr(1, 2)) && offset[3] == ':' && is_digits(offset.substr(4, 2)) &&
         number(offset.substr(1, 2)) <= 23 && number(offset.substr(4, 2)) <= 59;
}

// Accepts relative, slash-separated paths that cannot climb out of the directory they are joined
// to. It works on the text alone and never touches the file system.
bool check_image_file_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  // The length 2 is given explicitly because the set holds a zero byte, at which a plain C string
  // would end. Backslashes are refused since Windows treats them as separators.
  if (path.find("//") != std::string_view::npos ||
      path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
    return false;
  std::size_t start = 0;
  bool first = true;
  // Runs one step past the end so that the last component is closed like the others. For
  // "image/kernel" the components "image" and "kernel" are checked at i = 5 and i = 12.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string_view c = path.substr(start, i - start);
      // ".." is refused in every position, "." only as the first component.
      if (c == ".." || (first && c == ".")) return false;
      // Refuses a first component that begins like a Windows drive, for example "C:" or "c:temp",
      // which would not be relative there.
      if (first && c.size() >= 2 && c[1] == ':' &&
          ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z')))
        return false;
      first = false;
      start = i + 1;
    }
  }
  return true;
}

// Covers only the shape of the JSON; the reader's error detail is dropped. The values still have
// to pass check_manifest_contents.
std::optional<SandboxImageManifest> read_sandbox_image_manifest(std::string_view bytes) {
  auto manifest = from_json_text<SandboxImageManifest>(bytes);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// Gives nullopt when the manifest is acceptable, otherwise the first rule broken. Most breaches
// are kManifestInvalid; an old macOS version, a reversed contract range and a bad file path have
// errors of their own.
std::optional<SandboxImageError> check_manifest_contents(const SandboxImageManifest& m) {
  using E = SandboxImageError;
  if (m.guest_contract_version != 1) return E::kManifestInvalid;
  if (m.release_sequence == 0 || m.source_date_epoch == 0) return E::kManifestInvalid;
  if (m.archive.format != "tar.gz" || m.archive.compressed_size == 0 ||
      m.archive.uncompressed_size == 0 || !proto::is_lower_hex_digest(m.archive.sha256) ||
      !proto::is_lower_hex_digest(m.archive.uncompressed_sha256))
    return E::kManifestInvalid;
  if (!proto::is_lower_hex_digest(m.source_digest) ||
      !proto::is_lower_hex_digest(m.build_recipe_digest))
    return E::kManifestInvalid;
  if (!is_rfc3339_date_time(m.created_at)) return E::kManifestInvalid;
  // Set by the schema branch below and used later in the table of required files, because the
  // disk's file name depends on the schema version.
  std::string_view root_disk;
  const auto is = [](const std::optional<std::string>& v, std::string_view want) {
    return v && *v == want;
  };
  // Each schema version fixes which optional fields are present. Version 1 describes a macOS host
  // and must leave out the three platform fields; versions 2 and 3 require them with exact values
  // and must leave out the macOS version.
  if (m.schema_version == 1) {
    if (m.host_platform || m.backend || m.disk_format || !m.minimum_macos_version)
      return E::kManifestInvalid;
    std::string_view text = *m.minimum_macos_version;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Splits at dots and keeps empty parts, so "13.0" gives "13" and "0", while "13." gives "13"
    // and an empty part that is_digits refuses below.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '.') {
        parts.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    if (parts.size() > 3) return E::kManifestInvalid;
    std::uint64_t major = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      std::string_view part = parts[p];
      // One leading plus sign is tolerated, so "+13" reads as 13; a second one fails the digit
      // check.
      if (!part.empty() && part[0] == '+') part.remove_prefix(1);
      // Both checks must come before stoull, which throws on text without digits and on values out
      // of range. Ten digits always fit in 64 bits, and the next check then cuts the value to 32
      // bits: 4294967295 passes, 4294967296 does not.
      if (!is_digits(part) || part.size() > 10) return E::kManifestInvalid;
      const std::uint64_t v = std::stoull(std::string(part));
      if (v > 0xFFFFFFFFull) return E::kManifestInvalid;
      if (p == 0) major = v;
    }
    // The text is well formed by now, so a major version below 13 is a host problem, not an
    // invalid manifest: "12.6" gives kHostIncompatible.
    if (major < 13) return E::kHostIncompatible;
    root_disk = "image/root-disk.raw";
  } else if (m.schema_version == 2) {
    if (!is(m.host_platform, "windows") || !is(m.backend, "hyperv") || !is(m.disk_format, "vhdx") ||
        m.minimum_macos_version || m.architecture != SandboxImageArchitecture::kX86_64)
      return E::kManifestInvalid;
    root_disk = "image/root-disk.vhdx";
  } else if (m.schema_version == 3) {
    if (!is(m.host_platform, "linux") || !is(m.backend, "kvm") || !is(m.disk_format, "raw") ||
        m.minimum_macos_version)
      return E::kManifestInvalid;
    root_disk = "image/root-disk.raw";
  } else {
    return E::kManifestInvalid;
  }
  if (m.minimum_contract_version > m.maximum_contract_version) return E::kContractIncompatible;
  // Six files are required and two are optional. Together with the uniqueness checks and the
  // required rows below, this count leaves no room for an unlisted file.
  if (m.files.size() < 6 || m.files.size() > 8) return E::kManifestInvalid;
  std::set<std::string> paths;
  std::set<SandboxImageFileKind> kinds;
  for (const auto& f : m.files) {
    if (!check_image_file_path(f.path)) return E::kArchiveLayoutInvalid;
    // In octal, 493 is 0755 and 420 is 0644; no other mode is accepted.
    if (f.size == 0 || (f.mode != 493 && f.mode != 420) || !proto::is_lower_hex_digest(f.sha256))
      return E::kManifestInvalid;
    // Kinds must be unique as well as paths. Without that, a duplicate could take the place of an
    // optional file and still satisfy the counts below.
    if (!paths.insert(f.path).second || !kinds.insert(f.kind).second) return E::kManifestInvalid;
  }
  using K = SandboxImageFileKind;
  const RequiredFile always[] = {{K::kGuestRunner, "image/nuvra-guest-command-runner", 493},
                                 {K::kInitrd, "image/initrd", 420},
                                 {K::kKernel, "image/kernel", 420},
                                 {K::kLicenseBundle, "image/licenses.tar", 420},
                                 {K::kRootDisk, root_disk, 420},
                                 {K::kSbom, "image/sbom.spdx.json", 420}};
  for (const auto& row : always) {
    if (!matched(m, row)) return E::kManifestInvalid;
  }
  // The optional files come in a fixed order: a seventh must be the containment fixture, and the
  // relay is accepted only as the eighth, beside the fixture. Seven files that include the relay
  // but no fixture are refused.
  if (m.files.size() >= 7 &&
      !matched(m, {K::kContainmentFixture, "image/nuvra-native-harness-containment-fixture", 493}))
    return E::kManifestInvalid;
  if (m.files.size() == 8 &&
      !matched(m, {K::kForeignHostJsonlRelay, "image/nuvra-foreign-host-jsonl-relay", 493}))
    return E::kManifestInvalid;
  // Twelve entries with distinct keys, each matched against the twelve rows below, mean that every
  // tool appears exactly once. Adding a tool key requires changing this count and the table
  // together.
  if (m.tools.size() != 12) return E::kManifestInvalid;
  std::set<SandboxImageToolKey> keys;
  for (const auto& tool : m.tools) {
    // A version must have text and no surrounding whitespace; the second comparison refuses a
    // value that trimming would change.
    if (trim(tool.version).empty() || trim(tool.version) != tool.version)
      return E::kManifestInvalid;
    if (!keys.insert(tool.key).second) return E::kManifestInvalid;
  }
  using T = SandboxImageToolKey;
  const std::pair<T, std::string_view> tool_paths[] = {{T::kBun, "/usr/local/bin/bun"},
                                                       {T::kCargo, "/usr/local/bin/cargo"},
                                                       {T::kCorepack, "/usr/local/bin/corepack"},
                                                       {T::kGit, "/usr/bin/git"},
                                                       {T::kGo, "/usr/local/go/bin/go"},
                                                       {T::kNode, "/usr/local/bin/node"},
                                                       {T::kNpm, "/usr/local/bin/npm"},
                                                       {T::kPnpm, "/usr/local/bin/pnpm"},
                                                       {T::kPython, "/usr/bin/python3"},
                                                       {T::kRustc, "/usr/local/bin/rustc"},
                                                       {T::kUv, "/usr/local/bin/uv"},
                                                       {T::kYarn, "/usr/local/bin/yarn"}};
  for (const auto& [key, path] : tool_paths) {
    bool found = false;
    // Key and path must match in the same entry, so two tools with swapped paths are refused.
    for (const auto& tool : m.tools) found = found || (tool.key == key && tool.path == path);
    if (!found) return E::kManifestInvalid;
  }
  return std::nullopt;
}

std::optional<std::string> image_signing_key() {
  const std::string_view hex = NUVRA_SANDBOX_IMAGE_PUBLISHER_KEY;
  // Two hexadecimal digits for each of the 32 key bytes; any other length counts as having no key.
  if (hex.size() != 64) return std::nullopt;
  std::string key(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) {
    // Only lower-case digits are known, so "A" gives -1 and the whole key is refused.
    const auto digit = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "1f" gives 1 * 16 + 15 = 31.
    key[i] = static_cast<char>(hi * 16 + lo);
  }
  // The key must decode to a point of the curve.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  // The length is 32 here, as has_small_order needs. EVP_PKEY_free accepts a null pointer, so one
  // exit serves both refusals.
  if (!pkey || has_small_order(key)) {
    EVP_PKEY_free(pkey);
    return std::nullopt;
  }
  EVP_PKEY_free(pkey);
  return key;
}

bool verify_manifest_signature(std::string_view key, std::string_view manifest_bytes,
                               std::string_view signature_bytes) {
  std::string signature;
  // The length alone selects the form: exactly 64 bytes are taken as the raw signature, even if
  // they happen to be printable text.
  if (signature_bytes.size() == 64) {
    signature = std::string(signature_bytes);
  } else {
    if (!is_valid_utf8(signature_bytes)) return false;
    std::string_view text = signature_bytes;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // Runs after one trailing line feed has been removed, so a second line feed or any inner
    // whitespace is refused whatever the decoder would tolerate.
    if (text.empty() || text.find_first_of("\t\n\f\r ") != std::string_view::npos) return false;
    auto decoded = base64_decode(text);
    if (!decoded) return false;
    signature = std::move(*decoded);
  }
  // Must come before the checks below, which read fixed positions: bytes 0 to 31 of the signature
  // are the point R, bytes 32 to 63 the scalar S.
  if (signature.size() != 64 || key.size() != 32) return false;
  // Makes the verification strict whatever the library itself accepts: S must be in its reduced
  // form, and neither R nor the key may be a small-order point.
  if (!scalar_is_canonical(std::string_view(signature).substr(32)) ||
      has_small_order(std::string_view(signature).substr(0, 32)) || has_small_order(key))
    return false;
  std::string message(kSignatureContext);
  // The zero byte ends the context, so the boundary between context and manifest is unambiguous.
  // The signer must build exactly the same message.
  message.push_back('\0');
  message.append(manifest_bytes);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument must be null and the message is passed in
  // one call. A failed context allocation stops the chain and counts as a failed verification;
  // both free calls accept null.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(
                ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::string manifest_digest_hex(std::string_view bytes) { return sha256_hex_bytes(bytes); }

// The signature is checked before the JSON is read, so unsigned bytes never reach the reader. The
// caller passes its own contract version and the lowest release it still accepts; nothing is
// stored here.
std::expected<VerifiedManifest, SandboxImageError> verify_signed_manifest(
    std::string_view key, std::string_view manifest_bytes, std::string_view signature_bytes,
    std::uint32_t contract_version, std::uint64_t minimum_release_sequence) {
  using E = SandboxImageError;
  // The limits, 1 MiB for the manifest and 4 KiB for the signature, are inclusive and come first,
  // before any hashing or decoding.
  if (manifest_bytes.size() > 1'048'576) return std::unexpected(E::kManifestInvalid);
  if (signature_bytes.size() > 4'096) return std::unexpected(E::kSignatureInvalid);
  if (!verify_manifest_signature(key, manifest_bytes, signature_bytes))
    return std::unexpected(E::kSignatureInvalid);
  auto manifest = read_sandbox_image_manifest(manifest_bytes);
  if (!manifest) return std::unexpected(E::kManifestInvalid);
  if (auto refused = check_manifest_contents(*manifest)) return std::unexpected(*refused);
  // Valid manifests for other hosts get this far. One for arm64 stops here, and an x86_64 one of
  // schema 1 or 3 stops at the next check with kHostIncompatible.
  if (manifest->architecture != SandboxImageArchitecture::kX86_64)
    return std::unexpected(E::kArchitectureMismatch);
  if (manifest->schema_version != 2) return std::unexpected(E::kHostIncompatible);
  // Both ends are included: a range of 1 to 3 accepts 1, 2 and 3.
  if (contract_version < manifest->minimum_contract_version ||
      contract_version > manifest->maximum_contract_version)
    return std::unexpected(E::kContractIncompatible);
  // An equal sequence passes, so the same release can be verified again: with a minimum of 7,
  // release 7 is accepted and 6 refused.
  if (manifest->release_sequence < minimum_release_sequence)
    return std::unexpected(E::kDowngradeRejected);
  // The digest is taken over the received bytes, not a rewritten manifest, so whitespace and key
  // order count towards it.
  return VerifiedManifest{std::move(*manifest), manifest_digest_hex(manifest_bytes),
                          std::string(manifest_bytes), std::string(signature_bytes)};
}

}  // namespace nuvra::sandbox_image
