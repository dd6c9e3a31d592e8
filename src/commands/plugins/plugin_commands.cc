// Plugin store commands.
#include "commands/plugins/plugin_commands.h"

#include <filesystem>
#include <set>

#include <boost/json.hpp>

#include "commands/connectors/connector_definitions.h"
#include "commands/plugins/bundle_imports.h"
#include "commands/plugins/provider_commands.h"
#include "commands/skills/skill_listing.h"
#include "commands/skills/skill_visibility.h"
#include "commands/skills/skills_registry.h"
#include "domain/execution/plugin_data_folder.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/mcp/server_commands.h"
#include "domain/plugins/diagnostics_evidence.h"
#include "domain/plugins/installed_projections.h"
#include "domain/plugins/local_json_action_run.h"
#include "domain/plugins/local_json_actions.h"
#include "domain/plugins/managed_packages.h"
#include "domain/plugins/marketplace_catalog.h"
#include "domain/plugins/native_contribution.h"
#include "domain/plugins/package_validation.h"
#include "domain/plugins/plugin_install.h"
#include "domain/plugins/plugin_lockfile_record.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/plugin_workflow.h"
#include "domain/plugins/reference_echo_run.h"
#include "domain/plugins/runtime_adapters.h"
#include "domain/plugins/runtime_effects.h"
#include "domain/plugins/runtime_usage.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "utils/record.h"

