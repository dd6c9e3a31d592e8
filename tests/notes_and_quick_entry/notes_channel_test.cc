// Notes, quick notes and the workspace search through the desktop's outside test channel: a
// note's whole life across a kill and a restart, concurrent retries of one quick note, another
// process writing notes at the same time, writes killed part way, and a fixture tree search.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/browser_extension/page_snapshots.h"
#include "domain/company/company_service.h"
#include "domain/company/project_workspace.h"
#include "domain/notes/notes_store.h"
#include "storage/app_database.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/time_scale.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Drives the desktop program over its test channel while some tests also reach the same data from
// the test process, through domain calls or plain SQL. SetUp prepares the migrations, a project id
// and that project's workspace folder; a test then starts the desktop itself, with as many
// connections as it needs. The base class's `pid_` names the running desktop, and kill_and_restart
// replaces that process so that later calls see what had been stored. Assertions read replies
// through `ok` and `refused`, or through `call` when threads need separate answers.
class NotesChannelTest : public testing::DesktopChannelTest {
 protected:
  NotesChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // A fatal assertion here keeps the test body from running, so the tests can take `project_` and
  // `workspace_` as set. The migrations come before the two resolve calls.
  void SetUp() override {
    DesktopChannelTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // No project is named, so this takes the one a request without a project id resolves to.
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    auto entry = domain::company::resolve_project_workspace_root(project_);
    ASSERT_TRUE(entry) << entry.error().text();
    workspace_ = entry->workspace_root;
  }
  // SIGKILL cannot be caught, so the desktop gets no chance to save anything on its way out: what
  // a test finds afterwards was already stored. The old process is waited for before the new one
  // starts, and `pid_` is cleared in between so that it does not name a dead process. Callers
  // check HasFatalFailure afterwards, because a fatal assertion inside a helper leaves just the
  // helper.
  void kill_and_restart() {
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
    start_desktop();
  }
  // Commands that take a structured argument expect it under the key `input`. Others, such as
  // nuvra_note_get and nuvra_note_list, take their keys at the top level and are called without
  // this.
  static bj::value input(bj::object in) { return bj::object{{"input", std::move(in)}}; }

  std::string project_;
  fs::path workspace_;
};

