// The ingest records in both JSON forms: the stored "manifest.json" read and written back byte
// for byte, the defaults and omissions of each record, their refusals with the codec's texts,
// and a stored source intelligence index read back with its shards and checked.
#include "domain/video_records/ingest_records.h"

#include <filesystem>
#include <limits>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::video_records {
namespace {

namespace fs = std::filesystem;
using testing::expect_record_case;

// A stored manifest with every nested record; the house writer's layout, declaration order.
constexpr const char* kManifest = R"({
  "schemaVersion": 1,
  "sourcePath": "/media/clip.mp4",
  "source": {
    "sourceType": "local-file",
    "original": "/media/clip.mp4",
    "localPath": "/media/clip.mp4",
    "sourceUrl": null,
    "resolver": "local-file",
    "rightsPolicy": {
      "userConfirmedProcessable": false,
      "analysisOnly": false,
      "allowDownloadCache": false
    },
    "metadata": {}
  },
  "resolvedMedia": {
    "status": "local-file",
    "path": "/media/clip.mp4",
    "url": null,
    "title": "clip.mp4",
    "thumbnailUrl": null,
    "durationSeconds": null,
    "author": null,
    "captionStatus": "not-requested",
    "diagnostics": []
  },
  "cacheKey": "0123456789abcdef01234567",
  "cacheDir": "/data/temp/video-ingest/derivatives/p/0123456789abcdef01234567",
  "manifestPath": "/data/temp/video-ingest/derivatives/p/0123456789abcdef01234567/manifest.json",
  "posterPath": null,
  "posterTimeSeconds": 0.75,
  "proxy": {
    "path": "/c/proxy.mp4",
    "mode": "h264-aac-mp4-preview",
    "width": 1280,
    "height": 720,
    "sizeBytes": 5000000000,
    "generatedAt": "2025-03-04T05:06:07.123456700+00:00"
  },
  "renderAudioPath": null,
  "filmstrip": {
    "intervalSeconds": 5.0,
    "frameCount": 1,
    "thumbnailWidth": 240,
    "frames": [
      {
        "index": 0,
        "timeSeconds": 0.0,
        "path": "/c/filmstrip/000.jpg"
      }
    ],
    "generatedAt": "2025-03-04T05:06:07.2+00:00"
  },
  "waveform": {
    "path": "/c/waveform.json",
    "sampleRate": 200,
    "bucketCount": 2,
    "peaks": [
      0.5,
      1.0
    ],
    "generatedAt": "2025-03-04T05:06:07.123456700+00:00"
  },
  "transcript": {
    "status": "succeeded",
    "source": "subtitle-sidecar:/media/clip.srt",
    "language": null,
    "segments": [
      {
        "index": 1,
        "startMs": 0,
        "endMs": 1500,
        "text": "hello"
      },
      {
        "index": 2,
        "startMs": 1500,
        "endMs": 3000,
        "text": "again",
        "speakerId": "s1",
        "words": [
          {
            "text": "again",
            "startMs": 1500,
            "endMs": 2000
          }
        ]
      }
    ],
    "generatedAt": "2025-03-04T05:06:07.123456700+00:00",
    "diagnostics": []
  },
  "shotBoundaries": [
    {
      "index": 1,
      "startSeconds": 0.0,
      "endSeconds": 12.5,
      "confidence": 0.35,
      "source": "filmstrip-interval"
    }
  ],
  "sceneTags": [
    {
      "tag": "video",
      "confidence": 0.9,
      "source": "container"
    }
  ],
  "visualAnalysis": {
    "status": "succeeded",
    "source": "frame-analyzer-v1",
    "frames": [
      {
        "index": 0,
        "timeSeconds": 0.0,
        "path": "/c/filmstrip/000.jpg",
        "score": 0.97,
        "tags": [
          "filmstrip-frame"
        ],
        "warnings": [],
        "metrics": {
          "brightness": 0.5,
          "contrast": 0.2,
          "sharpness": 0.3,
          "colorfulness": 0.1,
          "blackRatio": 0.0,
          "edgeDensity": 0.05,
          "motionDelta": null
        },
        "faces": [
          {
            "trackId": "t1",
            "x": 10.0,
            "y": 20.0,
            "w": 100.0,
            "h": 120.0,
            "cx": 60.0,
            "cy": 80.0,
            "confidence": 0.9,
            "source": "stored-detector"
          }
        ],
        "faceCount": 1,
        "speakerCue": {
          "hint": "left",
          "confidence": 0.8,
          "source": "s",
          "faceIndex": 0
        }
      }
    ],
    "shots": [
      {
        "index": 1,
        "startSeconds": 0.0,
        "endSeconds": 12.5,
        "sourceFrameIndex": 0,
        "score": 0.6,
        "tags": [
          "filmstrip-interval",
          "landscape"
        ],
        "warnings": [],
        "metrics": null
      }
    ],
    "generatedAt": "2025-03-04T05:06:07+00:00",
    "diagnostics": [
      "frame analyzer face detection skipped: platform face detector is not available yet"
    ]
  },
  "formatName": "mov,mp4,m4a,3gp,3g2,mj2",
  "durationSeconds": 12.5,
  "sizeBytes": 1024,
  "videoStreams": 1,
  "audioStreams": 0,
  "width": 1920,
  "height": 1080,
  "codecVideo": "h264",
  "codecAudio": null,
  "streams": [
    {
      "index": 0,
      "codecType": "video",
      "codecName": "h264",
      "width": 1920,
      "height": 1080,
      "durationSeconds": 12.5,
      "avgFrameRate": "30000/1001",
      "language": "und",
      "title": null,
      "defaultTrack": true
    }
  ],
  "diagnostics": [],
  "generatedAt": "2025-03-04T05:06:07.123456700+00:00"
})";

