// Silent candidates: the one untrimmed muted clip, and the review that accepted its file.
#include "domain/video_editor/project_delivery_evidence/accepted_silent.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/video_editor/project_delivery_evidence/evidence_test_support.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Builds a document that passes for frame counts and rates within limits. The frame count goes
// into the timeline, the clip's duration and its source end alike, so a case that changes only the
// numbers tests the limits and not a mismatch.
bj::value candidate_document(std::uint64_t frames, double fps) {
  bj::object clip{{"id", "clip-1"},         {"kind", "video"},          {"assetRef", "asset-1"},
                  {"startFrame", 0},        {"durationFrames", frames}, {"sourceInFrame", 0},
                  {"sourceOutFrame", frames}, {"audio", bj::object{{"muted", true}, {"volume", 0}}},
                  {"provenance", bj::object{{"sourceJobId", "job-1"}}}};
  // The second track has no clip list and the second asset is an image with another id; both must
  // be passed over without a refusal.
  return bj::object{
      {"timeline", bj::object{{"durationFrames", frames},
                              {"fps", fps},
                              {"tracks", bj::array{bj::object{{"clips", bj::array{clip}}},
                                                   bj::object{{"id", "empty"}}}}}},
      {"assets", bj::array{bj::object{{"id", "asset-1"}, {"kind", "video"}},
                           bj::object{{"id", "ref-1"}, {"kind", "image"}}}}};
}

// The reference points into the document, so it has to be fetched again once a case has replaced
// the document as a whole.
bj::object& first_clip(bj::value& document) {
  return document.at("timeline").at("tracks").at(0).at("clips").at(0).as_object();
}

// The record alone: its two keys required, another key skipped; the digest's form is the
// evidence's own check, not the reader's.
TEST(AcceptedVideoDerivativeRecord, ReadsItsTwoKeysAndSkipsOthers) {
  // One digit short of a full SHA-256 in hexadecimal, to show that reading the record does not
  // judge the length.
  const std::string digest63(63, 'a');
  auto short_digest = from_json_value<AcceptedVideoDerivative>(
      boost::json::parse(R"({"projectRelativePath":"cut.mp4","sha256":")" + digest63 + R"("})"));
  ASSERT_TRUE(short_digest) << short_digest.error().text();
  EXPECT_EQ(short_digest->sha256, digest63);
  auto extra = from_json_value<AcceptedVideoDerivative>(
      boost::json::parse(R"({"projectRelativePath":"a","sha256":"b","size":1})"));
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_EQ(*extra, (AcceptedVideoDerivative{"a", "b"}));
  // These texts come from the record reader itself, so the cases pin its exact wording for a
  // missing key, a wrong type and a list that is too short.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"projectRelativePath":"a"})", "missing field `sha256`"},
      {R"({"projectRelativePath":"a","sha256":7})", "invalid type: integer `7`, expected a string"},
      {R"(["a"])", "invalid length 1, expected struct AcceptedVideoDerivative with 2 elements"},
  };
  for (const auto& [text, error] : refused) {
    auto read = from_json_value<AcceptedVideoDerivative>(boost::json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().text(), error) << text;
  }
  // A list is read by position in the order of the record's fields, so two strings are enough
  // without any key names.
  EXPECT_TRUE(from_json_value<AcceptedVideoDerivative>(boost::json::parse(R"(["a","b"])")));
}

