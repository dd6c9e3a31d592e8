// The output check record in both forms, and the check itself against files made by Debian's
// ffmpeg and read by the real ffprobe; a scripted ffprobe gives the answers no real file has.
#include "domain/video_records/render_output_validation.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/processes.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::domain::video_records {
namespace {

namespace fs = std::filesystem;
using Validation = VideoEditorRenderJobOutputValidation;
using Note = VideoEditorRenderJobDiagnostic;

// Flattens the notes to "level:code" in their order, so one comparison pins severity, code, order
// and count. Messages are left out and checked on their own where they matter.
std::vector<std::string> codes(const Validation& v) {
  std::vector<std::string> out;
  for (const Note& n : v.diagnostics) out.push_back(n.level + ":" + n.code);
  return out;
}

// Covers the object form and the array form of the record, with the exact error texts, so a change
// to the field list or its order shows up here.
TEST(RenderOutputValidationRecordTest, ReadsBothFormsAndRefusesBadValues) {
  const std::string minimal =
      R"({"passed":true,"checkedAt":"2026-01-01T00:00:00+00:00","validator":"ffprobe","videoStreams":1,"audioStreams":0,"diagnostics":[]})";
  Validation expected;
  expected.passed = true;
  expected.checked_at = "2026-01-01T00:00:00+00:00";
  expected.validator = "ffprobe";
  expected.video_streams = 1;
  // The five optional fields are absent from the text and read as empty. Writing the record back
  // puts them in as explicit nulls, in the order of the field list, so the output is longer than
  // the input.
  auto read = from_json_text<Validation>(minimal);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(
      to_json_text(*read),
      R"({"passed":true,"checkedAt":"2026-01-01T00:00:00+00:00","validator":"ffprobe","container":null,"formatName":null,"durationSeconds":null,"videoStreams":1,"audioStreams":0,"sizeBytes":null,"outputSha256":null,"diagnostics":[]})");

  struct Case {
    std::string text;
    std::string error;  // empty: reads
    std::string text_error = {};
  };
  // Holds the first three required fields, so each object case below spells out only the part it
  // is about.
  const std::string head = R"({"passed":true,"checkedAt":"t","validator":"ffprobe",)";
  // A whole number is fine for the floating-point duration, but `1.0` and `1e3` are refused for
  // integer fields even though their values are whole. 4294967296 is one above the largest u32. In
  // the array form the position names the field and optional ones cannot be left out: all eleven
  // elements are needed, so ten and twelve are both refused.
  const std::vector<Case> cases = {
      {head + R"("durationSeconds":12,"videoStreams":1,"audioStreams":0,"diagnostics":[]})", ""},
      {head + R"("videoStreams":1.0,"audioStreams":0,"diagnostics":[]})",
       "invalid type: floating point `1.0`, expected u32"},
      {head + R"("videoStreams":4294967296,"audioStreams":0,"diagnostics":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {head + R"("videoStreams":1,"audioStreams":0,"sizeBytes":-1,"diagnostics":[]})",
       "invalid value: integer `-1`, expected u64"},
      {head + R"("videoStreams":1,"audioStreams":0,"sizeBytes":1e3,"diagnostics":[]})",
       "invalid type: floating point `1000.0`, expected u64"},
      {head + R"("videoStreams":1,"audioStreams":0})", "missing field `diagnostics`"},
      {head + R"("videoStreams":null,"audioStreams":0,"diagnostics":[]})",
       "invalid type: null, expected u32"},
      {head + R"("videoStreams":1,"audioStreams":0,"diagnostics":[{"level":"error","code":"c"}]})",
       "missing field `message`"},
      {head + R"("videoStreams":1,"audioStreams":0,"diagnostics":{}})",
       "invalid type: map, expected a sequence"},
      {R"([true,"t","ffprobe",null,null,null,1,0,null,null,[]])", ""},
      {R"([true,"t","ffprobe",null,null,null,1,0,null,null])",
       "invalid length 10, expected struct VideoEditorRenderJobOutputValidation with 11 elements"},
      {R"([true,"t","ffprobe",null,null,null,1,0,null,null,[],1])",
       "invalid length 12, expected fewer elements in array", "trailing characters"},
  };
  for (const Case& c : cases) {
    testing::expect_record_case<Validation>(c.text, c.error, c.text_error);
  }
  // The integer 12 is stored as a double and written back as `12.0`, so text does not survive a
  // round trip unchanged.
  auto twelve = from_json_text<Validation>(
      head + R"("durationSeconds":12,"videoStreams":1,"audioStreams":0,"diagnostics":[]})");
  EXPECT_EQ(twelve->duration_seconds, 12.0);
  EXPECT_NE(to_json_text(*twelve).find(R"("durationSeconds":12.0,)"), std::string::npos);
  // A repeated key is refused even when both values agree. Only the first 31 characters are
  // compared, which is the message up to and including the space after the field name.
  EXPECT_EQ(from_json_text<Validation>(
                head + R"("videoStreams":1,"videoStreams":1,"audioStreams":0,"diagnostics":[]})")
                .error()
                .text()
                .substr(0, 31),
            "duplicate field `videoStreams` ");
}

