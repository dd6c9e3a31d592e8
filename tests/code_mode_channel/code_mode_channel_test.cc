// Code mode as the page calls it on head-less nuvra_desktop: a session's ledger kept across a
// killed program, the session and event records as written, workspace reads and the snapshot
// confined to their folder, the ledger files and output references, a patch refused whole when
// one path leaves the folder, a streamed model turn against the loopback model; the run-command
// input's forms and the result records; worktrees of a session and of a chat, dev service starts
// sent to the named policy, and run dossiers.
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/execution_ledger/run_workspace_bindings.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The tests share one pattern: prepare folders, files and environment, start the desktop, then
// send it commands. What ok gives back is examined as the command's answer, and what refused gives
// back is compared as the text of the refusal. Nothing is started in the constructor, so a test
// can still set variables or build a folder before it calls start_desktop.
class CodeModeChannelTest : public testing::DesktopChannelTest {
 protected:
  CodeModeChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // Wraps a command's arguments under the key "input". Commands that take their parameters by
  // name, such as sessionId, runId or query, are called without this wrapper, so the choice at
  // each call follows the shape of that command.
  static bj::value input(bj::value in) { return bj::object{{"input", std::move(in)}}; }
  // SIGKILL cannot be caught, so the program gets no chance to flush or close anything on its way
  // out. Whatever a later start reads back must therefore have been stored by the time the earlier
  // command answered.
  void kill_desktop() {
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    (void)testing::wait_exit_code(pid_);
    // Once the child has been waited for, its number may be given to an unrelated process, so the
    // fixture must not keep it as a process to signal or wait for.
    pid_ = -1;
  }
};

// Follows the numbering through a refusal and a kill: events 1 and 2 take sequences 1 and 2, the
// batch with event 3 is refused whole, and event 4, sent after the restart, must take sequence 3.
// A gap or a leftover event would show in the loop at the end.
TEST_F(CodeModeChannelTest, ALedgerSurvivesAKilledProgramWithDenseSequences) {
  start_desktop();
  ok("code_mode_upsert_session", input(bj::object{{"sessionId", "cs-1"}, {"projectId", "p"}}));
  // The number passed in becomes the event's whole body, which is how the last check can tell
  // which event ended up in which place.
  auto event = [](int i) {
    return bj::object{{"occurredAt", "2026-01-01T00:00:00Z"},
                      {"eventType", "note"},
                      {"source", "user"},
                      {"bodyJson", i}};
  };
  ok("code_mode_append_session_events",
     input(bj::object{
         {"sessionId", "cs-1"}, {"projectId", "p"}, {"events", bj::array{event(1), event(2)}}}));
  // A batch with one bad event appends nothing.
  bj::object bad = event(3);
  // The event before this one in the batch is valid. A write that stored events one by one would
  // already have kept it when it reached the bad source, and the final count would be four.
  bad["source"] = "robot";
  // The wording of the refusal is left open here: any text other than "<ok>" passes. The exact
  // texts are compared in the test of the written records below.
  EXPECT_NE(refused("code_mode_append_session_events",
                    input(bj::object{{"sessionId", "cs-1"},
                                     {"projectId", "p"},
                                     {"events", bj::array{event(3), bad}}})),
            "<ok>");
  kill_desktop();
  start_desktop();
  ok("code_mode_append_session_events",
     input(bj::object{{"sessionId", "cs-1"}, {"projectId", "p"}, {"events", bj::array{event(4)}}}));
  const bj::value timeline =
      ok("code_mode_get_session_timeline", bj::object{{"sessionId", "cs-1"}});
  const bj::array& events = timeline.at("events").as_array();
  // Stops the test on a wrong count, since the checks below index into the array up to its third
  // element.
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].at("sequence"), static_cast<std::int64_t>(i + 1));
  }
  // The third place holds body 4, so event 3 left neither a row nor a used-up sequence number
  // behind.
  EXPECT_EQ(events[2].at("bodyJson"), 4);
}

// Times vary; everything else of a record is compared as the page receives it.
std::string without_times(bj::value v) {
  // The record is taken by value, so the caller's own copy keeps its real times for later checks.
  // A time is masked only where it is a string: a completedAt of null stays null in the text, and
  // a key the record lacks, such as updatedAt in an event, is passed over.
  for (const char* key : {"createdAt", "updatedAt", "completedAt"}) {
    if (auto* at = v.as_object().if_contains(key); at && at->is_string()) *at = "<time>";
  }
  // Boost.JSON writes members in the order the object holds them, so comparing this text also
  // fixes the order of the keys as received, which comparing two values would not.
  return bj::serialize(v);
}