TEST_F(NotesChannelTest, ANoteLivesItsWholeLifeAcrossAKill) {
  start_desktop();
  // A fatal assertion in a helper returns from that helper and not from the test, so the test has
  // to stop itself here.
  ASSERT_FALSE(HasFatalFailure());
  bj::value c = ok("nuvra_note_collection_upsert",
                   input({{"id", "reading"}, {"title", "Reading"}, {"projectId", project_}}));
  ASSERT_TRUE(c.is_object());
  bj::value n = ok("nuvra_note_upsert",
                   input({{"id", "n1"},
                          {"projectId", project_},
                          {"title", "Launch plan"},
                          {"body", "Ship 50%_off banner"},
                          {"sourceKind", "manual"},
                          {"tagsJson", bj::array{" launch ", 3}},
                          {"collectionIds", bj::array{"reading"}},
                          {"metadataJson", {{"nuvra", {{"pinned", true}}}, {"raw", "x"}}}}));
  ASSERT_TRUE(n.is_object());
  // Tags are cleaned on the way in: " launch " is trimmed and the number 3 is dropped. Of the
  // metadata just the `nuvra` member is kept, so `raw` disappears.
  EXPECT_EQ(n.at("tagsJson"), (bj::array{"launch"}));
  EXPECT_EQ(n.at("metadataJson"), (bj::object{{"nuvra", {{"pinned", true}}}}));
  // The version before the append. The append moves `updatedAt` on, so the upsert that still
  // expects this value must be refused instead of overwriting the appended text.
  const std::string stale(n.at("updatedAt").as_string());
  bj::value appended = ok("nuvra_note_append", input({{"id", "n1"}, {"text", "and the FAQ"}}));
  EXPECT_EQ(appended.at("body"), "Ship 50%_off banner\n\nand the FAQ");
  EXPECT_EQ(refused("nuvra_note_upsert", input({{"id", "n1"},
                                                {"title", "Lost edit"},
                                                {"sourceKind", "manual"},
                                                {"expectedUpdatedAt", stale}})),
            "nuvra_note_conflict");
  bj::value a = ok("nuvra_note_import_attachment",
                   input({{"noteId", "n1"}, {"fileName", "plan.md"}, {"dataBase64", "IyBQbGFu"}}));
  ASSERT_TRUE(a.is_object());
  // The note's Markdown copy in its project's workspace. The name is the title with its space
  // turned into a hyphen, then the first 8 hex digits of the SHA-256 of the note's id.
  const fs::path copy = workspace_ / "Notes" / "Collected" /
                        ("Launch-plan-" + sha256_hex_of_bytes("n1").substr(0, 8) + ".md");
  EXPECT_TRUE(fs::exists(copy));

  kill_and_restart();
  ASSERT_FALSE(HasFatalFailure());
  // `%` and `_` are wildcards in SQL LIKE, so the query uses text that holds both. With X in place
  // of `_` the same query finds nothing.
  bj::value listed = ok("nuvra_note_list", bj::object{{"query", {{"query", "50%_off"}}}});
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.as_array()[0].at("body"), "Ship 50%_off banner\n\nand the FAQ");
  EXPECT_EQ(ok("nuvra_note_list", bj::object{{"query", {{"query", "50%Xoff"}}}}).as_array().size(),
            0u);
  bj::value collections = ok("nuvra_note_collection_list", bj::object{});
  ASSERT_EQ(collections.as_array().size(), 1u);
  EXPECT_EQ(collections.as_array()[0].at("noteCount"), 1);
  EXPECT_TRUE(fs::exists(fs::path(std::string(a.at("path").as_string()))));

  // Deleting needs an archived note. Archiving also removes the workspace copy and blocks appends;
  // restoring clears `archivedAt` and brings the copy back. That is why the note is archived a
  // second time before the delete that succeeds.
  EXPECT_EQ(refused("nuvra_note_delete", input({{"id", "n1"}})), "nuvra_note_not_archived");
  EXPECT_TRUE(ok("nuvra_note_archive", input({{"id", "n1"}})).at("archivedAt").is_string());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(refused("nuvra_note_append", input({{"id", "n1"}, {"text", "x"}})),
            "nuvra_note_archived");
  EXPECT_TRUE(ok("nuvra_note_restore", input({{"id", "n1"}})).at("archivedAt").is_null());
  EXPECT_TRUE(fs::exists(copy));
  ok("nuvra_note_archive", input({{"id", "n1"}}));
  EXPECT_EQ(ok("nuvra_note_delete", input({{"id", "n1"}})), nullptr);
  // The missing id fails while the arguments are read, before any note is looked up. Comparing
  // find() with 0 checks that the error starts with this text.
  EXPECT_EQ(refused("nuvra_note_restore", input(bj::object{})).find("invalid args"), 0u);

  kill_and_restart();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ok("nuvra_note_get", bj::object{{"id", "n1"}}), nullptr);
  EXPECT_EQ(ok("nuvra_note_facets", bj::object{}), (bj::object{{"activeCount", 0},
                                                               {"archivedCount", 0},
                                                               {"projectIds", bj::array{}},
                                                               {"sourceKinds", bj::array{}}}));
  // The collection outlives its note and counts zero members, while the attachment file goes with
  // the note.
  EXPECT_EQ(ok("nuvra_note_collection_list", bj::object{}).as_array()[0].at("noteCount"), 0);
  EXPECT_FALSE(fs::exists(fs::path(std::string(a.at("path").as_string()))));
}

