// Character candidate materials: an accepted generated video, its accepted derivative and its
// local inputs copied into the workspace under content-addressed names.
#include "domain/video_editor/project_delivery_evidence/candidate_materials.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Exercises the copying of candidate materials against real files in a test workspace. The fixture
// builds one job that passes every gate, and the tests collect it as it is, add a derivative, or
// break one property at a time and compare the error code. Expected paths are computed from the
// hash of the bytes this helper writes, so content and name are checked together. The last test
// needs no files, because it looks at path building alone.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The job is held as a plain record, so a test changes one field or JSON value and collects again.
// Its review and its request agree from the start, so a refusal comes from the change a test
// makes.
class CandidateMaterialsTest : public nuvra::testing::TestEnvironment {
 public:
  void SetUp() override {
    // Runs first because env_ and work_root() come from the base class.
    TestEnvironment::SetUp();
    // Without this variable, collection ends with the unsupported platform error, as the end of
    // GatesAndInputsRefuse shows.
    env_.set("NUVRA_STANDIN_REGISTRATION_PLATFORM", "1");
    root_ = work_root() / "ws";
    fs::create_directories(root_);
    workspace_ = project_store::ProjectWorkspace{"project-1", root_.string()};
    sources_ = work_root() / "generated";
    // The three names cover an ordinary extension, one in capitals that must keep its case, and
    // none at all, which becomes "bin".
    write(sources_ / "take.mp4", "generated take");
    write(sources_ / "face.PNG", "face");
    write(sources_ / "voice", "voice");
    // The same value goes into the review and the media request, since the gate demands that the
    // two are equal.
    const bj::value usage = bj::object{{"characterId", "hero"}};
    job_.id = "job-1";
    job_.kind = "video";
    job_.status = "ready";
    job_.project_id = "project-1";
    job_.artifact_id = "art-1";
    job_.storage = bj::object{{"absolutePath", (sources_ / "take.mp4").string()}};
    // The voice entry has no role, so its asset must carry a null inputRole. No acceptedDerivative
    // is set, so the accepted item falls back to the video itself.
    job_.metadata = bj::object{
        {"assetCuration",
         bj::object{{"characterReview", bj::object{{"decision", "consistent"},
                                                   {"jobId", "job-1"},
                                                   {"projectId", "project-1"},
                                                   {"artifactId", "art-1"},
                                                   {"characterUsage", usage}}}}},
        {"mediaRequest",
         bj::object{{"characterUsage", usage},
                    {"mediaAssets",
                     bj::array{bj::object{{"sourceType", "path"},
                                          {"source", (sources_ / "face.PNG").string()},
                                          {"kind", "image"},
                                          {"role", "face"}},
                               bj::object{{"sourceType", "path"},
                                          {"source", (sources_ / "voice").string()},
                                          {"kind", "audio"}}}}}}};
  }

  // Returns a reference into job_, so changes reach the next collection; do not keep it across an
  // assignment to job_.
  bj::object& review() {
    return job_.metadata.at("assetCuration").at("characterReview").as_object();
  }
  bj::array& inputs() { return job_.metadata.at("mediaRequest").at("mediaAssets").as_array(); }

  fs::path root_;
  fs::path sources_;
  project_store::ProjectWorkspace workspace_;
  workflow_capabilities::MediaJobRecord job_;
};

