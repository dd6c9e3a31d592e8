// References staged by the picker stored by content, and previs recordings normalised by the
// real ffmpeg, by stand-ins that fail, or kept as staged.
#include "domain/design_boards/board_references.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "domain/design_boards/board_test_fixture.h"
#include "domain/design_boards/previs_test_files.h"
#include "platform/process.h"
#include "utils/hash.h"

namespace nuvra::domain::design_boards {
namespace {

namespace fs = std::filesystem;
using namespace design_boards::testing;

// Runs both imports against a project folder, with TMPDIR pointed at a folder of the test's own so
// that staged files and ffmpeg output can be controlled and counted. The recording tests need a
// working ffmpeg, since their take is generated by it, and one also reads the result back with
// ffprobe. Failures are produced by pointing NUVRA_VIDEO_FFMPEG at small shell scripts or at a
// path that does not exist.
class BoardReferenceTest : public BoardProjectTest {
 protected:
  void SetUp() override {
    BoardProjectTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be checked
    // before project_dir_ is used.
    if (HasFatalFailure()) return;
    tmp_ = project_dir_.parent_path().parent_path() / "tmp";
    fs::create_directories(tmp_);
    // The import finds its folder through fs::temp_directory_path, which reads TMPDIR and fails
    // unless the folder exists; hence it is created first.
    env_.set("TMPDIR", tmp_.string());
  }
  std::string staged(const std::string& name, const std::string& bytes) {
    const fs::path p = tmp_ / name;
    // The unnamed stream closes at the end of this statement, so the bytes are on file before the
    // path is handed out.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p.string();
  }
  // Success becomes "<ok>", which lets one table hold accepted and refused files.
  std::string refusal(const std::string& path) {
    auto r = import_design_board_reference(project_, path);
    return r ? "<ok>" : r.error().text();
  }
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = tmp_ / ".." / name;
    // The stream must be closed before the script is started: Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // Counts ffmpeg outputs the import failed to remove, by the name prefix it gives them; rfind
  // from position 0 is a starts-with test.
  std::size_t normalised_left() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      n += e.path().filename().string().rfind("nuvra-design-reference-previs-cfr-", 0) == 0;
    }
    return n;
  }
  fs::path webm() {
    // The upper-case extension makes the recording tests cover lower-casing as well. The source
    // rate of 13 lies below the lowest output rate, so a result of 24 can only come from
    // re-encoding.
    const fs::path out = tmp_ / "nuvra-design-reference-previs-take1.WEBM";
    platform::SpawnRequest r{.program = "ffmpeg",
                             .args = {"-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                      "testsrc=duration=1:size=160x120:rate=13", "-f", "webm",
                                      out.string()}};
    auto run = platform::run_captured(r, std::chrono::seconds(60));
    // The ASSERT macros return without a value, which a function returning a path cannot do.
    EXPECT_TRUE(run && run->status.success());
    return out;
  }
  fs::path tmp_;
};

TEST_F(BoardReferenceTest, StagedFilesAreStoredOncePerContent) {
  const std::string png = png_of_size(8, 8);
  // PNG bytes under a JPG name are accepted, as only the two video formats have their content
  // checked.
  auto first = import_design_board_reference(project_, staged("nuvra-design-reference-a.JPG", png));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(fs::path(*first).filename(), sha256_hex_of_bytes(png) + ".jpg");
  EXPECT_EQ(fs::path(*first).parent_path(),
            project_dir_ / "Artifacts" / "DesignBoard" / "References");
  // Taken before the second import; an unchanged time shows that the stored file was kept and not
  // written again.
  const auto written = fs::last_write_time(*first);
  EXPECT_EQ(import_design_board_reference(project_, staged("nuvra-design-reference-b.jpg", png)),
            first);
  EXPECT_EQ(fs::last_write_time(*first), written);

  // 40 MiB lies between the two limits of 32 and 128 MiB, so the same size is refused as a PNG
  // below and accepted as an MP4.
  std::string mp4(40ull * 1024 * 1024, '\0');
  mp4.replace(4, 4, "ftyp");
  const struct {
    std::string path;
    const char* error;
  } cases[] = {
      {(tmp_ / "nuvra-design-reference-missing.png").string(), "Design Board reference file is missing"},
      {staged("picked.png", png), "Only files staged by the reference picker can be imported"},
      {staged("nuvra-design-reference-x.exe", "x"), "Unsupported Design Board reference format"},
      {staged("nuvra-design-reference-noext", "x"), "Unsupported Design Board reference format"},
      {staged("nuvra-design-reference-big.png", std::string(40ull * 1024 * 1024, 'p')),
       "Reference exceeds size limit"},
      {staged("nuvra-design-reference-big.mp4", mp4), "<ok>"},
      {staged("nuvra-design-reference-bad.mp4", std::string(20, 'v')), "Invalid video container"},
      {staged("nuvra-design-reference-tiny.webm", "\x1A\x45\xDF"), "Invalid video container"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path), c.error) << c.path;
  // Outside the temporary folder, and a link in it that leads out.
  const fs::path outside = project_dir_.parent_path() / "nuvra-design-reference-out.png";
  // The name carries the right prefix, so only the folder rule can refuse it.
  std::ofstream(outside, std::ios::binary) << png;
  EXPECT_EQ(refusal(outside.string()), "Only files staged by the reference picker can be imported");
  // The link's own name and place would pass; the refusal shows that its target is what counts.
  fs::create_symlink(outside, tmp_ / "nuvra-design-reference-link.png");
  EXPECT_EQ(refusal((tmp_ / "nuvra-design-reference-link.png").string()),
            "Only files staged by the reference picker can be imported");
  set_read_only(true);
  // The file does not exist, so getting the read-only message proves that the guard comes before
  // the file lookup.
  EXPECT_EQ(refusal((tmp_ / "nuvra-design-reference-missing.png").string()),
            storage::guard_read_only_write("design_board.import_reference").error().text());
  set_read_only(false);
}

