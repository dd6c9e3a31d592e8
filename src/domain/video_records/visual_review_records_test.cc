// Visual observations and critic reports: their refusing records and each check, one change of
// a sound document at a time; RVML authoring and visual review replies with their acceptance.
#include "domain/video_records/visual_review_records.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/video_records/model_reply_records.h"
#include "testing/record_cases.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::video_records {
namespace {

// Sixty-four characters is the one length the hash rows below accept: 63 and 65 are refused. The
// same constant is later passed as the expected hash, so a document from `sound_observation`
// matches it exactly.
const std::string kHash(64, 'a');

// The member at a JSON pointer ("/a/0/b"); a missing last key of an object is added.
boost::json::value& at_path(boost::json::object& root, std::string_view path) {
  // `at` stays null until the first step, so the path needs at least one part, and that first part
  // is always looked up as a key of `root`.
  boost::json::value* at = nullptr;
  boost::json::object* object = &root;
  while (!path.empty()) {
    // Drops the leading slash. Line by line, "/issues/0/message" gives "issues", then "0", then
    // "message".
    path.remove_prefix(1);
    const std::size_t slash = path.find('/');
    const std::string part(path.substr(0, slash));
    // The rest keeps its own leading slash, which the next pass removes; with no slash left the
    // path becomes empty and the loop ends.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (at != nullptr && at->is_array()) {
      // Arrays are never grown: an index past the end throws, as does a part that is not a number.
      at = &at->as_array().at(std::stoul(part));
    } else {
      if (at != nullptr) object = &at->as_object();
      // `operator[]` inserts a null for a missing key. That suits the last key, but a missing key
      // in the middle would make the next step throw, because null is not an object.
      at = &(*object)[part];
    }
  }
  return *at;
}

// Builds an edit for a table row. The value is converted once and captured by copy together with
// the path, so the edit owns both and can run long after `set` has returned.
template <class V>
std::function<void(boost::json::object&)> set(std::string path, V v) {
  boost::json::value value = boost::json::value_from(v);
  return [path, value](boost::json::object& o) { at_path(o, path) = value; };
}

// Builds a new document on each call, so an edit cannot leak into another row. It passes for
// project "vp1" and revision "r2", and some values sit on edges on purpose: `y` is exactly -1, one
// evidence reference writes its frame as "+0", and the artifact tag "ocr:title" contains a colon.
boost::json::object sound_observation() {
  return json::parse(R"({
    "schemaVersion":"nuvra.video.visual_observation.v1","projectId":"vp1",
    "revision":{"revisionId":"r2","parentRevisionId":"r1","sequence":2,"contentHash":")" +
                     kHash + R"("},
    "status":"needs_correction","sampledFrameCount":2,
    "issues":[{"clipId":"c1","frame":12,"code":"ocr-outside-safe-area","message":"Title runs off",
               "artifactRef":"video-visual-observation-frame:vp1:r2:12:ocr:title"}],
    "correctionProposals":[{"issueCode":"ocr-outside-safe-area","clipId":"c1",
      "command":{"type":"update-clip-transform","clipId":"c1","transform":{"y":-1}},
      "rationale":"Move it up"}],
    "evidenceRefs":["video-visual-observation-frame:vp1:r2:+0:frame"]})")
      .value()
      .as_object();
}

