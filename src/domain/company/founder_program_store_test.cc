// The founder programs store on a real app.db: the workspace's newest snapshots and profile,
// its case join and counts, the refusals, and the key-order-free digest.
#include "domain/company/founder_program_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/company/company_creation.h"
#include "domain/company/company_test_fixture.h"
#include "utils/json_reader.h"

#include <functional>

namespace nuvra::domain::company {
namespace {

// Fixture for the store tests: each test starts with one company, a live project "p-1" and an
// archived project "p-gone". The helpers below insert rows with plain SQL, past the store's own
// checks, so a test can choose ids, times, revision numbers and archived marks that the store
// would otherwise set itself.
class FounderProgramStoreTest : public CompanyStoreTest {
 protected:
  // The base SetUp must run first, because create_company, exec and tenant_ are used right after
  // it.
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = create_company("Founders", std::nullopt);
    // The text streamed after an assertion is evaluated only when the assertion fails, so error()
    // is not called on a good result. The same pattern is used throughout these tests.
    ASSERT_TRUE(company) << company.error().text();
    company_ = company->id;
    // Both projects go in live, and the archived mark is set by a second statement. The two rows
    // then differ in identity and archived_at only, so a refusal of "p-gone" comes from the mark.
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
    // The entry is built in C++ and serialized, so program_json has the shape the store decodes.
    // Id, slug, name and lifecycle are written twice, to the columns and into the JSON, and must
    // agree. The digest does not: the column gets the id, which differs from row to row, while the
    // JSON carries 64 times 'a'. Arguments go into quoted SQL text as they are, so they must not
    // contain a single quote.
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

  // Archived is raw SQL, not text: pass NULL or a literal with its own quotes, such as "'gone'".
  // The INSERT names no columns, so its values must follow the table's column order. The number
  // also makes the digest and the times, so revision 1 gets "d1" and "t1". Doubled braces are
  // fmt's escape for a single one.
  void revision(std::string id, int number, std::string archived = "NULL") {
    exec(fmt::format(
        "INSERT INTO startup_profile_revisions VALUES ('{0}', 1, '{1}', '{2}', 'p-1', {3}, "
        "'founder_review', '[{{\"key\":\"company.name\",\"value\":\"Nuvra\",\"status\":"
        "\"confirmed\",\"sourceRefs\":[],\"confirmedBy\":null,\"confirmedAt\":null,\"measuredAt\":"
        "null,\"sensitivity\":\"internal\",\"required\":true}}]', 'd{3}', 'me', 't{3}', 't{3}', "
        "{4})",
        id, tenant_.tenant_id, company_, number, archived));
  }

  // Packet is raw SQL as well, so a packet id needs its own quotes. Each case is tied to project
  // "p-1" and profile revision "rev-1", whatever revisions the test creates.
  void application(std::string id, std::string entry, std::string updated_at,
                   std::string packet = "NULL") {
    exec(fmt::format(
        "INSERT INTO founder_program_application_cases (id, schema_version, tenant_id, "
        "company_id, project_id, program_entry_id, startup_profile_revision_id, state, "
        "packet_artifact_id, evaluation_json, created_at, updated_at) VALUES ('{0}', 1, '{1}', "
        "'{2}', 'p-1', '{3}', 'rev-1', 'shortlisted', {4}, '{{\"fitScore\":7}}', 'c', '{5}')",
        id, tenant_.tenant_id, company_, entry, packet, updated_at));
  }

