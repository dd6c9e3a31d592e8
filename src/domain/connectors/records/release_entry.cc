/*
 * Turns the text of a release index into one entry, then checks that entry and later the manifest
 * it names. The index URL decides which architecture is read, and the entry's URLs are accepted
 * only under the download base, in a folder of the product line named by a digest. The functions
 * share no state, so the caller carries the entry from one step to the next. Each step reports one
 * fixed code, whichever of its rules failed.
 */
#include "domain/connectors/records/release_entry.h"

#include <array>
#include <optional>
#include <string_view>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::records {
namespace {

// These lines decide the architecture: an index URL built from one of them reads "x86_64". Adding
// a line here moves its index from "arm64" to "x86_64".
constexpr std::array<std::string_view, 4> kProductLines = {
    "/sandbox-vm-windows", "/sandbox-vm-windows-desktop", "/sandbox-vm-linux",
    "/sandbox-vm-linux-desktop"};

// Upper-case digits are refused, so digests can be compared as plain text.
bool lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The part after the download base when the URL keeps to the base rules.
std::optional<std::string_view> path_under_base(std::string_view url, std::string_view base) {
  // An empty base is a prefix of any URL, so it must be refused before the prefix test.
  if (base.empty() || !url.starts_with(base)) return std::nullopt;
  const std::string_view path = url.substr(base.size());
  if (!path.starts_with('/') || path.find("..") != std::string_view::npos ||
      path.find('@') != std::string_view::npos)
    return std::nullopt;
  // The result is a view into `url`, usable only while that text lives.
  return path;
}

// "{product line}/sha256/{64 hex}/{file}": the digest segment, when the path has that shape.
std::optional<std::string_view> digest_folder(std::string_view path, std::string_view product_line,
                                              std::string_view file) {
  const std::string prefix = std::string(product_line) + "/sha256/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  // The length is tested first, which keeps rest[64] in range. For "manifest.json" the rest must
  // be 64 + 1 + 13 = 78 characters, so no further folder or query fits.
  if (rest.size() != 64 + 1 + file.size() || rest[64] != '/' || rest.substr(65) != file)
    return std::nullopt;
  const std::string_view digest = rest.substr(0, 64);
  if (!lower_hex_digest(digest)) return std::nullopt;
  return digest;
}

}  // namespace

bool is_release_download_url(std::string_view url, std::string_view download_base) {
  return path_under_base(url, download_base).has_value();
}

std::string release_index_url(std::string_view download_base, std::string_view product_line) {
  return std::string(download_base) + std::string(product_line) + "/release-index.v1.json";
}

Result<ReleaseEntry> read_release_index_entry(std::string_view download_base,
                                              std::string_view index_url,
                                              std::string_view index_bytes) {
  auto invalid = [] { return fail(std::string(kReleaseIndexInvalid)); };
  auto index = json::parse(index_bytes);
  if (!index || !index->is_object()) return invalid();
  const boost::json::object& o = index->get_object();
  const boost::json::value* version = o.if_contains("schemaVersion");
  // Only an integer 1 passes; 1.0 is held as a double and "1" as a string, and both are refused.
  const bool one = version != nullptr && ((version->is_int64() && version->get_int64() == 1) ||
                                          (version->is_uint64() && version->get_uint64() == 1));
  if (!one) return invalid();
  bool known = false;
  // The comparison is exact, so a known URL with a query added counts as unknown and selects
  // "arm64".
  for (std::string_view line : kProductLines)
    known = known || index_url == release_index_url(download_base, line);
  const boost::json::value* architectures = o.if_contains("architectures");
  if (architectures == nullptr || !architectures->is_object()) return invalid();
  const std::string_view architecture = known ? "x86_64" : "arm64";
  if (!architectures->get_object().contains(architecture)) return invalid();
  // The entry is read from its own text: the parsed index kept only the last value of a key
  // the entry names twice, which the record refuses. The index and its architecture map keep
  // the last value of their own keys, as the parse does.
  const std::optional<std::string_view> map_text = json::member_text(index_bytes, "architectures");
  const std::optional<std::string_view> entry =
      map_text ? json::member_text(*map_text, architecture) : std::nullopt;
  if (!entry) return invalid();
  auto read = from_json_text<ReleaseEntry>(*entry);
  if (!read) return invalid();
  return std::move(*read);
}

Status check_release_entry(const ReleaseEntry& entry, std::string_view download_base,
                           std::string_view product_line) {
  auto invalid = [] { return Status(fail(std::string(kReleaseSourceInvalid))); };
  const auto manifest = path_under_base(entry.manifest_url, download_base);
  const auto signature = path_under_base(entry.manifest_signature_url, download_base);
  const auto bundle = path_under_base(entry.bundle_url, download_base);
  if (!manifest || !signature || !bundle) return invalid();
  const auto digest = digest_folder(*manifest, product_line, "manifest.json");
  // Equality with a checked folder digest also proves that manifest_sha256 is 64 lower-case hex
  // digits.
  if (!digest || entry.manifest_sha256.size() != 64 || *digest != entry.manifest_sha256)
    return invalid();
  // These two folders are checked for shape only; their digests may differ from the manifest's.
  if (!digest_folder(*signature, product_line, "manifest.sig") ||
      !digest_folder(*bundle, product_line, "image.tar.gz"))
    return invalid();
  return ok();
}

Status check_release_manifest(const ReleaseEntry& entry, std::string_view manifest_bytes) {
  // The hash covers the bytes as received, so a manifest parsed and written again can fail here.
  if (sha256_hex_of_bytes(manifest_bytes) != entry.manifest_sha256)
    return fail(std::string(kReleaseManifestMismatch));
  return ok();
}

}  // namespace nuvra::domain::connectors::records
