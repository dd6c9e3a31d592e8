// The target watch loop over the process's session slot: it ends when the session is replaced,
// gone or no longer follows a target; a target process that ended changes nothing.
#include "commands/computer_use/session_commands.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "domain/workflow_capabilities/computer_use.h"
#include "utils/runtime.h"

namespace nuvra::commands::computer_use {
namespace {

namespace wc = domain::workflow_capabilities;

void put_session(std::optional<wc::ComputerUseSession> session) {
  std::lock_guard hold(wc::computer_use_store_mutex());
  wc::computer_use_store_slot() = std::move(session);
}

wc::ComputerUseSession watched(std::string id, std::optional<std::int64_t> pid) {
  wc::ComputerUseSession s;
  s.id = std::move(id);
  s.boundary.target_pid = pid;
  // No frame shown: the follow step has nothing to move.
  s.overlay_visible = false;
  return s;
}

// A process id that is surely gone: a child that has been reaped.
std::int64_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(TargetWatch, TheLoopEndsWithItsSession) {
  const struct {
    const char* name;
    std::optional<wc::ComputerUseSession> next;
  } cases[] = {
      {"replaced by another session", watched("cu-other", ::getpid())},
      {"no session", std::nullopt},
      {"the target dropped", watched("cu-watched", std::nullopt)},
  };
  for (const auto& c : cases) {
    put_session(watched("cu-watched", ::getpid()));
    EXPECT_TRUE(computer_use_target_watch_step({}, "cu-watched")) << c.name;
    put_session(c.next);
    EXPECT_FALSE(computer_use_target_watch_step({}, "cu-watched")) << c.name;
    std::lock_guard hold(wc::computer_use_store_mutex());
    // The watch never ends a session itself.
    const auto& now = wc::computer_use_store_slot();
    ASSERT_EQ(now.has_value(), c.next.has_value()) << c.name;
    if (now) {
      EXPECT_EQ(now->id, c.next->id) << c.name;
      EXPECT_EQ(now->status, "active") << c.name;
    }
  }
  put_session(std::nullopt);
}

TEST(TargetWatch, AnEndedTargetEndsNeitherTheWatchNorTheSession) {
  put_session(watched("cu-watched", ended_pid()));
  EXPECT_TRUE(computer_use_target_watch_step({}, "cu-watched"));
  std::lock_guard hold(wc::computer_use_store_mutex());
  ASSERT_TRUE(wc::computer_use_store_slot().has_value());
  EXPECT_EQ(wc::computer_use_store_slot()->status, "active");
  EXPECT_FALSE(wc::computer_use_store_slot()->reason.has_value());
  wc::computer_use_store_slot().reset();
}

std::string status_of_session() {
  std::lock_guard hold(wc::computer_use_store_mutex());
  const auto& now = wc::computer_use_store_slot();
  return now ? now->status : "";
}

// The watch runs on the runtime it is given and ends with that runtime's stop: a watch that
// outlived the program's stop would still read the window facility while the process's statics
// are destroyed. While it runs, a target that ended leaves the session as it was.
TEST(TargetWatch, TheWatchRunsOnTheRuntimeAndEndsWithIt) {
  using namespace std::chrono_literals;
  runtime::Runtime watching;
  put_session(watched("cu-watched", ended_pid()));
  run_computer_use_target_watch(watching, {}, "cu-watched");
  // Four of the watch's rounds.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(status_of_session(), "active");
  watching.stop();
  EXPECT_EQ(status_of_session(), "active");
  put_session(std::nullopt);
}

}  // namespace
}  // namespace nuvra::commands::computer_use