// Each case changes one thing in a passing document of 240 frames at 24 fps, ten seconds long, and
// expects either a pass or one exact code.
TEST(SilentCandidateTimelineTest, OneUntrimmedMutedClip) {
  struct Case {
    std::string name;
    std::function<void(bj::value&)> change;
    std::string code;  // empty: passes
  };
  // Shared by the cases in which the clip itself is at fault or the whole runs longer than a
  // minute.
  const std::string muted = "video_silent_candidate_timeline_not_unmodified_muted_clip";
  // The numbers sit at the edges: 3600 at 60 fps is exactly 60 seconds, and 1801 at 30 just
  // exceeds it. Twenty frames keep both frame-rate cases under a minute, 40 seconds at 0.5 fps, so
  // only the rate can refuse them.
  const Case cases[] = {
      {"as made", [](bj::value&) {}, ""},
      {"sixty seconds at sixty", [](bj::value& d) { d = candidate_document(3600, 60); }, ""},
      {"3601 frames", [](bj::value& d) { d = candidate_document(3601, 60); },
       "video_silent_candidate_duration_invalid"},
      {"over a minute", [](bj::value& d) { d = candidate_document(1801, 30); }, muted},
      {"fps 0.5", [](bj::value& d) { d = candidate_document(20, 0.5); },
       "video_silent_candidate_fps_invalid"},
      {"fps 61", [](bj::value& d) { d = candidate_document(20, 61); },
       "video_silent_candidate_fps_invalid"},
      {"fps 29.97", [](bj::value& d) { d = candidate_document(240, 29.97); }, ""},
      {"two clips on two tracks",
       [](bj::value& d) {
         // Copied before the tracks grow, since the append may move the array and leave a
         // reference into it dangling.
         bj::value clip = first_clip(d);
         d.at("timeline").at("tracks").as_array().push_back(
             bj::object{{"clips", bj::array{clip}}});
       },
       "video_silent_candidate_single_clip_required"},
      {"no tracks", [](bj::value& d) { d.at("timeline").as_object().erase("tracks"); },
       "video_silent_candidate_single_clip_required"},
      {"volume 0.0", [](bj::value& d) { first_clip(d)["audio"].as_object()["volume"] = 0.0; },
       muted},
      {"starts at 1", [](bj::value& d) { first_clip(d)["startFrame"] = 1; }, muted},
      {"not muted", [](bj::value& d) { first_clip(d)["audio"].as_object()["muted"] = false; },
       muted},
      {"speed member", [](bj::value& d) { first_clip(d)["speed"] = 1; }, muted},
      {"trimmed source", [](bj::value& d) { first_clip(d)["sourceOutFrame"] = 100; }, muted},
      {"no provenance is fine", [](bj::value& d) { first_clip(d).erase("provenance"); }, ""},
      {"33 assets",
       [](bj::value& d) {
         // The two assets already there plus 31 make 33, one over the limit.
         for (int i = 0; i < 31; ++i) {
           d.at("assets").as_array().push_back(bj::object{{"id", "x" + std::to_string(i)}});
         }
       },
       "video_silent_candidate_assets_invalid"},
      {"two assets of the clip's id",
       [](bj::value& d) {
         // The copy equals the first asset in id and kind, so the refusal can only come from there
         // being two.
         d.at("assets").as_array().push_back(bj::object{{"id", "asset-1"}, {"kind", "video"}});
       },
       "video_silent_candidate_asset_missing"},
      {"asset of another kind",
       [](bj::value& d) { d.at("assets").at(0).as_object()["kind"] = "image"; },
       "video_silent_candidate_asset_missing"},
  };
  for (const auto& c : cases) {
    // A new document for each case, so no change carries over to the next.
    bj::value document = candidate_document(240, 24);
    c.change(document);
    auto result = check_silent_candidate_timeline(document);
    // A failed ASSERT ends the whole test, so the name in the message tells which case stopped it;
    // the cases after it are then not run.
    if (c.code.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().text();
      // Shows that the asset was picked by the clip's reference, as the list holds a second one.
      EXPECT_EQ(result->asset.at("id"), bj::value("asset-1"));
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), c.code) << c.name;
    }
  }
  // Exactly 32 assets pass.
  bj::value document = candidate_document(240, 24);
  // Two assets are there from the start, so 30 more bring the list to the limit.
  for (int i = 0; i < 30; ++i) {
    document.at("assets").as_array().push_back(bj::object{{"id", "x" + std::to_string(i)}});
  }
  EXPECT_TRUE(check_silent_candidate_timeline(document));
}