  // Id of the company made in SetUp; the row helpers and the expected JSON texts use it together
  // with tenant_.
  std::string company_;
};

TEST_F(FounderProgramStoreTest, EmptyWorkspaceAndRefusals) {
  // The workspace read trims its argument: the padded id finds the project, and the answer carries
  // "p-1" without the blanks.
  auto empty = get_founder_program_workspace("  p-1\t");
  ASSERT_TRUE(empty) << empty.error().text();
  // Comparing the whole text also fixes the member order and shows that a project without data
  // gives a null profile, an empty list and zero counts, not an error. The time is the test
  // clock's.
  EXPECT_EQ(to_json_text(*empty),
            R"({"projectId":"p-1","profile":null,"rows":[],"counts":{"programs":0,"verified":0,)"
            R"("applicationCases":0,"packets":0},"generatedAt":"2025-03-07T09:00:00+00:00",)"
            R"("readOnly":true})");
  struct Case {
    std::string id, error;
  };
  // An id of blanks only is treated like an empty one. An archived project gets the same answer as
  // one that does not exist.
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
  // Revision 3 has the highest number but is archived, so the workspace must fall back to revision
  // 2.
  revision("rev-1", 1);
  revision("rev-2", 2);
  revision("rev-3", 3, "'gone'");
  // Two snapshots share a slug and differ in updated_at. Only the later one may become a row, so
  // the five snapshots inserted here give four rows.
  program("yc:old", "y-combinator", "Y Combinator", "2025-01-01");
  program("yc:new", "y-combinator", "Y Combinator", "2025-02-01");
  // The draft entry is listed and counted as a program but not as verified. Its lower-case name
  // also tests the sort: a plain byte comparison of names would put "a16z speedrun" after "Zeta",
  // while the expected order has it first.
  program("a16z:1", "a16z-speedrun", "a16z speedrun", "2025-01-01", "draft");
  program("b:1", "b", "Beta Fellows", "2025-01-01");
  program("z:1", "z", "Zeta", "2025-01-01");
  // This case hangs on the January snapshot of y-combinator. The join goes by entry id and not by
  // slug, so the February row shows "-".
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
    // Each row is folded into "entry id:case id", with "-" for no case, so one comparison checks
    // the order, the chosen snapshots and the join.
    order.push_back(row.program.id + ":" +
                    (row.application_case ? row.application_case->id : std::string("-")));
  }
  // The case of the older snapshot is not shown.
  EXPECT_EQ(order, (std::vector<std::string>{"a16z:1:-", "b:1:case-b", "yc:new:-", "z:1:case-z"}));
  // The counts follow the rows shown, not the tables: four programs, three verified because a16z
  // is a draft, two cases because "case-old" has no row, and one packet, from "case-b".
  EXPECT_EQ(to_json_text(ws->counts),
            R"({"programs":4,"verified":3,"applicationCases":2,"packets":1})");
  // Row 3 is "z:1" by the order checked above. The evaluation_json column comes out as a nested
  // object under "evaluation", and columns the insert left out appear as null instead of being
  // dropped.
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
  // Only the prefix is compared, since the rest is the decoder's own message.
  EXPECT_TRUE(broken.error().text().starts_with("decode founder program row failed: "))
      << broken.error().text();
}

// The reads by id answer on two levels: the outer result says whether the read worked, the inner
// optional whether a live row was found. Hence the double checks such as live && *live.
TEST_F(FounderProgramStoreTest, ReadsByIdSkipArchivedRows) {
  revision("rev-1", 1);
  revision("rev-9", 9, "'gone'");
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  auto live = get_startup_profile_revision(*c, "rev-1");
  ASSERT_TRUE(live && *live);
  EXPECT_EQ((*live)->digest, "d1");
  auto archived = get_startup_profile_revision(*c, "rev-9");
  // An archived revision is a successful read with nothing in it, not an error. Callers must test
  // the inner optional before using it.
  ASSERT_TRUE(archived);
  EXPECT_FALSE(*archived);
  program("b:1", "b", "Beta", "2025-01-01");
  application("case-b", "b:1", "2025-03-01");
  auto found = get_founder_application_case(*c, "case-b");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->evaluation, json::parse(R"({"fitScore":7})").value());
  // A NULL evaluation column is a valid state: it must read as JSON null and not fail the
  // decoding.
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

// A small verified program object in the benchmark's source form.
boost::json::value benchmark_program() {
  // A field with a value and a null unresolvedReason converts to "known", one with a null value
  // and a reason to "unknown". The single evidence item supports all the topics the readiness
  // check asks for, so the unchanged object passes and a test can break one thing at a time.
  return json::parse(R"({"slug":"alpha","operator":"Alpha Op",
    "openStatus":{"value":"open","unresolvedReason":null,"evidenceRefs":["a-page"]},
    "schemaVersion":1,"id":"program:alpha","name":"Alpha","status":"verified",
    "officialUrl":"https://alpha.test","applicationUrl":"https://alpha.test/apply",
    "terms":{"fundingAmount":{"value":100,"currency":"USD","unresolvedReason":null,
      "evidenceRefs":["a-page"]},"dilution":{"value":null,"unit":"percent",
      "unresolvedReason":"n/a","evidenceRefs":["a-page"]}},
    "eligibility":{"summary":"s","rules":[]},"location":{"mode":"remote","countries":[]},
    "deadline":{"type":"fixed","value":"2026-11-03T04:00:00Z","timezone":null,
      "unresolvedReason":null,"evidenceRefs":["a-page"]},
    "cohort":{"value":null,"unresolvedReason":"n/a","evidenceRefs":[]},
    "evidence":[{"id":"a-page","url":"https://alpha.test","sourceType":"official_program_page",
      "title":"Alpha page","observedAt":"2026-10-09T00:00:00Z",
      "supports":["status","eligibility","location","deadline","cohort","terms"]}],
    "verifiedAt":"2026-10-09T00:00:00Z","confidence":"medium"})")
      .value();
}

