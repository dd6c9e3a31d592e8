// opc_create_deliverable and opc_list_deliverables as the page calls them on head-less
// nuvra_desktop: keyed and derived keys, a blank title, eight twins from two connections at
// once, the rows after the program is killed and started again, and the documents and tasks
// of the operations document index among a company's deliverables.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class DeliverableChannelTest : public testing::DesktopChannelTest {
 protected:
  DeliverableChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  static bj::value create_args(bj::object input) { return bj::object{{"input", std::move(input)}}; }
  // The stored deliverables of the list: the documents the index finds in the data directory
  // (the desktop's own identity file among them) are listed too.
  bj::array list() {
    bj::value v = ok("opc_list_deliverables", bj::object{});
    bj::array stored;
    if (!v.is_array()) return stored;
    for (const bj::value& d : v.as_array()) {
      if (d.at("id").as_string().starts_with("deliverable-")) stored.push_back(d);
    }
    return stored;
  }
  static std::vector<std::string> ids_of(const bj::value& list) {
    std::vector<std::string> ids;
    for (const bj::value& d : list.as_array()) ids.emplace_back(d.at("id").as_string());
    return ids;
  }
};

TEST_F(DeliverableChannelTest, KeysTwinsRefusalsAndRestart) {
  start_desktop(2);
  bj::value first =
      ok("opc_create_deliverable",
         create_args(
             {{"kind", "report"},
              {"title", "Weekly"},
              {"idempotencyKey", "k-1"},
              {"sourceRefs", bj::array{bj::object{{"sourceKind", "run"}, {"sourceId", "r1"}}}}}));
  ASSERT_TRUE(first.is_object());
  const std::string id(first.at("id").as_string());
  EXPECT_EQ(id.rfind("deliverable-", 0), 0u);
  EXPECT_EQ(first.at("status"), "active");
  EXPECT_EQ(first.at("detailsJson"), bj::object{});
  EXPECT_EQ(first.at("sourceRefs").at(0).at("label"), nullptr);

  bj::value repeat = ok("opc_create_deliverable", create_args({{"kind", "report"},
                                                               {"title", "Weekly v2"},
                                                               {"status", "approved"},
                                                               {"idempotencyKey", "k-1"}}));
  EXPECT_EQ(repeat.at("id").as_string(), id);
  EXPECT_EQ(repeat.at("title"), "Weekly v2");
  EXPECT_EQ(repeat.at("sourceRefs"), bj::array{});

  EXPECT_EQ(refused("opc_create_deliverable", create_args({{"kind", "report"}, {"title", "  "}})),
            "Deliverable title is required");
  EXPECT_NE(refused("opc_create_deliverable",
                    create_args({{"kind", "report"}, {"title", "x"}, {"status", "Active"}}))
                .find("invalid args `input` for command `opc_create_deliverable`"),
            std::string::npos);

  // Eight twins without a key, four on each connection, all sent before any answer.
  constexpr int kTwins = 8;
  for (int i = 0; i < kTwins; ++i) {
    bj::object input{{"kind", "note"},
                     {"title", "Twin"},
                     {"summary", "writer " + std::to_string(i)},
                     {"sourceEvent", "evt"}};
    ASSERT_TRUE(channel(i % 2).send(bj::object{{"id", 1000 + i},
                                               {"window", "main"},
                                               {"command", "opc_create_deliverable"},
                                               {"args", create_args(std::move(input))}}));
  }
  std::set<std::string> twin_ids;
  // Answers on one connection may come in any order: take each that belongs to the twins.
  for (int i = 0; i < kTwins; ++i) {
    auto answer = channel(i % 2).next([](const bj::object& o) {
      const auto* got = o.if_contains("id");
      return got && got->is_int64() && got->as_int64() >= 1000 && got->as_int64() < 1000 + kTwins;
    });
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->at("ok").as_bool()) << bj::serialize(*answer);
    twin_ids.insert(std::string(answer->at("value").at("id").as_string()));
  }
  EXPECT_EQ(twin_ids.size(), 1u);
  EXPECT_EQ(list().size(), 2u);

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  bj::array after = list();
  ASSERT_EQ(after.size(), 2u);
  std::set<std::string> ids;
  for (const auto& d : after) ids.insert(std::string(d.at("id").as_string()));
  EXPECT_TRUE(ids.count(id));
  EXPECT_TRUE(ids.count(*twin_ids.begin()));
  bj::value again = ok("opc_create_deliverable",
                       create_args({{"kind", "note"}, {"title", "Twin"}, {"sourceEvent", "evt"}}));
  EXPECT_EQ(again.at("id").as_string(), *twin_ids.begin());
  // The counts follow the same list: one approved report, one active note.
  const bj::value summary = ok("opc_get_deliverable_summary", bj::object{});
  EXPECT_EQ(summary.at("totalCount").as_int64() - summary.at("docCount").as_int64(), 2);
  EXPECT_EQ(summary.at("approvedCount"), 1);
  EXPECT_EQ(summary.at("activeCount"), 1);
  EXPECT_EQ(ok("opc_list_deliverables", bj::object{{"limit", 0}}), bj::array{});
  EXPECT_EQ(refused("opc_get_deliverable_summary", bj::object{{"companyId", "nope"}}),
            "Failed to read company: Query returned no rows");
}

