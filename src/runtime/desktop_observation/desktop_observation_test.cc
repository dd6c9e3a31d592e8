// The status file: members in their fixed order, replaced whole, its folder recreated, and the
// process facts read from the process table.
#include "runtime/desktop_observation/desktop_observation.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/host_processes.h"
#include "platform/process.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::runtime::desktop_observation {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Exercises the status file with real files and the real process table, using the test process
// itself as the desktop. One test covers the writer: the exact text, the recreated folder and a
// refused path. The other starts with no file, writes a valid record, then spoils one thing at a
// time and checks which reason the reader gives. That test needs a data directory in which no
// status file has been written yet.
class DesktopObservationTest : public nuvra::testing::TestEnvironment {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST_F(DesktopObservationTest, TheFileIsReplacedWholeAndItsFolderComesBack) {
  const auto info = platform::query_process_info(platform::current_process_id());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->executable, fs::read_symlink("/proc/self/exe"));
  // A start time counted from boot, not from the Unix epoch, would fall far below this bound.
  EXPECT_GT(info->started_at_seconds, 1700000000u);
  // 0x7ffffff0 is 2147483632, far above the highest pid Linux hands out (4194304), so no process
  // can have it.
  EXPECT_FALSE(platform::query_process_info(0x7ffffff0u));

  DesktopRuntimeStatus status = observe_desktop_runtime(platform::current_process_id(),
                                                        info->started_at_seconds, info->executable);
  EXPECT_EQ(status.data_dir, storage_plane::data_dir().string());
  ASSERT_TRUE(write_desktop_runtime_status(status));
  const std::string text = read(desktop_runtime_status_path());
  // MatchesRegex must match the whole text, so this fixes the order of the keys and the absence of
  // spaces, line breaks and further members.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        R"(\{"schemaVersion":1,"desktopVersion":"2\.9\.30","dataDir":".*",)"
                        R"("pid":[0-9]+,"processStartedAt":[0-9]+,"executable":".*",)"
                        R"("observedAtMs":[0-9]+,"worker":"[a-z_]+","provider":"[a-z_]+",)"
                        R"("restartCount":[0-9]+,"lastErrorPresent":(true|false)\})"));

  fs::remove_all(storage_plane::observability_dir());
  status.last_error_present = true;
  ASSERT_TRUE(write_desktop_runtime_status(status));
  EXPECT_THAT(read(desktop_runtime_status_path()),
              ::testing::EndsWith(R"("lastErrorPresent":true})"));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(storage_plane::observability_dir())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary file left behind

  // The byte 0xff cannot occur in UTF-8, so the write is refused; the file must then still hold
  // the text of the write before.
  status.executable = "/bin/\xff";
  EXPECT_FALSE(write_desktop_runtime_status(status));
  EXPECT_THAT(read(desktop_runtime_status_path()),
              ::testing::EndsWith(R"("lastErrorPresent":true})"));
}

// The reader's verdicts, in its order: schema before data directory, age both ways, liveness.
TEST_F(DesktopObservationTest, ReaderVerdicts) {
  const std::uint32_t pid = platform::current_process_id();
  const auto self = platform::read_host_process(pid);
  ASSERT_TRUE(self && self->executable);
  // Builds a new record for each use, so its observation time is fresh and the cases do not fail
  // for age by accident.
  const auto current = [&] {
    return observe_desktop_runtime(pid, self->start_time_seconds, *self->executable);
  };
  EXPECT_EQ(json::write(read_desktop_observation()),
            R"({"observed":false,"reason":"not_available","scope":"active_data_directory"})");

  ASSERT_TRUE(write_desktop_runtime_status(current()));
  bj::object observed = read_desktop_observation();
  EXPECT_EQ(observed.at("observed"), true);
  EXPECT_EQ(observed.at("liveModelProbe"), false);
  EXPECT_EQ(observed.at("scope"), "active_data_directory");
  EXPECT_EQ(observed.at("pid"), pid);

  struct Case {
    std::function<void(DesktopRuntimeStatus&)> change;
    std::string reason;
  };
  const std::uint64_t now = now_epoch_millis();
  // Each case changes a valid record, and an empty reason means it must still be observed. The
  // first breaks schema and directory together to show that schema is judged first. 60000 ms in
  // the past exceeds the 15000 ms limit, while 1000 ms ahead is within it and is refused only for
  // lying in the future. The last shows that the worker's text is not judged.
  const std::vector<Case> cases = {
      {[](auto& s) {
         s.schema_version = 2;
         s.data_dir = "/elsewhere";
       },
       "unsupported_schema"},
      {[](auto& s) { s.data_dir += "/"; }, "data_directory_mismatch"},
      {[&](auto& s) { s.observed_at_ms = now - 60000; }, "stale"},
      {[&](auto& s) { s.observed_at_ms = now + 1000; }, "stale"},
      {[](auto& s) { s.process_started_at += 1; }, "desktop_not_running"},
      {[](auto& s) { s.executable = "/usr/bin/other"; }, "desktop_not_running"},
      {[](auto& s) { s.pid = 0x7ffffff0u; }, "desktop_not_running"},
      {[](auto& s) { s.worker = "crash-loop"; }, ""},
  };
  for (const auto& c : cases) {
    DesktopRuntimeStatus status = current();
    c.change(status);
    ASSERT_TRUE(write_desktop_runtime_status(status));
    const bj::object doc = read_desktop_observation();
    if (c.reason.empty()) {
      EXPECT_EQ(doc.at("observed"), true);
    } else {
      EXPECT_EQ(doc.at("reason"), c.reason.c_str()) << json::write(doc);
    }
  }

  const fs::path path = desktop_runtime_status_path();
  // A key given twice fails the record, though its last value would be observed.
  const std::string whole = to_json_text(current());
  // In order: 20000 bytes against a limit of 16384, a JSON array, an object lacking required
  // members, bytes that are not UTF-8, and "pid" twice. The substr(1) drops the opening brace, so
  // the new member joins the front of the valid record.
  const std::vector<std::string> bad = {std::string(20000, ' '), "[]", "{\"schemaVersion\":1}",
                                        "\xff\xfe", R"({"pid":1,)" + whole.substr(1)};
  for (const auto& text : bad) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(read_desktop_observation().at("reason"), "invalid_projection") << text.size();
  }
  // A key the record does not know is skipped, however often it comes.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << R"({"extra":1,"extra":2,)" + whole.substr(1);
  EXPECT_EQ(read_desktop_observation().at("observed"), true);
  fs::remove(path);
  // A directory under the file's name exists but cannot be a record, so the reason is not
  // "not_available".
  fs::create_directory(path);
  EXPECT_EQ(read_desktop_observation().at("reason"), "invalid_projection");
  fs::remove(path);
  // The target holds a valid, fresh record, so only the link itself can cause the refusal.
  std::ofstream(temp_path() / "target") << to_json_text(current());
  fs::create_symlink(temp_path() / "target", path);
  EXPECT_EQ(read_desktop_observation().at("reason"), "invalid_projection");
}

}  // namespace
}  // namespace nuvra::runtime::desktop_observation
