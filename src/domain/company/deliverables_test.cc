// Tests of the deliverable store and creation: keys, replacement, the refusals in their order,
// concurrent twins, exact lookups, and creators killed mid-write.
#include "domain/company/deliverables.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_creation.h"
#include "domain/company/company_test_fixture.h"
#include "testing/files.h"
#include "testing/probe_ready.h"
#include "testing/processes.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::company {
namespace {

// Drives deliverable creation, listing and lookup against a real app database, then checks the
// outcome through the returned records and through raw SQL. Creation takes no connection, so tests
// that list or look up open one of their own beside it. Rows that the typed input cannot express,
// such as broken JSON or unknown status words, are planted with direct UPDATE and INSERT
// statements. The two tests at the end work as a pair: one is a writer that never stops by itself,
// the other starts it as a process, kills it and inspects what it left.
class DeliverablesTest : public CompanyStoreTest {
 protected:
  // Only kind and title are set, so the key is derived from them. Two calls with one title
  // therefore address the same row. A test that needs separate rows passes another title or sets
  // idempotency_key.
  static OpcCreateDeliverableCommandInput note(std::string title = "Weekly report") {
    OpcCreateDeliverableCommandInput in;
    in.kind = "note";
    in.title = std::move(title);
    return in;
  }
  // The count is text, so expectations compare with "1" and not with 1. It covers the whole table,
  // archived rows included. The table name is pasted into the SQL, so pass a literal.
  std::string count(std::string_view table) {
    return scalar(fmt::format("SELECT COUNT(*) FROM {}", table));
  }
};

// The title is trimmed before the key is built: "  Weekly report " and "Weekly report" both end in
// the key manual:note:::Weekly report, which makes the second call rewrite the first row.
TEST_F(DeliverablesTest, ManualKeyRepeatsReplaceFieldsAndReferences) {
  auto in = note("  Weekly report ");
  in.source_refs = std::vector<DeliverableSourceRef>{{"run", "r1", "First"}, {"file", "f1", {}}};
  auto first = create_deliverable(in);
  ASSERT_TRUE(first) << first.error().text();
  // The prefix has 12 characters and the rest has 36, the length of a hyphenated UUID, so a whole
  // id is 48 characters long.
  EXPECT_EQ(first->id.rfind("deliverable-", 0), 0u);
  EXPECT_EQ(first->id.size(), std::string("deliverable-").size() + 36);
  EXPECT_EQ(first->status, "active");
  EXPECT_EQ(first->title, "Weekly report");
  EXPECT_EQ(first->details_json, boost::json::object());
  // Three colons in a row enclose two empty parts of the key, since this input carries nothing but
  // kind and title besides its references. Changing the key's format would stop repeats from
  // finding rows stored under the old one.
  EXPECT_EQ(scalar("SELECT idempotency_key FROM deliverables"), "manual:note:::Weekly report");
  EXPECT_EQ(first->source_refs.size(), 2u);
  EXPECT_EQ(first->source_refs[0].source_id, "r1");

  // No id and no key are given here. The matching kind and title alone must lead to the stored
  // row.
  auto again = note();
  again.summary = "second";
  again.status = DeliverableStatus::kCompleted;
  again.source_refs = std::vector<DeliverableSourceRef>{{"run", "r2", {}}};
  auto second = create_deliverable(again);
  ASSERT_TRUE(second) << second.error().text();
  // The id survives the rewrite while summary and status take the new values, so whatever holds
  // the id still points at the deliverable.
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->summary, "second");
  EXPECT_EQ(second->status, "completed");
  ASSERT_EQ(second->source_refs.size(), 1u);
  EXPECT_EQ(second->source_refs[0].source_id, "r2");
  // References are replaced, not merged: r1 and f1 were stored before, r2 alone is left. Counting
  // the table as well shows that the old rows are gone and not just missing from the returned
  // record.
  EXPECT_EQ(count("deliverables"), "1");
  EXPECT_EQ(count("deliverable_source_refs"), "1");

