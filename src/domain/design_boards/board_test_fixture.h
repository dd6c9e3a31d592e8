// Board tests on a fresh app.db with the default project: seeds, rows written by hand and the
// read-only switch.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "domain/company/writable_project.h"
#include "storage/read_only_guard.h"
#include "wiring/default_project_test_fixture.h"

namespace nuvra::domain::design_boards {

// Gives board tests a ready project, valid seeds and direct access to the tables, so that a test
// can set up states the store itself would not write. SetUp adds the project's workspace directory
// to the database and project id that the base class provides. The row helpers go through the same
// connection as the tests, while the read-only switch works through a file on disk.
class BoardProjectTest : public wiring::DefaultProjectDbTest {
 protected:
  void SetUp() override {
    DefaultProjectDbTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this test the lines
    // below would run on a base that is half set up.
    if (HasFatalFailure()) return;
    auto dir = company::project_workspace_dir(db_, project_);
    ASSERT_TRUE(dir) << dir.error().text();
    project_dir_ = *dir;
  }

  // The seed carries the fixture's own project id, because a seed naming another project is
  // refused. Tests that need a broken seed change one field of it through `with`.
  boost::json::value board_seed(std::string_view id) const {
    return boost::json::object{
        {"id", id},
        {"projectId", project_},
        {"schemaVersion", 4},
        {"revision", 0},
        {"viewport", boost::json::object{{"x", 0}, {"y", 0}, {"zoom", 1}}},
        {"nodes",
         boost::json::array{boost::json::object{
             {"id", "n1"},
             {"type", "brief"},
             {"position", boost::json::object{{"x", 0}, {"y", 0}}},
             {"data", boost::json::object{{"label", "Brief"}, {"context", brief_context()}}}}}},
        {"edges", boost::json::array()}};
  }
  // The brief a valid board node carries: its goal and the request it starts from.
  boost::json::value brief_context() const {
    return boost::json::object{{"schemaVersion", 1},
                               {"revision", 1},
                               {"projectId", project_},
                               {"goal", "Goal"},
                               {"request", boost::json::object{{"capabilityId", "image.generate"},
                                                               {"prompt", "A still"}}}};
  }
  // Works on its own copy and returns it, so the calls can be used inline in a case table. `doc`
  // must be an object; a key it lacks is added.
  static boost::json::value with(boost::json::value doc, std::string_view key,
                                 boost::json::value v) {
    doc.as_object()[key] = std::move(v);
    return doc;
  }

  struct Row {
    std::string json, sha256, created_at, updated_at;
  };
  // The id must exist. The checks are EXPECT and not ASSERT because gtest's ASSERT macros cannot
  // be used in a function that returns a value.
  Row stored_row(std::string_view id) {
    auto s = db_.prepare(
        "SELECT document_json,document_sha256,created_at,updated_at FROM design_boards WHERE "
        "id=?1");
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->bind_text(1, id));
    auto step = s->step();
    EXPECT_TRUE(step && *step == storage::StepResult::kRow);
    // The columns belong to the current row, so they are read before the reset.
    Row r{s->column_text(0), s->column_text(1), s->column_text(2), s->column_text(3)};
    EXPECT_TRUE(s->reset());
    return r;
  }
  // Counts the boards of all projects, archived ones included. COUNT(*) yields a row even for an
  // empty table, which then reads as 0.
  std::int64_t count_boards() {
    auto s = db_.prepare("SELECT COUNT(*) FROM design_boards");
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->step());
    const auto n = s->column_int64(0);
    EXPECT_TRUE(s->reset());
    return n;
  }
  // Bypasses the store: the digest is just 'x' and both timestamps take `updated_at`, which is
  // enough for tests about order and presence.
  void insert_row(std::string_view id, std::string_view updated_at) {
    auto s = db_.prepare(
        "INSERT INTO design_boards (id,project_id,schema_version,revision,document_json,"
        "document_sha256,created_at,updated_at) VALUES (?1,?2,4,0,?3,'x',?4,?4)");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, id));
    ASSERT_TRUE(s->bind_text(2, project_));
    ASSERT_TRUE(s->bind_text(3, boost::json::serialize(board_seed(id))));
    ASSERT_TRUE(s->bind_text(4, updated_at));
    ASSERT_TRUE(s->run());
  }
  // The INSERT names no columns, so its six values must follow the table's column order. `json` is
  // stored as given, which lets a test save broken text.
  void save_history(std::string_view board, int revision, std::string_view json) {
    auto s = db_.prepare(
        "INSERT INTO design_board_revisions VALUES (?1,?2,?3,?4,'x','2025-01-01T00:00:00+00:00')");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, board));
    ASSERT_TRUE(s->bind_text(2, project_));
    ASSERT_TRUE(s->bind_int64(3, revision));
    ASSERT_TRUE(s->bind_text(4, json));
    ASSERT_TRUE(s->run());
  }
  static void set_read_only(bool on) {
    const auto path = storage::state_system_mode_path();
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the new mode is on
    // disk before the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << (on ? R"({"readOnly":true})" : R"({"readOnly":false})");
  }

  std::filesystem::path project_dir_;
};

}  // namespace nuvra::domain::design_boards
