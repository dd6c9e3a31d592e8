// The evidence records of a search outcome as files, digests and the interface read them: keys
// in declaration order, every key written, scores that are not finite as null.
#include "domain/nuvra_search/search_records.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "utils/record.h"

namespace nuvra::domain::nuvra_search {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SearchEvidenceRecords, WrittenForms) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
