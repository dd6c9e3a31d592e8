// The video deliverable admission: which inputs it leaves alone, what a completion must name,
// the idempotency keys that follow the render, and the status the evidence review leaves.
#include "commands/video_editor/project_store/video_deliverable_admission.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/company/local_tenant.h"
#include "domain/company/writable_project.h"
#include "domain/video_editor/project_store/project_store.h"
#include "domain/video_editor/project_store/project_test_files.h"
#include "wiring/default_project_test_fixture.h"

namespace nuvra::commands::video_editor::project_store {
namespace {

namespace bj = boost::json;
namespace company = domain::company;
namespace store = domain::video_editor::project_store;

// Runs the admission against a real project database and a project document written to the
// workspace. The fixture stores one video project, "vp", and builds inputs whose details and
// source references agree with its current revision. Each test then changes what it is about and
// checks the refusal, the idempotency key or the status. A separate test compares revision
// identities directly, with no database.
class VideoDeliverableAdmissionTest : public wiring::DefaultProjectDbTest {
 protected:
  void SetUp() override {
    // The base set-up must come first: db_ and project_ are used right after it.
    DefaultProjectDbTest::SetUp();
    auto root = company::project_workspace_dir(db_, project_);
    ASSERT_TRUE(root);
    current_ = store::testing::make_document("vp", 2);
    // The admission loads the document by workspace and video project id, so it has to lie under
    // Video/vp with the store's own file name.
    ASSERT_TRUE(store::write_video_project_document(
        *root / "Video" / "vp" / std::string(store::kVideoProjectDocumentName), current_));
  }

  // Builds an input that names its project, revision and render job exactly once each, as a
  // completion requires. The details are left to the caller, so a test can break one side while
  // the references stay right.
  company::OpcCreateDeliverableCommandInput input(bj::object details,
                                                  company::DeliverableStatus status) {
    company::OpcCreateDeliverableCommandInput in;
    in.project_id = project_;
    in.kind = "video";
    in.title = "Cut";
    in.status = status;
    in.details_json = bj::value(std::move(details));
    in.source_refs = std::vector<company::DeliverableSourceRef>{
        {"video_project", "vp", std::nullopt},
        {"video_project_revision", std::string(current_.at("revision").at("revisionId").as_string()),
         std::nullopt},
        {"video_render_job", "job-1", std::nullopt}};
    // A recognisable key shows whether the admission replaced it or left it alone.
    in.idempotency_key = "given-key";
    return in;
  }

  // The export form of the evidence: a revision with a render status, and no schemaVersion.
  bj::object export_details(const bj::value& revision) {
    return bj::object{{"videoProjectId", "vp"}, {"renderJobId", "job-1"},
                      {"revision", revision}, {"renderStatus", "succeeded"}};
  }

  // Kept so that tests can quote the revision that was really stored.
  bj::value current_;
};

TEST_F(VideoDeliverableAdmissionTest, LeavesOtherDeliverablesAlone) {
  company::OpcCreateDeliverableCommandInput other;
  // The capital letter alone keeps this input out. With kind "video" the numeric videoProjectId
  // would mark it as a delivery, and it would be refused.
  other.kind = "Video";
  other.details_json = bj::object{{"videoProjectId", 7}};
  auto unchanged = admit_video_deliverable(other);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->details_json, other.details_json);
  other.kind = "video";
  // The kind now matches, but no details key, source event or reference marks a video project. The
  // missing project_id does no harm, because the input is returned before that check.
  other.details_json = bj::object{{"note", "a plain clip"}};
  auto plain = admit_video_deliverable(other);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->idempotency_key);
}

TEST_F(VideoDeliverableAdmissionTest, CompletionsNameTheirRenderAndFollowItsKey) {
  const bj::value revision = current_.at("revision");
  const std::string revision_id(revision.at("revisionId").as_string());
  // The recorded revision is the stored one, so the stale-revision rule does not apply and "pass"
  // is what the review is asked for. The pending status below comes from the review itself.
  auto admitted = admit_video_deliverable(
      input(export_details(revision), company::DeliverableStatus::kCompleted));
  ASSERT_TRUE(admitted) << admitted.error().text();
  // The given key is gone, replaced by the export form that ends in the render job.
  EXPECT_EQ(*admitted->idempotency_key,
            "video-export:" + project_ + ":vp:" + revision_id + ":job-1");
  // Without the registration platform the evidence cannot pass: it waits for approval.
  EXPECT_EQ(admitted->status, company::DeliverableStatus::kPendingApproval);
  EXPECT_EQ(admitted->details_json->at("qualityReport").at("checks").at(0).at("reasonCode"),
            bj::value("video_project_registration_platform_unsupported"));

  // Each case is one change to an input that is otherwise admitted, so the refusal can only come
  // from that change.
  struct Refusal {
    std::string name;
    std::function<void(company::OpcCreateDeliverableCommandInput&)> change;
  };
  // The cases stop at different steps: the company is compared first, then the ids are checked as
  // texts, then the render evidence is read, and the references are counted last. All of them end
  // in the same error code.
  const Refusal refusals[] = {
      {"failed render", [](auto& in) { in.details_json->as_object()["renderStatus"] = "failed"; }},
      {"two render job references",
       [](auto& in) { in.source_refs->push_back({"video_render_job", "job-1", std::nullopt}); }},
      {"both record forms",
       [](auto& in) { in.details_json->as_object()["schemaVersion"] = "nuvra.video_project_delivery.v1"; }},
      {"render job not a text", [](auto& in) { in.details_json->as_object()["renderJobId"] = 1; }},
      {"another company", [](auto& in) { in.company_id = "other-company"; }},
      {"revision without an id",
       [](auto& in) { in.details_json->as_object()["revision"] = bj::object{{"sequence", 2}}; }},
      {"revision not an object", [](auto& in) { in.details_json->as_object()["revision"] = 5; }},
  };
  for (const auto& r : refusals) {
    // A fresh input for each case keeps one change from leaking into the next.
    auto in = input(export_details(revision), company::DeliverableStatus::kCompleted);
    r.change(in);
    auto refused = admit_video_deliverable(in);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error().text(), "video_project_delivery_metadata_invalid") << r.name;
  }
}

