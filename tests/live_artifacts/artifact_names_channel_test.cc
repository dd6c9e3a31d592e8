// Artifact display names through head-less nuvra_desktop's outside test channel, against a
// fake chat-completions model on loopback: the model is asked once, its name is remembered in
// app.db and a restarted program answers it again without asking.

#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "utils/json_writer.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

// These tests send commands to a running desktop process, with ok for those that must succeed and
// refused for those that must fail with a given error text. The process reads the model's address
// from its environment, so SetUp fills that in and each test calls start_desktop afterwards. The
// fake server belongs to the fixture and not to the process, so its request list lives through a
// restart and shows whether the model was asked again.
class ArtifactNamesChannelTest : public testing::DesktopChannelTest {
 protected:
  ArtifactNamesChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server_.base_url());
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-namer");
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-names-test");
  }
  // Builds a streamed reply: one chunk with the whole text, then the finish chunk and the end
  // marker. The text is itself JSON in these tests, so string_text has to quote and escape it
  // before it can stand as the value of "content".
  static testing::FakeModelReply says(std::string_view text) {
    using S = testing::FakeModelServer;
    testing::FakeModelReply r;
    r.pieces = {S::sse(R"({"choices":[{"index":0,"delta":{"content":)" + json::string_text(text) +
                       "}}]}"),
                S::chat_finish("stop"), S::sse_done()};
    return r;
  }
  // SIGKILL leaves the program no chance to save on exit, so a name that is answered after this
  // was already stored before.
  void restart() {
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    // Once waited for, the old number no longer belongs to this child.
    pid_ = -1;
    start_desktop();
  }
  testing::FakeModelServer server_;
};

TEST_F(ArtifactNamesChannelTest, ModelNamesAreRememberedAcrossARestart) {
  start_desktop();
  // The reply must be queued before the command that makes the program ask. Its keys are positions
  // in the batch: "0" comes back as the name of doc-1, while "x/y" is not accepted as a name, so
  // doc-2 is missing from the answer, as is doc-3, which has no hint.
  server_.push(says(R"({"0":"Q3 hiring plan","1":"x/y"})"));
  const bj::array items{bj::object{{"id", "doc-1"}, {"kind", "document"}, {"hint", "hiring"}},
                        bj::object{{"id", "doc-2"}, {"kind", "document"}, {"hint", "budget"}},
                        bj::object{{"id", "doc-3"}, {"kind", "document"}}};
  EXPECT_EQ(bj::serialize(ok("resolve_artifact_names", bj::object{{"items", items}})),
            R"({"doc-1":"Q3 hiring plan"})");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("tag zh-CN. Name its subject"), std::string::npos);

  // The person's own name wins over the model's.
  ok("rename_artifact", bj::object{{"id", "doc-2"}, {"title", "Budget 2027"}});
  restart();
  EXPECT_EQ(bj::serialize(ok("resolve_artifact_names",
                             bj::object{{"items", bj::array{items[0], items[1]}}})),
            R"({"doc-1":"Q3 hiring plan","doc-2":"Budget 2027"})");
  // Still the one request from before the restart: doc-1 came from the stored model name and doc-2
  // from the rename.
  EXPECT_EQ(server_.requests().size(), 1u);

  // Thirteen copies of one item are refused, so repeated ids count towards the limit.
  bj::array too_many;
  for (int i = 0; i < 13; ++i) too_many.push_back(items[0]);
  EXPECT_EQ(refused("resolve_artifact_names", bj::object{{"items", too_many}}),
            "invalid_artifact_name_request");
}

