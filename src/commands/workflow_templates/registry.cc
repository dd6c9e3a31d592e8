// Installing, listing and reading workflow template packages.
#include "commands/workflow_templates/registry.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>

#include <boost/json.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "domain/plugin_hub/hub_client.h"
#include "domain/workflow/workflow_shared_pieces.h"
#include "invoke/handler_frame.h"
#include "invoke/literal_kind_arg.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::workflow_templates {
namespace {

namespace wf = domain::workflow;
using invoke::json_arg;

// Keeps workflow template packages as JSON files beside a registry that records what is installed,
// and offers install, list and get as commands. An install checks the package, settles its trust
// from the source, writes the package file and only then saves the registry. Reading goes the
// other way, from checked id and version through the registry to the file. Each operation loads
// the registry afresh, and a package without a record counts as not installed.
const boost::json::string* text_at(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
}

// The receipt a Hub fetch wrote for this package, for the signed-in account.
Result<wf::HubReceiptCheck> verify_hub_fetch_receipt(std::string_view receipt_id,
                                                     const boost::json::value& package) {
  const cloud_account::CloudAccountSettings s = cloud_account::load_cloud_account_with_migration();
  // The initialiser is positional, so these values must stay in the member order of HubAccount.
  const domain::plugin_hub::HubAccount account{s.api_key, s.verified, s.device_id, s.cloud_base_url,
                                               s.portal_base_url};
  return wf::verify_hub_install_receipt(account, receipt_id, package);
}

}  // namespace

// Every check on the package, its source and any existing record comes before the first write, so
// a refused package leaves the template files and registry as they were. Installing the same
// content again succeeds and returns the existing record.
Result<WorkflowTemplateInstallResult> install_workflow_template(
    const WorkflowTemplateInstallInput& input) {
  const boost::json::value& document = input.package;
  if (!document.is_object()) return fail("Workflow 模板包必须是 JSON 对象");
  const boost::json::object& package = document.get_object();
  const boost::json::string* schema = text_at(package, "schemaVersion");
  const boost::json::string* kind = text_at(package, "kind");
  // text_at gives null both for a missing field and for one that is not a string, so the two cases
  // are refused alike here and below.
  if (schema == nullptr || *schema != "nuvra.workflow.package.v1" || kind == nullptr ||
      *kind != "workflow_template") {
    return fail("不支持的 Workflow 模板包格式");
  }
  const boost::json::string* raw_id = text_at(package, "id");
  if (raw_id == nullptr) return fail("Workflow 模板包缺少 id");
  const boost::json::string* raw_version = text_at(package, "version");
  if (raw_version == nullptr) return fail("Workflow 模板包缺少 version");
  // Both values become part of the file path, so the checked results are used from here on in
  // place of the raw text.
  NUVRA_TRY_LET(std::string package_id, workflow::workflow_template_segment(*raw_id, "packageId"));
  NUVRA_TRY_LET(std::string version, workflow::workflow_template_segment(*raw_version, "version"));
  const boost::json::value* draft = package.if_contains("workflowDraft");
  if (draft == nullptr || !draft->is_object()) return fail("Workflow 模板包缺少 workflowDraft");
  const boost::json::value* manifest = package.if_contains("manifest");
  if (manifest == nullptr || !manifest->is_object()) return fail("Workflow 模板包缺少 manifest");
  const boost::json::string* manifest_id = text_at(manifest->get_object(), "packageId");
  const boost::json::string* manifest_version = text_at(manifest->get_object(), "version");
  // The manifest must repeat the checked id and version exactly. A package at version 1.0.1 whose
  // manifest says 1.0.0 is refused.
  if (manifest_id == nullptr || *manifest_id != package_id || manifest_version == nullptr ||
      *manifest_version != version) {
    return fail("Workflow manifest 与包版本不一致");
  }
  const boost::json::string* raw_title = text_at(package, "title");
  // Only a missing or non-string title falls back to the package id. A title of blanks trims to
  // nothing and is refused on the next line.
  const std::string title = raw_title ? std::string(trim(*raw_title)) : package_id;
  if (title.empty()) return fail("Workflow 模板包缺少 title");
  const boost::json::string* raw_publisher = text_at(package, "publisher");
  // A missing publisher becomes "local", but one made of blanks is kept as empty text.
  const std::string publisher = raw_publisher ? std::string(trim(*raw_publisher)) : "local";
  // The hash covers the compact rewrite of the parsed document, so copies that differ only in
  // whitespace between tokens share one digest.
  const std::string digest =
      "sha256:" + sha256_hex_of_bytes(json::write(document, json::Style::kCompact));

  const std::string source = input.source.value_or("local_json");
  // This level stays for local_json. For the two cloud sources it is replaced by what the receipt
  // check returns.
  std::string trust = "local_unverified";
  std::optional<std::string> receipt_source_ref;
  std::optional<std::string> hub_release_id;
  if (source == "deep_link" || source == "cloud") {
    if (!input.hub_receipt_id || is_blank(*input.hub_receipt_id)) {
      return fail("云端 Workflow 模板必须使用 Hub fetch receipt 安装");
    }
    // The whole document is handed over with the receipt, and a failed check ends the install
    // before the registry is loaded.
    NUVRA_TRY_LET(wf::HubReceiptCheck check,
                  verify_hub_fetch_receipt(trim(*input.hub_receipt_id), document));
    trust = check.trust;
    // An empty reference stays unset, so the record can fall back to the one given in the input.
    if (!check.source_ref.empty()) receipt_source_ref = check.source_ref;
    if (!check.release_id.empty()) hub_release_id = check.release_id;
  } else if (source != "local_json") {
    return fail("不支持的 Workflow 模板来源");
  }

  NUVRA_TRY_LET(wf::WorkflowTemplateRegistryFile registry, wf::load_workflow_template_registry());
  for (const wf::WorkflowTemplateRegistryRecord& r : registry.records) {
    if (r.package_id != package_id || r.version != version) continue;
    // Same id, version and digest: the stored record is returned as it is and nothing is written,
    // so a new title source or time does not touch it.
    if (r.digest == digest) return WorkflowTemplateInstallResult{r, false, true};
    // A version's content is fixed once installed, so changed content has to come under another
    // version.
    return fail("同一 Workflow 模板版本已存在不同内容，拒绝覆盖");
  }
  const std::string relative = wf::workflow_template_package_path(package_id, version);
  const std::filesystem::path file = wf::workflow_templates_dir() / relative;
  if (!file.has_parent_path()) return fail("Workflow 模板路径无效");
  std::error_code ec;
  // An existing directory is not an error here, so further versions of a package pass through.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("创建 Workflow 模板目录失败: {}", ec.message());
  // The file is written before its record. If saving the registry then fails, the file has no
  // record, get does not serve it, and a repeated install writes it again.
  NUVRA_TRY(
      wf::write_workflow_template_file_atomic(file, json::write(document, json::Style::kPretty)));

  const std::string now = now_rfc3339();
  wf::WorkflowTemplateRegistryRecord record;
  record.package_id = package_id;
  record.version = version;
  record.title = title;
  record.publisher = publisher;
  record.digest = digest;
  record.source = source;
  // A reference confirmed by the receipt takes precedence over the one the caller supplied.
  record.source_ref = receipt_source_ref ? receipt_source_ref : input.source_ref;
  record.trust = trust;
  record.status = "installed";
  record.installed_at = now;
  record.updated_at = now;
  record.package_path = relative;
  record.hub_release_id = hub_release_id;
  // Stored as a copy because the record is moved into the result after the save.
  registry.records.push_back(record);
  NUVRA_TRY(wf::save_workflow_template_registry(registry));
  return WorkflowTemplateInstallResult{std::move(record), true, false};
}