TEST_F(CodeModeChannelTest, SessionAndEventRecordsAsWritten) {
  start_desktop();
  // The input shows what is cleaned: padded ids, adapter and status come back trimmed, and a
  // workspace root or title of blanks becomes an empty string. Metadata keys come back sorted at
  // both depths, so {"b":1,"a":{"z":1,"y":2}} reads {"a":{"y":2,"z":1},"b":1}. No completion time
  // is sent, yet the status "completed" yields one.
  const bj::value created =
      ok("code_mode_upsert_session",
         input(bj::object{
             {"sessionId", " s1 "},
             {"projectId", " p "},
             {"workspaceRoot", "  "},
             {"adapterId", " codex "},
             {"title", "  "},
             {"status", " completed "},
             {"metadataJson", bj::object{{"b", 1}, {"a", bj::object{{"z", 1}, {"y", 2}}}}},
             {"createdAt", "2020-01-01T00:00:00+00:00"}}));
  EXPECT_EQ(without_times(created),
            R"({"schemaVersion":1,"truthKind":"legacy_projection","readOnly":true,"id":"s1",)"
            R"("projectId":"p","workspaceRoot":"","adapterId":"codex","adapterKind":null,)"
            R"("status":"completed","title":"","summary":"","cursor":"0","eventCount":0,)"
            R"("metadataJson":{"a":{"y":2,"z":1},"b":1},"redactionJson":{"artifactBytesIncluded":)"
            R"(false,"rawAdapterPayloadIncluded":false,"rawPromptIncluded":false,)"
            R"("secretsIncluded":false},"createdAt":"<time>","updatedAt":"<time>",)"
            R"("completedAt":"<time>"})");
  // The creation time was masked in the comparison above, so it is checked here by itself: the
  // time the caller sent is kept instead of the moment of the write.
  EXPECT_EQ(created.at("createdAt"), "2020-01-01T00:00:00+00:00");
  // Held for the later upsert, which moves the session back to active and must still return this
  // same time.
  const bj::value completed_at = created.at("completedAt");

  // The time is padded to show that it is trimmed. The body has its keys out of order and a null
  // member: {"k":2,"e":null} must come back as {"e":null,"k":2}, with the null kept and not
  // dropped.
  auto event = [](const char* type, const char* source) {
    return bj::object{{"occurredAt", " 2026-01-01T00:00:00Z "},
                      {"eventType", type},
                      {"source", source},
                      {"bodyJson", bj::object{{"k", 2}, {"e", nullptr}}}};
  };
  // This event brings its own id, a blank adapter and output references, while its neighbour in
  // the batch leaves them out. The padded id must return as "e-1" and the blank adapter as null,
  // unlike the session's blank title, which becomes an empty string.
  bj::object named = event("note", "adapter");
  named["eventId"] = " e-1 ";
  named["adapterId"] = "  ";
  named["outputRefsJson"] = bj::array{"r"};
  const bj::value appended =
      ok("code_mode_append_session_events",
         input(bj::object{{"sessionId", "s1"},
                          {"projectId", "p"},
                          {"events", bj::array{named, event("tool", "runtime")}}}));
  ASSERT_EQ(appended.as_array().size(), 2u);
  EXPECT_EQ(without_times(appended.as_array()[0]),
            R"({"schemaVersion":1,"truthKind":"legacy_projection","readOnly":true,"id":"e-1",)"
            R"("sessionId":"s1","projectId":"p","sequence":1,"cursor":"1","occurredAt":)"
            R"("2026-01-01T00:00:00Z","eventType":"note","source":"adapter","adapterId":null,)"
            R"("bodyJson":{"e":null,"k":2},"outputRefsJson":["r"],"redactionJson":{)"
            R"("artifactBytesIncluded":false,"rawAdapterPayloadIncluded":false,)"
            R"("rawPromptIncluded":false,"secretsIncluded":false},"createdAt":"<time>"})");
  const std::string second_id(appended.as_array()[1].at("id").as_string());
  // An event sent without an id gets one made of the session id, ":event:" and 36 more characters,
  // the length of a hyphenated UUID. For s1 the prefix has 9 characters, so the whole id has 45.
  // The tail is random as far as the test knows, so only its length is compared.
  EXPECT_EQ(second_id.rfind("s1:event:", 0), 0u);
  EXPECT_EQ(second_id.size(), std::string("s1:event:").size() + 36);
  // The cursor is the event's sequence written as text, so the second event of the session has
  // "2". The session record and the afterCursor of a listing use the same form.
  EXPECT_EQ(appended.as_array()[1].at("cursor"), "2");

  // A later upsert keeps creation, cursor, count and the completion time it was given.
  const bj::value again =
      ok("code_mode_upsert_session", input(bj::object{{"sessionId", "s1"},
                                                      {"projectId", "p"},
                                                      {"status", "active"},
                                                      {"createdAt", "2030-01-01T00:00:00+00:00"},
                                                      {"redactionJson", nullptr}}));
  // The 2030 creation time sent with this second upsert is ignored, as the session already has
  // one.
  EXPECT_EQ(again.at("createdAt"), "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(again.at("cursor"), "2");
  EXPECT_EQ(again.at("eventCount"), 2);
  EXPECT_EQ(again.at("status"), "active");
  EXPECT_EQ(again.at("completedAt"), completed_at);
  // The adapter was "codex" and this upsert did not mention it, so it is now null. An upsert
  // therefore does not leave each omitted field as it was: a caller that wants to keep the adapter
  // has to send it again.
  EXPECT_EQ(again.at("adapterId"), nullptr);

  // A second session in another project, written after the last change to s1, gives the listings
  // below something to filter and an order to show.
  ok("code_mode_upsert_session", input(bj::object{{"sessionId", "s2"}, {"projectId", "q"}}));
  struct Refusal {
    const char* command;
    bj::value args;
    const char* text;
  };
  // Each entry is compared with its full text. The project mismatch is found although the list of
  // events is empty, so that check does not depend on there being something to append. A project
  // or event type of one blank counts as missing. The source "system" is refused, where "user",
  // "adapter" and "runtime" were accepted above.
  const Refusal refusals[] = {
      {"code_mode_upsert_session",
       input(bj::object{{"sessionId", "s3"}, {"projectId", "p"}, {"status", "done"}}),
       "不支持的 Code Session 状态: done"},
      {"code_mode_upsert_session", input(bj::object{{"sessionId", "s3"}, {"projectId", " "}}),
       "Project ID 不能为空"},
      {"code_mode_append_session_events",
       input(bj::object{{"sessionId", "s1"}, {"projectId", "q"}, {"events", bj::array{}}}),
       "Code Session 项目不匹配: s1 belongs to p"},
      {"code_mode_append_session_events",
       input(bj::object{
           {"sessionId", "s1"}, {"projectId", "p"}, {"events", bj::array{event("x", "system")}}}),
       "不支持的 Code Session 事件来源: system"},
      {"code_mode_append_session_events",
       input(bj::object{
           {"sessionId", "s1"}, {"projectId", "p"}, {"events", bj::array{event(" ", "user")}}}),
       "Code event type 不能为空"},
      {"code_mode_list_sessions", bj::object{{"query", bj::object{{"status", "open"}}}},
       "不支持的 Code Session 状态: open"},
      {"code_mode_list_session_events", bj::object{},
       "invalid args `query` for command `code_mode_list_session_events`: command "
       "code_mode_list_session_events missing required key query"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(refused(r.command, r.args), r.text) << bj::serialize(r.args);
  }

  auto ids = [](const bj::value& list) {
    std::vector<std::string> out;
    for (const bj::value& v : list.as_array()) out.emplace_back(v.at("id").as_string());
    return out;
  };
  auto sequences = [](const bj::value& list) {
    std::vector<std::int64_t> out;
    for (const bj::value& v : list.as_array()) out.push_back(v.at("sequence").as_int64());
    return out;
  };
  struct Listing {
    bj::value query;
    std::vector<std::string> ids;
  };
  // A null query and an empty one both mean no filter, and the newer s2 comes before s1. A limit
  // of 0 still returns one row, so zero means neither "none" nor "unlimited". Filter values are
  // trimmed before they are compared: " p " finds the session of project p.
  const Listing listings[] = {
      {nullptr, {"s2", "s1"}},
      {bj::object{}, {"s2", "s1"}},
      {bj::object{{"limit", 0}}, {"s2"}},
      {bj::object{{"projectId", " p "}}, {"s1"}},
      {bj::object{{"status", " active "}, {"projectId", "q"}}, {"s2"}},
  };
  for (const Listing& l : listings) {
    EXPECT_EQ(ids(ok("code_mode_list_sessions", bj::object{{"query", l.query}})), l.ids)
        << bj::serialize(l.query);
  }
  // Leaving the query out altogether is accepted here, whereas code_mode_list_session_events
  // refuses a call without it, as the table of refusals shows.
  EXPECT_EQ(ids(ok("code_mode_list_sessions", bj::object{})),
            (std::vector<std::string>{"s2", "s1"}));
  struct Page {
    bj::value after;
    bj::value limit;
    std::vector<std::int64_t> sequences;
  };
  // The cursor excludes the event it names: after " 1 ", which is trimmed, comes event 2, and
  // after "2" comes nothing. Text that is not a number, or a negative one, starts from the
  // beginning instead of being refused. A limit of 0 gives one event, as in the session listing.
  const Page pages[] = {
      {"abc", nullptr, {1, 2}}, {" 1 ", nullptr, {2}}, {"-5", nullptr, {1, 2}},
      {nullptr, 0, {1}},        {"2", nullptr, {}},
  };
  for (const Page& p : pages) {
    bj::object query{{"sessionId", " s1 "}, {"afterCursor", p.after}, {"limit", p.limit}};
    EXPECT_EQ(sequences(ok("code_mode_list_session_events", bj::object{{"query", query}})),
              p.sequences)
        << bj::serialize(query);
  }
  // An unknown session is answered with null and is not an error, so a caller has to test for null
  // before it reads the session or its events.
  EXPECT_EQ(ok("code_mode_get_session_timeline", bj::object{{"sessionId", "nobody"}}), nullptr);
  const bj::value timeline =
      ok("code_mode_get_session_timeline", bj::object{{"sessionId", " s1 "}});
  EXPECT_EQ(timeline.at("session").at("id"), "s1");
  EXPECT_EQ(sequences(timeline.at("events")), (std::vector<std::int64_t>{1, 2}));

  // Read-only mode refuses both writes before anything is looked at.
  ok("operations_set_system_mode", input(bj::object{{"readOnly", true}}));
  EXPECT_EQ(refused("code_mode_upsert_session",
                    input(bj::object{{"sessionId", " "}, {"projectId", "p"}})),
            "当前处于只读模式，已阻止写操作: code_mode.upsert_session");
  EXPECT_EQ(refused("code_mode_append_session_events",
                    input(bj::object{{"sessionId", "s1"},
                                     {"projectId", "p"},
                                     {"events", bj::array{event("n", "user")}}})),
            "当前处于只读模式，已阻止写操作: code_mode.append_session_events");
  // Reading still works in read-only mode, and the count of two shows that the refused append
  // added nothing.
  EXPECT_EQ(ok("code_mode_get_session_timeline", bj::object{{"sessionId", "s1"}})
                .at("events")
                .as_array()
                .size(),
            2u);
}

// Reads stay inside the folder: files within their limit, pages of a folder without ignored
// names or links, a file's diff inside and outside a repository, and the snapshot.
TEST_F(CodeModeChannelTest, WorkspaceReadsAndTheSnapshot) {
  // The workspace holds one of each kind the commands must tell apart: a text file in a subfolder,
  // a one-byte file, a file that is not text, an ignored folder name and a link whose target lies
  // beside the workspace.
  const fs::path ws = temp_path() / "ws";
  fs::create_directories(ws / "src");
  fs::create_directories(ws / "node_modules");
  fs::create_directories(temp_path() / "outside");
  testing::write_file(ws / "src" / "notes.txt", "one\ntwo\n");
  testing::write_file(ws / "one.txt", "x");
  // The bytes 0xff and 0xfe cannot occur in valid UTF-8, so this file can be opened but not
  // returned as text.
  testing::write_file(ws / "bad.txt", "\xff\xfe");
  testing::write_file(temp_path() / "outside" / "secret.txt", "s");
  // The link's own path lies inside the workspace and only its target does not, so a check that
  // looked at the path's spelling alone would let it through.
  fs::create_symlink(temp_path() / "outside" / "secret.txt", ws / "leak.txt");
  start_desktop();
  const std::string root = ws.string();
  // A null limit leaves the choice of the limit to the command, so the cases below that are about
  // the path can ignore the size.
  auto read = [&](bj::value path, bj::value max) {
    return input(bj::object{{"workspaceRoot", root}, {"path", path}, {"maxBytes", max}});
  };
  // The path is cleaned before use: the blank and the leading slash go, and the backslash counts
  // as a separator, which gives src/notes.txt. The limit is inclusive, since the file's
  // "one\ntwo\n" is exactly 8 bytes; the table below repeats the read with a limit of 7 and is
  // refused.
  EXPECT_EQ(bj::serialize(ok("code_mode_read_workspace_file", read(" /src\\notes.txt", 8))),
            R"({"path":"src/notes.txt","byteLength":8,"lineCount":2,"content":"one\ntwo\n"})");
  // A limit of 0 is not taken literally, as the one-byte file is still read.
  EXPECT_EQ(ok("code_mode_read_workspace_file", read("one.txt", 0)).at("content"), "x");
  struct Refusal {
    bj::value path;
    bj::value max;
    std::string text;
  };
  const std::string canonical = fs::canonical(ws).string();
  // A path with ".." is refused even where it would end inside the folder, as a/../b would. A
  // drive letter counts as not relative, though it starts without a slash. " / " and "./." are
  // refused as missing, because nothing is left of them once blanks, slashes and dots are removed.
  const Refusal refusals[] = {
      {"src/notes.txt", 7, "code workspace file is too large(8 > 7 bytes)"},
      {"leak.txt", nullptr, "code workspace file path escapes workspace"},
      {"a/../b", nullptr, "code workspace file path escapes workspace"},
      {"C:/x", nullptr, "code workspace file path must be relative"},
      {" / ", nullptr, "code workspace file path is required"},
      {"./.", nullptr, "code workspace file path is required"},
      {"src", nullptr, "code workspace path is not a file(src)"},
      {"bad.txt", nullptr, "read code workspace text file failed(bad.txt): "},
      {"none.txt", nullptr, "code workspace file is not readable(none.txt): "},
  };
  // Only the beginning is compared, because the last two texts go on after the colon with a cause
  // whose wording the test leaves open. For the other entries this also means that extra words at
  // the end would go unnoticed.
  for (const Refusal& r : refusals) {
    const std::string got = refused("code_mode_read_workspace_file", read(r.path, r.max));
    EXPECT_EQ(got.substr(0, r.text.size()), r.text) << bj::serialize(r.path);
  }
  // The root is a file here and the path "a" does not exist either; the answer names the root, so
  // the root is judged first.
  EXPECT_EQ(refused("code_mode_read_workspace_file",
                    input(bj::object{{"workspaceRoot", (ws / "one.txt").string()}, {"path", "a"}})),
            "code workspace root is not a directory(" + (ws / "one.txt").string() + ")");

  // 600 entries in three pages; the ignored folder and the link never appear.
  const fs::path many = ws / "many";
  // The count adds up from 598 numbered files, the folder sub and the file zz, 600 in all. Had
  // .git, build and the link been listed too, there would be 603 and the last page would hold 103.
  // The zero padding makes the order of names the same as the order of numbers.
  for (int i = 0; i < 598; ++i) testing::write_file(many / fmt::format("f{:03}", i), "");
  fs::create_directories(many / ".git");
  fs::create_directories(many / "build");
  fs::create_directories(many / "sub");
  fs::create_symlink(ws / "src", many / "zlink");
  testing::write_file(many / "zz", "");
  std::vector<std::size_t> sizes;
  bj::value cursor = nullptr;
  // Each page's nextCursor is fed into the next request until it is null. The limit of five pages
  // ends the loop if a cursor never runs out, and the comparison of sizes then fails instead of
  // the test hanging.
  do {
    const bj::value page =
        ok("code_mode_list_workspace_directory",
           input(bj::object{{"workspaceRoot", root}, {"path", "many/"}, {"cursor", cursor}}));
    sizes.push_back(page.at("entries").as_array().size());
    cursor = page.at("nextCursor");
  } while (!cursor.is_null() && sizes.size() < 5);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{250, 250, 100}));
  // A cursor is the name of the last entry already seen. After f597 come sub and zz, so one entry
  // gives sub and a nextCursor of "sub", because zz is still to come. The earlier pages asked for
  // "many/" and this one for "many"; both name the same folder.
  EXPECT_EQ(
      bj::serialize(ok(
          "code_mode_list_workspace_directory",
          input(bj::object{
              {"workspaceRoot", root}, {"path", "many"}, {"cursor", "f597"}, {"maxEntries", 1}}))),
      R"({"path":"many","entries":[{"path":"many/sub","kind":"directory"}],)"
      R"("nextCursor":"sub"})");
  // A blank path means the workspace root. Files and folders are sorted together by name, without
  // putting folders first. The link leak.txt and the folder node_modules are missing from the
  // list, and the null cursor says nothing follows.
  EXPECT_EQ(bj::serialize(ok("code_mode_list_workspace_directory",
                             input(bj::object{{"workspaceRoot", root}, {"path", "  "}}))),
            R"({"path":"","entries":[{"path":"bad.txt","kind":"file"},{"path":"many","kind":)"
            R"("directory"},{"path":"one.txt","kind":"file"},{"path":"src","kind":"directory"}],)"
            R"("nextCursor":null})");
  // A cursor has to be the bare name of an entry, so one with a slash is refused instead of being
  // used as a path.
  EXPECT_EQ(refused("code_mode_list_workspace_directory",
                    input(bj::object{{"workspaceRoot", root}, {"cursor", "a/b"}})),
            "code workspace directory cursor is invalid");
  EXPECT_EQ(refused("code_mode_list_workspace_directory",
                    input(bj::object{{"workspaceRoot", root}, {"path", "one.txt"}})),
            "code workspace path is not a directory(one.txt)");

  // Outside a repository the diff shows the file as wholly added.
  const bj::value added = ok("code_mode_read_workspace_git_diff",
                             input(bj::object{{"workspaceRoot", root}, {"path", "src/notes.txt"}}));
  EXPECT_EQ(added.at("path"), "src/notes.txt");
  const std::string patch(added.at("patch").as_string());
  EXPECT_NE(patch.find("+one\n+two\n"), std::string::npos) << patch;
  // The limit applies to the patch and not to the file: the file has 8 bytes and would fit into
  // 10, but the patch adds its headers and markers. The expected text takes the size from the
  // patch read above, so it holds for whatever headers are written.
  EXPECT_EQ(
      refused(
          "code_mode_read_workspace_git_diff",
          input(bj::object{{"workspaceRoot", root}, {"path", "src/notes.txt"}, {"maxBytes", 10}})),
      "code workspace git diff is too large(" + std::to_string(patch.size()) + " > 10 bytes)");

  // A small repository: its snapshot whole, then the diff of a tracked file.
  const fs::path repo = temp_path() / "repo";
  fs::create_directories(repo);
  // The dependencies are there to be left out: the snapshot below returns only the scripts of this
  // file, with their names sorted, so "build" comes before "test".
  testing::write_file(repo / "package.json",
                      R"({"scripts":{"test":"t","build":"b"},"dependencies":{"x":1}})");
  testing::write_file(repo / "lib" / "a.txt", "a\n");
  // The user is given on the command line so that the commit works on a machine where git has no
  // identity set, and the branch is named so that the result does not depend on git's configured
  // default branch.
  const std::string git = "cd '" + repo.string() +
                          "' && git init -q -b trunk && git -c user.name=t -c user.email=t@e "
                          "add -A && git -c user.name=t -c user.email=t@e commit -q -m one";
  ASSERT_EQ(std::system(git.c_str()), 0);
  // Changed after the commit, so that the snapshot reports the file as modified with "M" and the
  // diff further down has an old and a new line.
  testing::write_file(repo / "lib" / "a.txt", "b\n");
  // The folder .git is listed but not entered, while lib appears only through the file in it. The
  // whole answer is compared as text, so a new field in the snapshot or another order of keys
  // fails here.
  EXPECT_EQ(bj::serialize(ok("code_mode_list_workspace_snapshot",
                             input(bj::object{{"workspaceRoot", repo.string()}}))),
            R"({"files":[{"path":".git","kind":"directory"},{"path":"lib/a.txt","kind":"file"},)"
            R"({"path":"package.json","kind":"file"}],"packageJson":{"scripts":{"build":"b",)"
            R"("test":"t"}},"git":{"present":true,"branch":"trunk","changedFiles":[{"path":)"
            R"("lib/a.txt","status":"M"}]},"truncated":false,"codeProfile":{"kind":"code",)"
            R"("signals":[".git","package.json"]}})");
  // Folders beyond the depth and files beyond the count are left out and say so.
  struct Limit {
    bj::value depth, files;
    const char* listed;
  };
  // With a depth of 0 the file in lib is lost and the top level stays. With a file count of 0 one
  // file still remains, the first by name, and .git is listed beside it without using up that one
  // place. Both answers must set truncated.
  const Limit limits[] = {
      {0, nullptr, R"([{"path":".git","kind":"directory"},{"path":"package.json","kind":"file"}])"},
      {nullptr, 0, R"([{"path":".git","kind":"directory"},{"path":"lib/a.txt","kind":"file"}])"},
  };
  for (const Limit& l : limits) {
    const bj::value cut =
        ok("code_mode_list_workspace_snapshot",
           input(bj::object{
               {"workspaceRoot", repo.string()}, {"maxDepth", l.depth}, {"maxFiles", l.files}}));
    EXPECT_EQ(bj::serialize(cut.at("files")), l.listed);
    EXPECT_EQ(cut.at("truncated"), true);
  }
  const std::string tracked(
      ok("code_mode_read_workspace_git_diff",
         input(bj::object{{"workspaceRoot", repo.string()}, {"path", "lib/a.txt"}}))
          .at("patch")
          .as_string());
  EXPECT_NE(tracked.find("-a\n+b\n"), std::string::npos) << tracked;
  // A tracked file is compared with its earlier content, so the patch must not name /dev/null,
  // which git writes as the old side of a newly added file.
  EXPECT_EQ(tracked.find("/dev/null"), std::string::npos) << tracked;
}

