// The probe is killed at random moments over many rounds; afterwards every cover at a final
// name is whole and every media job row has both of its files.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/page_playtest/image_intake.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace fs = std::filesystem;

// Passes only if the bytes decode and the size matches exactly: a readable 1080 by 1080 image
// still fails.
bool whole_png(const fs::path& p) {
  const std::string bytes = testing::read_file(p);
  auto image = commands::page_playtest::decode_checked_image(
      std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "bad");
  return image && image->width == 1080 && image->height == 1440;
}

// Looks at both ends only. A file cut short loses its closing tag or the newline after it, and
// losing just that newline is enough to fail.
bool whole_svg(const fs::path& p) {
  const std::string text = testing::read_file(p);
  return text.starts_with("<svg ") && text.ends_with("</svg>\n");
}

class VectorCoverCrashTest : public testing::TestEnvironment {};

TEST_F(VectorCoverCrashTest, KilledRendersLeaveNoHalfFileAndNoJobWithoutItsFiles) {
  ASSERT_TRUE(testing::kill_probe_rounds(NUVRA_VECTOR_COVER_CRASH_PROBE, temp_path().string(), 24,
                                         20261227));
  int covers = 0;
  for (const auto& entry : fs::recursive_directory_iterator(temp_path())) {
    const fs::path p = entry.path();
    const std::string name = p.filename().string();
    // Only the file's own name is tested for the dot, so a plainly named file inside a dot
    // directory is still checked.
    if (!entry.is_regular_file() || name.starts_with(".")) continue;  // unpublished partials
    if (p.extension() == ".png") {
      EXPECT_TRUE(whole_png(p)) << p;
      ++covers;
    }
    if (p.extension() == ".svg") {
      EXPECT_TRUE(whole_svg(p)) << p;
    }
  }
  // Guards against an empty pass: if no PNG reached a final name, the loop above would have
  // checked none. SVG files don't count here.
  EXPECT_GE(covers, 1);

  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  auto rows = db->prepare("SELECT preview_json, metadata_json FROM media_jobs");
  ASSERT_TRUE(rows);
  int jobs = 0;
  // The scan above can't notice a file that is missing, so this pass starts from the rows and
  // follows their stored paths to disk. The PNG path comes from preview_json and the SVG path from
  // metadata_json.
  while (*rows->step() == storage::StepResult::kRow) {
    auto preview = json::parse(rows->column_text(0));
    auto metadata = json::parse(rows->column_text(1));
    ASSERT_TRUE(preview && metadata);
    const fs::path png(std::string(preview->at("absolutePath").as_string()));
    const fs::path svg(std::string(metadata->at("svgSourcePath").as_string()));
    // Existence is tested first, so a missing file fails here without being read.
    EXPECT_TRUE(fs::exists(png) && whole_png(png)) << png;
    EXPECT_TRUE(fs::exists(svg) && whole_svg(svg)) << svg;
    ++jobs;
  }
  // With no rows the loop body never runs, so at least one job is required for its checks to mean
  // anything.
  EXPECT_GE(jobs, 1);
}

}  // namespace
}  // namespace nuvra