// Three groups of refusal are told apart by their text: a wrong shape gives the plain invalid
// error, a bad value gives the evidence error, and a wrong schema, project or revision gives an
// error of its own. A row that expects the wrong group fails even if the document is refused.
TEST(VisualObservationTest, EachCheckOneChangeAtATime) {
  using Edit = std::function<void(boost::json::object&)>;
  struct Row {
    std::string name;
    Edit edit;
    std::string error;  // empty: passes
  };
  // Prefix that ties a reference to this project and revision; rows append the frame and the tag.
  // With "3:a:b" the frame is 3 and the tag "a:b", which passes, while "3:::" leaves a tag made
  // only of colons and is refused.
  const std::string ref = "video-visual-observation-frame:vp1:r2:";
  // The numeric rows sit close to their limits: `x` at 1.0000001 is refused although the sound
  // document has `y` at -1. "upper hash" passes here because this loop gives no expected hash, so
  // just the form of the hash is judged.
  const std::vector<Row> rows = {
      {"sound", [](auto&) {}, ""},
      {"empty lists", [](auto& o) {
         // All three lists may be empty together with a count of 0, even while the status still
         // says "needs_correction".
         o["issues"] = boost::json::array();
         o["correctionProposals"] = boost::json::array();
         o["evidenceRefs"] = boost::json::array();
         o["sampledFrameCount"] = 0;
       }, ""},
      {"nine frames", set("/sampledFrameCount", 9), "video_visual_observation_evidence_invalid"},
      {"parent absent", [](auto& o) { o.at("revision").as_object().erase("parentRevisionId"); }, ""},
      {"parent null", set("/revision/parentRevisionId", boost::json::value()), ""},
      {"parent slash", set("/revision/parentRevisionId", "/tmp/r1"),
       "video_visual_observation_evidence_invalid"},
      {"parent drive word", set("/revision/parentRevisionId", "from (C:\\work) copy"),
       "video_visual_observation_evidence_invalid"},
      {"upper hash", set("/revision/contentHash", std::string(64, 'F')), ""},
      {"hash 63", set("/revision/contentHash", std::string(63, 'a')),
       "video_visual_observation_evidence_invalid"},
      {"hash 65", set("/revision/contentHash", std::string(65, 'a')),
       "video_visual_observation_evidence_invalid"},
      {"sequence 0", set("/revision/sequence", 0), "video_visual_observation_evidence_invalid"},
      {"x too far", set("/correctionProposals/0/command/transform", json::parse(R"({"x":1.0000001})").value()),
       "video_visual_observation_evidence_invalid"},
      {"empty transform", set("/correctionProposals/0/command/transform", boost::json::object()),
       "video_visual_observation_evidence_invalid"},
      {"other clip", set("/correctionProposals/0/command/clipId", "c2"),
       "video_visual_observation_evidence_invalid"},
      {"negative frame", set("/evidenceRefs/0", ref + "-1:frame"),
       "video_visual_observation_evidence_invalid"},
      {"colon tag", set("/evidenceRefs/0", ref + "3:::"), "video_visual_observation_evidence_invalid"},
      {"colon in tag", set("/evidenceRefs/0", ref + "3:a:b"), ""},
      {"other revision", set("/evidenceRefs/0", "video-visual-observation-frame:vp1:r9:3:a"),
       "video_visual_observation_evidence_invalid"},
      {"path in message", set("/issues/0/message", "see file:///tmp/x.png"),
       "video_visual_observation_evidence_invalid"},
      {"Passed", set("/status", "Passed"), "video_visual_observation_invalid"},
      {"unknown key", set("/note", "x"), "video_visual_observation_invalid"},
      {"other schema", set("/schemaVersion", "nuvra.video.visual_observation.v2"),
       "video_visual_observation_schema_invalid"},
      {"other project", set("/projectId", "vp2"), "video_visual_observation_project_mismatch"},
      {"other revision id", set("/revision/revisionId", "r3"),
       "video_visual_observation_revision_mismatch"},
  };
  for (const Row& row : rows) {
    auto doc = sound_observation();
    row.edit(doc);
    // With `std::nullopt` the content hash is not compared with anything, which lets the hash rows
    // test form alone.
    auto checked = validate_visual_observation(doc, "vp1", "r2", std::nullopt);
    if (row.error.empty()) {
      EXPECT_TRUE(checked) << row.name << ": " << checked.error().text();
    } else {
      // An assertion that stops the test is needed here, since the next line reads `error()`,
      // which a passing result does not have.
      ASSERT_FALSE(checked) << row.name;
      EXPECT_EQ(checked.error().text(), row.error) << row.name;
    }
  }
  // On commit the hash must match character for character.
  auto upper = sound_observation();
  // Sixty-four capitals are well formed, as the "upper hash" row shows, so the refusal can come
  // only from the comparison with the lower-case `kHash`.
  at_path(upper, "/revision/contentHash") = std::string(64, 'A');
  EXPECT_EQ(validate_visual_observation(upper, "vp1", "r2", kHash).error().text(),
            "video_visual_observation_content_hash_mismatch");
  EXPECT_TRUE(validate_visual_observation(sound_observation(), "vp1", "r2", kHash));
}

