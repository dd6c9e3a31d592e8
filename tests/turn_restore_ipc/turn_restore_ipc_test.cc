// Head-less nuvra_desktop driven through its outside test channel: how each executor source
// starts here, what became of a turn after a kill, file checkpoints, a compiled workspace
// profile and a managed binding's manifest, artifact cards of an oversized message, the foreign
// host commands, the status file that is rewritten every 5 seconds, the page instance that
// holds a lean run across a reload, and where an ACP child may start and what it sees of its
// session.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/controlled_model_input.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "testing/processes.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the desktop program against stub executables and a home of its own, sends it commands and
// compares the answers with what it leaves in the database and on disk. A test may change stubs or
// folders first, then calls start_desktop, creates a thread and after that the runs on it, since a
// run names its thread. scalar and open_app_database reach the same database from the test's
// process, which is how tests plant events or alter stored values. pid_ follows the running
// program; a test that ends the program itself sets it to -1.
class TurnRestoreIpcTest : public nuvra::testing::DesktopChannelTest {
 protected:
  TurnRestoreIpcTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    bin_ = temp_path() / "bin";
    fs::create_directories(bin_);
    // gemini and pi get no stub, and the launch test counts on finding both missing. The scripts
    // only print their name and exit; the ACP tests replace hermes with one that does more.
    for (const char* name : {"codex", "claude", "opencode", "hermes", "npx"}) {
      const fs::path p = bin_ / name;
      std::ofstream(p) << "#!/bin/sh\necho " << name << "\n";
      fs::permissions(p, fs::perms::owner_all);
    }
    env_.set("HOME", (temp_path() / "home").string());
    // The stubs stand first, so a lookup along PATH meets them before a real tool of the same
    // name. The inherited rest stays, because the hermes scripts of the ACP tests call env and
    // sleep by name.
    env_.set("PATH", bin_.string() + ":" + std::string(std::getenv("PATH")));
  }

  // Runs on a connection of the test's process, beside the desktop's own. A statement that changes
  // rows needs RETURNING 1 here: the "1" it gives back proves that a row matched, where a plain
  // UPDATE has no column to read.
  std::string scalar(std::string_view sql) { return storage::first_column_text(sql); }

  // The id serves both as thread id and as source session key, so the tests can pass the same "s1"
  // as threadId, sessionId or sourceSessionKey.
  void thread(std::string id) {
    ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", id},
                                                             {"sourceSessionKey", id},
                                                             {"source", "chat_v2"},
                                                             {"title", "T " + id},
                                                             {"pinned", false},
                                                             {"status", "active"}}}});
  }
  // The thread has to exist already. The run names its answer's message "a-" + id, so r1 expects
  // a-r1, the id under which the artifact test appends its message. Without meta the key is left
  // out of the request, not sent as null.
  void run(std::string id, std::string thread_id, std::optional<bj::object> meta = {}) {
    bj::object in{
        {"runId", id},           {"threadId", thread_id},    {"assistantMessageId", "a-" + id},
        {"source", "chat_v2"},   {"runtimeFamily", "nuvra"}, {"runtimeBackend", "local"},
        {"state", "in_progress"}};
    if (meta) in["transportMetaJson"] = *meta;
    ok("start_chat_run", bj::object{{"input", in}});
  }
  // Turns the outcomes into one string: "ok", the error text of a refusal, or "<no answer>" when
  // the call brought nothing back. It asserts nothing itself, so threads can call it and leave the
  // judging to the test. The session is fixed to s1; channel picks the connection.
  std::string capture(std::string run, const fs::path& path, int channel = 0) {
    auto answer = call(channel, "chat_file_checkpoint_capture",
                       bj::object{{"sessionId", "s1"}, {"runId", run}, {"path", path.string()}});
    if (!answer) return "<no answer>";
    if (answer->at("ok").as_bool()) return "ok";
    return std::string(answer->at("error").as_string());
  }
  // The name of the session's folder is not known here, so the folders below Chat are tried until
  // one holds a manifest for the run. Run ids must therefore differ between the sessions of a
  // test, and the result is an empty path until the first capture has written the manifest.
  fs::path checkpoint_dir(const std::string& run) {
    for (const auto& session : fs::directory_iterator(workspace() / "Chat")) {
      const fs::path dir = session.path() / "checkpoints" / run;
      if (fs::exists(dir / "manifest.json")) return dir;
    }
    return {};
  }
  // Parses what is on disk, not what the desktop answers; bj::parse throws on malformed text,
  // which fails the test.
  bj::value manifest(const std::string& run) {
    return bj::parse(nuvra::testing::read_file(checkpoint_dir(run) / "manifest.json"));
  }
  fs::path workspace() { return work_root() / "Projects" / "default-workspace"; }

  // Folder of the stub programs, filled in SetUp. A test may rewrite a stub, but has to do so
  // before the desktop starts it.
  fs::path bin_;
};

// Which page instance of the window holds a lean run: a second claim by the same page retires
// nothing, a claim by a new page of the window (a reload) retires the old page, and a run
// claimed again belongs to the last page only. Another page may stop a run only when no live
// page holds it.
TEST_F(TurnRestoreIpcTest, APageReloadHandsItsLeanRunsToTheNewPage) {
  start_desktop();
  thread("s1");
  for (const char* id : {"r1", "r2"}) {
    // The run's metadata carries a conversation id made of "lean:" and the run id, for instance
    // lean:r1.
    run(id, "s1",
        bj::object{{"nuvra", {{"queryEngine", {{"conversationId", std::string("lean:") + id}}}}}});
  }
  auto claim = [&](const char* run_id, const char* page) {
    EXPECT_EQ(
        ok("claim_lean_chat_run_for_page", bj::object{{"runId", run_id}, {"pageInstanceId", page}}),
        bj::value(true));
  };
  auto stop = [&](const char* run_id, const char* page) {
    return ok("stop_lean_chat_run_without_page_loop",
              bj::object{{"runId", run_id}, {"pageInstanceId", page}});
  };
  // Spaces around the page id are cut off: " p1 " and "p1" are one page, so the second claim
  // retires nothing, r1 still has a live holder and the stop by p9 is refused.
  claim("r1", " p1 ");
  claim("r1", "p1");
  EXPECT_EQ(stop("r1", "p9"), bj::value(false));
  claim("r2", "p1");
  // p1 holds r1 and r2 until p2 claims r2. That claim retires p1 as a whole, not just for r2: r2
  // now belongs to p2, so p1 cannot stop it, and r1 is left with a retired page, so the same stop
  // by p9 that failed before succeeds.
  claim("r2", "p2");
  EXPECT_EQ(stop("r2", "p1"), bj::value(false));
  EXPECT_EQ(stop("r1", "p9"), bj::value(true));
  // A live page may stop the run it holds itself.
  EXPECT_EQ(stop("r2", "p2"), bj::value(true));
  // The inner query sorts by run_id so that the joined text comes out in the expected order.
  EXPECT_EQ(scalar("SELECT group_concat(run_id || ':' || state, ',') FROM (SELECT * FROM "
                   "chat_runs ORDER BY run_id)"),
            "r1:cancelled,r2:cancelled");
}