// Gives each test real clips from `clip` and a replaceable probe from `scripted_ffprobe`. Both
// write under `temp_path()`, and the probe is swapped through the environment variable that the
// check reads on each call.
class RenderOutputCheckTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // A value set on the machine running the tests would otherwise pick the program; without it
    // the check falls back to plain `ffprobe`.
    env_.unset("NUVRA_VIDEO_FFPROBE");
  }
  // A clip made by ffmpeg: one second, with or without sound, or sound alone.
  fs::path clip(const std::string& name, bool video, bool audio) {
    const fs::path out = temp_path() / name;
    std::vector<std::string> args = {"-v", "error", "-y"};
    // Small, slow and generated by ffmpeg itself, so no media file has to be kept with the tests.
    if (video) args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10"});
    if (audio)
      args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"});
    // The generated sources have no end of their own, so this limit is what makes ffmpeg stop. It
    // comes after the inputs, which makes it apply to the output.
    args.insert(args.end(), {"-t", "1"});
    if (video) args.insert(args.end(), {"-c:v", "mpeg4"});
    if (audio) args.insert(args.end(), {"-c:a", "aac"});
    args.push_back(out.string());
    const std::string log = (temp_path() / "ffmpeg.log").string();
    // An `ASSERT_` macro cannot be used in a function that returns a value, so a failed encode is
    // recorded with ffmpeg's log and the test goes on with the path.
    EXPECT_EQ(testing::wait_exit_code(testing::spawn_program_logged("/usr/bin/ffmpeg", args, log)),
              0)
        << testing::read_file(log);
    return out;
  }
  // A stand-in ffprobe that prints `out` and exits with `status`.
  void scripted_ffprobe(const std::string& out, int status = 0) {
    // The answer goes through a file and `cat`, so the quotes in the JSON need no shell escaping.
    // A second call in the same test overwrites both files, and the next check sees the new
    // answer.
    const fs::path body = temp_path() / "ffprobe-out.json";
    testing::write_file(body, out);
    const fs::path script = temp_path() / "ffprobe.sh";
    testing::write_file(
        script, "#!/bin/sh\ncat '" + body.string() + "'\nexit " + std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
    // The spaces around the path are deliberate: the check has to trim the configured value before
    // it can start the script.
    env_.set("NUVRA_VIDEO_FFPROBE", "  " + script.string() + " ");
  }
};

