// The hub catalog records and operations link references: defaults, the first missing key in
// table order, null only where allowed, enumerations and integer ranges, and every key written.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/workflow/hub_catalog_records.h"
#include "domain/workflow/operations_link_refs.h"
#include "utils/json_reader.h"

namespace nuvra::domain::workflow {
namespace {

// Leaves out "verified" on purpose, so that its default shows up in the item test.
constexpr std::string_view kPublisher = R"("publisher":{"publisherId":"p","displayName":"P"})";

TEST(HubCatalogRecordsTest, ItemsReleasesAndPublishers) {
  // Omits the id lists, the formats, the platforms and the confirmation flag, and adds an unknown
  // key "x". The read must fill in the former and ignore the latter.
  const std::string item =
      std::string(R"({"id":"i","kind":"workflow","slug":"s","title":"T",)") + R"("summary":"S",)" +
      std::string(kPublisher) +
      R"(,"latestReleaseId":"r","latestVersion":"1.0","trust":"verified","x":1})";
  auto read = read_hub_catalog_item(std::string_view(item));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->capability_ids.empty());
  EXPECT_FALSE(read->requires_confirmation);
  EXPECT_FALSE(read->publisher.verified);
  // The written text has the defaults spelled out, including the nested "verified":false, and "x"
  // is gone. Comparing the whole string also fixes the key order.
  EXPECT_EQ(to_json_text(*read),
            R"({"id":"i","kind":"workflow","slug":"s","title":"T","summary":"S","publisher":)"
            R"({"publisherId":"p","displayName":"P","verified":false},"latestReleaseId":"r",)"
            R"("latestVersion":"1.0","trust":"verified","capabilityIds":[],"connectionIds":[],)"
            R"("outputFormats":[],"platforms":[],"requiresConfirmation":false})");

  struct Case {
    std::string json, error_part;
  };
  // The first case lacks both slug and trust, and the error must name slug, the earlier one. The
  // last case lacks a key inside the publisher, so a nested failure has to reach the caller with
  // the inner key's name.
  const std::vector<Case> items = {
      {R"({"id":"i","kind":"k","title":"T","summary":"S","publisher":{"publisherId":"p","displayName":"P"},"latestReleaseId":"r","latestVersion":"1"})",
       "`slug`"},
      {R"({"id":"i","kind":"k","slug":"s","title":"T","summary":"S","latestReleaseId":"r","latestVersion":"1","trust":"t"})",
       "`publisher`"},
      {R"({"id":"i","kind":"k","slug":"s","title":"T","summary":"S","publisher":{"publisherId":"p"},"latestReleaseId":"r","latestVersion":"1","trust":"t"})",
       "`displayName`"},
  };
  for (const Case& c : items) {
    auto r = read_hub_catalog_item(std::string_view(c.json));
    ASSERT_FALSE(r) << c.json;
    // Looks for the key name alone, which leaves the rest of the wording free.
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
  }
  // manifestDigest is null and publishedAt is absent; both are accepted and both are written back
  // as null.
  const std::string release =
      R"({"id":"r","itemId":"i","version":"2","schemaVersion":"1","digest":"d","manifestDigest":null,"trust":"t","status":"published"})";
  auto rel = read_hub_release(std::string_view(release));
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_FALSE(rel->manifest_digest);
  EXPECT_EQ(to_json_text(*rel),
            R"({"id":"r","itemId":"i","version":"2","schemaVersion":"1","digest":"d",)"
            R"("manifestDigest":null,"trust":"t","status":"published","publishedAt":null})");
  // The version is the number 2 here instead of a string, and the read must fail.
  EXPECT_FALSE(read_hub_release(std::string_view(
      R"({"id":"r","itemId":"i","version":2,"schemaVersion":"1","digest":"d","trust":"t","status":"s"})")));
  // Leaving "verified" out gives false, as seen above, but an explicit null is refused: having a
  // default does not make a key nullable.
  EXPECT_FALSE(read_hub_publisher_summary(
      std::string_view(R"({"publisherId":"p","displayName":"P","verified":null})")));
  // A repeated key is an error; neither "p" nor "q" is chosen.
  auto twice =
      read_hub_publisher_summary(R"({"publisherId":"p","displayName":"P","publisherId":"q"})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("duplicate field `publisherId`"))
      << twice.error().text();
}

TEST(OperationsLinkRefTest, ReadsAndWritesEveryKey) {
  // Has no bindingId, which is written back as null, and a negative priority, which must survive
  // the round trip.
  auto link = read_operations_link_ref(
      R"({"kind":"template_draft","id":"d1","label":"Draft","source":"inferred","priority":-5})");
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(write_operations_link_ref(*link),
            R"({"bindingId":null,"kind":"template_draft","id":"d1","label":"Draft",)"
            R"("source":"inferred","priority":-5})");
  struct Case {
    std::string json, error_part;
  };
  // In the first three cases the expected word is absent from the input, so the message must list
  // accepted values; "Workflow" also shows that case matters. 2147483648 is one above the largest
  // 32-bit signed integer, and 1.5 is not rounded. The case without label lacks source too, and
  // label is the one named. The last case repeats a key with two valid values.
  const std::vector<Case> cases = {
      {R"({"kind":"Workflow","id":"a","label":"l","source":"manual","priority":1})",
       "template_draft"},
      {R"({"kind":"project","id":"a","label":"l","source":"manual","priority":1})", "goal"},
      {R"({"kind":"role","id":"a","label":"l","source":"auto","priority":1})", "inferred"},
      {R"({"kind":"role","id":"a","label":"l","source":"manual","priority":2147483648})", "i32"},
      {R"({"kind":"role","id":"a","label":"l","source":"manual","priority":1.5})", "1.5"},
      {R"({"kind":"role","id":"a","priority":1})", "`label`"},
      {R"({"kind":"role","kind":"goal","id":"a","label":"l","source":"manual","priority":1})",
       "`kind`"},
  };
  for (const Case& c : cases) {
    auto r = read_operations_link_ref(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace nuvra::domain::workflow
