// The companion screens as the phone gets them: the personal agent's summary, file previews,
// the summary's lists and counts, the brief and the deliverable with their refusals.
#include "commands/nuvra_link/companion_views.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::commands::nuvra_link {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace company = domain::company;

// Binary mode writes the bytes unchanged, and the stream closes on return, so the content is on
// file before a test reads it.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Whole objects are compared, so a key that is missing or added fails a case just as a wrong value
// does. Key order does not matter.
TEST(SummarizePersonalAgent, CopiesTheSnapshotOrSaysItIsNotConfigured) {
  struct Case {
    const char* name;
    const char* snapshot;
    const char* summary;
  };
  // An absent scope and a null one must give the same answer. The later cases check that gaps turn
  // into nulls, that briefs of the wrong type are ignored, and that only the first brief is taken,
  // without its previewPath.
  const Case cases[] = {
      {"no scope key", R"({"asOf":"t","briefs":[]})", R"({"status":"notConfigured"})"},
      {"null scope", R"({"asOf":"t","scope":null,"briefs":[],"delegation":null})",
       R"({"status":"notConfigured"})"},
      {"scope without briefs",
       R"({"asOf":"t1","scope":{"title":"Me","sessionId":"personal-agent:r1"},"briefs":[]})",
       R"({"status":"ready","title":"Me","sessionId":"personal-agent:r1","displayName":null,
           "asOf":"t1","delegationEnabled":null,"nextRunAt":null,"lastCheckStatus":null,
           "coverage":null,"latestBrief":null})"},
      {"briefs not an array", R"({"scope":{"title":"Me"},"briefs":{"artifactId":"a"}})",
       R"({"status":"ready","title":"Me","sessionId":null,"displayName":null,"asOf":null,
           "delegationEnabled":null,"nextRunAt":null,"lastCheckStatus":null,"coverage":null,
           "latestBrief":null})"},
      {"everything",
       R"({"asOf":"t2","scope":{"title":"Me","sessionId":"s","displayName":"Ada"},
           "delegation":{"enabled":true,"nextRunAt":"n"},"lastCheck":{"status":"ok"},
           "followUp":{"coverage":"partial"},
           "briefs":[{"artifactId":"b1","title":"Morning","createdAt":"c1","coverage":"complete",
                      "previewPath":"/x"},{"artifactId":"b2"}]})",
       R"({"status":"ready","title":"Me","sessionId":"s","displayName":"Ada","asOf":"t2",
           "delegationEnabled":true,"nextRunAt":"n","lastCheckStatus":"ok","coverage":"partial",
           "latestBrief":{"artifactId":"b1","title":"Morning","createdAt":"c1",
                          "coverage":"complete"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bj::value(summarize_personal_agent(bj::parse(c.snapshot))), bj::parse(c.summary))
        << c.name;
  }
}

// Sets up one file per rule of build_mobile_preview, with a size on each side of both limits, and
// then checks them in one table.
TEST(MobilePreview, KindsLimitsAndRefusals) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  // These few bytes are enough for a .png, since images are encoded without being decoded first.
  const std::string png_bytes("\x89PNG\r\n\x1a\n", 8);
  write_bytes(d / "notes.MD", "# Title\n");
  write_bytes(d / "table.csv", "a,b\n");
  // The bytes ff and fe never occur in UTF-8, so the extension and size pass and the text check is
  // what refuses this file.
  write_bytes(d / "broken.txt", "bad \xff\xfe");
  // Exactly 131072 bytes must pass; over.json, one byte longer, must not.
  write_bytes(d / "exact.txt", std::string(kMobileTextPreviewLimit, 'x'));
  write_bytes(d / "over.json", std::string(kMobileTextPreviewLimit + 1, 'x'));
  write_bytes(d / "shot.png", png_bytes);
  // Covers two rules at once: the upper-case extension is recognised, and an image of exactly
  // 1048576 bytes is still accepted.
  write_bytes(d / "photo.JPG", std::string(kMobileImagePreviewLimit, '\x01'));
  write_bytes(d / "big.jpeg", std::string(kMobileImagePreviewLimit + 1, '\x01'));
  write_bytes(d / "anim.gif", "GIF89a");
  write_bytes(d / "README", "text");
  // The name has a known extension, so the refusal has to come from the check for a regular file.
  fs::create_directory(d / "folder.md");
  // The link's target does get a preview under its own name, so a refusal of link.md can only come
  // from its being a link.
  fs::create_symlink(d / "notes.MD", d / "link.md");

  struct Case {
    const char* file;
    const char* kind;  // nullptr: no preview
    std::string content;
  };
  const Case cases[] = {
      {"notes.MD", "text", "# Title\n"},
      {"table.csv", "text", "a,b\n"},
      {"broken.txt", nullptr, ""},
      {"exact.txt", "text", std::string(kMobileTextPreviewLimit, 'x')},
      {"over.json", nullptr, ""},
      {"shot.png", "image", "data:image/png;base64," + base64_encode(std::string_view(png_bytes))},
      {"photo.JPG", "image",
       "data:image/jpeg;base64," +
           base64_encode(std::string_view(std::string(kMobileImagePreviewLimit, '\x01')))},
      {"big.jpeg", nullptr, ""},
      {"anim.gif", nullptr, ""},
      {"README", nullptr, ""},
      {"folder.md", nullptr, ""},
      {"link.md", nullptr, ""},
      {"missing.md", nullptr, ""},
  };
  for (const Case& c : cases) {
    const auto preview = build_mobile_preview(d / c.file);
    if (c.kind == nullptr) {
      EXPECT_FALSE(preview) << c.file;
      continue;
    }
    // Stops the test here when there is no preview, because the next lines dereference it.
    ASSERT_TRUE(preview) << c.file;
    EXPECT_EQ(preview->at("kind"), c.kind) << c.file;
    EXPECT_EQ(preview->at("content"), c.content.c_str()) << c.file;
  }
}

