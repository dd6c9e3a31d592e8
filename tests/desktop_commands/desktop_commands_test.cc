// Desktop commands through the desktop's outside test channel: single-use send tokens raced
// from several connections, captures, page embeds inside and outside the project, office
// previews, the storage budget, runtime component health, the payload manifest, core tool
// probes, the permission pane, a relaunch that comes back on the same socket, run dossiers
// (whole after a kill, each artifact in its own folder), the durable ledger's counts and run
// view, the local data reset with its refusals and the storage governance pass.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_office/ooxml_package.h"
#include "domain/execution_ledger/execution_runs.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/ipc_channel.h"
#include "testing/time_scale.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Launches the real desktop program as a child process, sends it commands over its socket and
// checks the JSON answers together with the files and database rows they leave. A test usually
// prepares its environment, folders or rows first, then calls start_desktop() and goes through
// ok() for calls that must succeed and refused() for the error text of calls that must not. The
// environment and program_ have to be set before the start, because the child takes them over at
// launch. Tests that kill or relaunch the program send through channel() without waiting for an
// answer. Database rows are written and counted from the test's own process, beside the running
// program.
class DesktopCommandsTest : public testing::DesktopChannelTest {
 protected:
  DesktopCommandsTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // Needs a started desktop. It leaves exactly one thread, "s1", and one run, "r1", which the page
  // embed test addresses by id and the data reset test counts.
  void thread_with_run() {
    ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", "s1"},
                                                             {"sourceSessionKey", "s1"},
                                                             {"source", "chat_v2"},
                                                             {"title", "T"},
                                                             {"pinned", false},
                                                             {"status", "active"}}}});
    // The run names its thread by id, so the thread is upserted first.
    ok("start_chat_run", bj::object{{"input", bj::object{{"runId", "r1"},
                                                         {"threadId", "s1"},
                                                         {"assistantMessageId", "a-r1"},
                                                         {"source", "chat_v2"},
                                                         {"runtimeFamily", "nuvra"},
                                                         {"runtimeBackend", "local"},
                                                         {"state", "in_progress"}}}});
  }
  // SIGKILL cannot be caught, so the program gets no chance to finish or tidy up a half-done
  // write, which is what the kill tests need. Waiting for the exit reaps the child, so that a
  // following start_desktop() never runs beside the old process.
  void stop_desktop() {
    // kill() with -1 would signal every process the user may signal, so a pid that is not positive
    // must not reach it.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)testing::wait_exit_code(pid_);
      // Marks the child as gone, which makes a second call do nothing.
      pid_ = -1;
    }
  }
  // Holds one file per unused send token, named after the token, so an empty folder means that no
  // token is left to redeem.
  fs::path sends() const { return data_dir() / "state" / "runtime" / "work-bar-sends"; }
  // A project "p1" whose workspace is the folder "proj" of the test folder.
  fs::path add_project() {
    // Registered in the test's own process before it opens the database, since the insert below
    // needs the projects table. The tests call this before start_desktop(), so the program finds
    // the project already there.
    EXPECT_TRUE(wiring::register_all_app_migrations());
    // The stored workspace root is the real path with links resolved, so it still matches where
    // the temporary folder is itself reached through a link.
    const fs::path root = fs::canonical(temp_path()) / "proj";
    fs::create_directories(root);
    {
      // The inner block ends this connection's use before close_idle_connections() runs, so
      // nothing of the test process holds the database when the program starts.
      auto c = storage::open_app_database();
      EXPECT_TRUE(c) << c.error().text();
      // The row points at a tenant, a company and a user that are not created here. SQLite keeps
      // this setting per connection, so the program's own connections are not affected.
      EXPECT_TRUE(c->exec("PRAGMA foreign_keys = OFF"));
      EXPECT_TRUE(c->exec(
          "INSERT INTO projects (id, tenant_id, company_id, slug, name, status, created_by, "
          "updated_by, created_at, updated_at, workspace_root) VALUES ('p1', 't', 'c', 'p1', 'P', "
          "'active', 'u', 'u', 'x', 'x', '" +
          root.string() + "')"));
    }
    storage::close_idle_connections();
    return root;
  }
};