// A reload of the window ends the lean runs no live page holds and answers how many; the next
// listing runs the history repair again, so an answer left streaming without its run for twenty
// minutes is settled without waiting for a restart.
TEST_F(TurnRestoreIpcTest, APageReloadEndsOrphanedRunsAndRepairsTheHistoryAgain) {
  start_desktop();
  thread("s1");
  run("r1", "s1", bj::object{{"nuvra", {{"queryEngine", {{"conversationId", "lean:r1"}}}}}});
  EXPECT_EQ(
      ok("claim_lean_chat_run_for_page", bj::object{{"runId", "r1"}, {"pageInstanceId", "p1"}}),
      bj::value(true));
  // This process has repaired the history once already.
  ASSERT_TRUE(ok("list_chat_messages", bj::object{{"sourceSessionKey", "s1"}}).is_array());
  {
    // Plants an answer whose run, run-gone, was never started, dated twenty minutes back. The
    // block closes this connection before the reload is sent.
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(
        "INSERT INTO chat_messages (message_id, thread_id, run_id, role, source, status, "
        "schema_version, protocol_version, parts_json, metadata_json, created_at, updated_at) "
        "VALUES ('lost', 's1', 'run-gone', 'assistant', 'chat_v2', 'streaming', 1, 1, '[]', "
        "'{}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-20 minutes'), "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-20 minutes'))"));
  }
  // No claim has named p2 before: the reload call alone retires p1, and r1 is left without a live
  // page.
  const auto reload = [&](const char* page) {
    return ok("end_lean_chat_runs_orphaned_by_page_reload", bj::object{{"pageInstanceId", page}});
  };
  // The answer names the ended runs, not how many there were.
  EXPECT_EQ(reload(" p2 "), (bj::array{"r1"}));
  // r1 has ended by now, so the same page finds nothing more to end and gets an empty array, not
  // null.
  EXPECT_EQ(reload("p2"), bj::array{});
  // An orphaned run ends as an error with a code of its own, while a run stopped on request ends
  // as cancelled.
  EXPECT_EQ(scalar("SELECT state || ':' || error_code FROM chat_runs WHERE run_id = 'r1'"),
            "error:lean_run_orphaned_by_page_reload");
  const bj::value messages = ok("list_chat_messages", bj::object{{"sourceSessionKey", "s1"}});
  // Stays empty if the listing leaves the message out, so a dropped message fails the check just
  // as an unsettled one does.
  std::string lost;
  for (const bj::value& m : messages.as_array()) {
    if (m.at("messageId") == "lost") lost = std::string(m.at("status").as_string());
  }
  // As a fresh process leaves it: ended, no longer streaming.
  EXPECT_EQ(lost, "error");
}

// The stubs from SetUp decide the answers. A source may need a local program plus an adapter run
// through npx (codex), only its own program (hermes), or no command at all (nuvra_runtime). A
// source whose program is missing, or is found without a known way to launch it, still gets a
// regular answer that says so; the command itself is not refused.
TEST_F(TurnRestoreIpcTest, EverySourceResolvesHowItStartsOnThisComputer) {
  start_desktop();
  auto spec = [&](std::string id) {
    return ok("resolve_acp_source_launch_spec", bj::object{{"sourceId", id}});
  };
  // The whole answer is compared, but as parsed values, so the order of its keys does not matter.
  EXPECT_EQ(spec("nuvra_runtime"),
            bj::parse(R"({"available":true,"source":"first_party","command":null,"args":[],)"
                      R"("env":{},"status":"ready","message":null})"));
  // The id is trimmed before the lookup. npx is the command to start, with the adapter package
  // pinned to one version as its argument; the codex stub is only handed on through CODEX_PATH,
  // and the npm cache is placed in the desktop's data folder.
  const bj::value codex = spec(" codex_local ");
  EXPECT_EQ(codex.at("source"), "detected+npx");
  EXPECT_EQ(codex.at("command"), "npx");
  EXPECT_EQ(codex.at("args"), (bj::array{"-y", "@agentclientprotocol/codex-acp@1.10.0"}));
  EXPECT_EQ(codex.at("env").at("CODEX_PATH").as_string(), (bin_ / "codex").string());
  EXPECT_EQ(codex.at("env").at("npm_config_cache").as_string(),
            (data_dir() / "cache" / "acp-npm").string());
  EXPECT_NE(codex.at("env").at("PATH").as_string().find(bin_.string()), std::string::npos);
  EXPECT_EQ(spec("claude_local").at("status"), "launchable");
  EXPECT_EQ(spec("gemini_local").at("message"),
            "gemini_local: 未检测到本机 gemini CLI；请在 Agents 设置中安装后重新检测。");
  EXPECT_EQ(spec("pi_local").at("source"), "missing");
  // Finding the program is not enough: opencode has a stub but no launch contract, so it stays at
  // detected, where claude_local above reaches launchable.
  const bj::value opencode = spec("opencode_local");
  EXPECT_EQ(opencode.at("status"), "detected");
  EXPECT_EQ(opencode.at("message"),
            "opencode 已检测到，但 Nuvra 还没有 opencode_local 的 ACP launch contract。");
  // hermes is started directly, without npx; the ACP tests rely on this when they replace its
  // stub.
  EXPECT_EQ(spec("hermes_local").at("command"), "hermes");
  EXPECT_EQ(spec("hermes_local").at("source"), "system");
  // Source ids are not program names: codex_local is known, codex is not, although a program of
  // that name is on PATH. The message holds the id twice, once as its prefix and once in the text.
  EXPECT_EQ(spec("codex").at("message"), "codex: 未知 ACP source: codex");
  const bj::value gateway = ok("resolve_openclaw_acp_launch_spec", bj::object{});
  EXPECT_EQ(gateway.at("message"), "未检测到可用的 OpenClaw ACP 执行器。");
  EXPECT_EQ(gateway.at("available"), false);
}

// Follows one turn through the death of the desktop: the descriptor is read while the run is in
// progress, the program is killed without a chance to settle anything, and a new one has to find
// the run and end it as failed.
TEST_F(TurnRestoreIpcTest, TheDescriptorOfATurnSurvivesAKillAndReadsItsEnd) {
  start_desktop();
  thread("s1");
  // turn-1 sits only in the run's metadata, yet the descriptor is found by it below. After the
  // restart the same run is looked up with its run id, r1, in the turnId field, so both kinds of
  // id must lead to it.
  run("r1", "s1", bj::object{{"nuvra", bj::object{{"turnId", "turn-1"}}}});
  // Run-truth events as the supervisor records them.
  {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    int seq = 0;
    for (const char* payload :
         {R"({"type":"permission.requested","permission":{"permissionId":"p1"}})",
          R"({"type":"permission.requested","permission":{"permissionId":"p2"}})",
          R"({"type":"permission.resolved","permission":{"permissionId":"p1"}})"}) {
      // The event type is taken from the payload itself, so the column and the JSON cannot
      // disagree: the first row gets permission.requested. That is why ?3 is bound once and used
      // twice.
      auto s = c->prepare(
          "INSERT INTO chat_run_events (id, run_id, sequence, event_type, payload_json, "
          "occurred_at) VALUES (?1, 'r1', ?2, json_extract(?3, '$.type'), ?3, "
          "'2026-11-01T10:00:00Z')");
      ASSERT_TRUE(s);
      ++seq;
      ASSERT_TRUE(s->bind_text(1, "e" + std::to_string(seq)));
      ASSERT_TRUE(s->bind_int64(2, seq));
      ASSERT_TRUE(s->bind_text(3, payload));
      ASSERT_TRUE(s->run());
    }
  }
  // The events all come back, but p1 was resolved after its request, so only p2 is still pending.
  const bj::value live =
      ok("get_chat_run_restore_descriptor", bj::object{{"threadId", "s1"}, {"turnId", "turn-1"}});
  EXPECT_EQ(live.at("run").at("state"), "in_progress");
  EXPECT_EQ(live.at("events").as_array().size(), 3u);
  ASSERT_EQ(live.at("pendingApprovals").as_array().size(), 1u);
  EXPECT_EQ(live.at("pendingApprovals").at(0).at("payloadJson").at("permission").at("permissionId"),
            "p2");
  // An unknown turn is answered with null; a blank thread id makes the request itself invalid and
  // is refused.
  EXPECT_EQ(
      ok("get_chat_run_restore_descriptor", bj::object{{"threadId", "s1"}, {"turnId", "none"}}),
      nullptr);
  EXPECT_EQ(
      refused("get_chat_run_restore_descriptor", bj::object{{"threadId", "  "}, {"turnId", "r1"}}),
      "chat restore threadId cannot be empty");

  ::kill(pid_, SIGKILL);
  // Also reaps the child: a death by signal reads as 128 + 9 = 137. After that pid_ no longer
  // names a process of this test, hence the -1 before the next start.
  ASSERT_EQ(nuvra::testing::wait_exit_code(pid_), 128 + SIGKILL);
  pid_ = -1;
  start_desktop();
  // The restarted program may answer commands before it has settled the run, so the descriptor is
  // asked for every 50 ms until the state changes. After 60 seconds the test gives up and prints
  // the program's log.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bj::value after;
  do {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << nuvra::testing::read_file(log_);
    std::this_thread::sleep_for(50ms);
    after = ok("get_chat_run_restore_descriptor", bj::object{{"threadId", "s1"}, {"turnId", "r1"}});
  } while (after.at("run").at("state") == "in_progress");
  EXPECT_EQ(after.at("run").at("state"), "error");
  EXPECT_EQ(after.at("executionState"), "failed");
  EXPECT_EQ(after.at("run").at("errorCode"), "chat_run_owner_exited");
}

// The first part captures files on both sides of the rules (inside, missing, too large, linked,
// outside) and then reads the manifest entries in the order of their capture. The second part
// captures from several connections at once, where an entry could get lost.
TEST_F(TurnRestoreIpcTest, CheckpointsOfARun) {
  const fs::path tree = temp_path() / "worktree";
  fs::create_directories(tree);
  std::ofstream(tree / "w.txt") << "w";
  // Four connections, for the parallel captures at the end; the captures before that use
  // connection 0.
  start_desktop(4);
  thread("s1");
  run("r1", "s1");
  // Symbolic links in the workspace path are resolved here, so link.txt below is the only link on
  // the way to a target.
  const fs::path root = fs::canonical(workspace());
  std::ofstream(root / "a.txt") << "before";
  // 10485760 is 10 * 1024 * 1024 bytes, and a file of exactly that size still gets a snapshot.
  // over.bin is one byte longer: its capture is accepted too, but the entry is marked as not
  // restorable.
  std::ofstream(root / "limit.bin") << std::string(10485760, 'x');
  std::ofstream(root / "over.bin") << std::string(10485761, 'x');
  fs::create_symlink(root / "a.txt", root / "link.txt");
  std::ofstream(temp_path() / "outside.txt") << "x";

  EXPECT_EQ(capture("r1", root / "a.txt"), "ok");
  std::ofstream(root / "a.txt") << "after";
  // The first capture of a path wins: a.txt keeps one entry with the snapshot "before", although
  // the file reads "after" by now. Replacing the snapshot would lose the content the file had
  // before the edit.
  EXPECT_EQ(capture("r1", root / "a.txt"), "ok");
  // A file that does not exist is a valid target. Its entry says existed = false, which records
  // that the path was empty at the time.
  EXPECT_EQ(capture("r1", root / "missing.txt"), "ok");
  EXPECT_EQ(capture("r1", root / "limit.bin"), "ok");
  EXPECT_EQ(capture("r1", root / "over.bin"), "ok");
  // Refused although the link's target, a.txt, lies inside the project.
  EXPECT_EQ(capture("r1", root / "link.txt"), "file_checkpoint_failed");
  EXPECT_EQ(capture("r1", temp_path() / "outside.txt"), "file_checkpoint_outside_project");
  // The code mode records a thread's worktree; the thread commands keep callers from setting it.
  ASSERT_EQ(
      scalar(fmt::format("UPDATE chat_threads SET metadata_json = json_object('codeWorktree', "
                         "json_object('path', '{}')) WHERE thread_id = 's1' RETURNING 1",
                         tree.string())),
      "1");
  // w.txt now lies below a known root, the thread's worktree, and its display path is relative to
  // that root.
  EXPECT_EQ(capture("r1", tree / "w.txt"), "ok");
  // A caller's upsert cannot move the roots: its codeWorktree is dropped, the stored one kept.
  const fs::path elsewhere = temp_path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "e.txt") << "e";
  ok("upsert_chat_thread",
     bj::object{{"input", bj::object{{"threadId", "s1"},
                                     {"sourceSessionKey", "s1"},
                                     {"source", "chat_v2"},
                                     {"title", "T s1"},
                                     {"pinned", false},
                                     {"status", "active"},
                                     {"metadataJson",
                                      bj::object{{"codeWorktree",
                                                  bj::object{{"path", elsewhere.string()}}}}}}}});
  EXPECT_EQ(capture("r1", elsewhere / "e.txt"), "file_checkpoint_outside_project");
  const bj::value m = manifest("r1");
  const bj::array& files = m.at("files").as_array();
  // Six captures were accepted, two of them for a.txt, which makes five entries: a.txt,
  // missing.txt, limit.bin, over.bin and w.txt. The three refused ones left none.
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0].at("displayPath"), "a.txt");
  EXPECT_EQ(nuvra::testing::read_file(checkpoint_dir("r1") /
                                      std::string(files[0].at("snapshot").as_string())),
            "before");
  EXPECT_EQ(files[1].at("existed"), false);
  EXPECT_TRUE(files[2].at("snapshot").is_string());
  EXPECT_EQ(files[3].at("restorable"), false);
  EXPECT_EQ(files[4].at("displayPath"), "w.txt");

  // Eight captures of one run from four connections working at once (a connection answers
  // one call at a time): every entry stays.
  run("r2", "s1");
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized after: a thread writes only its own elements,
  // so no lock is needed, and the results are read once the threads have been joined.
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    std::ofstream(root / ("c" + std::to_string(i))) << i;
  }
  for (int connection = 0; connection < 4; ++connection) {
    threads.emplace_back([&, connection] {
      // Steps of four share out the files: connection 0 takes c0 and c4, connection 3 takes c3 and
      // c7.
      for (int i = connection; i < 8; i += 4) {
        results[static_cast<std::size_t>(i)] =
            capture("r2", root / ("c" + std::to_string(i)), connection);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "ok");
  // The entries of a run share one manifest file. If two captures read it at the same time and
  // each wrote back its own version, one entry would vanish and fewer than eight would remain.
  EXPECT_EQ(manifest("r2").at("files").as_array().size(), 8u);
}

// What a run's manifest file may hold: other keys are ignored, a missing restoredAt is absent,
// the five-value array form reads; a bad version or a short array counts as no manifest. The
// next capture writes the whole record back, restoredAt last.
// The latest model input of a conversation, read back through the command: as it was recorded,
// with the run's calls still open after it; refused once the stored input no longer matches
// the digest of what was sent; none for a conversation that recorded nothing.
TEST_F(TurnRestoreIpcTest, TheLatestModelInputIsReadBackAgainstItsDigest) {
  start_desktop();
  thread("s1");
  thread("s2");
  run("r1", "s1");
  // The run exists but has recorded no input yet: the answer is null, not a refusal.
  EXPECT_TRUE(ok("chat_v2_latest_model_input", bj::object{{"sessionId", "s1"}}).is_null());

  const bj::value body = bj::parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    auto provenance = domain::chat_store::record_controlled_model_input(*c, "s1", "r1", body);
    ASSERT_TRUE(provenance) << provenance.error().text();
    // The digest is taken over the text json::write makes of the body. Reading the input back
    // depends on this match, as the altered digest at the end shows.
    const std::string digest = "sha256:" + sha256_hex_of_bytes(json::write(body));
    const bj::object payload{
        {"provenance", *provenance}, {"requestDigest", digest}, {"turnId", "t1"}};
    // The values are pasted into the SQL text, so none may contain a single quote. sequence also
    // fills the last digit of the seconds, which limits it to 0 through 9. RETURNING 1 shows that
    // the row went in.
    const auto insert = [&](std::string id, int sequence, std::string type, const bj::value& p) {
      ASSERT_EQ(storage::first_column_text(
                    *c, fmt::format("INSERT INTO chat_run_events (id, run_id, sequence, "
                                    "event_type, payload_json, occurred_at) VALUES ('{}', 'r1', "
                                    "{}, '{}', '{}', '2026-01-01T00:00:0{}Z') RETURNING 1",
                                    id, sequence, type, bj::serialize(p), sequence)),
                "1");
    };
    insert("in-1", 1, "model.input.recorded", payload);
    // Two calls follow the input and only c1 completes, so c2 is the one call still open.
    insert("call-1", 2, "model.tool_call", bj::object{{"toolCallId", "c1"}, {"toolId", "shell"}});
    insert("call-2", 3, "model.tool_call", bj::object{{"toolCallId", "c2"}, {"toolId", "web"}});
    insert("done-1", 4, "tool.completed", bj::object{{"toolCallId", "c1"}});
  }
  const bj::value latest = ok("chat_v2_latest_model_input", bj::object{{"sessionId", "s1"}});
  ASSERT_TRUE(latest.is_object()) << bj::serialize(latest);
  std::vector<std::string> keys;
  // bj::object keeps its keys in insertion order, so this checks the order of the answer's fields
  // as well as their names.
  for (const auto& m : latest.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"runId", "turnId", "body", "unfinishedCalls"}));
  EXPECT_EQ(latest.at("runId"), "r1");
  EXPECT_EQ(latest.at("turnId"), "t1");
  EXPECT_EQ(latest.at("body"), body);
  ASSERT_EQ(latest.at("unfinishedCalls").as_array().size(), 1u) << bj::serialize(latest);
  EXPECT_EQ(latest.at("unfinishedCalls").at(0).at("toolCallId"), "c2");
  EXPECT_TRUE(ok("chat_v2_latest_model_input", bj::object{{"sessionId", "s2"}}).is_null());

  // Changes only the recorded digest; the stored body stays as it was. The mismatch has to be
  // refused, because null would read as a conversation that never recorded an input.
  ASSERT_EQ(scalar("UPDATE chat_run_events SET payload_json = json_set(payload_json, "
                   "'$.requestDigest', 'sha256:00') WHERE id = 'in-1' RETURNING 1"),
            "1");
  EXPECT_EQ(refused("chat_v2_latest_model_input", bj::object{{"sessionId", "s1"}}),
            "model_input_journal_failed: controlled input unavailable");
}