// Sets up a real file in a temporary workspace with a job and an asset record that agree about it.
// The members are public because the case lambdas reach them through a reference to this class,
// which protected access would not allow from a test derived from it.
class SilentCandidateReviewTest : public nuvra::testing::TestEnvironment {
 public:
  // The base class has to run first, since the work folder and the environment helper come from
  // it.
  void SetUp() override {
    TestEnvironment::SetUp();
    // The derivative's file is only read on a platform that supports registration; the end of the
    // first test unsets this and expects the refusal.
    env_.set("NUVRA_STANDIN_REGISTRATION_PLATFORM", "1");
    root_ = work_root() / "ws";
    project_.id = "project-1";
    project_.workspace_root = root_.string();
    fs::create_directories(root_ / "Artifacts" / "character-candidates");
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // anything reads them.
    std::ofstream(root_ / "Artifacts" / "character-candidates" / "take.mp4") << "accepted take";
    // Computed from the text and not from the file, which gives the checks an independent value to
    // meet.
    digest_ = sha256_hex_bytes("accepted take");
    // One value goes into the review, the media request and the asset, the three places that must
    // agree.
    const bj::value usage = bj::object{{"characterId", "hero"}};
    // The artifact id stands in the job and again in the review; the asset below repeats it as the
    // origin of the derivative.
    job_ = bj::object{
        {"id", "job-1"}, {"kind", "video"}, {"status", "ready"}, {"projectId", "project-1"},
        {"artifactId", "art-1"},
        {"metadataJson",
         bj::object{{"assetCuration",
                     bj::object{{"assetState", "asset"},
                                {"characterReview",
                                 bj::object{{"decision", "consistent"},
                                            {"jobId", "job-1"},
                                            {"projectId", "project-1"},
                                            {"artifactId", "art-1"},
                                            {"characterUsage", usage},
                                            {"acceptedDerivative",
                                             bj::object{{"projectRelativePath",
                                                         "Artifacts/character-candidates/take.mp4"},
                                                        {"sha256", digest_}}}}}}},
                    {"mediaRequest", bj::object{{"characterUsage", usage}}}}}};
    // The uri is the full path while the relative path repeats the review's spelling, because both
    // are compared as text.
    asset_ = bj::object{
        {"id", "asset-1"}, {"kind", "video"},
        {"uri", (root_ / "Artifacts" / "character-candidates" / "take.mp4").string()},
        {"hash", digest_},
        {"projectRelativePath", "Artifacts/character-candidates/take.mp4"},
        {"metadata", bj::object{{"derivativeOf", bj::object{{"artifactId", "art-1"}}},
                                {"productionSource", bj::object{{"characterUsage", usage}}}}}};
  }

  // The reference points into the job record, so each case calls this anew after the record has
  // been restored.
  bj::object& review() {
    return job_.at("metadataJson").at("assetCuration").at("characterReview").as_object();
  }

  fs::path root_;
  company::Project project_;
  // Bare hexadecimal digits; file digests add a "sha256:" prefix to them.
  std::string digest_;
  bj::value job_;
  bj::value asset_;
};