// The ledger holds exactly the last write, privately and in the project beside its manifest;
// output references are written in both places and read back, from the copy when need be.
TEST_F(CodeModeChannelTest, LedgersManifestsAndOutputReferences) {
  start_desktop();
  // File names come from cleaned ids: " a/b c " is trimmed and its slash and blank become hyphens,
  // giving a-b-c, so an id cannot add a folder level. Of the slug " team/My App " only the part
  // after the slash names the folder, as My-App.
  const bj::value first =
      ok("code_mode_write_session_jsonl_projection",
         input(bj::object{{"sessionId", " a/b c "},
                          {"projectId", " p1 "},
                          {"projectSlug", " team/My App "},
                          {"lines", bj::array{bj::object{{"b", 1}, {"a", 2}}, "t", 3}}}));
  const std::string ledger(first.at("ledgerPath").as_string());
  EXPECT_TRUE(ledger.ends_with("/runtime/code-session-ledgers/sessions/a-b-c.jsonl")) << ledger;
  // Each value becomes one line of JSON ending in a newline, with object keys sorted:
  // {"b":1,"a":2} is written as {"a":2,"b":1}. Strings and numbers are allowed as lines too.
  EXPECT_EQ(testing::read_file(ledger), "{\"a\":2,\"b\":1}\n\"t\"\n3\n");
  const std::string project_ledger(first.at("projectLedgerPath").as_string());
  EXPECT_TRUE(project_ledger.ends_with("/Projects/My-App/CodeSessions/a-b-c/session.jsonl"))
      << project_ledger;
  EXPECT_EQ(first.at("lineCount"), 3);
  const std::string manifest(first.at("manifestPath").as_string());
  EXPECT_EQ(fs::path(manifest).parent_path(), fs::path(project_ledger).parent_path());
  // The manifest keeps the ids as given apart from the trimming, "a/b c" and "team/My App",
  // although the folders use the cleaned names. No title was sent, so the default "Code session"
  // stands in it. The text is indented by two spaces and ends without a newline.
  EXPECT_EQ(
      testing::read_file(manifest),
      "{\n  \"kind\": \"code_session_jsonl_projection\",\n  \"ledger\": \"session.jsonl\",\n"
      "  \"lineCount\": 3,\n  \"projectId\": \"p1\",\n  \"projectSlug\": \"team/My App\",\n"
      "  \"redaction\": {\n    \"artifactBytesIncluded\": false,\n"
      "    \"rawAdapterPayloadIncluded\": false,\n    \"secretsIncluded\": false\n  },\n"
      "  \"schemaVersion\": 1,\n  \"sessionId\": \"a/b c\",\n  \"title\": \"Code session\"\n}");

  // The same session is written again with a single line, and both ledgers must then hold just
  // that line: a write replaces the file and does not append. A title sent as an empty string is
  // kept empty; the default applies to the missing title of the first write.
  const bj::value second = ok("code_mode_write_session_jsonl_projection",
                              input(bj::object{{"sessionId", "a/b c"},
                                               {"projectId", "p1"},
                                               {"projectSlug", "team/My App"},
                                               {"title", ""},
                                               {"lines", bj::array{nullptr}}}));
  EXPECT_EQ(testing::read_file(ledger), "null\n");
  EXPECT_EQ(testing::read_file(project_ledger), "null\n");
  EXPECT_NE(testing::read_file(manifest).find("\"title\": \"\""), std::string::npos);
  EXPECT_NE(testing::read_file(manifest).find("\"lineCount\": 1,"), std::string::npos);
  EXPECT_EQ(second.at("lineCount"), 1);
  // An id of hyphens leaves nothing to build a name from, so the file falls back to code-session.
  // A blank slug means no project copy, and both project paths are null. An empty list of lines
  // still creates the ledger, as an empty file.
  const bj::value bare =
      ok("code_mode_write_session_jsonl_projection", input(bj::object{{"sessionId", "---"},
                                                                      {"projectId", "p1"},
                                                                      {"projectSlug", "  "},
                                                                      {"lines", bj::array{}}}));
  EXPECT_TRUE(
      std::string(bare.at("ledgerPath").as_string()).ends_with("/sessions/code-session.jsonl"));
  EXPECT_EQ(bare.at("projectLedgerPath"), nullptr);
  EXPECT_EQ(bare.at("manifestPath"), nullptr);
  EXPECT_EQ(testing::read_file(std::string(bare.at("ledgerPath").as_string())), "");
  // With both ids blank the answer names the session, which fixes the order of the two checks; the
  // second pair then reaches the project's own text.
  for (const auto& [session, project_id, text] :
       {std::tuple{" ", " ", "code session id is required"},
        std::tuple{"s", " ", "code project id is required"}}) {
    EXPECT_EQ(
        refused("code_mode_write_session_jsonl_projection",
                input(bj::object{
                    {"sessionId", session}, {"projectId", project_id}, {"lines", bj::array{}}})),
        text);
  }

  // The byte length of 1 is deliberately not that of the content sent later. The answer's 4 bytes
  // and 2 lines for "a\nb\n" must therefore come from the content and not from the reference.
  auto ref = [](const char* id, const char* kind) {
    return bj::object{{"id", id}, {"kind", kind}, {"byteLength", 1}, {"preview", "p"}};
  };
  const bj::value written = ok("code_mode_write_output_ref_content",
                               input(bj::object{{"sessionId", " s1 "},
                                                {"projectSlug", "app"},
                                                {"outputRef", ref(" r1 ", "reviewable_diff")},
                                                {"content", "a\nb\n"}}));
  const std::string internal(written.at("internalPath").as_string());
  const std::string visible(written.at("projectVisiblePath").as_string());
  EXPECT_TRUE(internal.ends_with("/runtime/code-session-output-refs/sessions/s1/outputs/r1.diff"))
      << internal;
  EXPECT_TRUE(visible.ends_with("/Projects/app/CodeSessions/s1/outputs/r1.preview.diff"))
      << visible;
  // The id is echoed exactly as sent, with its blanks, while the file name uses the trimmed r1.
  // The paths vary with each run, so they are put into the expected text through string_text,
  // which quotes them. A write returns a null content; the read further down returns the text.
  EXPECT_EQ(bj::serialize(written), R"({"outputRefId":" r1 ","internalPath":)" +
                                        json::string_text(internal) + R"(,"projectVisiblePath":)" +
                                        json::string_text(visible) +
                                        R"(,"byteLength":4,"lineCount":2,"content":null})");
  EXPECT_EQ(testing::read_file(visible), "a\nb\n");
  // The kind selects the extension: the two command streams become .txt, and an empty kind or
  // "log" becomes .log. These calls send no project slug, so no copy is made and its path is null.
  // Empty content counts as 0 lines.
  for (const auto& [kind, extension] : {std::pair{"command_stdout", ".txt"},
                                        {"command_stderr", ".txt"},
                                        {"", ".log"},
                                        {"log", ".log"}}) {
    const bj::value w =
        ok("code_mode_write_output_ref_content",
           input(bj::object{{"sessionId", "s1"}, {"outputRef", ref("r2", kind)}, {"content", ""}}));
    EXPECT_TRUE(
        std::string(w.at("internalPath").as_string()).ends_with(std::string("/r2") + extension))
        << kind;
    EXPECT_EQ(w.at("projectVisiblePath"), nullptr);
    EXPECT_EQ(w.at("lineCount"), 0);
  }
  // With the private file gone, the next read can only succeed from the project's copy. It still
  // reports the private path, so that path in an answer does not prove the file exists.
  fs::remove(internal);
  const bj::value copy = ok("code_mode_read_output_ref_content",
                            input(bj::object{{"sessionId", "s1"},
                                             {"projectSlug", "app"},
                                             {"outputRef", ref("r1", "reviewable_diff")}}));
  EXPECT_EQ(copy.at("content"), "a\nb\n");
  EXPECT_EQ(copy.at("internalPath"), bj::value(internal));
  // The same read without a slug has no copy to turn to, so it is refused. Searching backwards
  // from position 0 makes this a test of the beginning only, since the cause after the colon is
  // left open.
  EXPECT_EQ(
      refused("code_mode_read_output_ref_content",
              input(bj::object{{"sessionId", "s1"}, {"outputRef", ref("r1", "reviewable_diff")}}))
          .rfind("read code mode output ref failed(" + internal + "): ", 0),
      0u);
  EXPECT_EQ(refused("code_mode_write_output_ref_content",
                    input(bj::object{
                        {"sessionId", "s1"}, {"outputRef", ref("  ", "x")}, {"content", ""}})),
            "code output ref id is required");
  // The sizes of a reference are unsigned 64-bit numbers, checked though neither body uses them.
  const struct {
    const char* key;
    bj::value value;
    const char* error;  // empty: taken
  } sizes[] = {
      {"byteLength", -1, "invalid value: integer `-1`, expected u64"},
      {"lineCount", -1, "invalid value: integer `-1`, expected u64"},
      {"byteLength", 1.5, "invalid type: floating point `1.5`, expected u64"},
      {"lineCount", "2", "invalid type: string \"2\", expected u64"},
      {"byteLength", 18446744073709551615ull, ""},
      {"lineCount", nullptr, ""},
  };
  // The values go around the edges of the type: -1 is below it, 1.5 is no integer, "2" is a
  // string, and 18446744073709551615 is 2 to the 64th minus 1, the largest one allowed. A null is
  // taken like a missing size.
  for (const auto& c : sizes) {
    SCOPED_TRACE(std::string(c.key) + " " + bj::serialize(c.value));
    // The assignment replaces the byteLength that ref already set, or adds a lineCount, so each
    // case differs from a valid reference in exactly one field.
    bj::object sized = ref("r1", "reviewable_diff");
    sized[c.key] = c.value;
    // The write comes first on purpose: in the accepted cases it puts r1 back in the private
    // folder before the read asks for it. One set of arguments serves both commands, and the read
    // takes the content field without complaint.
    for (const char* command :
         {"code_mode_write_output_ref_content", "code_mode_read_output_ref_content"}) {
      const bj::value args = input(bj::object{{"sessionId", "s1"},
                                              {"projectSlug", "app"},
                                              {"outputRef", sized},
                                              {"content", "a\nb\n"}});
      if (*c.error == '\0') {
        EXPECT_TRUE(ok(command, args).is_object()) << command;
      } else {
        EXPECT_EQ(refused(command, args),
                  std::string("invalid args `input` for command `") + command + "`: " + c.error);
      }
    }
  }
  ok("operations_set_system_mode", input(bj::object{{"readOnly", true}}));
  for (const char* command :
       {"code_mode_write_session_jsonl_projection", "code_mode_write_output_ref_content"}) {
    // One body carries the fields of both commands, so the loop needs no cases. The refusal names
    // the command in its dotted form: dropping the 10 characters of "code_mode_" leaves, for
    // example, write_output_ref_content after "code_mode.".
    EXPECT_EQ(
        refused(command, input(bj::object{{"sessionId", "z"},
                                          {"projectId", "p"},
                                          {"outputRef", ref("r9", "x")},
                                          {"content", ""},
                                          {"lines", bj::array{}}})),
        std::string("当前处于只读模式，已阻止写操作: code_mode.") + std::string(command).substr(10))
        << command;
  }
  // The mode stops writes and not reads, so the reference written before the switch can still be
  // fetched.
  EXPECT_EQ(ok("code_mode_read_output_ref_content",
               input(bj::object{{"sessionId", "s1"},
                                {"projectSlug", "app"},
                                {"outputRef", ref("r1", "reviewable_diff")}}))
                .at("content"),
            "a\nb\n");
}

