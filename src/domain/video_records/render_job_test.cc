// The render job record, its request and encode options in both forms, and the rules of its
// failure category, retryable flag and retry refusals; the reference breakdown records.
#include "domain/video_records/render_job.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/video_records/reference_breakdown.h"
#include "testing/record_cases.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::video_records {
namespace {

using testing::expect_record_case;

// The eleven required keys, without the outer braces, so that a test can add braces and append
// further members after a comma.
const std::string kRequired =
    R"("schemaVersion":1,"jobId":"video-render-1","projectId":"p","status":"queued","progressPercent":0,"attempt":1,"outputPath":"/o.mp4","container":"mp4","queuedAt":"t","retryable":true,"diagnostics":[])";

// A stored job file as the worker leaves it after success.
constexpr const char* kStoredJob = R"({
  "schemaVersion": 1,
  "jobId": "video-render-7",
  "projectId": "p",
  "status": "succeeded",
  "progressPercent": 100.0,
  "stage": "completed",
  "lastProgressAt": "2025-03-04T05:06:07.5+00:00",
  "attempt": 2,
  "outputPath": "/out/a.mp4",
  "container": "mp4",
  "exportPresetId": null,
  "queuedAt": "2025-03-04T05:06:00+00:00",
  "startedAt": "2025-03-04T05:06:01+00:00",
  "finishedAt": "2025-03-04T05:06:07.5+00:00",
  "workingDir": "/data/temp/video-render/video-render-7",
  "renderXmlPath": "/data/temp/video-render/video-render-7/render.mlt",
  "eventLogPath": "/data/temp/video-render/video-render-7/events.jsonl",
  "stdoutLogPath": "/data/temp/video-render/video-render-7/stdout.log",
  "stderrLogPath": "/data/temp/video-render/video-render-7/stderr.log",
  "executablePath": "/usr/bin/ffmpeg",
  "commandSummary": "ffmpeg timeline graph 2 visual layers 1 text layers",
  "processId": null,
  "outputBytes": 0,
  "partialOutputPath": "/data/temp/video-render/video-render-7/partial.mp4",
  "retryOfJobId": "video-render-6",
  "retryable": false,
  "failureCategory": null,
  "diagnostics": [
    {
      "level": "info",
      "code": "render-job-queued",
      "message": "Render sidecar job queued."
    }
  ],
  "validation": {
    "passed": true,
    "checkedAt": "2025-03-04T05:06:07+00:00",
    "validator": "ffprobe",
    "container": "mp4",
    "formatName": "mov,mp4,m4a,3gp,3g2,mj2",
    "durationSeconds": 2.0,
    "videoStreams": 1,
    "audioStreams": 1,
    "sizeBytes": 1000,
    "outputSha256": "ab",
    "diagnostics": []
  },
  "error": null,
  "metadataJson": {
    "b": 1,
    "a": [
      2
    ]
  },
  "request": {
    "projectId": "p",
    "outputPath": "/out/a.mp4",
    "renderXml": "<mlt/>",
    "exportPresetId": null,
    "container": null,
    "timelineDurationFrames": 60.0,
    "fps": 30.0,
    "renderOptions": {
      "audioEnabled": false,
      "videoBitrateKbps": 8000,
      "audioBitrateKbps": null,
      "maxrateKbps": null,
      "bufsizeKbps": null,
      "crf": 23.0,
      "encoder": null,
      "encoderPreset": null,
      "hardwareAcceleration": null
    },
    "metadataJson": null
  },
  "workerAudioMix": 3
})";

// The stored text is read, written in the pretty layout and compared character for character,
// which pins the key order, the two-space indentation, the nulls and the ".0" of whole doubles.
TEST(RenderJobRecordTest, StoredJobReadsAndWritesBack) {
  auto job = from_json_text<VideoEditorRenderJobRecord>(kStoredJob);
  ASSERT_TRUE(job) << job.error().text();
  // The free metadata keeps the order it was written in only as text read into a value: the
  // writer sorts a free value's keys, so the stored form below is the sorted one.
  std::string sorted = kStoredJob;
  // The search text must match the indentation of the stored job exactly. If the layout of one
  // changes without the other, find returns npos and replace throws std::out_of_range.
  sorted.replace(sorted.find("\"b\": 1,\n    \"a\": [\n      2\n    ]"),
                 std::string("\"b\": 1,\n    \"a\": [\n      2\n    ]").size(),
                 "\"a\": [\n      2\n    ],\n    \"b\": 1");
  EXPECT_EQ(to_json_text(*job, json::Style::kPretty), sorted);
  // The two records are equal although their metadata was read in a different key order, since
  // Boost.JSON compares objects without regard to order.
  EXPECT_EQ(from_json_text<VideoEditorRenderJobRecord>(sorted).value(), *job);
  // Both optionals are asserted before the next line reaches through them; a failed assertion ends
  // the test instead of dereferencing an empty one.
  ASSERT_TRUE(job->request && job->request->render_options);
  EXPECT_EQ(job->request->render_options->crf, 23.0);
  // The mix is a free value, so a bare number is as acceptable as an object.
  EXPECT_EQ(*job->worker_audio_mix, boost::json::value(3));
}

