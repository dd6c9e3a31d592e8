// Runtime capability activation.
#include "domain/plugins/capability_activation.h"

#include <boost/json.hpp>

#include "domain/plugins/plugin_audit.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/runtime_adapters.h"
#include "domain/plugins/runtime_dependencies.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Activates one runtime capability of an installed plugin and records that it happened. The
// lookup, the checks, the edits to the record and the caller's effect all run inside one lockfile
// update callback, so an error from any step abandons the whole update. The helper here maps an
// activation kind to a status: agent profiles and command shortcuts are "ready" at once, other
// kinds are "registered". The audit event follows once the update has succeeded.
std::string_view activation_status(std::string_view kind) {
  if (kind == "nuvra_agent_profile" || kind == "nuvra_command_shortcut") return "ready";
  return "registered";
}

}  // namespace

Result<ActivatedRuntimeCapability> activate_plugin_runtime_capability(
    std::string_view plugin_id, std::string_view capability_id,
    const RuntimeCapabilityEffect& effect) {
  NUVRA_TRY_LET(
      ActivatedRuntimeCapability activated,
      update_plugin_lockfile<ActivatedRuntimeCapability>(
          [&](StrictPluginLockfile& lockfile) -> Result<ActivatedRuntimeCapability> {
            // find is used rather than operator[], which would add an empty record for an unknown
            // plugin id.
            auto found = lockfile.plugins.find(std::string(plugin_id));
            if (found == lockfile.plugins.end()) return fail("plugin not installed: {}", plugin_id);
            bj::object& record = found->second;
            bj::value* capabilities = record.if_contains("runtimeCapabilities");
            bj::object* capability = nullptr;
            if (capabilities != nullptr && capabilities->is_array()) {
              for (bj::value& c : capabilities->get_array()) {
                if (c.is_object() && text_member(c.get_object(), "capabilityId") == capability_id) {
                  capability = &c.get_object();
                  break;
                }
              }
            }
            if (capability == nullptr) {
              return fail("runtime capability not found: {}", capability_id);
            }
            // Authorization, dependencies and the activation kind are settled before the first
            // write to the record; a refusal here has changed nothing.
            NUVRA_TRY(authorize_plugin_runtime_operation(record, *capability,
                                                         PluginRuntimeOperation::kActivate));
            NUVRA_TRY(runtime_dependency_block_reason(record, capability_id));
            NUVRA_TRY_LET(std::string kind, runtime_adapter_kind_for(*capability));
            const std::string_view status = activation_status(kind);
            const std::string now = now_rfc3339();
            (*capability)["activationState"] = "active";
            // operator[] adds a null member when metadataJson is missing, so a missing value and
            // one of another type both become an empty object. Keys already in an object are kept,
            // and only nuvraActivation is replaced.
            bj::value& metadata = (*capability)["metadataJson"];
            if (!metadata.is_object()) metadata = bj::object();
            metadata.get_object()["nuvraActivation"] =
                bj::object{{"activationKind", kind}, {"status", status}, {"activatedAt", now}};
            bj::object activation{
                {"schemaVersion", 1},
                {"capabilityId", std::string(text_member(*capability, "capabilityId").value_or(""))},
                {"capabilityKind",
                 std::string(text_member(*capability, "capabilityKind").value_or(""))},
                {"activationKind", kind},
                {"status", status},
                {"activatedAt", now},
                {"detailJson", build_runtime_activation_detail(*capability, kind)}};
            bj::value& records = record["runtimeActivationRecords"];
            if (!records.is_array()) records = bj::array();
            // Appended as a copy, since the effect and the result still need activation. Earlier
            // records stay, so activating twice leaves two.
            records.get_array().emplace_back(activation);
            // Adding a member can move the record's other members, so records must not be used
            // after this line. capability stays valid because it points into the array's own
            // storage.
            record["updatedAt"] = now;
            if (effect) NUVRA_TRY(effect(record, *capability, activation));
            // The record is copied out because the reference belongs to the lockfile the callback
            // was handed.
            return ActivatedRuntimeCapability{record, std::move(activation)};
          }));
  NUVRA_TRY(audit_plugin_lifecycle(activated.record, "plugin.capability.activated"));
  return activated;
}

}  // namespace nuvra::domain::plugins