TEST(IngestResultRecordTest, StoredManifestReadsAndWritesBackByteForByte) {
  auto read = from_json_text<VideoEditorIngestResult>(kManifest);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(to_json_text(*read, json::Style::kPretty), kManifest);
  EXPECT_FALSE(read->source_intelligence);
  EXPECT_TRUE(read->source.metadata.is_object());
  ASSERT_TRUE(read->proxy);
  EXPECT_EQ(read->proxy->size_bytes, 5000000000ULL);
  // The value form keeps every key, sorted, with the same omissions.
  const auto value = to_json_value(*read);
  EXPECT_FALSE(value.as_object().contains("sourceIntelligence"));
  EXPECT_TRUE(value.as_object().at("proxy").is_object());
  EXPECT_EQ(from_json_value<VideoEditorIngestResult>(value).value(), *read);
  const std::string sorted = json::write(value);
  EXPECT_EQ(sorted.substr(0, 17), R"({"audioStreams":0)");
}

// The manifest as a free object whose keys can be changed one at a time.
boost::json::object manifest_object() { return json::parse(kManifest).value().as_object(); }

TEST(IngestResultRecordTest, KeysRefusedOrDefaultedOneAtATime) {
  struct Edit {
    std::string key;
    std::string value;  // empty: the key removed
    std::string error;
  };
  const std::vector<Edit> edits = {
      {"sourceIntelligence", "null", ""},
      {"proxy", "", ""},
      {"transcript", "", "missing field `transcript`"},
      {"transcript", "null", "invalid type: null, expected struct VideoEditorTranscript"},
      {"streams", "", "missing field `streams`"},
      {"diagnostics", "", "missing field `diagnostics`"},
      {"schemaVersion", "7", ""},
      {"schemaVersion", "-1", "invalid value: integer `-1`, expected u32"},
      {"schemaVersion", "1.0", "invalid type: floating point `1.0`, expected u32"},
      {"schemaVersion", R"("1")", "invalid type: string \"1\", expected u32"},
      {"sizeBytes", "4294967296", ""},
      {"width", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"durationSeconds", "12", ""},
      {"note", R"("x")", ""},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.key + "=" + e.value);
    auto object = manifest_object();
    if (e.value.empty()) {
      object.erase(e.key);
    } else {
      object[e.key] = json::parse(e.value).value();
    }
    expect_record_case<VideoEditorIngestResult>(json::write(object), e.error);
  }
  auto read = from_json_text<VideoEditorIngestResult>(R"({"proxy":null,)" +
                                                      json::write(manifest_object()).substr(1));
  EXPECT_FALSE(read) << "proxy twice";
  EXPECT_EQ(read.error().text().substr(0, 23), "duplicate field `proxy`");
  auto twelve = manifest_object();
  twelve["durationSeconds"] = 12;
  EXPECT_EQ(from_json_value<VideoEditorIngestResult>(twelve).value().duration_seconds, 12.0);
}

