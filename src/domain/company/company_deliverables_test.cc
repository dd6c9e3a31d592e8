/*
 * Checks the combined deliverable list against a real store: its order, its counts, its filters
 * and its refusals. The fixture makes a company with one role, and its helpers add approvals and
 * stored deliverables a second apart, so the order of calls in a test fixes the order expected
 * back. Indexed documents are not read from disk: a test writes them into the cache under a scope
 * and lists with sources that name the same scope. Sources given as {} leave the index out.
 */
#include "domain/company/company_deliverables.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/company_creation.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_test_fixture.h"
#include "domain/company/project_service.h"

namespace nuvra::domain::company {
namespace {

// Holds the company and the role that the helpers attach their rows to.
class CompanyDeliverablesTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = create_company("Acme", std::nullopt);
    ASSERT_TRUE(company) << company.error().text();
    company_ = *company;
    // The title matters: an approval stores only the role's id, and the first test expects
    // "Writer" to be found through it.
    auto role = create_company_role_in_center({.company_id = company_.id, .title = "Writer"});
    ASSERT_TRUE(role) << role.error().text();
    role_ = *role;
  }

  // Adds a pending approval about the fixture's role. The summary travels in the payload and comes
  // back as the deliverable's summary, which is how the tests tell approvals apart.
  void add_approval(std::string requested_at, std::string summary) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    NewApprovalRecord r;
    r.tenant_id = tenant_.tenant_id;
    r.company_id = company_.id;
    r.scope_kind = "company_role";
    r.scope_id = role_.id;
    r.trigger_kind = "manual";
    r.status = "pending";
    r.requested_by = tenant_.owner_user_id;
    r.payload = boost::json::object{{"summary", summary}};
    r.requested_at = std::move(requested_at);
    auto made = create_approval_record(*db, r);
    ASSERT_TRUE(made) << made.error().text();
    // Moves the clock after the write, so the next row gets a later updated_at and the order has
    // no ties.
    advance(std::chrono::seconds(1));
  }

  // Adds a completed document straight to the stored deliverables. Each caller passes its own key
  // beside the title.
  void add_stored(std::string key, std::string title) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    Deliverable d;
    d.kind = "doc";
    d.company_id = company_.id;
    d.title = std::move(title);
    d.status = "completed";
    auto made = record_deliverable(*db, tenant_.tenant_id, tenant_.owner_user_id, d, key);
    ASSERT_TRUE(made) << made.error().text();
    advance(std::chrono::seconds(1));
  }

  Company company_;
  CompanyRole role_;
};

// The stored row is written between two approvals, so a list that merely appended one source to
// the other would fail the order check.
TEST_F(CompanyDeliverablesTest, StoredAndDerivedDeliverablesNewestFirstWithTheirCounts) {
  add_approval("2025-03-07T09:00:00Z", "Pay the vendor");
  add_stored("k-1", "Brief");
  add_approval("2025-03-07T09:05:00Z", "Hire a designer");
  // A padded company id must still match, and a blank project id must count as no filter.
  auto list = list_company_deliverables(" " + company_.id + " ", std::string("  "), {});
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].summary, "Hire a designer");
  EXPECT_EQ((*list)[0].kind, "approval_material");
  EXPECT_EQ((*list)[0].role_title, "Writer");
  EXPECT_EQ((*list)[1].title, "Brief");
  EXPECT_EQ((*list)[2].summary, "Pay the vendor");
  auto summary = summarize_company_deliverables(company_.id, std::nullopt, {});
  ASSERT_TRUE(summary) << summary.error().text();
  // One document and two approvals make the 3; both approvals are pending, so they are counted
  // again as pending.
  EXPECT_EQ(summary->total_count, 3u);
  EXPECT_EQ(summary->doc_count, 1u);
  EXPECT_EQ(summary->approval_material_count, 2u);
  EXPECT_EQ(summary->pending_approval_count, 2u);
  EXPECT_EQ(summary->latest_updated_at, (*list)[0].updated_at);
  // Both edges of the limit: 0 empties the list, and 50 over 3 entries leaves it at 3.
  EXPECT_TRUE(list_company_deliverables_limited(company_.id, std::nullopt, 0, {})->empty());
  EXPECT_EQ(list_company_deliverables_limited(company_.id, std::nullopt, 50, {})->size(), 3u);
}

