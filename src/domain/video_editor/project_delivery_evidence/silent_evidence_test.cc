// Accepted silent candidate evidence end to end: a generated take made with ffmpeg, its media
// job and review, the candidate materials copied into the workspace, a silent render of it,
// and the readback of its completed delivery.
#include "domain/video_editor/project_delivery_evidence/silent_evidence.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/video_editor/project_delivery_evidence/candidate_materials.h"
#include "domain/video_editor/project_delivery_evidence/delivery_review.h"
#include "domain/video_editor/project_delivery_evidence/delivery_test_fixture.h"
#include "domain/video_editor/project_delivery_evidence/evidence_test_support.h"
#include "domain/video_editor/project_store/project_store.h"
#include "storage/runtime_root.h"
#include "storage_plane/state_layout.h"
#include "tool_launch/tool_runners.h"
#include "utils/hash.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace store = project_store;

// Runs one ffmpeg command to make a test clip. The added -y lets a command overwrite an existing
// file, which the sounding render case needs to replace output_. ASSERT_TRUE returns from this
// helper alone, so a failed command is recorded as a fatal failure while the caller carries on to
// its next line.
void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-y"});
  auto run = tool_launch::run_command_with_node_path("ffmpeg", args, std::chrono::seconds(60));
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_bytes : run.error().message);
}