// Stored bytes that are not text never reach the reply line as they stand: the facets refuse
// a project id that is a blob or not UTF-8, and a note read back with such a title answers it
// with U+FFFD in place of the bad bytes.
TEST_F(NotesChannelTest, BytesThatAreNotTextNeverBreakTheReplyLine) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  ok("nuvra_note_upsert", input({{"id", "n1"}, {"title", "T"}, {"sourceKind", "manual"}}));
  // Writes through a database connection of the test process, past the checks of the note
  // commands, while the desktop keeps running. A failed assertion leaves just this lambda.
  const auto sql = [](const std::string& statement) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec(statement)) << statement;
  };
  // The first value is stored as a blob. The second is typed as text but is not valid UTF-8: c3
  // opens a two-byte sequence and 28 cannot continue one.
  for (const char* value : {"x'ff00'", "CAST(x'c328' AS TEXT)"}) {
    sql(std::string("UPDATE nuvra_notes SET project_id = ") + value);
    const std::string error = refused("nuvra_note_facets", bj::object{});
    EXPECT_TRUE(error.starts_with("读取 Nuvra Note 分类失败: ")) << value << ": " << error;
  }
  // The project id goes back to NULL so that the facets can answer again. In the title, 4f is O
  // and 6b is k, while ff cannot occur in UTF-8; the reply therefore holds three characters, the
  // middle one replaced.
  sql("UPDATE nuvra_notes SET project_id = NULL, title = CAST(x'4fff6b' AS TEXT)");
  EXPECT_EQ(ok("nuvra_note_get", bj::object{{"id", "n1"}}).at("title"), "O\xEF\xBF\xBDk");
  EXPECT_EQ(ok("nuvra_note_facets", bj::object{}).at("activeCount"), 1);
}

// The attachment root of a folder: the default root for no folder, null, a name that is not a
// note's folder or one that climbs out; the project's root once a project note links the folder.
TEST_F(NotesChannelTest, AttachmentRootsOfFolders) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  // Without a project id, the note's attachment folder belongs to the default root; the last entry
  // of the list below, `n1`, checks this.
  ok("nuvra_note_upsert", input({{"id", "n1"}, {"title", "T"}, {"sourceKind", "manual"}}));
  const bj::value a = ok("nuvra_note_import_attachment",
                         input({{"noteId", "n1"}, {"fileName", "a.txt"}, {"dataBase64", "YQ=="}}));
  const std::string default_root = (data_dir() / "note-attachments").string();
  for (const bj::value& args :
       {bj::value(bj::object{}), bj::value(bj::object{{"folder", nullptr}}),
        bj::value(bj::object{{"folder", "."}}), bj::value(bj::object{{"folder", "a/b"}}),
        bj::value(bj::object{{"folder", ".."}}), bj::value(bj::object{{"folder", "n1"}})}) {
    EXPECT_EQ(ok("nuvra_note_attachment_root", args), bj::value(default_root))
        << bj::serialize(args);
  }
  // The same note now gets a project and a body that links the attachment. The folder argument
  // `n1`, which answered the default root a moment ago, must then answer the project's root.
  ok("nuvra_note_upsert", input({{"id", "n1"},
                                 {"projectId", project_},
                                 {"title", "T"},
                                 {"body", a.at("markdown")},
                                 {"sourceKind", "manual"}}));
  EXPECT_EQ(ok("nuvra_note_attachment_root", bj::object{{"folder", "n1"}}),
            bj::value((workspace_ / "Notes" / "Attachments").string()));
  // Null counts as no folder, but a number is a type error and is refused by name.
  EXPECT_EQ(refused("nuvra_note_attachment_root", bj::object{{"folder", 7}})
                .find("invalid args `folder`"),
            0u);
}