// A session without a worktree answers with its id as sent.
TEST_F(CodeModeChannelTest, ASessionWithoutAWorktree) {
  start_desktop();
  EXPECT_EQ(bj::serialize(ok("code_session_worktree_get", bj::object{{"sessionId", " nobody "}})),
            R"({"sessionId":" nobody ","worktree":null,"exists":false})");
}

// A stored worktree record counts only when it reads: an array of six values ends early and a
// key given twice is refused, so the session answers as one without a worktree.
TEST_F(CodeModeChannelTest, AStoredWorktreeThatDoesNotReadCountsAsNone) {
  // The folder really exists, so when a case answers that there is no worktree, the cause is the
  // stored record and not a missing path.
  const fs::path wt = temp_path() / "wt";
  fs::create_directories(wt);
  start_desktop();
  // The cases below store their record with an UPDATE on this thread's row. Without the thread the
  // statement would match nothing and still succeed, and the two readable cases would then fail
  // for a misleading reason.
  ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", "wt-1"},
                                                           {"sourceSessionKey", "wt-1"},
                                                           {"source", "chat_v2"},
                                                           {"title", "Worktree"},
                                                           {"pinned", false},
                                                           {"status", "active"}}}});
  // Serialized once into a quoted and escaped JSON string, so that it can be pasted into the
  // stored texts both as a member's value and as an array element.
  const std::string path = bj::serialize(bj::value(wt.string()));
  struct Case {
    std::string name, stored;
    bool exists;
  };
  // The keyed form may leave out fields that have no value, but the array form is read by position
  // and needs all seven places. In the six-value case only the closing null is missing, and that
  // alone makes the record unreadable. In the last case both branches are valid by themselves, so
  // it is the repetition that is refused.
  const Case cases[] = {
      {"keyed",
       R"({"path":)" + path +
           R"(,"branch":"b","sourceRoot":"/s","projectId":"p",)"
           R"("createdAt":"t"})",
       true},
      {"seven values", "[" + path + R"(,"b","/s","p",null,"t",null])", true},
      {"six values", "[" + path + R"(,"b","/s","p",null,"t"])", false},
      {"branch twice",
       R"({"path":)" + path +
           R"(,"branch":"b","branch":"c","sourceRoot":"/s",)"
           R"("projectId":"p","createdAt":"t"})",
       false},
  };
  for (const Case& c : cases) {
    {
      // The record is written straight into the running program's database, and the inner block
      // closes the connection before the command is sent. Each pass overwrites the record of the
      // one before, so the order of the cases does not matter.
      auto db = storage::Connection::open(data_dir() / "state" / "app.db");
      ASSERT_TRUE(db) << db.error().text();
      // The JSON is bound as a parameter because it is full of quotes, which would otherwise have
      // to be escaped inside the SQL text.
      auto st = db->prepare("UPDATE chat_threads SET metadata_json = ?1 WHERE thread_id = 'wt-1'");
      ASSERT_TRUE(st) << st.error().text();
      ASSERT_TRUE(st->bind_text(1, R"({"other":1,"codeWorktree":)" + c.stored + "}"));
      ASSERT_TRUE(st->run());
    }
    const bj::value got = ok("code_session_worktree_get", bj::object{{"sessionId", "wt-1"}});
    EXPECT_EQ(got.at("exists"), c.exists) << c.name << " " << bj::serialize(got);
    EXPECT_EQ(got.at("worktree").is_null(), !c.exists) << c.name << " " << bj::serialize(got);
  }
}