// A run of the session that captured nothing has no checkpoint: null, and a restore that undoes
// nothing. A run that is not the session's, unknown or another session's, is no checkpoint to
// look for: both commands refuse it as the controlled input they cannot resolve.
TEST_F(TurnRestoreIpcTest, ARunWithoutACheckpointAndARunOfNoSuchSession) {
  start_desktop();
  thread("s1");
  thread("s2");
  run("r1", "s1");
  run("r2", "s2");
  EXPECT_TRUE(ok("chat_file_checkpoint_get", bj::object{{"sessionId", "s1"}, {"runId", "r1"}})
                  .is_null());
  // Compared as text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(bj::serialize(ok("chat_file_checkpoint_restore",
                             bj::object{{"sessionId", "s1"}, {"runId", "r1"}})),
            R"({"restored":[],"failed":[],"runs":[]})");
  // bf-no-run does not exist at all, while r2 exists in session s2. Both get the same text, so the
  // answer does not tell the caller which of the two it was.
  for (const char* command : {"chat_file_checkpoint_get", "chat_file_checkpoint_restore"}) {
    for (const char* other : {"bf-no-run", "r2"}) {
      EXPECT_EQ(refused(command, bj::object{{"sessionId", "s1"}, {"runId", other}}),
                "model_input_journal_failed: controlled input unavailable")
          << command << " " << other;
    }
  }
}

