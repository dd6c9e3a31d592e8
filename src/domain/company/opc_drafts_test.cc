// Opc drafts: damaged content reads as an empty object, archived drafts are left out and blank
// filters are ignored; created drafts change status and content.
#include "domain/company/opc_drafts.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/company/company_test_fixture.h"
#include "storage/app_database.h"

namespace nuvra::domain::company {
namespace {

class OpcDraftsTest : public CompanyStoreTest {};

TEST_F(OpcDraftsTest, DamagedContentIsEmptyAndArchivedDraftsAreLeftOut) {
  // The template row has to go in first: a draft refers to it through a foreign key, so inserting
  // the drafts below without t1 would fail.
  exec(fmt::format(
      "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, status, "
      "created_by, updated_by, created_at, updated_at) VALUES ('t1', '{0}', 'local_import', "
      "'t1', 't1', 'T', 'active', '{1}', '{1}', 'x', 'x')",
      tenant_.tenant_id, tenant_.owner_user_id));
  // Each row holds the id, the content, the date and archived_at. The last goes into the SQL
  // unquoted, so NULL stays a real null and 'gone' brings its own quotes.
  const char* rows[][4] = {{"d1", "", "2025-01-01", "NULL"},
                           {"d2", "{\"a\":1}", "2025-01-02", "NULL"},
                           {"d3", "{}", "2025-01-03", "'gone'"}};
  for (const auto& r : rows) {
    // One date fills both created_at and updated_at, so the order expected below holds whichever
    // of the two the list sorts by.
    exec(fmt::format(
        "INSERT INTO opc_drafts (id, tenant_id, template_id, draft_kind, title, status, "
        "content_json, created_by, updated_by, created_at, updated_at, archived_at) VALUES "
        "('{0}', '{1}', 't1', 'role', 'D', 'draft', '{2}', '{3}', '{3}', '{4}', '{4}', {5})",
        r[0], tenant_.tenant_id, r[1], tenant_.owner_user_id, r[2], r[3]));
  }
  // All rows have the kind 'role', so a single space taken as a real kind would match nothing and
  // the size would be 0, not 2.
  auto listed = list_opc_drafts_for_local_tenant(OpcDraftListQuery{.draft_kind = " "});
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  // The newer draft comes first: d2 of 2025-01-02, then d1 of 2025-01-01.
  EXPECT_EQ((*listed)[0].id, "d2");
  EXPECT_EQ((*listed)[0].content_json, boost::json::parse(R"({"a":1})"));
  EXPECT_EQ((*listed)[1].content_json, boost::json::object());
  EXPECT_EQ((*listed)[1].archived_at, std::nullopt);
  EXPECT_TRUE(list_opc_drafts_for_local_tenant(OpcDraftListQuery{.draft_kind = "skill"})->empty());
}

TEST_F(OpcDraftsTest, CreatedDraftsChangeStatusAndContentAndUnknownTemplatesAreRefused) {
  exec(fmt::format(
      "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, status, "
      "created_by, updated_by, created_at, updated_at) VALUES ('t1', '{0}', 'local_import', "
      "'t1', 't1', 'T', 'active', '{1}', '{1}', 'x', 'x')",
      tenant_.tenant_id, tenant_.owner_user_id));
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // This input is changed and used again further down, so later drafts carry the content set last,
  // not this one.
  NewOpcDraft input{.tenant_id = tenant_.tenant_id,
                    .template_id = "t1",
                    .draft_kind = "role",
                    .title = "Draft",
                    .summary = "",
                    .status = "draft",
                    .content = boost::json::object{{"a", 1}},
                    .created_by = tenant_.owner_user_id,
                    .updated_by = tenant_.owner_user_id};
  auto made = create_opc_draft(*c, input);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->created_at, made->updated_at);
  EXPECT_EQ(made->content_json, (boost::json::object{{"a", 1}}));
  // The document is written in the order it was built.
  input.content = boost::json::object{{"z", 1}, {"a", boost::json::object{{"y", 2}, {"b", 3}}}};
  auto built = create_opc_draft(*c, input);
  ASSERT_TRUE(built) << built.error().text();
  // The stored text is read directly because comparing parsed objects ignores key order. Sorted
  // keys would put "a" before "z" and "b" before "y".
  EXPECT_EQ(scalar("SELECT content_json FROM opc_drafts WHERE id = '" + built->id + "'"),
            R"({"z":1,"a":{"y":2,"b":3}})");

  // Time has to move on before the update, or its updated_at could equal the one from creation and
  // the inequality below would fail.
  advance(std::chrono::seconds(1));
  auto status = write_opc_draft_status(*c, made->id, "ready", tenant_.owner_user_id);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->status, "ready");
  EXPECT_NE(status->updated_at, made->updated_at);
  // The new content replaces the old one and is not merged into it: {"a":1} is gone and only
  // {"b":2} remains. The status set just before stays "ready".
  auto content = write_opc_draft_content(*c, made->id, "New", "S",
                                         boost::json::object{{"b", 2}},
                                         tenant_.owner_user_id);
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(content->content_json, (boost::json::object{{"b", 2}}));
  EXPECT_EQ(content->title, "New");
  EXPECT_EQ(content->status, "ready");

  // With the two drafts made above there are at least 53, enough to show that a list without a
  // limit stops at 50. A limit of 0 is raised to 1.
  for (int i = 0; i < 51; ++i) ASSERT_TRUE(create_opc_draft(*c, input));
  EXPECT_EQ(list_opc_drafts(*c, tenant_.tenant_id, {})->size(), 50u);
  EXPECT_EQ(list_opc_drafts(*c, tenant_.tenant_id, {.limit = 0})->size(), 1u);

  // An unknown id is reported as a failed read of the draft, not as a failed write.
  EXPECT_EQ(write_opc_draft_status(*c, "nope", "ready", "u").error().text(),
            "Failed to read draft details: Query returned no rows");
  // Only the start of the message is compared, since what follows is the database's own wording.
  input.template_id = "no-such-template";
  EXPECT_TRUE(create_opc_draft(*c, input).error().text().starts_with(
      "Failed to write draft: FOREIGN KEY"));
}

}  // namespace
}  // namespace nuvra::domain::company