// The open targets are the same two whatever the root; named applications, unknown ids, a
// link out of the folder and a missing path are refused with their texts.
TEST_F(CodeModeChannelTest, OpenTargetsAndTheirRefusals) {
  const fs::path ws = temp_path() / "ws";
  fs::create_directories(ws / "src");
  fs::create_directories(temp_path() / "outside");
  std::ofstream(ws / "src" / "a.txt") << "a";
  // The link lies inside the workspace but leads to the folder beside it, so "out" looks like a
  // plain relative path until it is resolved.
  fs::create_directory_symlink(temp_path() / "outside", ws / "out");
  start_desktop();
  // Compared as a value and not as text, so the order of the two targets counts but the order of
  // keys within each one does not.
  const bj::value expected = bj::array{bj::object{{"id", "default_app"},
                                                  {"label", "Default app"},
                                                  {"kind", "system"},
                                                  {"available", true},
                                                  {"appName", nullptr},
                                                  {"bundleId", nullptr},
                                                  {"iconSrc", nullptr},
                                                  {"iconDataUrl", nullptr}},
                                       bj::object{{"id", "finder"},
                                                  {"label", "Finder"},
                                                  {"kind", "file_manager"},
                                                  {"available", true},
                                                  {"appName", "Finder"},
                                                  {"bundleId", "com.apple.finder"},
                                                  {"iconSrc", nullptr},
                                                  {"iconDataUrl", nullptr}}};
  for (const bj::value& arg :
       {bj::value(bj::object{}), bj::value(bj::object{{"workspaceRoot", "/nowhere"}}),
        bj::value(bj::object{{"workspaceRoot", ws.string()}})}) {
    EXPECT_EQ(ok("code_mode_list_workspace_open_targets", input(arg)), expected);
  }
  // The refusal for an unreadable file prints the resolved path, so the expected text needs the
  // root with links followed, which can differ from the temporary path as given.
  const std::string root = fs::canonical(ws).string();
  struct Case {
    bj::value path;
    const char* target;
    std::string refusal;
  };
  // Known applications such as " vscode ", trimmed first, get the text about the platform, while
  // an unknown id is named in its own refusal. The two entries for "out" show the order: the path
  // is judged before the target, so even the unknown "notepad" gets the text about leaving the
  // workspace.
  const Case cases[] = {
      {nullptr, " vscode ", "code workspace open targets are not available on this platform yet"},
      {"src/a.txt", "warp", "code workspace open targets are not available on this platform yet"},
      {nullptr, "notepad", "unsupported code workspace open target(notepad)"},
      {"out", "finder", "code workspace path escapes workspace"},
      {"out", "notepad", "code workspace path escapes workspace"},
      {"src/none.txt", "default_app",
       "code workspace path is not readable(" + root + "/src/none.txt): No such file or directory"},
  };
  for (const Case& c : cases) {
    bj::object in{{"workspaceRoot", ws.string()}, {"targetId", c.target}};
    // A null in the table means the field is left out of the call altogether, which asks for the
    // workspace root itself.
    if (!c.path.is_null()) in["path"] = c.path;
    EXPECT_EQ(refused("code_mode_open_workspace_path", input(in)), c.refusal) << bj::serialize(in);
  }
  EXPECT_EQ(refused("code_mode_open_workspace_path",
                    input(bj::object{{"workspaceRoot", (temp_path() / "none").string()},
                                     {"targetId", "finder"}})),
            "code workspace root is not a directory(" + (temp_path() / "none").string() + ")");
}