// Overwrites the manifest by hand and reads it back through chat_file_checkpoint_get, first with
// variants of the whole record, then with variants of a single entry, and ends with a real capture
// on top of a hand-written file. The desktop keeps running throughout, so each read must come from
// the file and not from memory.
TEST_F(TurnRestoreIpcTest, AManifestFileReadsOnlyInItsRecordForms) {
  start_desktop();
  thread("s1");
  run("r1", "s1");
  const fs::path root = fs::canonical(workspace());
  std::ofstream(root / "a.txt") << "a";
  std::ofstream(root / "b.txt") << "b";
  // The first capture creates the folder and the manifest; without it checkpoint_dir would return
  // an empty path.
  ASSERT_EQ(capture("r1", root / "a.txt"), "ok");
  const fs::path file = checkpoint_dir("r1") / "manifest.json";
  // An entry the desktop wrote itself, reused as the valid part of several cases, so that the
  // record around it decides whether they read.
  const bj::value first = manifest("r1").at("files").at(0);
  const std::string entry = bj::serialize(first);
  struct Case {
    std::string text;
    bool reads;
  };
  // The object form may leave restoredAt out, but the array form may not leave out a position:
  // five values read, four do not. The version must be a whole number in range; 4294967296 is
  // 2^32, one more than 32 unsigned bits hold. A missing files list and a repeated runId make the
  // record unreadable too.
  const std::vector<Case> cases = {
      {R"({"schemaVersion":2,"sessionId":"s1","runId":"r1","files":[)" + entry +
           R"(],"extra":{"x":[1]}})",
       true},
      {R"([2,"s1","r1",[)" + entry + "],null]", true},
      {R"([2,"s1","r1",[)" + entry + "]]", false},
      {R"({"schemaVersion":-1,"sessionId":"s1","runId":"r1","files":[]})", false},
      {R"({"schemaVersion":1.5,"sessionId":"s1","runId":"r1","files":[]})", false},
      {R"({"schemaVersion":4294967296,"sessionId":"s1","runId":"r1","files":[]})", false},
      {R"({"schemaVersion":1,"sessionId":"s1","runId":"r1"})", false},
      {R"({"schemaVersion":1,"sessionId":"s1","runId":"r1","files":[],"runId":"r1"})", false},
  };
  for (const Case& c : cases) {
    nuvra::testing::write_file(file, c.text);
    const bj::value got =
        ok("chat_file_checkpoint_get", bj::object{{"sessionId", "s1"}, {"runId", "r1"}});
    // An unreadable manifest is answered with null and no error, just as for a run that has no
    // checkpoint.
    if (c.reads) {
      EXPECT_EQ(got.at("schemaVersion"), 2) << c.text;
      EXPECT_EQ(got.at("files").at(0), first) << c.text;
      EXPECT_TRUE(got.at("restoredAt").is_null()) << c.text;
    } else {
      EXPECT_TRUE(got.is_null()) << c.text << " read as " << bj::serialize(got);
    }
  }
  // A file entry: a snapshot left out reads as none and answers null, an undeclared key is
  // skipped, the array form takes all five values; "existed" and "restorable" must be there.
  struct EntryCase {
    std::string entry;
    std::optional<std::string> answered;
  };
  // What the first three entries must come back as: whether the object or the array form was read,
  // the answer is the object form with its five keys and snapshot as null.
  const std::string none_kept =
      R"({"path":"/w/n","displayPath":"n","existed":false,"snapshot":null,"restorable":true})";
  const std::vector<EntryCase> entries = {
      {R"({"path":"/w/n","displayPath":"n","existed":false,"restorable":true})", none_kept},
      {R"({"path":"/w/n","displayPath":"n","existed":false,"restorable":true,"x":[{}]})",
       none_kept},
      {R"(["/w/n","n",false,null,true])", none_kept},
      {R"(["/w/n","n",false,null])", std::nullopt},
      {R"({"path":"/w/n","displayPath":"n","snapshot":null,"restorable":true})", std::nullopt},
      {R"({"path":"/w/n","displayPath":"n","existed":false,"snapshot":null})", std::nullopt},
  };
  for (const EntryCase& c : entries) {
    // The record around the entry is valid, so the entry alone decides; one that does not read
    // takes the whole manifest with it.
    nuvra::testing::write_file(
        file, R"({"schemaVersion":1,"sessionId":"s1","runId":"r1","files":[)" + c.entry + "]}");
    const bj::value got =
        ok("chat_file_checkpoint_get", bj::object{{"sessionId", "s1"}, {"runId", "r1"}});
    if (c.answered) {
      ASSERT_TRUE(got.is_object()) << c.entry;
      EXPECT_EQ(bj::serialize(got.at("files").at(0)), *c.answered) << c.entry;
    } else {
      EXPECT_TRUE(got.is_null()) << c.entry << " read as " << bj::serialize(got);
    }
  }
  // Back to the object form with an undeclared key: the capture keeps the version, drops the
  // key and writes restoredAt as null at the end.
  nuvra::testing::write_file(file, cases[0].text);
  // The file on disk lists a.txt under version 2. The capture of b.txt has to read that record,
  // add its own entry and write the result back, which gives two files and leaves the version at
  // 2.
  ASSERT_EQ(capture("r1", root / "b.txt"), "ok");
  const std::string written = nuvra::testing::read_file(file);
  EXPECT_EQ(written.find("extra"), std::string::npos) << written;
  const bj::object back = bj::parse(written).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : back) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "sessionId", "runId", "files",
                                            "restoredAt"}));
  EXPECT_EQ(back.at("schemaVersion"), 2);
  EXPECT_EQ(back.at("files").as_array().size(), 2u);
  EXPECT_TRUE(back.at("restoredAt").is_null());
  EXPECT_NE(written.find("\n  \"sessionId\""), std::string::npos) << "two-space indent";
}

