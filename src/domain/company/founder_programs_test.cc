// Founder program fit: eligibility rules in their order, the seven dimensions, confidence,
// urgency and gaps, and the readiness check of a catalog entry.
#include "domain/company/founder_programs.h"

#include <gtest/gtest.h>

#include "testing/record_cases.h"

#include <cmath>
#include <functional>
#include <limits>

namespace nuvra::domain::company {
namespace {

// The default reference ev-1 matches the official source in open_entry(), so a field built with no
// arguments already has its evidence. A test that wants a different value, such as "closed", keeps
// that reference without naming it.
ProgramFieldValue known(boost::json::value v = "yes", std::vector<std::string> refs = {"ev-1"}) {
  return {"verified", std::move(v), std::move(refs)};
}
// A null value and no references go with the unknown status. The readiness check asks no evidence
// for such a field, while the fit evaluation turns it into a gap.
ProgramFieldValue unknown() { return {"unknown", nullptr, {}}; }

// A verified, open entry with official evidence for every field.
ProgramCatalogEntry open_entry() {
  // This is the baseline the tests start from: it passes the readiness check and scores as open.
  // Tests change one or two things on a fresh copy, so a change to these defaults moves the
  // expected scores and texts below.
  ProgramCatalogEntry e;
  e.id = "prog-1";
  e.slug = "yc";
  e.lifecycle_status = "verified";
  e.name = "Y Combinator";
  e.official_url = "https://yc.test/";
  // The packet and entry tests compare this digest as text, so they build the same run of 64
  // letters in their expected JSON.
  e.snapshot_digest = std::string(64, 'a');
  e.verified_at = "2026-12-01T00:00:00Z";
  e.open_status = known("open");
  // The chained assignment gives five fields the same value and the same ev-1 reference.
  // open_status is set apart because its text drives timing and urgency.
  e.deadline = e.funding = e.dilution = e.residency = e.eligibility = known();
  // The six covered names are the JSON names of the fields, not the member names. ev-2 exists but
  // is not official and covers nothing, which lets a test point a field at a source that is
  // present and still does not count.
  e.evidence = {
      {"ev-1", true, {"openStatus", "deadline", "funding", "dilution", "residency", "eligibility"}},
      {"ev-2", false, {}}};
  // The value lies above the 0.9 limit for high confidence, so a test that leaves it alone gets
  // "high".
  e.confidence = 0.95;
  return e;
}

// The id rev-7 comes back in the evaluation id, the packet id and the packet's source list. Digest
// and update time stay at their defaults; the packet test sets them itself.
StartupProfileRevision profile(std::vector<StartupProfileField> facts) {
  StartupProfileRevision p;
  p.id = "rev-7";
  p.fields = std::move(facts);
  return p;
}

// The value comes before the references here, but the record takes the references first, so the
// return line swaps them. Sensitivity and confirmation details keep their defaults, which matters
// to the restricted case near the end.
StartupProfileField fact(std::string key, std::string status, boost::json::value v = "x",
                         std::vector<std::string> refs = {}, bool required = false) {
  return {std::move(key), std::move(status), std::move(refs), std::move(v), required};
}

TEST(StartupProfileFieldRecord, ReadsEveryKeyAndKeepsTheConfirmation) {
  // The inner object lists b before a on purpose. Writing it back gives a before b, while the
  // record's own keys stay in declaration order, so the output is not a plain echo of the input.
  const std::string full =
      R"({"key":"company.stage","value":{"b":1,"a":null},"status":"confirmed",)"
      R"("sourceRefs":["project:p1"],"confirmedBy":"founder","confirmedAt":"2026-01-02T00:00:00Z",)"
      R"("measuredAt":null,"sensitivity":"restricted","required":true})";
  auto read = from_json_text<StartupProfileField>(full);
  // The assertion stops the test on a failed read, because the lines below dereference the result.
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->confirmed_by, "founder");
  EXPECT_EQ(read->sensitivity, "restricted");
  EXPECT_FALSE(read->measured_at);
  // The column text keeps declaration order and writes a missing time as null.
  EXPECT_EQ(to_json_text(*read),
            R"({"key":"company.stage","value":{"a":null,"b":1},"status":"confirmed",)"
            R"("sourceRefs":["project:p1"],"confirmedBy":"founder",)"
            R"("confirmedAt":"2026-01-02T00:00:00Z","measuredAt":null,)"
            R"("sensitivity":"restricted","required":true})");
  // Leaving a key out and giving it as null are different things: sourceRefs and required have
  // defaults when absent but refuse null, while value must be present and may be null. In array
  // form the reported length is the index of the first missing element without a default: after
  // three elements, sourceRefs at index 3 is filled in and confirmedBy at index 4 fails.
  testing::expect_record_cases<StartupProfileField>({
      {R"({"key":"k","value":null,"status":"missing","sensitivity":"internal","extra":[1]})", ""},
      {R"({"key":"k","status":"missing","sensitivity":"internal"})", "missing field `value`"},
      {R"({"key":"k","value":1,"status":"missing"})", "missing field `sensitivity`"},
      {R"({"key":"k","value":1,"status":"s","sensitivity":"i","sourceRefs":null})",
       "invalid type: null, expected a sequence"},
      {R"({"key":"k","value":1,"status":"s","sensitivity":"i","required":null})",
       "invalid type: null, expected a boolean"},
      {R"({"key":"k","value":1,"status":"s","sensitivity":"i","confirmedBy":3})",
       "invalid type: integer `3`, expected a string"},
      {R"(["k",1,"s",[],null,null,null,"internal"])", ""},
      {R"(["k",1,"s",[],null,null,null,"internal",true])", ""},
      {R"(["k",1,"s"])", "invalid length 4, expected struct StartupProfileField with 9 elements"},
      {R"("k")", "invalid type: string \"k\", expected struct StartupProfileField"},
  });
  // The blank after the closing bracket checks that trailing white space does not fail the read.
  // The element leaves out sourceRefs and required, so the checks below show their defaults inside
  // a list as well.
  auto list = from_json_text<std::vector<StartupProfileField>>(
      R"([{"key":"a","value":1,"status":"s","sensitivity":"i"}] )");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_FALSE((*list)[0].required);
  EXPECT_TRUE((*list)[0].source_refs.empty());
}

TEST(ProgramEvidenceRecords, FieldValuesAndEvidenceReadWhole) {
  // An unknown field still has to spell out its null value, since a missing value is an error. For
  // the array with one element, value at index 1 is the first one lacking, hence length 1 in the
  // message.
  testing::expect_record_cases<ProgramFieldValue>({
      {R"({"status":"unknown","value":null})", ""},
      {R"({"status":"known","value":{"b":2,"a":1},"evidenceRefs":["ev-1"],"note":true})", ""},
      {R"({"status":"known"})", "missing field `value`"},
      {R"({"value":1})", "missing field `status`"},
      {R"({"status":"known","value":1,"evidenceRefs":null})",
       "invalid type: null, expected a sequence"},
      {R"(["known",5])", ""},
      {R"(["known"])", "invalid length 1, expected struct ProgramFieldValue with 3 elements"},
  });
  // The input has its keys out of order and one the record does not know. The output drops x and
  // puts the rest in declaration order.
  EXPECT_EQ(to_json_text(*from_json_text<ProgramFieldValue>(
                R"({"evidenceRefs":[],"value":null,"status":"unknown","x":1})")),
            R"({"status":"unknown","value":null,"evidenceRefs":[]})");
  // A repeated key is refused instead of letting the later one win. Just the start of the message
  // is compared, so text after the field name may change freely.
  EXPECT_TRUE(from_json_text<ProgramFieldValue>(R"({"status":"a","status":"b","value":1})")
                  .error()
                  .text()
                  .starts_with("duplicate field `status`"));

  // The keys stand in declaration order with no extra spaces, so reading and writing must give
  // back this exact text.
  const std::string evidence =
      R"({"id":"ev-1","sourceType":"official_terms","title":"Terms","url":"https://x.test/t",)"
      R"("publisher":"X","official":true,"accessedAt":"2026-10-09T00:00:00Z",)"
      R"("coveredFields":["funding","dilution"],"summary":"Official evidence reviewed for Terms."})";
  auto read = from_json_text<ProgramEvidence>(evidence);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(to_json_text(*read), evidence);
  // The array ends at coveredFields, index 7. The summary at index 8 is missing and has no
  // default, so the message reports length 8.
  const std::string eight = R"(["ev-1","t","T","u","p",true,"2026",[]])";
  // A quoted "true" is refused and not turned into a boolean, so a source cannot become official
  // through a string.
  testing::expect_record_cases<ProgramEvidence>({
      {R"({"id":"e","sourceType":"t","title":"T","url":"u","publisher":"p","official":false,)"
       R"("accessedAt":"a","summary":"s"})",
       ""},
      {R"({"id":"e","sourceType":"t","title":"T","url":"u","publisher":"p","accessedAt":"a",)"
       R"("summary":"s"})",
       ""},
      {R"({"id":"e","sourceType":"t","title":"T","url":"u","publisher":"p","official":"true",)"
       R"("accessedAt":"a","summary":"s"})",
       "invalid type: string \"true\", expected a boolean"},
      {eight, "invalid length 8, expected struct ProgramEvidence with 9 elements"},
  });
}

TEST(ProgramCatalogEntryRecord, ReadsTheStoredTextAndWritesEveryKey) {
  const ProgramCatalogEntry entry = open_entry();
  const std::string text = to_json_text(entry);
  // Only the head and tail of the text are pinned here; the fields in between are covered by
  // reading the text back and comparing whole entries below. An unset application URL must be
  // written as null, not left out.
  EXPECT_TRUE(
      text.starts_with(R"({"id":"prog-1","schemaVersion":1,"slug":"yc",)"
                       R"("name":"Y Combinator","operator":"","lifecycleStatus":"verified",)"
                       R"("officialUrl":"https://yc.test/","applicationUrl":null,)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("verifier":null,"confidence":0.95,"snapshotDigest":")" +
                             std::string(64, 'a') + R"(","changeSummary":null})"))
      << text;
  auto back = from_json_text<ProgramCatalogEntry>(text);
  ASSERT_TRUE(back) << back.error().text();
  // Equality of the whole entry catches a key that is written under one name and read under
  // another, which the two text checks would miss in the middle of the record.
  EXPECT_EQ(*back, entry);

  const std::string field = R"({"status":"unknown","value":null})";
  // This holds the mandatory keys except confidence and snapshotDigest. The cases add one or both,
  // so a missing-field message can name only the one left out.
  const std::string required =
      R"("id":"p:1","schemaVersion":1,"slug":"s","name":"N","operator":"O",)"
      R"("lifecycleStatus":"draft","officialUrl":"u","openStatus":)" +
      field + R"(,"deadline":)" + field + R"(,"funding":)" + field + R"(,"dilution":)" + field +
      R"(,"residency":)" + field + R"(,"eligibility":)" + field;
  // The schema version must be a JSON integer: 1.0 is refused for its type, before the many
  // missing keys of that object are reported. Confidence is looser and takes an integer, as the
  // check after this table shows.
  testing::expect_record_cases<ProgramCatalogEntry>({
      {"{" + required + R"(,"confidence":1,"snapshotDigest":"d","cohort":[1]})", ""},
      {"{" + required + R"(,"confidence":0.5})", "missing field `snapshotDigest`"},
      {"{" + required + R"(,"snapshotDigest":"d"})", "missing field `confidence`"},
      {"{" + required + R"(,"confidence":"high","snapshotDigest":"d"})",
       "invalid type: string \"high\", expected f64"},
      {"{" + required + R"(,"evidence":null,"confidence":1,"snapshotDigest":"d"})",
       "invalid type: null, expected a sequence"},
      {R"({"schemaVersion":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"(null)", "invalid type: null, expected struct ProgramCatalogEntry"},
  });
  // A JSON integer 1 becomes the double 1.0. Without this an entry with full confidence written as
  // a whole number could not be read.
  EXPECT_EQ(from_json_text<ProgramCatalogEntry>("{" + required +
                                                R"(,"confidence":1,"snapshotDigest":"d"})")
                ->confidence,
            1.0);
}

TEST(ProgramCatalogEntryCheck, RefusesEntriesThatCannotBackAnApplication) {
  // An empty expected value means the entry is ready. Otherwise it is the exact error code, which
  // for evidence problems ends in a colon and the field's JSON name.
  struct Case {
    const char* what;
    std::function<void(ProgramCatalogEntry&)> change;
    std::optional<std::string> expected;
  };
  // Fields are checked in a fixed order and the first failure is returned. With ev-1 cut down to
  // openStatus, that field passes and deadline is named, though funding and the others lack cover
  // too.
  const Case cases[] = {
      {"complete", [](ProgramCatalogEntry&) {}, std::nullopt},
      {"version", [](ProgramCatalogEntry& e) { e.schema_version = 2; }, "program_entry_invalid"},
      {"name", [](ProgramCatalogEntry& e) { e.name = ""; }, "program_entry_invalid"},
      {"url", [](ProgramCatalogEntry& e) { e.official_url = ""; }, "program_entry_invalid"},
      {"digest", [](ProgramCatalogEntry& e) { e.snapshot_digest = ""; }, "program_entry_invalid"},
      {"no verification time", [](ProgramCatalogEntry& e) { e.verified_at.reset(); },
       "program_verification_timestamp_required"},
      {"draft needs no evidence",
       [](ProgramCatalogEntry& e) {
         e.lifecycle_status = "draft";
         // The six known fields still refer to ev-1, which is now gone. A verified entry would be
         // refused for that, so the case shows that the evidence rule is skipped for drafts.
         e.evidence.clear();
       },
       std::nullopt},
      {"unofficial source", [](ProgramCatalogEntry& e) { e.evidence[0].official = false; },
       "program_official_evidence_required:openStatus"},
      {"source does not cover the field",
       [](ProgramCatalogEntry& e) { e.evidence[0].covered_fields = {"openStatus"}; },
       "program_official_evidence_required:deadline"},
      {"unknown needs none",
       [](ProgramCatalogEntry& e) {
         // Coverage shrinks exactly as in the case before, but the five uncovered fields become
         // unknown on the next line. That alone turns the refusal into a pass.
         e.evidence[0].covered_fields = {"openStatus"};
         e.deadline = e.funding = e.dilution = e.residency = e.eligibility = unknown();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The entry is rebuilt for each case, because the changes are made in place and would
    // otherwise pile up.
    ProgramCatalogEntry e = open_entry();
    c.change(e);
    EXPECT_EQ(check_application_case_ready(e), c.expected) << c.what;
  }
}

TEST(FounderProgramFit, AFullyKnownOpenProgram) {
  // The sector fact lists src-b before ev-1, and ev-1 is also the program's own reference. The
  // expected dimension shows the merged list sorted and with ev-1 once.
  const auto p = profile({fact("company.sector", "confirmed", "ai", {"src-b", "ev-1"}),
                          fact("company.stage", "derived", "seed", {"src-a"})});
  const ProgramFitEvaluation r = evaluate_program_fit(p, open_entry());
  // The id is made from the profile revision and the entry, so evaluating the same pair again
  // gives the same id.
  EXPECT_EQ(r.id, "evaluation:rev-7:prog-1");
  EXPECT_EQ(r.eligibility.status, "eligible");
  EXPECT_EQ(r.eligibility.evidence_refs, std::vector<std::string>{"ev-1"});
  // The checks below index into the list, so a wrong size has to end the test here.
  ASSERT_EQ(r.dimensions.size(), 7u);
  EXPECT_EQ(r.dimensions[0], (ProgramFitDimension{"sector_thesis", 25, 25, {"ev-1", "src-b"}}));
  // A derived fact earns four fifths of the maximum: 16 of 20. The confirmed sector fact above
  // gets its full 25.
  EXPECT_EQ(r.dimensions[1], (ProgramFitDimension{"stage", 16, 20, {"ev-1", "src-a"}}));
  // The total is the plain sum of the seven dimension scores, here 96. The leading 25u keeps the
  // sum unsigned like the score it is compared with.
  EXPECT_EQ(r.fit_score, 25u + 16 + 15 + 15 + 10 + 10 + 5);
  EXPECT_EQ(r.evidence_confidence, "high");
  EXPECT_EQ(r.urgency.level, "high");
  // Nothing is unknown on the program side and a stage fact is present. Without a stage fact there
  // would be an optional gap even for a complete entry.
  EXPECT_TRUE(r.gaps.empty());
}

TEST(FounderProgramFit, EligibilityRulesInOrder) {
  // Cases alter the program, the profile or neither default beyond one rule, starting from a
  // complete entry and a profile without facts. That start is itself eligible: missing facts do no
  // harm unless a fact is marked required.
  const struct {
    const char* name;
    std::function<void(ProgramCatalogEntry&, StartupProfileRevision&)> change;
    std::string status;
    std::string reason;
  } cases[] = {
      {"not verified", [](auto& e, auto&) { e.lifecycle_status = "draft"; }, "stale_evidence",
       "Critical program evidence is not currently verified."},
      {"no verification time", [](auto& e, auto&) { e.verified_at.reset(); }, "stale_evidence",
       "Critical program evidence is not currently verified."},
      {"unofficial evidence", [](auto& e, auto&) { e.funding.evidence_refs = {"ev-2"}; },
       "stale_evidence", "Critical program evidence is not currently verified."},
      {"closed", [](auto& e, auto&) { e.open_status = known("closed"); }, "ineligible",
       "The reviewed application window is closed."},
      {"closed as object",
       [](auto& e, auto&) {
         // The status may come wrapped in an object under the key value, and must then act like
         // the bare text "closed".
         e.open_status = known(boost::json::object{{"value", "closed"}});
       },
       "ineligible", "The reviewed application window is closed."},
      {"confirmed false",
       [](auto&, auto& p) {
         // The part after the dot is the entry's slug, so the fact speaks about this one program.
         // It rules the program out only when it is both false and confirmed; the derived false
         // further down leaves the result eligible.
         p.fields.push_back(fact("programEligibility.yc", "confirmed", false));
       },
       "ineligible", "A confirmed startup fact conflicts with the program requirements."},
      {"confirmed true",
       [](auto&, auto& p) { p.fields.push_back(fact("programEligibility.yc", "confirmed", true)); },
       "eligible", "Current evidence does not show a hard eligibility conflict."},
      {"derived false",
       [](auto&, auto& p) { p.fields.push_back(fact("programEligibility.yc", "derived", false)); },
       "eligible", "Current evidence does not show a hard eligibility conflict."},
      {"eligibility unknown", [](auto& e, auto&) { e.eligibility = unknown(); },
       "needs_information", "One or more required startup or program facts need confirmation."},
      {"required fact stale",
       [](auto&, auto& p) { p.fields.push_back(fact("team.size", "stale", 3, {}, true)); },
       "needs_information", "One or more required startup or program facts need confirmation."},
  };
  for (const auto& c : cases) {
    ProgramCatalogEntry e = open_entry();
    StartupProfileRevision p = profile({});
    c.change(e, p);
    const ProgramFitEvaluation r = evaluate_program_fit(p, e);
    EXPECT_EQ(r.eligibility.status, c.status) << c.name;
    // Comparing with a list of one element also checks that a rule which decides the status adds
    // no second reason.
    EXPECT_EQ(r.eligibility.reasons, std::vector<std::string>{c.reason}) << c.name;
    EXPECT_EQ(r.dimensions.size(), 7u) << "scored whatever the status: " << c.name;
  }
}

TEST(FounderProgramFit, FactScoresAndLookup) {
  // The share of the maximum depends on the fact's status: all for confirmed, 80 percent for
  // derived, 40 percent for stale. For the sector's 25 points that is 25, 20 and 10; for the
  // stage's 20 points derived gives 16 and stale 8.
  const struct {
    std::vector<StartupProfileField> facts;
    std::int32_t sector, stage;
  } cases[] = {
      {{fact("company.stage", "derived")}, 0, 16},
      {{fact("company.stage", "stale")}, 0, 8},
      {{fact("company.sector", "derived")}, 20, 0},
      {{fact("company.sector", "confirmed", nullptr), fact("company.name", "confirmed")}, 25, 0},
      {{fact("company.sector", "missing"), fact("company.industry", "stale")}, 10, 0},
      {{fact("fundraising.stage", "confirmed"), fact("company.stage", "unreviewed")}, 0, 0},
  };
  for (const auto& c : cases) {
    // The program side is complete in every case, so differences in the first two dimensions come
    // from the facts alone.
    const ProgramFitEvaluation r = evaluate_program_fit(profile(c.facts), open_entry());
    EXPECT_EQ(r.dimensions[0].score, c.sector) << c.facts.front().key;
    EXPECT_EQ(r.dimensions[1].score, c.stage) << c.facts.front().key;
  }
}

TEST(FounderProgramFit, EverythingUnknown) {
  ProgramCatalogEntry e = open_entry();
  // All six critical fields lose both value and evidence, so each one should appear among the
  // gaps.
  e.open_status = e.deadline = e.funding = e.dilution = e.residency = e.eligibility = unknown();
  e.confidence = 0;
  const ProgramFitEvaluation r =
      evaluate_program_fit(profile({fact("company.size", "missing", nullptr, {}, true)}), e);
  EXPECT_EQ(r.dimensions[2].score, 0);
  // Timing does not fall to zero when the status is unknown. It gets 3 points, the same as for a
  // status text that is not recognised, while a closed program gets none.
  EXPECT_EQ(r.dimensions[5].score, 3) << "no open status text";
  EXPECT_EQ(r.dimensions[6].score, 0);
  EXPECT_EQ(r.evidence_confidence, "unknown");
  EXPECT_EQ(r.urgency.level, "low");
  // Gap order is part of the result: required facts first, then the stage gap, then the program
  // fields. That makes two profile gaps and six program gaps here.
  std::vector<ProgramFitGap> expected{
      {"company.size", "Required startup fact is missing.", true},
      {"company.stage", "Stage fit cannot be scored from the current profile.", false}};
  // The names are in the order the evaluation reports them. Only openStatus and eligibility are
  // marked as required; the other four stay optional.
  for (const char* f :
       {"openStatus", "deadline", "funding", "dilution", "residency", "eligibility"}) {
    expected.push_back(
        {std::string("program.") + f, "Official program information remains unknown.",
         std::string_view(f) == "eligibility" || std::string_view(f) == "openStatus"});
  }
  EXPECT_EQ(r.gaps, expected);
}

TEST(FounderProgramFit, EvidenceConfidenceTimingAndUrgency) {
  // The limits 0.9 and 0.7 belong to the higher level, so 0.69 is the first value tried that
  // counts as low. Zero means unknown and not low. NaN needs its own case because every ordered
  // comparison with it is false.
  const struct {
    double confidence;
    const char* level;
  } confidences[] = {{0.9, "high"},
                     {0.7, "medium"},
                     {0.69, "low"},
                     {0, "unknown"},
                     {std::numeric_limits<double>::quiet_NaN(), "unknown"}};
  for (const auto& c : confidences) {
    ProgramCatalogEntry e = open_entry();
    e.confidence = c.confidence;
    EXPECT_EQ(evaluate_program_fit(profile({}), e).evidence_confidence, c.level) << c.confidence;
  }
  // Without a known deadline an open program keeps its 10 timing points but drops from high to
  // medium urgency. A rolling program stays at medium even with a deadline. The number 42 is
  // handled like an unrecognised text, so a value that is not a string must not break the
  // evaluation.
  const struct {
    boost::json::value open;
    bool deadline_known;
    std::int32_t timing;
    const char* urgency;
  } timings[] = {{"open", true, 10, "high"},      {"open", false, 10, "medium"},
                 {"rolling", true, 10, "medium"}, {"closed", true, 0, "none"},
                 {"soon", true, 3, "low"},        {42, true, 3, "low"}};
  for (const auto& t : timings) {
    ProgramCatalogEntry e = open_entry();
    e.open_status = known(t.open);
    if (!t.deadline_known) e.deadline = unknown();
    const ProgramFitEvaluation r = evaluate_program_fit(profile({}), e);
    EXPECT_EQ(r.dimensions[5].score, t.timing) << t.open;
    EXPECT_EQ(r.urgency.level, t.urgency) << t.open;
  }
  // Known critical fields K = 0..6 give 0, 1, 2, 3, 3, 4, 5.
  const std::int32_t by_known[] = {0, 1, 2, 3, 3, 4, 5};
  for (int k = 0; k <= 6; ++k) {
    ProgramCatalogEntry e = open_entry();
    // The pointers refer to the entry of this pass, so the array has to be rebuilt together with
    // it.
    ProgramFieldValue* fields[] = {&e.open_status, &e.deadline,  &e.funding,
                                   &e.dilution,    &e.residency, &e.eligibility};
    // The first k fields stay known and the rest are blanked. At k = 6 the loop does nothing,
    // which leaves the complete entry.
    for (int i = k; i < 6; ++i) *fields[i] = unknown();
    EXPECT_EQ(evaluate_program_fit(profile({}), e).dimensions[6].score, by_known[k]) << k;
  }
}

// Some keys have a fixed label. Others are turned into text by replacing dots and underscores with
// spaces, without a capital letter: team.founder_count becomes "team founder count".
TEST(FounderProgramFit, Labels) {
  EXPECT_EQ(profile_field_label("company.name"), "Company name");
  EXPECT_EQ(profile_field_label("company.stage"), "Current company stage");
  EXPECT_EQ(profile_field_label("team.founder_count"), "team founder count");
}

TEST(FounderPacketTest, PresentFactsBecomePacketFieldsInOrder) {
  // Three of the five facts survive. A missing status drops a fact even though it has a value, and
  // a null value drops one even though it is confirmed. An unfamiliar status such as "guessed"
  // does not drop the fact but is reported as missing.
  const auto fields = present_entries({
      fact("company.stage", "derived", 3, {"src-a"}),
      fact("company.stage", "missing", 3),
      fact("team_size.current", "guessed", "12"),
      fact("company.name", "confirmed", nullptr),
      fact("company.description", "stale", boost::json::array{"a", 1}),
  });
  EXPECT_EQ(fields,
            (std::vector<FounderPacketField>{
                {"company.stage", "Current company stage", "3", {"src-a"}, {"derived"}},
                {"team_size.current", "team size current", "12", {}, {"missing"}},
                {"company.description", "Describe the company", R"(["a",1])", {}, {"stale"}},
            }));
  EXPECT_EQ(json_value_text(nullptr), "");
  EXPECT_EQ(json_value_text("x"), "x");
  // Strings are written without quotes, while objects and arrays become JSON text. Object keys are
  // sorted, so the same facts give the same packet text whatever order they were stored in.
  EXPECT_EQ(json_value_text(boost::json::object{{"b", 1}, {"a", true}}), R"({"a":true,"b":1})");
}

TEST(FounderPacketTest, ReadinessFromFactsGapsAndEligibility) {
  // Eligibility and gaps are given directly and not computed, so a case can combine them in ways
  // the evaluation would not produce for open_entry().
  struct Case {
    std::string name;
    std::vector<StartupProfileField> facts;
    std::vector<ProgramFitGap> gaps;
    std::string eligibility;
    std::string readiness;
  };
  // A required item that is open leads to needs_information and outranks the rest. Otherwise an
  // unconfirmed optional fact, or an eligibility other than "eligible", asks for founder_review.
  // An optional gap has no influence, so the last case is still ready to fill.
  const std::vector<Case> cases = {
      {"all confirmed", {fact("company.name", "confirmed")}, {}, "eligible", "ready_to_fill"},
      {"optional fact unconfirmed",
       {fact("company.name", "confirmed"), fact("company.sector", "derived")},
       {},
       "eligible",
       "founder_review"},
      {"required fact unconfirmed",
       {fact("company.name", "derived", "x", {}, true)},
       {},
       "eligible",
       "needs_information"},
      {"not eligible",
       {fact("company.name", "confirmed")},
       {},
       "needs_information",
       "founder_review"},
      {"required gap",
       {fact("company.name", "confirmed")},
       {{"program.deadline", "unknown", true}},
       "eligible",
       "needs_information"},
      {"optional gap dropped",
       {fact("company.name", "confirmed")},
       {{"company.stage", "unscored", false}},
       "eligible",
       "ready_to_fill"},
  };
  for (const Case& c : cases) {
    ProgramFitEvaluation evaluation;
    evaluation.eligibility.status = c.eligibility;
    evaluation.gaps = c.gaps;
    const auto packet = build_founder_program_packet(profile(c.facts), open_entry(), evaluation);
    EXPECT_EQ(packet.readiness, c.readiness) << c.name;
  }
}

TEST(FounderPacketTest, PacketRecordAndMarkdown) {
  StartupProfileRevision p = profile({fact("company.name", "confirmed", "Nuvra", {"org:n"}),
                                      fact("company.stage", "missing", nullptr, {}, false)});
  p.digest = "pd";
  // The packet takes this as its generatedAt time and does not read the clock, which is what makes
  // the exact JSON comparison possible.
  p.updated_at = "2026-10-09T08:00:00+00:00";
  ProgramCatalogEntry e = open_entry();
  e.evidence.push_back({"ev-1", true, {}});  // a repeated id is listed once
  ProgramFitEvaluation evaluation;
  evaluation.eligibility.status = "eligible";
  evaluation.fit_score = 62;
  // The profile's item wins over a gap with the same id.
  evaluation.gaps = {{"company.stage", "gap reason", true}, {"program.deadline", "later", true}};
  const ProgramApplicationPacket packet = build_founder_program_packet(p, e, evaluation);
  // The missing stage fact yields an unresolved item and no answer. The provenance list joins
  // evidence ids, entry id and profile id, sorted and without repeats, so ev-1 appears once
  // although it was added twice.
  EXPECT_EQ(
      to_json_text(packet),
      R"({"schemaVersion":1,"id":"application-packet:rev-7:prog-1","profileRevisionId":"rev-7",)"
      R"("profileDigest":"pd","programEntryId":"prog-1","programDigest":")" +
          std::string(64, 'a') +
          R"(","readiness":"needs_information","answers":[{"fieldId":"company.name",)"
          R"("prompt":"Company name","answer":"Nuvra","maxLength":null,"sourceRefs":["org:n"],)"
          R"("factStatuses":["confirmed"]}],"attachments":[],"unresolvedItems":[{"id":)"
          R"("company.stage","reason":"Startup fact is missing and requires founder review.",)"
          R"("required":false},{"id":"program.deadline","reason":"later","required":true}],)"
          R"("risks":["Founder review is required before any external use or browser action.",)"
          R"("This packet does not authorize submission or acceptance of financing terms."],)"
          R"("provenance":{"generatedAt":"2026-10-09T08:00:00+00:00","executor":)"
          R"("nuvra-founder-program-operator","sourceRefs":["ev-1","ev-2","prog-1","rev-7"]}})");
  // The text is compared whole, including blank lines and the absence of a final line break.
  // Unresolved items show id and reason but not whether they are required.
  EXPECT_EQ(render_founder_program_packet_markdown(packet, e, evaluation),
            "# Y Combinator Application Packet\n\nReadiness: **needs_information**\n"
            "Eligibility: **eligible**\nFit score: **62/100**\n\n## Draft Answers\n"
            "### Company name\nNuvra\nFact status: confirmed\n\n## Unresolved Items\n"
            "- **company.stage**: Startup fact is missing and requires founder review.\n"
            "- **program.deadline**: later\n\n## Risks\n"
            "- Founder review is required before any external use or browser action.\n"
            "- This packet does not authorize submission or acceptance of financing terms.");

  // No facts and a default evaluation leave both the answers and the unresolved items empty, so
  // the rendering has to fall back on its fixed sentences.
  const ProgramApplicationPacket empty =
      build_founder_program_packet(profile({}), e, ProgramFitEvaluation{});
  const std::string text = render_founder_program_packet_markdown(empty, e, {});
  EXPECT_NE(text.find("## Draft Answers\nNo supported draft answers are available yet.\n"
                      "## Unresolved Items\n- None.\n\n## Risks"),
            std::string::npos)
      << text;
  // Building again from the same input must give the same id, since it comes from the profile and
  // entry ids and not from a random source.
  EXPECT_EQ(build_founder_program_packet(p, e, evaluation).id, packet.id);
}

// Assessments and packet items are built as values: keys come out sorted, absent ones as null.
TEST(FounderProgramValues, KeysSortedAndAbsentAsNull) {
  ProgramFitEvaluation evaluation;
  evaluation.id = "e";
  evaluation.dimensions = {{"stage", 4, 20, {"ev-1"}}};
  evaluation.gaps = {{"company.stage", "r", true}};
  struct Case {
    std::string name;
    boost::json::value value;
    std::string written;
  };
  // Expected texts have their keys in alphabetical order at every level, nested objects included.
  // An attachment without an artifact still writes artifactRef, so a reader finds the same set of
  // keys either way.
  const Case cases[] = {
      {"assessment", to_json_value(evaluation),
       R"({"dimensions":[{"evidenceRefs":["ev-1"],"id":"stage","maxScore":20,"score":4}],)"
       R"("eligibility":{"evidenceRefs":[],"reasons":[],"status":""},"evidenceConfidence":"",)"
       R"("fitScore":0,"gaps":[{"field":"company.stage","reason":"r","required":true}],"id":"e",)"
       R"("profileRevisionId":"","programEntryId":"","schemaVersion":1,)"
       R"("urgency":{"level":"","reason":""}})"},
      {"attachment without artifact",
       to_json_value(ProgramPacketAttachment{"deck", true, "missing", {}}),
       R"({"artifactRef":null,"name":"deck","required":true,"status":"missing"})"},
      {"attachment with artifact",
       to_json_value(ProgramPacketAttachment{"deck", false, "ready", "artifact:7"}),
       R"({"artifactRef":"artifact:7","name":"deck","required":false,"status":"ready"})"},
      {"answer", to_json_value(ProgramPacketAnswer{"f", "p", "a", 280, {}, {"confirmed"}}),
       R"({"answer":"a","factStatuses":["confirmed"],"fieldId":"f","maxLength":280,)"
       R"("prompt":"p","sourceRefs":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write(c.value), c.written) << c.name;
  // The same attachment written through to_json_text keeps declaration order, with name first. The
  // two ways of writing are not interchangeable where text is compared or hashed.
  EXPECT_EQ(to_json_text(ProgramPacketAttachment{"deck", true, "missing", {}}),
            R"({"name":"deck","required":true,"status":"missing","artifactRef":null})");
}

TEST(FounderProfileChecks, ProfileInputAndReadyToFill) {
  // One required and confirmed fact is the smallest input that passes both checks. The variants
  // below are copies of it with a single change.
  StartupProfileRevisionInput input{
      "p-1", "founder_review", {fact("company.name", "confirmed", "x", {}, true)}, "me"};
  // These checks return an error code or nothing, so a false result means that the input passed.
  EXPECT_FALSE(check_startup_profile_input(input));
  EXPECT_FALSE(check_ready_to_fill("ready_to_fill", open_entry(), input));
  ProgramCatalogEntry draft = open_entry();
  draft.lifecycle_status = "draft";
  EXPECT_EQ(check_ready_to_fill("ready_to_fill", draft, input),
            "application_case_not_ready_to_fill");
  // The same draft entry passes for another target status, because the strict conditions apply
  // just to moving to ready_to_fill.
  EXPECT_FALSE(check_ready_to_fill("shortlisted", draft, input));
  StartupProfileRevisionInput unconfirmed = input;
  unconfirmed.fields[0].status = "derived";
  EXPECT_EQ(check_ready_to_fill("ready_to_fill", open_entry(), unconfirmed),
            "application_case_not_ready_to_fill");
  StartupProfileRevisionInput restricted = input;
  restricted.fields[0].sensitivity = "restricted";
  // A restricted fact needs more than the status "confirmed": fact() leaves the confirmation
  // details unset, and the check answers with the key of that fact. The ready check then reports
  // the same problem under its own general code.
  EXPECT_EQ(check_startup_profile_input(restricted), "profile_confirmation_required:company.name");
  EXPECT_EQ(check_ready_to_fill("ready_to_fill", open_entry(), restricted),
            "application_case_not_ready_to_fill");
}

TEST(StartupFactReviewItems, EveryFieldNotExactlyConfirmedIsAddedInOrder) {
  auto field = [](std::string key, std::string status, bool required) {
    StartupProfileField f;
    f.key = std::move(key);
    f.status = std::move(status);
    f.required = required;
    return f;
  };
  // The status must match exactly. "Confirmed" with a capital and "confirmed " with a trailing
  // blank both count as not confirmed, so four of the five facts need review.
  const std::vector<StartupProfileField> fields = {
      field("company.name", "confirmed", true),   field("company.stage", "Confirmed", true),
      field("company.sector", "derived", false),  field("company.revenue", "missing", true),
      field("company.team", "confirmed ", false),
  };
  // The function appends to the caller's list, so an item that is already there has to stay in
  // front.
  std::vector<ProgramUnresolvedItem> items = {{"earlier", "kept", false}};
  startup_fact_review_items(fields, items);
  // The reason repeats the status as it is stored. The trailing blank of the last fact therefore
  // shows up as two spaces in its sentence.
  const struct {
    std::string id, reason;
    bool required;
  } want[] = {
      {"earlier", "kept", false},
      {"company.stage", "Startup fact is Confirmed and requires founder review.", true},
      {"company.sector", "Startup fact is derived and requires founder review.", false},
      {"company.revenue", "Startup fact is missing and requires founder review.", true},
      {"company.team", "Startup fact is confirmed  and requires founder review.", false},
  };
  ASSERT_EQ(items.size(), std::size(want));
  for (std::size_t k = 0; k < items.size(); ++k) {
    EXPECT_EQ(items[k].id, want[k].id);
    EXPECT_EQ(items[k].reason, want[k].reason);
    EXPECT_EQ(items[k].required, want[k].required) << want[k].id;
  }
}

TEST(DistinctFlaggedFacts, TheFirstFlaggedFactOfEachKeyInOrder) {
  // The unflagged seed entry neither appears nor blocks its key, so pre-seed is the first flagged
  // stage and series a is dropped. Keys compare by case: Team is kept beside team, while the
  // second team fact is a repeat.
  const std::vector<FlaggedFact> facts{{"stage", "seed", false},    {"stage", "pre-seed", true},
                                       {"team", "3", true},         {"stage", "series a", true},
                                       {"Team", "4", true},         {"team", "5", true}};
  EXPECT_EQ(distinct_flagged_facts(facts),
            (std::vector<FlaggedFact>{
                {"stage", "pre-seed", true}, {"team", "3", true}, {"Team", "4", true}}));
  EXPECT_TRUE(distinct_flagged_facts({{"a", "1", false}}).empty());
}

TEST(FounderProgramGapTest, RequiredFactGapNamesItsLabel) {
  // The gap keeps the fact's key unchanged, puts the status into the sentence and is marked as
  // required, which blocks a packet from being ready to fill.
  EXPECT_EQ(required_startup_fact_gap("stage", "missing"),
            (ProgramFitGap{"stage", "Required startup fact is missing.", true}));
  EXPECT_EQ(required_startup_fact_gap("", ""),
            (ProgramFitGap{"", "Required startup fact is .", true}));
}

}  // namespace
}  // namespace nuvra::domain::company
