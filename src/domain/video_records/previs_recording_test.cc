// The previs recording record and timeline check, and the run dossier manifest's reading, fresh
// fall-back and merge by artifact id.
#include "domain/video_records/previs_recording.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::video_records {
namespace {

// Each refusal is compared as a whole string, so a change of wording in the reader fails here just
// as a change of rule does. The array form takes its elements in field order: [25,10,[]] is 25
// fps, 10 frames and no cuts.
TEST(PrevisRecordingTest, ReadsRefusesAndChecksTheTimeline) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"({"fps":30,"durationFrames":3600,"cuts":[1,3600]})", ""},
      {R"([25,10,[]])", ""},
      {R"({"fps":30.0,"durationFrames":1,"cuts":[]})",
       "invalid type: floating point `30.0`, expected u32"},
      {R"({"fps":-1,"durationFrames":1,"cuts":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"fps":30,"durationFrames":1,"cuts":[],"note":"x"})",
       "unknown field `note`, expected one of `fps`, `durationFrames`, `cuts`"},
      {R"({"fps":30,"durationFrames":1})", "missing field `cuts`"},
      {R"({"fps":30,"durationFrames":1,"cuts":[1.5]})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"([30,1])", "invalid length 2, expected struct PrevisRecording with 3 elements"},
      {R"([30,1,[],4])", "invalid length 4, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    // The text is parsed to a free value first, so every case must be valid JSON, and the refusals
    // compared below come from the record's reading and not from the parser.
    auto read = from_json_value<PrevisRecording>(json::parse(c.text).value());
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().text();
      EXPECT_EQ(from_json_value<PrevisRecording>(to_json_value(*read)).value(), *read);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().text(), c.error) << c.text;
    }
  }
  // The free value is written with its keys sorted, which puts "cuts" first although the
  // initializer gives fps, duration and then cuts.
  EXPECT_EQ(json::write(to_json_value(PrevisRecording{24, 48, {12}})),
            R"({"cuts":[12],"durationFrames":48,"fps":24})");

  // These cuts rise without a repeat and stay inside the 100 frames they are used with, so it is
  // their number that is put to the test.
  std::vector<std::uint32_t> seventeen;
  for (std::uint32_t i = 1; i <= 17; ++i) seventeen.push_back(i);
  struct Timeline {
    PrevisRecording recording;
    bool sound;
  };
  // At 30 fps, 3600 frames (120 seconds) pass and 3601 do not. Cuts count frames from 1 to the
  // duration: 1 and 3600 pass in a 3600-frame recording, while 0 and 11 fail in one of 10. They
  // must also strictly rise, so {5, 5} and {4, 2} are refused.
  const std::vector<Timeline> timelines = {
      {{30, 3600, {1, 3600}}, true}, {{30, 3601, {}}, false},       {{29, 10, {}}, false},
      {{25, 10, {5, 5}}, false},     {{25, 100, seventeen}, false}, {{24, 10, {}}, true},
      {{24, 0, {}}, false},          {{24, 10, {0}}, false},        {{24, 10, {11}}, false},
      {{24, 10, {4, 2}}, false},
  };
  for (const Timeline& t : timelines) {
    const Status checked = check_previs_recording_timeline(t.recording);
    EXPECT_EQ(static_cast<bool>(checked), t.sound) << to_json_text(t.recording);
    // One text covers all the refused timelines, so a caller cannot tell from it which rule was
    // broken.
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "Invalid previs recording timeline");
    }
  }
}

class RunDossierManifestTest : public testing::TestEnvironment {};

TEST_F(RunDossierManifestTest, ForeignBrokenOrIncompleteFilesGiveAFreshManifest) {
  const auto folder = temp_path() / "dossier";
  struct Case {
    std::string stored;  // empty: no file
    bool kept;
  };
  // A stored file is kept when it reads as a whole manifest and carries the run id asked for. An
  // unknown key such as "x" does no harm, but another run's id, a missing updatedAt or text after
  // the closing brace each lead to a fresh manifest.
  const std::vector<Case> cases = {
      {"", false},
      {R"({"schemaVersion":1,"runId":"r1","artifacts":[{"artifactId":"a"}],"updatedAt":"t","x":1})",
       true},
      {R"([1,"r1",[],"t"])", true},
      {R"({"schemaVersion":1,"runId":"r2","artifacts":[],"updatedAt":"t"})", false},
      {R"({"schemaVersion":1,"runId":"r1","artifacts":[]})", false},
      {R"({"schemaVersion":1,"runId":"r1","artifacts":[],"updatedAt":"t"} trailing)", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    // The folder goes before each case so that no file of an earlier case can be read in its
    // place.
    std::filesystem::remove_all(folder);
    if (!c.stored.empty()) testing::write_file(folder / "artifacts.json", c.stored);
    const RunDossierArtifactManifest m = load_run_dossier_manifest(folder, "r1");
    EXPECT_EQ(m.run_id, "r1");
    EXPECT_EQ(m.schema_version, 1u);
    if (c.kept) {
      // The stored "t" is no real time, so finding it again shows that the value came from the
      // file and was not stamped anew.
      EXPECT_EQ(m.updated_at, "t") << c.stored;
    } else {
      EXPECT_TRUE(m.artifacts.empty()) << c.stored;
      EXPECT_TRUE(m.updated_at.ends_with("Z")) << c.stored;
      // A UTC time with milliseconds has this length: 2025-03-04T05:06:07.500Z is 24 characters.
      EXPECT_EQ(m.updated_at.size(), 24u) << m.updated_at;
    }
  }
}

TEST(RunDossierManifestMergeTest, KnownIdsReplaceInPlaceOthersAppendIdlessDrop) {
  RunDossierArtifactManifest m{1, "r", {}, "old"};
  m.artifacts = {json::parse(R"({"artifactId":"a","v":1})").value(),
                 json::parse(R"({"artifactId":"b","v":1})").value(),
                 json::parse(R"({"v":"no id"})").value()};
  // The new "a" takes the old one's place with v 2, the item whose id is the number 7 is dropped
  // because an id must be a string, and "c" goes to the end. The stored item without an id
  // disappears in the same merge.
  merge_run_dossier_artifacts(m, {json::parse(R"({"artifactId":"a","v":2})").value(),
                                  json::parse(R"({"artifactId":7})").value(),
                                  json::parse(R"({"artifactId":"c","v":1})").value()});
  std::vector<std::string> written;
  for (const auto& a : m.artifacts) written.push_back(json::write(a));
  EXPECT_EQ(written,
            (std::vector<std::string>{R"({"artifactId":"a","v":2})", R"({"artifactId":"b","v":1})",
                                      R"({"artifactId":"c","v":1})"}));
  EXPECT_NE(m.updated_at, "old");
  // The 14 characters are the opening brace, the quoted key, the colon and the bracket. The
  // artifacts come first because a free value's keys are sorted.
  EXPECT_EQ(json::write(to_json_value(m)).substr(0, 14), R"({"artifacts":[)");
}

}  // namespace
}  // namespace nuvra::domain::video_records
