// The shared delivery-evidence vocabulary: identifiers, tokens, safe texts, references and
// revision references.
#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/video_editor/project_delivery_evidence/evidence_test_support.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {
namespace {

namespace bj = boost::json;
using testing::parsed;

// Runs the evidence checks over tables of inputs paired with expected outcomes. JSON text is
// parsed first and handed to the check under test, and the returned bool, optional or error text
// is compared with the row. Failures stream the offending input, so a broken row can be found
// without counting. The tests share no state and may run in any order, but a few results are
// pinned by exact error code, so renaming a code means changing its rows too.
TEST(VisibleFrameChangeTest, BothFiguresMustReachTheirThresholds) {
  struct Case {
    const char* comparison;
    bool visible;
  };
  // The first row sits exactly on both limits, 0.08 and 0.16, and passes, so the limits are
  // inclusive. Dropping one figure to 0.079 or 0.159 gives false even though the other is 0.5:
  // neither makes up for the other. A figure given as a string, a missing figure or an array also
  // gives false instead of throwing.
  for (const Case& c : std::vector<Case>{
           {R"({"meanAbsoluteDifference":0.08,"changedPixelRatio":0.16})", true},
           {R"({"meanAbsoluteDifference":1,"changedPixelRatio":1})", true},
           {R"({"meanAbsoluteDifference":0.079,"changedPixelRatio":0.5})", false},
           {R"({"meanAbsoluteDifference":0.5,"changedPixelRatio":0.159})", false},
           {R"({"meanAbsoluteDifference":"0.5","changedPixelRatio":0.5})", false},
           {R"({"changedPixelRatio":0.5})", false},
           {R"([0.5,0.5])", false},
       }) {
    EXPECT_EQ(is_visible_frame_change(bj::parse(c.comparison)), c.visible) << c.comparison;
  }
}

// Covers two readers of observation JSON: one compares a nested committed revision with a given id
// and hash, the other extracts a frame and time pair.
TEST(VideoEvidencePredicatesTest, RevisionMatchAndFrameSamples) {
  struct Observation {
    const char* json;
    // Id and hash must both match exactly, so "H1" does not match "h1". The pair counts only
    // inside committedRevision; the same members at the top level do not match.
    bool matches;
  } observations[] = {
      {R"({"committedRevision":{"revisionId":"r1","contentHash":"h1"}})", true},
      {R"({"committedRevision":{"revisionId":"r2","contentHash":"h1"}})", false},
      {R"({"committedRevision":{"revisionId":"r1","contentHash":"H1"}})", false},
      {R"({"committedRevision":{"revisionId":"r1"}})", false},
      {R"({"committedRevision":{"revisionId":1,"contentHash":"h1"}})", false},
      {R"({"revisionId":"r1","contentHash":"h1"})", false},
      {R"([])", false},
  };
  for (const Observation& o : observations) {
    EXPECT_EQ(observation_matches_revision("r1", "h1", bj::parse(o.json)), o.matches) << o.json;
  }
  using Sample = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  // An empty optional stands for a sample that could not be read. The largest unsigned 64-bit
  // value is accepted for timeMs, so reading through a signed type would break that row. 400.0 is
  // refused although it is whole, because it parses as a floating-point number.
  struct Case {
    const char* json;
    Sample sample;
  } samples[] = {
      {R"({"frame":12,"timeMs":400})", std::pair<std::uint64_t, std::uint64_t>{12, 400}},
      {R"({"frame":0,"timeMs":18446744073709551615})",
       std::pair<std::uint64_t, std::uint64_t>{0, 18446744073709551615ull}},
      {R"({"frame":12,"timeMs":400.0})", std::nullopt},
      {R"({"frame":-1,"timeMs":400})", std::nullopt},
      {R"({"frame":"12","timeMs":400})", std::nullopt},
      {R"({"frame":12})", std::nullopt},
      {R"([12,400])", std::nullopt},
  };
  // Comparing the optionals checks presence and both numbers at once.
  for (const Case& c : samples) EXPECT_EQ(frame_sample_of(bj::parse(c.json)), c.sample) << c.json;
}

TEST(DeliveryIdentifierTest, BytesLengthAndFirstCharacter) {
  struct Case {
    std::string value;
    bool identifier;
    bool token;
  };
  // Identifiers and tokens differ in two ways here. 240 bytes is still an identifier but no longer
  // a token, while 160 bytes is both. A leading "-" or "." is allowed in a token but not in an
  // identifier. Empty text, spaces, slashes and non-ASCII bytes fail both.
  const Case cases[] = {
      {std::string(240, 'a'), true, false},
      {std::string(241, 'a'), false, false},
      {std::string(160, 'a'), true, true},
      {"", false, false},
      {"-job", false, true},
      {".job", false, true},
      {"job 1", false, false},
      {"r\xc3\xa9nder", false, false},
      {"a-b.c:d_e", true, true},
      {"job/1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_delivery_identifier(c.value), c.identifier) << c.value;
    EXPECT_EQ(is_evidence_token(c.value), c.token) << c.value;
  }
  // The label goes into the code unchanged, so "render job id" leaves its spaces in the result. A
  // valid id yields no code at all.
  EXPECT_EQ(delivery_evidence_error_code("bad id", "render job id"),
            "video_project_delivery_evidence_render job id_invalid");
  EXPECT_EQ(delivery_evidence_error_code("job-1", "render job id"), std::nullopt);
}

TEST(SafeEvidenceTextTest, LinksAreCaseSensitiveAndCredentialWordsAreNot) {
  struct Case {
    std::string text;
    std::size_t maximum;
    bool safe;
  };
  const Case cases[] = {
      {"The title card lingers.", 160, true},
      {"see HTTPS://example.com", 160, true},
      {"see https://example.com", 160, false},
      {"inline data:image/png", 160, false},
      {"Bearer token here", 160, false},
      {"Bearer", 160, true},
      {"the API_KEY leaked", 160, false},
      {"a Base64 blob", 160, false},
      {"Authorization header", 160, false},
      {"rawProviderPayload kept", 160, false},
      {"   \t ", 160, false},
      {std::string(161, 'x'), 160, false},
      {std::string(2048, 'x'), 2048, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_evidence_text(c.text, c.maximum), c.safe) << c.text;
}

TEST(PrefixedRefTest, PrefixAndRest) {
  struct Case {
    std::string value;
    std::string_view prefix;
    std::string expected;  // the id, or the error code
    bool ok;
  };
  // The two error codes separate two stages. A missing or differently cased prefix, including one
  // without its colon, gives the baseline code. Once the prefix matches, an empty or malformed
  // rest gives the identifier code. Only the prefix is removed, so "video-transaction:tx:1" keeps
  // the later colon and yields "tx:1".
  const Case cases[] = {
      {"video-render-job:job-1", kRenderJobRefPrefix, "job-1", true},
      {"video-render-job:", kRenderJobRefPrefix,
       "video_project_delivery_evidence_registration ref_invalid", false},
      {"video-render-job", kRenderJobRefPrefix, "video_project_baseline_registration_ref_invalid",
       false},
      {"Video-render-job:job-1", kRenderJobRefPrefix,
       "video_project_baseline_registration_ref_invalid", false},
      {"opc-deliverable:-d", kDeliverableRefPrefix,
       "video_project_delivery_evidence_registration ref_invalid", false},
      {"video-transaction:tx:1", kTransactionRefPrefix, "tx:1", true},
  };
  for (const auto& c : cases) {
    auto result = parse_prefixed_ref(c.value, c.prefix);
    // Must stop the test on a mismatch, because the next line reads either the value or the error
    // according to c.ok.
    ASSERT_EQ(static_cast<bool>(result), c.ok) << c.value;
    EXPECT_EQ(c.ok ? *result : result.error().text(), c.expected) << c.value;
  }
  // Unlike parse_prefixed_ref, this returns the whole reference with its scheme still attached.
  EXPECT_EQ(*parse_artifact_ref(bj::value("nuvra-artifact://asr-1")), "nuvra-artifact://asr-1");
  EXPECT_EQ(parse_artifact_ref(bj::value("NUVRA-artifact://asr-1")).error().text(),
            "video_project_baseline_registration_ref_invalid");
  // A value that is not a string gets a different code from a string with the wrong scheme.
  EXPECT_EQ(parse_artifact_ref(bj::value(7)).error().text(),
            "video_project_delivery_artifact_ref_invalid");
  EXPECT_EQ(render_job_ref("job-1"), "video-render-job:job-1");
  // Only the prefix is added; the digest's length is not checked here, and an absent digest stays
  // absent.
  EXPECT_EQ(sha256_digest_text(std::string("ab")), "sha256:ab");
  EXPECT_EQ(sha256_digest_text(std::nullopt), std::nullopt);
}

TEST(RevisionRefTest, ThreeMembersKeptAndEveryFaultNamed) {
  const std::string hash(64, 'a');
  const std::string upper(64, 'F');
  struct Case {
    std::string json;
    std::string code;  // empty: parses
  };
  // Faults are told apart by kind. A missing or wrongly typed member, or a sequence of 0, -1 or
  // 2.0, gives the general revision code. A string id that breaks the identifier rule gives the id
  // code. A hash string that is malformed gives the hash code: one row has 63 digits, the other
  // has 64 characters ending in "g".
  const Case cases[] = {
      {R"({"revisionId":"rev-1","sequence":1,"contentHash":")" + hash + R"("})", ""},
      {R"({"revisionId":"rev-1","sequence":3,"contentHash":")" + upper +
           R"(","parentRevisionId":"rev-0"})",
       ""},
      {R"({"revisionId":"rev-1","sequence":0,"contentHash":")" + hash + R"("})",
       std::string(kRevisionInvalid)},
      {R"({"revisionId":"rev-1","sequence":2.0,"contentHash":")" + hash + R"("})",
       std::string(kRevisionInvalid)},
      {R"({"revisionId":"rev-1","sequence":-1,"contentHash":")" + hash + R"("})",
       std::string(kRevisionInvalid)},
      {R"({"revisionId":7,"sequence":1,"contentHash":")" + hash + R"("})",
       std::string(kRevisionInvalid)},
      {R"({"revisionId":"rev-1","sequence":1})", std::string(kRevisionInvalid)},
      {R"("rev-1")", std::string(kRevisionInvalid)},
      {R"({"revisionId":"-rev","sequence":1,"contentHash":")" + hash + R"("})",
       "video_project_delivery_evidence_revision id_invalid"},
      {R"({"revisionId":"rev-1","sequence":1,"contentHash":")" + hash.substr(1) + R"("})",
       std::string(kContentHashInvalid)},
      {R"({"revisionId":"rev-1","sequence":1,"contentHash":")" + hash.substr(1) + R"(g"})",
       std::string(kContentHashInvalid)},
  };
  for (const auto& c : cases) {
    auto result = parse_revision_ref(parsed(c.json));
    if (c.code.empty()) {
      // The streamed error text is evaluated only when the assertion fails, so a successful result
      // is never asked for its error.
      ASSERT_TRUE(result) << c.json << ": " << result.error().text();
      // One passing row also carries parentRevisionId, so a size of three shows that extra members
      // are dropped, not refused.
      EXPECT_EQ(result->as_object().size(), 3u);
      EXPECT_FALSE(result->as_object().contains("parentRevisionId"));
    } else {
      ASSERT_FALSE(result) << c.json;
      EXPECT_EQ(result.error().text(), c.code) << c.json;
    }
  }
  // Upper-case digits are kept as written.
  auto kept = parse_revision_ref(parsed(cases[1].json));
  // Relies on the second row of the table holding the upper-case hash and sequence 3; inserting a
  // row before it breaks these two checks.
  EXPECT_EQ(kept->at("contentHash").as_string(), upper);
  EXPECT_EQ(kept->at("sequence"), bj::value(3));
}