// The exact refusals of the request record and the body, the source reference rules and a
// details document that is no object.
TEST_F(DeliverableChannelTest, RequestRecordRefusalsAndSourceReferences) {
  start_desktop();
  const std::string prefix = "invalid args `input` for command `opc_create_deliverable`: ";
  struct Case {
    bj::object input;
    std::string error;
  };
  const Case cases[] = {
      {{{"title", "t"}}, prefix + "missing field `kind`"},
      {{}, prefix + "missing field `kind`"},
      {{{"kind", "report"}}, prefix + "missing field `title`"},
      {{{"kind", "report"}, {"title", "t"}, {"status", "done"}},
       prefix + "unknown variant `done`, expected one of `active`, `pending_approval`, "
                "`approved`, `completed`, `blocked`"},
      {{{"kind", "report"}, {"title", "t"}, {"status", 3}},
       prefix + "invalid type: integer `3`, expected string or map"},
      {{{"kind", "report"}, {"title", "t"}, {"sourceRefs", "run"}},
       prefix + "invalid type: string \"run\", expected a sequence"},
      {{{"kind", "report"}, {"title", "t"}, {"sourceRefs", bj::array{bj::object{{"sourceKind", "run"}}}}},
       prefix + "missing field `sourceId`"},
      {{{"kind", " "}, {"title", " "}}, "Deliverable title is required"},
      {{{"kind", " "}, {"title", "t"}}, "Deliverable kind is required"},
      {{{"kind", " video "}, {"title", "t"}, {"sourceEvent", "video.export:abc"}},
       "video_project_delivery_metadata_invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused("opc_create_deliverable", create_args(c.input)), c.error)
        << bj::serialize(c.input);
  }
  EXPECT_EQ(list(), bj::array{});

  // The same kind with another case is no video deliverable and is stored as given.
  bj::value plain = ok("opc_create_deliverable",
                       create_args({{"kind", "Video"},
                                    {"title", " Clip "},
                                    {"sourceEvent", "video.export:abc"},
                                    {"detailsJson", "just text"}}));
  EXPECT_EQ(plain.at("kind"), "Video");
  EXPECT_EQ(plain.at("title"), "Clip");
  EXPECT_EQ(plain.at("detailsJson"), "just text");

  bj::value refs = ok(
      "opc_create_deliverable",
      create_args({{"kind", "report"},
                   {"title", "Refs"},
                   {"sourceRefs", bj::array{bj::object{{"sourceKind", "run"}, {"sourceId", "r1"},
                                                       {"label", "first"}},
                                            bj::object{{"sourceKind", "run"}, {"sourceId", "r2"}},
                                            bj::object{{"sourceKind", "run"}, {"sourceId", "r1"},
                                                       {"label", "second"}}}}}));
  const bj::array want{
      bj::object{{"sourceKind", "run"}, {"sourceId", "r1"}, {"label", "first"}},
      bj::object{{"sourceKind", "run"}, {"sourceId", "r2"}, {"label", nullptr}}};
  EXPECT_EQ(refs.at("sourceRefs"), want);
  // Changing only the summary of a keyless deliverable updates it in place.
  bj::value resummed =
      ok("opc_create_deliverable",
         create_args({{"kind", "report"}, {"title", "Refs"}, {"summary", "now with a summary"}}));
  EXPECT_EQ(resummed.at("id"), refs.at("id"));
  EXPECT_EQ(resummed.at("summary"), "now with a summary");
  EXPECT_EQ(resummed.at("sourceRefs"), bj::array{});

  // The array form holds the fields in declaration order.
  bj::array as_array{nullptr, nullptr, nullptr, nullptr, "report", "Ordered", nullptr, "blocked",
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     "ordered-key"};
  bj::value ordered = ok("opc_create_deliverable", bj::object{{"input", as_array}});
  EXPECT_EQ(ordered.at("title"), "Ordered");
  EXPECT_EQ(ordered.at("status"), "blocked");
  EXPECT_EQ(list().size(), 3u);
}

// Documents and tasks of the operations document index join a company's list when their text
// names the company; their ids are the index's own, so a second reading lists them once.
TEST_F(DeliverableChannelTest, IndexedDocumentsAndTasksJoinTheirCompanysList) {
  start_desktop();
  const std::string company(
      ok("opc_company_create", bj::object{{"input", bj::object{{"name", "Zephyrine Labs"}}}})
          .at("id")
          .as_string());
  const std::string other(
      ok("opc_company_create", bj::object{{"input", bj::object{{"name", "Quillon"}}}})
          .at("id")
          .as_string());
  ok("opc_create_deliverable",
     create_args({{"companyId", company}, {"kind", "report"}, {"title", "Stored"}}));
  const auto notes = data_dir() / "notes";
  testing::write_file(notes / "launch-plan.md", "# Launch\nWhat Zephyrine Labs ships first.\n");
  testing::write_file(notes / "todo.md", "Zephyrine Labs\n- [x] book the hall\n");
  testing::write_file(notes / "elsewhere.md", "Quillon only.\n");
  // Changed later than the stored deliverable: the plan an hour ahead, the list two.
  const auto later = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(notes / "launch-plan.md", later + std::chrono::hours(1));
  std::filesystem::last_write_time(notes / "todo.md", later + std::chrono::hours(2));
  // A full scan fills the index cache the list reads.
  ok("operations_scan_documents", bj::object{});

  const bj::value listed = ok("opc_list_deliverables", bj::object{{"companyId", company}});
  const std::string plan = "deliverable:doc:" + (notes / "launch-plan.md").string();
  const std::string todo = "deliverable:task:" + (notes / "todo.md").string();
  std::vector<std::string> ids = ids_of(listed);
  ASSERT_EQ(ids.size(), 3u) << bj::serialize(listed);
  EXPECT_EQ(ids[0], todo);
  EXPECT_EQ(ids[1], plan);
  EXPECT_TRUE(ids[2].starts_with("deliverable-")) << ids[2];
  for (const bj::value& d : listed.as_array()) {
    if (d.at("id") == plan.c_str()) {
      EXPECT_EQ(d.at("kind"), "doc");
      EXPECT_EQ(d.at("companyId"), company.c_str());
      EXPECT_EQ(d.at("title"), "launch plan");
      EXPECT_EQ(d.at("status"), "completed");
      EXPECT_EQ(d.at("sourcePath"), (notes / "launch-plan.md").string().c_str());
      EXPECT_EQ(d.at("detailsJson").at("documentKind"), "markdown");
      EXPECT_EQ(d.at("sourceRefs"), (bj::array{bj::object{{"sourceKind", "company"},
                                                          {"sourceId", company},
                                                          {"label", "Zephyrine Labs"}}}));
    } else if (d.at("id") == todo.c_str()) {
      EXPECT_EQ(d.at("kind"), "task_output");
      EXPECT_EQ(d.at("status"), "completed");
      EXPECT_EQ(d.at("detailsJson").at("taskStatus"), "done");
    }
  }
  const bj::value summary = ok("opc_get_deliverable_summary", bj::object{{"companyId", company}});
  EXPECT_EQ(summary.at("totalCount"), 3);
  EXPECT_EQ(summary.at("docCount"), 1);
  EXPECT_EQ(summary.at("taskOutputCount"), 1);
  EXPECT_EQ(summary.at("completedCount"), 2);
  EXPECT_EQ(ids_of(ok("opc_list_deliverables", bj::object{{"companyId", other}})),
            (std::vector<std::string>{"deliverable:doc:" + (notes / "elsewhere.md").string()}));
  EXPECT_EQ(ok("opc_list_deliverables", bj::object{{"companyId", company}, {"limit", 1}})
                .as_array()
                .size(),
            1u);
}

}  // namespace
}  // namespace nuvra