  // Neither the key nor the tenant may appear in the JSON under any field name. The fragment below
  // also pins that an absent label is written as null and that sourceEvent, also null, closes the
  // object right after sourceRefs.
  std::string text = to_json_text(*second);
  EXPECT_EQ(text.find("idempotency"), std::string::npos);
  EXPECT_EQ(text.find("tenant"), std::string::npos);
  EXPECT_NE(text.find(R"("sourceRefs":[{"sourceKind":"run","sourceId":"r2","label":null}],)"
                      R"("sourceEvent":null})"),
            std::string::npos)
      << text;
}

// One damaged row must not make the whole listing fail. The good row beside it shows that its own
// details are still read in the normal way.
TEST_F(DeliverablesTest, UnreadableDetailsReadAsAnEmptyObjectAndKeepTheListing) {
  auto in = note("Good");
  in.details_json = boost::json::object{{"artifactId", "a-1"}};
  ASSERT_TRUE(create_deliverable(in));
  auto bad = create_deliverable(note("Bad"));
  ASSERT_TRUE(bad) << bad.error().text();
  // The doubled brace is fmt's escape for a single one, so the stored text is {"artifactId": and
  // breaks off before its value.
  exec(fmt::format("UPDATE deliverables SET details_json = '{{\"artifactId\":' WHERE id = '{}'",
                   bad->id));
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  auto listed = list_deliverables(*c, tenant_.tenant_id, {});
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  // Rows are told apart by id, so this check does not depend on the order of the listing.
  for (const Deliverable& d : *listed) {
    EXPECT_EQ(d.details_json, d.id == bad->id
                                  ? boost::json::value(boost::json::object())
                                  : boost::json::value(boost::json::object{{"artifactId", "a-1"}}));
  }
}

