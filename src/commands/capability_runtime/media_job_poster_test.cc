// Video job posters with the real ffmpeg, and the picture preview they are sent as.
#include "commands/capability_runtime/media_job_poster.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "domain/workflow_capabilities/media_jobs.h"
#include "platform/process.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "wiring/default_project_test_fixture.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;

// Exercises posters end to end against a project database, real files and the ffmpeg found as
// "ffmpeg", then the picture preview on its own. The fixture's helpers create a tiny clip and
// store a job record pointing at it, so each test only varies status, kind, path or document.
// Clips and pictures are placed under the data folder when they should be accepted and under the
// temp path when they should be refused.
class VideoPosterTest : public wiring::DefaultProjectDbTest {
 protected:
  fs::path make_video(const fs::path& path) {
    fs::create_directories(path.parent_path());
    platform::SpawnRequest r;
    r.program = "ffmpeg";
    r.args = {"-hide_banner", "-loglevel", "error",      "-y",
              "-f",           "lavfi",     "-i",         "color=c=red:s=32x32:d=1",
              "-pix_fmt",     "yuv420p",   path.string()};
    auto run = platform::run_captured(r, std::chrono::seconds(60));
    // A non-fatal check, as gtest's ASSERT macros need a function returning void; the path is
    // returned even if ffmpeg failed.
    EXPECT_TRUE(run && run->status.success());
    return path;
  }
  void insert(std::string id, std::string kind, std::string status, bj::value storage,
              bj::value preview = bj::object{}) {
    wc::MediaJobRecord job;
    job.id = std::move(id);
    job.kind = kind;
    job.capability_id = kind + ".generate";
    job.status = std::move(status);
    // A null argument leaves the job's storage unset, which is what makes the poster code turn to
    // the preview.
    if (!storage.is_null()) job.storage = std::move(storage);
    job.preview = std::move(preview);
    // A failure here ends only this helper; the calling test carries on.
    ASSERT_TRUE(wc::insert_media_job(db_, std::move(job)));
  }
};

TEST_F(VideoPosterTest, OnlyReadyVideosInAllowedFoldersGetAPoster) {
  const fs::path inside = make_video(storage_plane::data_dir() / "media" / "clip.mp4");
  // This clip is as playable as the inside one, so its location is what separates the two cases.
  const fs::path outside = make_video(temp_path() / "elsewhere" / "clip.mp4");
  const bj::object at_inside{{"absolutePath", inside.string()}};
  insert("ready", "video", "ready", at_inside);
  insert("preview-only", "video", "ready", nullptr, at_inside);
  insert("running", "video", "running", at_inside);
  insert("image", "image", "ready", at_inside);
  insert("outside", "video", "ready", bj::object{{"absolutePath", outside.string()}});
  insert("numeric", "video", "ready", bj::object{{"absolutePath", 7}});
  // The storage document names the file, so a usable preview path does not stand in for it.
  insert("numeric-over-preview", "video", "ready", bj::object{{"absolutePath", 7}}, at_inside);
  for (const char* id : {"ready", "preview-only"}) {
    // The padding checks that an id with surrounding spaces still finds its job.
    auto poster = read_media_job_video_poster(std::string("  ") + id + " ");
    ASSERT_TRUE(poster) << poster.error().text();
    ASSERT_TRUE(*poster) << id;
    // Only the start is compared, since the remaining bytes depend on the encoder.
    EXPECT_TRUE((*poster)->starts_with("data:image/jpeg;base64,/9j/")) << id;
  }
  for (const char* id :
       {"running", "image", "outside", "numeric", "numeric-over-preview", "missing"}) {
    auto poster = read_media_job_video_poster(id);
    // Refusals must be successful results holding nothing; an error would fail here before the
    // comparison below.
    ASSERT_TRUE(poster) << poster.error().text();
    EXPECT_EQ(*poster, std::nullopt) << id;
  }
  // Stills are not left behind.
  const fs::path covers = storage_plane::cache_dir() / "video-record-covers";
  // Either state passes: the folder was never made, or each still in it was removed after reading.
  EXPECT_TRUE(!fs::exists(covers) || fs::is_empty(covers));
}

TEST_F(VideoPosterTest, PicturePreviewsOfAllowedFilesOnly) {
  const fs::path picture = storage_plane::data_dir() / "pics" / "a.jpg";
  fs::create_directories(picture.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // preview reads them.
  std::ofstream(picture, std::ios::binary) << "abc";
  // The three bytes "abc" become "YWJj". They are no real JPEG, which shows that the type comes
  // from the argument and not from the content.
  EXPECT_EQ(image_preview_data_url(" " + picture.string() + " ", "image/jpeg").value(),
            std::optional<std::string>("data:image/jpeg;base64,YWJj"));
  EXPECT_EQ(image_preview_data_url("", std::nullopt).value(), std::nullopt);
  EXPECT_EQ(image_preview_data_url(picture.parent_path().string(), std::nullopt).value(),
            std::nullopt);
  const fs::path link = storage_plane::data_dir() / "pics" / "link.jpg";
  // Both link and target lie in the allowed folder, so the refusal comes from the regular-file
  // test rather than the workspace check.
  fs::create_symlink(picture, link);
  EXPECT_EQ(image_preview_data_url(link.string(), std::nullopt).value(), std::nullopt);
  const fs::path outside = temp_path() / "b.jpg";
  std::ofstream(outside) << "abc";
  EXPECT_EQ(image_preview_data_url(outside.string(), std::nullopt).value(), std::nullopt);
  const fs::path big = storage_plane::data_dir() / "pics" / "big.jpg";
  // One byte over the limit, 12582913 in all, is the smallest size that must be refused.
  std::ofstream(big, std::ios::binary) << std::string(kImagePreviewByteLimit + 1, 'x');
  EXPECT_EQ(image_preview_data_url(big.string(), std::nullopt).value(), std::nullopt);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