TEST_F(NotesChannelTest, TenConcurrentQuickNotesOfOneRequestWriteOneNote) {
  // Ten connections for the indexes 0 to 9 that `call` gets below, so that the requests can
  // overlap instead of queueing on one connection.
  start_desktop(10);
  ASSERT_FALSE(HasFatalFailure());
  // Sized before the threads start, so each thread writes its own slot and the vector never
  // reallocates. No lock is needed as long as the slots are read after the joins.
  std::vector<std::optional<bj::value>> answers(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      // The texts differ but the request id is the same, so it must be the id that makes a call a
      // retry.
      answers[static_cast<std::size_t>(i)] =
          call(i, "quick_entry_capture_note",
               input({{"text", "- [ ] call the printer " + std::to_string(i)},
                      {"clientRequestId", "req-1"}}));
    });
  }
  for (auto& t : threads) t.join();
  // Every call succeeds, whether it wrote or not; `replayed` tells the two apart. One false and
  // nine true make up the ten answers.
  int replayed = 0, written = 0;
  for (const auto& a : answers) {
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->at("ok").as_bool()) << bj::serialize(*a);
    (a->at("value").at("replayed").as_bool() ? replayed : written)++;
  }
  EXPECT_EQ(written, 1);
  EXPECT_EQ(replayed, 9);

  kill_and_restart();
  ASSERT_FALSE(HasFatalFailure());
  // The request id is trimmed before it is compared, and the new text is ignored: a replay answers
  // with the note first written, even after a kill.
  bj::value again =
      ok("quick_entry_capture_note", input({{"text", "other"}, {"clientRequestId", " req-1 "}}));
  EXPECT_EQ(again.at("replayed"), true);
  // Comparing two Boost.JSON objects ignores the order of their members, so the keys are collected
  // in a vector to check the order as well.
  std::vector<std::string> keys;
  for (const auto& m : again.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"noteId", "title", "replayed"}));
  // The note id is derived from the trimmed request id: a fixed prefix and the first 32 hex digits
  // of its SHA-256. A retry therefore arrives at the same id without having to remember the first
  // answer.
  EXPECT_EQ(std::string(again.at("noteId").as_string()),
            "note-quick-" + sha256_hex_of_bytes("req-1").substr(0, 32));
  // The title drops the checkbox mark "- [ ] ". "call the printer " is 17 characters long; the
  // digit after it depends on which thread won, so it is left out of the check.
  EXPECT_EQ(std::string(again.at("title").as_string()).substr(0, 17), "call the printer ");
  EXPECT_EQ(ok("nuvra_note_list", bj::object{}).as_array().size(), 1u);
  EXPECT_EQ(refused("quick_entry_capture_note", input({{"text", " "}, {"clientRequestId", "r"}})),
            "quick_entry_note_empty");
}

TEST_F(NotesChannelTest, SixteenWritersOfOneSeenVersionGiveOneWinner) {
  start_desktop(16);
  ASSERT_FALSE(HasFatalFailure());
  const bj::value first =
      ok("nuvra_note_upsert", input({{"id", "n16"}, {"title", "Base"}, {"sourceKind", "manual"}}));
  // All sixteen writers send this one version. The first write to land changes it, so the check
  // and the write must be one step, or two writers could both find it unchanged.
  const bj::value seen = first.at("updatedAt");
  std::vector<std::optional<bj::value>> answers(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      answers[static_cast<std::size_t>(i)] = call(i, "nuvra_note_upsert",
                                                  input({{"id", "n16"},
                                                         {"title", "Edit " + std::to_string(i)},
                                                         {"sourceKind", "manual"},
                                                         {"expectedUpdatedAt", seen}}));
    });
  }
  for (auto& t : threads) t.join();
  // Empty means no winner yet, which works because every edit has a title that is not empty. A
  // second success would find it filled and fail the test.
  std::string winner;
  int conflicts = 0;
  for (const auto& a : answers) {
    ASSERT_TRUE(a);
    if (a->at("ok").as_bool()) {
      EXPECT_TRUE(winner.empty()) << "two writers won";
      winner = std::string(a->at("value").at("title").as_string());
    } else {
      EXPECT_EQ(a->at("error"), "nuvra_note_conflict");
      ++conflicts;
    }
  }
  EXPECT_EQ(conflicts, 15);
  const bj::value listed = ok("nuvra_note_list", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u);
  // The stored title must be the one the winner was told, so no refused edit reached the note.
  EXPECT_EQ(listed.at(0).at("title"), bj::value(winner));
}

