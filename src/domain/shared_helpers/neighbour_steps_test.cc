// The neighbouring features' small steps: their defaults, messages and codes, and exactly
// when each applies.
#include "domain/shared_helpers/neighbour_steps.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Reads the result without checking it, so it is for literals that are valid JSON.
bj::value js(std::string_view text) { return *json::parse(text); }

TEST(NeighbourStepsTest, ResourceKindDefaultsApplyOnlyToAnAbsentKind) {
  EXPECT_EQ(connector_default_resource_kind("fomo"), "provider_account");
  EXPECT_EQ(connector_default_resource_kind("foursquare"), "provider_account");
  EXPECT_EQ(connector_default_resource_kind("freshdesk"), "support_group");
  EXPECT_EQ(connector_default_resource_kind("fireberry"), "crm_account");
  EXPECT_EQ(connector_default_resource_kind("firehydrant"), "incident");
  EXPECT_EQ(connector_default_resource_kind("float"), "resource_project");
  EXPECT_EQ(connector_default_resource_kind("flomo"), "memo");
  EXPECT_EQ(connector_default_resource_kind("folk"), "crm_group");
  // A provider outside the table gives nothing, not a general default.
  EXPECT_FALSE(connector_default_resource_kind("github"));
  EXPECT_EQ(resource_kind_or_default(std::nullopt, "memo"), "memo");
  // Empty text is still a given kind and must not be replaced by the default.
  EXPECT_EQ(resource_kind_or_default(std::string(), "memo"), "");
  EXPECT_EQ(resource_kind_or_default(std::string("page"), "memo"), "page");
}

TEST(NeighbourStepsTest, AnalysisRunMessagesNameTheChangedInputs) {
  const std::vector<std::string> two = {"in/a.csv", "in/b.csv"};
  // The four rows pair a present or absent message with changed or unchanged inputs, so each way
  // through the two steps is covered.
  struct Case {
    std::optional<std::string> message;
    std::vector<std::string> changed;
    std::optional<std::string> expected;
  } cases[] = {
      {"Done.", {}, "Done."},
      {"Done.", two, "Done. Inputs changed by the script: in/a.csv, in/b.csv."},
      {std::nullopt, two,
       "The script changed its inputs (in/a.csv, in/b.csv); write results to out/ only."},
      {std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The steps are nested in their required order. With "Done." and two files, the inner step
    // appends the list and the outer one leaves the text alone; without a message, the inner one
    // does nothing and the outer one supplies the sentence.
    EXPECT_EQ(changed_inputs_message(append_changed_inputs(c.message, c.changed), c.changed),
              c.expected);
  }
}

TEST(NeighbourStepsTest, TheRedactionReportIsCopiedOrDefaulted) {
  // Comparing serialized text pins the order of the members as well as their values.
  EXPECT_EQ(bj::serialize(default_native_export_redaction_report(std::nullopt)),
            R"({"rawSourceBodyStored":false,"rawPptxPayloadStored":false,)"
            R"("publicOutput":"manifest_and_diagnostics_only"})");
  // JSON null is a report of its own and must not bring in the default.
  EXPECT_TRUE(default_native_export_redaction_report(bj::value(nullptr)).is_null());
  EXPECT_EQ(default_native_export_redaction_report(js("[1]")), js("[1]"));
}

TEST(NeighbourStepsTest, OnlyAVerifiedPairingOfTheGenerationWithABrowserKeyMatches) {
  // The generation is fixed at "g1" and only the browser key varies, so the cases below differ in
  // one condition at a time.
  auto paired = [](std::optional<std::string> key) {
    browser_extension::CaptureState s;
    s.verified_pairing = browser_extension::VerifiedPairing{"g1", "ext", "t", std::move(key)};
    return s;
  };
  // A default state carries no pairing at all, and has to be refused without reading through it.
  EXPECT_FALSE(verified_pairing_matches_ask({}, "g1"));
  EXPECT_FALSE(verified_pairing_matches_ask(paired(std::nullopt), "g1"));
  EXPECT_FALSE(verified_pairing_matches_ask(paired("k"), "G1"));
  EXPECT_TRUE(verified_pairing_matches_ask(paired("k"), "g1"));
}

TEST(NeighbourStepsTest, DeliveryEvidenceChecksGiveTheirCodes) {
  auto ids = [](int n) {
    bj::array a;
    for (int i = 0; i < n; ++i) a.push_back(bj::value(std::to_string(i)));
    return a;
  };
  // The first two rows sit on the lower and upper limits of both lists. Each of the others puts
  // one list a single step outside its range: 33 or 0 beats, 1 or 65 references.
  struct Asr {
    int beats, refs;
    bool ok;
  } asr[] = {{1, 2, true},  {32, 64, true}, {33, 2, false},
             {1, 1, false}, {0, 2, false},  {1, 65, false}};
  for (const auto& c : asr) {
    bj::object producer{{"changedBeatIds", ids(c.beats)}, {"alignmentEvidenceRefs", ids(c.refs)}};
    auto s = check_asr_producer_admission(producer);
    EXPECT_EQ(s.has_value(), c.ok) << c.beats << "/" << c.refs;
    if (!s) {
      EXPECT_EQ(s.error().text(), "video_project_asr_producer_invalid");
    }
  }
  // An array has no members, so both lists count as missing.
  EXPECT_FALSE(check_asr_producer_admission(js("[]")));

  // An empty total marks evidence that must be refused. The first row adds 3 and 4 to 7; the
  // others each break one rule: too few frames, a numeric beat id, a zero length, a fractional
  // length, a sum one past the 64-bit limit, and no beats.
  struct Cut {
    const char* evidence;
    std::optional<std::uint64_t> total;
  } cuts[] = {
      {R"({"beats":[{"beatId":"a","durationFrames":3},{"beatId":"b","durationFrames":4}],
          "frames":[1,2]})",
       7},
      {R"({"beats":[{"beatId":"a","durationFrames":3},{"beatId":"b","durationFrames":4}],
          "frames":[1]})",
       std::nullopt},
      {R"({"beats":[{"beatId":1,"durationFrames":3}],"frames":[1]})", std::nullopt},
      {R"({"beats":[{"beatId":"a","durationFrames":0}],"frames":[1]})", std::nullopt},
      {R"({"beats":[{"beatId":"a","durationFrames":2.5}],"frames":[1]})", std::nullopt},
      {R"({"beats":[{"beatId":"a","durationFrames":18446744073709551615},
                    {"beatId":"b","durationFrames":1}],"frames":[1,2]})",
       std::nullopt},
      {R"({"beats":[],"frames":[]})", std::nullopt},
  };
  for (const auto& c : cuts) {
    auto total = check_final_cut_integrity(js(c.evidence));
    if (c.total) {
      EXPECT_EQ(total.value_or(0), *c.total) << c.evidence;
    } else {
      // Stops the test on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(total) << c.evidence;
      EXPECT_EQ(total.error().text(), "video_final_cut_integrity_invalid");
    }
  }
  // Named values are needed here, as the check takes a pointer to the details.
  const bj::value details = js("{}");
  const bj::value list = js("[]");
  // The path is valid in this case and the details are valid in the next, so each code is tied to
  // its own cause.
  EXPECT_EQ(check_baseline_registration(&list, "x").error().text(),
            "video_project_baseline_deliverable_invalid");
  EXPECT_EQ(check_baseline_registration(&details, std::nullopt).error().text(),
            "video_project_baseline_output_missing");
  EXPECT_TRUE(check_baseline_registration(&details, "out.mp4"));
}