TEST(FounderProgramBenchmark, ConvertsAProgramObject) {
  const boost::json::value p = benchmark_program();
  auto entry = convert_benchmark_program(p);
  ASSERT_TRUE(entry) << entry.error().text();
  // The digest is taken over the source object, not over the converted entry. Its first 12
  // characters end the entry id, so a changed source gives a new id while an unchanged one keeps
  // its own.
  const std::string digest = founder_program_digest(p).value();
  EXPECT_EQ(entry->id, "program:alpha:" + digest.substr(0, 12));
  EXPECT_EQ(entry->snapshot_digest, digest);
  EXPECT_EQ(entry->open_status, (ProgramFieldValue{"known", "open", {"a-page"}}));
  // The source gives dilution a null value with the reason "n/a", and that makes it unknown even
  // though it has an evidence reference.
  EXPECT_EQ(entry->dilution.status, "unknown");
  EXPECT_EQ(entry->funding.status, "known");
  // The source's location has no evidenceRefs of its own. The reference comes from the evidence
  // item that lists "location" among its supports; location is called residency in the entry.
  EXPECT_EQ(entry->residency.evidence_refs, std::vector<std::string>{"a-page"});
  // The source's word "medium" becomes the number 0.75.
  EXPECT_EQ(entry->confidence, 0.75);
  ASSERT_EQ(entry->evidence.size(), 1u);
  // The six supported topics give six covered fields, but not one for one: status becomes
  // openStatus, location becomes residency, terms splits into funding and dilution, and cohort
  // gives nothing. The publisher is the program's operator.
  EXPECT_EQ(to_json_text(entry->evidence[0]),
            R"({"id":"a-page","sourceType":"official_program_page","title":"Alpha page",)"
            R"("url":"https://alpha.test","publisher":"Alpha Op","official":true,)"
            R"("accessedAt":"2026-10-09T00:00:00Z","coveredFields":["openStatus",)"
            R"("eligibility","residency","deadline","funding","dilution"],)"
            R"("summary":"Official evidence reviewed for Alpha page."})");
  EXPECT_EQ(entry->verifier, "nuvra-founder-program-benchmark");
  EXPECT_EQ(entry->change_summary, "Imported from the sourced Nuvra Phase 2 benchmark.");
  // The check returns the refusal text, so an empty optional means the entry is ready.
  EXPECT_FALSE(check_application_case_ready(*entry));
}