// Tests reading the records by themselves, before the rules of the validator apply. An empty
// second string means the text must be read without error.
TEST(VisualObservationTest, RecordFormsAndTheStatusEnum) {
  using testing::expect_record_cases;
  // A record may also be an array with its fields in order. `["r1"]` reports length 2, not 1:
  // `parentRevisionId` at position 1 may be absent, so the first value truly missing is `sequence`
  // at position 2.
  expect_record_cases<VideoVisualObservationRevisionV1>({
      {R"(["r1",null,1,"h"])", ""},
      {R"(["r1"])", "invalid length 2, expected struct VideoVisualObservationRevisionV1 with 4 elements"},
      {R"({"revisionId":"r","sequence":1,"contentHash":"h","x":1})",
       "unknown field `x`, expected one of `revisionId`, `parentRevisionId`, `sequence`, `contentHash`"},
  });
  // Even an empty transform can be read as a record; refusing one is left to the validator, as the
  // "empty transform" row above shows.
  expect_record_cases<VideoVisualObservationTransformV1>({{"[]", ""}, {"[0.5]", ""}, {R"({"y":-1})", ""}});
  expect_record_cases<VideoVisualObservationStatusV1>({
      {R"("passed")", ""},
      {R"({"needs_correction":null})", ""},
      {R"("Passed")", "unknown variant `Passed`, expected `passed` or `needs_correction`"},
  });
  auto doc = sound_observation();
  // The whole observation may be an array too. The keys below must follow the order of the
  // record's fields, because position alone decides which value belongs to which field.
  boost::json::array seven;
  for (const char* key : {"schemaVersion", "projectId", "revision", "status", "sampledFrameCount",
                          "issues", "correctionProposals"}) {
    seven.push_back(doc.at(key));
  }
  // Seven values leave out the last field, `evidenceRefs`, and the document is refused; adding it
  // as the eighth makes the same array pass.
  EXPECT_EQ(validate_visual_observation(seven, "vp1", "r2", std::nullopt).error().text(),
            "video_visual_observation_invalid");
  seven.push_back(doc.at("evidenceRefs"));
  EXPECT_TRUE(validate_visual_observation(seven, "vp1", "r2", std::nullopt));
}

// A path is looked for word by word, after quotes and brackets around the word are set aside. A
// drive letter counts only with a slash or backslash after it, so "(D:/video)" is a path while
// "C:" and "16:9" are not, and a slash inside a word, as in "a/b", does not count.
TEST(LocalPathTest, Words) {
  struct Row {
    std::string text;
    bool path;
  };
  const std::vector<Row> rows = {
      {"plain words", false},         {"/abs", true},           {"\\\\server\\share", true},
      {"see \"/etc/x\".", true},      {"at (D:/video)", true},  {"file://x", true},
      {"ratio 16:9 is fine", false},  {"C:", false},            {"a/b relative", false},
      // Any Unicode white space parts words: a no-break, an em and an ideographic space.
      {"see\u00a0/etc/x", true},      {"at\u2003(D:\\video)", true},
      {"saved\u3000[/srv/a]", true},  {"a\u00a0b/c", false},
  };
  for (const Row& r : rows) EXPECT_EQ(contains_absolute_path(r.text), r.path) << r.text;
}

// Makes a well-formed digest with the "sha256:" prefix, unlike the bare `kHash`. A different
// character gives a different digest, so the roles in a report can be told apart.
std::string digest_of(char c) { return "sha256:" + std::string(64, c); }