TEST_F(ArtifactNamesChannelTest, ThePersonsNamesAreSetClearedAndListedForTheAskedIds) {
  start_desktop();
  struct Case {
    std::string id;
    std::string title;
    std::string answer;  // the JSON answer, or the error text
    bool ok;
  };
  // The cases run in order against one process, and the last one clears the name that the second
  // one set. Titles are trimmed and inner runs of white space become one space; 120 characters
  // pass and 121 do not. A title that is blank after trimming clears the name and answers null,
  // but a blank id is an error.
  const Case cases[] = {
      {" doc-1 ", "  Q3   hiring\t plan  ", R"("Q3 hiring plan")", true},
      {"doc-2", "Budget", R"("Budget")", true},
      {"doc-3", std::string(120, 'n'), "\"" + std::string(120, 'n') + "\"", true},
      {"doc-4", std::string(121, 'n'), "artifact_name_too_long", false},
      {"   ", "Name", "invalid_artifact_name_request", false},
      {std::string(513, 'i'), "Name", "invalid_artifact_name_request", false},
      {"doc-2", " \n ", "null", true},
  };
  for (const Case& c : cases) {
    const bj::object args{{"id", c.id}, {"title", c.title}};
    if (c.ok)
      EXPECT_EQ(bj::serialize(ok("rename_artifact", args)), c.answer) << c.id;
    else
      EXPECT_EQ(refused("rename_artifact", args), c.answer) << c.id;
  }
  // A missing key gives a different error from a blank id, and it names the command and the key.
  EXPECT_EQ(refused("rename_artifact", bj::object{{"title", "x"}}),
            "invalid args `id` for command `rename_artifact`: command rename_artifact missing "
            "required key id");
  // Only the asked ids, compared exactly; a cleared name is gone.
  EXPECT_EQ(bj::serialize(ok("user_artifact_names",
                             bj::object{{"ids", bj::array{"doc-3", "doc-2", " doc-1", "doc-1"}}})),
            R"({"doc-1":"Q3 hiring plan","doc-3":")" + std::string(120, 'n') + "\"}");
  EXPECT_EQ(bj::serialize(ok("user_artifact_names", bj::object{{"ids", bj::array{}}})), "{}");

  // A stored model name is kept when the person clears theirs, and the person's name wins.
  ok("resolve_artifact_names",
     bj::object{{"items", bj::array{bj::object{{"id", "pic-1"}, {"kind", "image"},
                                               {"suggested", "海边的黄风筝"}}}}});
  // No person's name was set for pic-1, yet clearing it succeeds, and the suggested name stays
  // stored.
  EXPECT_EQ(bj::serialize(ok("rename_artifact", bj::object{{"id", "pic-1"}, {"title", ""}})),
            "null");
  // An item may also be an array that starts with the id and the kind. This one carries no
  // suggestion, so the name can only come from the store.
  EXPECT_EQ(bj::serialize(ok("resolve_artifact_names",
                             bj::object{{"items", bj::array{bj::array{"pic-1", "image", nullptr, nullptr, nullptr}}}})),
            R"({"pic-1":"海边的黄风筝"})");
  // A suggested name does not count as the person's own.
  EXPECT_EQ(bj::serialize(ok("user_artifact_names", bj::object{{"ids", bj::array{"pic-1"}}})),
            "{}");
  // The suggestion for pic-1 was taken as it stood, without asking the model.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ArtifactNamesChannelTest, ReadOnlyModeRefusesRenamesAndStoresNoNewName) {
  start_desktop();
  // Stored before the mode is switched on, as the same command is refused afterwards.
  ok("rename_artifact", bj::object{{"id", "doc-1"}, {"title", "Kept"}});
  ok("operations_set_system_mode", bj::object{{"input", bj::object{{"readOnly", true}}}});
  EXPECT_EQ(refused("rename_artifact", bj::object{{"id", "doc-1"}, {"title", "Other"}}),
            "read_only_mode");
  // Clearing a name is a change too, so it is refused like a rename.
  EXPECT_EQ(refused("rename_artifact", bj::object{{"id", "doc-1"}, {"title", ""}}),
            "read_only_mode");
  // Existing names still answer; a new one is neither suggested into the table nor asked for.
  EXPECT_EQ(bj::serialize(ok("resolve_artifact_names",
                             bj::object{{"items", bj::array{
                                 bj::object{{"id", "doc-1"}, {"kind", "document"}},
                                 bj::object{{"id", "doc-2"}, {"kind", "document"},
                                            {"suggested", "Budget plan"}, {"hint", "budget"}}}}})),
            R"({"doc-1":"Kept"})");
  EXPECT_TRUE(server_.requests().empty());
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  // Each row is read as one string, id=title/source, so a single comparison covers all three
  // columns.
  auto rows = c->prepare("SELECT artifact_id || '=' || title || '/' || source FROM "
                         "artifact_display_names ORDER BY artifact_id");
  ASSERT_TRUE(rows);
  std::vector<std::string> stored;
  for (auto step = rows->step(); step && *step == storage::StepResult::kRow; step = rows->step())
    stored.push_back(rows->column_text(0));
  // The single row shows both that doc-2's suggestion was not stored and that the refused renames
  // left "Kept" untouched.
  EXPECT_EQ(stored, (std::vector<std::string>{"doc-1=Kept/user"}));
}

}  // namespace
}  // namespace nuvra