TEST_F(CandidateMaterialsTest, CopiesTheAcceptedVideoAndItsInputs) {
  auto result = collect_character_candidate_materials(workspace_, job_, "art-1");
  ASSERT_TRUE(result) << result.error().text();
  const bj::array& assets = result->at("assets").as_array();
  // The accepted item, the output video and the two inputs, in that order.
  ASSERT_EQ(assets.size(), 4u);
  const std::string take = sha256_hex_bytes("generated take");
  const std::string take_path = "Artifacts/character-candidates/job-1/" + take + ".mp4";
  EXPECT_EQ(assets[1].at("id"), bj::value("media-job:job-1"));
  EXPECT_EQ(assets[1].at("projectRelativePath"), bj::value(take_path));
  EXPECT_EQ(assets[1].at("uri"), bj::value((root_ / take_path).string()));
  EXPECT_EQ(assets[0].at("id"), bj::value("accepted:job-1"));
  // Without a derivative, the accepted item is derived from the very file it points to, so the
  // hash is that of the take.
  EXPECT_EQ(assets[0].at("metadata").at("derivativeOf").at("sha256"), bj::value(take));
  EXPECT_EQ(result->at("acceptedDerivative").at("projectRelativePath"), bj::value(take_path));
  EXPECT_EQ(assets[2].at("id"), bj::value("job-1:input:0"));
  EXPECT_EQ(assets[2].at("projectRelativePath"),
            bj::value("Artifacts/character-candidates/job-1/" + sha256_hex_bytes("face") + ".PNG"));
  EXPECT_EQ(assets[2].at("metadata").at("inputRole"), bj::value("face"));
  EXPECT_EQ(assets[3].at("projectRelativePath"),
            bj::value("Artifacts/character-candidates/job-1/" + sha256_hex_bytes("voice") + ".bin"));
  EXPECT_TRUE(assets[3].at("metadata").at("inputRole").is_null());
  std::ifstream copy(root_ / take_path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "generated take");
  // A second collection finds the same names and accepts the files already there.
  EXPECT_TRUE(collect_character_candidate_materials(workspace_, job_, "art-1"));
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    // rfind with position 0 can match only at the start of the name, so npos means that the name
    // does not begin with the temporary prefix. The check follows the second collection, where the
    // target names were already taken.
    EXPECT_EQ(entry.path().filename().string().rfind(".candidate-", 0), std::string::npos);
  }
}

TEST_F(CandidateMaterialsTest, AnExplicitDerivativeIsTheAcceptedItem) {
  // The derivative is written inside the workspace, where its relative path can be resolved; the
  // sources of the other files lie outside it.
  write(root_ / "Artifacts" / "cut" / "trimmed.mp4", "trimmed take");
  review()["acceptedDerivative"] = bj::object{{"projectRelativePath", "Artifacts/cut/trimmed.mp4"},
                                              {"sha256", sha256_hex_bytes("trimmed take")}};
  auto result = collect_character_candidate_materials(workspace_, job_, "art-1");
  ASSERT_TRUE(result) << result.error().text();
  const bj::value& accepted = result->at("assets").at(0);
  EXPECT_EQ(accepted.at("uri"), bj::value((root_ / "Artifacts" / "cut" / "trimmed.mp4").string()));
  EXPECT_EQ(accepted.at("hash"), bj::value(sha256_hex_bytes("trimmed take")));
  // The origin stays the generated video at index 1, although the accepted item now points to the
  // trimmed file.
  EXPECT_EQ(accepted.at("metadata").at("derivativeOf").at("path"),
            result->at("assets").at(1).at("uri"));
}