// Walks from a good file to ones that fail for one reason each, using the real probe, so the field
// names and text forms the check relies on are tested against ffprobe's own output.
TEST_F(RenderOutputCheckTest, RealFilesGiveTheirNotes) {
  const fs::path av = clip("av.mp4", true, true);
  auto checked = validate_render_output(av, "mp4", true);
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->passed);
  EXPECT_TRUE(checked->diagnostics.empty());
  EXPECT_EQ(checked->video_streams, 1u);
  EXPECT_EQ(checked->audio_streams, 1u);
  EXPECT_EQ(checked->validator, "ffprobe");
  EXPECT_EQ(checked->container, "mp4");
  // ffprobe names a family of formats in one comma-separated text for such files, hence a search
  // instead of an equality.
  EXPECT_NE(checked->format_name->find("mp4"), std::string::npos);
  // Encoded media is cut into frames, so the measured length need not be exactly one second.
  EXPECT_NEAR(*checked->duration_seconds, 1.0, 0.1);
  EXPECT_EQ(checked->size_bytes, fs::file_size(av));
  // The digest is worked out here from the bytes read separately, so the file hash is checked
  // against a second route.
  EXPECT_EQ(checked->output_sha256, sha256_hex_of_bytes(testing::read_file(av)));
  EXPECT_TRUE(checked->checked_at.ends_with("+00:00"));

  const fs::path silent = clip("v.mp4", true, false);
  // With no audio expected, the missing stream is a warning: the file passes and still gets its
  // digest.
  auto warned = validate_render_output(silent, std::nullopt, false);
  ASSERT_TRUE(warned);
  EXPECT_TRUE(warned->passed);
  EXPECT_EQ(codes(*warned), std::vector<std::string>{"warning:render-output-audio-stream-missing"});
  EXPECT_EQ(warned->diagnostics[0].message, "Rendered MP4 does not contain an audio stream.");
  EXPECT_TRUE(warned->output_sha256);

  // The same file with audio expected. Only the flag differs, and it turns the warning into an
  // error, which also keeps the digest from being made.
  auto required = validate_render_output(silent, "mp4", true);
  ASSERT_TRUE(required);
  EXPECT_FALSE(required->passed);
  EXPECT_EQ(codes(*required),
            std::vector<std::string>{"error:render-output-audio-required-missing"});
  EXPECT_EQ(render_output_failure_message(*required),
            "Rendered MP4 is missing an audio stream even though the source media expected "
            "synchronized audio.");
  EXPECT_EQ(required->output_sha256, std::nullopt);

  // One note only: the sound stream is enough for the duration and size checks, so the missing
  // video stands alone as the reason.
  auto sound_only = validate_render_output(clip("a.m4a", false, true), "m4a", false);
  ASSERT_TRUE(sound_only);
  EXPECT_FALSE(sound_only->passed);
  EXPECT_EQ(codes(*sound_only),
            std::vector<std::string>{"error:render-output-video-stream-missing"});
  EXPECT_EQ(sound_only->diagnostics[0].message, "Rendered MP4 does not contain a video stream.");

  // An empty file and a truncated one: ffprobe refuses them.
  const fs::path empty = temp_path() / "empty.mp4";
  testing::write_file(empty, "");
  const fs::path truncated = temp_path() / "truncated.mp4";
  testing::write_file(truncated, testing::read_file(av).substr(0, 1000));
  // Both stop at ffprobe's failing exit, before the check's own rules. That is why the empty file
  // gets the ffprobe note and not `render-output-empty`, while its size, 0, is still taken from
  // the file system.
  for (const fs::path& p : {empty, truncated}) {
    auto refused = validate_render_output(p, "mp4", false);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->passed);
    EXPECT_EQ(codes(*refused), std::vector<std::string>{"error:render-ffprobe-failed"});
    // The note carries ffprobe's own error text, which names the file it was given.
    EXPECT_NE(refused->diagnostics[0].message.find(p.string()), std::string::npos);
    EXPECT_EQ(refused->size_bytes, fs::file_size(p));
    EXPECT_EQ(refused->video_streams + refused->audio_streams, 0u);
    EXPECT_EQ(refused->duration_seconds, std::nullopt);
    EXPECT_EQ(refused->format_name, std::nullopt);
    EXPECT_EQ(refused->output_sha256, std::nullopt);
  }

  // A missing file is an answer about the render, so it comes back as a failed record and not as
  // an error. The container is only handed through, which is why it is set even here.
  auto missing = validate_render_output(temp_path() / "none.mp4", "mp4", false);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->passed);
  EXPECT_EQ(codes(*missing), std::vector<std::string>{"error:render-output-missing"});
  EXPECT_EQ(missing->diagnostics[0].message, "Rendered output file does not exist.");
  EXPECT_EQ(missing->size_bytes, std::nullopt);
  EXPECT_EQ(missing->container, "mp4");
}