TEST_F(DesktopCommandsTest, ASendTokenIsRedeemedOnceAcrossConnections) {
  // Sixteen connections, so that each racing thread below has a channel of its own, 0 to 15.
  start_desktop(16);
  // The text is prepared with spaces around it and claimed below as "reply now"; the claim still
  // wins, so surrounding blanks do not count in the comparison.
  const bj::value prepared =
      ok("quick_entry_prepare_send", bj::object{{"input", bj::object{{"text", " reply now "}}}});
  const std::string token(prepared.at("sendToken").as_string());
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(fs::exists(sends() / (token + ".json")));

  // Both counters are raised from sixteen threads at once, so they have to be atomic.
  std::atomic<int> wins = 0;
  std::atomic<int> answers = 0;
  std::vector<std::thread> racers;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The rest may be captured by reference, since the threads are joined before those variables
    // go away.
    racers.emplace_back([&, i] {
      // Call ids run from 1000 to 1015, so no two racers share one.
      auto answer = channel(i).call(
          1000 + i, "main", "quick_entry_claim_send",
          bj::object{{"input", bj::object{{"sendToken", token}, {"text", "reply now"}}}});
      // A connection without an answer is left out of the count, and the check for 16 answers then
      // fails in the main thread.
      if (!answer) return;
      ++answers;
      // A losing claim is still a regular answer, only its value is not true; this separates "one
      // winner" from "some calls got lost".
      if (answer->at("value") == bj::value(true)) ++wins;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(answers.load(), 16);
  EXPECT_EQ(wins.load(), 1);
  // Redeeming a token deletes its file.
  EXPECT_TRUE(fs::is_empty(sends()));

  const bj::value other =
      ok("quick_entry_prepare_send", bj::object{{"input", bj::object{{"text", "a"}}}});
  // The input is given here as an array instead of an object: its members are taken by position,
  // first the token, then the text. The token was prepared for "a" and is claimed with "b", so the
  // answer is false rather than an error.
  EXPECT_EQ(
      ok("quick_entry_claim_send", bj::object{{"input", bj::array{other.at("sendToken"), "b"}}}),
      bj::value(false));
  EXPECT_TRUE(fs::is_empty(sends())) << "a wrong text uses the token up";

  const bj::value captured = ok(
      "quick_entry_capture_context",
      bj::object{{"input", bj::object{{"sourceKind", "link"}, {"url", "https://example.test/a"}}}});
  EXPECT_EQ(captured.at("message"), "captured_to_project_artifact");
  // The inline result and the artifact record have to speak of the same artifact.
  EXPECT_EQ(captured.at("inlineResult").at("artifactId"), captured.at("artifact").at("artifactId"));

  fs::create_directories(data_dir() / "state" / "operations");
  // The mode file is written while the program is running and the very next call obeys it, so the
  // mode must be looked up per call and not only at launch.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused("quick_entry_prepare_send", bj::object{{"input", bj::object{{"text", "x"}}}}),
            "当前处于只读模式，已阻止写操作: quick_entry.prepare_send");
  EXPECT_EQ(refused("quick_entry_capture_context",
                    bj::object{{"input", bj::object{{"sourceKind", "browser_page"}}}}),
            "当前处于只读模式，已阻止写操作: quick_entry.capture_context");
  // A refused prepare must stop before it writes its token file.
  EXPECT_TRUE(fs::is_empty(sends()));
}

// A data directory that cannot be made is named in one sentence, once in the log before the
// failures it causes, and before the system's own text in every refused call the window makes.
TEST_F(DesktopCommandsTest, ADataDirectoryThatCannotBeMadeIsNamedBeforeWhatFails) {
  // A plain file as the parent makes creating the folder fail for every user, even root, which a
  // folder with tight permissions would not.
  const fs::path blocker = temp_path() / "a-file";
  testing::write_file(blocker, "not a folder");
  const fs::path dir = blocker / "data";
  env_.set("NUVRA_DATA_DIR", dir.string());
  // The program must still come up and open its socket without a data directory; otherwise there
  // would be nobody to give the refusal below.
  start_desktop();
  const std::string sentence = "The data directory " + dir.string() +
                               " cannot be made: " + blocker.string() + " is a file, not a folder.";
  const std::string error = refused("get_ai_config", bj::object{});
  // This has to stop the test when it fails: it makes sure that something follows the sentence and
  // its blank, which the comparison of the leading part relies on.
  ASSERT_GT(error.size(), sentence.size() + 1) << error;
  EXPECT_EQ(error.substr(0, sentence.size() + 1), sentence + " ") << error;
  EXPECT_NE(error.find("Not a directory"), std::string::npos) << "the system's own text follows";
  const std::string log = testing::read_file(log_);
  const auto said = log.find(sentence);
  ASSERT_NE(said, std::string::npos) << log;
  // The search goes on one character after the first hit, so it only finds a second mention.
  EXPECT_EQ(log.find(sentence, said + 1), std::string::npos) << "said more than once";
  EXPECT_LT(said, log.find("fresh-install layout initialization failed")) << log;
  // The failed start must not have replaced the blocking file by a folder.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(DesktopCommandsTest, PageEmbedsStayInsideTheProject) {
  start_desktop();
  // The run is started without a project id, and its relative paths are then looked up in the
  // default workspace.
  thread_with_run();
  // canonical() throws for a path that does not exist, so the program must have made the default
  // workspace by now.
  const fs::path root = fs::canonical(work_root() / "Projects" / "default-workspace");
  fs::create_directories(root / "img");
  // The eight signature bytes of a PNG and the four letters of "rest" give the length of 12.
  const std::string png("\x89PNG\r\n\x1a\nrest", 12);
  testing::write_file(root / "img" / "a.png", png);
  testing::write_file(temp_path() / "secret.png", png);
  // The link lies inside the project but its target does not, so a check of the path's text alone
  // would let it through.
  fs::create_symlink(temp_path() / "secret.png", root / "img" / "out.png");
  // Each path is answered by its own item in the order asked, and a path that fails does not spoil
  // the others: the first comes back with data, the other three with an error each.
  const bj::value items =
      ok("page_embed_files",
         bj::object{{"input", bj::object{{"sessionId", "s1"},
                                         {"runId", "r1"},
                                         {"paths", bj::array{"././img/a.png", "img/out.png", "img",
                                                             "img/none.png"}}}}});
  ASSERT_EQ(items.as_array().size(), 4u) << items;
  // The path comes back as it was asked for, "././" included, so a caller can match the item to
  // its request.
  EXPECT_EQ(items.at(0).at("path"), "././img/a.png");
  EXPECT_EQ(items.at(0).at("data"), bj::value("data:image/png;base64," + base64_encode(png)));
  EXPECT_EQ(items.at(1).at("error"), "page_embed_outside_project");
  EXPECT_EQ(items.at(2).at("error"), "page_embed_not_a_file");
  EXPECT_EQ(items.at(3).at("error"), "page_embed_missing");
  // A run that is not known gives no project to look in, so the whole call is refused instead of
  // each path.
  EXPECT_EQ(refused("page_embed_files",
                    bj::object{{"input", bj::object{{"sessionId", "s1"},
                                                    {"runId", "other"},
                                                    {"paths", bj::array{"img/a.png"}}}}}),
            "page_embed_no_project");
}

TEST_F(DesktopCommandsTest, OfficePreviewsAndSmallReads) {
  start_desktop();
  domain::chat_office::OoxmlPackage package("TEST");
  // The text has two blanks between its words and the expected preview one, so runs of white space
  // are joined into a single blank.
  ASSERT_TRUE(package.add("word/document.xml",
                          "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>Quarterly  plan"
                          "</w:t></w:r></w:p></w:body></w:document>"));
  auto docx = package.finish();
  ASSERT_TRUE(docx);
  const bj::value preview =
      ok("extract_office_preview",
         bj::object{{"name", "plan.docx"}, {"dataBase64", base64_encode(*docx)}});
  EXPECT_EQ(preview.at("kind"), "word");
  EXPECT_EQ(preview.at("preview"), "Quarterly plan");
  // The same valid document is refused under another name: the file type is decided by the name's
  // ending and not by the bytes.
  EXPECT_EQ(refused("extract_office_preview",
                    bj::object{{"name", "a.png"}, {"dataBase64", base64_encode(*docx)}}),
            "Unsupported Office file type: a.png");

  // Sheets are the "sheet" elements in order, their name and relationship attributes read in any
  // letter case; a "Sheet" element is none, and a sheet without a name is called "Sheet".
  domain::chat_office::OoxmlPackage book("TEST");
  // "Plan" is found through NAME and r:ID, the capital "Sheet" is passed over, and x:sheet counts
  // because its prefix is ignored. That makes two sheets, the second with the fallback name.
  ASSERT_TRUE(
      book.add("xl/workbook.xml",
               "<workbook xmlns:r=\"r\"><sheets><sheet NAME=\"Plan\" r:ID=\"rId1\"/>"
               "<Sheet name=\"Ignored\" r:id=\"rId1\"/><x:sheet xmlns:x=\"x\" r:id=\"rId2\"/>"
               "</sheets></workbook>"));
  // Each sheet leads to its part through a relationship: rId1 names worksheets/sheet1.xml, which
  // is taken relative to "xl/".
  ASSERT_TRUE(
      book.add("xl/_rels/workbook.xml.rels",
               "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
               "<Relationship Id=\"rId2\" Target=\"worksheets/sheet2.xml\"/></Relationships>"));
  ASSERT_TRUE(book.add("xl/worksheets/sheet1.xml", "<worksheet><sheetData/></worksheet>"));
  ASSERT_TRUE(book.add("xl/worksheets/sheet2.xml", "<worksheet><sheetData/></worksheet>"));
  auto xlsx = book.finish();
  ASSERT_TRUE(xlsx);
  const bj::value sheets =
      ok("extract_office_preview",
         bj::object{{"name", "plan.xlsx"}, {"dataBase64", base64_encode(*xlsx)}});
  EXPECT_EQ(sheets.at("kind"), "workbook") << sheets;
  EXPECT_EQ(sheets.at("workbook").at("sheetNames"), (bj::array{"Plan", "Sheet"}));
  EXPECT_EQ(sheets.at("workbook").at("sheets").as_array().size(), 2u);

  // A storage area's size is what the files in its folder hold: a file standing where the
  // folder should be holds none, and a link inside the folder adds nothing.
  fs::remove_all(data_dir() / "archives");
  // If the size of this plain file were counted, "archives" would show 4096 bytes instead of 0.
  testing::write_file(data_dir() / "archives", std::string(4096, 'a'));
  testing::write_file(temp_path() / "elsewhere" / "big.bin", std::string(8192, 'b'));
  testing::write_file(data_dir() / "backups" / "kept.bin", std::string(100, 'k'));
  // Following the link would make the area 100 + 8192 = 8292 bytes instead of 100.
  fs::create_symlink(temp_path() / "elsewhere" / "big.bin", data_dir() / "backups" / "link");
  // Setting the budget answers the full report with the size of each area, so this one call serves
  // both the budget and the size checks.
  const bj::value report =
      ok("storage_governance_set_budget", bj::object{{"preference", "20_gib"}});
  EXPECT_EQ(report.at("budget").at("preference"), "20_gib");
  std::map<std::string, std::uint64_t> area_bytes;
  for (const bj::value& area : report.at("classes").as_array()) {
    // to_number() converts between JSON's integer kinds. The parser stores a small non-negative
    // number as signed, and asking for the unsigned kind directly would throw.
    area_bytes[std::string(area.at("id").as_string())] =
        area.at("bytes").to_number<std::uint64_t>();
  }
  EXPECT_EQ(area_bytes["archives"], 0u) << bj::serialize(report.at("classes"));
  EXPECT_EQ(area_bytes["backups"], 100u) << bj::serialize(report.at("classes"));
  // Puts a real folder back in place of the plain file before the test goes on.
  fs::remove(data_dir() / "archives");
  fs::create_directories(data_dir() / "archives");
  // The choice must reach the disk and not only the answer.
  EXPECT_NE(testing::read_file(data_dir() / "state" / "storage-policy.json").find("20_gib"),
            std::string::npos);

  const bj::value health = ok("get_runtime_component_health", bj::object{});
  EXPECT_TRUE(health.at("plugins").is_array());
  EXPECT_TRUE(health.at("skills").is_array());
  EXPECT_TRUE(ok("get_runtime_payload_manifest", bj::object{}).is_null());

  // The probe runs the machine's git, so the test needs one installed.
  const bj::value git = ok("core_tool_execute",
                           bj::object{{"input", bj::object{{"toolId", "nuvra.core.git.version"}}}});
  EXPECT_EQ(git.at("status"), "completed");
  // A tool id has to be one of the known names; the name of a shell is refused and not looked up
  // as a program.
  EXPECT_EQ(refused("core_tool_execute", bj::object{{"input", bj::object{{"toolId", "sh"}}}}),
            "Unsupported Nuvra Core Tool: sh");
  // The command is still known by name but answers with a sentence saying that it was retired, so
  // a caller learns the reason.
  EXPECT_EQ(refused("adapter_chat_abort", bj::object{}),
            "这个命令已停用：角色任务现在在对话里运行，定时任务由助理执行。");
  for (const char* kind :
       {"full_disk_access", "accessibility", "screen_recording", "automation", "notifications"}) {
    EXPECT_EQ(refused("open_system_settings_permission_pane",
                      bj::object{{"input", bj::object{{"permissionKind", kind}}}}),
              "system_settings_permission_pane_unsupported");
  }
}

TEST_F(DesktopCommandsTest, RelaunchStartsTheSameProgramAgain) {
  start_desktop();
  ok("storage_governance_set_budget", bj::object{{"preference", "4_gib"}});
  // The relaunched program makes its socket at the same path, so the file's time is what tells the
  // new socket from the old one.
  const auto socket_made = fs::last_write_time(socket_);
  // Sent without ok(), since the program replaces itself and the call is never answered.
  ASSERT_TRUE(channel().send(
      bj::object{{"id", 77}, {"window", "main"}, {"command", "relaunch_app"}, {"args", {}}}));
  // The old connection ends without an answer to the call.
  auto answer =
      channel().next([](const bj::object& o) { return o.contains("id") && o.at("id") == 77; },
                     std::chrono::seconds(15));
  // The message is only built when the check fails, that is when there is an answer, so an empty
  // answer is not dereferenced.
  EXPECT_FALSE(answer) << bj::serialize(*answer);
  using namespace std::chrono_literals;
  bool back = false;
  // Waits up to 1500 × 10 ms, about 15 seconds, and stops as soon as the new socket is there.
  for (int i = 0; i < 1500 && !back; ++i) {
    std::error_code ec;
    // The forms with an error code do not throw when the socket file is missing for a moment
    // during the change.
    back = fs::exists(socket_, ec) && fs::last_write_time(socket_, ec) != socket_made;
    if (!back) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(back) << testing::read_file(log_);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid_, 0), 0) << "the same process runs the new program";
  // The first channel ended with the old program, so the new one needs a fresh connection.
  testing::IpcChannel again(socket_);
  ASSERT_TRUE(again.connected());
  auto report =
      again.call(1, "main", "storage_governance_set_budget", bj::object{{"preference", "auto"}});
  ASSERT_TRUE(report) << testing::read_file(log_);
  EXPECT_EQ(report->at("value").at("budget").at("preference"), "auto");
}