// Builds a report whose parts agree with each other, which the rows then break. The issue points
// to sampled frame 45 at 1500 ms, its region ends exactly at the right edge (0.5 + 0.5 = 1), and
// the follow-up's candidate repeats the report's own revision, render job and output digest.
boost::json::object sound_report() {
  VisualCriticSamplePlan plan;
  plan.duration_frames = 300;
  plan.fps = 30;
  // Times follow from frame and rate: 45 * 1000 / 30 = 1500 and 90 * 1000 / 30 = 3000.
  plan.samples = {{45, 1500, digest_of('1')}, {90, 3000, digest_of('2')}};
  plan.uncovered_ranges = {{0, 45}, {91, 300}};
  // The digest is taken before the text is put together because the report must quote it; the plan
  // must not change after this line.
  const std::string plan_digest = visual_critic_sample_plan_digest(plan);
  auto report = json::parse(R"({
    "schemaVersion":"nuvra.video.visual_critic.v1","projectId":"proj","videoProjectId":"vp1",
    "revision":{"revisionId":"r2","contentHash":")" + digest_of('c') + R"(","sequence":2},
    "renderJobId":"video-render-2","outputDigest":")" + digest_of('d') + R"(","round":1,
    "status":"needs_revision","samplePlanDigest":")" + plan_digest + R"(",
    "critic":{"capabilityId":"video.visual_critic.review","connectionInstanceId":"conn-1",
              "modelId":"model.v1","operationRef":"op:1"},
    "issues":[{"id":"i1","severity":"major","category":"readability","frame":45,"timeMs":1500,
               "region":{"x":0.5,"y":0,"width":0.5,"height":1},"rule":"Text stays legible",
               "summary":"Caption is too small","remediationBrief":"Enlarge the caption",
               "targetIds":["clip-1"]}],
    "followups":[{"issueId":"i1",
      "baselineRevision":{"revisionId":"r1","contentHash":")" + digest_of('b') + R"(","sequence":1},
      "baselineRenderJobId":"video-render-1","baselineOutputDigest":")" + digest_of('e') + R"(",
      "candidateRevision":{"revisionId":"r2","contentHash":")" + digest_of('c') + R"(","sequence":2},
      "candidateRenderJobId":"video-render-2","candidateOutputDigest":")" + digest_of('d') + R"(",
      "sampledFrames":[45],"status":"improved","summary":"Larger than before"}]})")
                    .value()
                    .as_object();
  // The plan is added from the same object that was digested, so the two agree.
  report["samplePlan"] = to_json_value(plan);
  return report;
}

// Changes the plan and puts in the digest the changed plan has, so only the change is judged.
void replan(boost::json::object& o, const std::function<void(VisualCriticSamplePlan&)>& change) {
  // Goes through the typed record so that a change can use its fields. The report must still hold
  // a readable `samplePlan`, or `value()` fails.
  auto plan = from_json_value<VisualCriticSamplePlan>(o.at("samplePlan")).value();
  change(plan);
  o["samplePlan"] = to_json_value(plan);
  o["samplePlanDigest"] = visual_critic_sample_plan_digest(plan);
}