TEST(SameJsonTest, NumbersByValueObjectsInAnyOrder) {
  // The default comparison goes by numeric value, so 1 equals 1.0 even inside nested arrays, and
  // member order is ignored.
  EXPECT_TRUE(same_json(parsed(R"({"a":1,"b":[0.5,2]})"), parsed(R"({"b":[0.5,2.0],"a":1.0})")));
  // A member holding null is not the same as a missing member.
  EXPECT_FALSE(same_json(parsed(R"({"a":1})"), parsed(R"({"a":1,"b":null})")));
  EXPECT_FALSE(same_json(parsed(R"([1,2])"), parsed(R"([2,1])")));
  EXPECT_FALSE(same_json(parsed(R"("1")"), parsed("1")));
  // Within one kind only: an integer never equals a float, signed and unsigned still do.
  EXPECT_FALSE(same_json(parsed("0"), parsed("0.0"), NumberMatch::kSameKind));
  EXPECT_TRUE(same_json(parsed("[0.5]"), parsed("[0.5]"), NumberMatch::kSameKind));
  // The values are built directly because Boost.JSON parses a small positive integer as signed,
  // which would leave the unsigned side untested.
  EXPECT_TRUE(same_json(bj::value(std::uint64_t{7}), bj::value(std::int64_t{7}), NumberMatch::kSameKind));
  // The stricter mode must reach nested members, not just the top level.
  EXPECT_FALSE(same_json(parsed(R"({"a":{"b":1}})"), parsed(R"({"a":{"b":1.0}})"),
                         NumberMatch::kSameKind));
}