// A kill in the middle of saving over an existing file leaves the old file or the new one,
// never a cut copy.
TEST_F(DesktopCommandsTest, AKilledSaveLeavesTheOldFileOrTheNewOne) {
  const fs::path source = temp_path() / "new.bin";
  const fs::path target = temp_path() / "out" / "kept.bin";
  // The new content is 24 MiB and the old 3 MiB: large enough for a kill to land in the middle of
  // the copy, and different in both length and letter, so a mixture matches neither.
  const std::string fresh(24u << 20, 'n');
  const std::string old(3u << 20, 'o');
  testing::write_file(source, fresh);
  fs::create_directories(target.parent_path());
  // Without this count the test would also pass if the command never copied anything, as the old
  // file would then survive each round.
  int saw_new = 0;
  for (int round = 0; round < 20; ++round) {
    // An earlier round may already have put the new file in place, so each round starts again from
    // the old one, while no desktop is running.
    testing::write_file(target, old);
    start_desktop();
    // Only sent, not awaited, so that the kill can arrive while the copy is still under way.
    ASSERT_TRUE(
        channel().send(bj::object{{"id", 1},
                                  {"window", "main"},
                                  {"command", "copy_local_file_to_path"},
                                  {"args", bj::object{{"sourcePath", source.string()},
                                                      {"destinationPath", target.string()}}}}));
    // By the build's time scale, so the last rounds leave a sanitized copy its time too.
    std::this_thread::sleep_for(testing::scaled(std::chrono::milliseconds(round * 25)));
    // The waits before this kill grow from 0 to 19 × 25 = 475 ms before scaling, so the rounds hit
    // the copy at different points.
    stop_desktop();
    const std::string now = testing::read_file(target);
    // Compares the whole content and not just the length, because a file of the right size could
    // still hold a mixture.
    ASSERT_TRUE(now == old || now == fresh) << "round " << round << ": " << now.size() << " bytes";
    saw_new += now == fresh;
  }
  // The last rounds leave time enough for the copy to finish.
  EXPECT_GT(saw_new, 0);
}