TEST(VisualCriticReportTest, EachCheckOneChangeAtATime) {
  using Edit = std::function<void(boost::json::object&)>;
  // A plain pass flag is enough here, because each refusal in this table carries the same error
  // text.
  struct Row {
    std::string name;
    Edit edit;
    bool passes;
  };
  // Rows that use `replan` renew the digest; rows that use `set` on the plan leave the old one.
  // That is why "stale digest" fails, while "range not digested" passes: uncovered ranges are not
  // part of the digested text. "id 160" passes because `projectId` is not compared with "vp1";
  // that is `videoProjectId`.
  const std::vector<Row> rows = {
      {"sound", [](auto&) {}, true},
      {"time 1499", [](auto& o) { replan(o, [](auto& p) { p.samples[0].time_ms = 1499; }); }, false},
      {"fps 29.97", [](auto& o) {
         // A fractional rate is allowed. Frame 1 lies at 1000 / 29.97 = 33.37 ms, which rounds to
         // 33.
         replan(o, [](auto& p) {
           p.fps = 29.97;
           p.samples = {{1, 33, digest_of('1')}};
         });
         // The issue and the follow-up name frame 45, which this plan no longer samples, so they
         // must go or the report would be refused for them.
         o["issues"] = boost::json::array();
         o["followups"] = boost::json::array();
       }, true},
      {"fps 240", [](auto& o) { replan(o, [](auto& p) {
         // At 240 frames a second frame 45 lies at 187.5 ms, which rounds up to 188, and frame 90
         // at 375. The issue's own `timeMs` has to move to 188 as well.
         p.fps = 240;
         p.samples = {{45, 188, digest_of('1')}, {90, 375, digest_of('2')}};
       }); at_path(o, "/issues/0/timeMs") = 188; }, true},
      {"fps 241", [](auto& o) { replan(o, [](auto& p) { p.fps = 241; }); }, false},
      {"fps 0", [](auto& o) { replan(o, [](auto& p) { p.fps = 0; }); }, false},
      {"one frame", [](auto& o) { replan(o, [](auto& p) { p.duration_frames = 1; }); }, false},
      {"no samples", [](auto& o) { replan(o, [](auto& p) { p.samples.clear(); }); }, false},
      {"nine samples", [](auto& o) { replan(o, [](auto& p) {
         p.samples.clear();
         // The frames run from 45 to 285 in steps of 30, inside the 300 frames and with matching
         // times (285 gives 9500), so the number of samples is what gets refused.
         for (std::uint64_t f = 0; f < 9; ++f) p.samples.push_back({f * 30 + 45, (f * 30 + 45) * 1000 / 30, digest_of('1')});
       }); }, false},
      {"frame twice", [](auto& o) { replan(o, [](auto& p) { p.samples[1] = p.samples[0]; }); }, false},
      {"range to end", [](auto& o) { replan(o, [](auto& p) { p.uncovered_ranges = {{200, 300}}; }); }, true},
      {"empty range", [](auto& o) { replan(o, [](auto& p) { p.uncovered_ranges = {{5, 5}}; }); }, false},
      {"stale digest", set("/samplePlan/samples/0/sha256", digest_of('9')), false},
      {"range not digested", set("/samplePlan/uncoveredRanges", boost::json::array()), true},
      {"round 0", set("/round", 0), false},
      {"round 4", set("/round", 4), false},
      {"status passed", set("/status", "passed"), false},
      {"width 0.50001", set("/issues/0/region/width", 0.50001), false},
      {"height 0", set("/issues/0/region/height", 0), false},
      {"brief 2048", set("/issues/0/remediationBrief", std::string(2048, 'a')), true},
      {"brief 2049", set("/issues/0/remediationBrief", std::string(2049, 'a')), false},
      {"Bearer", set("/issues/0/summary", "uses Bearer token"), false},
      {"blank summary", set("/issues/0/summary", "   "), false},
      {"address", set("/issues/0/summary", "see https://x.test"), false},
      {"frame not sampled", set("/issues/0/frame", 46), false},
      {"same render", set("/followups/0/baselineRenderJobId", "video-render-2"), true},
      {"same render and digest", [](auto& o) {
         // Sharing the render job alone passes in the row above; it is refused once the output
         // digest is also the same, since baseline and candidate would then be one output.
         at_path(o, "/followups/0/baselineRenderJobId") = "video-render-2";
         at_path(o, "/followups/0/baselineOutputDigest") = digest_of('d');
       }, false},
      {"revisions differ in sequence only", [](auto& o) {
         // The baseline now has the candidate's id and hash but keeps sequence 1. A different
         // sequence alone does not make it another revision.
         at_path(o, "/followups/0/baselineRevision/revisionId") = "r2";
         at_path(o, "/followups/0/baselineRevision/contentHash") = digest_of('c');
       }, false},
      {"id 160", set("/projectId", std::string(160, 'p')), true},
      {"id 161", set("/projectId", std::string(161, 'p')), false},
      {"id with slash", set("/projectId", "a/b"), false},
      {"upper digest", set("/outputDigest", "sha256:" + std::string(64, 'D')), false},
      {"unknown key", set("/extra", 1), false},
      {"other capability", set("/critic/capabilityId", "video.other"), false},
  };
  for (const Row& row : rows) {
    auto report = sound_report();
    row.edit(report);
    auto checked = validate_visual_critic_report(report, "vp1", "r2", "video-render-2", std::nullopt);
    // The result converts to bool only explicitly, hence the cast; comparing with the flag covers
    // both outcomes in one check.
    EXPECT_EQ(static_cast<bool>(checked), row.passes) << row.name;
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "video_visual_critic_report_invalid");
    }
  }
  auto thirteen = sound_report();
  auto& issues = thirteen["issues"].as_array();
  // Twelve copies join the one already there, making thirteen.
  for (int i = 2; i <= 13; ++i) {
    auto copy = issues[0];
    // Each copy gets its own id, "i2" to "i13", so that the refusal is not caused by a repeated
    // id.
    copy.as_object()["id"] = "i" + std::to_string(i);
    issues.push_back(copy);
  }
  EXPECT_FALSE(validate_visual_critic_report(thirteen, "vp1", "r2", "video-render-2", std::nullopt));
  auto two_same = sound_report();
  // Two issues are few enough, but both are "i1", and ids must be unique within a report.
  two_same["issues"].as_array().push_back(two_same["issues"].as_array()[0]);
  EXPECT_FALSE(validate_visual_critic_report(two_same, "vp1", "r2", "video-render-2", std::nullopt));
  // The last three calls keep the report sound and vary what the caller expects: another render
  // job is refused, another output digest is refused, and the report's own digest passes.
  EXPECT_FALSE(validate_visual_critic_report(sound_report(), "vp1", "r2", "video-render-3", std::nullopt));
  EXPECT_FALSE(validate_visual_critic_report(sound_report(), "vp1", "r2", "video-render-2", digest_of('0')));
  EXPECT_TRUE(validate_visual_critic_report(sound_report(), "vp1", "r2", "video-render-2", digest_of('d')));
}