TEST(FounderProgramBenchmark, ConversionAndValidationEdges) {
  struct Case {
    std::string name;
    std::function<void(boost::json::object&)> change;
    std::string error;  // empty: converts and validates
  };
  // The return type must be spelled out as a reference. With a deduced type the lambda would
  // return a copy, and the edits in the cases below would be lost.
  const auto evidence0 = [](boost::json::object& p) -> boost::json::object& {
    return p["evidence"].as_array()[0].as_object();
  };
  // Conversion errors end in the path of the field, or in the slug when the evidence is absent;
  // readiness errors end in the name of the uncovered entry field. "official" without the
  // underscore does not count as an official source, and an item supporting only cohort covers no
  // field, so both are refused at openStatus, the first field checked.
  const std::vector<Case> cases = {
      {"blank slug", [](auto& p) { p["slug"] = "   "; },
       "founder_program_benchmark_field_missing:/slug"},
      {"spaced slug", [](auto& p) { p["slug"] = " alpha "; }, ""},
      {"no evidence", [](auto& p) { p.erase("evidence"); },
       "founder_program_benchmark_evidence_missing:alpha"},
      {"evidence title", [&](auto& p) { evidence0(p).erase("title"); },
       "founder_program_benchmark_field_missing:/title"},
      {"funding without value member",
       [&](auto& p) {
         p["terms"].as_object()["fundingAmount"].as_object().erase("value");
         // Without "terms" the item covers neither funding nor dilution, and the expected refusal
         // names funding. The earlier topics must stay in the list, or the refusal would stop at
         // one of them. The erased value itself does not make the conversion fail.
         evidence0(p)["supports"] =
             boost::json::array{"status", "eligibility", "location", "deadline"};
         p["terms"].as_object()["fundingAmount"].as_object()["evidenceRefs"] = boost::json::array{};
       },
       "program_official_evidence_required:funding"},
      {"source type without underscore", [&](auto& p) { evidence0(p)["sourceType"] = "official"; },
       "program_official_evidence_required:openStatus"},
      {"cohort only", [&](auto& p) { evidence0(p)["supports"] = boost::json::array{"cohort"}; },
       "program_official_evidence_required:openStatus"},
      {"not verified needs nothing",
       [&](auto& p) {
         // Official evidence and a verification time are demanded of verified programs only, so
         // the draft passes with neither.
         p["status"] = "draft";
         p.erase("verifiedAt");
         evidence0(p)["supports"] = boost::json::array{};
       },
       ""},
      {"verified without time", [](auto& p) { p.erase("verifiedAt"); },
       "program_verification_timestamp_required"},
  };
  for (const Case& c : cases) {
    // A new object is built for each case, so that changes do not add up.
    boost::json::value p = benchmark_program();
    c.change(p.as_object());
    auto entry = convert_benchmark_program(p);
    std::string error;
    // Conversion and readiness check share one error slot: the check runs only on a converted
    // entry, and the text stays empty when both succeed.
    if (!entry) {
      error = entry.error().text();
    } else if (auto refused = check_application_case_ready(*entry)) {
      error = *refused;
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// One evidence item: required texts in their reading order, the official prefix on the stored
// source type, covered fields by topic with repeats kept, and the title kept as stored.
TEST(FounderProgramBenchmark, EvidenceItemsConvertOrNameTheirFirstMissingField) {
  struct Case {
    std::string item;
    std::string expected;  // the record's JSON text, or the error text
  };
  // The shared members come without braces, so a case can add its own title and supports before
  // closing the object.
  const std::string base =
      R"("id":"e","url":"https://u.test","sourceType":"official_terms","observedAt":"t")";
  // A number where text is expected, null and blank text all count as missing. The second item
  // lacks both title and url, and title is named because it is read first. In the spaced item,
  // supports yields openStatus for status, nothing for cohort, funding and dilution for terms,
  // nothing for the number 3, and funding and dilution again. Supports that is not an array covers
  // nothing. "unofficial_page" fails the prefix test, while "official_" alone passes it.
  const std::vector<Case> cases = {
      {R"({"id":"e","url":7,"sourceType":"x","title":"T","observedAt":"t"})",
       "founder_program_benchmark_field_missing:/url"},
      {R"({"id":"e","sourceType":"x","observedAt":"t"})",
       "founder_program_benchmark_field_missing:/title"},
      {R"({"id":"e","url":"u","sourceType":" \t","title":"T","observedAt":"t"})",
       "founder_program_benchmark_field_missing:/sourceType"},
      {R"({"url":"u","sourceType":"x","title":"T","observedAt":"t"})",
       "founder_program_benchmark_field_missing:/id"},
      {R"({"id":"e","url":"u","sourceType":"x","title":"T","observedAt":null})",
       "founder_program_benchmark_field_missing:/observedAt"},
      {"{" + base + R"(,"title":" Spaced ","supports":["status","cohort","terms",3,"terms"]})",
       R"({"id":"e","sourceType":"official_terms","title":" Spaced ","url":"https://u.test",)"
       R"("publisher":"Op","official":true,"accessedAt":"t","coveredFields":["openStatus",)"
       R"("funding","dilution","funding","dilution"],)"
       R"("summary":"Official evidence reviewed for  Spaced ."})"},
      {R"({"id":"e","url":"u","sourceType":"officialterms","title":"T","observedAt":"t",)"
       R"("supports":"status"})",
       R"({"id":"e","sourceType":"officialterms","title":"T","url":"u","publisher":"Op",)"
       R"("official":false,"accessedAt":"t","coveredFields":[],)"
       R"("summary":"Official evidence reviewed for T."})"},
      {R"({"id":"e","url":"u","sourceType":"unofficial_page","title":"T","observedAt":"t",)"
       R"("supports":["location","deadline","eligibility"]})",
       R"({"id":"e","sourceType":"unofficial_page","title":"T","url":"u","publisher":"Op",)"
       R"("official":false,"accessedAt":"t","coveredFields":["residency","deadline",)"
       R"("eligibility"],"summary":"Official evidence reviewed for T."})"},
      {R"({"id":"e","url":"u","sourceType":"official_","title":"T","observedAt":"t"})",
       R"({"id":"e","sourceType":"official_","title":"T","url":"u","publisher":"Op",)"
       R"("official":true,"accessedAt":"t","coveredFields":[],)"
       R"("summary":"Official evidence reviewed for T."})"},
  };
  for (const Case& c : cases) {
    auto converted = convert_program_evidence(json::parse(c.item).value(), "Op");
    // Success and failure are folded into one text, so the table needs a single expected column.
    EXPECT_EQ(converted ? to_json_text(*converted) : converted.error().text(), c.expected)
        << c.item;
  }
}

TEST_F(FounderProgramStoreTest, BenchmarkImportIsIdempotent) {
  // Called without an argument, the import reads its default document, which holds 20 programs.
  auto first = import_founder_program_benchmark();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 20u);
  EXPECT_EQ((*first)[0].slug, "y-combinator");
  EXPECT_EQ((*first)[0].deadline.value.at("value"), "2026-11-03T04:00:00Z");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM founder_program_catalog_entries"), "20");
  // The clock moves on between the imports, so a second run that rewrote a row would leave a later
  // time in it. The last query relies on this: all 20 rows must still carry the first import's
  // time in both columns.
  advance(std::chrono::minutes(1));
  auto second = import_founder_program_benchmark();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)[0].id, (*first)[0].id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM founder_program_catalog_entries"), "20");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM founder_program_catalog_entries WHERE created_at = "
                   "'2025-03-07T09:00:00+00:00' AND updated_at = created_at"),
            "20");

  // The root must be an object and "programs" an array. In the third document many fields are
  // absent, and the error names operator, the first one missing after the slug.
  const std::string refused[][2] = {
      {"[]", "founder_program_benchmark_programs_missing"},
      {R"({"programs":{}})", "founder_program_benchmark_programs_missing"},
      {R"({"programs":[{"slug":"x"}]})", "founder_program_benchmark_field_missing:/operator"}};
  for (const auto& [document, error] : refused) {
    auto failed = import_founder_program_benchmark(document);
    ASSERT_FALSE(failed) << document;
    EXPECT_EQ(failed.error().text(), error);
  }
  EXPECT_TRUE(import_founder_program_benchmark("{").error().text().starts_with(
      "decode founder program benchmark failed: "));
}

