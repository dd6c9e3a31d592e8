// Captures of one run in a probe process killed with SIGKILL at random moments after its
// start-up, round after round: the manifest always parses and every snapshot it lists is on
// disk.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/file_checkpoints.h"
#include "storage/atomic_file.h"
#include "testing/files.h"
#include "testing/processes.h"

namespace nuvra::domain::chat_store {
namespace {

namespace fs = std::filesystem;

// Starts a probe that captures files into one run's manifest, kills it after a random short delay
// and reads what is left on disk. The rounds share thread t1 and run r1, so the manifest carries
// over from one probe to the next and can be checked for growth as well as for form. The thread
// and the run must exist before the first probe starts.
class CheckpointCrashTest : public ChatStoreTest {};

TEST_F(CheckpointCrashTest, AKilledCaptureNeverTearsTheManifest) {
  thread("t1", project_id_);
  ASSERT_TRUE(start("r1", "t1"));
  const fs::path root = fs::canonical(workspace_);
  const fs::path dir = file_checkpoint_paths(c_, "t1", "r1")->checkpoint_dir;
  std::mt19937 random(20261101);
  std::size_t longest = 0;
  for (int round = 0; round < 60; ++round) {
    const fs::path log = temp_path() / "probe.log";
    const auto started = nuvra::testing::start_ready_probe(
        NUVRA_CHECKPOINT_PROBE, {root.string(), std::to_string(round)}, log.string());
    const pid_t child = started.pid;
    ASSERT_GT(child, 0);
    ASSERT_TRUE(started.ready) << "round " << round << ": exit "
                               << nuvra::testing::wait_exit_code(child) << "\n"
                               << nuvra::testing::read_file(log);
    // The probe captures without end, so a kill 5 to 80 ms after it is ready lands somewhere
    // inside its work.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 80)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself in round " << round;

    auto text = storage::read_file_if_exists(dir / "manifest.json");
    ASSERT_TRUE(text);
    if (!*text) continue;  // killed before its first manifest
    auto manifest = from_json_text<FileCheckpointManifest>(**text);
    ASSERT_TRUE(manifest) << "round " << round << ": " << manifest.error().text();
    // Rounds add names of their own (f-0-0.txt, then f-1-0.txt), so fewer entries than before
    // means captures were lost.
    ASSERT_GE(manifest->files.size(), longest) << "round " << round;
    longest = manifest->files.size();
    for (const FileCheckpointEntry& e : manifest->files) {
      ASSERT_TRUE(e.snapshot) << e.path;
      ASSERT_TRUE(fs::exists(dir / *e.snapshot)) << "round " << round << ": " << *e.snapshot;
      // The probe closes a target before it records it, so both sizes are final.
      ASSERT_EQ(fs::file_size(dir / *e.snapshot), fs::file_size(e.path)) << e.path;
    }
  }
  // Fails if each round was skipped for want of a manifest.
  EXPECT_GT(longest, 0u);
}

}  // namespace
}  // namespace nuvra::domain::chat_store