TEST(IngestResultRecordTest, ArrayFormNeedsAllThirtyValues) {
  auto record = from_json_text<VideoEditorIngestResult>(kManifest).value();
  record.source_intelligence.reset();
  // The array form of the record: its values in declaration order.
  boost::json::array values;
  const auto pretty = json::parse(to_json_text(record)).value();
  std::vector<std::string> keys = {
      "schemaVersion", "sourcePath",    "source",         "resolvedMedia",    "cacheKey",
      "cacheDir",      "manifestPath",  "posterPath",     "posterTimeSeconds", "proxy",
      "renderAudioPath", "filmstrip",   "waveform",       "transcript",       "shotBoundaries",
      "sceneTags",     "visualAnalysis"};
  for (const auto& k : keys) values.push_back(pretty.as_object().at(k));
  values.push_back(nullptr);  // sourceIntelligence
  for (const auto& k :
       {"formatName", "durationSeconds", "sizeBytes", "videoStreams", "audioStreams", "width",
        "height", "codecVideo", "codecAudio", "streams", "diagnostics", "generatedAt"}) {
    values.push_back(pretty.as_object().at(k));
  }
  ASSERT_EQ(values.size(), 30u);
  auto from_array = from_json_value<VideoEditorIngestResult>(values);
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(*from_array, record);
  auto short_one = values;
  short_one.pop_back();
  expect_record_case<VideoEditorIngestResult>(
      json::write(short_one), "invalid length 29, expected struct VideoEditorIngestResult with 30 elements");
  auto long_one = values;
  long_one.push_back(nullptr);
  expect_record_case<VideoEditorIngestResult>(
      json::write(long_one), "invalid length 31, expected fewer elements in array",
      "trailing characters");
}

TEST(IngestRequestRecordTest, EveryKeyOptionalAndWrittenInOrder) {
  auto empty = from_json_text<VideoEditorIngestLocalMediaInput>("{}").value();
  EXPECT_EQ(empty, VideoEditorIngestLocalMediaInput{});
  EXPECT_EQ(
      to_json_text(empty),
      R"({"projectId":null,"assetId":null,"sourceArtifactId":null,"sourceRunId":null,"projectFrameRate":null,"path":null,"sourceType":null,"sourceUrl":null,"posterTimeSeconds":null,"generateProxy":null,"generateFilmstrip":null,"generateWaveform":null,"generateTranscript":null,"transcriptLanguage":null,"speechRuntime":null,"allowDownloadCache":null,"analysisOnly":null,"userConfirmedProcessable":null,"force":null})");
  std::string nineteen = "[null";
  for (int i = 1; i < 19; ++i) nineteen += ",null";
  const std::string eighteen = nineteen.substr(0, nineteen.size() - 5) + "]";
  nineteen += "]";
  EXPECT_EQ(from_json_text<VideoEditorIngestLocalMediaInput>(nineteen).value(), empty);
  testing::expect_record_cases<VideoEditorIngestLocalMediaInput>({
      {R"({"posterTimeSeconds":3,"generateProxy":false,"speechRuntime":" auto "})", ""},
      {R"({"generateProxy":null})", ""},
      {R"({"posterTimeSeconds":"3"})", "invalid type: string \"3\", expected f64"},
      {R"({"generateProxy":0})", "invalid type: integer `0`, expected a boolean"},
      {eighteen,
       "invalid length 18, expected struct VideoEditorIngestLocalMediaInput with 19 elements"},
      {R"({"unknownKey":{"deep":[1]}})", ""},
  });
  // Null and absent are the same request: the job identity compares the written text.
  EXPECT_EQ(to_json_text(from_json_text<VideoEditorIngestLocalMediaInput>(R"({"path":"/a"})").value()),
            to_json_text(from_json_text<VideoEditorIngestLocalMediaInput>(
                             R"({"force":null,"path":"/a"})")
                             .value()));
}