// The shipped sign-in bridge against a stand-in OpenClaw package whose WhatsApp login draws its
// QR code in the terminal the usual way (light modules as blocks) and links once the phone
// scanned it: the start answers the code as an SVG image, the poll sees it connected.
TEST_F(DesktopCommandsTest, TheShippedWhatsappBridgeDrivesTheGatewayLogin) {
  const fs::path home = temp_path() / "home";
  fs::create_directories(home);
  // The login stores its credentials below HOME, so this keeps them in the test folder and away
  // from the user's own.
  env_.set("HOME", home.string());
  const fs::path package = temp_path() / "openclaw-pkg";
  fs::create_directories(package / "dist");
  testing::write_file(package / "package.json",
                      R"({"name":"openclaw","bin":{"openclaw":"openclaw.mjs"}})");
  // A 21-module code with its three finder squares, drawn inside a one-module quiet zone.
  testing::write_file(package / "openclaw.mjs", R"(#!/usr/bin/env node
import { appendFileSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
const home = process.env.HOME;
appendFileSync(join(home, 'login.args'), process.argv.slice(2).join(' ') + '\n');
const n = 23;
const dark = (x, y) => {
  x -= 1; y -= 1;
  if (x < 0 || y < 0 || x >= 21 || y >= 21) return false;
  for (const [fx, fy] of [[0, 0], [14, 0], [0, 14]]) {
    const dx = x - fx, dy = y - fy;
    if (dx >= 0 && dy >= 0 && dx < 7 && dy < 7) {
      const ring = dx === 0 || dy === 0 || dx === 6 || dy === 6;
      return ring || (dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4);
    }
  }
  return (x * 7 + y * 3) % 5 === 0;
};
console.log('\u001b[1mScan this QR in WhatsApp (Linked Devices):\u001b[0m');
for (let y = 0; y < n + 1; y += 2) {
  let line = '';
  for (let x = 0; x < n; ++x) {
    const top = !dark(x, y), bottom = y + 1 < n ? !dark(x, y + 1) : true;
    line += top && bottom ? '\u2588' : top ? '\u2580' : bottom ? '\u2584' : ' ';
  }
  console.log(line);
}
console.log('Waiting for the phone...');
const wait = setInterval(() => {
  if (!existsSync(join(home, 'scanned'))) return;
  clearInterval(wait);
  const dir = join(home, '.openclaw', 'credentials', 'whatsapp', 'default');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'creds.json'), '{}');
  console.log('Linked!');
}, 50);
)");
  ::chmod((package / "openclaw.mjs").c_str(), 0755);
  const fs::path bin = temp_path() / "bin";
  fs::create_directories(bin);
  // The search path leads to a link, as an installed command would; the package folder is the one
  // the link's target lies in.
  fs::create_symlink(package / "openclaw.mjs", bin / "openclaw");
  env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  // An empty credentials folder of an earlier attempt goes before the bridge starts.
  const fs::path creds = home / ".openclaw" / "credentials" / "whatsapp" / "default";
  fs::create_directories(creds);
  start_desktop();

  const bj::value started = ok("start_whatsapp_qr_login", bj::object{});
  EXPECT_EQ(started.at("status"), "qr") << bj::serialize(started);
  EXPECT_EQ(started.at("connected"), false);
  const std::string url(started.at("qrDataUrl").as_string());
  const std::string prefix = "data:image/svg+xml;base64,";
  // rfind() from position 0 can only match at the very start, so this checks the prefix.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // Each printed line carries two rows of modules in half blocks, so the picture is only right if
  // the bridge splits every character into an upper and a lower module.
  const auto svg = base64_decode(url.substr(prefix.size()));
  ASSERT_TRUE(svg);
  // The script shifts the code by one module for the quiet zone, so the module drawn at 1,1 is the
  // finder's corner, while 0,0 lies in the margin.
  const std::string& text = *svg;
  // The top-left finder's corner is dark and the quiet zone around it light.
  EXPECT_NE(text.find("M1 1h1v1h-1z"), std::string::npos) << text;
  EXPECT_EQ(text.find("M0 0h1v1h-1z"), std::string::npos);
  // Module 3,3 is the finder's 2,2 and belongs to its dark 3 by 3 core.
  EXPECT_NE(text.find("M3 3h1v1h-1z"), std::string::npos);
  // Module 2,2 is the finder's 1,1, in the light ring between frame and core. Swapped colours
  // would turn this check and the corner's around.
  EXPECT_EQ(text.find("M2 2h1v1h-1z"), std::string::npos);
  // The line break put in front lets the search below ask for a whole line even when the call is
  // the first one recorded.
  const std::string calls = "\n" + testing::read_file(home / "login.args");
  EXPECT_NE(calls.find("\nchannels login --channel whatsapp\n"), std::string::npos) << calls;
  EXPECT_FALSE(fs::exists(creds)) << "the empty folder of an earlier attempt is removed";

  const std::string key(started.at("sessionKey").as_string());
  // Nothing has been scanned yet, so the poll has to repeat the waiting state.
  EXPECT_EQ(ok("poll_whatsapp_qr_login", bj::object{{"sessionKey", key}}).at("status"), "qr");
  // Plays the phone: the script looks for this file every 50 ms and then writes its credentials.
  testing::write_file(home / "scanned", "");
  bj::value polled;
  // Allows at least 200 × 50 ms, about 10 seconds, for the link to be noticed.
  for (int i = 0; i < 200; ++i) {
    polled = ok("poll_whatsapp_qr_login", bj::object{{"sessionKey", key}});
    if (polled.at("connected") == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Compared as text, which also fixes the order of the members and that the QR code is given as
  // null once connected.
  EXPECT_EQ(bj::serialize(polled),
            R"({"status":"connected","connected":true,"message":"WhatsApp 已连接。WhatsApp is )"
            R"(connected.","qrDataUrl":null})");
  // The folder removed before the login is back, now with the credentials the script wrote.
  EXPECT_TRUE(fs::exists(creds / "creds.json"));
}