TEST(NeighbourStepsTest, AClipPassesOnlyWithItsNineListedMembers) {
  // The values are all 1 because only the names of the members matter to the check.
  const bj::value nine = js(R"({"id":1,"kind":1,"assetRef":1,"startFrame":1,"durationFrames":1,
      "sourceInFrame":1,"sourceOutFrame":1,"audio":1,"provenance":1})");
  EXPECT_FALSE(clip_has_unlisted_keys(&nine.get_object()));
  // One extra member is enough, even though most of the listed ones are missing.
  const bj::value more = js(R"({"id":1,"effects":[]})");
  EXPECT_TRUE(clip_has_unlisted_keys(&more.get_object()));
  // "ID" differs from the listed "id" in case alone and still counts as unlisted.
  const bj::value cased = js(R"({"ID":1})");
  EXPECT_TRUE(clip_has_unlisted_keys(&cased.get_object()));
  EXPECT_TRUE(clip_has_unlisted_keys(nullptr));
}

// Used by the test that writes real files, which go under temp_path().
class LanCopyTest : public nuvra::testing::TestEnvironment {};

TEST_F(LanCopyTest, AFailedNewFileWriteBecomesAConflictCopy) {
  // The path given back lies outside temp_path(), so getting it unchanged shows that a successful
  // write is passed straight through.
  EXPECT_EQ(write_new_or_conflict_copy(std::string("/p/notes.md"), temp_path(), "notes.md", "x")
                .value_or(""),
            "/p/notes.md");
  // The test does not create "docs" itself; making the folder is left to the snapshot step.
  auto copy = write_new_or_conflict_copy(fail("disk full"), temp_path(), "docs/notes.md", "body");
  ASSERT_TRUE(copy) << copy.error().text();
  const fs::path path(*copy);
  EXPECT_EQ(path.parent_path(), temp_path() / "docs");
  const std::string name = path.filename().string();
  EXPECT_TRUE(name.starts_with("notes.cloud-")) << name;
  EXPECT_TRUE(name.ends_with(".md")) << name;
  // The time and the UUID part differ on each run, so only the length of the name is compared,
  // using a sample of the same form.
  EXPECT_EQ(name.size(), std::string("notes.cloud-20261227T210000-abcdef01.md").size()) << name;
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "body");
  // Without content the plain path comes back, with no stamp added to the name.
  EXPECT_EQ(write_lan_file_snapshot(temp_path(), "a.txt", std::nullopt).value_or(""),
            (temp_path() / "a.txt").string());
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