// The code mode's file list of a repository: the root's ".git" is listed but not counted, and a
// limit of 0 counts as 1.
TEST_F(TurnRestoreIpcTest, AWorkspaceSnapshotCountsFilesOnly) {
  const fs::path repo = temp_path() / "repo";
  fs::create_directories(repo / ".git");
  std::ofstream(repo / "a.txt") << "a";
  std::ofstream(repo / "b.txt") << "b";
  start_desktop();
  // Returns the paths in the order they are listed, together with the flag that says whether the
  // limit cut the listing short.
  auto listed = [&](std::uint64_t limit) {
    const bj::value snapshot = ok(
        "code_mode_list_workspace_snapshot",
        bj::object{{"input", bj::object{{"workspaceRoot", repo.string()}, {"maxFiles", limit}}}});
    std::vector<std::string> paths;
    for (const bj::value& f : snapshot.at("files").as_array())
      paths.emplace_back(f.at("path").as_string());
    return std::pair{paths, snapshot.at("truncated").as_bool()};
  };
  using Listing = std::pair<std::vector<std::string>, bool>;
  // With one file allowed, a.txt uses up the limit, .git is listed without counting, and b.txt is
  // cut off, which sets truncated. At a limit of 2 both files fit exactly, so nothing is cut and
  // the flag stays false.
  EXPECT_EQ(listed(0), (Listing{{".git", "a.txt"}, true}));
  EXPECT_EQ(listed(1), (Listing{{".git", "a.txt"}, true}));
  EXPECT_EQ(listed(2), (Listing{{".git", "a.txt", "b.txt"}, false}));
}