// The sign-in bridge is a Node script beside the program; here a stand-in that writes the
// status file the way the real one does: "starting" first, then the QR code.
TEST_F(DesktopCommandsTest, AWhatsappSignInAnswersTheFirstQrCode) {
  const fs::path app = temp_path() / "app";
  fs::create_directories(app / "runtime-helpers");
  fs::copy_file(NUVRA_DESKTOP_PROGRAM, app / "nuvra_desktop");
  // start_desktop() launches whatever program_ names, so it has to point at the copy by then.
  program_ = (app / "nuvra_desktop").string();
  // The QR state follows 600 ms after "starting", so a start that answers the first state it reads
  // would fail below. The last timer keeps Node alive for 2 seconds. The arguments and the first
  // search path entry are left beside the status file for the checks.
  testing::write_file(app / "runtime-helpers" / "whatsapp-login-bridge.mjs", R"(
import { writeFileSync, appendFileSync } from 'node:fs';
import { dirname } from 'node:path';
const arg = (name) => process.argv[process.argv.indexOf(name) + 1];
const file = arg('--status-file');
appendFileSync(file + '.args', process.argv.slice(2).join(' '));
// Whether the Node that runs this comes first on the search path it was given.
const first = (process.env.PATH || '').split(':')[0];
appendFileSync(file + '.path', first === dirname(process.execPath) ? 'node first' : first);
const put = (state) => writeFileSync(file, JSON.stringify(state));
put({ status: 'starting', connected: false, message: 'preparing' });
setTimeout(() => put({ status: 'qr', connected: false, message: 'scan it',
                       qrDataUrl: 'data:image/png;base64,AAAA' }), 600);
setTimeout(() => {}, 2000);
)");
  const fs::path package = temp_path() / "openclaw-pkg";
  fs::create_directories(package / "dist");
  testing::write_file(package / "package.json", R"({"name":"openclaw"})");
  testing::write_file(package / "openclaw.mjs", "#!/usr/bin/env node\n");
  ::chmod((package / "openclaw.mjs").c_str(), 0755);
  const fs::path bin = temp_path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(package / "openclaw.mjs", bin / "openclaw");
  env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  start_desktop();

  const bj::value started = ok("start_whatsapp_qr_login", bj::object{});
  EXPECT_EQ(started.at("status"), "qr");
  EXPECT_EQ(started.at("connected"), false);
  // "scan it" belongs to the QR state; "preparing" would mean that the start did not wait past the
  // first status.
  EXPECT_EQ(started.at("message"), "scan it");
  EXPECT_EQ(started.at("qrDataUrl"), "data:image/png;base64,AAAA");
  const std::string key(started.at("sessionKey").as_string());
  EXPECT_EQ(key.size(), 36u);
  std::string args;
  // Searches the whole data directory, so the test does not depend on which folder holds the
  // status files.
  for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
    // The status file is named after the session key, with ".json" added. If it is not found, args
    // stays empty and the checks below fail.
    if (entry.path().filename() == key + ".json.args") args = testing::read_file(entry.path());
    if (entry.path().filename() == key + ".json.path") {
      // The test put its own "bin" folder first, so "node first" shows that the program placed
      // Node's folder ahead of it for the bridge.
      EXPECT_EQ(testing::read_file(entry.path()), "node first");
    }
  }
  // The bridge is given the real package folder, not the "bin" folder with the link that led to
  // it.
  EXPECT_NE(args.find("--package-dir " + fs::canonical(package).string() + " --status-file "),
            std::string::npos)
      << args;
  EXPECT_NE(args.find("--start-timeout-ms 35000 --wait-timeout-ms 180000"), std::string::npos);

  // The poll answers what the bridge last wrote, in its own member order.
  const bj::value polled = ok("poll_whatsapp_qr_login", bj::object{{"sessionKey", key}});
  EXPECT_EQ(bj::serialize(polled), R"({"status":"qr","connected":false,"message":"scan it",)"
                                   R"("qrDataUrl":"data:image/png;base64,AAAA"})");
  // A key that belongs to no login gets the "no login in progress" sentence, while a missing key
  // is refused earlier as a bad argument.
  EXPECT_EQ(refused("poll_whatsapp_qr_login", bj::object{{"sessionKey", "other"}}),
            "当前没有进行中的 WhatsApp 登录，请重新生成二维码。");
  EXPECT_EQ(refused("poll_whatsapp_qr_login", bj::object{}),
            "invalid args `sessionKey` for command `poll_whatsapp_qr_login`: command "
            "poll_whatsapp_qr_login missing required key sessionKey");

  // Without the package the start stops before anything runs.
  fs::remove(bin / "openclaw");
  // The package is looked up at each start: removing the link while the program runs is enough to
  // have the next start refused.
  EXPECT_EQ(refused("start_whatsapp_qr_login", bj::object{}), "未找到可用的 OpenClaw 安装包目录");
}