TEST_F(CodeModeChannelTest, AConfinedPatchAndAStreamedTurn) {
  testing::FakeModelServer model;
  // The reply arrives as separate server-sent events: two pieces of text, a finish with the reason
  // "stop" and the closing mark. The split lets the test see that the pieces are passed on and
  // that the final answer joins them.
  testing::FakeModelReply reply;
  for (const char* piece : {"Use ", "a loop."}) {
    reply.pieces.push_back(testing::FakeModelServer::sse(
        R"({"choices":[{"index":0,"delta":{"content":)" + json::string_text(piece) + "}}]}"));
  }
  reply.pieces.push_back(testing::FakeModelServer::chat_finish("stop"));
  reply.pieces.push_back(testing::FakeModelServer::sse_done());
  model.push(reply);
  // These have to be set before start_desktop, because a running process does not see later
  // changes to the environment it was started from.
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", model.base_url());
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-coder");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-channel");
  start_desktop();

  const fs::path root = fs::canonical(temp_path()) / "ws";
  fs::create_directories(root);
  std::ofstream(root / "main.py") << "print(1)\n";
  // The first file would pass by itself, since its expected content matches what is on disk. Only
  // the second leaves the folder, so an unchanged main.py afterwards shows that every path is
  // checked before the first write.
  const bj::value patched =
      ok("code_mode_apply_patch",
         input(bj::object{{"patchId", "p1"},
                          {"projectId", "proj"},
                          {"workspaceRoot", root.string()},
                          {"approval", bj::object{{"status", "approved"}, {"approvalId", "a"}}},
                          {"files", bj::array{bj::object{{"path", "main.py"},
                                                         {"changeType", "modified"},
                                                         {"expectedContent", "print(1)\n"},
                                                         {"newContent", "print(2)\n"}},
                                              bj::object{{"path", "../escape.py"},
                                                         {"changeType", "added"},
                                                         {"newContent", "x"}}}}}));
  EXPECT_EQ(patched.at("status"), "blocked");
  EXPECT_EQ(patched.at("validation").at("reasonCode"), "path_outside_workspace");
  EXPECT_EQ(testing::read_file(root / "main.py"), "print(1)\n");

  // Three passing operations are written in order and described as one reviewable diff; the
  // same patch without approval writes nothing, wherever it points.
  std::ofstream(root / "old.txt") << "old\n";
  // The three kinds of change in one patch. The expected content of main.py is still the old one,
  // as the blocked patch wrote nothing. The added file mixes a backslash with a slash and lies in
  // folders that do not exist yet. The renamed file changes its name and its content together.
  const bj::array three{
      bj::object{{"path", "main.py"},
                 {"changeType", "modified"},
                 {"expectedContent", "print(1)\n"},
                 {"newContent", "print(2)\n"}},
      bj::object{{"path", "src\\new/util.py"}, {"changeType", "added"}, {"newContent", "x = 1\n"}},
      bj::object{{"path", "new.txt"},
                 {"previousPath", "old.txt"},
                 {"changeType", "renamed"},
                 {"expectedContent", "old\n"},
                 {"newContent", "new\n"}}};
  // Sends the same three files each time and varies just the approval and the workspace, so any
  // difference between the two answers comes from those.
  const auto patch = [&](bj::object approval, std::string workspace) {
    return ok("code_mode_apply_patch", input(bj::object{{"patchId", "p2"},
                                                        {"projectId", "proj"},
                                                        {"workspaceRoot", std::move(workspace)},
                                                        {"approval", std::move(approval)},
                                                        {"files", three}}));
  };
  // The workspace does not exist here, yet the answer asks for an approval: the approval is judged
  // before the folder is looked at.
  const bj::value asked = patch(bj::object{{"status", "missing"}}, "/nowhere");
  EXPECT_EQ(asked.at("validation").at("status"), "needsApproval");
  EXPECT_EQ(asked.at("validation").at("reasonCode"), "approval_required");
  const bj::value applied =
      patch(bj::object{{"status", "approved"}, {"approvalId", "a"}}, root.string());
  ASSERT_EQ(applied.at("status"), "applied") << bj::serialize(applied);
  // The list follows the order of the patch, gives paths with forward slashes and names a renamed
  // file by its new name.
  EXPECT_EQ(applied.at("changedFiles"), (bj::array{"main.py", "src/new/util.py", "new.txt"}));
  EXPECT_EQ(applied.at("reviewableDiffRef").at("id"), "diff:p2");
  // The three matches the number of operations, not the lines of a full diff: the change to
  // main.py alone would need one removed and one added line. The preview must mention the same
  // number.
  EXPECT_EQ(applied.at("reviewableDiffRef").at("lineCount"), 3);
  EXPECT_NE(std::string(applied.at("reviewableDiffRef").at("preview").as_string()).find("3 "),
            std::string::npos);
  EXPECT_EQ(testing::read_file(root / "main.py"), "print(2)\n");
  EXPECT_EQ(testing::read_file(root / "src" / "new" / "util.py"), "x = 1\n");
  EXPECT_EQ(testing::read_file(root / "new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(root / "old.txt"));

  // Starts at the beginning of the channel's output, so that events which arrived before the
  // answer to the command are found as well.
  std::size_t cursor = 0;
  const bj::value turn =
      ok("code_mode_run_nuvra_model_turn_stream",
         input(bj::object{{"sessionId", "cs"}, {"projectId", "proj"}, {"promptText", "how?"}}));
  EXPECT_EQ(turn.at("text"), "Use a loop.");
  std::string streamed;
  // Takes the stream's events one after another and joins their chunks. It stops as soon as the
  // text is complete and so does not wait for an event that will not come. If the events end
  // early, the comparison after the loop shows what had arrived.
  while (auto line = channel().next_from(cursor, [](const bj::object& o) {
    const bj::value* e = o.if_contains("event");
    return e && *e == "code-mode://nuvra-model-turn-stream";
  })) {
    const bj::value* raw = line->as_object().if_contains("payload");
    // The payload is accepted either as a JSON value or as a string that holds JSON, and both lead
    // to the same object.
    const bj::value p = raw->is_string() ? bj::parse(raw->as_string()) : *raw;
    streamed += std::string(p.at("chunk").as_string());
    if (streamed == "Use a loop.") break;
  }
  EXPECT_EQ(streamed, "Use a loop.");

  // The whole turn answers once, with no raw payload and no key; blank inputs never reach the
  // model.
  model.push(testing::json_model_reply(
      200, R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":)"
           R"({"role":"assistant","content":"Use a loop."},"finish_reason":"stop"}]})"));
  // The provider id is blank, so the selection counts as none: its model "m" is ignored and the
  // configured fake-coder answers. The prompt is padded but not blank, and so is accepted.
  const bj::value whole =
      ok("code_mode_run_nuvra_model_turn",
         input(bj::object{{"sessionId", "cs"},
                          {"projectId", "proj"},
                          {"promptText", " how? "},
                          {"providerSelection", bj::object{{"providerId", " "}, {"model", "m"}}}}));
  EXPECT_EQ(whole.at("text"), "Use a loop.");
  EXPECT_EQ(whole.at("model"), "fake-coder");
  EXPECT_EQ(whole.at("rawProviderPayloadIncluded"), false);
  EXPECT_EQ(whole.at("apiKeyIncluded"), false);
  // Session and prompt are both blank, and the answer speaks of the session, so the ids are
  // checked before the prompt. The next call has valid ids and reaches the prompt's own text.
  EXPECT_EQ(refused("code_mode_run_nuvra_model_turn",
                    input(bj::object{{"sessionId", " "}, {"projectId", "p"}, {"promptText", ""}})),
            "Code Mode Nuvra model turn requires sessionId and projectId.");
  EXPECT_EQ(
      refused("code_mode_run_nuvra_model_turn_stream",
              input(bj::object{{"sessionId", "s"}, {"projectId", "p"}, {"promptText", "\n"}})),
      "Code Mode Nuvra model turn requires promptText.");
}

// A chosen provider and model select the routes of that model: the route's own model or the
// model the settings asked for, compared exactly.
TEST_F(CodeModeChannelTest, AChosenModelMatchesTheRequestedModelOfItsRoute) {
  testing::FakeModelServer model;
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", model.base_url());
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID", "openai");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-coder");
  // The route now has two names: the model it really uses, fake-coder, and the one the settings
  // asked for, coder-alias. The loop below shows that either of them selects it.
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_REQUESTED_MODEL", "coder-alias");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-channel");
  start_desktop();
  const auto turn = [&](const char* provider, const char* chosen) {
    return input(
        bj::object{{"sessionId", "cs"},
                   {"projectId", "proj"},
                   {"promptText", "how?"},
                   {"providerSelection", bj::object{{"providerId", provider}, {"model", chosen}}}});
  };
  for (const char* chosen : {"coder-alias", "fake-coder"}) {
    // Each accepted turn uses up one reply, so one is pushed per pass. The refused choices below
    // push none, since they are expected to end before a model is called.
    model.push(testing::json_model_reply(
        200, R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":)"
             R"({"role":"assistant","content":"Use a loop."},"finish_reason":"stop"}]})"));
    const bj::value answered = ok("code_mode_run_nuvra_model_turn", turn("openai", chosen));
    EXPECT_EQ(answered.at("text"), "Use a loop.") << chosen;
  }
  struct Refusal {
    const char* provider;
    const char* chosen;
  };
  // One entry names a model the route does not have. The other two differ from a working choice in
  // upper and lower case alone, once in the provider and once in the model, and must fail just the
  // same. The message repeats the choice as it was sent.
  for (const Refusal& r : {Refusal{"openai", "other"}, Refusal{"OpenAI", "coder-alias"},
                           Refusal{"openai", "Coder-Alias"}}) {
    EXPECT_EQ(refused("code_mode_run_nuvra_model_turn", turn(r.provider, r.chosen)),
              fmt::format("Selected Nuvra Runtime model {}/{} is not configured for Chat.",
                          r.provider, r.chosen));
  }
}