// Only task 1 gets a description, which lets the summary test see a filled subtitle. last_run_at
// is left unset, so lastRunAt is expected as null.
domain::scheduled_tasks::ScheduledTask task(int n, std::string status,
                                            std::optional<std::string> next,
                                            std::optional<std::string> last_status) {
  domain::scheduled_tasks::ScheduledTask t;
  t.id = "task-" + std::to_string(n);
  t.title = "Task " + std::to_string(n);
  if (n == 1) t.description = "Every morning";
  t.status = std::move(status);
  t.next_run_at = std::move(next);
  t.last_status = std::move(last_status);
  return t;
}

company::Deliverable deliverable(std::string id, std::string updated,
                                 std::string status = "active") {
  company::Deliverable d;
  d.id = std::move(id);
  // Built from d.id because the id parameter has already been moved from.
  d.title = "Title of " + d.id;
  d.kind = "report";
  d.updated_at = std::move(updated);
  d.status = std::move(status);
  return d;
}

// Feeds lists both below and above their limits through build_companion_summary, to show that
// cutting a list does not change its count.
TEST(CompanionSummary, ListsAreCutAndCountsCoverTheWholeLists) {
  CompanionSummarySources s;
  s.identity = {"desk-1", "Nuvra on box"};
  s.desktop_clock = "2026-05-01T10:00:00+00:00";
  // Placed before the running lane with a total of its own, so taking the first lane regardless of
  // stage would report 2 instead of 9.
  domain::workflow::ExecutionBoardLane clarify{"clarify", 2, {}};
  // The total of 9 is larger than the 4 items added below, which tells the lane's total apart from
  // the length of its list.
  domain::workflow::ExecutionBoardLane running{"running", 9, {}};
  for (int i = 0; i < 4; ++i) {
    domain::workflow::ExecutionBoardItem item;
    item.id = "inbox:" + std::to_string(i);
    item.title = "Work " + std::to_string(i);
    if (i == 0) item.summary = "first";
    running.items.push_back(item);
  }
  s.board = {clarify, running};
  // Equal times keep their loaded order; the newest eight are shown.
  for (int i = 0; i < 10; ++i) {
    // d0 and d1 share 2026-01-09, d2 to d8 get days 02 to 08, and d9 gets 2026-01-00 since 9 % 9
    // is 0. That is no real date, but the sort only compares text. Newest first, d2 and d9 fall
    // outside the eight shown.
    s.deliverables.push_back(deliverable(
        "d" + std::to_string(i), i < 2 ? "2026-01-09" : "2026-01-0" + std::to_string(i % 9)));
  }
  // Due at exactly the clock's time, the edge that still counts.
  s.scheduled_tasks.push_back(task(1, "active", "2026-05-01T10:00:00+00:00", std::nullopt));
  // One second past the clock, so not due, but its last run failed and is counted there.
  s.scheduled_tasks.push_back(task(2, "active", "2026-05-01T10:00:01+00:00", "failed"));
  s.scheduled_tasks.push_back(task(3, "active", std::nullopt, std::nullopt));
  // Long overdue yet paused, so it must stay out of the due count while its failure is still
  // counted.
  s.scheduled_tasks.push_back(task(4, "paused", "2026-01-01T00:00:00+00:00", "failed"));
  // Sixteen more paused tasks bring the list to 20, well past the six shown, without changing the
  // active, due or failed counts.
  for (int i = 5; i <= 20; ++i) s.scheduled_tasks.push_back(task(i, "paused", std::nullopt, "ok"));
  // More than 65535 cards, to show the count stopping at its cap while the list keeps its full
  // length.
  s.approvals.resize(70000, domain::nuvra_link::MobileApprovalCard{"a", "Pay", "Invoice", "high",
                                                                   "t", std::nullopt, "pending"});
  s.personal_agent = bj::object{{"status", "notConfigured"}};

  const bj::object summary = build_companion_summary(s);
  EXPECT_EQ(summary.at("desktopId"), "desk-1");
  EXPECT_EQ(summary.at("desktopName"), "Nuvra on box");
  EXPECT_EQ(summary.at("desktopClock"), "2026-05-01T10:00:00+00:00");
  EXPECT_EQ(summary.at("runningCount"), 9);
  ASSERT_EQ(summary.at("running").as_array().size(), 4u);
  EXPECT_EQ(
      summary.at("running").as_array()[0],
      bj::parse(R"({"id":"inbox:0","title":"Work 0","subtitle":"first","status":"running"})"));
  // An item without a summary gets an empty subtitle, not null.
  EXPECT_EQ(summary.at("running").as_array()[1].at("subtitle"), "");

  const bj::array& shown = summary.at("deliverables").as_array();
  ASSERT_EQ(shown.size(), 8u);
  std::vector<std::string> order;
  for (const auto& d : shown) order.push_back(std::string(d.at("id").as_string()));
  // d0 comes before d1 although their times are equal, which holds only because the sort is
  // stable.
  EXPECT_EQ(order, (std::vector<std::string>{"d0", "d1", "d8", "d7", "d6", "d5", "d4", "d3"}));
  EXPECT_EQ(shown[0],
            bj::parse(R"({"id":"d0","title":"Title of d0","subtitle":"","kind":"report"})"));
  EXPECT_EQ(summary.at("deliverableCount"), 10);

  EXPECT_EQ(summary.at("pendingApprovalCount"), 65535);
  EXPECT_EQ(summary.at("pendingApprovals").as_array().size(), 70000u);
  EXPECT_EQ(summary.at("pendingApprovals").as_array()[0],
            bj::parse(R"({"id":"a","title":"Pay","subtitle":"Invoice","urgency":"high"})"));

  const bj::array& tasks = summary.at("scheduledTasks").as_array();
  ASSERT_EQ(tasks.size(), 6u);
  EXPECT_EQ(tasks[0], bj::parse(R"({"id":"task-1","title":"Task 1","subtitle":"Every morning",
      "status":"active","nextRunAt":"2026-05-01T10:00:00+00:00","lastRunAt":null,"lastStatus":null})"));
  EXPECT_EQ(summary.at("scheduledTaskCount"), 20);
  EXPECT_EQ(summary.at("scheduledActiveCount"), 3);
  // Due: active with a next run not later than the clock; a paused task is never due.
  EXPECT_EQ(summary.at("scheduledDueCount"), 1);
  // Tasks 2 and 4: one active and one paused, so the status plays no part.
  EXPECT_EQ(summary.at("scheduledFailedCount"), 2);
  EXPECT_EQ(summary.at("personalAgent"), bj::parse(R"({"status":"notConfigured"})"));

  // With no lanes at all the keys are still there, as 0 and an empty array.
  CompanionSummarySources empty;
  const bj::object nothing = build_companion_summary(empty);
  EXPECT_EQ(nothing.at("runningCount"), 0);
  EXPECT_EQ(nothing.at("running"), bj::array());
}