TEST_F(RenderOutputCheckTest, ProbeAnswersAreReadByTheirRules) {
  const fs::path file = temp_path() / "out.mp4";
  // 2048 is a size none of the scripted answers reports, so finding it in a record proves that the
  // file system was asked. The scripted probe does not look at the content.
  testing::write_file(file, std::string(2048, 'x'));
  // Four entries, of which one counts as video and one as audio: "Video" differs in case and 7 is
  // no object.
  const std::string streams =
      R"("streams":[{"codec_type":"video"},{"codec_type":"audio"},{"codec_type":"Video"},7])";
  struct Case {
    std::string format;
    std::vector<std::string> notes;
    std::optional<std::uint64_t> size;
    std::optional<double> duration;
  };
  // The first size loses its plus and reads 1024, while its duration sits exactly on the refused
  // limit. "-5", the number above the 64-bit range and " 12" with its leading space are
  // unreadable, so the size falls back to 2048. A reported "0" does not fall back and fails as
  // empty. The durations `3`, as a bare number, and "3s" both read as none.
  const std::vector<Case> cases = {
      {R"({"format_name":"mov,mp4","duration":"0.050000","size":"+1024"})",
       {"error:render-output-duration-invalid"},
       1024,
       0.05},
      {R"({"duration":"0.051","size":"-5"})", {}, 2048, 0.051},
      {R"({"duration":"3","size":"0"})", {"error:render-output-empty"}, 0, 3.0},
      {R"({"duration":3,"size":"18446744073709551616"})",
       {"error:render-output-duration-invalid"},
       2048,
       std::nullopt},
      {R"({"duration":"3s","size":" 12"})",
       {"error:render-output-duration-invalid"},
       2048,
       std::nullopt},
  };
  for (const Case& c : cases) {
    scripted_ffprobe(R"({"format":)" + c.format + "," + streams + "}");
    auto checked = validate_render_output(file, std::nullopt, true);
    ASSERT_TRUE(checked) << c.format << ": " << checked.error().text();
    EXPECT_EQ(codes(*checked), c.notes) << c.format;
    EXPECT_EQ(checked->size_bytes, c.size) << c.format;
    EXPECT_EQ(checked->duration_seconds, c.duration) << c.format;
    EXPECT_EQ(checked->video_streams, 1u);
    EXPECT_EQ(checked->audio_streams, 1u);
    // An empty note list stands for a pass here only because no case produces a warning: audio is
    // present in each answer.
    EXPECT_EQ(checked->passed, c.notes.empty());
    EXPECT_EQ(checked->output_sha256.has_value(), c.notes.empty());
  }
  // Output that is not JSON counts as an empty object.
  scripted_ffprobe("not json");
  // Nothing can be read from the answer, so both stream counts are 0 and the duration is none,
  // giving three notes in the order of the checks. The size still comes from the file, so there is
  // no fourth note for an empty one.
  auto blank = validate_render_output(file, "mp4", false);
  ASSERT_TRUE(blank);
  EXPECT_EQ(codes(*blank), (std::vector<std::string>{"error:render-output-video-stream-missing",
                                                     "warning:render-output-audio-stream-missing",
                                                     "error:render-output-duration-invalid"}));
  EXPECT_EQ(blank->size_bytes, 2048u);
  EXPECT_EQ(blank->diagnostics[2].message, "Rendered MP4 duration is empty or invalid.");

  // A program that cannot be started gives an error instead of a record.
  env_.set("NUVRA_VIDEO_FFPROBE", (temp_path() / "no-such-ffprobe").string());
  auto unavailable = validate_render_output(file, "mp4", false);
  ASSERT_FALSE(unavailable);
  // Only the prefix is pinned, because the cause after it comes from the process layer.
  EXPECT_EQ(unavailable.error().text().rfind("ffprobe validation unavailable: ", 0), 0u)
      << unavailable.error().text();
}