TEST_F(NotesChannelTest, QuickEntryInputsRefuseUnknownKeysAndRequestsGoToResidents) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  // The personal agent's own role. It exists, but the quick entry refuses it with the same error
  // as a role id that does not exist; just resident roles such as Scout take requests.
  const std::string assistant(ok("personal_agent_open", bj::object{}).at("roleId").as_string());
  const bj::value scout =
      ok("resident_role_create", input({{"name", "Scout"}, {"mission", "watch the news"}}));
  ASSERT_TRUE(scout.is_object()) << bj::serialize(scout);
  const std::string resident(scout.at("roleId").as_string());
  auto send = [&](bj::object in) { return input(std::move(in)); };
  // One character over the limit: 4001 is refused here, and 4000 is accepted further down. The
  // request id is tested the same way, with 129 against 128.
  const std::string long_text(4001, 'x');
  struct Case {
    std::string command;
    bj::value args;
    std::string error;
  };
  // Each case has one thing wrong, so the expected error shows which check answered. No page has
  // been pushed in this test, so "snap-1" cannot be the latest one. A text of spaces and a line
  // break counts as empty.
  const Case cases[] = {
      {"quick_entry_capture_note", send({{"text", "a"}, {"clientRequestId", "r"}, {"title", "t"}}),
       "invalid args `input` for command `quick_entry_capture_note`: unknown field `title`, "
       "expected `text` or `clientRequestId`"},
      {"quick_entry_send_to_assistant",
       send({{"roleId", resident}, {"text", "a"}, {"clientRequestId", "r"}, {"page", 1}}),
       "invalid args `input` for command `quick_entry_send_to_assistant`: unknown field `page`, "
       "expected one of `roleId`, `text`, `clientRequestId`, `browserSnapshotId`"},
      {"quick_entry_send_to_assistant", send({{"roleId", resident}, {"text", "a"}}),
       "invalid args `input` for command `quick_entry_send_to_assistant`: missing field "
       "`clientRequestId`"},
      {"quick_entry_send_to_assistant",
       send({{"roleId", resident}, {"text", "a"}, {"clientRequestId", std::string(129, 'r')}}),
       "quick_entry_assistant_invalid_input"},
      {"quick_entry_send_to_assistant",
       send({{"roleId", assistant}, {"text", "a"}, {"clientRequestId", "r"}}),
       "quick_entry_assistant_unknown"},
      {"quick_entry_send_to_assistant",
       send({{"roleId", "role-none"}, {"text", "a"}, {"clientRequestId", "r"}}),
       "quick_entry_assistant_unknown"},
      {"quick_entry_send_to_assistant",
       send({{"roleId", resident},
             {"text", "a"},
             {"clientRequestId", "r"},
             {"browserSnapshotId", "snap-1"}}),
       "quick_entry_assistant_page_not_latest"},
      {"quick_entry_send_to_assistant",
       send({{"roleId", resident}, {"text", " \n "}, {"clientRequestId", "r"}}),
       "quick_entry_assistant_empty_request"},
      {"quick_entry_send_to_assistant",
       send({{"roleId", resident}, {"text", long_text}, {"clientRequestId", "r"}}),
       "quick_entry_assistant_request_too_long"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.command, c.args), c.error) << bj::serialize(c.args);
  }

  // Text and request id are exactly at their limits. The role id is trimmed, and a blank snapshot
  // id counts as no page, where "snap-1" was refused above.
  const bj::value sent =
      ok("quick_entry_send_to_assistant", send({{"roleId", " " + resident + " "},
                                                {"text", std::string(4000, 'y')},
                                                {"clientRequestId", std::string(128, 'q')},
                                                {"browserSnapshotId", "  "}}));
  ASSERT_TRUE(sent.is_object()) << bj::serialize(sent);
  EXPECT_EQ(sent.at("roleId"), bj::value(resident));
  EXPECT_EQ(sent.at("displayName"), "Scout");
  const std::string job(sent.at("jobId").as_string());
  // The same request again is the job queued first, kept across a kill.
  kill_and_restart();
  ASSERT_FALSE(HasFatalFailure());
  const bj::value replay = ok(
      "quick_entry_send_to_assistant",
      send({{"roleId", resident}, {"text", "other"}, {"clientRequestId", std::string(128, 'q')}}));
  EXPECT_EQ(replay.at("jobId"), bj::value(job));
  int queued = 0;
  const bj::value jobs = ok("personal_agent_job_list", bj::object{{"limit", 50}});
  ASSERT_TRUE(jobs.is_array()) << bj::serialize(jobs);
  // The list is searched by job id, and the job must appear exactly once although the request was
  // sent twice.
  for (const bj::value& j : jobs.as_array()) {
    if (j.at("id") == bj::value(job)) {
      ++queued;
      EXPECT_EQ(j.at("source"), "work_bar");
      EXPECT_EQ(j.at("roleId"), bj::value(resident));
    }
  }
  EXPECT_EQ(queued, 1);

  // The mode file is written while the desktop runs, and the next request must already obey it.
  // The temporary stream closes at the end of its statement, so the file is complete before the
  // call. The request id is a new one, so the call is a real write and not a replay.
  fs::create_directories(data_dir() / "state" / "operations");
  std::ofstream(data_dir() / "state" / "operations" / "system-mode.json") << R"({"readOnly":true})";
  EXPECT_EQ(refused("quick_entry_send_to_assistant",
                    send({{"roleId", resident}, {"text", "a"}, {"clientRequestId", "new"}})),
            "当前处于只读模式，已阻止写操作: quick_entry.send_to_assistant");
}