TEST(CompanionBrief, TheBriefsPreviewOrWhyNot) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  write_bytes(d / "exact.md", std::string(kMobileTextPreviewLimit, 'b'));
  write_bytes(d / "over.md", std::string(kMobileTextPreviewLimit + 1, 'b'));
  // The first byte of a two-byte UTF-8 sequence with its second byte missing, so the file is not
  // valid text.
  write_bytes(d / "broken.md", "\xc3");
  // Each snapshot holds three briefs: one with a numeric id that the search must step over, one
  // whose previewPath is not a string, and the one whose file the case chooses.
  auto snapshot = [&](std::string path) {
    bj::object preview{{"artifactId", "with-path"},
                       {"title", "Morning"},
                       {"createdAt", "c"},
                       {"coverage", "partial"},
                       {"previewPath", (d / path).string()}};
    return Result<bj::value>(bj::value(
        bj::object{{"briefs", bj::array{bj::object{{"artifactId", 7}},
                                        bj::object{{"artifactId", "no-path"}, {"previewPath", 3}},
                                        preview}}}));
  };
  struct Case {
    const char* name;
    Result<bj::value> snapshot;
    const char* artifact;
    int http;
    // Null where the reason contains the path of the temporary folder; those cases check only the
    // code and the "failed" status.
    const char* body;  // the status word, or the 500 reason
  };
  const Case cases[] = {
      {"snapshot failed", fail("personal_agent_scope_ambiguous"), "with-path", 500,
       "personal_agent_scope_ambiguous"},
      {"no briefs", Result<bj::value>(bj::parse(R"({"scope":null})")), "with-path", 404,
       "notFound"},
      {"other case", snapshot("exact.md"), "WITH-PATH", 404, "notFound"},
      {"no preview path", snapshot("exact.md"), "no-path", 404, "previewUnavailable"},
      {"too large", snapshot("over.md"), "with-path", 500,
       "Brief preview is too large for mobile."},
      {"missing file", snapshot("gone.md"), "with-path", 500, nullptr},
      {"invalid text", snapshot("broken.md"), "with-path", 500, nullptr},
  };
  for (const Case& c : cases) {
    const auto answer = companion_brief_answer(c.snapshot, c.artifact);
    EXPECT_EQ(answer.status, c.http) << c.name;
    // A 500 carries "failed" and a reason, while a 404 holds nothing but its status word, so there
    // the whole body is compared.
    if (c.http == 500) {
      EXPECT_EQ(answer.body.at("status"), "failed") << c.name;
      if (c.body) {
        EXPECT_EQ(answer.body.at("reason"), c.body) << c.name;
      }
    } else {
      EXPECT_EQ(answer.body, bj::value(bj::object{{"status", c.body}})) << c.name;
    }
  }
  // The file is exactly at the text limit, so this also shows that the largest accepted brief
  // arrives uncut.
  const auto served = companion_brief_answer(snapshot("exact.md"), "with-path");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body,
            bj::value(bj::object{{"artifactId", "with-path"},
                                 {"title", "Morning"},
                                 {"createdAt", "c"},
                                 {"coverage", "partial"},
                                 {"content", std::string(kMobileTextPreviewLimit, 'b')}}));
}