// The listing's filters, in a table over four rows: role, kind, status, blank filters and the
// archive switch; then its limits over 1,001 rows.
TEST_F(DeliverablesTest, TheListFiltersByRoleKindStatusAndArchiveWithinItsLimits) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // The id doubles as the idempotency key, which keeps the rows distinct. The archived argument
  // goes in unquoted: NULL becomes an SQL null, while a text has to bring its own quotes, as
  // 'gone' does. The updated argument is what the listing sorts by.
  auto insert = [&](std::string id, std::string kind, std::string status, std::string archived,
                    std::string updated) {
    exec(fmt::format(
        "INSERT INTO deliverables (id, schema_version, tenant_id, kind, title, status, "
        "idempotency_key, created_by, updated_by, created_at, updated_at, archived_at) VALUES "
        "('{0}', 1, '{1}', '{2}', 't', '{3}', '{0}', 'u', 'u', 'x', '{5}', {4})",
        id, tenant_.tenant_id, kind, status, archived, updated));
  };
  // The updated values fall from 4 to 1, so newest first means d-1 to d-4. Only d-3 is archived,
  // and d-4 holds a status word that is not known.
  insert("d-1", "report", "completed", "NULL", "4");
  insert("d-2", "note", "blocked", "NULL", "3");
  insert("d-3", "report", "blocked", "'gone'", "2");
  insert("d-4", "note", "done", "NULL", "1");
  // Role ids are foreign keys: a role of a company of the tenant takes two of them.
  auto company = create_company("Acme", std::nullopt);
  ASSERT_TRUE(company) << company.error().text();
  // The fmt escape {{}} stores an empty JSON object. The owner's id fills both user columns.
  exec(fmt::format(
      "INSERT INTO company_roles (id, tenant_id, company_id, slug, title, summary, mission_md, "
      "operating_rules_md, success_metrics_md, headcount_mode, status, config_json, created_by, "
      "updated_by, created_at, updated_at) VALUES ('role-a', '{0}', '{1}', 'a', 'A', '', '', '', "
      "'', 'single', 'active', '{{}}', '{2}', '{2}', 'x', 'x')",
      tenant_.tenant_id, company->id, tenant_.owner_user_id));
  // Of the two rows that get the role, d-3 is archived, so the role filter alone must return just
  // d-1.
  exec("UPDATE deliverables SET role_id = 'role-a' WHERE id IN ('d-1', 'd-3')");
  struct Case {
    const char* name;
    DeliverableListFilter filter;
    std::vector<std::string> ids;
  };
  // The padded role id still matches, so filters are trimmed, and a blank one counts as not given
  // instead of matching empty text. Blocked alone finds d-2, and finds d-3 too once archived rows
  // are let in. A limit of 0 is raised to 1.
  const Case cases[] = {
      {"no filter: live rows, newest first", {}, {"d-1", "d-2", "d-4"}},
      {"a role", {.role_id = " role-a "}, {"d-1"}},
      {"a kind", {.kind = "note"}, {"d-2", "d-4"}},
      {"a status", {.status = DeliverableStatus::kBlocked}, {"d-2"}},
      {"archived ones too", {.include_archived = true}, {"d-1", "d-2", "d-3", "d-4"}},
      {"archived and blocked",
       {.include_archived = true, .status = DeliverableStatus::kBlocked},
       {"d-2", "d-3"}},
      {"blank filters are left out", {.company_id = "  ", .kind = " "}, {"d-1", "d-2", "d-4"}},
      {"a limit of 0 gives one", {.limit = 0}, {"d-1"}},
  };
  for (const Case& test : cases) {
    // All cases fail on the same lines, so the trace adds the name of the one that did.
    SCOPED_TRACE(test.name);
    auto listed = list_deliverables(*c, tenant_.tenant_id, test.filter);
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> ids;
    for (const Deliverable& d : *listed) ids.push_back(d.id);
    EXPECT_EQ(ids, test.ids);
    // A stored word outside the five reads as active.
    for (const Deliverable& d : *listed) {
      if (d.id == "d-4") {
        EXPECT_EQ(d.status, "active");
      }
    }
  }

  // The recursive query counts from 1 to 1001 and makes one row for each number. With d-1, d-2 and
  // d-4 that gives 1004 live rows, more than the largest limit, so the sizes below come from the
  // limits and not from a lack of rows.
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO deliverables (id, schema_version, tenant_id, kind, title, status, "
      "idempotency_key, created_by, updated_by, created_at, updated_at) SELECT 'bulk-' || i, 1, "
      "'{0}', 'bulk', 't', 'active', 'bulk-' || i, 'u', 'u', 'x', '0' FROM n",
      tenant_.tenant_id));
  // No limit means 500, a request for 5000 is cut to 1000, and 7 is within the range and is kept.
  const std::pair<std::optional<std::uint32_t>, std::size_t> limits[] = {
      {std::nullopt, 500u}, {5000u, 1000u}, {7u, 7u}};
  for (const auto& [limit, size] : limits) {
    auto listed = list_deliverables(*c, tenant_.tenant_id, {.limit = limit});
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), size);
  }
}

