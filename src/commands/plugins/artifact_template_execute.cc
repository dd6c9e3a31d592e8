/*
 * Checks a request to run a plugin's artifact template entrypoint, from the request itself down to
 * the files on disk. The preflight ticket names the plugin, binding and tool; the lockfile entry
 * found with it supplies the host contract, whose digests the installed package must still match.
 * Everything is gathered into one operation, which is validated before the staging path, package
 * tree and entrypoint are looked at. Each step returns its own failure code, so the order of the
 * steps decides which one a caller sees. No entrypoint is started here, and a request that passes
 * every check still ends in a failure code telling whether the Node executable is present.
 */
#include "commands/plugins/artifact_template_execute.h"

#include <system_error>

#include <boost/json.hpp>

#include "commands/plugins/skill_output_commit.h"
#include "domain/plugins/artifact_template_host.h"
#include "domain/plugins/mcp_runtime_folders.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "runtime_payload/paths.h"
#include "storage/read_only_guard.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"

namespace nuvra::commands::plugins {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace dp = domain::plugins;

constexpr std::string_view kInvalid = "provider_request_invalid";
constexpr std::string_view kUnsupported = "provider_host_execution_unsupported";

// Copies of the binding's texts, so the contract does not depend on the lockfile's JSON staying
// alive.
struct HostContract {
  std::string contract_id, entrypoint, entrypoint_digest, source_tree_digest, output_contract;
};

// A binding "carries" a contract when its member is an object with the five texts; a missing,
// null or empty member is no contract at all.
Result<HostContract> host_contract_of(const bj::object& binding) {
  const bj::value* held = binding.if_contains("hostExecution");
  if (held == nullptr || held->is_null() || (held->is_object() && held->get_object().empty())) {
    return fail("provider_host_execution_required");
  }
  // A member of another type, such as a string or a list, is present but unusable, hence a
  // different code from a missing one.
  if (!held->is_object()) return fail(std::string(kUnsupported));
  const bj::object& h = held->get_object();
  HostContract c;
  // Pairs each key with the field it fills. The first key without a text ends the call, so a
  // half-filled contract is never returned.
  for (auto [key, out] : {std::pair{"contractId", &c.contract_id},
                          std::pair{"entrypoint", &c.entrypoint},
                          std::pair{"entrypointDigest", &c.entrypoint_digest},
                          std::pair{"sourceTreeDigest", &c.source_tree_digest},
                          std::pair{"outputContract", &c.output_contract}}) {
    auto text = dp::text_member(h, key);
    if (!text) return fail(std::string(kUnsupported));
    *out = std::string(*text);
  }
  return c;
}

}  // namespace

