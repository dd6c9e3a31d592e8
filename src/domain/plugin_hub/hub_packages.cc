// Hub package identity and digest, the Hub file write, receipts and the package fetch.
#include "domain/plugin_hub/hub_packages.h"

#include <chrono>
#include <system_error>

#include <boost/json.hpp>

#include "platform/private_files.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_literal_kinds.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::plugin_hub {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_blank_text(const bj::object& object, std::string_view key) {
  const bj::value* v = object.if_contains(key);
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

Result<HubPackageIdentity> hub_package_identity(const bj::value& package) {
  const bj::object* object = package.if_object();
  if (object == nullptr) return fail("Hub 包必须是 JSON 对象");
  auto id = non_blank_text(*object, "id");
  if (!id) return fail("Hub 包缺少 id");
  auto version = non_blank_text(*object, "version");
  if (!version) return fail("Hub 包缺少 version");
  if (const bj::value* m = object->if_contains("manifest"); m == nullptr || !m->is_object()) {
    return fail("云端 Hub 包必须包含 manifest");
  }
  return HubPackageIdentity{std::move(*id), std::move(*version)};
}

std::string hub_package_digest(const bj::value& package) {
  // The one writer sorts object keys at every depth and writes numbers from their values: an
  // integer as an integer, a float (negative zero included) with its fraction. A package read
  // from text keeps each literal's kind (parse_keeping_integer_kind), so "-0" counts as 0.
  return "sha256:" + sha256_hex_of_bytes(json::write(package));
}

bool is_verified_hub_trust(std::string_view trust) {
  return trust == "nuvra_verified" || trust == "publisher_verified" ||
         trust == "organization_verified";
}

fs::path hub_receipts_dir() { return storage_plane::components_dir() / "hub" / "receipts"; }

std::string hub_receipt_file_name(std::string_view receipt_id) {
  return form_encode(receipt_id) + ".json";
}

Status write_hub_file(const fs::path& target, std::string_view bytes) {
  fs::path temporary = target;
  temporary.replace_extension(".json.tmp");
  // Flushed before the rename and the folder after it: a power loss must not leave an empty
  // file under the final name.
  if (Status written = storage::write_file_synced(temporary, bytes); !written) {
    return fail("写入 Hub 临时文件失败: {}", written.error().text());
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) return fail("提交 Hub 文件失败: {}", ec.message());
  (void)platform::sync_directory(target.parent_path());
  return ok();
}

Result<HubPackageFetchResult> hub_release_package_fetch(const HubCloudContext& context,
                                                        std::string_view release_id) {
  NUVRA_TRY_LET(HubRelease release, hub_release_get(context, release_id));
  if (release.status != "published" || !is_verified_hub_trust(release.trust)) {
    return fail("Hub 版本尚未发布或未通过信任审核");
  }
  NUVRA_TRY_LET(HubCatalogItem item, hub_catalog_item_get(context, release.item_id));
  NUVRA_TRY_LET(
      std::string package_text,
      read_hub_json_text(hub_get_request(context, context.base_url + "/api/hub/releases/" +
                                                      hub_encode(release_id) + "/package"),
                         "拉取 Hub 包"));
  // The text parsed already; read again, each number keeps its literal's kind for the digest.
  NUVRA_TRY_LET(bj::value package, json::parse_keeping_integer_kind(package_text));
  NUVRA_TRY_LET(HubPackageIdentity identity, hub_package_identity(package));
  if (identity.version != release.version) return fail("Hub 包版本与 release 不一致");
  std::string digest = hub_package_digest(package);
  if (!is_blank(release.digest) && release.digest != digest) {
    return fail("Hub 包 SHA-256 与 release 不一致");
  }

  HubInstallReceipt receipt;
  receipt.receipt_id = new_uuid_v4();
  receipt.item_id = item.id;
  receipt.release_id = release.id;
  receipt.package_id = identity.id;
  receipt.version = identity.version;
  receipt.digest = digest;
  receipt.trust = release.trust;
  receipt.source_ref = "hub:" + item.id + ":" + release.id;
  receipt.created_at = format_rfc3339(now());
  receipt.expires_at = format_rfc3339(now() + std::chrono::seconds(86400));

  const fs::path folder = hub_receipts_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建 Hub receipt 目录失败: {}", ec.message());
  NUVRA_TRY(write_hub_file(folder / (receipt.receipt_id + ".json"),
                           to_json_text(receipt, json::Style::kPretty)));

  HubPackageFetchResult result;
  result.trust = release.trust;
  result.item = std::move(item);
  result.release = std::move(release);
  result.package = std::move(package);
  result.receipt_id = std::move(receipt.receipt_id);
  result.digest = std::move(digest);
  return result;
}

}  // namespace nuvra::domain::plugin_hub