// A kill in the middle of a dossier upsert over an existing dossier leaves each of its JSON
// documents whole: the old one or the new one.
TEST_F(DesktopCommandsTest, AKilledDossierUpsertLeavesWholeDocuments) {
  // The run below names project "p1", so its row must exist before the program starts.
  add_project();
  const std::string artifact_file = (temp_path() / "big.bin").string();
  // Eight MiB to copy, together with the 1 MiB pad in the run, keep an upsert busy long enough for
  // a kill to land inside it.
  testing::write_file(artifact_file, std::string(8u << 20, 'a'));
  // Builds the arguments for one version of the same dossier. The tag also gives the pad its
  // letter and the artifact its id, for example "n" and "big-new".
  auto upsert = [&](const std::string& tag) {
    return bj::object{
        {"input",
         bj::object{{"runId", "run-k"},
                    {"run", bj::object{{"projectId", "p1"},
                                       {"tag", tag},
                                       {"pad", std::string(1u << 20, tag[0])}}},
                    {"artifacts", bj::array{bj::object{{"artifactId", "big-" + tag},
                                                       {"absolutePath", artifact_file}}}}}}};
  };
  start_desktop();
  // The first upsert is awaited, so each round below writes over a complete dossier. Its answer
  // also tells where the dossier lies.
  const bj::value first = ok("run_dossier_upsert", upsert("old"));
  const fs::path folder(std::string(first.at("dossierPath").as_string()));
  stop_desktop();
  for (int round = 0; round < 20; ++round) {
    start_desktop();
    // Even rounds send "old" and odd ones "new", so the writes keep changing the documents instead
    // of repeating them.
    ASSERT_TRUE(channel().send(bj::object{{"id", 5},
                                          {"window", "main"},
                                          {"command", "run_dossier_upsert"},
                                          {"args", upsert(round % 2 ? "new" : "old")}}));
    // The kill comes after 0 to 190 ms, at another point of the upsert each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 10));
    stop_desktop();
    // A document cut short does not parse, so a successful parse is the first sign that it is
    // whole.
    auto run = json::parse(testing::read_file(folder / "run.json"));
    ASSERT_TRUE(run) << "round " << round;
    const std::string tag(run->at("tag").as_string());
    EXPECT_TRUE(tag == "old" || tag == "new") << tag;
    // Together with the tag this shows that the large member arrived in full.
    EXPECT_EQ(run->at("pad").as_string().size(), 1u << 20) << "round " << round;
    ASSERT_TRUE(json::parse(testing::read_file(folder / "artifacts.json"))) << "round " << round;
  }
}