TEST_F(DeliverablesTest, StoredWordsReadExactlyAndListsCarryTheirOwnReferences) {
  // Both a and b have a reference of kind run. If the listing handed references to the wrong
  // owner, r1 and r2 would change places or pile up on one row.
  auto a = note("A");
  a.idempotency_key = "ka";
  a.summary = "s";
  a.source_refs = std::vector<DeliverableSourceRef>{{"run", "r1", "One"}, {"file", "f1", {}}};
  auto b = note("B");
  b.idempotency_key = "kb";
  b.source_refs = std::vector<DeliverableSourceRef>{{"run", "r2", {}}};
  auto first = create_deliverable(a);
  auto second = create_deliverable(b);
  auto third = create_deliverable(note("C"));
  ASSERT_TRUE(first && second && third);
  // The match is exact: a capital letter or a leading space is enough to make a word unknown. The
  // word archived is unknown too, because archiving is recorded in archived_at and not in the
  // status.
  const struct {
    std::string stored;
    std::string read;
  } words[] = {{"pending_approval", "pending_approval"},
               {"approved", "approved"},
               {"completed", "completed"},
               {"blocked", "blocked"},
               {"Approved", "active"},
               {" blocked", "active"},
               {"archived", "active"}};
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  for (const auto& w : words) {
    // Each pass also stores an empty array as the details. That is valid JSON though not an
    // object, so it must come back as an array; only unreadable text turns into an empty object.
    exec(fmt::format("UPDATE deliverables SET status = '{}', details_json = '[]' WHERE id = '{}'",
                     w.stored, first->id));
    auto listed = list_deliverables(*c, tenant_.tenant_id, {});
    ASSERT_TRUE(listed) << listed.error().text();
    auto found = std::find_if(listed->begin(), listed->end(),
                              [&](const Deliverable& d) { return d.id == first->id; });
    // The iterator is dereferenced next, so a missing row has to end the test here.
    ASSERT_NE(found, listed->end());
    EXPECT_EQ(found->status, w.read) << w.stored;
    EXPECT_EQ(found->details_json, boost::json::value(boost::json::array())) << w.stored;
  }
  auto listed = list_deliverables(*c, tenant_.tenant_id, {});
  ASSERT_TRUE(listed);
  // Indexing the map with an unknown id makes an empty entry. The check that the third row has no
  // references therefore counts only together with the later check that the row was listed.
  std::map<std::string, std::vector<DeliverableSourceRef>> refs;
  for (const Deliverable& d : *listed) refs[d.id] = d.source_refs;
  // The order of the input is kept: run comes before file, which sorting by kind would have
  // reversed.
  EXPECT_EQ(refs[first->id],
            (std::vector<DeliverableSourceRef>{{"run", "r1", "One"}, {"file", "f1", {}}}));
  EXPECT_EQ(refs[second->id], (std::vector<DeliverableSourceRef>{{"run", "r2", {}}}));
  EXPECT_TRUE(refs[third->id].empty());
  // Every optional column NULL: absent fields, no error.
  auto bare = std::find_if(listed->begin(), listed->end(),
                           [&](const Deliverable& d) { return d.id == third->id; });
  ASSERT_NE(bare, listed->end());
  EXPECT_EQ(bare->company_id, std::nullopt);
  EXPECT_EQ(bare->summary, std::nullopt);
  EXPECT_EQ(bare->source_event, std::nullopt);
  EXPECT_EQ(bare->approval_business_urgency, std::nullopt);
}

// Kind and id must match within one entry. The id wr-2 is in the list, but under work_pack_run, so
// it is no workflow run source and is found only when that kind is asked for.
TEST(DeliverableSources, KindAndIdBothMatch) {
  const std::vector<DeliverableSourceRef> refs{
      {"workflow_run", "wr-1", {}}, {"work_pack_run", "wr-2", {}}, {"workflow_run", "wr-3", "x"}};
  EXPECT_TRUE(has_workflow_run_source(refs, "wr-1"));
  EXPECT_TRUE(has_workflow_run_source(refs, "wr-3"));
  EXPECT_FALSE(has_workflow_run_source(refs, "wr-2"));  // another kind
  EXPECT_FALSE(has_workflow_run_source(refs, "wr-9"));
  EXPECT_FALSE(has_workflow_run_source({}, "wr-1"));
  EXPECT_TRUE(has_deliverable_source(refs, "work_pack_run", "wr-2"));
}

