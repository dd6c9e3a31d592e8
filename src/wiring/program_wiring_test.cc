// The wiring is sound: every state a family's commands read is created by the state list, no
// command name is registered by two families, and the start-up tasks are named once each.
#include "wiring/program_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "invoke/command_table.h"
#include "invoke/handler_frame.h"
#include "testing/test_environment.h"
#include "utils/state_registry.h"

namespace nuvra::wiring {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only the declarations are taken from the makers. No create function is called, so the check
// works on names and types alone.
std::vector<invoke::StateDeclaration> listed_states() {
  std::vector<invoke::StateDeclaration> out;
  for (const ManagedStateMaker& maker : managed_state_list()) out.push_back(maker.declared);
  return out;
}

TEST(ProgramWiringTest, EveryDeclaredStateIsListedAndNoCommandNameIsRegisteredTwice) {
  ASSERT_FALSE(command_families().empty());
  EXPECT_THAT(wiring_problems(command_families(), listed_states()), IsEmpty());
}

struct Alpha {};
struct Beta {};

Status register_ping(invoke::CommandTable& table) {
  return invoke::add_sync_command(table, "ping", [] { return 1; });
}
// Registers the free name first, so the clash comes from the family's second command: pong goes
// in, then ping fails when the first family already holds it.
Status register_ping_and_pong(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_sync_command(table, "pong", [] { return 2; }));
  return invoke::add_sync_command(table, "ping", [] { return 3; });
}

TEST(ProgramWiringTest, ProblemsOfABrokenWiringAreNamed) {
  const std::vector<invoke::CommandFamily> families = {
      {"first", register_ping, {invoke::declare_state<Alpha>("Alpha")}},
      {"second",
       register_ping_and_pong,
       {invoke::declare_state<Alpha>("Alpha"), invoke::declare_state<Beta>("Beta")}},
  };
  // Alpha stands twice and Beta not at all, which gives one duplicate and one missing state.
  const std::vector<invoke::StateDeclaration> states = {invoke::declare_state<Alpha>("Alpha"),
                                                        invoke::declare_state<Alpha>("Alpha")};
  // ElementsAre also fixes the order: the state list's own duplicate, then the unmet state, then
  // the taken name. The family "first" adds nothing, since Alpha is provided, if twice, and ping
  // is still free when it registers.
  EXPECT_THAT(wiring_problems(families, states),
              ElementsAre("managed state Alpha is listed twice",
                          "second commands need Beta, which no managed state provides",
                          "second: duplicate invoke command: ping"));
}

class ProgramWiringStatesTest : public testing::TestEnvironment {};

TEST_F(ProgramWiringStatesTest, CreatedStatesServeEveryFamily) {
  StateRegistry registry;
  register_managed_states(registry, create_managed_states());
  for (const invoke::CommandFamily& family : command_families()) {
    for (const invoke::StateDeclaration& state : family.states) {
      // The lookup goes by type; the state's name serves only the failure message.
      EXPECT_NE(registry.find_erased(state.type), nullptr) << family.name << " " << state.name;
    }
  }
}

TEST(ProgramWiringTest, FamiliesRegisterOnceAndASecondTimeIsReportedPerFamily) {
  invoke::CommandTable table;
  EXPECT_THAT(register_command_families(table), IsEmpty());
  EXPECT_GT(table.size(), 0u);
  EXPECT_NE(table.find("operations_get_system_mode"), nullptr);

  // The same table is filled again, so every family must now fail. One failure per family also
  // shows that a failing family does not stop those after it, and list order puts "operations" at
  // index 0.
  std::vector<FamilyFailure> again = register_command_families(table);
  ASSERT_EQ(again.size(), command_families().size());
  EXPECT_EQ(again[0].family, "operations");
  EXPECT_EQ(again[0].error.text(), "duplicate invoke command: operations_get_system_mode");
}

TEST(ProgramWiringTest, StartupTasksAreNamedOnceEach) {
  std::set<std::string_view> names;
  for (const StartupTask& task : startup_task_list()) {
    EXPECT_NE(task.start, nullptr) << task.name;
    // insert returns false in second for a name already in the set, so a repeated task name fails
    // here.
    EXPECT_TRUE(names.insert(task.name).second) << task.name;
  }
  EXPECT_TRUE(names.contains("storage-housekeeping"));
}

}  // namespace
}  // namespace nuvra::wiring