TEST(RenderJobRecordTest, RequiredKeysOptionalKeysAndRefusals) {
  auto minimal = from_json_text<VideoEditorRenderJobRecord>("{" + kRequired + "}");
  ASSERT_TRUE(minimal) << minimal.error().text();
  // The written text is parsed again so that its keys can be counted, whatever their order.
  const auto written = json::parse(to_json_text(*minimal)).value().as_object();
  EXPECT_EQ(written.size(), 33u);
  std::size_t nulls = 0;
  for (const auto& kv : written) nulls += kv.value().is_null() ? 1 : 0;
  // The record has 33 fields and the minimal job gives 11 of them, so 33 - 11 = 22 are written as
  // null. A new optional field raises both counts, a new required one the first count alone.
  EXPECT_EQ(nulls, 22u);
  // The key is cut out together with its leading comma so that the rest stays valid JSON. The
  // member's default of true does not help a reader: a missing retryable is refused.
  const std::string without_retryable = [] {
    std::string s = "{" + kRequired + "}";
    s.erase(s.find(R"(,"retryable":true)"), std::string(R"(,"retryable":true)").size());
    return s;
  }();
  // An empty second string means that the text reads. An unknown key such as "diagnostics2" is
  // ignored with its contents, while a known "diagnostics" list is read item by item, and an item
  // without a message refuses the whole job.
  testing::expect_record_cases<VideoEditorRenderJobRecord>({
      {without_retryable, "missing field `retryable`"},
      {"{" + kRequired + R"(,"processId":-1})", "invalid value: integer `-1`, expected u32"},
      {"{" + kRequired + R"(,"outputBytes":0})", ""},
      {"{" + kRequired + R"(,"metadataJson":null})", ""},
      {"{" + kRequired + R"(,"metadataJson":{}})", ""},
      {"{" + kRequired + R"(,"diagnostics2":[{"level":"info"}]})", ""},
      {R"({"schemaVersion":1,"jobId":"j","projectId":"p","status":"queued","progressPercent":0,"attempt":1.5,"outputPath":"o","container":"mp4","queuedAt":"t","retryable":true,"diagnostics":[]})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"schemaVersion":1,"jobId":"j","projectId":"p","status":"queued","progressPercent":0,"attempt":1,"outputPath":"o","container":"mp4","queuedAt":"t","retryable":true,"diagnostics":[{"level":"info","code":"c"}]})",
       "missing field `message`"},
  });
  // A null in the file and a missing key both leave the metadata empty, so the two cannot be told
  // apart after reading.
  EXPECT_FALSE(
      from_json_text<VideoEditorRenderJobRecord>("{" + kRequired + R"(,"metadataJson":null})")
          .value()
          .metadata_json);
  EXPECT_EQ(*from_json_text<VideoEditorRenderJobRecord>("{" + kRequired + R"(,"metadataJson":3})")
                 .value()
                 .metadata_json,
            boost::json::value(3));
}

