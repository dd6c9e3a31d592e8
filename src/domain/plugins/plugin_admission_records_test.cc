// The admission records of an installed plugin read and written back: what a missing key reads
// as, the array forms with the update review's left-off tail, and the exact texts written.
#include "domain/plugins/plugin_admission_records.h"

#include <span>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "domain/plugins/plugin_install.h"

namespace nuvra::domain::plugins {
namespace {

using Refusal = std::pair<const char*, const char*>;

// Each case pairs an input text with the start of the error it must give. Only the start is
// compared, so wording that follows the expected part does not fail a case.
template <class R>
void expect_refused(std::span<const Refusal> cases) {
  for (const auto& [text, error] : cases) {
    auto read = from_json_text<R>(text);
    // ASSERT_FALSE leaves this helper at the first text that is read successfully, because there
    // is no error to look at then. Later cases are skipped, but the calling test carries on.
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().text().starts_with(error)) << text << ": " << read.error().text();
  }
}

TEST(PluginAdmissionRecords, GateAndReviewDefaultsAndForms) {
  // The default gate, as a record without one is given it: every key, in order.
  EXPECT_EQ(to_json_text(*from_json_value<PluginLifecycleGateRecord>(
                boost::json::value(initial_plugin_lifecycle_gate()))),
            R"({"status":"installed_disabled","auditStatus":"pending","qualityStatus":"pending",)"
            R"("enabledAt":null,"updatedAt":null,"notes":[]})");
  // An unknown key such as `extra` is passed over whatever its value, and the three optionals left
  // out here come back as null when written.
  auto review = from_json_text<PluginReviewState>(R"({"status":"approved","extra":[1]})");
  ASSERT_TRUE(review);
  EXPECT_EQ(to_json_text(*review),
            R"({"status":"approved","reviewedAt":null,"reviewerId":null,"notes":null})");
  // A gate that is present carries its required keys; the times may be left out.
  auto timeless = from_json_text<PluginLifecycleGateRecord>(
      R"({"notes":[],"qualityStatus":"q","auditStatus":"a","status":"enabled_degraded"})");
  // The input has its keys in reverse order, so the expected text below also proves that the
  // written order comes from the field list and not from what was read.
  ASSERT_TRUE(timeless) << timeless.error().text();
  EXPECT_EQ(to_json_text(*timeless),
            R"({"status":"enabled_degraded","auditStatus":"a","qualityStatus":"q",)"
            R"("enabledAt":null,"updatedAt":null,"notes":[]})");
  // In the array form position decides the field: the null in fifth place is updatedAt and the
  // one-element list in sixth place is notes.
  auto gate = from_json_text<PluginLifecycleGateRecord>(
      R"(["enabled_ready","passed","ready","2026-01-01T00:00:00+00:00",null,["n"]])");
  ASSERT_TRUE(gate) << gate.error().text();
  EXPECT_EQ(gate->notes, std::vector<std::string>{"n"});
  EXPECT_FALSE(gate->updated_at);
  // An optional may be left out of an object but not cut off an array, so four elements are
  // refused. When several required keys are missing, the first in field order is named: with only
  // `status` given, the error is about `auditStatus`, not `qualityStatus` or `notes`.
  static const Refusal gates[] = {
      {R"({"status":"s","auditStatus":"a","qualityStatus":"q","notes":"n"})",
       "invalid type: string \"n\", expected a sequence"},
      {R"({"status":"s","status":"t","auditStatus":"a","qualityStatus":"q","notes":[]})",
       "duplicate field `status`"},
      {R"(["s","a","q",null])",
       "invalid length 4, expected struct PluginLifecycleGateRecord with 6 elements"},
      {"null", "invalid type: null, expected struct PluginLifecycleGateRecord"},
      {R"({"status":"enabled_degraded"})", "missing field `auditStatus`"},
      {R"({"status":"s","auditStatus":"a"})", "missing field `qualityStatus`"},
      {R"({"status":"s","auditStatus":"a","qualityStatus":"q"})", "missing field `notes`"},
      {R"({"auditStatus":"a","qualityStatus":"q","notes":[]})", "missing field `status`"},
  };
  expect_refused<PluginLifecycleGateRecord>(gates);
  // Here notes is an optional string, so the list that a gate takes under the same key is refused.
  // A null is good for an optional only, which is why a null status fails by type and not as a
  // missing field.
  static const Refusal reviews[] = {
      {R"({"status":"approved","notes":["n"]})", "invalid type: sequence, expected a string"},
      {R"(["approved",null,null])",
       "invalid length 3, expected struct PluginReviewState with 4 elements"},
      {R"({"reviewerId":"u","notes":"n"})", "missing field `status`"},
      {R"({"status":null})", "invalid type: null, expected a string"},
  };
  expect_refused<PluginReviewState>(reviews);
}

TEST(PluginAdmissionRecords, UpdateDeltaReviewTail) {
  // All twenty keys are written even when the input gave two: empty optionals as null, lists as []
  // and flags as false.
  const std::string minimal =
      R"({"status":"unchanged","previousVersion":null,"nextVersion":"1.0.1",)"
      R"("previousManifestDigest":null,"nextManifestDigest":null,"previousPackageDigest":null,)"
      R"("nextPackageDigest":null,"addedPermissions":[],"addedCapabilities":[],)"
      R"("addedConnectors":[],"addedRoutes":[],"addedResourceGrants":[],"addedDomains":[],)"
      R"("addedActions":[],"changedActions":[],"removedActions":[],"signatureChanged":false,)"
      R"("digestChanged":false,"requiresReview":false,"notes":[]})";
  auto only_two = from_json_text<PluginUpdateDeltaReview>(
      R"({"nextVersion":"1.0.1","status":"unchanged"})");
  ASSERT_TRUE(only_two);
  EXPECT_EQ(to_json_text(*only_two), minimal);
  // The first seven fields are not marked defaulted and the other thirteen are, so seven is the
  // shortest array that reads. It must equal the object form that gave only the two required keys.
  auto seven = from_json_text<PluginUpdateDeltaReview>(
      R"(["unchanged",null,"1.0.1",null,null,null,null])");
  ASSERT_TRUE(seven) << seven.error().text();
  EXPECT_EQ(*seven, *only_two);
  // One element past the required seven lands in addedPermissions, and the remaining twelve fields
  // take their defaults.
  auto eight = from_json_text<PluginUpdateDeltaReview>(
      R"(["requires-review","1.0.0","1.0.1",null,null,null,null,["p"]])");
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->added_permissions, std::vector<std::string>{"p"});
  // Six elements stop before nextPackageDigest, which an array must hold although it is optional;
  // the error counts all twenty fields, defaulted ones included. A default stands in for an absent
  // key only, so an explicit null for requiresReview is still refused.
  static const Refusal refused[] = {
      {R"(["unchanged",null,"1.0.1",null,null,null])",
       "invalid length 6, expected struct PluginUpdateDeltaReview with 20 elements"},
      {R"({"status":"unchanged","nextVersion":"1","requiresReview":null})",
       "invalid type: null, expected a boolean"},
      {R"({"status":"unchanged"})", "missing field `nextVersion`"},
      {R"({"nextVersion":"1"})", "missing field `status`"},
  };
  expect_refused<PluginUpdateDeltaReview>(refused);
}

}  // namespace
}  // namespace nuvra::domain::plugins