// The run-command input's two forms and the result records as the page receives them: the
// direct form never runs, the named form runs through the controlled command runner bound to
// its run's workspace, a value of neither form gets the one generic text.
TEST_F(CodeModeChannelTest, RunCommandFormsAndResultRecords) {
  start_desktop();
  const fs::path workspace = fs::canonical(temp_path());
  {
    // The test opens the application database in its own process, which shares no memory with the
    // desktop, so the migrations have to be registered here as well.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    domain::execution_ledger::RunWorkspaceBinding b;
    // Ties run-1 to its workspace, which the named form needs before it can run anything. The row
    // is stored directly, and the block closes the connection before the first command is sent.
    b.run_id = "run-1";
    b.path = workspace.string();
    b.created_by = "test";
    b.created_at = b.updated_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(domain::execution_ledger::upsert_run_workspace_binding_row(*c, b));
  }
  // Only the outer run id varies, while the one inside the request stays run-1. That is how the
  // case with run-2 produces two ids that disagree.
  const auto named = [](std::string run_id, bj::object command_input) {
    return input(bj::object{{"runId", std::move(run_id)},
                            {"request", bj::object{{"requestId", "req-1"},
                                                   {"capabilityId", "computer.command.run"},
                                                   {"runId", "run-1"},
                                                   {"input", std::move(command_input)},
                                                   {"caller", "chat"},
                                                   {"mode", "desktop"}}}});
  };
  struct NamedCase {
    const char* name;
    bj::value args;
    std::string answer;  // the result as the page receives it, or the refusal
    bool refused = false;
  };
  // A refused run: the refusal's code is the verification's summary.
  const auto blocked_with = [](std::string_view code) {
    return R"({"status":"blocked","exitCode":null,"outputRefs":[],"verification":{"status":)"
           R"("skipped","summary":")" +
           std::string(code) +
           R"(","evidenceRefs":[]},"timedOut":false,"cancelSupported":true,)"
           R"("rawOutputIncluded":false})";
  };
  const std::string blocked_answer = blocked_with("command_policy_required");
  // A missing policy and an unknown one both come back as an ordinary record with the status
  // "blocked" and differ in the summary. The known policy really runs and exits with 0. A run id
  // that does not match is no record at all but a refusal of the call. The padded " run-1 " in the
  // first case is accepted as run-1.
  const NamedCase named_cases[] = {
      {"no policy", named(" run-1 ", bj::object{}), blocked_answer},
      {"a policy the runner does not know", named("run-1", bj::object{{"policyId", "nuvra.rm.rf"}}),
       blocked_with("command_policy_denied")},
      {"an internal policy", named("run-1", bj::object{{"policyId", "nuvra.process.list"}}),
       R"({"status":"completed","exitCode":0,"outputRefs":[],"verification":{"status":"passed",)"
       R"("summary":"Command exit status satisfied the policy verification.",)"
       R"("evidenceRefs":["<evidence>"]},"timedOut":false,)"
       R"("cancelSupported":true,"rawOutputIncluded":false})"},
      {"another run", named("run-2", bj::object{{"policyId", "nuvra.process.list"}}),
       "run_workspace_binding_mismatch", true},
  };
  for (const NamedCase& c : named_cases) {
    if (c.refused) {
      EXPECT_EQ(refused("code_mode_run_command", c.args), c.answer) << c.name;
    } else {
      bj::value got = ok("code_mode_run_command", c.args);
      // Evidence is named per run: each reference must name some, then they read as one marker.
      if (got.is_object()) {
        // This is a reference into the answer, so replacing the list changes what is serialized
        // below. An empty list is left alone: a completed run without evidence then fails the
        // comparison instead of being hidden by the marker.
        bj::array& refs = got.at("verification").at("evidenceRefs").as_array();
        for (const bj::value& ref : refs) EXPECT_FALSE(ref.as_string().empty()) << c.name;
        if (!refs.empty()) refs = bj::array{"<evidence>"};
      }
      EXPECT_EQ(bj::serialize(got), c.answer) << c.name;
    }
  }

  // The direct form asks for "touch" on this path with a valid approval, so the file would appear
  // if the command ran. Its absence proves more than the "blocked" in the answer does.
  const fs::path marker = temp_path() / "ran";
  const bj::value blocked =
      ok("code_mode_run_command",
         input(bj::array{"cs", "proj", temp_path().string(), temp_path().string(), "touch",
                         bj::array{marker.string()},
                         bj::object{{"status", "approved"}, {"approvalId", "a1"}}}));
  EXPECT_EQ(bj::serialize(blocked), blocked_answer);
  EXPECT_FALSE(fs::exists(marker));
  const std::string generic =
      "invalid args `input` for command `code_mode_run_command`: data did not match any variant "
      "of untagged enum CodeModeRunCommandInput";
  // The third value looks like the named form, but its request holds nothing except a run id. It
  // gets the same general text as a bare string or null, so the message does not say which field
  // is missing.
  for (const bj::value& bad :
       {bj::value("touch"), bj::value(nullptr),
        bj::value(bj::object{{"runId", "r1"}, {"request", bj::object{{"runId", "r1"}}}})}) {
    EXPECT_EQ(refused("code_mode_run_command", input(bad)), generic) << bj::serialize(bad);
  }
  // Structures may also be sent as arrays read by position: here the service id and then the
  // approval, itself an array of status and id. No service was started in this test, and the
  // answer is still "stopped", with a null process id.
  EXPECT_EQ(bj::serialize(ok("code_mode_stop_dev_service",
                             input(bj::array{"web", bj::array{"approved", "a1"}}))),
            R"({"status":"stopped","serviceId":"web","sessionId":null,"projectId":null,"pid":null,)"
            R"("localUrl":"","reasonCode":null,"summary":"Dev service stopped.",)"
            R"("rawLogsIncluded":false,"ownsDeliveryTruth":false})");
  // A key that the input's text gives twice counts once, with its last value, in the record
  // and in its approval envelope alike.
  const bj::value stopped =
      ok_text("code_mode_stop_dev_service",
              R"({"input":{"serviceId":"api","approval":{"status":"missing"},"serviceId":"web",)"
              R"("approval":{"status":"missing","approvalId":"a1","status":"approved"}}})");
  // The arguments went out as raw text because a JSON object in memory cannot hold a key twice.
  // The first values, "api" and "missing", are overridden by the later "web" and "approved"; had
  // the first status counted, the approval would have been missing.
  EXPECT_EQ(stopped.at("status"), "stopped") << stopped;
  EXPECT_EQ(stopped.at("serviceId"), "web") << stopped;
  // The array form needs its full length even though the last value sent is null: six values are
  // refused with the count that was found and the count expected.
  EXPECT_EQ(refused("code_mode_create_worktree",
                    input(bj::array{"cs", "proj", "/a", "/b", "br", nullptr})),
            "invalid args `input` for command `code_mode_create_worktree`: invalid length 6, "
            "expected struct CodeWorktreeCreateRequest with 7 elements");
}