// The file goes away between the probe and the digest: no record half made.
TEST_F(RenderOutputCheckTest, APassingFileThatCannotBeReadYieldsTheValidationError) {
  const fs::path file = temp_path() / "vanishing.mp4";
  testing::write_file(file, "data");
  const fs::path script = temp_path() / "ffprobe-rm.sh";
  // The script deletes the file first and then reports a sound answer. The size "4" is in that
  // answer, so the check does not need the file again until the digest, and the failure falls
  // exactly there.
  testing::write_file(
      script, "#!/bin/sh\nrm -f '" + file.string() +
                  "'\necho '{\"format\":{\"duration\":\"2\",\"size\":\"4\"},"
                  "\"streams\":[{\"codec_type\":\"video\"},{\"codec_type\":\"audio\"}]}'\n");
  ::chmod(script.c_str(), 0755);
  env_.set("NUVRA_VIDEO_FFPROBE", script.string());
  auto checked = validate_render_output(file, "mp4", false);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "Rendered output failed validation.");
}

TEST(RenderOutputWorkerChecksTest, AudioDisabledAndDurationMismatch) {
  // A record as a passing check would leave it, built by hand since these two checks need no file.
  // Each part below works on its own copy.
  Validation base;
  base.passed = true;
  base.audio_streams = 1;
  base.duration_seconds = 10.0;
  base.output_sha256 = "ab";

  Validation audio = base;
  // Unset and `true` must both leave the record alone; the next call, with `false`, is the one
  // that fails it.
  check_render_output_audio_disabled(audio, std::nullopt);
  check_render_output_audio_disabled(audio, true);
  EXPECT_TRUE(audio.passed);
  check_render_output_audio_disabled(audio, false);
  EXPECT_FALSE(audio.passed);
  EXPECT_EQ(codes(audio), std::vector<std::string>{"error:render-output-audio-disabled"});
  EXPECT_EQ(audio.diagnostics[0].message,
            "Audio export is disabled, but the rendered file contains an audio stream.");
  EXPECT_EQ(audio.output_sha256, "ab") << "the digest stays";
  Validation no_audio = base;
  // With audio turned off, a file without sound is just what was asked for, so nothing is added.
  no_audio.audio_streams = 0;
  check_render_output_audio_disabled(no_audio, false);
  EXPECT_TRUE(no_audio.passed);

  struct Case {
    double measured;
    std::optional<double> fps;
    std::optional<double> frames;
    std::string message;  // empty: passes
  };
  // 250 frames at 25 fps are 10 seconds with a tolerance of 0.75: 10.75 and 9.25 sit on the edges
  // and pass, 10.76 does not. 20 frames at 2 fps are also 10 seconds, but two frames last 1
  // second, so 11.0 passes and 11.001 fails. At 0.5 fps a plain division would expect 40 seconds;
  // the divisor of 1 expects 20, so 40.0 is the mismatch.
  const std::vector<Case> cases = {
      {10.75, 25, 250, ""},
      {10.76, 25, 250, "Rendered duration 10.760s does not match timeline duration 10.000s."},
      {9.25, 25, 250, ""},
      {11.0, 2, 20, ""},
      {11.001, 2, 20, "Rendered duration 11.001s does not match timeline duration 10.000s."},
      {20.0, 0.5, 20, ""},  // divisor 1: 20 seconds expected
      {40.0, 0.5, 20, "Rendered duration 40.000s does not match timeline duration 20.000s."},
      {99.0, std::nullopt, 20, ""},
      {99.0, 25, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that notes and a failed verdict do not carry over to the
    // next.
    Validation v = base;
    v.duration_seconds = c.measured;
    check_render_output_duration(v, c.fps, c.frames);
    EXPECT_EQ(v.passed, c.message.empty()) << c.measured;
    if (!c.message.empty()) {
      ASSERT_EQ(codes(v), std::vector<std::string>{"error:render-output-duration-mismatch"});
      EXPECT_EQ(v.diagnostics[0].message, c.message);
      EXPECT_EQ(render_output_failure_message(v), c.message);
    }
  }
  Validation unmeasured = base;
  // Without a measured duration the comparison is skipped, even though 25 fps and 250 frames are
  // given. The record then has no error note, so the failure message falls back to the general
  // text.
  unmeasured.duration_seconds.reset();
  check_render_output_duration(unmeasured, 25, 250);
  EXPECT_TRUE(unmeasured.passed);
  EXPECT_EQ(render_output_failure_message(unmeasured), "Rendered output failed validation.");
}

}  // namespace
}  // namespace nuvra::domain::video_records
