// The evidence records of a search outcome as files, digests and the interface read them: keys
// in declaration order, every key written, scores that are not finite as null.
#include "domain/nuvra_search/search_records.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "utils/record.h"

namespace nuvra::domain::nuvra_search {
namespace {

// JSON has no way to write NaN or an infinity, so the writer must put null in their place. A
// reader then sees a missing score and not a broken file.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Used with both signs, since negative infinity must become null as well.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each record is filled by position and compared with its full text. That pins the order of the
// members as well as the order and names of the keys, so a reordered struct or key table fails
// here before stored files or digests change. Records with nothing in them are included on
// purpose: an empty list is written as [], an absent optional as null and an empty string as "".
TEST(SearchEvidenceRecords, WrittenForms) {
  // Some values sit at the top of their type. 4294967295 is the largest 32-bit count, and
  // 18446744073709551615 the largest 64-bit one, which would come out rounded if it passed through
  // a double on its way to the text.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {to_json_text(
           OwnedSource{"builtin", "search_result:p:1", "Title", "https://a/b", 4294967295u}),
       R"({"sourceKind":"builtin","evidenceRef":"search_result:p:1","title":"Title",)"
       R"("sourceRef":"https://a/b","tokenEstimate":4294967295})"},
      {to_json_text(
           SourceQualityScore{"e1", "news", 0.5, kNaN, kInf, 1.0, {"stale", "syndicated"}}),
       R"({"evidenceRef":"e1","sourceType":"news","authorityScore":0.5,"freshnessScore":null,)"
       R"("originalityScore":null,"queryMatchScore":1.0,"qualityFlags":["stale","syndicated"]})"},
      {to_json_text(EvidenceCluster{
           "c1", "prices", {"e1"}, {}, {"e2", "e3"}, {"news"}, "fresh", {}, "Prices rose"}),
       R"({"clusterId":"c1","topic":"prices","primaryEvidenceRefs":["e1"],)"
       R"("secondaryEvidenceRefs":[],"conflictEvidenceRefs":["e2","e3"],"sourceTypes":["news"],)"
       R"("freshness":"fresh","qualityFlags":[],"claimSummary":"Prices rose"})"},
      {to_json_text(DomainQualityRecord{"project", "p1", "a.example", -kInf, 1, 2, 3, 4, 5, 6,
                                        "2026-01-02T03:04:05+00:00"}),
       R"({"scopeKind":"project","scopeId":"p1","domain":"a.example","authorityScore":null,)"
       R"("fetchSuccessCount":1,"fetchFailureCount":2,"datePresentCount":3,"dateMissingCount":4,)"
       R"("syndicationCount":5,"userTrustedCount":6,"lastSeenAt":"2026-01-02T03:04:05+00:00"})"},
      {to_json_text(QualityBucket{"primary", {"e1", "e2"}}),
       R"({"label":"primary","evidenceRefs":["e1","e2"]})"},
      {to_json_text(SourceMixEntry{"news", 18446744073709551615u}),
       R"({"sourceType":"news","count":18446744073709551615})"},
      {to_json_text(EvidenceConflict{"date_conflict", "Two dates", {}}),
       R"({"reasonCode":"date_conflict","summary":"Two dates","evidenceRefs":[]})"},
      {to_json_text(KeyFinding{"c", "s", "", "", std::nullopt, {}}),
       R"({"claim":"c","summary":"s","impact":"","risk":"","observation":null,"evidenceRefs":[]})"},
      {to_json_text(ResearchVerifier{"passed", 3, 1, 2, 2, 1, std::nullopt}),
       R"({"status":"passed","evidenceRefCount":3,"freshEvidenceCount":1,"sourceTypeCount":2,)"
       R"("sourceFamilyCount":2,"researchGradeSourceFamilyCount":1,"blocker":null})"},
      {to_json_text(ResearchVerifier{
           "blocked", 0, 0, 0, 0, 0,
           VerifierBlocker{"source_evidence_missing", "No evidence.", false}}),
       R"({"status":"blocked","evidenceRefCount":0,"freshEvidenceCount":0,"sourceTypeCount":0,)"
       R"("sourceFamilyCount":0,"researchGradeSourceFamilyCount":0,"blocker":)"
       R"({"reasonCode":"source_evidence_missing","message":"No evidence.","recoverable":false}})"},
      // The compact text the corpus keeps: field order, no spaces.
      {to_json_text(GroundingGate{"passed", std::nullopt, "Grounded.", 1, 2, {"e1"}}),
       R"({"status":"passed","reasonCode":null,"message":"Grounded.","requiredClusterCount":1,)"
       R"("groundedClusterCount":2,"answerEvidenceRefs":["e1"]})"},
      {to_json_text(NormalizedSearchResult{}),
       R"({"id":"","title":"","url":"","snippet":"","claim":null,"summary":null,"impact":null,)"
       R"("risk":null,"observation":null,"language":null,"publishedAt":null,"sourceName":"",)"
       R"("sourceType":"","author":null,"organization":null,"evidencePreview":null,)"
       R"("provider":"","rank":0,"freshness":"","contentType":"","evidenceRef":"",)"
       R"("extracted":null,"rankingSignals":{"queryMatch":0.0,"freshness":0.0,"authority":0.0,)"
       R"("providerScore":0.0,"duplicateCount":0}})"},
      {to_json_text(ResearchDossier{"empty", "en", "", {}, {"H", {}}, {}, std::nullopt}),
       R"({"status":"empty","language":"en","overview":"","keyFindings":[],)"
       R"("presentationHints":{"headline":"H","sections":[]},"evidenceRefs":[],"provider":null})"},
  };
  // Compared as text and not as parsed JSON, because parsing would hide key order, spacing and the
  // form of numbers. A double keeps its decimal point, as in 1.0 and 0.0, while a count is written
  // bare, as in 3.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