// Registers a binding whose profile has two policy layers and checks the compiled profile through
// its digest, ref and policy ids. Then it appends an oversized message and reads from the database
// what became of its artifact part.
TEST_F(TurnRestoreIpcTest, AProfileIsCompiledIntoTheRunBindingAndCardsSurviveThePreview) {
  start_desktop();
  thread("s1");
  run("r1", "s1");
  const std::string path = (data_dir() / "worktrees" / "p" / "r1").string();
  const bj::value bound =
      ok("chat_register_run_workspace_binding",
         bj::parse(R"({"input":{"runId":"r1","projectId":"p","path":")" + path +
                   R"(","workspaceKind":"run_worktree","storageMode":"nuvra_managed",
        "cleanupPolicy":"review_before_delete","executionWorkspaceProfile":{"projectId":"p",
        "companyRoleId":"writer","workspaceKind":"run_worktree","storageMode":"nuvra_managed",
        "continuity":"run_durable","cleanupPolicy":"review_before_delete","policyLayers":[
        {"sourceRef":"role:writer","allowedCapabilityRefs":["fs.read","chat.turn"],
         "allowedCommandPolicyIds":["git.read"]},
        {"sourceRef":"project:p","allowedCapabilityRefs":["chat.turn","fs.read","net"],
         "allowedCommandPolicyIds":["git.read","npm"],"allowedEgressHosts":["API.example.com"],
         "redaction":"opaque_refs_only"}]}}})"));
  // The digest must come from this text byte for byte, so key order and the missing spaces count.
  // Capabilities and commands are what both layers allow, sorted: {fs.read, chat.turn} and
  // {chat.turn, fs.read, net} give chat.turn and fs.read, and npm drops out because only the
  // project names it. API.example.com drops out likewise, as the role layer lists no hosts. Fields
  // the request leaves out, such as contextVisibility, appear with a value.
  const std::string canonical =
      R"({"schemaVersion":1,"sourceRefs":["project:p","role:writer"],"projectId":"p",)"
      R"("companyRoleId":"writer","workspaceKind":"run_worktree","storageMode":"nuvra_managed",)"
      R"("continuity":"run_durable","allowedCapabilityRefs":["chat.turn","fs.read"],)"
      R"("allowedCommandPolicyIds":["git.read"],"allowedConnectionGrantRefs":[],)"
      R"("allowedEgressHosts":[],"contextVisibility":"project_and_role",)"
      R"("cleanupPolicy":"review_before_delete","redaction":"metadata_only",)"
      R"("redactionLevel":"opaque_refs_only"})";
  // The digest carries all 64 hex digits of the hash, the ref only the first 24.
  const std::string hex = sha256_hex_of_bytes(canonical);
  EXPECT_EQ(bound.at("executionWorkspaceProfileDigest").as_string(), "sha256:" + hex);
  EXPECT_EQ(bound.at("executionWorkspaceProfileRef").as_string(),
            "workspace_profile:sha256:" + hex.substr(0, 24));
  EXPECT_EQ(bound.at("executionWorkspacePolicyIds"), (bj::array{"git.read"}));

  // The 140000 characters of the text part make the message oversized; the card behind it is small
  // and must still be there as the second part.
  bj::array parts{bj::object{{"type", "text"}, {"text", std::string(140000, 'x')}},
                  bj::object{{"type", "artifact"},
                             {"status", "ready"},
                             {"artifact", bj::object{{"artifactId", "deck-1"},
                                                     {"title", "Plan"},
                                                     {"kind", "deck"},
                                                     {"secretPath", "/x"}}}}};
  ok("append_chat_message", message("a-r1", "assistant", "complete", parts, "r1"));
  const bj::value stored =
      bj::parse(scalar("SELECT parts_json FROM chat_messages WHERE message_id = 'a-r1'"));
  ASSERT_EQ(stored.as_array().size(), 2u);
  // The card is stored with fewer fields than were sent: secretPath is gone, and the summary that
  // was not sent is null. Parsed values are compared, so key order does not matter here.
  EXPECT_EQ(stored.at(1), bj::parse(R"({"artifact":{"artifactId":"deck-1","kind":"deck",)"
                                    R"("title":"Plan"},"status":"ready","summary":null,)"
                                    R"("type":"artifact"})"));
}

// The binding's manifest in a managed folder, rewritten by a later registration that keeps the
// compiled profile; refusals write no row.
TEST_F(TurnRestoreIpcTest, AManagedBindingWritesItsManifestAndKeepsItsProfile) {
  start_desktop();
  const fs::path folder = data_dir() / "worktrees" / "p" / "r9";
  // Builds the request as text: path and mode must need no JSON escaping, and profile is either
  // empty or begins with the comma that joins it to the field before.
  auto input = [&](std::string path, std::string mode, std::string profile) {
    return bj::parse(R"({"input":{"runId":"r9","projectId":"p","path":")" + path +
                     R"(","workspaceKind":"run_worktree","storageMode":")" + mode +
                     R"(","cleanupPolicy":"review_before_delete")" + profile + "}}");
  };
  const std::string profile =
      R"(,"executionWorkspaceProfile":{"projectId":"p","workspaceKind":"run_worktree",
      "storageMode":"nuvra_managed","continuity":"run_durable",
      "cleanupPolicy":"review_before_delete","policyLayers":[{"sourceRef":"role:writer",
      "allowedCommandPolicyIds":["git.read"]}]})";
  const bj::value first =
      ok("chat_register_run_workspace_binding", input(folder.string(), "nuvra_managed", profile));
  // Registers the same run again without a profile. createdAt stays as it was, and the profile's
  // ref, digest and policy ids are carried over instead of being cleared.
  const bj::value again =
      ok("chat_register_run_workspace_binding", input(folder.string(), "nuvra_managed", ""));
  EXPECT_EQ(again.at("createdAt"), first.at("createdAt"));
  for (const char* key : {"executionWorkspaceProfileRef", "executionWorkspaceProfileDigest",
                          "executionWorkspacePolicyIds"}) {
    EXPECT_EQ(again.at(key), first.at(key)) << key;
  }
  const std::string text = nuvra::testing::read_file(folder / "workspace.binding.json");
  // The prefix ends where the value of generatedAt begins, because that value changes from one
  // test run to the next. It also fixes the two-space indent and the order of the first keys.
  EXPECT_TRUE(
      text.starts_with("{\n  \"schemaVersion\": 1,\n  \"canonicalSource\": "
                       "\"run_workspace_bindings\",\n  \"generatedAt\": \""))
      << text;
  // The second registration rewrote the manifest, so its binding must equal that answer in full,
  // and so must the binding read back by command.
  EXPECT_EQ(bj::parse(text).at("binding"), again);
  EXPECT_EQ(ok("chat_get_run_workspace_binding", bj::object{{"runId", "r9"}}), again);

  const std::string outside =
      "Nuvra-managed run workspace path must stay under ~/.Nuvra/worktrees or "
      "~/Nuvra/Projects/<project>/Code";
  // One case per rule: a relative path, an absolute one outside the managed folders, and one that
  // contains "..". The last is user_owned, which shows that the rule on ".." holds outside managed
  // storage too. The / of fs::path joins without normalizing, so the dots do reach the desktop.
  const struct {
    std::string path;
    std::string mode;
    std::string error;
  } cases[] = {
      {"worktrees/p/r10", "nuvra_managed", "Nuvra-managed run workspace path must be absolute"},
      {(temp_path() / "elsewhere").string(), "nuvra_managed", outside},
      {(data_dir() / "worktrees" / ".." / "x").string(), "user_owned",
       "run workspace path must not contain '..'"},
  };
  for (const auto& c : cases) {
    // input names r9, which is bound already. The refused requests use r10 instead, so the null at
    // the end shows that none of them left a row.
    bj::value args = input(c.path, c.mode, "");
    args.at("input").as_object()["runId"] = "r10";
    EXPECT_EQ(refused("chat_register_run_workspace_binding", args), c.error) << c.path;
  }
  EXPECT_EQ(ok("chat_get_run_workspace_binding", bj::object{{"runId", "r10"}}), nullptr);
}