TEST(IngestSourceRecordTest, MetadataRequiredButNullAValue) {
  const std::string policy =
      R"({"userConfirmedProcessable":true,"analysisOnly":false,"allowDownloadCache":false})";
  const std::string head =
      R"({"sourceType":"remote-url","original":"https://x.test/v","localPath":null,"sourceUrl":"https://x.test/v","resolver":"remote-media-url-parser","rightsPolicy":)" +
      policy;
  testing::expect_record_cases<VideoEditorIngestSource>({
      {head + R"(,"metadata":{"url":"https://x.test/v","sourceType":"remote-url"}})", ""},
      {head + R"(,"metadata":null})", ""},
      {head + "}", "missing field `metadata`"},
      {R"({"sourceType":"local-file","original":"a","resolver":"local-file","rightsPolicy":{"userConfirmedProcessable":false,"allowDownloadCache":false},"metadata":{}})",
       "missing field `analysisOnly`"},
  });
  testing::expect_record_cases<VideoEditorIngestRightsPolicy>({
      {R"({"userConfirmedProcessable":false,"analysisOnly":true,"allowDownloadCache":false,"extra":1})",
       ""},
      {"[true,false]", "invalid length 2, expected struct VideoEditorIngestRightsPolicy with 3 elements"},
      {R"({"userConfirmedProcessable":1,"analysisOnly":true,"allowDownloadCache":false})",
       "invalid type: integer `1`, expected a boolean"},
  });
  auto metadata_null = from_json_text<VideoEditorIngestSource>(head + R"(,"metadata":null})");
  EXPECT_TRUE(metadata_null.value().metadata.is_null());
}

TEST(TranscriptRecordsTest, OmissionsDefaultsAndRefusals) {
  const auto transcript = from_json_text<VideoEditorTranscript>(
                              R"({"status":"unavailable","source":"none","segments":[],"generatedAt":"t","diagnostics":[]})")
                              .value();
  EXPECT_EQ(to_json_text(transcript),
            R"({"status":"unavailable","source":"none","language":null,"segments":[],"generatedAt":"t","diagnostics":[]})");
  const auto segment =
      from_json_text<VideoEditorTranscriptSegment>(R"({"index":1,"startMs":0,"endMs":10,"text":"a","words":null})")
          .value();
  EXPECT_EQ(to_json_text(segment), R"({"index":1,"startMs":0,"endMs":10,"text":"a"})");
  testing::expect_record_cases<VideoEditorTranscriptSegment>({
      {R"({"index":1,"startMs":1500.0,"endMs":2000,"text":"a"})",
       "invalid type: floating point `1500.0`, expected u64"},
      {R"({"index":1,"startMs":-1,"endMs":2000,"text":"a"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"index":4294967296,"startMs":0,"endMs":2000,"text":"a"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([1,0,10,"a",null,null])", ""},
      {R"([1,0,10,"a"])", "invalid length 4, expected struct VideoEditorTranscriptSegment with 6 elements"},
  });
  testing::expect_record_cases<VideoEditorTranscriptWord>({
      {R"(["hi",0,200])", ""},
      {R"(["hi",0])", "invalid length 2, expected struct VideoEditorTranscriptWord with 3 elements"},
  });
  testing::expect_record_cases<VideoEditorShotBoundary>({
      {R"({"index":1,"startSeconds":0,"endSeconds":1,"confidence":1,"source":"duration-window"})", ""},
      {R"({"index":1,"startSeconds":0,"endSeconds":1,"confidence":1})", "missing field `source`"},
  });
  EXPECT_EQ(from_json_text<VideoEditorShotBoundary>(
                R"({"index":1,"startSeconds":0,"endSeconds":1,"confidence":1,"source":"s"})")
                .value()
                .confidence,
            1.0);
  testing::expect_record_cases<VideoEditorSceneTag>({{R"({"tag":"video","confidence":0.9,"source":"container","note":"x"})", ""}});
}

TEST(MediaProductRecordsTest, StreamsProxiesFilmstripsAndWaveforms) {
  const auto stream =
      from_json_text<VideoEditorIngestStream>(R"({"index":2,"codecType":"audio"})").value();
  EXPECT_EQ(to_json_text(stream),
            R"({"index":2,"codecType":"audio","codecName":null,"width":null,"height":null,"durationSeconds":null,"avgFrameRate":null,"language":null,"title":null,"defaultTrack":null})");
  testing::expect_record_cases<VideoEditorIngestStream>({
      {R"({"index":0})", "missing field `codecType`"},
      {R"({"index":0,"codecType":"video","width":5000000000})",
       "invalid value: integer `5000000000`, expected u32"},
      {R"({"index":0,"codecType":"video","durationSeconds":3})", ""},
      {R"({"index":0,"codecType":"video","defaultTrack":1})",
       "invalid type: integer `1`, expected a boolean"},
  });
  testing::expect_record_cases<VideoEditorIngestProxy>({
      {R"({"path":"p","generatedAt":"t"})", "missing field `mode`"},
      {R"({"path":"p","mode":"m","generatedAt":"t"})", ""},
  });
  testing::expect_record_cases<VideoEditorIngestFilmstripFrame>({
      {R"([0,1.5,"/f/000.jpg"])", ""},
      {R"([0,1.5])", "invalid length 2, expected struct VideoEditorIngestFilmstripFrame with 3 elements"},
      {R"({"index":0,"timeSeconds":null,"path":"p"})", "invalid type: null, expected f64"},
  });
  testing::expect_record_cases<VideoEditorIngestWaveform>({
      {R"({"path":"w","sampleRate":200,"bucketCount":2,"peaks":[0,1],"generatedAt":"t"})", ""},
      {R"({"path":"w","sampleRate":200,"bucketCount":2,"peaks":null,"generatedAt":"t"})",
       "invalid type: null, expected a sequence"},
  });
  testing::expect_record_cases<VideoEditorIngestFilmstrip>({
      {R"({"intervalSeconds":1,"frameCount":0,"thumbnailWidth":240,"frames":[],"generatedAt":"t"})", ""},
  });
}

TEST(FaceCueRecordsTest, DefaultsLeftOutAndArrayLengths) {
  const std::string face =
      R"({"x":10,"y":20,"w":100,"h":120,"cx":60,"cy":80,"confidence":0.9,"source":"d"})";
  const auto read = from_json_text<VideoEditorFrameFaceCue>(face).value();
  EXPECT_EQ(to_json_text(read),
            R"({"x":10.0,"y":20.0,"w":100.0,"h":120.0,"cx":60.0,"cy":80.0,"confidence":0.9,"source":"d"})");
  testing::expect_record_cases<VideoEditorFrameFaceCue>({
      {R"({"x":10,"y":20,"w":100,"h":120,"cx":60,"cy":80,"confidence":0.9})", "missing field `source`"},
      {R"({"y":20,"w":100,"h":120,"cx":60,"cy":80,"confidence":0.9})", "missing field `x`"},
      {R"({"x":1,"y":2,"w":3,"h":4,"cx":5,"cy":6,"confidence":null,"source":"d"})",
       "invalid type: null, expected f64"},
      {R"({"x":1,"y":2,"w":3,"h":4,"cx":640,"cy":6,"confidence":1,"source":"d","mouthOpenScore":null})", ""},
      {R"([null,null,1,2,3,4,5,6,0.5,null,null,null,null,null,"d"])", ""},
      {R"([null,null,1,2,3,4,5,6,0.5,null,null,null,null,null])",
       "invalid length 14, expected struct VideoEditorFrameFaceCue with 15 elements"},
      {R"([null,null,1,2,3,4,5,6,0.5,null,null,null,null,null,"d",1])",
       "invalid length 16, expected fewer elements in array", "trailing characters"},
  });
  testing::expect_record_cases<VideoEditorSpeakerCue>({
      {R"(["left",0.8,"s"])", ""},
      {R"({"hint":"left","confidence":0.8,"source":"s","faceIndex":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"hint":"left","confidence":0.8,"source":"s","faceIndex":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"hint":"left","confidence":0.8,"source":"s","faceIndex":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {R"({"hint":"left","confidence":0.8,"source":"s","faceIndex":4294967295})", ""},
  });
  auto twice = from_json_text<VideoEditorSpeakerCue>(
      R"({"hint":"left","hint":"right","confidence":0.8,"source":"s"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text().substr(0, 22), "duplicate field `hint`");
  EXPECT_EQ(to_json_text(from_json_text<VideoEditorSpeakerCue>(
                             R"({"hint":"left","confidence":0.8,"source":"s","faceIndex":null})")
                             .value()),
            R"({"hint":"left","confidence":0.8,"source":"s"})");
  testing::expect_record_cases<VideoEditorActiveSpeakerCue>({
      {R"({"confidence":0.5,"evidence":[]})", ""},
      {R"({"confidence":0.5,"evidence":null})", "invalid type: null, expected a sequence"},
      {R"({"confidence":0.5,"evidence":[1]})", "invalid type: integer `1`, expected a string"},
      {R"([null,null])",
       "invalid length 2, expected struct VideoEditorActiveSpeakerCue with 4 elements"},
      {R"([null,null,0.5])", ""},
  });
  EXPECT_EQ(to_json_text(from_json_text<VideoEditorActiveSpeakerCue>(
                             R"({"confidence":0.5,"evidence":[]})")
                             .value()),
            R"({"confidence":0.5})");
  EXPECT_EQ(to_json_text(from_json_text<VideoEditorVisualDebug>(R"({"source":"a"})").value()),
            R"({"source":"a"})");
  const std::string debug_face =
      R"({"frameIndex":0,"timeSeconds":0,"x":1,"y":1,"w":1,"h":1,"cx":1,"cy":1,"confidence":1)";
  EXPECT_EQ(to_json_text(from_json_text<VideoEditorVisualDebugFace>(debug_face + R"(,"activeSpeaker":false})")
                             .value()),
            R"({"frameIndex":0,"timeSeconds":0.0,"x":1.0,"y":1.0,"w":1.0,"h":1.0,"cx":1.0,"cy":1.0,"confidence":1.0,"activeSpeaker":false})");
  testing::expect_record_cases<VideoEditorVisualDebugFace>({
      {debug_face + "}", ""},
      {R"([0,0,null,null,1,1,1,1,1,1,1])", ""},
      {R"([0,0,1,1,1,1,1,1,1])",
       "invalid type: integer `1`, expected a string"},
  });
  // A face whose width is not finite is written as null and does not read back.
  VideoEditorFrameFaceCue broken = read;
  broken.w = std::numeric_limits<double>::infinity();
  const std::string written = to_json_text(broken);
  EXPECT_NE(written.find(R"("w":null)"), std::string::npos);
  EXPECT_FALSE(from_json_text<VideoEditorFrameFaceCue>(written));
}

TEST(VisualAnalysisRecordsTest, FrameMetricsWriteEveryKeyAndNullForWhatIsNotANumber) {
  VideoEditorFrameMetrics m{std::numeric_limits<double>::quiet_NaN(), 0.25, 1, 0, 0.5, 0.125,
                            std::nullopt};
  EXPECT_EQ(to_json_text(m),
            R"({"brightness":null,"contrast":0.25,"sharpness":1.0,"colorfulness":0.0,"blackRatio":0.5,"edgeDensity":0.125,"motionDelta":null})");
  m.brightness = 0.5;
  m.motion_delta = -std::numeric_limits<double>::infinity();
  EXPECT_NE(to_json_text(m).find(R"("motionDelta":null})"), std::string::npos);
  // A key in other letter case is someone else's and is skipped.
  auto read = from_json_text<VideoEditorFrameMetrics>(
      R"({"brightness":0.5,"contrast":0,"sharpness":0,"colorfulness":0,"blackRatio":0,"edgeDensity":0,"MotionDelta":3})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_FALSE(read->motion_delta);
}

TEST(VisualAnalysisRecordsTest, TrailingDefaultsInTheArrayForm) {
  const std::string metrics = "[0.5,0.2,0.3,0.1,0,0.05,null]";
  testing::expect_record_cases<VideoEditorFrameMetrics>({
      {metrics, ""},
      {"[0.5,0.2,0.3,0.1,0,0.05]",
       "invalid length 6, expected struct VideoEditorFrameMetrics with 7 elements"},
  });
  testing::expect_record_cases<VideoEditorFrameAnalysis>({
      {R"([0,1.5,null,0.5,[],[],null])", ""},
      {R"([0,1.5,null,0.5,[],[]])",
       "invalid length 6, expected struct VideoEditorFrameAnalysis with 11 elements"},
      {R"({"index":0,"timeSeconds":1,"score":0.5,"tags":[],"warnings":[],"faces":null})",
       "invalid type: null, expected a sequence"},
      {R"([0,1.5,null,0.5,[],[],null,[],null,null,null])", ""},
      {R"([0,1.5,null,0.5,[],[],null,[],null,null,null,null])",
       "invalid length 12, expected fewer elements in array", "trailing characters"},
      {R"({"index":-1,"timeSeconds":1,"score":0.5,"tags":[],"warnings":[]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"index":1.5,"timeSeconds":1,"score":0.5,"tags":[],"warnings":[]})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"index":0,"timeSeconds":3,"score":0.5,"tags":[],"warnings":[],"note":{"a":[1]}})", ""},
  });
  testing::expect_record_cases<VideoEditorShotVisualAnalysis>({
      {R"([1,0,2,null,0.5,[],[],null])", ""},
      {R"([1,0,2,null,0.5,[],[]])",
       "invalid length 7, expected struct VideoEditorShotVisualAnalysis with 12 elements"},
  });
  testing::expect_record_cases<VideoEditorVisualAnalysis>({
      {R"(["degraded","frame-analyzer-v1",[],[],"t",[]])", ""},
      {R"(["degraded","frame-analyzer-v1",[],[],"t"])",
       "invalid length 5, expected struct VideoEditorVisualAnalysis with 7 elements"},
      {R"(["degraded","frame-analyzer-v1",[],[],"t",[],{"source":"d"}])", ""},
      {R"(["degraded","frame-analyzer-v1",[],[],"t",[],{"faces":[]}])", "missing field `source`"},
  });
  auto twice = from_json_text<VideoEditorVisualAnalysis>(
      R"({"status":"a","status":"b","source":"s","frames":[],"shots":[],"generatedAt":"t","diagnostics":[]})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("duplicate field `status`")) << twice.error().text();
  const auto frame =
      from_json_text<VideoEditorFrameAnalysis>(R"({"index":0,"timeSeconds":1,"score":0.5,"tags":[],"warnings":[],"faces":[]})")
          .value();
  EXPECT_EQ(to_json_text(frame),
            R"({"index":0,"timeSeconds":1.0,"path":null,"score":0.5,"tags":[],"warnings":[],"metrics":null})");
}

TEST(ResolvedMediaRecordTest, AccessBlockedLeftOutWhenNone) {
  testing::expect_record_cases<VideoEditorResolvedMedia>({
      {R"({"status":"local-file","captionStatus":"not-requested","diagnostics":[]})", ""},
      {R"({"status":"local-file","diagnostics":[]})", "missing field `captionStatus`"},
      {R"(["blocked",null,"u",null,null,12,null,"none",[],"login required"])", ""},
      {R"(["blocked",null,"u",null,null,12,null,"none",[]])",
       "invalid length 9, expected struct VideoEditorResolvedMedia with 10 elements"},
  });
}

TEST(SourceSegmentRecordTest, ListsLeftOutWhenEmpty) {
  const auto segment = from_json_text<VideoSourceSegmentEvidence>(
                           R"({"segmentId":"s1","sourceInFrame":0,"sourceOutFrame":30,"startSeconds":0,"endSeconds":1})")
                           .value();
  EXPECT_EQ(to_json_text(segment),
            R"({"segmentId":"s1","sourceInFrame":0,"sourceOutFrame":30,"startSeconds":0.0,"endSeconds":1.0,"shotBoundaryIndex":null,"shotBoundaryConfidence":null})");
  testing::expect_record_cases<VideoSourceSegmentEvidence>({
      {R"({"segmentId":"s1","sourceInFrame":0,"sourceOutFrame":30,"startSeconds":0,"endSeconds":1,"transcript":[{"index":1,"startMs":0,"endMs":5,"text":"a","speakerId":null}],"visualTags":["x"]})",
       ""},
      {R"({"segmentId":"s1","sourceInFrame":0,"sourceOutFrame":30,"startSeconds":0,"endSeconds":1,"sceneTags":null})",
       "invalid type: null, expected a sequence"},
  });
}

class SourceIntelligenceIndexTest : public testing::TestEnvironment {
 protected:
  // Writes the shards of `segments` (two per shard) and a manifest of them; answers its path.
  fs::path store(const std::vector<VideoSourceSegmentEvidence>& segments,
                 std::uint32_t schema = 1, bool swap_shards = false) {
    const fs::path folder = temp_path() / "source-intelligence";
    fs::create_directories(folder / "segments");
    VideoSourceIntelligenceIndexV1 index;
    index.schema_version = schema;
    index.status = "evidence_ready";
    index.index_id = "source-index-0123456789abcdef";
    index.manifest_path = (folder / "manifest.v1.json").string();
    for (std::size_t i = 0; i < segments.size(); i += 2) {
      std::vector<VideoSourceSegmentEvidence> shard(
          segments.begin() + static_cast<std::ptrdiff_t>(i),
          segments.begin() + static_cast<std::ptrdiff_t>(std::min(i + 2, segments.size())));
      const fs::path path = folder / "segments" / (std::to_string(1000 + i / 2).substr(1) + ".json");
      std::ofstream(path) << to_json_text(shard, json::Style::kPretty);
      index.segment_shard_paths.push_back(path.string());
    }
    if (swap_shards) std::swap(index.segment_shard_paths[0], index.segment_shard_paths[1]);
    index.segment_count = segments.size();
    index.content_digest = source_intelligence_content_digest(segments);
    if (segments.empty()) index.diagnostics = {"source intelligence produced no valid source segments"};
    index.generated_at = "2025-03-04T05:06:07+00:00";
    std::ofstream(index.manifest_path) << to_json_text(index, json::Style::kPretty);
    return index.manifest_path;
  }
  static std::vector<VideoSourceSegmentEvidence> segments(std::size_t n) {
    std::vector<VideoSourceSegmentEvidence> out;
    for (std::size_t i = 0; i < n; ++i) {
      VideoSourceSegmentEvidence s;
      s.segment_id = "seg-" + std::to_string(i);
      s.source_in_frame = static_cast<std::uint32_t>(i * 30);
      s.source_out_frame = static_cast<std::uint32_t>(i * 30 + 30);
      s.start_seconds = static_cast<double>(i);
      s.end_seconds = static_cast<double>(i + 1);
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(SourceIntelligenceIndexTest, ReadsBackWithItsShardsAndChecksThem) {
  auto loaded = load_source_intelligence_index(store(segments(4)));
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->segments, segments(4));
  EXPECT_EQ(loaded->index.segment_shard_paths.size(), 2u);

  auto none = load_source_intelligence_index(store({}));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->segments.empty());
  EXPECT_EQ(none->index.content_digest, sha256_hex_of_bytes("[]"));
  std::ifstream in(none->index.manifest_path);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored.find("segmentShardPaths"), std::string::npos);

  auto future = load_source_intelligence_index(store(segments(2), 2));
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().text(), "unsupported video source intelligence schema 2");

  auto swapped = load_source_intelligence_index(store(segments(4), 1, true));
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().text(), "video source intelligence digest does not match manifest");

  const fs::path missing = temp_path() / "nowhere" / "manifest.v1.json";
  auto unread = load_source_intelligence_index(missing);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), "read " + missing.string() + ": No such file or directory");
}

TEST_F(SourceIntelligenceIndexTest, CountAndParseFailures) {
  const fs::path manifest = store(segments(2));
  auto index = from_json_text<VideoSourceIntelligenceIndexV1>(
                   [&] {
                     std::ifstream in(manifest);
                     return std::string((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
                   }())
                   .value();
  index.segment_count = 3;
  std::ofstream(manifest) << to_json_text(index, json::Style::kPretty);
  auto counted = load_source_intelligence_index(manifest);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().text(), "video source intelligence segment count does not match manifest");

  std::ofstream(index.segment_shard_paths[0]) << "[{}]";
  auto parsed = load_source_intelligence_index(manifest);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text().substr(0, 6 + index.segment_shard_paths[0].size() + 2),
            "parse " + index.segment_shard_paths[0] + ": ");
  EXPECT_NE(parsed.error().text().find("missing field `segmentId`"), std::string::npos);

  testing::expect_record_cases<VideoSourceIntelligenceIndexV1>({
      {R"({"schemaVersion":1,"status":"evidence_ready","indexId":"i","manifestPath":"m","segmentCount":0,"contentDigest":"d","assetId":null,"generatedAt":"t","note":1})",
       ""},
      {R"({"schemaVersion":1,"status":"s","indexId":"i","manifestPath":"m","segmentCount":0,"contentDigest":"d","diagnostics":null,"generatedAt":"t"})",
       "invalid type: null, expected a sequence"},
      {R"({"schemaVersion":1,"status":"s","indexId":"i","manifestPath":"m","segmentCount":3.0,"contentDigest":"d","generatedAt":"t"})",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"schemaVersion":-1,"status":"s","indexId":"i","manifestPath":"m","segmentCount":3,"contentDigest":"d","generatedAt":"t"})",
       "invalid value: integer `-1`, expected u32"},
  });
  EXPECT_EQ(to_json_text(from_json_text<VideoSourceIntelligenceIndexV1>(
                             R"({"schemaVersion":1,"status":"s","indexId":"i","manifestPath":"m","segmentCount":0,"contentDigest":"d","assetId":null,"generatedAt":"t"})")
                             .value()),
            R"({"schemaVersion":1,"status":"s","indexId":"i","manifestPath":"m","segmentCount":0,"contentDigest":"d","generatedAt":"t"})");
}

}  // namespace
}  // namespace nuvra::domain::video_records