namespace nuvra::commands::plugins {
namespace {

namespace dp = domain::plugins;
namespace bj = boost::json;
using invoke::json_arg;

// Lets a caller wrap a store call in one expression, as the enable and resource grant commands do:
// a failed call passes its error on unchanged, and only a successful one has its record turned
// into the ordered JSON sent back.
Result<OrderedJson> record_json(Result<bj::object> record) {
  if (!record) return fail(record.error());
  return dp::plugin_installed_record_json(*record);
}

// The request spells these as the four texts below, which are also the texts source_kind_text
// hands to the domain calls. A new kind needs an enumerator, a spelling here and a case there.
enum class PluginInstallSourceKind { kAuto, kUrl, kLocalFile, kLocalDirectory };
NUVRA_STRING_ENUM(PluginInstallSourceKind, "PluginInstallSourceKind",
                  value(PluginInstallSourceKind::kAuto, "auto"),
                  value(PluginInstallSourceKind::kUrl, "url"),
                  value(PluginInstallSourceKind::kLocalFile, "local_file"),
                  value(PluginInstallSourceKind::kLocalDirectory, "local_directory"))

std::string source_kind_text(std::optional<PluginInstallSourceKind> kind) {
  // A kind left out of the request is treated as kAuto, so a missing sourceKind and an explicit
  // "auto" give the domain layer the same text.
  switch (kind.value_or(PluginInstallSourceKind::kAuto)) {
    case PluginInstallSourceKind::kUrl:
      return "url";
    case PluginInstallSourceKind::kLocalFile:
      return "local_file";
    case PluginInstallSourceKind::kLocalDirectory:
      return "local_directory";
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a kind added later. This case falls out to the return below the switch.
    case PluginInstallSourceKind::kAuto:
      break;
  }
  return "auto";
}

// The package source of a validation or an install; a kind not given lets the source decide.
struct PluginInstallSourceInput {
  std::string source;
  // Optional so that a request can leave it out; source_kind_text then turns the empty value into
  // "auto".
  std::optional<PluginInstallSourceKind> source_kind;
};
NUVRA_RECORD(PluginInstallSourceInput, "PluginInstallSourceInput", field("source", &T::source),
             field("sourceKind", &T::source_kind))

// Servers run only for an enabled plugin: any left under the id of one that is not go.
Status clear_mcp_servers_unless_enabled(const bj::object& record) {
  // A record with no lifecycleState compares unequal to the text, so it counts as not enabled and
  // goes on to the removal. Only the exact state "registered-enabled" keeps the servers.
  if (dp::text_member(record, "lifecycleState") == "registered-enabled") return ok();
  NUVRA_TRY(domain::mcp::remove_plugin_mcp_servers(dp::text_member(record, "pluginId").value_or(""),
                                                   std::nullopt));
  return ok();
}

Result<OrderedJson> install_from_source(const PluginInstallSourceInput& input) {
  const std::string kind = source_kind_text(input.source_kind);
  // The guard runs before the install call, so a refusal returns before anything has been
  // installed.
  NUVRA_TRY(storage::guard_read_only_write("plugin.install"));
  NUVRA_TRY_LET(dp::PluginInstallResult installed,
                dp::install_plugin_from_source(input.source, kind));
  // This works on the record the install returned, so it sees the state the plugin has after the
  // install and not the one it had before. An error here is what the caller receives, even though
  // the install call has already succeeded.
  NUVRA_TRY(clear_mcp_servers_unless_enabled(installed.record));
  return dp::plugin_install_result_json(installed);
}

// The install bound to the digests (and optionally the hub release) the caller expects.
struct PluginDigestBoundInstallInput {
  std::string source;
  std::optional<PluginInstallSourceKind> source_kind;
  std::string expected_manifest_digest;
  std::string expected_package_digest;
  // The size and the hub release are extra expectations that a caller may leave out. The two
  // digests above are plain strings, because this form of install is always bound to both.
  std::optional<std::uint64_t> expected_size_bytes;
  std::optional<dp::PluginHubInstallExpectation> hub_expectation;
};
// The optional expectations are marked as defaulted, and unknown keys are denied. Together these
// matter: a misspelt optional key would otherwise look like one left out, and its check would be
// dropped without notice.
NUVRA_RECORD(PluginDigestBoundInstallInput, "PluginDigestBoundInstallInput",
             field("source", &T::source), field("sourceKind", &T::source_kind),
             field("expectedManifestDigest", &T::expected_manifest_digest),
             field("expectedPackageDigest", &T::expected_package_digest),
             field("expectedSizeBytes", &T::expected_size_bytes).defaulted(),
             field("hubExpectation", &T::hub_expectation).defaulted(), deny_unknown_fields())

Result<OrderedJson> install_digest_bound(const PluginDigestBoundInstallInput& input) {
  // The fields are filled by position, so their order must follow the declaration of
  // PluginDigestBoundInstall. The manifest digest comes before the package digest; both are
  // strings, so swapping them would still compile.
  const dp::PluginDigestBoundInstall install{input.source,
                                             source_kind_text(input.source_kind),
                                             input.expected_manifest_digest,
                                             input.expected_package_digest,
                                             input.expected_size_bytes,
                                             input.hub_expectation};
  NUVRA_TRY_LET(dp::PluginInstallResult installed, dp::install_plugin_digest_bound(install));
  // The same follow-up as in install_from_source: an install that leaves the plugin in any state
  // but enabled must not leave servers under its id.
  NUVRA_TRY(clear_mcp_servers_unless_enabled(installed.record));
  return dp::plugin_install_result_json(installed);
}

struct PluginImportedSkillsInput {
  std::string plugin_id;
};
NUVRA_RECORD(PluginImportedSkillsInput, "PluginImportedSkillsInput",
             field("pluginId", &T::plugin_id))

struct PluginImportedSkill {
  std::string id;
  std::string name;
};
NUVRA_RECORD(PluginImportedSkill, "PluginImportedSkill", field("id", &T::id),
             field("name", &T::name))

// The skills whose source link begins with the plugin's source and "/" (that link alone
// included), in the order of the skill listing.
Result<std::vector<PluginImportedSkill>> imported_skills(const PluginImportedSkillsInput& input) {
  // The skills are read before the lockfile, so an error in the skill listing is reported ahead of
  // an unknown plugin id.
  NUVRA_TRY_LET(std::vector<skills::SkillEntry> all, skills::list_all_skills());
  NUVRA_TRY_LET(std::vector<bj::object> records, dp::load_plugin_lockfile_records());
  // Points into records, which is not changed again before the function returns, so the pointer
  // stays valid for the rest of it.
  const bj::object* plugin = nullptr;
  for (const bj::object& r : records) {
    // The loop does not stop at a match, so if two records carried the same id the later one would
    // be used.
    if (dp::text_member(r, "pluginId") == input.plugin_id) plugin = &r;
  }
  if (plugin == nullptr) return fail("plugin not installed: {}", input.plugin_id);
  // The slash closes the last path part. A source of "/p/foo" gives the prefix "/p/foo/", which a
  // link of "/p/foo/a" begins with and a link of "/p/foobar/a" does not.
  const std::string prefix = std::string(dp::text_member(*plugin, "source").value_or("")) + "/";
  std::vector<PluginImportedSkill> out;
  for (const skills::SkillEntry& entry : all) {
    if (skills::skill_imported_from_plugin_source(entry, prefix)) {
      // Only the id and the name leave this function; the rest of the skill entry stays behind.
      out.push_back({entry.id, entry.name});
    }
  }
  return out;
}

struct PluginRuntimeCapabilityActivationInput {
  std::string plugin_id;
};
NUVRA_RECORD(PluginRuntimeCapabilityActivationInput, "PluginRuntimeCapabilityActivationInput",
             field("pluginId", &T::plugin_id))

struct PluginSkillRuntimeInfo {
  std::string skill_id;
  // Empty when the plugin's source is not an absolute path to an existing folder, for example when
  // it is a web address.
  std::optional<std::string> package_root;
  // Server ids in the order the plugin's projection lists them. An empty list can also mean that
  // the plugin declares no servers or that SKILL.md could not be read.
  std::vector<std::string> missing_mcp;
};
NUVRA_RECORD(PluginSkillRuntimeInfo, "PluginSkillRuntimeInfo", field("skillId", &T::skill_id),
             field("packageRoot", &T::package_root), field("missingMcp", &T::missing_mcp))

// What plugin-provided skills need at run time: the package folder of their plugin (its
// source when that is a folder on this computer) and the MCP servers the plugin declares that
// the skill's SKILL.md names but the MCP registry lacks.
Result<std::vector<PluginSkillRuntimeInfo>> plugin_skill_runtime_info() {
  NUVRA_TRY_LET(domain::mcp::McpRegistry mcp, domain::mcp::load_mcp_registry());
  std::set<std::string> registered;
  // The names go into a set because they are looked up once for each declared server that a skill
  // mentions. The serverId values of a plugin are compared with these registry names.
  for (const auto& server : mcp.servers) registered.insert(server.name);
  NUVRA_TRY_LET(skills::SkillsRegistry skills_registry, skills::load_skills_registry());
  NUVRA_TRY_LET(std::vector<bj::object> records, dp::load_plugin_lockfile_records());
  std::vector<PluginSkillRuntimeInfo> out;
  for (const skills::SkillEntry& skill : skills_registry.skills) {
    // Without a source link there is nothing to tie the skill to a plugin, so it gets no entry in
    // the result.
    if (!skill.source_url) continue;
    const bj::object* plugin = nullptr;
    for (const bj::object& r : records) {
      const std::string prefix = std::string(dp::text_member(r, "source").value_or("")) + "/";
      // A record without a source yields the prefix "/" of length 1, which would match any
      // absolute path, so it is passed over. The link must also be longer than the prefix: with
      // the source "/p/a" the prefix is "/p/a/", the link "/p/a/s" matches, and "/p/a/" alone does
      // not. This is stricter than imported_skills, which accepts the bare link.
      if (prefix.size() > 1 && skill.source_url->size() > prefix.size() &&
          skill.source_url->starts_with(prefix)) {
        plugin = &r;
        // The first matching record wins. This decides the owner when one plugin's source folder
        // lies inside another's and both prefixes match the same link.
        break;
      }
    }
    // Skills with a link that belongs to no installed plugin are left out, so the result can be
    // shorter than the registry.
    if (plugin == nullptr) continue;
    PluginSkillRuntimeInfo info;
    info.skill_id = skill.id;
    const std::filesystem::path source(
        std::string(dp::text_member(*plugin, "source").value_or("")));
    std::error_code ec;
    // The test for an absolute path comes first because a relative source would be resolved
    // against the working directory of the process. The overload with an error code answers false
    // for a folder that cannot be examined, where the other one would throw.
    if (source.is_absolute() && std::filesystem::is_directory(source, ec)) {
      info.package_root = source.string();
    }
    // Two layers are unwrapped: the first value_or turns a read error into "no file", the second
    // turns "no file" into empty text. A skill whose SKILL.md is missing or unreadable therefore
    // still gets its entry, with no missing servers.
    const std::string skill_md =
        storage::read_file_if_exists(std::filesystem::path(skill.path) / "SKILL.md")
            .value_or(std::nullopt)
            .value_or("");
    // if_contains gives a null pointer for an absent key, so both the presence and the type are
    // checked before get_object is used. A plugin without this projection still yields an entry
    // for the skill.
    const bj::value* projection = plugin->if_contains("compatibilityProjection");
    if (projection != nullptr && projection->is_object()) {
      for (const bj::value& server : dp::list_member(projection->get_object(), "mcpServers")) {
        const std::string id = dp::text_member_or_empty(server, "serverId");
        // The empty id is ruled out first because searching for empty text succeeds in any string.
        // Suppose the plugin declares "files" and "search", SKILL.md mentions both and the
        // registry holds "files": then "files" is skipped as registered and only "search" is
        // reported.
        if (id.empty() || skill_md.find(id) == std::string::npos || registered.contains(id)) {
          continue;
        }
        info.missing_mcp.push_back(id);
      }
    }
    // Added even when there is no package folder and nothing is missing, so an entry means that
    // the skill belongs to a plugin, not that something is wrong with it.
    out.push_back(std::move(info));
  }
  return out;
}

struct PluginReviewInput {
  std::string plugin_id;
  // Starts as false, so an input built without a decision is not an approval.
  bool approved = false;
  std::optional<std::string> reviewer_id;
  std::optional<std::string> notes;
};
NUVRA_RECORD(PluginReviewInput, "PluginReviewInput", field("pluginId", &T::plugin_id),
             field("approved", &T::approved), field("reviewerId", &T::reviewer_id),
             field("notes", &T::notes))

// A review bound to the exact package that was reviewed.
struct PluginDigestBoundReviewInput {
  std::string plugin_id;
  std::string expected_manifest_digest;
  std::string expected_package_digest;
  bool approved = false;
  std::optional<std::string> reviewer_id;
  std::optional<std::string> notes;
};
NUVRA_RECORD(PluginDigestBoundReviewInput, "PluginDigestBoundReviewInput",
             field("pluginId", &T::plugin_id),
             field("expectedManifestDigest", &T::expected_manifest_digest),
             field("expectedPackageDigest", &T::expected_package_digest),
             field("approved", &T::approved), field("reviewerId", &T::reviewer_id),
             field("notes", &T::notes))

struct PluginFrozenUpdateInput {
  std::string plugin_id;
};
NUVRA_RECORD(PluginFrozenUpdateInput, "PluginFrozenUpdateInput", field("pluginId", &T::plugin_id))

// The plugin id of a frozen-update recovery: the {pluginId} record, or the bare id text that
// earlier callers send.
struct FrozenUpdateArg {
  using type = std::string;
  // Reads the argument itself instead of using json_arg, because two shapes are accepted under the
  // same "input" key. Whichever shape arrives, the handler gets a plain id.
  Result<std::string> read(const invoke::Invocation& invocation) const {
    const bj::value* found = nullptr;
    NUVRA_TRY_ASSIGN(found, invoke::args_detail::lookup(invocation, "input"));
    // A null pointer means the key is absent, which is reported as a missing key and kept apart
    // from a value of the wrong shape.
    if (!found) return fail(invoke::missing_required_key(invocation, "input"));
    // The bare text is tried before the record, since a string would not parse as the {pluginId}
    // record. Any other kind of value goes on to the record parser, which then supplies the error.
    if (found->is_string()) return std::string(found->as_string());
    NUVRA_TRY_LET(PluginFrozenUpdateInput input,
                  invoke::arg<PluginFrozenUpdateInput>(invocation, "input"));
    // The move is written out because a member of a local object, unlike the local itself, is not
    // moved by a plain return.
    return std::move(input.plugin_id);
  }
  // Hands the stored text on as an rvalue, so the handler's by-value parameter can take it over
  // without a copy. The stored value should not be read after that.
  static std::string&& pass(std::string& value) { return std::move(value); }
};

// Shared by the two frozen-update commands, which differ only in the action text they pass,
// "rollback" or "discard". Both go through the same guard under the same label.
Result<OrderedJson> recover(const std::string& plugin_id, std::string_view action) {
  NUVRA_TRY(storage::guard_read_only_write("plugin.update.recover"));
  return record_json(dp::recover_frozen_plugin_update(plugin_id, action));
}

struct PluginLifecycleInput {
  std::string plugin_id;
};
NUVRA_RECORD(PluginLifecycleInput, "PluginLifecycleInput", field("pluginId", &T::plugin_id))

struct PluginUninstallInput {
  std::string plugin_id;
  // Compared with the version in the installed record, so a request made against an older view of
  // the plugin does not take its servers away.
  std::string expected_version;
  bool confirmed = false;
};
NUVRA_RECORD(PluginUninstallInput, "PluginUninstallInput", field("pluginId", &T::plugin_id),
             field("expectedVersion", &T::expected_version), field("confirmed", &T::confirmed))

struct ManagedPackageFetchInput {
  std::string link;
};
// The record's registered type name carries a "Plugin" prefix that the struct's own name lacks, as
// does the discard record below.
NUVRA_RECORD(ManagedPackageFetchInput, "PluginManagedPackageFetchInput", field("link", &T::link))

struct ManagedPackageDiscardInput {
  std::string install_id;
};
NUVRA_RECORD(ManagedPackageDiscardInput, "PluginManagedPackageDiscardInput",
             field("installId", &T::install_id))

// The records as read hold their keys in the lockfile's order already.
Result<OrderedJson> installed_list() {
  NUVRA_TRY_LET(std::vector<bj::object> records, dp::load_plugin_lockfile_records());
  bj::array out;
  // Each record is moved out of the local vector, which is not used afterwards. Unlike the
  // commands that return a single record, this one does not pass them through
  // plugin_installed_record_json.
  for (bj::object& r : records) out.emplace_back(std::move(r));
  return OrderedJson(bj::value(std::move(out)));
}

Result<std::vector<dp::PluginEnableReadiness>> enable_readiness_list() {
  NUVRA_TRY_LET(std::vector<bj::object> records, dp::load_plugin_lockfile_records());
  std::vector<dp::PluginEnableReadiness> out;
  // One result for each record, in the order the lockfile store returned them, whatever state the
  // plugin is in.
  for (const bj::object& r : records) out.push_back(dp::plugin_enable_readiness(r));
  return out;
}

// A plugin's MCP servers go with it: none may run once it is disabled or gone.
Status remove_plugin_servers(std::string_view plugin_id) {
  NUVRA_TRY(domain::mcp::remove_plugin_mcp_servers(plugin_id, std::nullopt));
  return ok();
}

// A rejected plugin keeps no MCP server candidates.
Result<OrderedJson> reviewed(std::string_view plugin_id, bool approved, Result<bj::object> record) {
  // The decision has already been applied when this runs, because the callers make that call while
  // building the argument. If it failed, the error goes back and the servers stay as they were.
  if (!record) return fail(record.error());
  // An approval leaves the servers alone; only a refusal that the store has accepted removes them.
  if (!approved) NUVRA_TRY(remove_plugin_servers(plugin_id));
  return record_json(std::move(record));
}

Result<OrderedJson> uninstall(const PluginUninstallInput& input) {
  // Ahead of every other step, because this function deletes servers, the record, the data folder
  // and the managed package in turn.
  NUVRA_TRY(storage::guard_read_only_write("plugin.uninstall"));
  NUVRA_TRY_LET(std::vector<bj::object> records, dp::load_plugin_lockfile_records());
  const bj::object* found = nullptr;
  for (const bj::object& r : records) {
    // As in imported_skills, the last record with the id is the one kept.
    if (dp::text_member(r, "pluginId") == input.plugin_id) found = &r;
  }
  if (found == nullptr) return fail("plugin not installed: {}", input.plugin_id);
  // A view into the text held by records, so records must stay alive and unchanged while the
  // checks below use it.
  const std::string_view state = dp::text_member(*found, "lifecycleState").value_or("");
  // Works out beforehand whether the uninstall should go through, since the servers are removed
  // before the store is asked. These conditions have to agree with the store's own: if they were
  // looser, a refused uninstall would still cost the plugin its servers.
  bool removable = input.confirmed &&
                   dp::text_member(*found, "version") == input.expected_version &&
                   state != "registered-enabled" && state != "frozen-during-update";
  for (const bj::value& b : dp::list_member(*found, "providerBindings")) {
    // One binding that is not revoked is enough to block removal, and a binding without an
    // availability text counts as not revoked. For example, a confirmed request with the right
    // version for a disabled plugin still leaves the servers in place if one of its two bindings
    // is not "revoked".
    if (dp::text_member_or_empty(b, "availability") != "revoked") removable = false;
  }
  // The refusal comes from the store itself; the servers go only when the record will.
  if (removable) NUVRA_TRY(remove_plugin_servers(input.plugin_id));
  NUVRA_TRY_LET(bj::object removed, dp::uninstall_installed_plugin(
                                        input.plugin_id, input.expected_version, input.confirmed));
  // The plugin's private data goes once its record has; a folder that will not go is left.
  if (auto folder = domain::execution::plugin_data_folder(input.plugin_id)) {
    std::error_code ignored;
    // The error code overload reports file system errors through its argument instead of throwing.
    // The record is already gone at this point, so a leftover folder does not turn the uninstall
    // into a failure.
    std::filesystem::remove_all(*folder, ignored);
  }
  // And the managed package it was installed from, when its source names one.
  dp::remove_managed_package_for_source(dp::text_member(removed, "source").value_or(""));
  // Moved only now, because the line above still reads the source from this record.
  return record_json(std::move(removed));
}

}  // namespace

// Stops at the first registration that fails and returns its error; commands added before that
// point stay in the table. Handlers that change state check the guard inside their own body, so
// the check is made at each call and not once at registration.
Status register_plugin_commands(invoke::CommandTable& table) {
  NUVRA_TRY(register_bundle_import_commands(table));
  NUVRA_TRY(register_provider_commands(table));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_reconcile_runtime_effects", "plugin_reconcile_runtime_effects",
      [](dp::PluginRuntimeEffectReconcileInput input)
          -> Result<dp::PluginRuntimeEffectReconcileResult> {
        NUVRA_TRY(storage::guard_read_only_write("plugin.runtime_effects.reconcile"));
        return dp::reconcile_plugin_runtime_effects(input);
      },
      json_arg<dp::PluginRuntimeEffectReconcileInput>("input")));
  // The "_disabled" ending here and in other names below is part of the command name that callers
  // use. It does not switch the handler off.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_workflow_capability_projection_list_disabled",
      "plugin_workflow_capability_projection_list_disabled",
      [] { return dp::list_plugin_workflow_capability_projections(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_resource_grant_disabled", "plugin_resource_grant_disabled",
      [](dp::PluginResourceGrantInput input) -> Result<OrderedJson> {
        NUVRA_TRY(storage::guard_read_only_write("plugin.resource_grant"));
        return record_json(dp::grant_plugin_resource(input));
      },
      json_arg<dp::PluginResourceGrantInput>("input")));
  // FrozenUpdateArg stands in for json_arg here and in the next command, so both accept the bare
  // id as well as the record.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_rollback_frozen_update_disabled", "plugin_rollback_frozen_update_disabled",
      [](std::string plugin_id) { return recover(plugin_id, "rollback"); }, FrozenUpdateArg{}));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_discard_frozen_update_disabled", "plugin_discard_frozen_update_disabled",
      [](std::string plugin_id) { return recover(plugin_id, "discard"); }, FrozenUpdateArg{}));
  // Takes the same input record as plugin_install and derives the kind text in the same way, so a
  // request can be validated and then installed without being reshaped.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_validate_install_source", "plugin_validate_install_source",
      [](PluginInstallSourceInput input) -> Result<OrderedJson> {
        const std::string kind = source_kind_text(input.source_kind);
        NUVRA_TRY_LET(dp::PluginValidationReport report,
                      dp::validate_plugin_package(input.source, kind));
        return dp::plugin_validation_report_json(report);
      },
      json_arg<PluginInstallSourceInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_install_digest_bound_disabled", "plugin_install_digest_bound_disabled",
      install_digest_bound, json_arg<PluginDigestBoundInstallInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_runtime_capability_activation_plan_disabled",
      "plugin_runtime_capability_activation_plan_disabled",
      [](const PluginRuntimeCapabilityActivationInput& input) {
        return dp::runtime_capability_activation_plan(input.plugin_id);
      },
      json_arg<PluginRuntimeCapabilityActivationInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "plugin_skill_runtime_info",
                                         "plugin_skill_runtime_info", plugin_skill_runtime_info));
  NUVRA_TRY(invoke::add_blocking_command(table, "plugin_imported_skills_list",
                                         "plugin_imported_skills_list", imported_skills,
                                         json_arg<PluginImportedSkillsInput>("input")));
  // Both names run the same handler with the same input record, so a change to install_from_source
  // affects callers of either.
  for (const char* name : {"plugin_install", "plugin_install_disabled"}) {
    NUVRA_TRY(invoke::add_blocking_command(table, name, name, install_from_source,
                                           json_arg<PluginInstallSourceInput>("input")));
  }
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_review", "plugin_review",
      [](PluginDigestBoundReviewInput input) -> Result<OrderedJson> {
        NUVRA_TRY(storage::guard_read_only_write("plugin.review"));
        // The digests from the request go along with the decision, and the final flag is false.
        // plugin_review_disabled passes no digests and true, and otherwise follows the same path
        // through reviewed.
        return reviewed(input.plugin_id, input.approved,
                        dp::apply_plugin_review_decision(
                            {input.plugin_id, input.approved, input.reviewer_id, input.notes},
                            dp::PluginExpectedDigests{input.expected_manifest_digest,
                                                      input.expected_package_digest},
                            false));
      },
      json_arg<PluginDigestBoundReviewInput>("input")));
  // Without digests only a plugin imported from another ecosystem may be reviewed: a native
  // package's review is bound to the package that was looked at.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_review_disabled", "plugin_review_disabled",
      [](PluginReviewInput input) -> Result<OrderedJson> {
        NUVRA_TRY(storage::guard_read_only_write("plugin.review"));
        return reviewed(input.plugin_id, input.approved,
                        dp::apply_plugin_review_decision(
                            {input.plugin_id, input.approved, input.reviewer_id, input.notes},
                            std::nullopt, true));
      },
      json_arg<PluginReviewInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_codex_installed_projection_list", "plugin_codex_installed_projection_list",
      [] { return dp::list_codex_installed_plugin_projections(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "plugin_claude_installed_projection_list",
                                         "plugin_claude_installed_projection_list",
                                         [] { return dp::list_claude_installed_projections(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_execute_local_json_action_v1", "plugin_execute_local_json_action_v1",
      [](dp::PluginLocalJsonActionInput input) { return dp::execute_local_json_action(input); },
      json_arg<dp::PluginLocalJsonActionInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_execute_reference_debug_echo", "plugin_execute_reference_debug_echo",
      [](dp::PluginReferenceActionInput input) { return dp::execute_reference_debug_echo(input); },
      json_arg<dp::PluginReferenceActionInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "plugin_marketplace_catalog_list",
                                         "plugin_marketplace_catalog_list",
                                         [] { return dp::list_plugin_marketplace_catalog(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "plugin_managed_package_list",
                                         "plugin_managed_package_list",
                                         [] { return dp::list_managed_packages(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_managed_package_fetch", "plugin_managed_package_fetch",
      [](ManagedPackageFetchInput input) -> Result<dp::FetchedPackage> {
        NUVRA_TRY(storage::guard_read_only_write("plugins.managed_package_fetch"));
        return dp::fetch_managed_package(input.link, dp::system_package_source());
      },
      json_arg<ManagedPackageFetchInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_managed_package_discard", "plugin_managed_package_discard",
      [](ManagedPackageDiscardInput input) -> Status {
        NUVRA_TRY(storage::guard_read_only_write("plugins.managed_package_discard"));
        return dp::discard_staged_managed_package(input.install_id);
      },
      json_arg<ManagedPackageDiscardInput>("input")));
  // The same list and filter as the connectors' own listing of plugin contributions.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_contribution_list", "plugin_contribution_list",
      [](std::optional<dp::PluginContributionQueryInput> query) {
        return commands::connectors::list_plugin_native_contributions(
            dp::contribution_query_from_input(query));
      },
      json_arg<std::optional<dp::PluginContributionQueryInput>>("query")));
  for (const char* name : {"plugin_installed_list", "plugin_installed_list_disabled"}) {
    NUVRA_TRY(invoke::add_blocking_command(table, name, name, installed_list));
  }
  for (const char* name :
       {"plugin_enable_readiness_list", "plugin_enable_readiness_list_disabled"}) {
    NUVRA_TRY(invoke::add_blocking_command(table, name, name, enable_readiness_list));
  }
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_local_action_catalog_readonly", "plugin_local_action_catalog_readonly",
      [](dp::PluginLocalActionCatalogInput input) { return dp::build_local_action_catalog(input); },
      json_arg<dp::PluginLocalActionCatalogInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_runtime_usage_projection_list_disabled",
      "plugin_runtime_usage_projection_list_disabled",
      [](dp::PluginRuntimeUsageProjectionInput input) {
        return dp::build_runtime_usage_projection(input.plugin_id);
      },
      json_arg<dp::PluginRuntimeUsageProjectionInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_dispatch_runtime_lifecycle_event", "plugin_dispatch_runtime_lifecycle_event",
      [](dp::PluginRuntimeLifecycleDispatchInput input)
          -> Result<dp::PluginRuntimeLifecycleDispatchResult> {
        NUVRA_TRY(storage::guard_read_only_write("plugin.lifecycle_event.dispatch"));
        return dp::dispatch_runtime_lifecycle_event(input.event, input.payload_json);
      },
      json_arg<dp::PluginRuntimeLifecycleDispatchInput>("input")));
  // The limit is optional and handed over unchanged, so what an absent limit means is decided by
  // the domain call, here and in the diagnostics command below.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_action_execution_evidence_list", "plugin_action_execution_evidence_list",
      [](std::optional<std::uint64_t> limit) { return dp::list_action_execution_evidence(limit); },
      json_arg<std::optional<std::uint64_t>>("limit")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_diagnostics_evidence_list", "plugin_diagnostics_evidence_list",
      [](std::optional<std::uint64_t> limit) { return dp::plugin_diagnostics_evidence(limit); },
      json_arg<std::optional<std::uint64_t>>("limit")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_enable", "plugin_enable",
      [](PluginLifecycleInput input) -> Result<OrderedJson> {
        NUVRA_TRY(storage::guard_read_only_write("plugin.enable"));
        // Only the plugin's record comes back from here; unlike disabling, this handler makes no
        // call of its own to the MCP registry.
        return record_json(dp::enable_installed_plugin(input.plugin_id));
      },
      json_arg<PluginLifecycleInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_disable", "plugin_disable",
      [](PluginLifecycleInput input) -> Result<OrderedJson> {
        NUVRA_TRY(storage::guard_read_only_write("plugin.disable"));
        // The record changes first and the servers go second, the reverse of uninstall. If the
        // plugin cannot be disabled it stays enabled and keeps its servers.
        NUVRA_TRY_LET(bj::object record, dp::disable_installed_plugin(input.plugin_id));
        NUVRA_TRY(remove_plugin_servers(input.plugin_id));
        return record_json(std::move(record));
      },
      json_arg<PluginLifecycleInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "plugin_uninstall", "plugin_uninstall", uninstall,
                                         json_arg<PluginUninstallInput>("input")));
  // The last registration returns its Status directly. A command added after it needs this one
  // wrapped in NUVRA_TRY like the others, or the new line would never be reached.
  return invoke::add_blocking_command(
      table, "plugin_enable_reference_disabled", "plugin_enable_reference_disabled",
      [](dp::PluginReferenceEnableInput input) -> Result<dp::PluginReferenceEnableResult> {
        NUVRA_TRY(storage::guard_read_only_write("plugin.enable_reference"));
        return dp::enable_reference_plugin(input.plugin_id);
      },
      json_arg<dp::PluginReferenceEnableInput>("input"));
}

invoke::CommandFamily plugin_command_family() {
  // Only the function is handed over here; nothing is registered until the receiver of the family
  // calls it with a table.
  return invoke::CommandFamily{.name = "plugins", .register_commands = register_plugin_commands};
}

}  // namespace nuvra::commands::plugins
