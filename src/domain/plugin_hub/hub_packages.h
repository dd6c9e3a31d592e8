// Hub packages: their identity, the digest over their canonical JSON text, the durable file
// write of the Hub folders, install receipts, and the fetch of a release's package that checks
// it against the release and records a receipt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/plugin_hub/hub_client.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugin_hub {

struct HubPackageIdentity {
  std::string id;
  std::string version;
};
// An object with a non-blank "id" and "version" and an object "manifest"; id and version as
// served.
Result<HubPackageIdentity> hub_package_identity(const boost::json::value& package);

// "sha256:" and the hex SHA-256 of the compact text with every object's keys in byte order, so
// the served key order, spacing and number notation do not count (1.0 and 1 still differ). Read
// from text with json::parse_keeping_integer_kind, "-0" counts as the integer 0 and "-0.0" as
// the float -0.0.
std::string hub_package_digest(const boost::json::value& package);

// "nuvra_verified", "publisher_verified" or "organization_verified".
bool is_verified_hub_trust(std::string_view trust);

// <components>/hub/receipts.
std::filesystem::path hub_receipts_dir();
// The receipt file of an id: its form-encoded bytes and ".json", so no id leaves the folder.
std::string hub_receipt_file_name(std::string_view receipt_id);

// Writes through "<target without extension>.json.tmp": the bytes flushed to disk, renamed
// over the target, the folder flushed. "写入 Hub 临时文件失败: " or "提交 Hub 文件失败: ".
Status write_hub_file(const std::filesystem::path& target, std::string_view bytes);

struct HubInstallReceipt {
  std::uint32_t schema_version = 1;
  std::string receipt_id, item_id, release_id, package_id, version, digest, trust, source_ref,
      created_at, expires_at;
};
NUVRA_RECORD(HubInstallReceipt, "HubInstallReceipt", field("schemaVersion", &T::schema_version),
             field("receiptId", &T::receipt_id), field("itemId", &T::item_id),
             field("releaseId", &T::release_id), field("packageId", &T::package_id),
             field("version", &T::version), field("digest", &T::digest), field("trust", &T::trust),
             field("sourceRef", &T::source_ref), field("createdAt", &T::created_at),
             field("expiresAt", &T::expires_at))

struct HubPackageFetchResult {
  HubCatalogItem item;
  HubRelease release;
  boost::json::value package;
  std::string receipt_id;
  std::string digest;
  std::string trust;
};
NUVRA_RECORD(HubPackageFetchResult, "HubPackageFetchResult", field("item", &T::item),
             field("release", &T::release), field("package", &T::package),
             field("receiptId", &T::receipt_id), field("digest", &T::digest),
             field("trust", &T::trust))

// The release read, its publication and trust checked, its item read, the package fetched and
// checked (identity, version byte-equal, digest unless the release's is blank), then a new
// receipt valid for 24 hours written. The context must have passed the login check.
Result<HubPackageFetchResult> hub_release_package_fetch(const HubCloudContext& context,
                                                        std::string_view release_id);

}  // namespace nuvra::domain::plugin_hub