TEST_F(TurnRestoreIpcTest, ForeignHostCommandsGiveOnlyTheirTwoAnswers) {
  start_desktop();
  const bj::value input{{"input", bj::object{{"pluginId", "codex.apps"},
                                             {"capabilityId", "codex.catalog"},
                                             {"endpointSelection", "default_managed_session"}}}};
  // The same input is refused with different texts: connect objects to the identity, restore to a
  // session that is not there, as disconnect does below.
  EXPECT_EQ(refused("foreign_host_session_connect", input), "foreign host identity does not match");
  EXPECT_EQ(refused("foreign_host_session_restore", input), "foreign host session is unavailable");
  // A request that names no plugin or no capability is refused before any route is looked at.
  for (const auto& [plugin, capability] :
       {std::pair{"", "codex.catalog"}, std::pair{"codex.apps", ""}}) {
    // Each round changes a copy, so input stays complete and one field is blank at a time.
    bj::value empty = input;
    empty.at("input").as_object()["pluginId"] = plugin;
    empty.at("input").as_object()["capabilityId"] = capability;
    EXPECT_EQ(refused("foreign_host_session_connect", empty),
              "foreign host identity does not match")
        << plugin << "/" << capability;
  }
  EXPECT_EQ(refused("foreign_host_session_disconnect", bj::object{}),
            "foreign host session is unavailable");
  // A retired command still answers with a notice for the user, which says where role tasks and
  // scheduled tasks run now, and it does not complain about the argument.
  EXPECT_EQ(refused("adapter_status", bj::object{{"x", 1}}),
            "这个命令已停用：角色任务现在在对话里运行，定时任务由助理执行。");
}

// Watches the file from outside in three steps: it appears after the start, its timestamp moves
// on, and it returns after its whole folder was deleted under the running program.
TEST_F(TurnRestoreIpcTest, TheStatusFileIsRewrittenAndItsFolderComesBack) {
  const auto started = std::chrono::steady_clock::now();
  start_desktop();
  const fs::path file = data_dir() / "observability" / "desktop-runtime-status.json";
  // Gives no value until the file exists. bj::parse throws on incomplete text, so a status file
  // caught half-written would fail the test.
  auto observed_at = [&]() -> std::optional<std::int64_t> {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    auto v = bj::parse(nuvra::testing::read_file(file));
    return v.at("observedAtMs").to_number<std::int64_t>();
  };
  // started was taken before start_desktop, so the 30 seconds include the program's start-up.
  while (!observed_at()) {
    ASSERT_LT(std::chrono::steady_clock::now() - started, 30s) << nuvra::testing::read_file(log_);
    std::this_thread::sleep_for(100ms);
  }
  const bj::value first = bj::parse(nuvra::testing::read_file(file));
  EXPECT_EQ(first.at("pid").to_number<std::int64_t>(), pid_);
  EXPECT_EQ(first.at("dataDir").as_string(), data_dir().string());
  EXPECT_EQ(first.at("executable").as_string(), fs::canonical(NUVRA_DESKTOP_PROGRAM).string());
  // rfind with position 0 looks only at the beginning, so this demands that schemaVersion and
  // desktopVersion are the first two keys.
  EXPECT_EQ(nuvra::testing::read_file(file).rfind(R"({"schemaVersion":1,"desktopVersion":)", 0),
            0u);
  // Over 12 seconds it is written at least twice more.
  std::set<std::int64_t> seen{*observed_at()};
  const auto window = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - window < 12s) {
    if (auto at = observed_at()) seen.insert(*at);
    std::this_thread::sleep_for(200ms);
  }
  // At one write every 5 seconds a window of 12 seconds holds at least two, and the first value
  // makes three. The set drops repeated readings, so only distinct timestamps count.
  EXPECT_GE(seen.size(), 3u);
  // Deletes the folder and not just the file, so the program has to create it again before it can
  // write.
  fs::remove_all(data_dir() / "observability");
  const auto removed = std::chrono::steady_clock::now();
  while (!observed_at()) {
    ASSERT_LT(std::chrono::steady_clock::now() - removed, 30s);
    std::this_thread::sleep_for(100ms);
  }
}

