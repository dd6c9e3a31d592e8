// The live artifact store across kills: a probe commits refreshes one after another and is
// killed with SIGKILL at random moments. After every kill each JSON file of the artifact
// parses, each history line is whole, and each trail entry is complete or absent; once the
// refresh lock a killed probe left behind has expired, begin and commit succeed again. A probe
// killed while it writes preview packages leaves a whole package at the destination.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/live_artifacts/live_artifact_test_fixture.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/test_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LiveArtifactCrashTest : public nuvra::testing::TestEnvironment {
 protected:
  pid_t start_probe(std::vector<std::string> args, std::string offset_s = "0") {
    args.insert(args.begin(), NUVRA_LIVE_ARTIFACT_PROBE);
    const fs::path log = temp_path() / "probe.log";
    const nuvra::testing::PreparedExec exec(NUVRA_LIVE_ARTIFACT_PROBE,
                                            std::vector<std::string>(args.begin() + 1, args.end()),
                                            {{"LIVE_ARTIFACT_PROBE_CLOCK_OFFSET_S", offset_s}});
    pid_t pid = ::fork();
    if (pid == 0) {
      const int e = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (e >= 0) ::dup2(e, 2);
      exec.run();
    }
    return pid;
  }
  int run_probe(std::vector<std::string> args, std::string offset_s = "0") {
    return nuvra::testing::wait_exit_code(start_probe(std::move(args), std::move(offset_s)));
  }
  fs::path live_folder() const {
    for (const auto& entry : fs::recursive_directory_iterator(work_root())) {
      if (entry.is_directory() && entry.path().filename() == "a" &&
          entry.path().parent_path().filename() == "live") {
        return entry.path();
      }
    }
    return {};
  }
};

bool parses(const std::string& text) {
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec);
  return !ec;
}

const std::set<std::string> kTrailFiles = {"data.json",       "manifest.json", "preview.html",
                                           "provenance.json", "refresh.json",  "template.html"};

TEST_F(LiveArtifactCrashTest, KilledCommitsLeaveWholeFilesAndCompleteTrails) {
  ASSERT_EQ(run_probe({"create", "a"}), 0) << nuvra::testing::read_file(temp_path() / "probe.log");
  const fs::path folder = live_folder();
  ASSERT_FALSE(folder.empty());

  std::mt19937 engine(20260101);
  std::uniform_int_distribution<int> wait_ms(5, 120);
  int rounds_with_commits = 0;
  for (int round = 0; round < 32; ++round) {
    std::size_t trails_before = fs::exists(folder / "refresh-trail")
                                    ? nuvra::testing::names_in(folder / "refresh-trail").size()
                                    : 0;
    pid_t pid = start_probe({"commit-loop", "a"});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(engine)));
    // A slow start (a loaded machine, a build of shared libraries) can let every random kill
    // land before the first commit; the last round then waits for one, so the rounds always
    // include kills after commits.
    if (round == 31 && rounds_with_commits == 0) {
      for (int waited = 0; waited < 3000; ++waited) {
        if (fs::exists(folder / "refresh-trail") &&
            nuvra::testing::names_in(folder / "refresh-trail").size() > trails_before) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ::kill(pid, SIGKILL);
    // A probe that stopped by itself met a refusal: a lock left by the last kill, which only
    // its expiry clears. Clear it the way a later process would and go on.
    if (int code = nuvra::testing::wait_exit_code(pid); code != 128 + SIGKILL) {
      ASSERT_EQ(code, 1) << nuvra::testing::read_file(temp_path() / "probe.log");
      ASSERT_EQ(run_probe({"once", "a"}, "1000"), 0)
          << nuvra::testing::read_file(temp_path() / "probe.log");
    }

    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const fs::path& p = entry.path();
      if (p.extension() == ".json") {
        EXPECT_TRUE(parses(nuvra::testing::read_file(p))) << p << " after round " << round;
      }
    }
    const std::string history = nuvra::testing::read_file(folder / "refreshes.jsonl");
    EXPECT_TRUE(history.empty() || history.back() == '\n') << "a history line was cut";
    for (std::size_t at = 0; at < history.size();) {
      std::size_t nl = history.find('\n', at);
      if (nl == std::string::npos) break;
      EXPECT_TRUE(parses(history.substr(at, nl - at))) << history.substr(at, nl - at);
      at = nl + 1;
    }
    if (fs::exists(folder / "refresh-trail")) {
      const auto trails = nuvra::testing::names_in(folder / "refresh-trail");
      for (const std::string& trail : trails) {
        EXPECT_EQ(nuvra::testing::names_in(folder / "refresh-trail" / trail), kTrailFiles)
            << trail << " after round " << round;
      }
      if (trails.size() > trails_before) ++rounds_with_commits;
    }
  }
  EXPECT_GT(rounds_with_commits, 0);

  // A lock a killed probe left behind holds for its lifetime, then gives way.
  if (fs::exists(folder / "refresh.lock.json")) {
    EXPECT_EQ(run_probe({"once", "a"}), 1);
    EXPECT_NE(nuvra::testing::read_file(temp_path() / "probe.log")
                  .find("live artifact refresh is already locked"),
              std::string::npos);
  }
  EXPECT_EQ(run_probe({"once", "a"}, "1000"), 0)
      << nuvra::testing::read_file(temp_path() / "probe.log");
  EXPECT_FALSE(fs::exists(folder / "refresh.lock.json"));
  const boost::json::value data =
      boost::json::parse(nuvra::testing::read_file(folder / "data.json"));
  EXPECT_EQ(data.at("round"), -1);
}

