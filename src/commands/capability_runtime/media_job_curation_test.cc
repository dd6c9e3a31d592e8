/*
 * Checks how a curation request is decoded and merged into a job's metadata, and when the guarded
 * write accepts or refuses a character review. The first tests call the merge and the record
 * decoder directly. The fixture tests insert jobs into a database, send a curation through the
 * public update function and read the row back. Jobs and reviews are built from the same character
 * selection, so they match until a test changes one side, and a refusal can be traced to that
 * change.
 */
#include "commands/capability_runtime/media_job_curation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "domain/company/project_workspace.h"
#include "domain/execution_ledger/run_test_fixture.h"
#include "storage/read_only_guard.h"
#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;

// A selection that passes the review's own checks; its schema version is left at the default,
// which is written out as 1. It is returned by value, so a test can change its copy without
// affecting the jobs and reviews built later.
config::CharacterUsageSelection selection() {
  config::CharacterUsageSelection s;
  s.set_id = "char-set";
  s.revision = 4;
  s.usage = "character_subject";
  s.evidence = {{"ref-1", "subject", "reference_image"}, {"ref-2", "style", "first_frame"}};
  return s;
}

TEST(MediaAssetCuration, RequestValuesReplaceStoredOnesAndNothingIsRemoved) {
  // The stored curation holds a state, tags, a scene and a member the code does not know, so every
  // case can show that what it does not replace is kept. The title outside the curation has to
  // survive too.
  const bj::value stored = bj::parse(
      R"({"title":"t","assetCuration":{"assetState":"final","tags":["old"],"scene":"s1",)"
      R"("custom":1}})");
  // The write time is fixed, so the expected curations can be spelled out in full.
  auto curate = [&](MediaJobCurationInput in) {
    return apply_media_asset_curation(stored, in, "2026-12-28T10:00:00.5+00:00", std::nullopt);
  };
  // In the second case "clear" leaves "final" and the blank scene leaves "s1", while the note is
  // trimmed and added. The tag cases show that blanks go and duplicates stay, and that an empty
  // list does replace the stored tags.
  struct Case {
    const char* name;
    MediaJobCurationInput in;
    const char* curation;
  } cases[] = {
      {"trimmed state", {.asset_state = " material "},
       R"({"assetState":"material","tags":["old"],"scene":"s1","custom":1,"schemaVersion":1,)"
       R"("updatedAt":"2026-12-28T10:00:00.5+00:00"})"},
      {"clear keeps the state", {.asset_state = "clear", .scene = "  ", .note = " n "},
       R"({"assetState":"final","tags":["old"],"scene":"s1","custom":1,"note":"n",)"
       R"("schemaVersion":1,"updatedAt":"2026-12-28T10:00:00.5+00:00"})"},
      {"tags trimmed", {.tags = std::vector<std::string>{"a", " ", " b ", "a"}},
       R"({"assetState":"final","tags":["a","b","a"],"scene":"s1","custom":1,)"
       R"("schemaVersion":1,"updatedAt":"2026-12-28T10:00:00.5+00:00"})"},
      {"empty tags", {.collection = "c", .tags = std::vector<std::string>{}},
       R"({"assetState":"final","tags":[],"scene":"s1","custom":1,"collection":"c",)"
       R"("schemaVersion":1,"updatedAt":"2026-12-28T10:00:00.5+00:00"})"},
  };
  for (const Case& c : cases) {
    auto out = curate(c.in);
    // The message is streamed only when the check fails, so error() is not called on a successful
    // result.
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    // Comparing the whole object also catches an unexpected extra member; the order of members
    // does not matter to this comparison.
    EXPECT_EQ(out->at("assetCuration"), bj::parse(c.curation)) << c.name;
    EXPECT_EQ(out->at("title"), "t") << c.name;
  }
  // The state is trimmed but not converted to lower case, and the refusal quotes it as it was
  // sent.
  auto refused = curate({.asset_state = "Final"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "不支持的媒体资产状态: Final");
  // A value that is not an object is replaced by a new one instead of being refused.
  auto fresh = apply_media_asset_curation(bj::value("not an object"), {.asset_state = "final"},
                                          "t", std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->at("assetCuration").at("assetState"), "final");
}

// What the curation argument accepts and refuses as it is decoded.
TEST(MediaJobCurationInputRecord, DecodesAndRefusesAsTheInterfaceSendsIt) {
  // A review with this usage would be refused, as it has another usage name and no references. It
  // decodes all the same, because decoding judges only the shape.
  const std::string usage =
      R"({"schemaVersion":1,"setId":"s","revision":1,"usage":"primary","evidence":[]})";
  // Ends right after the character usage with two objects still open; each case appends its
  // decision and the closing braces.
  const std::string review_start = R"({"jobId":"j","characterReview":{"projectId":"p","artifactId":"a",)"
                                   R"("expectedUpdatedAt":"2026-01-01T00:00:00Z","characterUsage":)" +
                                   usage;
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // The outer request skips a member it does not know, while the review inside it refuses one.
  // Decision names must match in case, and a null derivative reads as none. A derivative must
  // carry its digest, and the request its job id.
  const Case cases[] = {
      {R"({"jobId":"j"})", ""},
      {R"({"jobId":"j","extra":1})", ""},
      {R"({"note":"n"})", "missing field `jobId`"},
      {review_start + R"(,"decision":"identity_drift"}})", ""},
      {review_start + R"(,"decision":"approved"}})",
       "unknown variant `approved`, expected one of `consistent`, `identity_drift`, "
       "`needs_review`"},
      {review_start + R"(,"decision":"Consistent"}})",
       "unknown variant `Consistent`, expected one of `consistent`, `identity_drift`, "
       "`needs_review`"},
      {review_start + R"(,"decision":"consistent","extra":true}})",
       "unknown field `extra`, expected one of `projectId`, `artifactId`, `expectedUpdatedAt`, "
       "`characterUsage`, `decision`, `note`, `acceptedDerivative`"},
      {review_start + R"(,"decision":"consistent","acceptedDerivative":null}})", ""},
      // Unlike the review, the accepted derivative skips a key it does not know.
      {review_start +
           R"(,"decision":"consistent","acceptedDerivative":{"projectRelativePath":"a.mp4","sha256":"ab","x":1}}})",
       ""},
      {review_start +
           R"(,"decision":"consistent","acceptedDerivative":{"projectRelativePath":"a.mp4","sha256":"ab"}}})",
       ""},
      {review_start +
           R"(,"decision":"consistent","acceptedDerivative":{"projectRelativePath":"a.mp4"}}})",
       "missing field `sha256`"},
      {R"({"jobId":"j","characterReview":{"decision":"consistent"}})", "missing field `projectId`"},
  };
  for (const Case& c : cases) {
    auto decoded = from_json_value<MediaJobCurationInput>(bj::parse(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << c.text << ": " << decoded.error().text();
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().text(), c.error) << c.text;
    }
  }
}

TEST(CharacterUsageRecord, WrittenInOrderWithoutEmptyAdditionalCharacters) {
  // The text is compared and not the parsed value, so the order of members counts and an extra
  // empty list would fail.
  EXPECT_EQ(to_json_text(selection()),
            R"({"schemaVersion":1,"setId":"char-set","revision":4,"usage":"character_subject",)"
            R"("evidence":[{"referenceId":"ref-1","purpose":"subject","inputRole":"reference_image"},)"
            R"({"referenceId":"ref-2","purpose":"style","inputRole":"first_frame"}]})");
  // The selection refuses unknown members as well, so a misspelt key cannot slip through
  // unnoticed.
  EXPECT_FALSE(from_json_text<config::CharacterUsageSelection>(
      R"({"schemaVersion":1,"setId":"s","revision":1,"usage":"u","evidence":[],"extra":1})"));
}

// Adds a resolved project workspace to the ledger fixture, so jobs can carry a project id that a
// lookup finds and derivative paths have a root with files under it.
class MediaJobCuration : public domain::execution_ledger::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    auto root = domain::company::resolve_project_workspace_root(std::nullopt);
    ASSERT_TRUE(root) << root.error().text();
    project_ = root->project_id;
    workspace_ = root->workspace_root;
  }
  // Inserts a finished video with a valid selection unless told otherwise. It returns the record
  // as inserted, from which the tests take the update time and the version that a review or a
  // later comparison needs.
  wc::MediaJobRecord add(std::string id, std::string kind = "video", std::string status = "ready",
                         bj::value usage = to_json_value(selection())) {
    wc::MediaJobRecord j;
    j.id = std::move(id);
    j.kind = std::move(kind);
    j.capability_id = j.kind + ".generate";
    j.status = std::move(status);
    j.display_state = j.status;
    j.prompt = "p";
    j.project_id = project_;
    j.artifact_id = "media-" + j.id;
    // Placed where the review looks for it. The parameter is any JSON value, so a test can also
    // store something that is not a selection.
    j.metadata = bj::object{{"mediaRequest", bj::object{{"characterUsage", usage}}}};
    auto inserted = wc::insert_media_job(db_, j);
    // The function returns a value, so a fatal ASSERT, which needs a void function, cannot be used
    // here.
    EXPECT_TRUE(inserted) << inserted.error().text();
    return *inserted;
  }
  // Matches the job in each point the review checks; the tests then alter single members to
  // provoke a refusal.
  CharacterReviewInput review(const wc::MediaJobRecord& job) {
    CharacterReviewInput r;
    r.project_id = project_;
    r.artifact_id = *job.artifact_id;
    r.expected_updated_at = job.updated_at;
    r.character_usage = selection();
    r.decision = CharacterReviewDecision::kConsistent;
    return r;
  }
  // Reads the row afresh, with empty text for a missing job. It uses the same serialiser as the
  // write, so equal texts mean that the stored metadata did not change.
  std::string metadata_text(const std::string& id) {
    auto job = wc::get_media_job(db_, id);
    return job && *job ? wc::media_job_json_text((*job)->metadata) : "";
  }
  std::string project_;
  fs::path workspace_;
};