TEST_F(DeliverablesTest, DeliveredFileEvidenceFollowsLinksAndTreatsTheUnreadableAsAbsent) {
  namespace fs = std::filesystem;
  const fs::path folder = work_root() / "evidence";
  // The stream on the next line is a temporary that closes at the end of its statement, so all
  // twelve bytes are on disk before the size is read.
  fs::create_directories(folder / "sub");
  { std::ofstream(folder / "report.md") << "twelve bytes"; }
  // A symbolic link can be made without its target, which is how dangling.md comes to point at a
  // file that never existed.
  fs::create_symlink(folder / "report.md", folder / "link.md");
  fs::create_symlink(folder / "gone.md", folder / "dangling.md");

  // Type and size are those of report.md behind the link: a regular file of 12 bytes, not the link
  // itself.
  auto file = path_metadata_if_present(folder / "link.md");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, fs::file_type::regular);
  EXPECT_EQ(file->size, 12u);
  auto dir = path_metadata_if_present(folder / "sub");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->type, fs::file_type::directory);
  // No path, a missing file and a dangling link all give an empty result, so callers need no
  // separate error branch for them.
  EXPECT_FALSE(path_metadata_if_present(std::nullopt));
  EXPECT_FALSE(path_metadata_if_present(folder / "missing.md"));
  EXPECT_FALSE(path_metadata_if_present(folder / "dangling.md"));

  // The path goes down into sub, back up and through the link, and must end at report.md. The
  // expected side is made canonical as well, because the work root may itself lie behind a link.
  EXPECT_EQ(canonical_path_if_present(folder / "sub" / ".." / "link.md"),
            fs::canonical(folder / "report.md"));
  EXPECT_FALSE(canonical_path_if_present(std::nullopt));
  EXPECT_FALSE(canonical_path_if_present(folder / "dangling.md"));
}