// Each case applies one change to a job that is otherwise accepted, so the expected code belongs
// to that change.
TEST_F(CandidateMaterialsTest, GatesAndInputsRefuse) {
  struct Case {
    std::string name;
    // Receives the fixture as a parameter, which lets the lambdas in the table work without
    // captures.
    std::function<void(CandidateMaterialsTest&)> change;
    // An empty code means that the collection must succeed.
    std::string code;
  };
  const std::string review_required = "character_candidate_review_required";
  const Case cases[] = {
      {"image job", [](CandidateMaterialsTest& t) { t.job_.kind = "image"; }, review_required},
      {"job not ready", [](CandidateMaterialsTest& t) { t.job_.status = "running"; },
       review_required},
      {"review inconsistent",
       [](CandidateMaterialsTest& t) { t.review()["decision"] = "inconsistent"; }, review_required},
      {"review job id as a number", [](CandidateMaterialsTest& t) { t.review()["jobId"] = 1; },
       review_required},
      {"another artifact", [](CandidateMaterialsTest& t) { t.job_.artifact_id = "art-2"; },
       review_required},
      {"no stored output", [](CandidateMaterialsTest& t) { t.job_.storage.reset(); },
       "character_candidate_source_missing"},
      {"derivative true", [](CandidateMaterialsTest& t) { t.review()["acceptedDerivative"] = true; },
       "character_candidate_derivative_invalid"},
      {"derivative null is absent",
       [](CandidateMaterialsTest& t) { t.review()["acceptedDerivative"] = nullptr; }, ""},
      {"31 inputs",
       [](CandidateMaterialsTest& t) {
         // Taken as a copy, because push_back may move the array's elements and a reference to the
         // first one would then dangle. The list grows from 2 entries to 31, one above the limit.
         const bj::value first = t.inputs()[0];
         while (t.inputs().size() < 31) t.inputs().push_back(first);
       },
       "character_candidate_inputs_limit"},
      {"30 inputs",
       [](CandidateMaterialsTest& t) {
         // Exactly at the limit. The 28 added entries repeat the first file, so they also show
         // that several inputs may share one target path.
         const bj::value first = t.inputs()[0];
         while (t.inputs().size() < 30) t.inputs().push_back(first);
       },
       ""},
      {"remote input",
       [](CandidateMaterialsTest& t) { t.inputs()[1].as_object()["sourceType"] = "url"; },
       "character_candidate_local_inputs_required"},
      {"input without a source",
       [](CandidateMaterialsTest& t) { t.inputs()[1].as_object().erase("source"); },
       "character_candidate_input_missing"},
      {"input of another kind",
       [](CandidateMaterialsTest& t) { t.inputs()[1].as_object()["kind"] = "model"; },
       "character_candidate_input_invalid"},
      {"input that is a folder",
       [](CandidateMaterialsTest& t) { t.inputs()[1].as_object()["source"] = t.sources_.string(); },
       "character_candidate_source_invalid"},
      {"input through a link",
       [](CandidateMaterialsTest& t) {
         // The link leads to a valid image, so the refusal is due to the link and not to what it
         // points to.
         fs::create_symlink(t.sources_ / "face.PNG", t.sources_ / "link.png");
         t.inputs()[1].as_object()["source"] = (t.sources_ / "link.png").string();
       },
       "character_candidate_source_invalid"},
      {"no media assets",
       [](CandidateMaterialsTest& t) { t.job_.metadata.at("mediaRequest").as_object().erase("mediaAssets"); },
       "character_candidate_inputs_missing"},
  };
  const workflow_capabilities::MediaJobRecord original = job_;
  for (const auto& c : cases) {
    // Only the job is restored. Files copied by earlier cases stay in the workspace, and later
    // cases accept them under the same names.
    job_ = original;
    // Does nothing when the link is absent, and removes it after the case that made it.
    fs::remove(sources_ / "link.png");
    c.change(*this);
    auto result = collect_character_candidate_materials(workspace_, job_, "art-1");
    if (c.code.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
    } else {
      // ASSERT leaves the test on an unexpected success, so the next line does not ask a
      // successful result for its error.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), c.code) << c.name;
    }
  }
  // Comes last because the cases above need the variable. The restored job passes the review
  // gates, so the error arises in the file handling behind them.
  env_.unset("NUVRA_STANDIN_REGISTRATION_PLATFORM");
  job_ = original;
  EXPECT_EQ(collect_character_candidate_materials(workspace_, job_, "art-1").error().text(),
            "video_project_registration_platform_unsupported");
}

TEST(CandidateRelativePathTest, ExtensionsKeepTheirCaseOrBecomeBin) {
  struct Case {
    std::string source;
    std::string extension;
  };
  // The two long names mark the boundary: ten letters are kept and eleven become "bin". A name
  // ending in a dot has an extension with nothing after the dot, so the expected path ends in
  // "ff.".
  const Case cases[] = {{"/a/clip.MOV", "MOV"},      {"/a/clip", "bin"},
                        {"/a/clip.tar-gz", "bin"},   {"/a/clip.abcdefghijk", "bin"},
                        {"/a/clip.abcdefghij", "abcdefghij"}, {"/a/clip.", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_relative_path("job-1", "ff", c.source),
              "Artifacts/character-candidates/job-1/ff." + c.extension)
        << c.source;
  }
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_delivery_evidence