TEST_F(VideoDeliverableAdmissionTest, DeliveryRecordKeysEndInTheRenderJob) {
  // The delivery record form: schemaVersion is present and the revision sits under
  // videoProjectRevision instead of revision.
  bj::object details{{"videoProjectId", "vp"},
                     {"renderJobId", "job-1"},
                     {"schemaVersion", "nuvra.video_project_delivery.v1"},
                     {"videoProjectRevision", current_.at("revision")}};
  // A blocked delivery skips the completion checks, yet its readable evidence still sets the key.
  auto admitted = admit_video_deliverable(input(details, company::DeliverableStatus::kBlocked));
  ASSERT_TRUE(admitted) << admitted.error().text();
  const std::string base = "video-production:" + project_ + ":vp:" +
                           std::string(current_.at("revision").at("revisionId").as_string());
  // No deliverable is stored under the base key for this render, so the render job is appended.
  EXPECT_EQ(*admitted->idempotency_key, base + ":job-1");
  EXPECT_EQ(admitted->status, company::DeliverableStatus::kBlocked);
  // A blocked delivery without render evidence keeps the key it was given.
  auto bare = admit_video_deliverable(
      input(bj::object{{"videoProjectId", "vp"}, {"renderJobId", "job-1"}},
            company::DeliverableStatus::kBlocked));
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(*bare->idempotency_key, "given-key");
}

// A recorded revision that does not read as one is no render evidence: the given key stays,
// as it does for a blocked delivery without any evidence.
TEST_F(VideoDeliverableAdmissionTest, WithoutReadableRenderEvidenceTheGivenKeyStays) {
  // One revision is an object whose id is a number, the other a bare text. The status is active,
  // so unreadable evidence is tolerated; in a completion it would refuse the input.
  for (const bj::value& revision : {bj::value(bj::object{{"revisionId", 3}}), bj::value("r")}) {
    auto kept = admit_video_deliverable(
        input(export_details(revision), company::DeliverableStatus::kActive));
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(kept->idempotency_key, "given-key") << bj::serialize(revision);
  }
  auto blocked = admit_video_deliverable(
      input(bj::object{{"videoProjectId", "vp"}, {"renderJobId", "job-1"}},
            company::DeliverableStatus::kBlocked));
  ASSERT_TRUE(blocked) << blocked.error().text();
  EXPECT_EQ(blocked->idempotency_key, "given-key");
  // Having no render evidence does not lift the block: the review leaves the requested state
  // standing.
  EXPECT_EQ(blocked->status, company::DeliverableStatus::kBlocked);
}

TEST(SameRevisionIdentityTest, AllThreeMembersMustMatch) {
  const bj::value current = bj::parse(R"({"revisionId":"r2","sequence":2,"contentHash":"h"})");
  EXPECT_TRUE(same_revision_identity(current, current));
  // Numbers compare by value, so 2.0 equals 2, and members outside the identity, such as extra,
  // are ignored.
  EXPECT_TRUE(same_revision_identity(
      bj::parse(R"({"revisionId":"r2","sequence":2.0,"contentHash":"h","extra":1})"), current));
  EXPECT_FALSE(same_revision_identity(std::nullopt, current));
  // One differing member is enough, although the sequence and hash agree.
  EXPECT_FALSE(same_revision_identity(bj::parse(R"({"revisionId":"r1","sequence":2,"contentHash":"h"})"), current));
  // A missing contentHash counts as a mismatch, not as a wildcard.
  EXPECT_FALSE(same_revision_identity(bj::parse(R"({"revisionId":"r2","sequence":2})"), current));
  // A null current revision is what the admission passes when the project has no document.
  EXPECT_FALSE(same_revision_identity(current, nullptr));
}

}  // namespace
}  // namespace nuvra::commands::video_editor::project_store
