// Handlers of the runtime payload commands: the guard first, then the hydrate on the blocking
// pool, answered with the status record.
#include "runtime_payload/commands.h"

#include "invoke/handler_frame.h"
#include "runtime_payload/install.h"
#include "runtime_payload/status.h"
#include "storage/read_only_guard.h"

namespace nuvra::runtime_payload {

namespace {

// A hydrate command: `label` names its blocking work, whose abnormal end is answered as
// `panicked` followed by the runtime's description.
invoke::Handler hydrate_handler(std::string guard_operation, std::string label,
                                std::string panicked, bool force) {
  // The handler owns its three texts, because it outlives this call and may run many times. Each
  // run therefore copies them into the work it starts and never moves them out.
  return [guard_operation = std::move(guard_operation), label = std::move(label),
          panicked = std::move(panicked), force](invoke::Invocation&& invocation) {
    // A refusal is answered before any work is queued, so a read-only store sees no hydrate at
    // all.
    if (Status guard = storage::guard_read_only_write(guard_operation); !guard) {
      invocation.resolver.reject(guard.error().text());
      return;
    }
    // The resolver is moved into the callback, which makes the callback the only place that can
    // still answer this invocation.
    run_blocking(
        label, [force] { return hydrate_runtime_payload(force, kSourceBundledApp); },
        [resolver = std::move(invocation.resolver), prefix = label + "_worker_failed: ", panicked](
            Result<RuntimePayloadStatus> result) mutable {
          // This prefix tells a worker that ended abnormally from a hydrate that returned an
          // error. For the label "runtime_payload_repair", the text
          // "runtime_payload_repair_worker_failed: X" is answered as "runtime payload repair task
          // panicked: X".
          if (!result && result.error().text().starts_with(prefix)) {
            resolver.reject(panicked + result.error().text().substr(prefix.size()));
            return;
          }
          invoke::answer(resolver, std::move(result));
        });
  };
}

}  // namespace

Status register_runtime_payload_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "get_runtime_payload_status",
                                         "runtime_payload_status",
                                         [] { return runtime_payload_status(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_runtime_payload_manifest", "runtime_payload_manifest",
      []() -> Result<std::optional<RuntimePayloadIndex>> {
        NUVRA_TRY_LET(std::optional<LoadedIndex> loaded, load_payload_manifest());
        // A payload without a manifest is a valid answer, an empty optional. Only a manifest that
        // fails to load is an error.
        if (!loaded) return std::optional<RuntimePayloadIndex>();
        return std::optional<RuntimePayloadIndex>(std::move(loaded->index));
      }));
  // Without force, a payload whose status is already ready is left as it is.
  NUVRA_TRY(table.add("hydrate_runtime_payload_if_needed", invoke::CommandMode::kAsync,
                      hydrate_handler("runtime_payload.hydrate", "runtime_payload_hydrate",
                                      "runtime payload hydrate task panicked: ", false)));
  // With force, the payload is unpacked and swapped in again even when its status is ready.
  NUVRA_TRY(table.add("repair_runtime_payload", invoke::CommandMode::kAsync,
                      hydrate_handler("runtime_payload.repair", "runtime_payload_repair",
                                      "runtime payload repair task panicked: ", true)));
  return ok();
}

invoke::CommandFamily runtime_payload_command_family() {
  return invoke::CommandFamily{.name = "runtime payload",
                               .register_commands = register_runtime_payload_commands};
}

}  // namespace nuvra::runtime_payload