// Fixes the exact text that is hashed: duration, rate, then frame, time and image digest joined by
// colons, with line feeds between and none at the end. Any change to this text would invalidate
// digests already stored in reports.
TEST(VisualCriticReportTest, SamplePlanDigestText) {
  VisualCriticSamplePlan plan;
  plan.duration_frames = 300;
  plan.fps = 29.97;
  // The short "sha256:x" is taken as it stands; computing the digest does not check the form of
  // the samples.
  plan.samples = {{1, 33, "sha256:x"}};
  EXPECT_EQ(visual_critic_sample_plan_digest(plan),
            "sha256:" + sha256_hex_of_bytes("300\n29.97\n1:33:sha256:x"));
  // A whole rate is written as "30", without a decimal part.
  plan.fps = 30;
  EXPECT_EQ(visual_critic_sample_plan_digest(plan),
            "sha256:" + sha256_hex_of_bytes("300\n30\n1:33:sha256:x"));
  // A tiny rate is written out in full as "0.00001", not with an exponent.
  plan.fps = 0.00001;
  EXPECT_EQ(visual_critic_sample_plan_digest(plan),
            "sha256:" + sha256_hex_of_bytes("300\n0.00001\n1:33:sha256:x"));
  EXPECT_EQ(visual_critic_frame_time_ms(45, 30), 1500u);
  EXPECT_EQ(visual_critic_frame_time_ms(1, 29.97), 33u);
}