TEST(RenderJobRecordTest, RequestAndEncodeOptions) {
  // All nine options are optional, so an empty object equals a default-built record.
  EXPECT_EQ(from_json_text<VideoEditorRenderEncodeOptions>("{}").value(),
            VideoEditorRenderEncodeOptions{});
  // The double crf accepts the integer 23, but an integer bitrate does not accept 8000.0, although
  // its value is whole. In the array form a null is needed for audioEnabled too, even though the
  // writer leaves that key out when it has no value.
  testing::expect_record_cases<VideoEditorRenderEncodeOptions>({
      {R"({"crf":23})", ""},
      {R"({"videoBitrateKbps":8000.0})", "invalid type: floating point `8000.0`, expected u32"},
      {"[null,null,null,null,null,null,null,null,null]", ""},
      {"[null,null,null,null,null,null,null,null]",
       "invalid length 8, expected struct VideoEditorRenderEncodeOptions with 9 elements"},
  });
  EXPECT_EQ(from_json_text<VideoEditorRenderEncodeOptions>(R"({"crf":23})").value().crf, 23.0);
  // Without a word on audio the key is left out; every other option is written, null or not.
  EXPECT_EQ(to_json_text(from_json_text<VideoEditorRenderEncodeOptions>(R"({"crf":23})").value()),
            R"({"videoBitrateKbps":null,"audioBitrateKbps":null,"maxrateKbps":null,)"
            R"("bufsizeKbps":null,"crf":23.0,"encoder":null,"encoderPreset":null,)"
            R"("hardwareAcceleration":null})");
  // Searching backwards from position 0 can match at the start alone, so this is a test of the
  // prefix. The audio key comes first because it leads the field list.
  EXPECT_EQ(to_json_text(
                from_json_text<VideoEditorRenderEncodeOptions>(R"({"audioEnabled":false})").value())
                .rfind(R"({"audioEnabled":false,"videoBitrateKbps":null,)", 0),
            0u);
  // Nested options are read by the same strict rules: crf as the string "18" is refused and not
  // converted to a number, and that refuses the whole request.
  testing::expect_record_cases<VideoEditorStartRenderJobInput>({
      {R"({"projectId":"p","outputPath":"o","renderXml":"<mlt/>"})", ""},
      {R"({"projectId":"p","outputPath":"o"})", "missing field `renderXml`"},
      {R"({"projectId":"p","outputPath":"o","renderXml":"x","renderOptions":{"crf":"18"}})",
       "invalid type: string \"18\", expected f64"},
      {R"(["p","o","x",null,null,null,null,null,null])", ""},
  });
  // The six options that were not given are written as null. No field of this record is left out
  // when empty, in contrast to the audio key of the encode options.
  EXPECT_EQ(
      to_json_text(from_json_text<VideoEditorStartRenderJobInput>(
                       R"({"projectId":"p","outputPath":"o","renderXml":"x"})")
                       .value()),
      R"({"projectId":"p","outputPath":"o","renderXml":"x","exportPresetId":null,"container":null,"timelineDurationFrames":null,"fps":null,"renderOptions":null,"metadataJson":null})");
}

