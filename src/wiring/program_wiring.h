// The one list of what every program of the system wires in besides the app.db migrations:
// the command families, the managed states their commands read, and the start-up tasks.
// nuvra_desktop, tavrel's command bridge and the command harness of the tests all take them
// from here, so a family added once is served the same way everywhere.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra {
class StateRegistry;
}
namespace nuvra::invoke {
class CommandTable;
}

namespace nuvra::wiring {

// Every command family, in registration order.
std::span<const invoke::CommandFamily> command_families();

struct FamilyFailure {
  std::string family;
  Error error;
};

// Sets every hook through which a body below reaches a service above it (the connection
// runner, the media pipeline, the provider pool's letters, live artifact sources, channel
// replies, the plugin store's readers, ...). Every program calls it before its first command or
// task, whether it registers the command table or not; calling it again sets the same services.
void install_program_services();

// For the tests of a program's wiring: where NUVRA_STANDIN_INSTALLED_HOOKS names a folder, the
// hooks installed so far go into the file `program` there, one name a line. Each program calls
// it once its wiring is done.
void report_installed_hooks(std::string_view program);

// Installs the program's services, then registers every family's commands on `table` in list
// order; a family that fails (a name already taken: "duplicate invoke command: <name>") is
// reported and the next one goes on.
std::vector<FamilyFailure> register_command_families(invoke::CommandTable& table);

// What a run, a chat turn or a workflow validation reaches, so that each answers alike in every
// program that does them: the chat store's canonical ledgers and model journal, the supervisor's
// model route plan and the workflow engine with its layers. tavrel and the command line call it
// beside install_program_services; wire_program calls it.
void install_run_services();

// How a program that serves commands or runs scheduled work is wired, so that a run is the same
// run whichever program drives it: register_command_families on `table`, install_run_services
// and the scheduled Work Pack starter. nuvra_desktop and the scheduled-task daemon of either
// program call it; the failures are register_command_families'.
std::vector<FamilyFailure> wire_program(invoke::CommandTable& table);

// A managed state and how it is made.
struct ManagedStateMaker {
  invoke::StateDeclaration declared;
  std::shared_ptr<void> (*create)() = nullptr;
};

// Every managed state, in its fixed registration order: OperationsState around the
// operations system mode file of the data directory, then the foreign host runtime state, then
// ConnectionOAuthRuntimeState (the running OAuth callback tasks by callback key), then
// ProviderOAuthRuntimeState (the provider sign-in listeners and their start lock).
std::span<const ManagedStateMaker> managed_state_list();

struct ManagedState {
  invoke::StateDeclaration declared;
  std::shared_ptr<void> value;
};

// Creates the states of the list; each is then shared by reference with every command and
// task for the rest of the process.
std::vector<ManagedState> create_managed_states();

// For the programs without a shell (and tests): the states in the registry their
// application handle reads.
void register_managed_states(StateRegistry& registry, std::span<const ManagedState> states);

// A start-up task: starts its long-lived work and returns; an error means it did not start.
struct StartupTask {
  std::string_view name;
  Status (*start)() = nullptr;
};

// The work the desktop's setup hook starts, in order: "storage-housekeeping", then
// "scheduled-task-scheduler", "chat-restart-recovery", "agent-step-recovery",
// "desktop-observation", "practice-review", "plugin-runtime-effects", "workflow-runner",
// "media-jobs-worker", then "knowledge-watchers", then "channel-daemons", then
// "browser-extension-offline-update".
std::span<const StartupTask> startup_task_list();

// What is wrong with a wiring, one text each: a family's state that no state of `states` is
// ("<family> commands need <state>, which no managed state provides"), a state listed twice
// ("managed state <name> is listed twice"), and a command name a second family registers
// ("<family>: duplicate invoke command: <name>"). Empty for a sound wiring.
std::vector<std::string> wiring_problems(std::span<const invoke::CommandFamily> families,
                                         std::span<const invoke::StateDeclaration> states);

}  // namespace nuvra::wiring