// A profile that the store accepts, for tests to alter. The members of the first value are
// deliberately out of alphabetical order, for the digest test. The restricted field has the status
// "missing", so it needs no confirmation until a test sets it to "confirmed".
StartupProfileRevisionInput profile_input(std::string project = "p-1") {
  StartupProfileField name;
  name.key = "company.name";
  name.value = boost::json::object{{"b", 1}, {"a", 2}};
  name.status = "confirmed";
  name.sensitivity = "internal";
  name.required = true;
  StartupProfileField stage;
  stage.key = "company.stage";
  stage.status = "missing";
  stage.sensitivity = "restricted";
  return {std::move(project), "founder_review", {name, stage}, "me"};
}

TEST_F(FounderProgramStoreTest, ProfileRevisionsNumberAndDigest) {
  auto first = create_startup_profile_revision(profile_input());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->revision, 1);
  EXPECT_TRUE(first->id.starts_with("startup-profile-")) << first->id;
  EXPECT_EQ(first->created_at, "2025-03-07T09:00:00+00:00");
  EXPECT_EQ(first->updated_at, first->created_at);
  EXPECT_EQ(first->tenant_id, tenant_.tenant_id);
  EXPECT_EQ(first->fields, profile_input().fields);

  // Member order inside a value does not change the digest; the order of fields does.
  StartupProfileRevisionInput reordered = profile_input();
  reordered.fields[0].value = boost::json::object{{"a", 2}, {"b", 1}};
  auto second = create_startup_profile_revision(reordered);
  ASSERT_TRUE(second) << second.error().text();
  // The digests match although the revision numbers differ, so the number is not part of the
  // digest. Equal content still creates a new revision.
  EXPECT_EQ(second->digest, first->digest);
  StartupProfileRevisionInput swapped = profile_input();
  std::swap(swapped.fields[0], swapped.fields[1]);
  auto third = create_startup_profile_revision(swapped);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_NE(third->digest, first->digest);
  EXPECT_EQ(third->revision, 3);

  // Numbers are never reused, archived revisions count.
  exec("UPDATE startup_profile_revisions SET archived_at = 'x' WHERE revision = 3");
  auto fourth = create_startup_profile_revision(profile_input());
  ASSERT_TRUE(fourth) << fourth.error().text();
  // Counting only live revisions would give 3 again here, because the highest live number is 2.
  EXPECT_EQ(fourth->revision, 4);
}

