// Spinner frames on a captured stream, insert-asset spans and the log candidate filter.
#include "aux_bins/cli/support_routines.h"

#include "domain/operations/usage_export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "storage/read_only_guard.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::aux_bins::cli {
namespace {

// Checks the terminal helpers by what they leave behind: the exact bytes on a string stream, the
// values returned and the files on disk. The spinner and progress line tests work in inner scopes
// because destruction is what erases the line, so the stream is read only after the scope has
// closed. The export test makes one call twice and rewrites the mode file in between, first
// read-only and then writable. The other two tests mix inputs that must pass with inputs that must
// be left out.
TEST(ProgressSpinner, PlainFramesThenTheLineIsErased) {
  std::ostringstream err;
  {
    auto spinner = new_progress_spinner(err, "Checking for updates...", false);
    ASSERT_TRUE(spinner);
    // Leaves time for a frame to reach the stream before the scope ends and the line is erased.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::string text = err.str();
  EXPECT_TRUE(text.starts_with("\r- Checking for updates...")) << text;
  EXPECT_TRUE(text.ends_with("\r\x1b[2K"));
  EXPECT_EQ(text.find("\x1b[36m"), std::string::npos);
  EXPECT_EQ(spinner_frames(true).size(), 10u);
}

TEST(ProgressLine, ErasedOnlyWhileShowing) {
  std::ostringstream err;
  {
    ProgressLine line(err);
    // Nothing is showing yet, so neither this call nor the destructor may write a byte.
    line.clear_progress_line();
  }
  EXPECT_EQ(err.str(), "");
  {
    ProgressLine line(err);
    line.show("running  |  0m 01s");
    line.clear_progress_line();
    line.clear_progress_line();
    line.show("running  |  0m 02s");
  }
  // The second clear wrote nothing; dropping the shown line erased it.
  EXPECT_EQ(err.str(), "\r\x1b[2Krunning  |  0m 01s\r\x1b[2K\r\x1b[2Krunning  |  0m 02s\r\x1b[2K");
}

class UsageExportTest : public testing::TestEnvironment {};

TEST_F(UsageExportTest, ReadOnlyRefusesBeforeTheExportAndWritesNothing) {
  const auto mode = storage::state_system_mode_path();
  std::filesystem::create_directories(mode.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // mode is read.
  std::ofstream(mode) << R"({"readOnly":true})";
  ASSERT_TRUE(storage::system_mode_is_read_only());
  // Counts entries at every depth, so a file or folder left by the refused call would change the
  // number.
  const auto before = std::distance(std::filesystem::recursive_directory_iterator(data_dir()),
                                    std::filesystem::recursive_directory_iterator());
  auto refused = export_usage_report_guarded(std::nullopt, "csv");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            std::string(storage::kReadOnlyRefusal) + "operations.export_usage_report");
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(data_dir()),
                          std::filesystem::recursive_directory_iterator()),
            before);
  // Writable again: the report is written and its export recorded.
  std::ofstream(mode) << R"({"readOnly":false})";
  auto exported = export_usage_report_guarded(std::nullopt, "csv");
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_EQ(exported->format, "csv");
  EXPECT_TRUE(std::filesystem::is_regular_file(exported->path));
}

TEST(InsertAssetSpans, OnlyInsertAssetStepsAtThirtyFramesASecond) {
  std::vector<boost::json::value> steps;
  for (const char* text :
       {R"({"type":"insert-asset","sourceInFrame":45,"durationFrames":60,"assetId":"a1"})",
        R"({"type":"add-title","sourceInFrame":1})", R"({"type":"insert-asset","sourceInFrame":3})",
        R"("insert-asset")"}) {
    steps.push_back(*json::parse(text));
  }
  const auto spans = insert_asset_spans(steps);
  ASSERT_EQ(spans.size(), 2u);
  // At 30 frames a second frame 45 is 1500 ms, and 60 frames more add 2000 ms, which gives the end
  // at 3500 ms.
  EXPECT_DOUBLE_EQ(spans[0].start_ms, 1500.0);
  EXPECT_DOUBLE_EQ(spans[0].end_ms, 3500.0);
  EXPECT_EQ(spans[0].asset_id, "a1");
  // This step has no durationFrames and no assetId: it is kept with an empty span and no id.
  EXPECT_DOUBLE_EQ(spans[1].start_ms, spans[1].end_ms);
  EXPECT_FALSE(spans[1].asset_id);
}

TEST(KeepLogFile, RegularFilesOnly) {
  testing::TempDir dir;
  const auto file = dir.path() / "a.log";
  std::ofstream(file) << "line\n";
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::create_symlink(file, dir.path() / "link.log");
  const auto kept = keep_log_file(file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size, 5u);
  EXPECT_FALSE(keep_log_file(dir.path() / "folder"));
  // The link points to a regular file, so it is refused for being a link and not for its target.
  EXPECT_FALSE(keep_log_file(dir.path() / "link.log"));
  EXPECT_FALSE(keep_log_file(dir.path() / "gone.log"));
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