// A worktree of the code session beside its source, a chat's own worktree of its project with
// the approval and audit rows it leaves, the start of a dev service sent to the named policy, and
// a run's dossier filed in its project and exported.
TEST_F(CodeModeChannelTest, WorktreesServicesAndDossiers) {
  // Keeps git from reading the machine's system-wide configuration. The names and addresses set
  // next give commits an identity, which the commit below needs, as it names no user on its
  // command line.
  env_.set("GIT_CONFIG_NOSYSTEM", "1");
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) env_.set(v, "t");
  for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) env_.set(v, "t@x.test");
  start_desktop();
  ASSERT_TRUE(wiring::register_all_app_migrations());
  // Resolved once at the start, because the paths built from it are later compared with paths that
  // the program reports.
  const fs::path code = fs::canonical(temp_path()) / "code";
  const fs::path source = code / "app";
  fs::create_directories(source);
  std::ofstream(source / "a.txt") << "a\n";
  // Hides the command's output and returns its status, where 0 means success. A failing git step
  // therefore shows up only as a number in the check.
  const auto sh = [](const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
  };
  const auto git = [&](const std::string& args) {
    return sh("cd '" + source.string() + "' && git " + args);
  };
  ASSERT_EQ(git("init -q -b main && git add a.txt && git commit -q -m one"), 0);
  // Opens a fresh connection for each question, so it sees what the desktop has stored up to that
  // moment. The checks are of the kind that continues, since the fatal ones cannot be used in a
  // function that returns a value. The query has to be a count, which yields exactly one row.
  const auto count = [](const std::string& query) -> std::int64_t {
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    auto st = c->prepare(query);
    EXPECT_TRUE(st);
    (void)st->step();
    return st->column_int64(0);
  };
  const bj::object approved{{"status", "approved"}, {"approvalId", "ap"}};

  // The session's worktree: created on a new branch, archived with the branch kept.
  const fs::path tree = code / "app-feature";
  // The worktree is placed beside the source folder and not in it. The committed a.txt must appear
  // there, which shows a real checkout and not just an empty folder.
  const bj::value created =
      ok("code_mode_create_worktree", input(bj::object{{"sessionId", "cs"},
                                                       {"projectId", "proj"},
                                                       {"sourceWorkspaceRoot", source.string()},
                                                       {"worktreeRoot", tree.string()},
                                                       {"branchName", "feature"},
                                                       {"baseRef", nullptr},
                                                       {"approval", approved}}));
  EXPECT_EQ(created.at("status"), "created") << bj::serialize(created);
  EXPECT_EQ(created.at("summary"), "Code Mode worktree created.");
  EXPECT_TRUE(fs::exists(tree / "a.txt"));
  const auto archive = [&](bj::value approval) {
    return ok("code_mode_archive_worktree",
              input(bj::object{{"sessionId", "cs"},
                               {"projectId", "proj"},
                               {"sourceWorkspaceRoot", source.string()},
                               {"worktreeRoot", tree.string()},
                               {"approval", std::move(approval)}}));
  };
  // Without an approval the answer gives the reason and the folder must still be there, so this
  // attempt changes nothing for the approved one that follows.
  const bj::value unapproved = archive(bj::object{{"status", "missing"}});
  EXPECT_EQ(unapproved.at("reasonCode"), "approval_required");
  EXPECT_TRUE(fs::exists(tree));
  // An uncommitted file does not hold back the archiving of a session's worktree: the folder goes
  // with the file in it. A chat's worktree, further down, is refused in the same situation unless
  // the call says that changes may be discarded.
  std::ofstream(tree / "dirty.txt") << "uncommitted\n";
  const bj::value archived = archive(approved);
  EXPECT_EQ(archived.at("status"), "archived") << bj::serialize(archived);
  EXPECT_EQ(archived.at("summary"), "Code Mode worktree archived.");
  EXPECT_FALSE(fs::exists(tree));
  // This git command succeeds only if the name resolves, so a status of 0 means that the branch
  // outlived its worktree.
  EXPECT_EQ(git("rev-parse --verify feature"), 0);

  // A chat of the project gets a worktree of its own, named after its session key.
  const bj::value company = ok("opc_company_create", input(bj::object{{"name", "C"}}));
  // The chat reaches its repository through the project: the thread created next names this
  // project, and the project's workspace root is the source folder.
  const bj::value project =
      ok("opc_project_create", input(bj::object{{"companyId", company.at("id")},
                                                {"name", "App"},
                                                {"workspaceMode", "external"},
                                                {"workspaceRoot", source.string()}}));
  // The last eight characters, D2E3F4A5, name the worktree and its branch in lower case. The key
  // is written with capitals there so that the change of case can be seen.
  const std::string key = "0b9f6a1e-2c3d-4e5f-8a9b-77C1D2E3F4A5";
  ok("upsert_chat_thread", input(bj::object{{"threadId", "th-1"},
                                            {"sourceSessionKey", key},
                                            {"source", "nuvra"},
                                            {"title", "T"},
                                            {"pinned", false},
                                            {"projectId", project.at("id")},
                                            {"status", "active"}}));
  // The chat can be named by its session key, here with blanks around it, or by its thread id
  // th-1, as the calls after this one do. Both lead to the same worktree.
  const bj::value chat_tree =
      ok("code_session_worktree_create", input(bj::object{{"sessionId", " " + key + " "}}));
  ASSERT_EQ(chat_tree.at("status"), "created") << bj::serialize(chat_tree);
  const fs::path chat_path = code / "app-worktrees" / "nuvra-chat-d2e3f4a5";
  EXPECT_EQ(chat_tree.at("worktree").at("path"), bj::value(chat_path.string()));
  EXPECT_EQ(chat_tree.at("worktree").at("branch"), "nuvra/chat-d2e3f4a5");
  EXPECT_TRUE(fs::exists(chat_path / "a.txt"));
  // Naming the chat by its thread id finds the worktree made under its session key, so no second
  // one is created.
  EXPECT_EQ(
      ok("code_session_worktree_create", input(bj::object{{"sessionId", "th-1"}})).at("reasonCode"),
      "worktree_exists");
  std::ofstream(chat_path / "new.txt") << "x\n";
  // One new file is enough to refuse the archive. The answer gives the number of such files, and
  // the folder stays with the file in it; the next call repeats the request with permission to
  // discard.
  const bj::value kept =
      ok("code_session_worktree_archive", input(bj::object{{"sessionId", "th-1"}}));
  EXPECT_EQ(kept.at("reasonCode"), "uncommitted_changes");
  EXPECT_EQ(kept.at("uncommittedFiles"), 1);
  EXPECT_TRUE(fs::exists(chat_path / "new.txt"));
  const bj::value gone = ok("code_session_worktree_archive",
                            input(bj::object{{"sessionId", "th-1"}, {"discardChanges", true}}));
  EXPECT_EQ(gone.at("status"), "archived") << bj::serialize(gone);
  EXPECT_FALSE(fs::exists(chat_path));
  EXPECT_EQ(git("rev-parse --verify nuvra/chat-d2e3f4a5"), 0);
  // Each approval is scoped to the session id the call named.
  for (const auto& [operation, scope] :
       {std::pair{"create", key}, std::pair{"archive", std::string("th-1")}}) {
    // The create call sent the key with blanks, and its scope is the trimmed key; the archive
    // calls sent th-1. Exactly one row for each operation also means that the second create and
    // the archive held back by the new file left no approved record.
    EXPECT_EQ(count(fmt::format(
                  "SELECT count(*) FROM approval_records WHERE trigger_kind = 'code_worktree' AND "
                  "status = 'approved' AND scope_id = '{}' AND "
                  "json_extract(payload_json, '$.codeWorktreeApprovalV1.operation') = '{}'",
                  scope, operation)),
              1)
        << operation;
  }
  // One event of each kind is expected, although two creations and two archives were tried and a
  // session's worktree was created and archived before. Neither the refused attempts nor that
  // other worktree are counted as chat events.
  for (const char* event : {"chat.worktree.created", "chat.worktree.archived"}) {
    EXPECT_EQ(
        count(fmt::format("SELECT count(*) FROM audit_events WHERE event_type = '{}'", event)), 1)
        << event;
  }

  // An approval decides only why a direct start is refused.
  for (const auto& [approval, reason] :
       {std::pair{bj::value(bj::object{{"status", "missing"}}), "approval_required"},
        std::pair{bj::value(approved), "command_policy_required"}}) {
    const fs::path marker = temp_path() / "served";
    const bj::value start =
        ok("code_mode_start_dev_service", input(bj::object{{"serviceId", "web"},
                                                           {"sessionId", "cs"},
                                                           {"projectId", "proj"},
                                                           {"workspaceRoot", source.string()},
                                                           {"cwd", source.string()},
                                                           {"program", "touch"},
                                                           {"args", bj::array{marker.string()}},
                                                           {"port", 5173},
                                                           {"healthPath", "/"},
                                                           {"approval", approval},
                                                           {"startupTimeoutMs", 1000}}));
    // The record is the same for both approvals apart from the reason. The port sent with the
    // request does not lead to a local address, as nothing was started.
    EXPECT_EQ(bj::serialize(start),
              R"({"status":"blocked","serviceId":"web","sessionId":"cs","projectId":"proj",)"
              R"("pid":null,"localUrl":"","reasonCode":")" +
                  std::string(reason) +
                  R"(","summary":"Use the nuvra.dev_server.start named policy with its )"
                  R"(registered run workspace. Approval does not authorize an unsandboxed )"
                  R"(process.","rawLogsIncluded":false,"ownsDeliveryTruth":false})");
    // The program to start was "touch" on this path, so the missing file shows that even the
    // approved request ran nothing.
    EXPECT_FALSE(fs::exists(marker));
  }

  // A run of the project: its dossier lives in the project and is exported beside it.
  {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    // The run is stored directly in the database. Its project id is what connects it to the source
    // folder, where its dossier is expected below.
    ASSERT_TRUE(c->exec(fmt::format(
        "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, project_id, "
        "state, created_at, updated_at) VALUES ('run-a', 'workflow', 'workflow', 'w', 'run-a', "
        "'{}', 'running', 'x', 'x')",
        std::string(project.at("id").as_string()))));
  }
  // The run exists but has no dossier yet, which is answered with null and not with a refusal.
  EXPECT_EQ(ok("run_dossier_get", bj::object{{"runId", "run-a"}}), nullptr);
  // Opening a dossier never written makes its folder and shows it; it is still not a dossier.
  EXPECT_EQ(ok("run_dossier_open", bj::object{{"runId", "run-a"}}), nullptr);
  std::string shown;
  {
    std::ifstream opened(standin_root() / "shell" / "opened.jsonl");
    // Each opening adds a line to this log, so the last line is the most recent one, the folder
    // just opened.
    for (std::string line; std::getline(opened, line);) shown = line;
  }
  // Stops here if nothing was opened, because parsing an empty text would end the test with an
  // exception instead of a clear message.
  ASSERT_FALSE(shown.empty());
  const bj::value open = bj::parse(shown);
  EXPECT_EQ(open.at("program"), "explorer");
  const fs::path opened_folder(std::string(open.at("args").at(0).as_string()));
  EXPECT_EQ(opened_folder.parent_path(), source / "Workflow" / "Runs");
  // The folder comes with its place for artifacts already made, before any artifact has been
  // filed.
  EXPECT_TRUE(fs::is_directory(opened_folder / "artifacts"));
  EXPECT_EQ(ok("run_dossier_get", bj::object{{"runId", "run-a"}}), nullptr);
  std::ofstream(temp_path() / "report.md") << "# report\n";
  // The run id is padded and comes back trimmed. The one artifact is given by an absolute path
  // outside the project, so a dossier can take in files that were written elsewhere.
  const bj::value filed =
      ok("run_dossier_upsert",
         input(bj::object{
             {"runId", " run-a "},
             {"run", bj::object{{"title", "Nightly"}}},
             {"artifacts",
              bj::array{bj::object{{"artifactId", "r"},
                                   {"absolutePath", (temp_path() / "report.md").string()}}}}}));
  EXPECT_EQ(filed.at("runId"), "run-a");
  EXPECT_EQ(filed.at("artifactCount"), 1);
  const fs::path dossier(std::string(filed.at("dossierPath").as_string()));
  // Filing uses the folder that opening had made, so opening first does not leave a second folder
  // behind.
  EXPECT_EQ(dossier, opened_folder);
  EXPECT_TRUE(fs::exists(std::string(filed.at("runManifestPath").as_string())));
  EXPECT_EQ(ok("run_dossier_get", bj::object{{"runId", "run-a"}}), filed);
  // An unknown run in the list is left out without an error, so the answer can be shorter than the
  // request and has to be matched by run id, not by position.
  const bj::value listed =
      ok("run_dossier_list", bj::object{{"runIds", bj::array{"nope", "run-a"}}});
  ASSERT_EQ(listed.as_array().size(), 1u) << bj::serialize(listed);
  EXPECT_EQ(listed.at(0).at("runId"), "run-a");
  // A run id with path parts is refused by its form, before it could lead out of the folder of
  // runs. The answer differs from the null given for a well-formed id without a dossier.
  EXPECT_EQ(refused("run_dossier_get", bj::object{{"runId", "../run-a"}}),
            "Invalid run id: ../run-a");
  const bj::value exported = ok("run_dossier_export_zip", bj::object{{"runId", "run-a"}});
  // The archive goes into the project's Exports folder, outside the dossier itself. Only the
  // beginning of its name is checked, since the rest is not fixed by the run id.
  const fs::path zip(std::string(exported.at("zipPath").as_string()));
  EXPECT_EQ(zip.parent_path(), source / "Exports");
  EXPECT_TRUE(zip.filename().string().starts_with("nuvra-dossier-run-a-"));
  EXPECT_TRUE(fs::exists(zip));
  EXPECT_EQ(exported.at("fileCount"), 4);
  EXPECT_EQ(refused("run_dossier_export_zip", bj::object{{"runId", "run-c"}}),
            "Run dossier not found: run-c");
  // A manifest that does not read as one (a key named twice, no time of its last change) is no
  // manifest of this run: the next upsert starts a new one.
  const fs::path artifacts_json = dossier / "artifacts.json";
  // Kept so that the readable manifest can be put back after the two broken ones, which overwrite
  // the same file.
  const std::string first_manifest = testing::read_file(artifacts_json);
  // In the first text the later run id is the right one, so a reader that lets the last value win
  // would accept it. The second is well formed and lacks just the time of its last change. Both
  // list one artifact, "old", which must not be counted.
  for (const std::string stored :
       {R"({"schemaVersion":1,"runId":"other","runId":"run-a","artifacts":[{"artifactId":"old"}],)"
        R"("updatedAt":"2026-01-01T00:00:00.000Z"})",
        R"({"schemaVersion":1,"runId":"run-a","artifacts":[{"artifactId":"old"}]})"}) {
    testing::write_file(artifacts_json, stored);
    EXPECT_EQ(ok("run_dossier_get", bj::object{{"runId", "run-a"}}).at("artifactCount"), 0)
        << stored;
    // The count has to be 1 and not 2: the upsert files "new" in a fresh manifest and does not
    // carry "old" over from the text it could not accept.
    EXPECT_EQ(ok("run_dossier_upsert",
                 input(bj::object{{"runId", "run-a"},
                                  {"run", bj::object{}},
                                  {"artifacts", bj::array{bj::object{{"artifactId", "new"}}}}}))
                  .at("artifactCount"),
              1)
        << stored;
  }
  // With its original text back in place the manifest reads as one artifact again, so the zero
  // counts above came from the stored text and not from a lasting change to the dossier.
  testing::write_file(artifacts_json, first_manifest);
  EXPECT_EQ(ok("run_dossier_get", bj::object{{"runId", "run-a"}}).at("artifactCount"), 1);
}

}  // namespace
}  // namespace nuvra