TEST_F(FounderProgramStoreTest, ProfileRevisionRefusals) {
  struct Case {
    std::string name;
    std::function<void(StartupProfileRevisionInput&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no fields", [](auto& i) { i.fields.clear(); }, "profile_revision_invalid"},
      {"blank creator", [](auto& i) { i.created_by = "  "; }, "profile_revision_invalid"},
      {"blank key", [](auto& i) { i.fields[1].key = " "; }, "profile_field_invalid"},
      {"restricted confirmed by blank",
       [](auto& i) {
         // The status has to change as well, since only a confirmed fact needs a confirmer. The
         // time is filled in so that the blank name alone causes the refusal, and the error ends
         // in the key of the field.
         i.fields[1].status = "confirmed";
         i.fields[1].confirmed_by = "   ";
         i.fields[1].confirmed_at = "2026-01-01T00:00:00Z";
       },
       "profile_confirmation_required:company.stage"},
      {"archived project", [](auto& i) { i.project_id = "p-gone"; }, "project_not_found"},
      {"spaced project id", [](auto& i) { i.project_id = " p-1"; }, "project_not_found"},
  };
  for (const Case& c : cases) {
    StartupProfileRevisionInput input = profile_input();
    c.change(input);
    auto refused = create_startup_profile_revision(input);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), c.error) << c.name;
  }
  // None of the refused inputs may leave a row behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM startup_profile_revisions"), "0");
  // A confirmed internal fact needs nobody's confirmation.
  StartupProfileRevisionInput internal = profile_input();
  internal.fields[0].confirmed_by.reset();
  EXPECT_TRUE(create_startup_profile_revision(internal));
}