// The latest page rides along after a blank line: its title and address, or the address alone.
TEST_F(NotesChannelTest, AnAttachedPageFollowsTheRequest) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  const bj::value scout =
      ok("resident_role_create", input({{"name", "Scout"}, {"mission", "watch the news"}}));
  ASSERT_TRUE(scout.is_object()) << bj::serialize(scout);
  const std::string resident(scout.at("roleId").as_string());
  // Title as pushed, then the request text expected. The title is trimmed first, so a blank title
  // and a missing one both leave just the address.
  struct Case {
    std::optional<std::string> title;
    std::string request;
  } cases[] = {
      {" Release notes ", "read this\n\nRelease notes — https://one.example/notes"},
      {"  ", "read this\n\nhttps://one.example/notes"},
      {std::nullopt, "read this\n\nhttps://one.example/notes"},
  };
  int round = 0;
  // Each round pushes its own snapshot, which makes its id the latest one, as the command demands.
  // The counter gives each round a fresh request id; with a repeated id the later rounds would get
  // the first job back, with the first page's text.
  for (const Case& c : cases) {
    bj::object page{{"url", "https://one.example/notes"}};
    if (c.title) page["title"] = *c.title;
    auto snapshot = domain::browser_extension::persist_browser_page_snapshot(page);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    const bj::value sent = ok("quick_entry_send_to_assistant",
                              input({{"roleId", resident},
                                     {"text", "  read this "},
                                     {"clientRequestId", "page-" + std::to_string(++round)},
                                     {"browserSnapshotId", " " + snapshot->artifact_id + " "}}));
    ASSERT_TRUE(sent.is_object()) << bj::serialize(sent);
    EXPECT_EQ(sent.at("displayName"), "Scout");
    // Stays empty if the job is not in the list, and then differs from the expected text, so a
    // missing job fails the check too.
    std::optional<std::string> queued;
    const bj::value jobs = ok("personal_agent_job_list", bj::object{{"limit", 50}});
    for (const bj::value& j : jobs.as_array()) {
      if (j.at("id") == sent.at("jobId")) queued = std::string(j.at("requestText").as_string());
    }
    EXPECT_EQ(queued, c.request) << c.title.value_or("(none)");
  }
}

TEST_F(NotesChannelTest, ReadOnlyModeStopsEveryNoteWriteButNotTheListsOrMemory) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  // Created before the mode is switched on, so that the refused commands have a real note to act
  // on and the list has something that could change.
  const bj::value note =
      ok("nuvra_note_upsert", input({{"id", "ro"}, {"title", "Kept"}, {"sourceKind", "manual"}}));
  ASSERT_TRUE(note.is_object()) << bj::serialize(note);
  const std::string before = bj::serialize(ok("nuvra_note_list", bj::object{}));
  fs::create_directories(data_dir() / "state" / "operations");
  std::ofstream(data_dir() / "state" / "operations" / "system-mode.json") << R"({"readOnly":true})";
  const std::string guard = "当前处于只读模式，已阻止写操作: ";
  struct Case {
    std::string command;
    bj::value args;
    std::string operation;
  };
  // The guard has to answer before the note's own rules do. The note `ro` is not archived, so its
  // delete would otherwise be refused as nuvra_note_not_archived. The operation named in the
  // message is not the command name: a dot follows the area, as in `nuvra_note.delete`.
  const Case writes[] = {
      {"nuvra_note_upsert", input({{"title", "New"}, {"sourceKind", "manual"}}),
       "nuvra_note.upsert"},
      {"nuvra_note_archive", input({{"id", "ro"}}), "nuvra_note.archive"},
      {"nuvra_note_restore", input({{"id", "ro"}}), "nuvra_note.restore"},
      {"nuvra_note_delete", input({{"id", "ro"}}), "nuvra_note.delete"},
      {"nuvra_note_append", input({{"id", "ro"}, {"text", "more"}}), "nuvra_note.append"},
      {"nuvra_note_import_attachment",
       input({{"noteId", "ro"}, {"fileName", "a.txt"}, {"dataBase64", "YQ=="}}),
       "nuvra_note.import_attachment"},
      {"nuvra_note_mark_capture_used", bj::object{{"noteId", "ro"}},
       "nuvra_note.mark_capture_used"},
      {"quick_entry_capture_note", input({{"text", "x"}, {"clientRequestId", "ro-1"}}),
       "quick_entry.capture_note"},
  };
  for (const Case& c : writes) {
    EXPECT_EQ(refused(c.command, c.args), guard + c.operation) << c.command;
  }
  // The serialized lists are compared whole, so a changed field such as `updatedAt` would show,
  // not just a missing or added note.
  EXPECT_EQ(bj::serialize(ok("nuvra_note_list", bj::object{})), before);
  EXPECT_TRUE(ok("nuvra_note_collection_list", bj::object{}).is_array());
  // Context memory stays writable while the system is read-only.
  const bj::value memory = ok("context_memory_put", input({{"primaryNamespace", "project:ro"},
                                                           {"recordKind", "project_fact"},
                                                           {"title", "T"},
                                                           {"summary", "still written"}}));
  EXPECT_EQ(memory.at("summary"), "still written");
}