// An ACP child starts only in a folder the system knows: the temporary folder itself, the
// Projects folder or a run's bound workspace (also deep below it). It sees its session's skill
// projection as environment variables, and nothing of a session that has none.
TEST_F(TurnRestoreIpcTest, AnAcpChildRunsInABoundWorkspaceWithItsSessionsSkills) {
  {
    // The stub is replaced before the desktop starts, and the block closes the stream, so the
    // script is complete when it is run. It prints its environment first and its folder last;
    // output_of relies on that order.
    std::ofstream script(bin_ / "hermes");
    script << "#!/bin/sh\nenv\necho \"cwd=$(pwd)\"\n";
  }
  fs::permissions(bin_ / "hermes", fs::perms::owner_all);
  const fs::path bound = temp_path() / "bound";
  fs::create_directories(bound / "a" / "b");
  fs::create_directories(temp_path() / "elsewhere");
  nuvra::testing::write_file(temp_path() / "note.txt", "x");
  start_desktop();
  // Binds only the folder itself; a/b below it gets no binding of its own.
  ok("chat_register_run_workspace_binding",
     bj::object{{"input", bj::object{{"runId", "r-acp"},
                                     {"path", bound.string()},
                                     {"workspaceKind", "external_reference"},
                                     {"storageMode", "user_owned"},
                                     {"cleanupPolicy", "user_owned_do_not_delete"}}}});
  // Prepared for the session key sess-1. The returned root is what the child's variables must
  // point to.
  const bj::value projection = ok("prepare_agent_skill_projection",
                                  bj::object{{"source", "hermes_local"}, {"sessionKey", "sess-1"}});
  const std::string root(projection.at("projectionRoot").as_string());

  int next = 0;
  // Returns the raw answer and asserts nothing, since the refusals go through here too. Each call
  // makes a new process id that ends in a twelve-digit counter, 000000000001 first, so the events
  // of different children can be told apart. cwd and sessionKey are left out of the request when
  // absent.
  auto spawn = [&](std::optional<std::string> cwd, std::optional<std::string> session) {
    bj::object in{{"processId", fmt::format("6f1c2a3b-4d5e-4f60-8a7b-{:012d}", ++next)},
                  {"sourceId", "hermes_local"}};
    if (cwd) in["cwd"] = *cwd;
    if (session) in["sessionKey"] = *session;
    auto answer = call(0, "acp_process_spawn", bj::object{{"input", in}});
    return std::pair{std::string(in.at("processId").as_string()), answer};
  };
  // Everything the child printed, once it has closed.
  auto output_of = [&](const std::string& id) {
    std::string out;
    std::size_t cursor = 0;
    bool closed = false;
    // The cursor starts at 0, so events that came in before this call are read as well. The close
    // event may overtake the last output, so closed alone does not end the loop: it goes on until
    // the final line with cwd= is there too, or until no further event comes.
    while (auto line = channel().next_from(cursor, [&](const bj::object& o) {
      const bj::value* event = o.if_contains("event");
      return event && (*event == "nuvra-acp-process-output" || *event == "nuvra-acp-process-close");
    })) {
      // The payload may be JSON text or a value already parsed; both end up in p.
      const bj::value& raw = line->at("payload");
      const bj::value p = raw.is_string() ? bj::parse(raw.as_string()) : raw;
      // Children share the channel, so events of another process id are passed over.
      if (p.at("processId") != bj::value(id)) continue;
      if (line->at("event") == "nuvra-acp-process-close") closed = true;
      if (p.as_object().contains("data")) out += std::string(p.at("data").as_string());
      if (closed && out.find("cwd=") != std::string::npos) break;
    }
    return out;
  };

  // elsewhere is a real folder that belongs to no binding; note.txt exists but is a file. Each
  // gets its own message.
  const struct {
    fs::path cwd;
    std::string error;
  } refusals[] = {
      {temp_path() / "elsewhere", "ACP workspace 未绑定到 Nuvra project/run"},
      {temp_path() / "note.txt", "ACP workspace 必须是目录"},
  };
  for (const auto& r : refusals) {
    auto [id, answer] = spawn(r.cwd.string(), std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("error"), bj::value(r.error)) << r.cwd;
  }
  // A path that does not exist gets a third message, of which only the fixed beginning is
  // compared.
  auto [missing_id, missing] = spawn((temp_path() / "gone").string(), std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(std::string(missing->at("error").as_string()).starts_with("ACP workspace 不可访问: "))
      << bj::serialize(*missing);

  // Two levels below the bound folder still counts as inside it. The session key is trimmed: "
  // sess-1 " has to find the projection prepared for sess-1.
  auto [id, answer] = spawn((bound / "a" / "b").string(), " sess-1 ");
  ASSERT_TRUE(answer && answer->at("ok").as_bool()) << bj::serialize(*answer);
  const std::string out = output_of(id);
  EXPECT_NE(out.find("cwd=" + fs::canonical(bound / "a" / "b").string() + "\n"), std::string::npos)
      << out;
  // Each line is looked for with its line end, so a longer value that merely begins the same does
  // not pass.
  for (const std::string& line :
       {"NUVRA_SKILL_PROJECTION_ROOT=" + root, "NUVRA_SKILLS_DIR=" + root + "/skills",
        "NUVRA_SESSION_SKILLS_DIR=" + root + "/skills",
        "NUVRA_SKILL_PROJECTION_MANIFEST=" + root + "/manifest.json"}) {
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("NUVRA_TOOL"), std::string::npos) << out;

  // Without a cwd the child runs in the temporary folder. This session key is sent but has no
  // projection, so no NUVRA_SKILL variable may appear, not even with an empty value.
  auto [bare_id, bare] = spawn(std::nullopt, "sess-without-projection");
  ASSERT_TRUE(bare && bare->at("ok").as_bool()) << bj::serialize(*bare);
  const std::string bare_out = output_of(bare_id);
  EXPECT_NE(bare_out.find("cwd=" + fs::canonical(fs::temp_directory_path()).string() + "\n"),
            std::string::npos)
      << bare_out;
  EXPECT_EQ(bare_out.find("NUVRA_SKILL"), std::string::npos) << bare_out;
}

// Converts to the unsigned type process_alive takes. Pass only positive ids: a negative one would
// turn into a large number.
bool pid_alive(pid_t pid) { return platform::process_alive(static_cast<std::uint32_t>(pid)); }

// The desktop's exit ends the ACP agents it started, with what they started in turn: no agent
// outlives the program.
TEST_F(TurnRestoreIpcTest, NoAcpChildOutlivesTheDesktopsExit) {
  const fs::path recorded = temp_path() / "grandchild.pid";
  {
    // The agent starts a child in the background, writes down its pid ($!) and then replaces
    // itself through exec. exec keeps the pid, so the one the desktop reports stays that of the
    // agent. Both processes would run for 300 seconds if nothing ended them.
    std::ofstream script(bin_ / "hermes");
    script << "#!/bin/sh\nsleep 300 &\necho $! > '" << recorded.string() << "'\nexec sleep 300\n";
  }
  fs::permissions(bin_ / "hermes", fs::perms::owner_all);
  start_desktop();
  const bj::value spawned =
      ok("acp_process_spawn",
         bj::object{{"input", bj::object{{"processId", "6f1c2a3b-4d5e-4f60-8a7b-00000000e417"},
                                         {"sourceId", "hermes_local"}}}});
  ASSERT_TRUE(spawned.is_object()) << bj::serialize(spawned);
  const auto agent = static_cast<pid_t>(spawned.at("pid").to_number<std::int64_t>());
  pid_t grandchild = 0;
  // The file may not exist yet or may still be empty; either makes the read fail, and the wait
  // goes on.
  ASSERT_TRUE(nuvra::testing::eventually([&] {
    std::ifstream in(recorded);
    return static_cast<bool>(in >> grandchild) && grandchild > 0;
  }));
  // The agent must be seen running first, or its absence later would prove nothing.
  ASSERT_TRUE(pid_alive(agent));

  // A regular exit with status 0, unlike the SIGKILL of the descriptor test: the program gets up
  // to 20 seconds to end its children and itself.
  EXPECT_EQ(nuvra::testing::stop_program(pid_, 20s), 0);
  pid_ = -1;
  // Both results are taken before the clean-up below, which would otherwise make a survivor look
  // as if the desktop had ended it. A child may still be on its way out when the desktop is gone,
  // hence the wait.
  const bool agent_gone = nuvra::testing::eventually([&] { return !pid_alive(agent); });
  const bool grandchild_gone = nuvra::testing::eventually([&] { return !pid_alive(grandchild); });
  // Keeps a failed run from leaving the 300-second sleepers behind.
  for (pid_t left : {agent, grandchild}) {
    if (pid_alive(left)) ::kill(left, SIGKILL);
  }
  EXPECT_TRUE(agent_gone) << "the ACP agent outlived the desktop";
  EXPECT_TRUE(grandchild_gone) << "what the ACP agent started outlived the desktop";
}

}  // namespace
}  // namespace nuvra