TEST(CompanionDeliverable, TheVisibleDeliverableWithItsPreview) {
  testing::TempDir dir;
  write_bytes(dir.path() / "report.md", "Done.");
  std::vector<company::Deliverable> list;
  // It is in the list but still awaits approval, so asking for it must look the same as asking for
  // an unknown id.
  list.push_back(deliverable("waiting", "t", "pending_approval"));
  company::Deliverable shown = deliverable("shown", "2026-01-02", "completed");
  shown.summary = "The report";
  shown.role_title = "Analyst";
  shown.source_path = (dir.path() / "report.md").string();
  // The last member is the label; left unset, it is expected as null in sourceRefs.
  shown.source_refs = {{"chat_artifact", "art-1", std::nullopt}};
  list.push_back(shown);
  company::Deliverable bare = deliverable("bare", "2026-01-03", "approved");
  // This file is never written, and its extension has no preview kind anyway, so the deliverable
  // is answered with a null preview.
  bare.source_path = (dir.path() / "report.gif").string();
  list.push_back(bare);

  struct Case {
    std::string id;
    int http;
    const char* status;
  };
  const Case refusals[] = {
      {std::string(201, 'x'), 400, "invalidReference"},
      {"waiting", 404, "notFound"},
      {"unknown", 404, "notFound"},
  };
  for (const Case& c : refusals) {
    const auto answer = companion_deliverable_answer(list, c.id);
    EXPECT_EQ(answer.status, c.http) << c.id;
    EXPECT_EQ(answer.body, bj::value(bj::object{{"status", c.status}})) << c.id;
  }
  // An id of 200 bytes passes the length check and fails only in the lookup, hence 404 where 201
  // bytes gave 400.
  EXPECT_EQ(companion_deliverable_answer(list, std::string(200, 'x')).status, 404);

  const auto found = companion_deliverable_answer(list, "shown");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, bj::parse(R"({"id":"shown","title":"Title of shown","summary":"The report",
      "kind":"report","status":"completed","updatedAt":"2026-01-02","roleTitle":"Analyst",
      "sourceRefs":[{"sourceKind":"chat_artifact","sourceId":"art-1","label":null}],
      "preview":{"kind":"text","content":"Done."}})"));
  const auto plain = companion_deliverable_answer(list, "bare");
  EXPECT_EQ(plain.body.at("preview"), nullptr);
  // The missing summary is null here, whereas the summary screen sends an empty subtitle for the
  // same field.
  EXPECT_EQ(plain.body.at("summary"), nullptr);
  EXPECT_EQ(plain.body.at("status"), "approved");
}

}  // namespace
}  // namespace nuvra::commands::nuvra_link