TEST_F(FounderProgramStoreTest, ApplicationCaseUpsert) {
  auto entries = import_founder_program_benchmark();
  ASSERT_TRUE(entries) << entries.error().text();
  const ProgramCatalogEntry& yc = (*entries)[0];
  const ProgramCatalogEntry& techstars = (*entries)[1];
  auto revision = create_startup_profile_revision(profile_input());
  ASSERT_TRUE(revision) << revision.error().text();
  const ProgramFitEvaluation evaluation = evaluate_program_fit(*revision, yc);

  auto input = build_application_case_input("p-1", yc, *revision, "shortlisted", evaluation,
                                            std::string("packet-1"));
  ASSERT_TRUE(input) << input.error().text();
  // The deadline is taken from the entry: the text under "value" in its deadline object.
  EXPECT_EQ(input->selected_deadline, "2026-11-03T04:00:00Z");
  auto created = upsert_founder_application_case(*input);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(created->id.starts_with("founder-program-case-")) << created->id;
  EXPECT_EQ(created->created_at, created->updated_at);
  EXPECT_EQ(created->packet_artifact_id, "packet-1");
  EXPECT_EQ(created->evaluation, to_json_value(evaluation));

  // Two seconds pass so that updated_at can be told apart from created_at, which the update must
  // keep.
  advance(std::chrono::seconds(2));
  input->state = "founder_review";
  // An upsert replaces the optional values with what the input holds. A caller who wants to keep
  // the packet or the evaluation must pass it again.
  input->packet_artifact_id.reset();
  input->evaluation.reset();
  auto updated = upsert_founder_application_case(*input);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->id, created->id);
  EXPECT_EQ(updated->created_at, created->created_at);
  EXPECT_EQ(updated->updated_at, "2025-03-07T09:00:02+00:00");
  EXPECT_EQ(updated->state, "founder_review");
  EXPECT_FALSE(updated->packet_artifact_id);  // cleared, not kept
  EXPECT_TRUE(updated->evaluation.is_null());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM founder_program_application_cases"), "1");

  // A rolling deadline has no text value.
  auto rolling = build_application_case_input("p-1", techstars, *revision, "shortlisted",
                                              evaluation, std::nullopt);
  ASSERT_TRUE(rolling);
  EXPECT_FALSE(rolling->selected_deadline);

  exec(fmt::format(
      "INSERT INTO projects (id, tenant_id, company_id, slug, name, summary, status, created_by, "
      "updated_by, created_at, updated_at) VALUES ('p-2', '{}', '{}', 'p2', 'P2', '', 'active', "
      "'u', 'u', 'x', 'x')",
      tenant_.tenant_id, company_));
  // A valid revision that belongs to "p-2". It exists, so using it for "p-1" must fail as a
  // mismatch and not as not found.
  auto other = create_startup_profile_revision(profile_input("p-2"));
  ASSERT_TRUE(other);
  struct Case {
    std::string name;
    std::function<void(FounderApplicationCaseInput&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"archived project", [](auto& i) { i.project_id = "p-gone"; }, "project_not_found"},
      {"unknown entry", [](auto& i) { i.program_entry_id = "nope"; }, "founder_program_not_found"},
      {"entry before revision",
       [](auto& i) {
         i.program_entry_id = "nope";
         i.startup_profile_revision_id = "nope";
       },
       "founder_program_not_found"},
      {"unknown revision", [](auto& i) { i.startup_profile_revision_id = "nope"; },
       "startup_profile_revision_not_found"},
      {"other project's revision", [&](auto& i) { i.startup_profile_revision_id = other->id; },
       "startup_profile_project_mismatch"},
      // The profile's required fact is confirmed, but the entry is the gate's concern too.
      {"ready to fill with an unverified entry", [&](auto& i) { i.state = "ready_to_fill"; },
       "application_case_not_ready_to_fill"},
  };
  // Only the stored JSON turns into a draft; techstars in memory keeps what the import returned.
  // The upsert gets the entry by its id, so the readiness gate has to look at the stored row.
  exec(
      fmt::format("UPDATE founder_program_catalog_entries SET program_json = "
                  "json_set(program_json, '$.lifecycleStatus', 'draft') WHERE id = '{}'",
                  techstars.id));
  for (const Case& c : cases) {
    auto in = build_application_case_input("p-1", techstars, *revision, "shortlisted", evaluation,
                                           std::nullopt)
                  .value();
    // The change is made after the input is built, so the refusal comes from the upsert and not
    // from the builder.
    c.change(in);
    auto refused = upsert_founder_application_case(in);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), c.error) << c.name;
  }
  // Any other state with the same entry is stored.
  auto stored = upsert_founder_application_case(
      build_application_case_input("p-1", techstars, *revision, "shortlisted", evaluation,
                                   std::nullopt)
          .value());
  EXPECT_TRUE(stored) << stored.error().text();
  // An archived entry is refused like an unknown one, even though the same input was stored just
  // above.
  exec(fmt::format("UPDATE founder_program_catalog_entries SET archived_at = 'x' WHERE id = '{}'",
                   techstars.id));
  EXPECT_EQ(upsert_founder_application_case(build_application_case_input("p-1", techstars,
                                                                         *revision, "shortlisted",
                                                                         evaluation, std::nullopt)
                                                .value())
                .error()
                .text(),
            "founder_program_not_found");
}

TEST(FounderProgramDigest, IgnoresKeyOrder) {
  // The keys differ in order at the top level and inside the object in the array, so sorting only
  // the outer members would not be enough.
  const auto a = json::parse(R"({"b":"x","a":[{"d":2,"c":3}]})").value();
  const auto b = json::parse(R"({"a":[{"c":3,"d":2}],"b":"x"})").value();
  // The fixed value pins the exact form that is hashed. Imported entry ids contain the start of
  // this digest, so a change of form would give the same programs new ids and a repeated import
  // would no longer find its rows.
  EXPECT_EQ(
      founder_program_digest(a),
      Result<std::string>("d80b2a6e4e38ddc672bb76dd06ce1875d7ce166bf091924f18329629126b3e69"));
  EXPECT_EQ(founder_program_digest(a), founder_program_digest(b));
}

}  // namespace
}  // namespace nuvra::domain::company