TEST(RenderJobRecordTest, StartInputKeysNumbersAndPositionalLength) {
  // Fields are looked for in list order, so with both outputPath and renderXml absent the refusal
  // names outputPath. An unknown key passes whatever it holds. Three elements are too few and ten
  // too many for nine fields, and a bare number is neither of the two accepted forms.
  testing::expect_record_cases<VideoEditorStartRenderJobInput>({
      {R"({"projectId":"p","outputPath":"o","renderXml":"x","fps":29.97,)"
       R"("timelineDurationFrames":300,"renderOptions":null,"metadataJson":{},"extra":[1,{}]})",
       ""},
      {R"({"projectId":"p"})", "missing field `outputPath`"},
      {R"({"projectId":"p","outputPath":"o","renderXml":"x","fps":"30"})",
       "invalid type: string \"30\", expected f64"},
      {R"(["p","o","x"])",
       "invalid length 3, expected struct VideoEditorStartRenderJobInput with 9 elements"},
      {R"(["p","o","x",null,null,null,null,null,null,null])",
       "invalid length 10, expected fewer elements in array", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct VideoEditorStartRenderJobInput"},
  });
  // A free value holds a key once, so only the text form meets a repeated key.
  auto twice = from_json_text<VideoEditorStartRenderJobInput>(
      R"({"projectId":"p","outputPath":"o","renderXml":"x","container":"mp4","container":"mov"})");
  ASSERT_FALSE(twice);
  // The column is left open on purpose: the comparison covers the text up to the number, so the
  // exact position may change without failing the test.
  EXPECT_EQ(twice.error().text().rfind("duplicate field `container` at line 1 column ", 0), 0u)
      << twice.error().text();
  auto read = from_json_text<VideoEditorStartRenderJobInput>(
      R"({"projectId":"p","outputPath":"o","renderXml":"x","fps":29.97,)"
      R"("timelineDurationFrames":300,"metadataJson":null})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->fps, 29.97);
  // The text holds the integer 300, which reads into the double without loss.
  EXPECT_EQ(read->timeline_duration_frames, 300.0);
  EXPECT_FALSE(read->metadata_json);
  auto empty_metadata = from_json_text<VideoEditorStartRenderJobInput>(
      R"({"projectId":"p","outputPath":"o","renderXml":"x","metadataJson":{}})");
  ASSERT_TRUE(empty_metadata);
  // An empty object is a value of its own and is kept, whereas null leaves the member empty.
  EXPECT_EQ(empty_metadata->metadata_json, boost::json::value(boost::json::object{}));
}

TEST(RenderJobRulesTest, FailureCategoryRetryableAndRetryRefusals) {
  struct Failure {
    std::string error;
    std::string category;
    bool retryable;
  };
  // Category and retryable flag are listed side by side because they come from separate word
  // lists. "No Such File" and "does not exist" share the category "asset_missing", yet the first
  // may be retried and the second may not. "Permission Denied" and "Operation not permitted" part
  // in the same way. The capitals in some texts show that case is ignored.
  const std::vector<Failure> failures = {
      {"Video render job was cancelled.", "cancelled", true},
      {"source has no Audio Stream", "audio_missing", true},
      {"open: No Such File or directory", "asset_missing", true},
      {"asset_missing: clip", "asset_missing", false},
      {"input does not exist", "asset_missing", false},
      {"write: Permission Denied", "permission", false},
      {"Operation not permitted", "permission", true},
      {"ffmpeg exited with 1", "runtime", true},
      {"something else", "render_failed", true},
  };
  for (const Failure& f : failures) {
    EXPECT_EQ(render_failure_category(f.error), f.category) << f.error;
    EXPECT_EQ(render_failure_retryable(f.error), f.retryable) << f.error;
  }
  VideoEditorRenderJobRecord job;
  // The three values fill the project, the output path and the render text; the members after them
  // stay empty.
  job.request = VideoEditorStartRenderJobInput{"p", "o", "x"};
  struct Retry {
    std::string status;
    bool retryable;
    std::optional<std::string> category;
    std::optional<std::string> failure;  // the record's error
    bool with_request;
    std::string error;  // empty: allowed
  };
  // The second row passes with retryable false because a cancelled job is not asked for that flag.
  // The running row is refused with the flag true, since the status decides first. Where a failed
  // job has no error text, the refusal falls back to "non-retryable failure".
  const std::vector<Retry> retries = {
      {"failed", true, "runtime", "ffmpeg stopped", true, ""},
      {"cancelled", false, std::nullopt, std::nullopt, true, ""},
      {"failed", false, std::nullopt, std::nullopt, true,
       "Video editor render job is not retryable: non-retryable failure."},
      // The reason is the job's error, not its category.
      {"failed", false, std::nullopt, "encoder exploded", true,
       "Video editor render job is not retryable: encoder exploded."},
      {"failed", false, "permission", "open out.mp4: Permission denied", true,
       "Video editor render job is not retryable: open out.mp4: Permission denied."},
      {"failed", false, "permission", std::nullopt, true,
       "Video editor render job is not retryable: non-retryable failure."},
      {"running", true, std::nullopt, std::nullopt, true,
       "Video editor render job is not retryable from status running."},
      {"succeeded", false, std::nullopt, std::nullopt, true,
       "Video editor render job is not retryable from status succeeded."},
      {"failed", true, std::nullopt, std::nullopt, false,
       "Video editor render job cannot be retried because request is missing."},
  };
  for (const Retry& r : retries) {
    job.status = r.status;
    job.retryable = r.retryable;
    job.failure_category = r.category;
    job.error = r.failure;
    // One job serves all the rows and a removed request is not put back, so a row without a
    // request has to come after those that need one.
    if (!r.with_request) job.request.reset();
    const Status checked = check_render_job_retry(job);
    if (r.error.empty()) {
      EXPECT_TRUE(checked) << r.status;
    } else {
      // The assertion stops the test before error() is called on a status that holds none.
      ASSERT_FALSE(checked) << r.status;
      EXPECT_EQ(checked.error().text(), r.error);
    }
  }
  EXPECT_EQ(next_render_attempt(1), 2u);
  // At the largest value the attempt stays where it is, so repeated retries never bring it back to
  // 0.
  EXPECT_EQ(next_render_attempt(std::numeric_limits<std::uint32_t>::max()),
            std::numeric_limits<std::uint32_t>::max());
}

TEST(RenderJobRulesTest, InterruptionCancelAndProgress) {
  VideoEditorRenderJobRecord job;
  job.status = "queued";
  // The percent of 12 and the false flag below differ from what recovery sets, so the later checks
  // prove that both were written and not merely left alone.
  job.progress_percent = 12;
  job.retryable = false;
  ASSERT_TRUE(recover_interrupted_render_job(job));
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.stage, "interrupted");
  EXPECT_EQ(job.progress_percent, 100.0);
  EXPECT_TRUE(job.retryable);
  EXPECT_EQ(job.failure_category, "interrupted");
  EXPECT_EQ(job.error, "Video render was interrupted before the app restarted.");
  // The count is asserted first because the next line indexes the list.
  ASSERT_EQ(job.diagnostics.size(), 1u);
  EXPECT_EQ(job.diagnostics[0].code, "render-job-interrupted");
  // Job times end in the offset "+00:00", not in "Z".
  EXPECT_TRUE(job.finished_at && job.finished_at->ends_with("+00:00"));
  // Equality holds because recovery reads the clock once for both members.
  EXPECT_EQ(job.finished_at, job.last_progress_at);
  // A finished job passes unchanged, and so does a cancel of it.
  const VideoEditorRenderJobRecord failed = job;
  EXPECT_FALSE(recover_interrupted_render_job(job));
  EXPECT_FALSE(cancel_render_job_record(job));
  EXPECT_EQ(job, failed);

  VideoEditorRenderJobRecord running;
  running.status = "running";
  running.progress_percent = 50;
  running.retryable = true;
  // The percent 150 is held at 99 and, further down, -3 at 0. The status is not touched by
  // progress and stays "running", which the cancel below depends on.
  apply_render_job_progress(running, "render", 150);
  EXPECT_EQ(running.progress_percent, 99.0);
  apply_render_job_progress(running, "render", -3);
  EXPECT_EQ(running.progress_percent, 0.0);
  ASSERT_TRUE(cancel_render_job_record(running));
  EXPECT_EQ(running.status, "cancelled");
  // This 0 is left from the last progress step: a cancel keeps the percent, whereas recovery sets
  // it to 100.
  EXPECT_EQ(running.progress_percent, 0.0);
  EXPECT_TRUE(running.retryable);
  EXPECT_EQ(running.diagnostics.back().message, "Render job was cancelled by the user.");
  // The job is already cancelled, so the call returns before it changes anything and the stage
  // remains "cancelled".
  apply_render_job_progress(running, "validate", 88);
  EXPECT_EQ(running.stage, "cancelled");
}

TEST(ReferenceBreakdownRecordTest, NullsWrittenAndRefusals) {
  // The text stops inside the open shots array. A case can add a shot, or close the array at once
  // and have an empty list.
  const std::string head =
      R"({"schemaVersion":"nuvra.video.reference-breakdown.v2","sourcePath":"/v.mp4","sha256":"ab","width":1920,"height":1080,"frameRate":"30000/1001","fps":30,"durationSeconds":12.5,"framesDir":"/f","shots":[)";
  // The shot leaves out "background" and gives "motion" as null; both come back as null when
  // written, as do the four names missing from its empty frames object.
  const std::string shot =
      R"({"index":1,"from":0,"to":2.5,"cutIn":"start","frames":{},"palette":[{"color":"#101010","share":0.5}],"motion":null})";
  const std::string doc = head + shot + R"(],"droppedCuts":[],"diagnostics":[]})";
  auto read = from_json_text<VideoReferenceBreakdown>(doc);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->fps, 30.0);
  // Whole numbers read into doubles gain a ".0" when written, so fps 30 becomes 30.0 and from 0
  // becomes 0.0, while the integers width and index stay bare.
  EXPECT_EQ(
      to_json_text(*read),
      R"({"schemaVersion":"nuvra.video.reference-breakdown.v2","sourcePath":"/v.mp4","sourceUrl":null,"sha256":"ab","width":1920,"height":1080,"frameRate":"30000/1001","fps":30.0,"durationSeconds":12.5,"framesDir":"/f","shots":[{"index":1,"from":0.0,"to":2.5,"cutIn":"start","frames":{"first":null,"middle":null,"last":null,"strip":null},"palette":[{"color":"#101010","share":0.5}],"background":null,"motion":null}],"droppedCuts":[],"diagnostics":[]})");
  // The two lists at the end are required even when they have nothing to hold. The array case has
  // 12 elements because the diagnostics are absent, and it is refused although the remaining
  // elements fit their fields.
  testing::expect_record_cases<VideoReferenceBreakdown>({
      {doc, ""},
      {head + R"(],"diagnostics":[]})", "missing field `droppedCuts`"},
      {head + R"(],"droppedCuts":[]})", "missing field `diagnostics`"},
      {R"({"schemaVersion":"s","sourcePath":"/v","sha256":"a","width":1920.0,"height":1,"frameRate":"30","fps":30,"durationSeconds":1,"framesDir":"/f","shots":[],"droppedCuts":[],"diagnostics":[]})",
       "invalid type: floating point `1920.0`, expected u32"},
      {R"({"schemaVersion":"s","sourcePath":"/v","sha256":"a","width":-1,"height":1,"frameRate":"30","fps":30,"durationSeconds":1,"framesDir":"/f","shots":[],"droppedCuts":[],"diagnostics":[],"extra":1})",
       "invalid value: integer `-1`, expected u32"},
      {R"(["s","/v",null,"a",1,1,"30",30,1,"/f",[],[]])",
       "invalid length 12, expected struct VideoReferenceBreakdown with 13 elements"},
  });
  // The number 1 is not taken for true. Eight elements fall one short, as the intensity is missing
  // at the end.
  testing::expect_record_cases<VideoReferenceMotion>({
      {R"({"still":true,"start":null,"settle":null,"pulses":0,"ease":null,"easeError":null,"travel":0,"area":0,"intensity":0})",
       ""},
      {R"({"still":1,"pulses":0,"travel":0,"area":0,"intensity":0})",
       "invalid type: integer `1`, expected a boolean"},
      {R"([true,null,null,0,null,null,0,0])",
       "invalid length 8, expected struct VideoReferenceMotion with 9 elements"},
  });
  // A default-built motion can be written as it stands: its three empty timings and easing values
  // aside from the error, and the error itself, all appear as null.
  EXPECT_EQ(
      to_json_text(VideoReferenceMotion{}),
      R"({"still":true,"start":null,"settle":null,"pulses":0,"ease":null,"easeError":null,"travel":0.0,"area":0.0,"intensity":0.0})");
  testing::expect_record_cases<VideoReferenceSwatch>(
      {{R"(["#ffffff"])",
        "invalid length 1, expected struct VideoReferenceSwatch with 2 elements"}});
  testing::expect_record_cases<VideoReferenceShotFrames>(
      {{R"([null,null,null])",
        "invalid length 3, expected struct VideoReferenceShotFrames with 4 elements"}});
}

TEST(VideoReferenceSwatchTest, WrittenColourThenShareInTheBreakdownLayout) {
  // A whole share keeps a decimal point, 0.07 is written in its short form without binary rounding
  // digits, and the values JSON has no number for become null.
  const struct {
    double share;
    const char* written;
  } cases[] = {
      {0.5, "0.5"},
      {1, "1.0"},
      {0, "0.0"},
      {0.07, "0.07"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    const VideoReferenceSwatch swatch{"#ff0000", c.share};
    EXPECT_EQ(to_json_text(swatch),
              std::string(R"({"color":"#ff0000","share":)") + c.written + "}");
    // The pretty layout changes the spacing and line breaks alone; the number is written the same
    // way in both styles.
    EXPECT_EQ(to_json_text(swatch, json::Style::kPretty),
              std::string("{\n  \"color\": \"#ff0000\",\n  \"share\": ") + c.written + "\n}");
  }
  // Inside a shot's palette each swatch opens at its own indentation and closes there.
  VideoReferenceShot shot;
  shot.palette = {VideoReferenceSwatch{"#00ff7f", 0.25}};
  const std::string pretty = to_json_text(shot, json::Style::kPretty);
  // Indentation grows by two spaces a level: the palette key stands at 2, the swatch's braces at 4
  // and its members at 6. A search is used because the shot's other members surround this piece.
  EXPECT_NE(pretty.find("\"palette\": [\n    {\n      \"color\": \"#00ff7f\",\n"
                        "      \"share\": 0.25\n    }\n  ]"),
            std::string::npos)
      << pretty;
}

}  // namespace
}  // namespace nuvra::domain::video_records