Result<std::vector<wf::WorkflowTemplateRegistryRecord>> list_workflow_templates() {
  NUVRA_TRY_LET(wf::WorkflowTemplateRegistryFile registry, wf::load_workflow_template_registry());
  // Versions compare as text, so "1.10.0" sorts before "1.9.0". Only the loaded copy is reordered,
  // since nothing is saved here.
  std::sort(registry.records.begin(), registry.records.end(), [](const auto& a, const auto& b) {
    return std::tie(a.package_id, a.version) < std::tie(b.package_id, b.version);
  });
  // A member of a local is not moved on return by itself, so the move avoids copying the vector.
  return std::move(registry.records);
}

Result<boost::json::value> get_workflow_template(std::string_view package_id,
                                                 std::string_view version) {
  NUVRA_TRY_LET(std::string id, workflow::workflow_template_segment(package_id, "packageId"));
  NUVRA_TRY_LET(std::string ver, workflow::workflow_template_segment(version, "version"));
  NUVRA_TRY_LET(wf::WorkflowTemplateRegistryFile registry, wf::load_workflow_template_registry());
  // The record must exist before the file is looked at, so a package file left without one is
  // reported as not installed.
  auto found = std::find_if(registry.records.begin(), registry.records.end(),
                            [&](const auto& r) { return r.package_id == id && r.version == ver; });
  if (found == registry.records.end()) return fail("找不到已安装的 Workflow 模板");
  // The file is found from the checked segments, never from the path the registry holds.
  auto text = storage::read_file_if_exists(wf::workflow_templates_dir() /
                                           wf::workflow_template_package_path(id, ver));
  if (!text) return fail("读取 Workflow 模板失败: {}", text.error());
  // The read succeeded but there was no file, so a record exists without its package. The system's
  // "no such file" text gives this the same form as other read errors.
  if (!*text) {
    return fail("读取 Workflow 模板失败: {}",
                std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  auto parsed = json::parse(**text);
  if (!parsed) return fail("解析 Workflow 模板失败: {}", parsed.error());
  return std::move(*parsed);
}

Status register_workflow_template_commands(invoke::CommandTable& table) {
  // The digest and the stored file are both made from the package value this argument reader
  // yields. Changing how it reads numbers could give an unchanged package a new digest, which the
  // install would refuse as different content.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "workflow_template_registry_install", "workflow_template_registry_install",
      install_workflow_template,
      invoke::record_arg_keeping_integer_kind("input", "package",
                                              &WorkflowTemplateInstallInput::package)));
  NUVRA_TRY(invoke::add_blocking_command(table, "workflow_template_registry_list",
                                         "workflow_template_registry_list",
                                         [] { return list_workflow_templates(); }));
  // The arguments are matched to the lambda's two strings by position, so packageId has to come
  // first. Swapping them would still compile.
  return invoke::add_blocking_command(
      table, "workflow_template_registry_get", "workflow_template_registry_get",
      [](std::string package_id, std::string version) {
        return get_workflow_template(package_id, version);
      },
      json_arg<std::string>("packageId"), json_arg<std::string>("version"));
}

invoke::CommandFamily workflow_template_command_family() {
  return invoke::CommandFamily{.name = "workflow_templates",
                               .register_commands = register_workflow_template_commands};
}

}  // namespace nuvra::commands::workflow_templates
