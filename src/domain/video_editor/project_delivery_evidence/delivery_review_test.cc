// The delivery review: the profile's check, the evidence entry of the quality report and the
// package's eligibility.
#include "domain/video_editor/project_delivery_evidence/delivery_review.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/video_editor/project_delivery_evidence/evidence_test_support.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {
namespace {

namespace bj = boost::json;

// Runs whole reviews on small JSON inputs and checks the decision in the three places it appears:
// the returned state, the rewritten report and the rewritten package. The fixture supplies an
// environment that a case can alter and a builder for inputs with fixed ids, so each case varies
// the requested status, report and package. The last test calls the entry removal directly and
// needs no fixture.
class DeliveryReviewTest : public nuvra::testing::TestEnvironment {
 protected:
  DeliveryReviewInput input(std::string requested, bj::value report, bj::value package) {
    DeliveryReviewInput in;
    in.project.id = "project-1";
    in.video_project_id = "vp-1";
    in.render_job_id = "job-1";
    in.requested_status = std::move(requested);
    in.quality_report = std::move(report);
    in.delivery_package = std::move(package);
    return in;
  }
};

TEST_F(DeliveryReviewTest, ProfilesOnAPlatformWithoutTheGate) {
  // With the variable unset, the supported profiles stop at the platform code. That makes the
  // reason code tell a recognised profile from an unsupported one.
  env_.unset("NUVRA_STANDIN_REGISTRATION_PLATFORM");
  struct Case {
    std::string package;
    std::string reason;
  };
  // The first five packages resolve to a check, including the bare string, which counts as having
  // no profile. The number 7 and the capital "F" do not resolve, since names are compared exactly.
  const Case cases[] = {
      {"{}", "video_project_registration_platform_unsupported"},
      {R"({"evidenceProfile":null})", "video_project_registration_platform_unsupported"},
      {R"({"evidenceProfile":"final_cut_integrity_v1"})",
       "video_project_registration_platform_unsupported"},
      {R"({"evidenceProfile":"accepted_silent_candidate_v1"})",
       "video_project_registration_platform_unsupported"},
      {R"("not an object")", "video_project_registration_platform_unsupported"},
      {R"({"evidenceProfile":7})", "video_project_delivery_evidence_profile_unsupported"},
      {R"({"evidenceProfile":"Final_cut_integrity_v1"})",
       "video_project_delivery_evidence_profile_unsupported"},
  };
  for (const auto& c : cases) {
    // The request and the report both say "pass", so the failed evidence is what holds the state
    // at needs_review.
    auto review = review_project_delivery(
        input("pass", testing::parsed(R"({"status":"pass"})"), testing::parsed(c.package)));
    EXPECT_EQ(review.state, DeliveryState::kNeedsReview) << c.package;
    const auto& entry = review.quality_report.at("checks").at(0);
    EXPECT_EQ(entry.at("reasonCode").as_string(), c.reason) << c.package;
    EXPECT_EQ(entry.at("status").as_string(), "needs_review");
    EXPECT_TRUE(entry.at("evidenceRefs").is_null());
    EXPECT_EQ(review.quality_report.at("status").as_string(), "needs_review");
    // This also holds for the package that was a plain string: the review starts from an empty
    // object when the input is not one.
    EXPECT_EQ(review.delivery_package.at("eligible"), bj::value(false));
    EXPECT_EQ(review.delivery_package.at("productionReady"), bj::value(false));
    EXPECT_EQ(review.delivery_package.at("projectDelivery").at("reason").as_string(),
              "production_review_required");
  }
}

TEST_F(DeliveryReviewTest, TheEvidenceEntryIsReplacedAndOtherMembersKept) {
  // Two evidence entries, one without a status, surround entries that must survive, including a
  // string that has no id at all.
  const bj::value report = testing::parsed(
      R"({"status":"pass","score":3,"checks":[{"id":"project-delivery-evidence","status":"pass"},)"
      R"({"id":"loudness","status":"pass"},"odd",{"id":"project-delivery-evidence"},)"
      R"({"id":"captions"}]})");
  // The unsupported profile fixes the reason code without running a check, and the stale
  // "eligible":true must be overwritten.
  const bj::value package = testing::parsed(
      R"({"evidenceProfile":"other","title":"Cut","projectDelivery":{"channel":"web","eligible":true}})");
  auto review = review_project_delivery(input("blocked", report, package));
  EXPECT_EQ(review.state, DeliveryState::kBlocked);
  // Both old evidence entries are gone, the others keep their order and the new one comes last.
  // The writer's text has the members in alphabetical order, although the review builds the entry
  // with "id" first.
  EXPECT_EQ(json::write(review.quality_report.at("checks")),
            R"([{"id":"loudness","status":"pass"},"odd",{"id":"captions"},)"
            R"({"evidenceRefs":null,"id":"project-delivery-evidence",)"
            R"("reasonCode":"video_project_delivery_evidence_profile_unsupported",)"
            R"("status":"needs_review"}])");
  EXPECT_EQ(review.quality_report.at("score"), bj::value(3));
  EXPECT_EQ(review.quality_report.at("status").as_string(), "blocked");
  EXPECT_EQ(review.delivery_package.at("title").as_string(), "Cut");
  EXPECT_EQ(review.delivery_package.at("status").as_string(), "blocked");
  EXPECT_EQ(json::write(review.delivery_package.at("projectDelivery")),
            R"({"channel":"web","eligible":false,"reason":"production_review_required"})");
  // The package embeds the finished report, with the new status and checks, not the one passed in.
  EXPECT_EQ(review.delivery_package.at("qualityReport"), review.quality_report);
}

TEST_F(DeliveryReviewTest, RequestedStatusesOtherThanPassOrBlockedNeedReview) {
  // Matching is case-sensitive, so "Pass" and "BLOCKED" are treated like unknown words.
  for (std::string requested : {"Pass", "BLOCKED", "needs_review", "", "done"}) {
    // A null report and package are accepted. With none of these requests equal to "pass", the
    // evidence result cannot change the state.
    auto review = review_project_delivery(input(requested, bj::value(nullptr), bj::value(nullptr)));
    EXPECT_EQ(review.state, DeliveryState::kNeedsReview) << requested;
    EXPECT_EQ(review.quality_report.at("status").as_string(), "needs_review") << requested;
    EXPECT_EQ(review.quality_report.at("checks").as_array().size(), 1u);
  }
}

TEST(RemoveDeliveryEvidenceChecksTest, KeepsTheOrderOfTheRest) {
  // An extra member does not protect an evidence entry, and the numeric id 7 is kept because a
  // match needs a text id.
  bj::array checks = testing::parsed(
      R"([{"id":"a"},{"id":"project-delivery-evidence"},{"id":"b"},{"id":"project-delivery-evidence","x":1},{"id":7}])")
                         .as_array();
  remove_delivery_evidence_checks(checks);
  EXPECT_EQ(json::write(checks), R"([{"id":"a"},{"id":"b"},{"id":7}])");
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_delivery_evidence