// Holds one accepted take, its silent render and the document that joins them, so that a test can
// break one link and leave the rest intact. The installed services read render_job_ and authority_
// when they are called, so changing those members is enough to change their answers.
class SilentEvidenceTest : public testing::DeliveryEvidenceDbTest {
 public:
  // Each step feeds the next: the take is hashed, the hash goes into the job's review, the job
  // gives the materials, and the materials become the document's assets.
  void SetUp() override {
    DeliveryEvidenceDbTest::SetUp();
    // This is the first place locate_probe_ffmpeg() looks, so the probe finds the script written
    // here before it tries the folder above.
    const fs::path sidecar =
        storage_plane::video_runtime_dir(storage::runtime_root()) / "render-sidecar" / "bin";
    fs::create_directories(sidecar);
    // The script passes its arguments on to the ffmpeg found on the path. The temporary stream
    // closes at the end of the statement, so the file is complete before its permissions change.
    std::ofstream(sidecar / "ffmpeg.exe") << "#!/bin/sh\nexec ffmpeg \"$@\"\n";
    // A newly written file is not executable, and the probe has to launch this one.
    fs::permissions(sidecar / "ffmpeg.exe", fs::perms::owner_all);

    const fs::path generated = work_root() / "generated";
    fs::create_directories(generated);
    take_ = generated / "take.avi";
    // One second at 10 frames per second gives 10 frames, the same number the clip and the
    // timeline state below.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v", "mjpeg",
            "-q:v", "2", take_.string()});
    output_ = root_ / "renders" / "job-r.avi";
    fs::create_directories(output_.parent_path());
    // Copying the video stream keeps the pictures identical to the take, so the comparison has no
    // encoding loss to allow for. The silent source has no end of its own, and -shortest stops it
    // with the video.
    ffmpeg({"-i", take_.string(), "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-shortest",
            "-c:v", "copy", "-c:a", "pcm_s16le", output_.string()});

    std::ifstream in(take_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The hash of the take's bytes serves twice: as the file name of the accepted derivative and
    // as the sha256 the review records for it.
    take_hash_ = sha256_hex_bytes(bytes);
    const std::string relative = "Artifacts/character-candidates/job-1/" + take_hash_ + ".avi";
    // The same usage value goes into the review, the media request and the asset's production
    // source, so all three agree.
    usage_ = bj::object{{"characterId", "hero"}};
    workflow_capabilities::MediaJobRecord job;
    job.id = "job-1";
    job.capability_id = "media.video.generate";
    job.kind = "video";
    job.status = "ready";
    job.project_id = project_;
    job.artifact_id = "art-1";
    job.storage = bj::object{{"absolutePath", take_.string()}};
    // The review repeats the job, project and artifact ids of the record around it, which ties the
    // decision to this very take.
    job.metadata = bj::object{
        {"assetCuration",
         bj::object{{"assetState", "asset"},
                    {"characterReview",
                     bj::object{{"decision", "consistent"}, {"jobId", "job-1"},
                                {"projectId", project_}, {"artifactId", "art-1"},
                                {"characterUsage", usage_},
                                {"acceptedDerivative", bj::object{{"projectRelativePath", relative},
                                                                  {"sha256", take_hash_}}}}}}},
        {"mediaRequest", bj::object{{"characterUsage", usage_}, {"mediaAssets", bj::array()}}}};
    auto inserted = workflow_capabilities::insert_media_job(db_, job);
    ASSERT_TRUE(inserted) << inserted.error().text();
    // The record as inserted is kept, because the materials are collected from it and not from the
    // local draft.
    job_ = *inserted;

    auto materials = collect_character_candidate_materials(
        store::ProjectWorkspace{project_, root_.string()}, job_, "art-1");
    ASSERT_TRUE(materials) << materials.error().text();
    // The first asset is the one the clip plays. The second goes into the document unchanged, and
    // the evidence is later expected to list both.
    bj::value accepted = materials->at("assets").at(0);
    accepted.at("metadata").as_object()["productionSource"] =
        bj::object{{"characterUsage", usage_}};
    // The clip fills the whole timeline from source frame 0 to 10 without trimming or a speed
    // change, and is both muted and at volume 0. Its provenance names the job and artifact that
    // come back as evidence references.
    bj::object clip{{"id", "clip-1"},        {"kind", "video"},       {"assetRef", accepted.at("id")},
                    {"startFrame", 0},       {"durationFrames", 10},  {"sourceInFrame", 0},
                    {"sourceOutFrame", 10},  {"audio", bj::object{{"muted", true}, {"volume", 0}}},
                    {"provenance", bj::object{{"sourceJobId", "job-1"}, {"sourceArtifactId", "art-1"}}}};
    bj::object doc{{"schemaVersion", store::kVideoProjectSchema},
                   {"projectId", "vp-1"},
                   {"assets", bj::array{accepted, materials->at("assets").at(1)}},
                   {"timeline", bj::object{{"durationFrames", 10}, {"fps", 10},
                                           {"tracks", bj::array{bj::object{{"clips", bj::array{clip}}}}}}}};
    document_ = testing::with_revision(doc, "rev-1", 1, nullptr);
    // The document on disk and document_ must be the same value, since produce() passes the one in
    // memory.
    ASSERT_TRUE(store::write_video_project_document(
        root_ / "Video" / "vp-1" / std::string(store::kVideoProjectDocumentName), document_));
    install_services();
  }

  // The callbacks capture the fixture by pointer, so they are valid only while it lives, and
  // TearDown() has to replace them.
  void install_services() {
    SilentCandidateRenderServices services;
    services.render_job_snapshot = [this](std::string_view) -> Result<bj::value> { return render_job_; };
    services.verify_render_authority = [this](const company::Project&, std::string_view,
                                              const bj::value&, std::string_view,
                                              const std::string&, std::string_view) -> Status {
      if (!authority_) return fail(std::string("video_render_job_not_verified"));
      return ok();
    };
    install_silent_candidate_render_services(services);
  }
  // The installed services outlive a single test. Replacing them with ones that refuse every job
  // leaves no callback pointing at a destroyed fixture.
  void TearDown() override {
    install_silent_candidate_render_services(SilentCandidateRenderServices{
        [](std::string_view id) -> Result<bj::value> { return fail("Video editor render job not found: " + std::string(id)); },
        [](const company::Project&, std::string_view, const bj::value&, std::string_view,
           const std::string&, std::string_view) -> Status {
          return fail(std::string("video_render_authority_missing_or_conflicting"));
        }});
    DeliveryEvidenceDbTest::TearDown();
  }

  Result<std::vector<std::string>> produce() {
    return produce_accepted_silent_candidate_evidence(project_record_, "vp-1", document_, "job-r",
                                                      output_.string());
  }

  fs::path take_;
  fs::path output_;
  std::string take_hash_;
  bj::value usage_;
  workflow_capabilities::MediaJobRecord job_;
  bj::value document_;
  // Describes the render made in SetUp(): no clip was mixed into the sound, and the output carries
  // one audio stream.
  bj::value render_job_ = bj::object{{"workerAudioMix", bj::object{{"engine", "pcm-silence"}, {"clipCount", 0}}},
                                     {"validation", bj::object{{"audioStreams", 1}}}};
  bool authority_ = true;
};