TEST_F(CompanyDeliverablesTest, IndexedDocumentsAndTasksFollowTheStoredOnesAndMatchTheCompany) {
  using K = operations::OperationsLinkTargetKind;
  auto other = create_company("Other", std::nullopt);
  ASSERT_TRUE(other);
  add_stored("k-1", "Brief");
  auto listed = list_company_deliverables(company_.id, std::nullopt, {});
  ASSERT_TRUE(listed);
  // Reused for the documents below to force a tie, so only the order of the sources can decide the
  // result.
  const std::string stored_at = listed->front().updated_at;

  // Builds a cache item whose entry repeats its path, title, kind and time. The explicit link to a
  // company is what the filter matches on, so it alone separates "mine" from "theirs". updated_at
  // is copied into the item first and moved into the entry after.
  auto doc = [](std::string id, std::string company, std::string updated_at,
                operations::OperationsDocumentKind kind) {
    operations::IndexedDocumentCacheItem item;
    item.path = "/notes/" + id + ".md";
    item.title = id;
    item.kind = kind;
    item.updated_at = updated_at;
    operations::OperationsDocumentEntry entry;
    entry.id = id;
    entry.path = item.path;
    entry.title = id;
    entry.kind = kind;
    entry.updated_at = std::move(updated_at);
    operations::OperationsLinkRef link;
    link.kind = K::kCompany;
    link.id = std::move(company);
    entry.explicit_links.push_back(link);
    item.entry = std::move(entry);
    return item;
  };
  using DK = operations::OperationsDocumentKind;
  // The same time as the stored deliverable: it stays ahead, then the documents in cache
  // order, then the task made of the task document.
  const std::vector<operations::IndexedDocumentCacheItem> items = {
      doc("mine", company_.id, stored_at, DK::kDoc),
      doc("theirs", other->id, stored_at, DK::kDoc),
      doc("todo", company_.id, stored_at, DK::kTask),
  };
  // The last part has to equal the scope that `sources` answers below; under another one the
  // listing would find no documents.
  const storage::CacheKey key{"operations.documents", "document-index-v1", "company-test"};
  operations::store_role_runtime_document_cache(key, items);
  const operations::DocumentIndexSources sources{
      [] { return Result<std::string>(std::string("company-test")); }, {}};
  auto list = list_company_deliverables(company_.id, std::nullopt, sources);
  // Waits for the refresh that the listing asked for, so its work does not run into the steps that
  // follow. The list was built from the cache before that, so waiting does not change it.
  operations::wait_document_index_refresh();
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> ids;
  for (const Deliverable& d : *list) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{listed->front().id, "deliverable:doc:mine",
                                           "deliverable:task:todo"}));
  EXPECT_EQ((*list)[1].company_id, company_.id);

  // Another index identity reads as no documents at all.
  const operations::DocumentIndexSources elsewhere{
      [] { return Result<std::string>(std::string("another-scope")); }, {}};
  // Listed without any company filter, so the single result, the stored "Brief", shows that the
  // cached items are left out because of the scope and not because of their links.
  auto without = list_company_deliverables(std::nullopt, std::nullopt, elsewhere);
  operations::wait_document_index_refresh();
  ASSERT_TRUE(without);
  EXPECT_EQ(without->size(), 1u);
}

// Covers the three outcomes of the id checks: a mismatched pair is refused, a project alone is
// accepted, and an unknown company fails.
TEST_F(CompanyDeliverablesTest, AProjectOfAnotherCompanyIsRefused) {
  auto other = create_company("Other", std::nullopt);
  ASSERT_TRUE(other);
  auto foreign = create_project(OpcProjectCreateInput{.company_id = other->id, .name = "F"});
  ASSERT_TRUE(foreign) << foreign.error().text();
  EXPECT_EQ(list_company_deliverables(company_.id, foreign->id, {}).error().text(),
            "project 不属于当前 company");
  // Without a company the project alone filters.
  EXPECT_TRUE(list_company_deliverables(std::nullopt, foreign->id, {}));
  // Only the start of the text is compared, so the rest of the message is free to change.
  EXPECT_TRUE(list_company_deliverables(std::string("missing-company"), std::nullopt, {})
                  .error()
                  .text()
                  .starts_with("Failed to read company"));
}

}  // namespace
}  // namespace nuvra::domain::company