// Read-only mode does not hold a curation back: the notes are written and read back.
TEST_F(MediaJobCuration, ReadOnlyModeStillTakesACuration) {
  const wc::MediaJobRecord job = add("mj-ro", "image");
  // Switched on after the job has been added, so only the curation runs in read-only mode.
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  auto done = update_media_job_curation(std::nullopt, {.job_id = "mj-ro", .note = "n"});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->metadata.at("assetCuration").at("note"), "n");
  // Looks at the database again, which proves that the note was stored and not merely returned.
  EXPECT_TRUE(metadata_text("mj-ro").contains("\"note\":\"n\"")) << metadata_text("mj-ro");
  (void)job;
}

TEST_F(MediaJobCuration, AReviewIsBoundToTheGenerationsCharacterRevision) {
  const wc::MediaJobRecord job = add("mj-1");
  // The padded id is trimmed before the lookup, and the stored review below carries the trimmed
  // one.
  MediaJobCurationInput in{.job_id = " mj-1 ", .asset_state = "final"};
  in.character_review = review(job);
  in.character_review->note = "  looks right  ";
  auto done = update_media_job_curation(std::nullopt, in);
  ASSERT_TRUE(done) << done.error().text();
  // A step of exactly one shows that the state and the review went in with a single write.
  EXPECT_EQ(done->record_version, job.record_version + 1);
  const bj::value& curation = done->metadata.at("assetCuration");
  EXPECT_EQ(curation.at("updatedAt"), bj::value(done->updated_at));
  const bj::value& r = curation.at("characterReview");
  EXPECT_EQ(r.at("decision"), "consistent");
  EXPECT_EQ(r.at("note"), "looks right");
  EXPECT_EQ(r.at("jobId"), "mj-1");
  EXPECT_EQ(r.at("reviewedAt"), bj::value(done->updated_at));
  EXPECT_EQ(r.at("characterUsage"), to_json_value(selection()));

  // A state update later keeps the curation as it is.
  wc::MediaJobStateUpdate state{.job_id = "mj-1", .status = "ready", .display_state = "ready"};
  // The patch tries to replace the whole curation with a text. A state update has to leave that
  // member alone, or the user's notes would be lost with the next change of state.
  state.metadata_patch = bj::object{{"assetCuration", "overwritten?"}};
  auto updated = wc::update_media_job_state(db_, std::nullopt, state);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->metadata.at("assetCuration"), curation);
}

