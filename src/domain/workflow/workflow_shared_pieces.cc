// Trigger envelope and Hub install receipt check.
#include "domain/workflow/workflow_shared_pieces.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/plugin_hub/hub_client.h"
#include "domain/plugin_hub/hub_packages.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {

namespace bj = boost::json;

// Builds the event record of a workflow run and checks a stored Hub receipt against the package it
// was issued for. The envelope is made from the arguments and the current time; its id depends on
// the run id alone, so two envelopes of one run share it. The receipt check goes from login to
// file, trust, expiry, package identity and digest, and returns at the first failure.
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
  // Trimming keeps the case: "  FAILED " gives "workflow.run.FAILED".
  event.event_type = "workflow.run." + std::string(trim(status));
  event.occurred_at = now_rfc3339();
  event.company_id = std::move(company_id);
  event.project_id = std::move(project_id);
  event.workflow_id = std::string(workflow_id);
  event.run_id = std::string(run_id);
  event.metadata = std::move(payload);
  return event;
}

Result<HubReceiptCheck> verify_hub_install_receipt(const plugin_hub::HubAccount& account,
                                                   std::string_view receipt_id,
                                                   const bj::value& package) {
  // Comes before any file access, so an account that is not signed in learns nothing about which
  // receipts exist.
  if (auto refusal = plugin_hub::hub_login_required_error(account)) return fail("{}", *refusal);
  const auto path = plugin_hub::hub_receipts_dir() / plugin_hub::hub_receipt_file_name(receipt_id);
  auto bytes = storage::read_file_if_exists(path);
  // A read error and an absent file give the same message.
  if (!bytes || !bytes->has_value()) return fail("Hub 安装 receipt 不存在或已失效");
  auto receipt = from_json_text<plugin_hub::HubInstallReceipt>(**bytes);
  if (!receipt) return fail("解析 Hub 安装 receipt 失败: {}", receipt.error().text());
  // The id inside the file is compared as well, so a receipt copied under another receipt's file
  // name is refused.
  if (receipt->receipt_id != receipt_id || !plugin_hub::is_verified_hub_trust(receipt->trust))
    return fail("Hub 安装 receipt 无效");
  auto expires = parse_rfc3339(receipt->expires_at);
  if (!expires) return fail("Hub 安装 receipt 过期时间无效");
  // Strictly later: a receipt whose expiry equals the current time still passes.
  if (now() > *expires) return fail("Hub 安装 receipt 已过期，请重新拉取");

  NUVRA_TRY_LET(plugin_hub::HubPackageIdentity identity, plugin_hub::hub_package_identity(package));
  // Tested before the digest, so a package of another id or version gets the more telling message.
  if (receipt->package_id != identity.id || receipt->version != identity.version)
    return fail("Hub 安装 receipt 与包身份不一致");
  // Catches changed content that kept its id and version.
  if (receipt->digest != plugin_hub::hub_package_digest(package))
    return fail("Hub 安装 receipt 与包 SHA-256 不一致");
  return HubReceiptCheck{receipt->trust, receipt->source_ref, receipt->release_id};
}

}  // namespace nuvra::domain::workflow