TEST_F(BoardReferenceTest, RecordingsAreNormalisedByTheRealFfmpeg) {
  const fs::path take = webm();
  // A rate of 0 is raised to the minimum of 24.
  auto got = design_board_import_previs_recording(project_, take.string(), 0);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->mime_type, "video/mp4");
  EXPECT_EQ(got->constant_frame_rate, 24u);
  EXPECT_EQ(fs::path(got->path).extension(), ".mp4");
  EXPECT_EQ(got->size_bytes, fs::file_size(got->path));
  platform::SpawnRequest probe{.program = "ffprobe",
                               .args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=codec_name,r_frame_rate,pix_fmt", "-of", "csv=p=0",
                                        got->path}};
  auto probed = platform::run_captured(probe, std::chrono::seconds(30));
  ASSERT_TRUE(probed && probed->status.success());
  // ffprobe prints the fields in its own order, not in the order they were requested.
  EXPECT_EQ(probed->out, "h264,yuv420p,24/1\n");
  EXPECT_TRUE(fs::exists(take));  // the staged file stays
  EXPECT_EQ(normalised_left(), 0u);
  // Only the end of the text is compared, as path and size vary; this also fixes the order of the
  // keys.
  EXPECT_TRUE(to_json_text(*got).ends_with(R"(,"mimeType":"video/mp4","constantFrameRate":24})"))
      << to_json_text(*got);
  EXPECT_EQ(to_json_text(*got).rfind(R"({"path":")", 0), 0u);
}

TEST_F(BoardReferenceTest, RecordingsFfmpegCannotNormaliseAreKeptAsStaged) {
  const fs::path take = webm();
  // The arguments a stand-in sees; it writes no MP4.
  const fs::path args = tmp_.parent_path() / "args.txt";
  // The script records its arguments, walks through them to find the last one, the output path,
  // and leaves an empty file there. It exits with 0, so only the header check can reject the
  // output.
  env_.set("NUVRA_VIDEO_FFMPEG",
           script("empty-ffmpeg", "echo \"$@\" > '" + args.string() + "'\nfor a; do last=\"$a\"; done\n: > \"$last\"\n").string());
  // 120 is lowered to 60, which is why the expected arguments hold fps=60 and a key frame distance
  // of 120.
  auto empty = design_board_import_previs_recording(project_, take.string(), 120);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->mime_type, "video/webm");
  EXPECT_EQ(empty->constant_frame_rate, std::nullopt);
  EXPECT_TRUE(to_json_text(*empty).ends_with(R"(,"mimeType":"video/webm","constantFrameRate":null})"))
      << to_json_text(*empty);
  std::ifstream in(args);
  std::string seen((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(seen.find("-vf fps=60 -fps_mode cfr -r 60 -c:v libx264 -b:v 6000k -maxrate 8000k "
                      "-bufsize 16000k -g 120 -pix_fmt yuv420p -movflags +faststart -an"),
            std::string::npos)
      << seen;
  EXPECT_EQ(normalised_left(), 0u);

  env_.set("NUVRA_VIDEO_FFMPEG", (tmp_ / "no-such-ffmpeg").string());
  auto missing = design_board_import_previs_recording(project_, take.string(), 30);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->mime_type, "video/webm");
  EXPECT_FALSE(missing->constant_frame_rate);
  // The same staged bytes lead to the same stored file, whichever way ffmpeg failed.
  EXPECT_EQ(missing->path, empty->path);

  env_.set("NUVRA_VIDEO_FFMPEG", script("failing-ffmpeg", "echo broken >&2; exit 1\n").string());
  EXPECT_TRUE(design_board_import_previs_recording(project_, take.string(), 30));
  EXPECT_EQ(normalised_left(), 0u);

  // Has the recording prefix, so it gets past staged_file and is refused for its extension.
  const std::string mov = staged("nuvra-design-reference-previs-take1.mov", "x");
  auto refused = design_board_import_previs_recording(project_, mov, 30);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Unsupported previs recording format");
  // The reverse case: a valid extension, but only the general prefix, which the recording import
  // does not take.
  auto other = design_board_import_previs_recording(
      project_, staged("nuvra-design-reference-take1.webm", "x"), 30);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Only files staged by the reference picker can be imported");
}

}  // namespace
}  // namespace nuvra::domain::design_boards