TEST_F(SilentEvidenceTest, ProvesASilentRenderOfTheAcceptedTake) {
  auto refs = produce();
  ASSERT_TRUE(refs) << refs.error().text();
  // The digest is worked out from the output file itself, so the last reference is checked against
  // the real bytes.
  const std::string digest = testing::digest_of([&] {
    std::ifstream in(output_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }());
  EXPECT_EQ(*refs, (std::vector<std::string>{"video-render-job:job-r", "media-job:job-1",
                                             "nuvra-artifact://art-1", digest}));
  const fs::path written =
      root_ / "Video" / "vp-1" / "revisions" / "rev-1" / "accepted-candidate" / "job-r.json";
  auto stored = project_store::read_utf8_file(written);
  ASSERT_TRUE(stored);
  auto evidence = testing::parsed(*stored);
  // The probe gives this status only when it was handed decoded samples, so the sound was really
  // read and not skipped as absent.
  EXPECT_EQ(evidence.at("measurements").at("audio").at("status"), bj::value("decoded_silence"));
  EXPECT_EQ(evidence.at("assets").as_array().size(), 2u);
  EXPECT_EQ(evidence.at("review").at("decision"), bj::value("consistent"));

  // The review runs it for the profile.
  DeliveryReviewInput input{project_record_, "vp-1", document_, "job-r", output_.string(), "pass",
                            testing::parsed(R"({"status":"pass"})"),
                            testing::parsed(R"({"evidenceProfile":"accepted_silent_candidate_v1"})")};
  EXPECT_EQ(review_project_delivery(input).state, DeliveryState::kPass);

  // The completed delivery reads back and its readback lands under "deliveries".
  company::Deliverable d;
  d.kind = "video";
  d.status = "completed";
  d.project_id = project_;
  d.company_id = project_record_.company_id;
  d.title = "Silent cut";
  d.source_path = output_.string();
  // The details and the source references below name the same project, revision and render job.
  // The readback depends on both.
  d.details_json = bj::object{{"videoProjectId", "vp-1"}, {"renderJobId", "job-r"},
                              {"revision", document_.at("revision")}, {"renderStatus", "succeeded"},
                              {"deliveryPackage", bj::object{{"evidenceProfile", kSilentCandidateProfile}}}};
  d.source_refs = {{"video_project", "vp-1", std::nullopt},
                   {"video_project_revision", "rev-1", std::nullopt},
                   {"video_render_job", "job-r", std::nullopt}};
  auto recorded = company::record_deliverable(db_, tenant_.tenant_id, tenant_.owner_user_id, d, "silent");
  ASSERT_TRUE(recorded) << recorded.error().text();
  auto readback = read_silent_delivery(project_record_, recorded->id);
  ASSERT_TRUE(readback) << readback.error().text();
  // The file name joins the revision id and the render job id.
  EXPECT_EQ(readback->at("path"),
            bj::value((root_ / "Video" / "vp-1" / "deliveries" / "rev-1.job-r.readback.json").string()));
  EXPECT_EQ(readback->at("readback").at("delivery").at("ref"),
            bj::value("opc-deliverable:" + recorded->id));

  // A deliverable whose references do not name the render job does not name the delivery.
  d.source_refs.pop_back();
  auto unnamed = company::record_deliverable(db_, tenant_.tenant_id, tenant_.owner_user_id, d, "unnamed");
  ASSERT_TRUE(unnamed) << unnamed.error().text();
  EXPECT_EQ(read_silent_delivery(project_record_, unnamed->id).error().text(),
            "video_silent_delivery_source_refs_mismatch");
  EXPECT_EQ(read_silent_delivery(project_record_, "no-such").error().text(),
            "video_silent_delivery_missing");

  // Unset last, because produce() refuses from here on, although the same inputs passed at the
  // start of the test.
  env_.unset("NUVRA_STANDIN_REGISTRATION_PLATFORM");
  EXPECT_EQ(produce().error().text(), "video_project_registration_platform_unsupported");
}

// Breaks one link at a time and expects the code that belongs to it. Changes to members are undone
// between cases, but changes to files stay, so the order of the cases matters.
TEST_F(SilentEvidenceTest, EachBrokenLinkNamesItsCode) {
  struct Case {
    std::string name;
    std::function<void(SilentEvidenceTest&)> change;
    std::string code;
  };
  const Case cases[] = {
      {"worker mixed a clip",
       [](SilentEvidenceTest& t) {
         t.render_job_.at("workerAudioMix").as_object()["clipCount"] = 1;
       },
       "video_silent_candidate_worker_not_silent"},
      {"no worker mix",
       [](SilentEvidenceTest& t) { t.render_job_.as_object().erase("workerAudioMix"); },
       "video_silent_candidate_worker_not_silent"},
      {"no output validation",
       [](SilentEvidenceTest& t) { t.render_job_.as_object().erase("validation"); },
       "video_silent_candidate_render_validation_missing"},
      {"render not the verified producer", [](SilentEvidenceTest& t) { t.authority_ = false; },
       "video_render_job_not_verified"},
      {"a sounding render",
       [](SilentEvidenceTest& t) {
         // Only the sound changes, as the pictures are copied from the take again. The tone stays
         // in output_ for the last case, which still expects the code for the take, so the take
         // must be checked before the sound.
         ffmpeg({"-i", t.take_.string(), "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
                 "-shortest", "-c:v", "copy", "-c:a", "pcm_s16le", t.output_.string()});
       },
       "video_silent_candidate_output_not_silent"},
      // Last: it changes the take for good.
      {"generated take changed on disk",
       [](SilentEvidenceTest& t) { std::ofstream(t.take_, std::ios::app) << "x"; },
       "video_silent_candidate_original_mismatch"},
  };
  // A copy of the intact render job, needed because several cases erase or edit parts of it in
  // place.
  const bj::value render_job = render_job_;
  for (const auto& c : cases) {
    render_job_ = render_job;
    authority_ = true;
    c.change(*this);
    auto result = produce();
    // Stops the test here when a broken link is accepted, since there would be no error to read on
    // the next line.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.code) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_delivery_evidence