// A reply may carry a whole document or replacements to the baseline, but not both. One
// replacement that fails refuses the whole reply, so no half-edited document comes out.
TEST(RvmlAuthoringReplyTest, AcceptanceRules) {
  // "Old" occurs once, so it can be replaced; "<" occurs many times, which makes it ambiguous as a
  // `before` text.
  const std::string baseline = "<rvml><scene id=\"a\"/><title>Old</title></rvml>";
  struct Row {
    std::string name;
    std::string reply;
    std::string accepted;  // empty: refused
  };
  // Four files is the largest list accepted here. The second entry uses the other pair of keys,
  // `path` and `source`, in place of `relativePath` and `content`.
  const std::string files4 =
      R"([{"relativePath":"components/a/pending/source.js","content":"x"},{"path":"b/c.js","source":"y"},{"relativePath":"c.js","content":""},{"relativePath":"d.js","content":""}])";
  // Text around a bare document is cut away, but inside the JSON `rvml` member trailing text is
  // refused. In "unchanged", replacing Old by New and then New by Old would give the baseline
  // back, and that is refused. "five files" drops the closing bracket of `files4` to append one
  // more entry.
  const std::vector<Row> rows = {
      {"empty object", "{}", ""},
      {"whole document", R"({"rvml":"<rvml><title>New</title></rvml>"})", "<rvml><title>New</title></rvml>"},
      {"fenced", "```json\n{\"rvml\":\"<rvml/></rvml>\"}\n```", "<rvml/></rvml>"},
      {"bare", "Here: <rvml>x</rvml> done", "<rvml>x</rvml>"},
      {"bare without markers", "no document", ""},
      {"both ways", R"({"rvml":"<rvml></rvml>","replacements":[{"before":"Old","after":"New"}]})", ""},
      {"replacement", R"({"replacements":[{"before":"Old","after":"New"}]})",
       "<rvml><scene id=\"a\"/><title>New</title></rvml>"},
      {"twice in baseline", R"({"replacements":[{"before":"<","after":"["}]})", ""},
      {"absent", R"({"replacements":[{"before":"Old","after":"New"},{"before":"Gone","after":"x"}]})", ""},
      {"unchanged", R"({"replacements":[{"before":"Old","after":"New"},{"before":"New","after":"Old"}]})", ""},
      {"unknown key", R"({"rvml":"<rvml></rvml>","notes":"x"})", ""},
      {"four files", R"({"rvml":"<rvml></rvml>","componentFiles":)" + files4 + "}", "<rvml></rvml>"},
      {"five files", R"({"rvml":"<rvml></rvml>","componentFiles":)" +
                         files4.substr(0, files4.size() - 1) + R"(,{"relativePath":"e.js","content":""}]})",
       ""},
      {"dot dot", R"({"rvml":"<rvml></rvml>","componentFiles":[{"relativePath":"a/../b.js","content":""}]})", ""},
      {"rooted", R"({"rvml":"<rvml></rvml>","componentFiles":[{"relativePath":"/b.js","content":""}]})", ""},
      {"backslash", R"({"rvml":"<rvml></rvml>","componentFiles":[{"relativePath":"a\\b.js","content":""}]})", ""},
      {"two documents", R"({"rvml":"<rvml></rvml> trailing"})", ""},
  };
  for (const Row& row : rows) {
    auto accepted = accept_rvml_authoring_reply(row.reply, baseline);
    if (row.accepted.empty()) {
      EXPECT_FALSE(accepted) << row.name;
    } else {
      // Stops before `accepted->rvml` is read, which a refused reply does not have.
      ASSERT_TRUE(accepted) << row.name << ": " << accepted.error().text();
      EXPECT_EQ(accepted->rvml, row.accepted) << row.name;
    }
  }
  // Builds a reply whose only variable is the byte length of one file's content. The limit is
  // inclusive: 65536 bytes pass and 65537 do not.
  auto sized = [](std::size_t bytes) {
    boost::json::object reply{{"rvml", "<rvml></rvml>"}};
    reply["componentFiles"] = boost::json::array{
        boost::json::object{{"relativePath", "a.js"}, {"content", std::string(bytes, 'x')}}};
    return json::write(reply);
  };
  EXPECT_TRUE(accept_rvml_authoring_reply(sized(65536), baseline));
  EXPECT_FALSE(accept_rvml_authoring_reply(sized(65537), baseline));
  const auto files = accept_rvml_authoring_reply(
      R"({"rvml":"<rvml></rvml>","componentFiles":)" + files4 + "}", baseline);
  // Shows that the second spelling of the keys ends up in the same fields as the first.
  EXPECT_EQ(files->component_files[1].relative_path, "b/c.js");
  EXPECT_EQ(files->component_files[1].content, "y");
  // An empty array reads as a record because each field may be absent. Refusing a reply with
  // nothing in it is the work of the acceptance step, as the "empty object" row shows.
  testing::expect_record_cases<StructuredAuthoredOutput>({
      {"[]", ""},
      {R"([null,[]])", ""},
      {R"({"notes":1})",
       "unknown field `notes`, expected one of `rvml`, `replacements`, `componentFiles`"},
  });
}

// The status that comes out is settled by the slides, not just copied from the reply, and a reply
// that contradicts itself is refused.
TEST(VisualReviewReplyTest, SlideChecksAndStatus) {
  // Wraps slides in a reply that says "passed" unless told otherwise, so rows that end differently
  // do so because of their slides.
  auto reply = [](const std::string& slides, const std::string& status = "passed") {
    return R"({"status":")" + status + R"(","summary":"Looks fine","slides":[)" + slides + "]}";
  };
  const std::string good =
      R"({"slideIndex":0,"observedLayout":"two columns","score":9,"issues":[],"revisionInstructions":""})";
  struct Row {
    std::string name;
    std::string reply;
    std::string status;  // empty: refused
  };
  // A slide with an issue and instructions turns "passed" into "needs_revision". The same kind of
  // issue without instructions is refused, as there is nothing to act on, and so is a score of 7.5
  // with no issue to explain it.
  const std::vector<Row> rows = {
      {"good", reply(good), "passed"},
      {"issue with instructions",
       reply(R"({"slideIndex":0,"observedLayout":"x","score":9,"issues":["title clipped at top"],"revisionInstructions":"shrink"})"),
       "needs_revision"},
      {"issue without instructions",
       reply(R"({"slideIndex":0,"observedLayout":"x","score":9,"issues":["title clipped"],"revisionInstructions":""})"),
       ""},
      {"low score without issues",
       reply(R"({"slideIndex":0,"observedLayout":"x","score":7.5,"issues":[],"revisionInstructions":""})"),
       ""},
      {"no observed layout", reply(R"({"slideIndex":0,"score":9,"issues":[],"revisionInstructions":""})"), ""},
      {"comment key",
       reply(R"({"slideIndex":0,"observedLayout":"x","score":9,"issues":[],"revisionInstructions":"","comment":"c"})"),
       ""},
      {"wrong index", reply(R"({"slideIndex":1,"observedLayout":"x","score":9,"issues":[],"revisionInstructions":""})"), ""},
      {"fenced", "```\n" + reply(good) + "\n```", "passed"},
      {"bad status", reply(good, "ok"), ""},
  };
  for (const Row& row : rows) {
    // The list holds the slide indexes the reply must cover, here just 0, so a review of slide 1
    // is refused.
    auto read = read_visual_review_reply(row.reply, {0});
    if (row.status.empty()) {
      ASSERT_FALSE(read) << row.name;
      // `rfind` with start 0 can match only at the beginning, so this tests the prefix and leaves
      // the detail after it open.
      EXPECT_EQ(read.error().text().rfind("visual_review_response_invalid:", 0), 0u) << row.name;
    } else {
      ASSERT_TRUE(read) << row.name << ": " << read.error().text();
      EXPECT_EQ(read->status, row.status) << row.name;
    }
  }
  // Cutting the first character removes the opening brace, so the text is no longer JSON and the
  // error says so after the shared prefix.
  EXPECT_EQ(read_visual_review_reply(reply(good).substr(1), {0}).error().text().rfind(
                "visual_review_response_invalid:json=", 0),
            0u);
  // Five values by position are enough: `reduceTextDensity` comes last and falls back to false.
  // The score 8 is written as 8.0 because the field is a floating-point number.
  EXPECT_EQ(to_json_text(from_json_text<VisualSlideReview>(R"([3,"x",8,[],""])").value()),
            R"({"slideIndex":3,"observedLayout":"x","score":8.0,"issues":[],"revisionInstructions":"","reduceTextDensity":false})");
  // The index must be a whole number that is not negative. The last case lacks `observedLayout` as
  // well, yet only `issues` is reported: the record can be read without a layout, and the refusal
  // in the "no observed layout" row comes from the reply check.
  testing::expect_record_cases<VisualSlideReview>({
      {R"({"slideIndex":-1,"score":8,"issues":[],"revisionInstructions":""})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"slideIndex":1.5,"score":8,"issues":[],"revisionInstructions":""})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"slideIndex":1,"score":8,"revisionInstructions":""})", "missing field `issues`"},
  });
}

}  // namespace
}  // namespace nuvra::domain::video_records
