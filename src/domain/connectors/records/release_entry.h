// The sandbox's release index: the entry of one processor architecture (where the image
// manifest, its digest, its signature and the image bundle are) and the rules an entry must meet
// before anything is downloaded. Downloading belongs to the installer; this is only the reading
// and the checks, each failure one code.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::records {

inline constexpr std::string_view kReleaseIndexInvalid = "sandbox_desktop_component_index_invalid";
inline constexpr std::string_view kReleaseSourceInvalid =
    "sandbox_desktop_component_source_invalid";
inline constexpr std::string_view kReleaseManifestMismatch =
    "sandbox_desktop_component_manifest_mismatch";

struct ReleaseEntry {
  std::string manifest_url;
  std::string manifest_sha256;
  std::string manifest_signature_url;
  std::string bundle_url;
  friend bool operator==(const ReleaseEntry&, const ReleaseEntry&) = default;
};
NUVRA_RECORD(ReleaseEntry, "ReleaseEntry", field("manifestUrl", &T::manifest_url),
             field("manifestSha256", &T::manifest_sha256),
             field("manifestSignatureUrl", &T::manifest_signature_url),
             field("bundleUrl", &T::bundle_url))

// The URL starts with the download base, then "/", and its path holds no ".." and no "@".
bool is_release_download_url(std::string_view url, std::string_view download_base);

// The index file of a product line under the download base, e.g. "/sandbox-vm-windows".
std::string release_index_url(std::string_view download_base, std::string_view product_line);

// The entry of the index fetched from `index_url`: "x86_64" for the four known index URLs,
// "arm64" for any other. Every failure is kReleaseIndexInvalid.
Result<ReleaseEntry> read_release_index_entry(std::string_view download_base,
                                              std::string_view index_url,
                                              std::string_view index_bytes);

// The three URLs under the download base and the product line's "/sha256/{digest}/" folder,
// the manifest's folder naming its digest; else kReleaseSourceInvalid.
Status check_release_entry(const ReleaseEntry& entry, std::string_view download_base,
                           std::string_view product_line);

// The manifest's bytes against the entry's digest; else kReleaseManifestMismatch.
Status check_release_manifest(const ReleaseEntry& entry, std::string_view manifest_bytes);

}  // namespace nuvra::domain::connectors::records