TEST_F(NotesChannelTest, AnotherProcessWritingAtTheSameTimeLosesNothing) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kEach = 60;
  // One list for each thread, so neither needs a lock; the desktop's list is read after the join.
  std::vector<std::string> desktop_errors, local_errors;
  // This thread writes through the desktop process, while the loop below writes to the same
  // database from the test process. Neither side may be refused because the other holds the
  // database.
  std::thread desktop([&] {
    for (int i = 0; i < kEach; ++i) {
      auto a = call(0, "nuvra_note_upsert",
                    input({{"id", "d-" + std::to_string(i)},
                           {"title", "Desktop " + std::to_string(i)},
                           {"sourceKind", "manual"},
                           {"collectionIds", bj::array{}}}));
      if (!a || !a->at("ok").as_bool()) desktop_errors.push_back(a ? bj::serialize(*a) : "none");
    }
  });
  for (int i = 0; i < kEach; ++i) {
    domain::notes::NuvraNoteUpsertInput in;
    in.id = "l-" + std::to_string(i);
    in.title = "Local " + std::to_string(i);
    in.source_kind = "manual";
    if (auto w = domain::notes::write_note(in); !w) local_errors.push_back(w.error().text());
    domain::notes::NuvraNoteCollectionUpsertInput c;
    // Three collections are written over and over, 20 times each, and each write links the note
    // stored just before it. This mixes updates of existing rows with the inserts.
    c.id = "c-" + std::to_string(i % 3);
    c.title = "C";
    c.note_ids = std::vector<std::string>{*in.id};
    if (auto w = domain::notes::write_note_collection(c); !w) {
      local_errors.push_back(w.error().text());
    }
  }
  desktop.join();
  // The message is built just when the check fails, so front() is not reached on an empty list.
  EXPECT_TRUE(desktop_errors.empty()) << desktop_errors.front();
  EXPECT_TRUE(local_errors.empty()) << local_errors.front();
  bj::value facets = ok("nuvra_note_facets", bj::object{});
  // 60 notes from each side, with ids that cannot clash thanks to their prefixes, make 120.
  EXPECT_EQ(facets.at("activeCount"), 2 * kEach);
}

TEST_F(NotesChannelTest, EveryAcknowledgedNoteSurvivesAKillMidWrite) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  // Belongs to the writer thread until it is joined.
  std::map<std::string, std::string> acknowledged;  // id -> body
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      const std::string id = "k-" + std::to_string(i);
      // Length and letter both follow from the index: note 27 is 2027 times "b". A cut or swapped
      // body would therefore not match.
      const std::string body = std::string(2000 + i, static_cast<char>('a' + i % 26));
      auto a = call(0, "nuvra_note_upsert",
                    input({{"id", id}, {"title", id}, {"body", body}, {"sourceKind", "manual"}}));
      // No answer means the desktop is gone. That last note may or may not have been stored, so it
      // is not recorded and nothing is expected of it.
      if (!a) return;
      if (a->at("ok").as_bool()) acknowledged[id] = body;
    }
  });
  // By the build's time scale: a sanitized desktop answers its first upserts far later.
  std::this_thread::sleep_for(testing::scaled(std::chrono::milliseconds(150)));
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  // The writer has to end before a new desktop starts, since it uses connection 0, and before the
  // map is read.
  writer.join();
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  // If the kill came before the first answer, the loop below would check nothing and still pass.
  EXPECT_FALSE(acknowledged.empty());
  for (const auto& [id, body] : acknowledged) {
    bj::value n = ok("nuvra_note_get", bj::object{{"id", id}});
    ASSERT_TRUE(n.is_object()) << id;
    EXPECT_EQ(std::string(n.at("body").as_string()), body) << id;
  }
}

