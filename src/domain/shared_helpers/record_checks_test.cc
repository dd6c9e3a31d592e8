// The shared record checks: which metadata counts, and exact comparisons.
#include "domain/shared_helpers/record_checks.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/sqlite.h"
#include "utils/json_reader.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

bj::value check_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(bj::value());
}

TEST(RecordChecksTest, SetupEventFacts) {
  const bj::value full = check_json(R"({"draftId":"d1","missingRefs":[1,2,3]})");
  EXPECT_EQ(setup_event_draft_id(&full), "d1");
  EXPECT_EQ(setup_event_missing_ref_count(&full), 3u);
  const bj::value empty = check_json(R"({"missingRefs":[]})");
  EXPECT_EQ(setup_event_missing_ref_count(&empty), 0u);
  EXPECT_FALSE(setup_event_draft_id(&empty));
  const bj::value wrong = check_json(R"({"draftId":7,"missingRefs":{"a":1}})");
  EXPECT_FALSE(setup_event_draft_id(&wrong));
  EXPECT_FALSE(setup_event_missing_ref_count(&wrong));
  const bj::value not_object = check_json(R"(["draftId"])");
  EXPECT_FALSE(setup_event_draft_id(&not_object));
  EXPECT_FALSE(setup_event_draft_id(nullptr));
  EXPECT_FALSE(setup_event_missing_ref_count(nullptr));
}

TEST(RecordChecksTest, SetupDraftTitleIsNothingUnlessTheDraftReads) {
  auto c = storage::Connection::open(":memory:");
  ASSERT_TRUE(c);
  // No drafts table at all: the read fails and the caller sees nothing.
  EXPECT_FALSE(setup_draft_title("d1", *c));
  ASSERT_TRUE(c->exec("CREATE TABLE company_setup_drafts (id TEXT PRIMARY KEY, title TEXT)"));
  ASSERT_TRUE(c->exec("INSERT INTO company_setup_drafts VALUES ('d1', 'Studio'), ('d2', NULL)"));
  EXPECT_EQ(setup_draft_title("d1", *c), "Studio");
  EXPECT_FALSE(setup_draft_title("D1", *c));
  EXPECT_FALSE(setup_draft_title("d2", *c));
  EXPECT_FALSE(setup_draft_title("missing", *c));
  EXPECT_FALSE(setup_draft_title(std::nullopt, *c));
}

TEST(RecordChecksTest, ProjectsAndCompanies) {
  company::Project p;
  p.id = "p1";
  p.company_id = "c1";
  EXPECT_TRUE(same_project_and_company(&p, {"p1", "c1"}));
  EXPECT_FALSE(same_project_and_company(&p, {"P1", "c1"}));
  EXPECT_FALSE(same_project_and_company(&p, {"p1", "C1"}));
  EXPECT_FALSE(same_project_and_company(nullptr, {"p1", "c1"}));

  std::vector<company::Company> companies(3);
  companies[0].id = "a";
  companies[1].id = "b";
  companies[1].name = "first b";
  companies[2].id = "b";
  companies[2].name = "second b";
  auto found = find_company_record(std::string("b"), companies);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "first b");
  EXPECT_FALSE(find_company_record(std::string("B"), companies));
  EXPECT_FALSE(find_company_record(std::nullopt, companies));
  EXPECT_FALSE(find_company_record(std::string("a"), {}));
}

TEST(RecordChecksTest, CatalogDigestChanges) {
  struct Case {
    std::optional<std::string_view> current;
    std::string_view reviewed;
    bool changed;
  };
  const Case cases[] = {
      {std::nullopt, R"({"catalogDigest":"d"})", true},
      {std::nullopt, R"({})", true},
      {R"("not an object")", R"({})", false},
      {R"("not an object")", R"({"catalogDigest":"d"})", true},
      {R"({"catalogDigest":"d"})", R"({"catalogDigest":"d"})", false},
      {R"({"catalogDigest":"d"})", R"({"catalogDigest":"e"})", true},
      {R"({"catalogDigest":"d"})", R"({"catalogDigest":5})", true},
      {R"({"catalogDigest":5})", R"({"catalogDigest":6})", false},
      {R"({})", R"({})", false},
  };
  for (const Case& c : cases) {
    const bj::value reviewed = check_json(c.reviewed);
    if (c.current) {
      const bj::value current = check_json(*c.current);
      EXPECT_EQ(catalog_digest_changed(&current, reviewed), c.changed) << *c.current;
    } else {
      EXPECT_EQ(catalog_digest_changed(nullptr, reviewed), c.changed) << c.reviewed;
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