// A lock that does not read is corrupt and removed before a refresh begins; one that names a
// key twice is such a lock, while the same lock named once holds until it expires.
TEST_F(LiveArtifactCrashTest, ALockThatNamesAKeyTwiceGivesWayAsCorrupt) {
  ASSERT_EQ(run_probe({"create", "a"}), 0) << nuvra::testing::read_file(temp_path() / "probe.log");
  const fs::path folder = live_folder();
  ASSERT_FALSE(folder.empty());
  const std::string rest =
      R"("lockPath":"l","stagingPath":"s","acquiredAt":"2026-01-01T00:00:00Z",)"
      R"("expiresAt":"2200-01-01T00:00:00Z"})";
  const std::pair<std::string, int> cases[] = {
      {R"({"artifactId":"a","refreshId":"r1",)" + rest, 1},
      {R"({"artifactId":"a","refreshId":"r1","refreshId":"r2",)" + rest, 0},
  };
  for (const auto& [lock, code] : cases) {
    nuvra::testing::write_file(folder / "refresh.lock.json", lock);
    EXPECT_EQ(run_probe({"once", "a"}), code)
        << lock << nuvra::testing::read_file(temp_path() / "probe.log");
  }
  EXPECT_FALSE(fs::exists(folder / "refresh.lock.json"));
}

TEST_F(LiveArtifactCrashTest, KilledPreviewExportsLeaveTheOldOrTheNewPackage) {
  ASSERT_EQ(run_probe({"create", "a"}), 0) << nuvra::testing::read_file(temp_path() / "probe.log");
  const fs::path folder = live_folder();
  ASSERT_FALSE(folder.empty());
  // Files big enough that a kill often lands while the archive is being written.
  std::mt19937 bytes(7);
  for (int i = 0; i < 4; ++i) {
    std::string noise(1 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(bytes());
    nuvra::testing::write_file(folder / "original" / ("clip-" + std::to_string(i) + ".bin"), noise);
  }
  const fs::path package = folder / "exports" / "a-preview.zip";
  const std::string clip = nuvra::testing::read_file(folder / "original" / "clip-3.bin");

  std::mt19937 engine(20261229);
  std::uniform_int_distribution<int> wait_ms(5, 400);
  for (int round = 0; round < 24; ++round) {
    pid_t pid = start_probe({"export-loop", "a"});
    ASSERT_GT(pid, 0);
    // The first round lets one package be finished, so every later kill has an old one to keep.
    if (round == 0) {
      for (int waited = 0; waited < 6000 && !fs::exists(package); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(engine)));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(nuvra::testing::wait_exit_code(pid), 128 + SIGKILL)
        << nuvra::testing::read_file(temp_path() / "probe.log");
    ASSERT_TRUE(fs::exists(package)) << "round " << round;
    const auto entries = nuvra::domain::live_artifacts::read_zip_entries(package);
    // The five files, the refresh state a new artifact has, and the four clips.
    ASSERT_EQ(entries.size(), 10u) << "a partial package after round " << round;
    EXPECT_EQ(entries.at("original/clip-3.bin"), clip);
  }
}

}  // namespace