// Whatever its id, an artifact's copy and its record land in a folder of their own under the
// dossier's "artifacts".
TEST_F(DesktopCommandsTest, DossierArtifactsStayInTheirOwnFolders) {
  add_project();
  const std::string file = (temp_path() / "note.txt").string();
  testing::write_file(file, "note");
  start_desktop();
  // Ids made only of dots and slashes leave no usable name and share the folder "artifact". In the
  // others the unsafe characters become dashes: "a/../b" turns into "a-..-b", one plain folder
  // name that climbs nowhere.
  const struct {
    const char* id;
    const char* folder;
  } cases[] = {{"../../..", "artifact"}, {"..", "artifact"},   {".", "artifact"},
               {"/../", "artifact"},     {"a/../b", "a-..-b"}, {"chart 1", "chart-1"}};
  // All six cases update the same dossier "run-d", so the checks of its content also cover what
  // the earlier cases left behind.
  for (const auto& c : cases) {
    const bj::value summary =
        ok("run_dossier_upsert",
           bj::object{{"input",
                       bj::object{{"runId", "run-d"},
                                  {"run", bj::object{{"projectId", "p1"}}},
                                  {"artifacts", bj::array{bj::object{{"artifactId", c.id},
                                                                     {"absolutePath", file}}}}}}});
    const fs::path dossier(std::string(summary.at("dossierPath").as_string()));
    const fs::path folder = dossier / "artifacts" / c.folder;
    // The copy is called "original" and keeps the source's extension.
    EXPECT_EQ(testing::read_file(folder / "original.txt"), "note") << c.id;
    auto record = json::parse(testing::read_file(folder / "artifact.json"));
    ASSERT_TRUE(record) << c.id;
    // Only the folder name is changed; the record keeps the id exactly as it was given.
    EXPECT_EQ(record->at("artifactId"), c.id);
    // The uri is relative to the dossier folder.
    EXPECT_EQ(record->at("uri"), bj::value(std::string("artifacts/") + c.folder + "/original.txt"));
    // Nothing beside the dossier's own documents and folder.
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(dossier)) {
      top.push_back(entry.path().filename().string());
    }
    // Directory entries come in no fixed order, so they are sorted before the comparison.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"artifacts", "artifacts.json", "run.json"})) << c.id;
    for (const auto& entry : fs::directory_iterator(dossier / "artifacts")) {
      EXPECT_TRUE(entry.is_directory()) << c.id << ": " << entry.path();
    }
  }
}

TEST_F(DesktopCommandsTest, WorkPackMarksAndBindingsAnswer) {
  start_desktop();
  const bj::value package = bj::object{{"schemaVersion", "nuvra.workpack.package.v1"},
                                       {"kind", "workpack_package"},
                                       {"id", "demo"},
                                       {"version", "1.0.0"},
                                       {"workPacks", bj::array{bj::object{{"id", "pack-a"}}}}};
  // Installed first, because the mark below addresses the package by its id and version.
  ok("work_pack_registry_install", bj::object{{"input", bj::object{{"package", package}}}});
  // The input goes by position here too: the third and fourth values come back as the status and
  // the workflow id.
  const bj::value marked =
      ok("work_pack_registry_mark_instantiation",
         bj::object{{"input", bj::array{"demo", "1.0.0", "ready", "wf-1", nullptr}}});
  EXPECT_EQ(marked.at("status"), "ready");
  EXPECT_EQ(marked.at("instantiatedWorkflowId"), "wf-1");
  // An instance that was never bound is a normal answer with empty members, not a refusal. The
  // extra parentheses around the expected value keep the macro from splitting it at the commas
  // inside the braces.
  EXPECT_EQ(
      ok("work_pack_registry_instance_package_status", bj::object{{"instanceId", "never-bound"}}),
      (bj::value(bj::object{
          {"binding", nullptr}, {"latestVersion", nullptr}, {"upgradeAvailable", false}})));
  // Neither the instance nor the package exists, yet the refusal is about the slash, so the id's
  // form is checked before anything is looked up.
  EXPECT_EQ(refused("work_pack_registry_bind_instance",
                    bj::object{{"instanceId", "x"}, {"packageId", "a/b"}, {"version", "1.0.0"}}),
            "packageId 包含不安全字符");
}

// The durable ledger from outside: the counts per kind and state and a run with its parent and
// children, in their records' key order; a run that is not there answers null.
TEST_F(DesktopCommandsTest, TheLedgerAnswersItsCountsAndARunView) {
  namespace ledger = domain::execution_ledger;
  ASSERT_TRUE(wiring::register_all_app_migrations());
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    // "root" stands before "kid" because the runs are created in this order and the child names
    // its parent.
    const struct {
      const char* id;
      ledger::ExecutionRunKind kind;
      std::optional<std::string> parent;
      const char* state;
    } runs[] = {{"root", ledger::ExecutionRunKind::kWorkflow, std::nullopt, "running"},
                {"kid", ledger::ExecutionRunKind::kWorkflow, std::string("root"), "queued"},
                {"talk", ledger::ExecutionRunKind::kChat, std::nullopt, "completed"}};
    for (const auto& r : runs) {
      ledger::NewExecutionRun run;
      run.id = r.id;
      run.kind = r.kind;
      // The owner kind is derived from the run's kind, so the two cannot disagree.
      run.owner_kind = std::string(ledger::owner_kind_of(r.kind));
      run.owner_id = std::string("owner-") + r.id;
      run.parent_run_id = r.parent;
      // The parent is itself the top of the tree here, so it also serves as the child's root. A
      // run without a parent leaves the field alone.
      if (r.parent) run.root_run_id = r.parent;
      // Every run is created as queued and then set to its wanted state directly in the table,
      // without going through the states between.
      run.initial_state = ledger::ExecutionRunState::kQueued;
      // The text is a marker: the check on the serialized run view below searches for it, to show
      // that the context stays out of the answer.
      run.context = bj::object{{"note", "never shown"}};
      auto created = ledger::create_execution_run(*db, run);
      ASSERT_TRUE(created) << created.error().text();
      ASSERT_TRUE(db->exec(
          fmt::format("UPDATE execution_runs SET state = '{}' WHERE id = '{}'", r.state, r.id)));
    }
  }
  start_desktop();
  const bj::value diagnostics = ok("durable_execution_ledger_diagnostics", bj::object{});
  // The counts are ordered by kind and then by state. Comparing JSON values looks at the order of
  // an array but not at that of an object's members, so the key order is checked on its own
  // further down.
  EXPECT_EQ(diagnostics.at("counts"),
            bj::parse(R"([{"kind":"chat","state":"completed","count":1},)"
                      R"({"kind":"workflow","state":"queued","count":1},)"
                      R"({"kind":"workflow","state":"running","count":1}])"));
  // Queued and running count as active, completed does not: 1 + 1 = 2.
  EXPECT_EQ(diagnostics.at("activeCount"), 2);
  EXPECT_EQ(diagnostics.at("redaction"), "counts_ids_and_states_only");

  const bj::value detail = ok("durable_execution_ledger_run_get", bj::object{{"runId", "kid"}});
  std::vector<std::string> keys;
  for (const auto& member : detail.at("run").as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "ownerKind", "ownerId", "rootRunId",
                                            "parentRunId", "tenantId", "companyId", "projectId",
                                            "roleId", "workflowId", "state", "stateVersion",
                                            "terminalVerdict", "errorCode", "createdAt",
                                            "updatedAt", "startedAt", "finishedAt"}));
  EXPECT_EQ(detail.at("run").at("state"), "queued");
  EXPECT_EQ(detail.at("run").at("parentRunId"), "root");
  EXPECT_EQ(detail.at("parent").at("id"), "root");
  // "kid" has a parent but no children, and the member is then an empty array rather than missing.
  EXPECT_EQ(detail.at("children"), bj::array());
  EXPECT_EQ(detail.at("redaction"), "identity_scope_state_only");
  EXPECT_EQ(bj::serialize(detail).find("never shown"), std::string::npos);
  EXPECT_TRUE(ok("durable_execution_ledger_run_get", bj::object{{"runId", "gone"}}).is_null());
}

