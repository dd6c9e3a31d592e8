// The founder programs store on a real app.db: the workspace's newest snapshots and profile,
// its case join and counts, the refusals, and the key-order-free digest.
#include "domain/company/founder_program_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/company/company_creation.h"
#include "domain/company/company_test_fixture.h"
#include "utils/json_reader.h"

namespace nuvra::domain::company {
namespace {

class FounderProgramStoreTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = create_company("Founders", std::nullopt);
    ASSERT_TRUE(company) << company.error().text();
    company_ = company->id;
    exec(fmt::format(
        "INSERT INTO projects (id, tenant_id, company_id, slug, name, summary, status, "
        "created_by, updated_by, created_at, updated_at) VALUES ('p-1', '{0}', '{1}', 'p', 'P', "
        "'', 'active', 'u', 'u', 'x', 'x'), ('p-gone', '{0}', '{1}', 'g', 'G', '', 'active', "
        "'u', 'u', 'x', 'x')",
        tenant_.tenant_id, company_));
    exec("UPDATE projects SET archived_at = 'x' WHERE id = 'p-gone'");
  }

  // One catalog snapshot; its program_json is the whole entry.
  void program(std::string id, std::string slug, std::string name, std::string updated_at,
               std::string lifecycle = "verified") {
    ProgramCatalogEntry e;
    e.id = id;
    e.slug = slug;
    e.name = name;
    e.lifecycle_status = lifecycle;
    e.snapshot_digest = std::string(64, 'a');
    exec(fmt::format(
        "INSERT INTO founder_program_catalog_entries (id, schema_version, slug, name, operator, "
        "lifecycle_status, official_url, snapshot_digest, program_json, created_at, updated_at) "
        "VALUES ('{0}', 1, '{1}', '{2}', '', '{3}', '', '{0}', '{4}', 'c', '{5}')",
        id, slug, name, lifecycle, to_json_text(e), updated_at));
  }

  void revision(std::string id, int number, std::string archived = "NULL") {
    exec(fmt::format(
        "INSERT INTO startup_profile_revisions VALUES ('{0}', 1, '{1}', '{2}', 'p-1', {3}, "
        "'founder_review', '[{{\"key\":\"company.name\",\"value\":\"Nuvra\",\"status\":"
        "\"confirmed\",\"sourceRefs\":[],\"confirmedBy\":null,\"confirmedAt\":null,\"measuredAt\":"
        "null,\"sensitivity\":\"internal\",\"required\":true}}]', 'd{3}', 'me', 't{3}', 't{3}', "
        "{4})",
        id, tenant_.tenant_id, company_, number, archived));
  }

  void application(std::string id, std::string entry, std::string updated_at,
                   std::string packet = "NULL") {
    exec(fmt::format(
        "INSERT INTO founder_program_application_cases (id, schema_version, tenant_id, "
        "company_id, project_id, program_entry_id, startup_profile_revision_id, state, "
        "packet_artifact_id, evaluation_json, created_at, updated_at) VALUES ('{0}', 1, '{1}', "
        "'{2}', 'p-1', '{3}', 'rev-1', 'shortlisted', {4}, '{{\"fitScore\":7}}', 'c', '{5}')",
        id, tenant_.tenant_id, company_, entry, packet, updated_at));
  }

  std::string company_;
};

TEST_F(FounderProgramStoreTest, EmptyWorkspaceAndRefusals) {
  auto empty = get_founder_program_workspace("  p-1\t");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(to_json_text(*empty),
            R"({"projectId":"p-1","profile":null,"rows":[],"counts":{"programs":0,"verified":0,)"
            R"("applicationCases":0,"packets":0},"generatedAt":"2025-03-07T09:00:00+00:00",)"
            R"("readOnly":true})");
  struct Case {
    std::string id, error;
  };
  const Case cases[] = {{"   ", "project_id_required"},
                        {"", "project_id_required"},
                        {"missing", "project_not_found"},
                        {"p-gone", "project_not_found"}};
  for (const Case& c : cases) {
    auto refused = get_founder_program_workspace(c.id);
    ASSERT_FALSE(refused) << c.id;
    EXPECT_EQ(refused.error().text(), c.error) << c.id;
  }
}

