// Trigger envelope and Hub install receipt check.
#include "domain/workflow/workflow_shared_pieces.h"

#include <algorithm>

#include <boost/json.hpp>

#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {

namespace bj = boost::json;

WorkflowTriggerEvent workflow_run_trigger_envelope(std::string_view run_id,
                                                   std::string_view workflow_id,
                                                   std::string_view status,
                                                   std::optional<std::string> company_id,
                                                   std::optional<std::string> project_id,
                                                   bj::value payload) {
  WorkflowTriggerEvent event;
  event.envelope_id = "trigger:workflow-run:" + std::string(run_id);
  event.source_kind = "workflowRun";
  event.source_id = std::string(run_id);
  event.event_type = "workflow.run." + std::string(trim(status));
  event.occurred_at = now_rfc3339();
  event.company_id = std::move(company_id);
  event.project_id = std::move(project_id);
  event.workflow_id = std::string(workflow_id);
  event.run_id = std::string(run_id);
  event.metadata = std::move(payload);
  return event;
}

CloudAccountState signed_out_cloud_account() { return {}; }

std::string hub_receipt_file_name(std::string_view receipt_id) {
  return form_encode(receipt_id) + ".json";
}

std::string hub_package_digest(const bj::value& package) {
  // The one writer sorts object keys at every depth and writes compact text.
  return "sha256:" + sha256_hex_of_bytes(json::write(package));
}

namespace {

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

}  // namespace

Result<HubReceiptCheck> verify_hub_install_receipt(const CloudAccountState& account,
                                                   std::string_view receipt_id,
                                                   const bj::value& package) {
  const bool signed_in =
      account.verified && (!is_blank(account.account_id) || !is_blank(account.user_id));
  if (!signed_in)
    return fail("Nuvra Cloud login is required to download or install Hub Work Packs");
  if (!account.device_authorized)
    return fail(
        "Nuvra Desktop device authorization is required to download or install Hub Work "
        "Packs");
  const auto path =
      storage_plane::components_dir() / "hub" / "receipts" / hub_receipt_file_name(receipt_id);
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes || !bytes->has_value()) return fail("Hub 安装 receipt 不存在或已失效");
  auto receipt = from_json_text<HubInstallReceipt>(**bytes);
  if (!receipt) return fail("解析 Hub 安装 receipt 失败: {}", receipt.error().text());
  static constexpr std::string_view kTrusted[] = {"nuvra_verified", "publisher_verified",
                                                  "organization_verified"};
  if (receipt->receipt_id != receipt_id ||
      std::find(std::begin(kTrusted), std::end(kTrusted), receipt->trust) == std::end(kTrusted))
    return fail("Hub 安装 receipt 无效");
  auto expires = parse_rfc3339(receipt->expires_at);
  if (!expires) return fail("Hub 安装 receipt 过期时间无效");
  if (now() > *expires) return fail("Hub 安装 receipt 已过期，请重新拉取");

  const bj::object* o = package.if_object();
  if (o == nullptr) return fail("Hub 包必须是 JSON 对象");
  auto identity = [&](std::string_view key) -> std::optional<std::string> {
    const bj::value* v = o->if_contains(key);
    if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
    return std::string(v->get_string());
  };
  const auto id = identity("id");
  if (!id) return fail("Hub 包缺少 id");
  const auto version = identity("version");
  if (!version) return fail("Hub 包缺少 version");
  if (const bj::value* m = o->if_contains("manifest"); m == nullptr || !m->is_object())
    return fail("云端 Hub 包必须包含 manifest");
  if (receipt->package_id != *id || receipt->version != *version)
    return fail("Hub 安装 receipt 与包身份不一致");
  if (receipt->digest != hub_package_digest(package))
    return fail("Hub 安装 receipt 与包 SHA-256 不一致");
  return HubReceiptCheck{receipt->trust, receipt->source_ref, receipt->release_id};
}

}  // namespace nuvra::domain::workflow