TEST(AsrProducerStepsTest, BeatEvidence) {
  struct Case {
    std::string_view json;
    std::optional<std::string> beat;
  };
  // The rate is accepted at both ends, 0.0 and 1, and refused at -0.1 and 1.01. The beat is
  // whatever follows "postflight-asr:", later colons included, and it must itself be a valid
  // identifier. The object must have exactly these members: an added "x" or an "ID" in place of
  // "id" fails.
  const Case cases[] = {
      {R"({"status":"pass","scriptMatchRate":1,"verificationMode":"exact","id":"postflight-asr:beat-1"})",
       "beat-1"},
      {R"({"status":"pass","scriptMatchRate":0.0,"verificationMode":"bounded_context_retry","id":"postflight-asr:b.2:x_y"})",
       "b.2:x_y"},
      {R"({"status":"pass","scriptMatchRate":1.01,"verificationMode":"exact","id":"postflight-asr:b"})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":-0.1,"verificationMode":"exact","id":"postflight-asr:b"})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":"1","verificationMode":"exact","id":"postflight-asr:b"})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":1,"verificationMode":"exact","id":"postflight-asr:"})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":1,"verificationMode":"exact","id":"postflight-asr:-b"})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":1,"verificationMode":"exact","id":"asr:b"})",
       std::nullopt},
      {R"({"status":"fail","scriptMatchRate":1,"verificationMode":"exact","id":"postflight-asr:b"})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":1,"verificationMode":"fuzzy","id":"postflight-asr:b"})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":1,"verificationMode":"exact","id":"postflight-asr:b","x":1})",
       std::nullopt},
      {R"({"status":"pass","scriptMatchRate":1,"verificationMode":"exact","ID":"postflight-asr:b"})",
       std::nullopt},
      {R"("postflight-asr:b")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = check_asr_beat_evidence(parsed(c.json));
    if (c.beat) {
      ASSERT_TRUE(r) << c.json;
      EXPECT_EQ(*r, *c.beat);
    } else {
      ASSERT_FALSE(r) << c.json;
      // Every refused row gives the same code, whichever member is at fault.
      EXPECT_EQ(r.error().text(), "video_project_asr_producer_invalid");
    }
  }
  // The limit applies to the beat, not the whole id: 240 characters pass after the 15-character
  // prefix, and one more fails.
  const std::string long_beat(240, 'a');
  EXPECT_TRUE(check_asr_beat_evidence(bj::object{{"status", "pass"},
                                                 {"scriptMatchRate", 0.5},
                                                 {"verificationMode", "exact"},
                                                 {"id", "postflight-asr:" + long_beat}}));
  EXPECT_FALSE(check_asr_beat_evidence(bj::object{{"status", "pass"},
                                                  {"scriptMatchRate", 0.5},
                                                  {"verificationMode", "exact"},
                                                  {"id", "postflight-asr:" + long_beat + "a"}}));
}