TEST_F(DeliverablesTest, RefusalsComeInOrderAndStoreNothing) {
  struct Case {
    std::string kind, title, error;
  };
  // In the first case both fields are blank and the title is named, which proves that it is
  // checked before the kind. The tab shows that blank means any such whitespace, not just spaces.
  const std::vector<Case> cases = {
      {" ", "  ", "Deliverable title is required"},
      {"note", "\t", "Deliverable title is required"},
      {"  ", "Report", "Deliverable kind is required"},
  };
  for (const Case& c : cases) {
    OpcCreateDeliverableCommandInput in;
    in.kind = c.kind;
    in.title = c.title;
    auto r = create_deliverable(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The input is valid, so only the switch can refuse it. It must be turned off again before the
  // write further down.
  set_read_only(true);
  auto blocked = create_deliverable(note());
  ASSERT_FALSE(blocked);
  // The message says that read-only mode is on and the write was blocked, followed by the
  // operation's name. The whole text is compared, so rewording it breaks this test.
  EXPECT_EQ(blocked.error().text(), "当前处于只读模式，已阻止写操作: opc.deliverable.create");
  set_read_only(false);

  // Checked after all the refusals, so a row left by any of them would show.
  EXPECT_EQ(count("deliverables"), "0");
  EXPECT_EQ(count("deliverable_source_refs"), "0");

  // A reference list that repeats one source stores it once, with the first label.
  auto dup = note();
  // Kind and id make two references the same; a different label does not keep them apart.
  dup.source_refs =
      std::vector<DeliverableSourceRef>{{"run", "r1", "first"}, {"run", "r1", "second"}};
  auto r = create_deliverable(dup);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->source_refs, (std::vector<DeliverableSourceRef>{{"run", "r1", "first"}}));
  EXPECT_EQ(count("deliverable_source_refs"), "1");
}

TEST_F(DeliverablesTest, InputRecordReadsStatusDetailsAndReferences) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // The details take any JSON value, here an array and a text. A null status is accepted, but
  // status words are case-sensitive, so Active is refused. A reference needs its sourceId and may
  // leave out its label.
  const std::vector<Case> cases = {
      {R"({"kind":"k","title":"t","status":"pending_approval","detailsJson":[1,"x"]})", ""},
      {R"({"kind":"k","title":"t","status":null,"detailsJson":"text"})", ""},
      {R"({"kind":"k","title":"t","status":"Active"})", "unknown variant"},
      {R"({"kind":"k","title":"t","sourceRefs":[{"sourceKind":"a"}]})", "missing field `sourceId`"},
      {R"({"kind":"k","title":"t","sourceRefs":[{"sourceKind":"a","sourceId":"b"}]})", ""},
  };
  for (const Case& c : cases) {
    auto r = from_json_text<OpcCreateDeliverableCommandInput>(c.json);
    // The streamed r.error() is evaluated only when the expectation fails, so it is not touched
    // after a good read.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
  // An array is taken as the fields by position. Three elements are too few, and the message must
  // name the expected 17.
  auto array_form = from_json_text<OpcCreateDeliverableCommandInput>(R"([null,null,"k"])");
  ASSERT_FALSE(array_form);
  EXPECT_NE(array_form.error().text().find("17 elements"), std::string::npos)
      << array_form.error().text();
}

TEST_F(DeliverablesTest, ConcurrentTwinsEndAsOneRow) {
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts. Each thread writes only its own slot,
  // so no lock is needed and nothing is reallocated under them.
  std::vector<std::string> ids(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it. The references to the
    // other locals hold because the threads are joined before the test returns.
    threads.emplace_back([&, i] {
      auto in = note();
      in.idempotency_key = "twin";
      in.summary = "writer " + std::to_string(i);
      in.source_refs = std::vector<DeliverableSourceRef>{{"writer", std::to_string(i), {}}};
      auto r = create_deliverable(in);
      // A failed ASSERT leaves only this lambda, so the other writers carry on.
      ASSERT_TRUE(r) << r.error().text();
      ids[i] = r->id;
    });
  }
  for (auto& t : threads) t.join();
  // Writers that lose the race must get the id of the row that is already there, not one they made
  // up themselves.
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(count("deliverables"), "1");
  // Each writer brings a different reference, so one row left means that every replacement was
  // whole. Interleaved deletes and inserts could leave several.
  EXPECT_EQ(count("deliverable_source_refs"), "1");
}

TEST_F(DeliverablesTest, ExactProjectLookupAndListing) {
  auto company = create_company({tenant_.tenant_id, "c1", "Acme", "", "active",
                                 tenant_.owner_user_id, tenant_.owner_user_id});
  ASSERT_TRUE(company) << company.error().text();
  NewProject p;
  p.tenant_id = tenant_.tenant_id;
  p.company_id = company->id;
  p.workspace_root = (work_root() / "p1").string();
  p.workspace_mode = "external";
  p.slug = "p1";
  p.name = "P1";
  p.status = "active";
  p.created_by = p.updated_by = tenant_.owner_user_id;
  auto project = create_project(p);
  ASSERT_TRUE(project) << project.error().text();
  auto in = note();
  in.company_id = company->id;
  in.project_id = project->id;
  in.idempotency_key = "k1";
  auto stored = create_deliverable(in);
  ASSERT_TRUE(stored) << stored.error().text();
  auto unscoped = create_deliverable(note("No company"));
  ASSERT_TRUE(unscoped) << unscoped.error().text();
  auto connection = storage::open_app_database();
  ASSERT_TRUE(connection);
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // a row matched. Not found is a success with an empty inner value, as the next lookups show.
  auto found = find_project_deliverable(*connection, tenant_.tenant_id, company->id, project->id,
                                        stored->id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->title, "Weekly report");
  auto other =
      find_project_deliverable(*connection, tenant_.tenant_id, company->id, "p2", stored->id);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // No company: never found by the exact lookup.
  auto null_company =
      find_project_deliverable(*connection, tenant_.tenant_id, "", "", unscoped->id);
  // The unscoped row has no company, and in SQL an empty text does not equal NULL.
  ASSERT_TRUE(null_company);
  EXPECT_FALSE(*null_company);
  auto by_project = list_deliverables(*connection, tenant_.tenant_id, {.project_id = project->id});
  ASSERT_TRUE(by_project);
  ASSERT_EQ(by_project->size(), 1u);
  EXPECT_EQ(by_project->front().id, stored->id);
  // Any text in archived_at marks the row as archived; it need not be a real time.
  exec("UPDATE deliverables SET archived_at = 'now' WHERE idempotency_key = 'k1'");
  auto archived = find_project_deliverable(*connection, tenant_.tenant_id, company->id, project->id,
                                           stored->id);
  ASSERT_TRUE(archived);
  EXPECT_FALSE(*archived);
  auto listed = list_deliverables(*connection, tenant_.tenant_id, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, unscoped->id);
  // A new write under the key clears the archive mark.
  ASSERT_TRUE(create_deliverable(in));
  // The two live rows are the revived k1 and the one without a company. The rewrite reused the
  // archived row, so no third one appears.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliverables WHERE archived_at IS NULL"), "2");
}

// The creator the test below kills: this program again, on that test's data folder, writing
// under five keys for as long as it lives.
TEST(DeliverableCreatorChild, Run) {
  // In a normal run the endless loop below would hang the suite, so the test skips itself unless a
  // parent test started it.
  if (!nuvra::testing::in_test_child()) GTEST_SKIP() << "only run as the child of a test";
  // The child is a new process and a plain TEST without the fixture, so it has to register the
  // migrations itself before its first write opens the database.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  // The parent starts its kill delay after this signal. Sent any earlier, the kill could land in
  // the setup instead of in a write.
  nuvra::testing::say_probe_ready();
  for (int i = 0;; ++i) {
    OpcCreateDeliverableCommandInput in;
    in.kind = "note";
    in.title = "Weekly report";
    // The keys run from key-0 to key-4 and then repeat: i = 7 rewrites key-2 with the references
    // a/7 and b/7. After the first five passes each write is a replacement, the case in which a
    // kill could do most harm.
    in.idempotency_key = "key-" + std::to_string(i % 5);
    in.source_refs = std::vector<DeliverableSourceRef>{{"a", std::to_string(i), {}},
                                                       {"b", std::to_string(i), {}}};
    auto created = create_deliverable(in);
    ASSERT_TRUE(created) << created.error().text();
  }
}

TEST_F(DeliverablesTest, KilledCreatorsLeaveOneDeliverablePerKey) {
  // Leaves this process without idle connections to the database while the children write to it.
  storage::close_idle_connections();
  // The fixed seed repeats the same delays on each run, though where in a write the kill lands
  // still depends on timing.
  std::mt19937 rng(450);
  const std::filesystem::path log = temp_path() / "creator.log";
  // All rounds share one database, so each child also has to start from whatever the killed one
  // before it left behind.
  for (int round = 0; round < 20; ++round) {
    const nuvra::testing::StartedProbe child =
        nuvra::testing::start_test_child("DeliverableCreatorChild.Run", log.string());
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.ready) << nuvra::testing::read_file_if_present(log).value_or("");
    // Waits between 10 and 69 milliseconds, so the kills fall at different points of the writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 60));
    ::kill(child.pid, SIGKILL);
    // SIGKILL is 9, so the expected code is 137. Any other code means the child ended by itself,
    // for example on a failed assertion, and then the log is printed. Waiting also ensures that it
    // is gone before the next round.
    ASSERT_EQ(nuvra::testing::wait_exit_code(child.pid), 128 + SIGKILL)
        << "round " << round << "\n" << nuvra::testing::read_file_if_present(log).value_or("");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM (SELECT idempotency_key FROM deliverables GROUP BY "
                   "idempotency_key HAVING COUNT(*) > 1)"),
            "0");
  // Every deliverable holds exactly its last write's two references.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliverables d WHERE (SELECT COUNT(*) FROM "
                   "deliverable_source_refs r WHERE r.deliverable_id = d.id) != 2"),
            "0");
}

}  // namespace
}  // namespace nuvra::domain::company