TEST_F(NotesChannelTest, WorkspaceSearchOverAFixtureTree) {
  const fs::path ws = temp_path() / "tree";
  testing::write_file(ws / ".gitignore", "secret.txt\n");
  testing::write_file(ws / "secret.txt", "needle\n");
  testing::write_file(ws / "node_modules" / "m.js", "needle\n");
  // The length is given because a string built from the literal alone would stop at the NUL. The
  // text matches the pattern, so it is the NUL that must keep this file out of the hits.
  testing::write_file(ws / "bin.dat", std::string("needle\0", 7));
  testing::write_file(ws / "huge.txt", std::string(3 * 1024 * 1024, 'x'));
  testing::write_file(ws / "src" / "a.txt", "one\r\nneedle two\r\n");
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  bj::value found =
      ok("lean_workspace_search",
         input({{"workspaceRoot", ws.string()}, {"pattern", "NEEDLE"}, {"ignoreCase", true}}));
  // The three files scanned are bin.dat, huge.txt and src/a.txt. The ignored secret.txt and the
  // node_modules folder are not counted at all, while huge.txt, at 3 MiB, counts as scanned and as
  // skipped for its size. With a pattern, `files` stays empty.
  EXPECT_EQ(found,
            (bj::object{{"files", bj::array{}},
                        {"hits", bj::array{bj::object{
                                     {"path", "src/a.txt"}, {"line", 2}, {"text", "needle two"}}}},
                        {"truncated", false},
                        {"filesScanned", 3},
                        {"skippedLarge", 1}}));
  // Without a pattern the command lists files instead of searching them, so the binary and the
  // large file appear as well.
  bj::value listed = ok("lean_workspace_search", input({{"workspaceRoot", ws.string()}}));
  EXPECT_EQ(listed.at("files"), (bj::array{"bin.dat", "huge.txt", "src/a.txt"}));
  EXPECT_EQ(
      refused("lean_workspace_search", input({{"workspaceRoot", ws.string()}, {"path", "/"}})),
      "workspace_search_path_outside_workspace");
  // `workspaceRoot` is required; there is no fallback to the project's workspace.
  EXPECT_EQ(refused("lean_workspace_search", input({{"path", "."}})).find("invalid args"), 0u);
}

// Where a note's attachment folder is found: under its project's workspace, in the older folder
// of the data directory, or under any project that holds a folder of that name.
TEST_F(NotesChannelTest, AttachmentRootsAreFoundWhereTheFolderLies) {
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  ok("nuvra_note_upsert",
     input({{"id", "n1"}, {"projectId", project_}, {"title", "T"}, {"sourceKind", "manual"}}));
  // The import creates the folder `n1` under the project's root, because the note already has a
  // project. The other two folders are made by hand below and have no note.
  ok("nuvra_note_import_attachment",
     input({{"noteId", "n1"}, {"fileName", "a.txt"}, {"dataBase64", "YQ=="}}));
  const fs::path project_root = workspace_ / "Notes" / "Attachments";
  const fs::path legacy_root = data_dir() / "note-attachments";
  fs::create_directories(legacy_root / "old-note");
  fs::create_directories(project_root / "orphan");
  const struct {
    const char* folder;
    fs::path root;
  } cases[] = {
      {"n1", project_root},       // the note's own project
      {"old-note", legacy_root},  // no note row, the older folder
      {"orphan", project_root},   // no note row, found among the projects
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("nuvra_note_attachment_root", bj::object{{"folder", c.folder}}),
              bj::value(c.root.string()))
        << c.folder;
  }
}

}  // namespace
}  // namespace nuvra