TEST(AsrProducerStepsTest, NarrationBeatsAndAlignmentRefs) {
  const std::set<std::string, std::less<>> known = {"intro", "beat:2"};
  // value_or turns a failure into an ordinary mismatch instead of reading a value that is not
  // there.
  EXPECT_EQ(check_narration_beat_ids(bj::value("intro"), known).value_or(""), "intro");
  EXPECT_EQ(check_narration_beat_ids(bj::value("beat:2"), known).value_or(""), "beat:2");
  EXPECT_FALSE(check_narration_beat_ids(bj::value("outro"), known));
  EXPECT_FALSE(check_narration_beat_ids(bj::value(2), known));
  // The id is in the set yet still refused, so being known does not replace the check on its form.
  const std::set<std::string, std::less<>> odd = {" intro"};
  EXPECT_FALSE(check_narration_beat_ids(bj::value(" intro"), odd));

  // The reference comes back whole, with its prefix.
  EXPECT_EQ(check_alignment_refs(bj::value("audio-synthesis:intro")).value_or(""),
            "audio-synthesis:intro");
  EXPECT_EQ(check_alignment_refs(bj::value("audio-transcription:intro")).value_or(""),
            "audio-transcription:intro");
  // The bad inputs are a shortened prefix, a wrong prefix, no prefix, and a good prefix followed
  // by a malformed id.
  for (std::string_view bad :
       {"audio-synth:intro", "video-synthesis:intro", "intro", "audio-synthesis:in tro"}) {
    auto r = check_alignment_refs(bj::value(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "video_project_asr_producer_invalid");
  }
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_delivery_evidence