TEST_F(MediaJobCuration, ReviewRefusalsLeaveTheRowAsItWas) {
  // Jobs that differ in one point each: one is still running, one has 13 references where 12 are
  // allowed, one has another usage, and one stores a text in place of a selection. The image job
  // serves the derivative rule.
  const wc::MediaJobRecord job = add("mj-2");
  add("mj-running", "video", "running");
  config::CharacterUsageSelection thirteen = selection();
  thirteen.evidence.assign(13, {"r", "subject", "reference_image"});
  add("mj-13", "video", "ready", to_json_value(thirteen));
  config::CharacterUsageSelection other_usage = selection();
  other_usage.usage = "background";
  add("mj-usage", "video", "ready", to_json_value(other_usage));
  add("mj-none", "video", "ready", bj::value("not a selection"));
  const wc::MediaJobRecord image = add("mj-image", "image");

  const std::string before = metadata_text("mj-2");
  // Builds a matching review of the current row, lets change alter it, and returns "ok" or the
  // refusal text. The row is read on each call, so the expected update time stays right after an
  // earlier write. The state is sent along too, so a refused review must also hold back the rest
  // of the curation.
  auto attempt = [&](std::string id, auto change) {
    auto current = wc::get_media_job(db_, id);
    MediaJobCurationInput in{.job_id = id, .asset_state = "final"};
    in.character_review = review(**current);
    change(*in.character_review);
    auto r = update_media_job_curation(std::nullopt, in);
    return r ? std::string("ok") : std::string(r.error().text());
  };
  auto same = [](CharacterReviewInput&) {};
  EXPECT_EQ(attempt("mj-running", same), "仅可审阅已完成的图片或视频候选");
  // One leading blank is enough, as the ids are not trimmed.
  EXPECT_EQ(attempt("mj-2", [](CharacterReviewInput& r) { r.artifact_id = " " + r.artifact_id; }),
            "审片候选与项目或作品不匹配");
  EXPECT_EQ(attempt("mj-2", [](CharacterReviewInput& r) { r.project_id = "  "; }),
            "审片候选与项目或作品不匹配");
  EXPECT_EQ(attempt("mj-2",
                    [](CharacterReviewInput& r) {
                      // A different digit, whatever the current one is.
                      char& d = r.expected_updated_at[r.expected_updated_at.size() - 7];
                      // With an offset such as "+00:00", which is six characters long, this
                      // position holds the last digit of the time before it. The text keeps its
                      // form, and only the value differs.
                      d = d == '9' ? '8' : '9';
                    }),
            "候选已更新，请重新加载后审片");
  EXPECT_EQ(attempt("mj-none", same), "候选没有有效的生成时角色引用");
  // Review and job hold the same thirteen references, so the comparison succeeds and only the
  // limit can refuse them. The next case does the same for the usage name.
  EXPECT_EQ(attempt("mj-13", [&](CharacterReviewInput& r) { r.character_usage = thirteen; }),
            "审片角色版本或参考与生成时不一致");
  EXPECT_EQ(attempt("mj-usage", [&](CharacterReviewInput& r) { r.character_usage = other_usage; }),
            "审片角色版本或参考与生成时不一致");
  // Here the stored selection is usable with revision 4, and the difference from 5 alone causes
  // the refusal.
  EXPECT_EQ(attempt("mj-2", [](CharacterReviewInput& r) { r.character_usage.revision = 5; }),
            "审片角色版本或参考与生成时不一致");
  std::string long_note;
  for (int i = 0; i < 2001; ++i) long_note += "字";
  EXPECT_EQ(attempt("mj-2", [&](CharacterReviewInput& r) { r.note = long_note; }),
            "审片备注最多 2000 字");
  // The job is a video, so the decision is what fails. The case after it has the right decision on
  // an image. No "cut.mp4" is created, and none is needed, because both refusals come before the
  // file is looked for.
  EXPECT_EQ(attempt("mj-2",
                    [](CharacterReviewInput& r) {
                      r.decision = CharacterReviewDecision::kNeedsReview;
                      r.accepted_derivative = AcceptedVideoDerivative{"cut.mp4", std::string(64, 'a')};
                    }),
            "仅一致的视频审片可接受衍生文件");
  EXPECT_EQ(attempt("mj-image",
                    [](CharacterReviewInput& r) {
                      r.accepted_derivative = AcceptedVideoDerivative{"cut.mp4", std::string(64, 'a')};
                    }),
            "仅一致的视频审片可接受衍生文件");
  // The version is compared as well, since equal metadata alone would not reveal a write that
  // stored the same text again.
  EXPECT_EQ(metadata_text("mj-2"), before);
  EXPECT_EQ(wc::get_media_job(db_, "mj-2").value()->record_version, job.record_version);

  // Exactly 2,000 characters pass.
  long_note.resize(long_note.size() - std::string("字").size());
  // The cut above removed the bytes of one whole character, which leaves valid UTF-8 of exactly
  // the permitted length.
  EXPECT_EQ(attempt("mj-2", [&](CharacterReviewInput& r) { r.note = long_note; }), "ok");
  // An image can be reviewed as consistent; only accepting a derivative is reserved for videos.
  EXPECT_EQ(attempt("mj-image", same), "ok");
  // A blank id fails when it is normalised, before any job is looked up. An unknown one gets as
  // far as the lookup, and its text names the trimmed id.
  auto blank = update_media_job_curation(std::nullopt, {.job_id = "  "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "媒体任务 ID 不能为空");
  auto unknown = update_media_job_curation(std::nullopt, {.job_id = " mj-ghost ", .note = "n"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "媒体任务不存在: mj-ghost");
}

TEST_F(MediaJobCuration, AConsistentVideoReviewAcceptsADerivativeByItsDigest) {
  // Has to be set before the cases run, as resolving a derivative depends on it; the end of this
  // test shows the refusal without it.
  env_.set("NUVRA_STANDIN_REGISTRATION_PLATFORM", "1");
  fs::create_directories(workspace_ / "cuts");
  std::ofstream(workspace_ / "cuts" / "final.mp4") << "frames";
  // Computed from the same bytes as the file's content, so this is the digest that a correct
  // review would send.
  const std::string digest = sha256_hex_of_bytes(std::string_view("frames"));
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A leading "./", a "..", an absolute path and an empty one are all path errors, even where the
  // digest is right. A digest with 63 characters or with a "g" in it is malformed. A well-formed
  // one that differs from the file's, if only by its capitals, is a mismatch.
  struct Case {
    AcceptedVideoDerivative derivative;
    const char* outcome;
  } cases[] = {
      {{"cuts/final.mp4", digest}, "ok"},
      // A "." inside names nothing more; the digest compares as recorded, as the delivery
      // evidence that later uses the derivative compares it.
      {{"cuts/./final.mp4", digest}, "ok"},
      {{"./cuts/final.mp4", digest}, "video_accepted_derivative_path_invalid"},
      {{"cuts/final.mp4", upper}, "video_accepted_derivative_digest_mismatch"},
      {{"cuts/final.mp4", std::string(64, '0')}, "video_accepted_derivative_digest_mismatch"},
      {{"cuts/../cuts/final.mp4", digest}, "video_accepted_derivative_path_invalid"},
      {{"/etc/passwd", digest}, "video_accepted_derivative_path_invalid"},
      {{"", digest}, "video_accepted_derivative_path_invalid"},
      {{"cuts/final.mp4", digest.substr(1)},
       "video_project_delivery_evidence_content_hash_invalid"},
      {{"cuts/final.mp4", std::string(64, 'g')},
       "video_project_delivery_evidence_content_hash_invalid"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a job of its own, so an accepted review does not change the row that the next
    // case starts from.
    const std::string id = "mj-d" + std::to_string(n++);
    const wc::MediaJobRecord job = add(id);
    MediaJobCurationInput in{.job_id = id};
    in.character_review = review(job);
    in.character_review->accepted_derivative = c.derivative;
    auto r = update_media_job_curation(std::nullopt, in);
    EXPECT_EQ(r ? std::string("ok") : std::string(r.error().text()), c.outcome)
        << c.derivative.project_relative_path;
    if (r) {
      // Stored as it was sent: the "." in "cuts/./final.mp4" is accepted but not removed.
      EXPECT_EQ(r->metadata.at("assetCuration").at("characterReview").at("acceptedDerivative"),
                to_json_value(c.derivative));
    }
  }
  // Without the registration platform no digest can be read, so nothing is accepted.
  env_.unset("NUVRA_STANDIN_REGISTRATION_PLATFORM");
  const wc::MediaJobRecord job = add("mj-no-platform");
  MediaJobCurationInput in{.job_id = job.id};
  in.character_review = review(job);
  // The same path and digest were accepted above, so only the unset variable can be the reason for
  // this refusal.
  in.character_review->accepted_derivative = AcceptedVideoDerivative{"cuts/final.mp4", digest};
  auto r = update_media_job_curation(std::nullopt, in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "video_project_registration_platform_unsupported");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