Status plugin_artifact_template_host_execute(const PluginArtifactTemplateHostExecuteInput& input) {
  // Only the path is taken here; whether anything exists there is asked at the very end.
  const fs::path node = runtime_payload::bundled_node_executable();
  // Stands before any look at the request or the lockfile, so a refused write does no further
  // work.
  NUVRA_TRY(storage::guard_read_only_write("plugins.artifact_template_host_execute"));
  // Sizes first, so an oversized text is never decoded.
  if (input.reference_base64.size() > kArtifactTemplateBase64Limit ||
      input.preview_png_base64.size() > kArtifactTemplateBase64Limit) {
    // The limit applies to the encoded text, and a text exactly at the limit passes.
    return fail(std::string(kInvalid));
  }
  NUVRA_TRY_LET(dp::PluginProviderToolExecutionTicket ticket,
                dp::preflight_provider_tool(input.preflight));
  // All of these must hold: an embedded host, a write, a synchronous call, and "create" or
  // "update" as the tool. Any other ticket is refused before the lockfile is read.
  if (ticket.provider_kind != "embedded_host" || ticket.effect != "write" ||
      ticket.operation_mode != "synchronous" ||
      (ticket.tool_id != "create" && ticket.tool_id != "update")) {
    return fail(std::string(kUnsupported));
  }

  NUVRA_TRY_LET(dp::StrictPluginLockfile lockfile, dp::load_strict_plugin_lockfile());
  auto found = lockfile.plugins.find(ticket.plugin_id);
  if (found == lockfile.plugins.end()) return fail("provider_unavailable");
  // Refers into the lockfile, which must therefore outlive every use of the entry below.
  const bj::object& entry = found->second;
  const bj::object* binding = nullptr;
  for (const bj::value& b : dp::list_member(entry, "providerBindings")) {
    if (b.is_object() && dp::text_member(b.get_object(), "bindingId") == ticket.binding_id) {
      binding = &b.get_object();
      // The first binding with the ticket's id wins; later duplicates are not looked at.
      break;
    }
  }
  if (binding == nullptr) return fail("provider_unavailable");
  NUVRA_TRY_LET(HostContract contract, host_contract_of(*binding));
  // Both the contract id and the output contract must match exactly, so a binding with another
  // version of either is refused.
  if (contract.contract_id != "artifact-template-v1" ||
      contract.output_contract != kSkillOutputContract) {
    return fail(std::string(kUnsupported));
  }
  NUVRA_TRY_LET(fs::path package_dir, dp::resolve_plugin_package_root(entry));

  // The key is dereferenced for the staging path and again for the operation, so its absence must
  // be caught first.
  if (!ticket.idempotency_key) return fail("idempotency_required");
  // Only named: the staging folder is made by whatever later runs the entrypoint.
  const fs::path staging = storage_plane::plugin_execution_staging_dir() / *ticket.idempotency_key;
  // Stays empty when the request names no target skill.
  std::optional<fs::path> target_dir;
  if (input.target_skill_id) {
    NUVRA_TRY_LET(fs::path dir, resolve_provider_target_skill_dir(*input.target_skill_id));
    target_dir = std::move(dir);
  }
  // Decoding waits until the ticket, binding and contract have passed, so a request refused there
  // never pays for it. Bad base64 gives the same code as an oversized text.
  auto reference = base64_decode(input.reference_base64);
  if (!reference) return fail(std::string(kInvalid));
  auto preview = base64_decode(input.preview_png_base64);
  if (!preview) return fail(std::string(kInvalid));

  // The values are matched by position. Several neighbours share a type, such as the two digests,
  // so swapping them would still compile.
  const dp::ArtifactTemplateOperation operation{package_dir,
                                                contract.entrypoint,
                                                contract.entrypoint_digest,
                                                contract.source_tree_digest,
                                                staging,
                                                node,
                                                ticket.tool_id,
                                                *ticket.idempotency_key,
                                                input.display_name,
                                                input.description,
                                                input.kind,
                                                input.reference_file_name,
                                                std::move(*reference),
                                                std::move(*preview),
                                                input.gallery_kind,
                                                input.target_skill_id,
                                                target_dir};
  NUVRA_TRY(dp::validate_artifact_template_operation(operation));

  // The code only keeps the lookup from throwing and is not tested. A failed lookup reports a type
  // other than not_found, so it is refused as well.
  std::error_code ec;
  // Anything at the path, a dangling link or one that cannot be looked at included, belongs to
  // an earlier call.
  if (fs::symlink_status(operation.staging_dir, ec).type() != fs::file_type::not_found) {
    return fail("provider_operation_staging_exists");
  }
  // The tree digest and the entrypoint both start from this resolved folder, so they speak of the
  // same package even when the recorded path goes through a symlink.
  const fs::path canonical = fs::canonical(operation.package_dir, ec);
  if (ec) return fail("provider_package_unavailable");
  NUVRA_TRY_LET(std::string tree_digest, dp::plugin_package_tree_digest(canonical));
  // Compares the tree as it is now with the digest in the binding's contract, so a package altered
  // since that digest was recorded is refused.
  if (tree_digest != operation.source_tree_digest) return fail("provider_package_changed");
  NUVRA_TRY_LET(fs::path entrypoint,
                dp::resolve_provider_entrypoint(canonical, operation.entrypoint));
  auto entry_digest = sha256_hex_of_file(entrypoint.string());
  if (!entry_digest) return fail("provider_entrypoint_unavailable");
  // The contract's digest carries its algorithm as a prefix while the file hash is bare hex, so
  // the prefix is added before comparing.
  if ("sha256:" + *entry_digest != operation.entrypoint_digest) {
    return fail("provider_entrypoint_changed");
  }
  // Reached only when every check has passed. An existing Node executable gives the sandbox code,
  // a missing one the runtime code.
  return runtime_payload::path_exists(operation.node_executable)
             ? fail("provider_sandbox_unavailable")
             : fail("provider_runtime_unavailable");
}

}  // namespace nuvra::commands::plugins