// The local data reset from outside: refusals change nothing; a reset of two categories (one
// named by its alias) snapshots the configuration first, then empties their tables and the
// ledger runs that lost their owner; read-only mode refuses it. The governance pass answers
// what it reclaimed.
TEST_F(DesktopCommandsTest, DataResetEmptiesItsCategoriesAfterASnapshot) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  // Opens the database anew for each count, so it sees what the program has written by then. Any
  // failure gives -1, which no check accepts, so a table that cannot be read is not taken for an
  // empty one.
  const auto count = [](const char* table) -> std::int64_t {
    auto db = storage::open_app_database();
    if (!db) return -1;
    // SQL cannot bind a table name as a parameter, so it is put into the text; the callers pass
    // fixed names.
    auto statement = db->prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
    if (!statement) return -1;
    auto row = statement->step();
    if (!row || *row != storage::StepResult::kRow) return -1;
    return statement->column_int64(0);
  };
  start_desktop();
  thread_with_run();
  ASSERT_EQ(count("chat_runs"), 1);
  ASSERT_EQ(count("chat_threads"), 1);
  // Only used in the message of the later check, to tell how many ledger runs there were before
  // the reset.
  const std::int64_t chat_ledger_runs = count("execution_runs");
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // A row of the test's own makes sure there is something to delete, whatever the program itself
    // has logged.
    ASSERT_TRUE(db->exec(
        "INSERT INTO audit_events(id, tenant_id, actor_type, actor_id, event_type, scope_kind, "
        "scope_id, severity, message, occurred_at, created_at) VALUES ('a1', 't', 'user', 'u', "
        "'test.event', 'app', 'app', 'info', 'm', '2025-01-01T00:00:00Z', "
        "'2025-01-01T00:00:00Z')"));
  }
  const std::int64_t audits = count("audit_events");
  ASSERT_GE(audits, 1);

  // The second case puts a valid category before the unknown one. The chat run still being there
  // afterwards shows that all names are checked before any table is emptied.
  const struct {
    bj::value categories;
    std::string error;
  } refusals[] = {
      {bj::array{}, "data_reset_categories_missing"},
      {bj::array{"chat_runtime", "everything"}, "data_reset_category_unknown: everything"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(refused("data_reset_execute", bj::object{{"categories", r.categories}}), r.error);
  }
  EXPECT_EQ(count("chat_runs"), 1) << "a refused reset changes nothing";
  // Leaving the argument out is a different error from an empty list, and only the start of its
  // text is compared.
  EXPECT_TRUE(refused("data_reset_execute", bj::object{}).starts_with("invalid args `categories`"));

  const bj::value reset =
      ok("data_reset_execute", bj::object{{"categories", bj::array{"chat_runtime", "audit_logs"}}});
  // The note marks the snapshot as one taken by the reset itself.
  EXPECT_EQ(reset.at("backup").at("note"), "auto-before-data-reset");
  const bj::array& steps = reset.at("steps").as_array();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].at("category"), "chat_runtime");
  // The alias "audit_logs" is answered under the category's own name, and the steps keep the order
  // of the request.
  EXPECT_EQ(steps[1].at("category"), "ops_audit");
  const std::int64_t audit_rows = steps[1].at("rowsDeleted").to_number<std::int64_t>();
  // At least as many as counted before, because the program may have logged more events between
  // the count and the reset.
  EXPECT_GE(audit_rows, audits);
  EXPECT_EQ(count("chat_runs"), 0);
  EXPECT_EQ(count("chat_threads"), 0);
  // The reset leaves no audit row of its own in the table it has just emptied.
  EXPECT_EQ(count("audit_events"), 0);
  // The ledger was not named in the request: its runs go because the chat runs that owned them are
  // gone.
  EXPECT_EQ(count("execution_runs"), 0) << chat_ledger_runs << " chat runs were in the ledger";
  // The summary repeats the step's figures as text; three deleted rows would read
  // "ops_audit:ok(rows=3,bytes=0)". Only table rows are removed here, so the bytes are 0.
  EXPECT_EQ(reset.at("summaries").at(1),
            bj::value(fmt::format("ops_audit:ok(rows={},bytes=0)", audit_rows)));

  const bj::value optimized = ok("storage_governance_optimize", bj::object{});
  std::vector<std::string> keys;
  for (const auto& member : optimized.as_object()) keys.emplace_back(member.key());
  // Compares the complete list, so a new, missing or moved member fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "reclaimedBytes", "deletedEntries",
                                            "skippedEntries", "errors"}));
  EXPECT_EQ(optimized.at("errors"), bj::array{});

  // Comes last, since from here on the program refuses the calls that write.
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  // The refusal is the shared read-only sentence followed by the operation's dotted name,
  // "data.reset.execute", and not by the command's name.
  EXPECT_EQ(refused("data_reset_execute", bj::object{{"categories", bj::array{"ops_audit"}}}),
            std::string(storage::kReadOnlyRefusal) + "data.reset.execute");
  EXPECT_EQ(refused("storage_governance_optimize", bj::object{}),
            std::string(storage::kReadOnlyRefusal) + "storage.governance.optimize");
}

}  // namespace
}  // namespace nuvra