// Every case starts from matching records and a matching file, then breaks or varies one point.
// The expected code shows which stage refused: the records, the missing acceptance, the path, the
// file's digest or the asset's own fields.
TEST_F(SilentCandidateReviewTest, TheAssetIsTheAcceptedFile) {
  struct Case {
    std::string name;
    std::function<void(SilentCandidateReviewTest&)> change;
    std::string code;
  };
  const std::string mismatch = "video_silent_candidate_review_mismatch";
  const Case cases[] = {
      {"as made", [](SilentCandidateReviewTest&) {}, ""},
      {"job id as a number", [](SilentCandidateReviewTest& t) { t.review()["jobId"] = 1; },
       mismatch},
      {"job of another project",
       [](SilentCandidateReviewTest& t) { t.job_.as_object()["projectId"] = "other"; }, mismatch},
      {"job not ready",
       [](SilentCandidateReviewTest& t) { t.job_.as_object()["status"] = "running"; }, mismatch},
      {"review inconsistent",
       [](SilentCandidateReviewTest& t) { t.review()["decision"] = "inconsistent"; }, mismatch},
      {"usage differs from the request",
       [](SilentCandidateReviewTest& t) {
         // Only the request's copy changes, so the review and the asset still agree with each
         // other and one differing copy is enough to refuse.
         t.job_.at("metadataJson").at("mediaRequest").as_object()["characterUsage"] = "other";
       },
       mismatch},
      {"no artifact anywhere passes",
       [](SilentCandidateReviewTest& t) {
         // The id is removed from all three records at once: absent everywhere counts as
         // agreement.
         t.job_.as_object().erase("artifactId");
         t.review().erase("artifactId");
         t.asset_.at("metadata").at("derivativeOf").as_object().erase("artifactId");
       },
       ""},
      {"derivative names another artifact",
       [](SilentCandidateReviewTest& t) {
         t.asset_.at("metadata").at("derivativeOf").as_object()["artifactId"] = "art-2";
       },
       mismatch},
      {"no accepted derivative",
       [](SilentCandidateReviewTest& t) { t.review()["acceptedDerivative"] = nullptr; },
       "video_silent_candidate_explicit_derivative_acceptance_required"},
      {"derivative path leaves the workspace",
       [](SilentCandidateReviewTest& t) {
         // The path is refused on its text alone, whether or not such a file exists.
         t.review()["acceptedDerivative"].as_object()["projectRelativePath"] = "../take.mp4";
       },
       "video_accepted_derivative_path_invalid"},
      {"derivative path starts with a dot",
       [](SilentCandidateReviewTest& t) {
         // This names the same file on disk, yet the leading dot alone refuses it.
         t.review()["acceptedDerivative"].as_object()["projectRelativePath"] =
             "./Artifacts/character-candidates/take.mp4";
       },
       "video_accepted_derivative_path_invalid"},
      {"a dot inside the derivative path names the same file",
       [](SilentCandidateReviewTest& t) {
         // Holds both an inner "." and a doubled separator. The asset must carry the same spelling
         // in both path fields, or the comparison with the resolved path would fail.
         const std::string dotted = "Artifacts/./character-candidates//take.mp4";
         t.review()["acceptedDerivative"].as_object()["projectRelativePath"] = dotted;
         t.asset_.as_object()["projectRelativePath"] = dotted;
         t.asset_.as_object()["uri"] = (t.root_ / dotted).string();
       },
       ""},
      {"derivative file changed",
       [](SilentCandidateReviewTest& t) {
         // Opening the stream truncates the file, so its content no longer fits the digest held in
         // the records.
         std::ofstream(t.root_ / "Artifacts" / "character-candidates" / "take.mp4") << "other";
       },
       "video_accepted_derivative_digest_mismatch"},
      {"asset hash in upper case",
       [](SilentCandidateReviewTest& t) {
         std::string upper = t.digest_;
         // The cast to unsigned char is needed because toupper is undefined for a negative char.
         // The hash means the same number in upper case, but the comparison is by text.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         t.asset_.as_object()["hash"] = upper;
       },
       "video_silent_candidate_accepted_asset_mismatch"},
      {"asset at another path",
       [](SilentCandidateReviewTest& t) { t.asset_.as_object()["uri"] = "/elsewhere/take.mp4"; },
       "video_silent_candidate_accepted_asset_mismatch"},
  };
  // Kept aside as untouched copies, since the cases alter the members in place.
  const bj::value job = job_;
  const bj::value asset = asset_;
  for (const auto& c : cases) {
    job_ = job;
    asset_ = asset;
    // The file is restored along with the records, as one of the cases overwrites it.
    std::ofstream(root_ / "Artifacts" / "character-candidates" / "take.mp4") << "accepted take";
    c.change(*this);
    auto result = check_silent_candidate_review(project_, asset_, job_);
    if (c.code.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().text();
      EXPECT_EQ(result->sha256, digest_);
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), c.code) << c.name;
    }
  }
  env_.unset("NUVRA_STANDIN_REGISTRATION_PLATFORM");
  // Uses the untouched copies and not the last case's altered asset, so only the platform is left
  // as a cause.
  EXPECT_EQ(check_silent_candidate_review(project_, asset, job).error().text(),
            "video_project_registration_platform_unsupported");
}

TEST_F(SilentCandidateReviewTest, SourceDigestsReadPlainFiles) {
  // Unset on purpose: hashing a plain source file must work where registration does not.
  env_.unset("NUVRA_STANDIN_REGISTRATION_PLATFORM");
  auto digest = source_file_digest(root_ / "Artifacts" / "character-candidates" / "take.mp4");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "sha256:" + digest_);
  // A file that cannot be opened gives its own code and not a digest failure.
  EXPECT_EQ(source_file_digest(root_ / "missing").error().text(),
            "video_silent_candidate_registered_source_missing");
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_delivery_evidence