TEST_F(FounderProgramStoreTest, NewestSnapshotsByNameWithTheirCasesAndCounts) {
  revision("rev-1", 1);
  revision("rev-2", 2);
  revision("rev-3", 3, "'gone'");
  program("yc:old", "y-combinator", "Y Combinator", "2025-01-01");
  program("yc:new", "y-combinator", "Y Combinator", "2025-02-01");
  program("a16z:1", "a16z-speedrun", "a16z speedrun", "2025-01-01", "draft");
  program("b:1", "b", "Beta Fellows", "2025-01-01");
  program("z:1", "z", "Zeta", "2025-01-01");
  application("case-old", "yc:old", "2025-03-01");
  application("case-b", "b:1", "2025-03-01", "'packet-b'");
  application("case-z", "z:1", "2025-03-02");

  auto ws = get_founder_program_workspace("p-1");
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE(ws->profile);
  EXPECT_EQ(ws->profile->id, "rev-2");
  EXPECT_EQ(ws->profile->revision, 2);
  ASSERT_EQ(ws->profile->fields.size(), 1u);
  EXPECT_EQ(ws->profile->fields[0].value, boost::json::value("Nuvra"));
  std::vector<std::string> order;
  for (const auto& row : ws->rows) {
    order.push_back(row.program.id + ":" +
                    (row.application_case ? row.application_case->id : std::string("-")));
  }
  // The case of the older snapshot is not shown.
  EXPECT_EQ(order, (std::vector<std::string>{"a16z:1:-", "b:1:case-b", "yc:new:-", "z:1:case-z"}));
  EXPECT_EQ(to_json_text(ws->counts),
            R"({"programs":4,"verified":3,"applicationCases":2,"packets":1})");
  EXPECT_EQ(to_json_text(*ws->rows[3].application_case),
            fmt::format(R"({{"id":"case-z","schemaVersion":1,"tenantId":"{}","companyId":"{}",)"
                        R"("projectId":"p-1","programEntryId":"z:1",)"
                        R"("startupProfileRevisionId":"rev-1","state":"shortlisted",)"
                        R"("selectedDeadline":null,"assignedFounderRoleId":null,)"
                        R"("reviewerRoleId":null,"workflowRunId":null,"packetArtifactId":null,)"
                        R"("approvalRecordId":null,"browserFillEvidenceRef":null,)"
                        R"("submissionReceiptArtifactId":null,"followUpAt":null,"outcome":null,)"
                        R"("evaluation":{{"fitScore":7}},"createdAt":"c","updatedAt":"2025-03-02",)"
                        R"("archivedAt":null}})",
                        tenant_.tenant_id, company_));

  // A snapshot that no longer decodes fails the whole read.
  exec("UPDATE founder_program_catalog_entries SET program_json = '{}' WHERE id = 'z:1'");
  auto broken = get_founder_program_workspace("p-1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("decode founder program row failed: "))
      << broken.error().text();
}

TEST_F(FounderProgramStoreTest, ReadsByIdSkipArchivedRows) {
  revision("rev-1", 1);
  revision("rev-9", 9, "'gone'");
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  auto live = get_startup_profile_revision(*c, "rev-1");
  ASSERT_TRUE(live && *live);
  EXPECT_EQ((*live)->digest, "d1");
  auto archived = get_startup_profile_revision(*c, "rev-9");
  ASSERT_TRUE(archived);
  EXPECT_FALSE(*archived);
  program("b:1", "b", "Beta", "2025-01-01");
  application("case-b", "b:1", "2025-03-01");
  auto found = get_founder_application_case(*c, "case-b");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->evaluation, json::parse(R"({"fitScore":7})").value());
  exec("UPDATE founder_program_application_cases SET evaluation_json = NULL");
  found = get_founder_application_case(*c, "case-b");
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE((*found)->evaluation.is_null());
  auto scope = read_founder_project_scope(*c, "p-1");
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->company_id, company_);
  // The scope read takes the id as given.
  EXPECT_EQ(read_founder_project_scope(*c, " p-1").error().text(), "project_not_found");
}

TEST(FounderProgramDigest, IgnoresKeyOrder) {
  const auto a = json::parse(R"({"b":"x","a":[{"d":2,"c":3}]})").value();
  const auto b = json::parse(R"({"a":[{"c":3,"d":2}],"b":"x"})").value();
  EXPECT_EQ(
      founder_program_digest(a),
      Result<std::string>("d80b2a6e4e38ddc672bb76dd06ce1875d7ce166bf091924f18329629126b3e69"));
  EXPECT_EQ(founder_program_digest(a), founder_program_digest(b));
}

}  // namespace
}  // namespace nuvra::domain::company
