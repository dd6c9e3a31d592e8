// A LAN desktop session's running side against a TLS node on 127.0.0.1 that holds files of its
// own: sync passes with conflict protection, the close sequence, the background task, the final
// sync at exit, and the open command from a node selector to a registered session.
#include "commands/sandbox/lan/lan_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/cloud_account/device_session_refresh.h"
#include "commands/sandbox/lan/lan_commands.h"
#include "commands/sandbox/lan/lan_discovery.h"
#include "commands/sandbox/lan/lan_test_node.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/runtime.h"

namespace nuvra::commands::sandbox {
namespace lan_run_tests {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::TestNode;
using testing::unix_now;

// The run id that the faked cloud grants, so it is also the one expected in the status of an
// opened session.
constexpr const char* kRun = "5d0c8f8e-2b1a-4c3d-9e8f-0a1b2c3d4e5f";
constexpr const char* kNodesPath = "/api/cloud/sandbox-nodes";
// Holds the organization and node ids of the test node; the grant is found just for a request that
// names both.
constexpr const char* kRunsPath = "/api/cloud/sandbox-nodes/org-1/node-7/runs";

// The whole result as text, so one comparison covers the JSON of a success or the code of a
// refusal.
std::string text(const Result<bj::value>& r) { return r ? json::write(*r) : r.error().text(); }

// The files a node holds and how it answers: the manifest of its files, their bytes, a
// deletion confirmed, the desktop's stop.
struct NodeFiles {
  std::mutex mutex;
  // Raw bytes by path. Digests and sizes are worked out again for each listing, so changing an
  // entry is all it takes to play an edit on the node.
  std::map<std::string, std::string> files;
  // Listed with this digest instead of the content's own.
  std::map<std::string, std::string> listed_digest;
  // With a value other than "stopped" here, close_lan_session fails before its last pull.
  std::string quiesce_reason = "stopped";
  std::map<std::string, std::string> writes;  // "file.write" received, decoded

  // Plays the node's side of the protocol. Each reply is wrapped in a status and "data"; a file's
  // content sits in a second "data" inside that, which is the one sync_one reads.
  std::string answer(const bj::object& request) {
    std::lock_guard hold(mutex);
    const std::string op(request.at("op").as_string());
    const bj::object& args = request.at("args").as_object();
    auto reply = [](bj::value data) {
      return json::write(bj::object{{"status", 200}, {"data", std::move(data)}});
    };
    if (op == "file.list") {
      bj::array entries;
      for (const auto& [path, bytes] : files) {
        // An override lets the listing disagree with the bytes that a read returns, as when a file
        // changes in between.
        auto digest = listed_digest.find(path);
        entries.push_back(bj::object{
            {"path", path},
            {"sha256", digest != listed_digest.end() ? digest->second : sha256_hex_of_bytes(bytes)},
            {"size", bytes.size()}});
      }
      return reply(bj::object{{"files", std::move(entries)}});
    }
    if (op == "file.read") {
      return reply(bj::object{{"data", base64_encode(files.at(std::string(args.at("name").as_string())))}});
    }
    if (op == "file.stat") {
      // Follows the same map as the listing, so a file erased from it is both unlisted and
      // confirmed as gone.
      const bool exists = files.contains(std::string(args.at("name").as_string()));
      return reply(bj::object{{"exists", exists}, {"excluded", false}});
    }
    if (op == "file.write") {
      // Data that does not decode is kept as "?", so a later comparison of the bytes fails
      // visibly.
      auto bytes = base64_decode(args.at("data").as_string());
      writes[std::string(args.at("name").as_string())] = bytes ? *bytes : "?";
      return reply(bj::object{});
    }
    if (op == "desktop.quiesce") return reply(bj::object{{"reason", quiesce_reason}});
    if (op == "start") return reply(bj::object{{"projectReady", true}});
    if (op == "desktop.launch") return reply(bj::object{{"width", 1280}, {"height", 720}});
    // Operations without a case of their own, such as "stop", get an empty success.
    return reply(bj::object{});
  }
};

class LanRunTest : public domain::chat_store::ChatStoreTest {
 protected:
  // The cloud origin is set before the sign-in that uses it. The sign-in must leave a login
  // generation, since the owner check refuses an empty one, and chat-1 must exist before its
  // project snapshot can be loaded.
  void SetUp() override {
    ChatStoreTest::SetUp();
    env_.set("NUVRA_CLOUD_ORIGIN", cloud_.origin());
    commands::cloud_account::install_cloud_managed_gateway_account();
    owner_ = testing::sign_in_lan_device(cloud_.origin());
    ASSERT_FALSE(owner_.owner_login_generation.empty());
    thread("chat-1", project_id_);
    // The handler looks into remote_ at each request, so a test can change the node's files while
    // a session is open.
    node_ = std::make_unique<TestNode>(
        [this](const bj::object& request) { return remote_.answer(request); });
  }
  // The connector and the registry outlive a test. The connector may hold a plain pointer to this
  // test's node, and a session left behind would be found by the next test, so both are cleared.
  void TearDown() override {
    set_lan_node_connector_for_testing(nullptr);
    LanSessionRegistryLock registry;
    registry->active.reset();
    registry->final_status.reset();
  }
  fs::path root() const { return fs::path(workspace_); }
  void put(const std::string& relative, std::string_view bytes) {
    nuvra::testing::write_file(root() / relative, bytes);
  }
  std::string local(const std::string& relative) {
    return nuvra::testing::read_file(root() / relative);
  }
  // Registers a session of chat-1 on the node whose baseline is `baseline` (path -> bytes).
  void open_session(const std::map<std::string, std::string>& baseline,
                    const std::string& run = "run-1") {
    // Builds the session by hand in place of the open command: no consent, no approval record and
    // no file transfer. The connection is a real TLS one, and the project root is opened as a held
    // directory.
    LanSession s;
    auto tls = build_lan_tls_config(node_->node());
    ASSERT_TRUE(tls);
    auto c = connect_lan_addresses(node_->addresses(), *tls, std::chrono::seconds(12));
    ASSERT_TRUE(c) << c.error().text();
    s.connection.emplace(std::move(*c));
    s.owner = owner_;
    auto snapshot = load_lan_project_snapshot("chat-1");
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    s.snapshot = *snapshot;
    s.chat_session_id = "chat-1";
    s.node = node_->node();
    // 110 seconds ahead, so the lease does not run out during a short test.
    s.lease = Lease{run, "tok-1", unix_now() + 110};
    auto opened = domain::command_runs::open_lan_project(s.snapshot.root);
    ASSERT_TRUE(opened) << opened.error().text();
    s.project_root = std::move(*opened);
    s.width = 1280;
    s.height = 720;
    for (const auto& [path, bytes] : baseline) {
      // Only digests and sizes are recorded, and nothing is written to disk. A test writes the
      // local files itself, and content that differs from the baseline then stands for an edit
      // made here.
      s.baseline[path] = LanFileEntry{path, sha256_hex_of_bytes(bytes), bytes.size()};
    }
    // The registry is locked just for the hand-over, after the connection is up; the caller can
    // lock it again right after.
    LanSessionRegistryLock registry;
    registry->active = std::move(s);
  }
  // Operation names in the order the node received them, which lets a test check a sequence as
  // well as its parts.
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& r : node_->requests()) out.emplace_back(r.at("op").as_string());
    return out;
  }
  std::string status() { return text(sandbox_lan_status(LanChat{"chat-1"})); }

  nuvra::testing::FakeOAuthServer cloud_;
  LanOwner owner_;
  NodeFiles remote_;
  std::unique_ptr<TestNode> node_;
};

TEST_F(LanRunTest, ASyncPassAppliesTheNodesChangesAndKeepsUnseenLocalOnes) {
  // The local side. Against the baseline below, "edited-both.txt" and "gone-edited.txt" hold
  // "mine" where "v1" was last synced, so these two have local edits to protect.
  put(".gitignore", "ignored/\n");
  put("same.txt", "same");
  put("edited-there.txt", "v1");
  put("edited-both.txt", "mine");
  put("gone.txt", "old");
  put("gone-edited.txt", "mine");
  open_session({{".gitignore", "ignored/\n"},
                {"same.txt", "same"},
                {"edited-there.txt", "v1"},
                {"edited-both.txt", "v1"},
                {"gone.txt", "old"},
                {"gone-edited.txt", "v1"}});
  // The node's side. It lacks gone.txt and gone-edited.txt, has new versions of two files, and
  // holds two paths that the baseline does not know, one of them under the ignored folder.
  remote_.files = {{".gitignore", "ignored/\n"}, {"same.txt", "same"},
                   {"edited-there.txt", "v2"},   {"edited-both.txt", "theirs"},
                   {"new/file.txt", "fresh"},    {"ignored/x.txt", "never"}};

  // The pass expects its caller to hold the registry lock, so the test takes it and keeps it while
  // looking at the session.
  LanSessionRegistryLock registry;
  LanSession& session = *registry->active;
  auto synced = sync_lan_project_from_node(session);
  ASSERT_TRUE(synced) << synced.error().text();

  EXPECT_EQ(local("same.txt"), "same");
  EXPECT_EQ(local("edited-there.txt"), "v2");
  // Both sides changed this file: the local text stays in place and the node's version goes into a
  // copy beside it.
  EXPECT_EQ(local("edited-both.txt"), "mine");
  EXPECT_EQ(local("new/file.txt"), "fresh");
  EXPECT_FALSE(fs::exists(root() / "gone.txt"));
  EXPECT_EQ(local("gone-edited.txt"), "mine");
  EXPECT_FALSE(fs::exists(root() / "ignored"));
  // Conflicts come in path order. The first names the copy that holds the node's version. The
  // second names the local file itself, because a deletion brings no content to set aside.
  ASSERT_EQ(session.conflicts.size(), 2u);
  EXPECT_TRUE(session.conflicts[0].starts_with("edited-both.txt.cloud-")) << session.conflicts[0];
  EXPECT_EQ(local(session.conflicts[0]), "theirs");
  EXPECT_EQ(session.conflicts[1], "gone-edited.txt");

  // The baseline follows every applied change; the ignored file never enters it.
  std::vector<std::string> baseline;
  for (const auto& [path, entry] : session.baseline) baseline.push_back(path);
  // The two deleted paths have left the baseline, including the one whose edited local file was
  // kept.
  EXPECT_EQ(baseline, (std::vector<std::string>{".gitignore", "edited-both.txt",
                                                "edited-there.txt", "new/file.txt", "same.txt"}));
  EXPECT_EQ(session.baseline.at("edited-there.txt").sha256, sha256_hex_of_bytes("v2"));

  // Only what changed was read; the deletions were confirmed.
  std::vector<std::string> asked;
  for (const auto& r : node_->requests()) {
    const std::string op(r.at("op").as_string());
    // The listing has no "name" argument, so it is skipped before the argument is read.
    if (op == "file.list") continue;
    asked.push_back(op + " " + std::string(r.at("args").at("name").as_string()));
  }
  // Sorted by path, with "gone-edited.txt" before "gone.txt" because "-" sorts before ".". The
  // unchanged files and the ignored one do not appear at all.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "file.read edited-both.txt", "file.read edited-there.txt",
                       "file.stat gone-edited.txt", "file.stat gone.txt", "file.read new/file.txt"}));

  // A second pass finds nothing new to do and the conflicts stay.
  const std::size_t sent = node_->requests().size();
  ASSERT_TRUE(sync_lan_project_from_node(session));
  // The one new request is the listing. The conflicting paths are not read again, since their
  // baseline already has the node's state.
  EXPECT_EQ(node_->requests().size(), sent + 1);
  EXPECT_EQ(session.conflicts.size(), 2u);
}

TEST_F(LanRunTest, AFileThatChangedUnderItsListingIsRetriedWhileTheOthersApply) {
  open_session({});
  // The last file is one byte over the limit of 524288, and a single such entry refuses the whole
  // manifest.
  remote_.files = {{"a.txt", "a"}, {"b.txt", "b"}, {"big.bin", std::string(524'289, 'x')}};
  // The bytes the node sends for a.txt will not have this digest, which looks like an edit made
  // after the listing.
  remote_.listed_digest["a.txt"] = sha256_hex_of_bytes("what was listed");
  LanSessionRegistryLock registry;
  LanSession& session = *registry->active;
  auto synced = sync_lan_project_from_node(session);
  ASSERT_FALSE(synced);
  // The big file is refused by the manifest itself before any file is read.
  EXPECT_EQ(synced.error().text(), "lan_manifest_invalid");

  remote_.files.erase("big.bin");
  synced = sync_lan_project_from_node(session);
  ASSERT_FALSE(synced);
  // The pass reports the first soft error, path included, but only after it has gone through the
  // remaining files; b.txt sorts later and is still applied.
  EXPECT_EQ(synced.error().text(), "lan_remote_file_changed: a.txt");
  EXPECT_FALSE(fs::exists(root() / "a.txt"));
  EXPECT_EQ(local("b.txt"), "b");
  EXPECT_FALSE(session.baseline.contains("a.txt"));
  EXPECT_TRUE(session.baseline.contains("b.txt"));

  remote_.listed_digest.clear();
  // The listing now agrees with the content. a.txt never entered the baseline, so it is fetched as
  // a new file.
  ASSERT_TRUE(sync_lan_project_from_node(session));
  EXPECT_EQ(local("a.txt"), "a");
}

TEST_F(LanRunTest, ADeletionTheNodeStillHoldsIsRefused) {
  put("kept.txt", "x");
  open_session({{"kept.txt", "x"}});
  // Listed as gone, but the node says it is still there.
  remote_.files = {};
  NodeFiles* remote = &remote_;
  node_ = std::make_unique<TestNode>([remote](const bj::object& request) {
    // Contradicts the empty listing: the path is not listed, yet the node says that it exists.
    if (request.at("op") == "file.stat") {
      return std::string(R"({"status":200,"data":{"exists":true,"excluded":false}})");
    }
    return remote->answer(request);
  });
  // The first session belongs to the node just replaced, so it is dropped and a second one is
  // opened on the new node.
  TearDown();
  open_session({{"kept.txt", "x"}});
  LanSessionRegistryLock registry;
  auto synced = sync_lan_project_from_node(*registry->active);
  ASSERT_FALSE(synced);
  // This code is not among the soft ones, so the pass ends before the local file is touched.
  EXPECT_EQ(synced.error().text(), "lan_manifest_invalid");
  EXPECT_EQ(local("kept.txt"), "x");
}

TEST_F(LanRunTest, CloseQuiescesPullsTheLastChangesAndStops) {
  put("notes.md", "v1");
  open_session({{"notes.md", "v1"}});
  remote_.files = {{"notes.md", "v2"}};
  // Goes through the command rather than close_lan_session, so the checks on chat and run are part
  // of the path tested.
  auto closed = sandbox_lan_close(LanSelected{"chat-1", "run-1"});
  ASSERT_TRUE(closed) << closed.error().text();
  const std::string final_status =
      R"({"conflicts":[],"error":null,"height":720,"nodeId":"node-7","projectId":")" +
      project_id_ + R"(","run":"run-1","state":"closed","width":1280})";
  EXPECT_EQ(json::write(*closed), final_status);
  // The last pull sits between the quiesce and the stop. It reads notes.md because "v2" has
  // another digest than the "v1" in the baseline.
  EXPECT_EQ(ops(), (std::vector<std::string>{"desktop.quiesce", "file.list", "file.read", "stop"}));
  EXPECT_EQ(local("notes.md"), "v2");
  // The session is gone, but its final status is kept and still answers for the chat. A second
  // close finds nothing active.
  EXPECT_EQ(status(), final_status);
  EXPECT_EQ(text(sandbox_lan_close(LanSelected{"chat-1", "run-1"})), "lan_run_ended");
}

TEST_F(LanRunTest, AQuiesceRefusedLeavesTheSessionClosingAndIsAskedAgain) {
  open_session({});
  // The node answers, but not with the reason that confirms a stopped desktop.
  remote_.quiesce_reason = "busy";
  EXPECT_EQ(text(sandbox_lan_close(LanSelected{"chat-1", "run-1"})), "lan_quiesce_failed");
  const std::string now = status();
  // The closing flag was set before the refusal, so it stays, and frames are refused from then on
  // even though the session still exists.
  EXPECT_NE(now.find(R"("state":"closing")"), std::string::npos) << now;
  EXPECT_NE(now.find(R"("error":"lan_quiesce_failed")"), std::string::npos) << now;
  EXPECT_EQ(text(sandbox_lan_frame(LanSelected{"chat-1", "run-1"})), "lan_desktop_closing");

  remote_.quiesce_reason = "stopped";
  auto closed = sandbox_lan_close(LanSelected{"chat-1", "run-1"});
  ASSERT_TRUE(closed) << closed.error().text();
  // The quiesce appears twice because it is remembered only once confirmed. The first attempt
  // ended there, so there is a single listing.
  EXPECT_EQ(ops(), (std::vector<std::string>{"desktop.quiesce", "desktop.quiesce", "file.list",
                                             "stop"}));
}

TEST_F(LanRunTest, AFailedCloseAfterTheQuiesceSkipsItNextTime) {
  open_session({});
  {
    LanSessionRegistryLock registry;
    // Stands for an earlier close whose quiesce was confirmed and which then failed at a later
    // step.
    registry->active->quiesced = true;
  }
  auto closed = sandbox_lan_close(LanSelected{"chat-1", "run-1"});
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(ops(), (std::vector<std::string>{"file.list", "stop"}));
}

// The session task is the shared runtime's work: once the runtime has stopped (the program's
// exit stops it before static objects and the TLS library's state go), no round runs on.
TEST_F(LanRunTest, NoRoundOfTheBackgroundTaskRunsOnceTheRuntimeHasStopped) {
  // A round every 30 ms and a life of an hour, so that the rounds pull files and do not reach the
  // close.
  set_lan_task_timing_for_testing({std::chrono::milliseconds(30), std::chrono::hours(1)});
  // The same run name as given to the task; a round that finds another run returns false and ends
  // the task.
  open_session({}, "run-task");
  remote_.files = {{"first.txt", "one"}};
  start_lan_session_task("run-task");
  // Looks up to 400 times, 10 ms apart, so about four seconds at most, and goes on as soon as the
  // file is there.
  for (int i = 0; i < 400 && !fs::exists(root() / "first.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(local("first.txt"), "one");

  runtime::Runtime::shared().stop();
  remote_.files = {{"first.txt", "one"}, {"after-stop.txt", "late"}};
  // Ten ticks of 30 ms, enough for a round that was still running to fetch the new file.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Looked at before the runtime starts again, so work done after the restart cannot be mistaken
  // for a late round. The expectation itself waits until the runtime and the timing are restored
  // for the tests that follow.
  const bool pulled = fs::exists(root() / "after-stop.txt");
  runtime::Runtime::shared().start();
  set_lan_task_timing_for_testing({});
  EXPECT_FALSE(pulled) << "a round ran after the runtime had stopped";
}

TEST_F(LanRunTest, TheBackgroundTaskPullsChangesThenClosesAtTheEndOfItsLife) {
  set_lan_task_timing_for_testing({std::chrono::milliseconds(30), std::chrono::hours(1)});
  open_session({}, "run-task");
  remote_.files = {{"made-there.txt", "hello"}};
  start_lan_session_task("run-task");
  for (int i = 0; i < 400 && !fs::exists(root() / "made-there.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(local("made-there.txt"), "hello");

  // Its life is over: the task closes the session by itself.
  set_lan_task_timing_for_testing({std::chrono::milliseconds(30), std::chrono::milliseconds(0)});
  std::string now;
  // Polls the status the way a client would, up to about four seconds, until the final state
  // shows.
  for (int i = 0; i < 400; ++i) {
    now = text(sandbox_lan_status(LanChat{"chat-1"}));
    if (now.find(R"("state":"closed")") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  set_lan_task_timing_for_testing({});
  EXPECT_NE(now.find(R"("run":"run-task")"), std::string::npos) << now;
  EXPECT_NE(now.find(R"("state":"closed")"), std::string::npos) << now;
  const auto sent = ops();
  ASSERT_GE(sent.size(), 3u);
  // Just the tail is compared, since the number of listings before it depends on how many rounds
  // ran. No read is among the last three, because made-there.txt is already in the baseline.
  EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
            (std::vector<std::string>{"desktop.quiesce", "file.list", "stop"}));
}

TEST_F(LanRunTest, ExitClosesAnOpenSessionAndGoesOnWithoutOne) {
  // Without an active session the exit's close succeeds at once and asks the node nothing.
  EXPECT_TRUE(close_lan_session_at_exit());
  EXPECT_TRUE(node_->requests().empty());

  open_session({});
  remote_.files = {{"last.txt", "last"}};
  ASSERT_TRUE(close_lan_session_at_exit());
  EXPECT_EQ(local("last.txt"), "last");
  EXPECT_NE(status().find(R"("state":"closed")"), std::string::npos);

  // A node that never answers: the exit goes on once the limit has passed.
  node_ = std::make_unique<TestNode>([](const bj::object&) { return std::string("hang"); });
  open_session({});
  // The quiesce gets no answer, so the wait ends after 200 ms with a failure and the caller can go
  // on.
  auto waited = close_lan_session_at_exit(std::chrono::milliseconds(200));
  ASSERT_FALSE(waited);
  // The close given up ends at its next look at the session; the node goes too.
  node_.reset();
}

// The exit's close is work of the shared runtime: once its limit has run out it is given up,
// ends at its next look at the session, and the runtime's stop waits for it, while the node
// still hangs. A close left on a thread of its own ran on into the exit, holding the registry.
TEST_F(LanRunTest, AnExitCloseGivenUpEndsWithTheRuntimesStop) {
  node_ = std::make_unique<TestNode>([](const bj::object&) { return std::string("hang"); });
  open_session({});
  // Returns with the close still waiting on the node and holding the registry lock.
  ASSERT_FALSE(close_lan_session_at_exit(std::chrono::milliseconds(200)));
  const auto stopping = std::chrono::steady_clock::now();
  // Waits for the close that was given up. The mark set at the timeout lets it end early; without
  // that, the stop would last as long as the hanging request does.
  runtime::Runtime::shared().stop();
  const auto stop_took = std::chrono::steady_clock::now() - stopping;
  // The registry is free again once the close has ended.
  auto free = std::async(std::launch::async, [] { LanSessionRegistryLock registry; });
  // The lock is tried on another thread with a bounded wait, so a registry that is still held
  // shows up as a false value here.
  const bool freed = free.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // Started again before the expectations, as later tests need the shared runtime too.
  runtime::Runtime::shared().start();
  EXPECT_TRUE(freed) << "the stop returned with the close still holding the registry";
  EXPECT_LT(stop_took, std::chrono::seconds(5));
  // The next close is not refused by the one given up.
  node_ = std::make_unique<TestNode>(
      [this](const bj::object& request) { return remote_.answer(request); });
  open_session({});
  // A new exit close clears the mark left by an abandoned one before it starts, so this one runs
  // to its end.
  EXPECT_TRUE(close_lan_session_at_exit());
}

// The open command from a selector to a registered session, and what it refuses.
class LanOpenTest : public LanRunTest {
 protected:
  // Adds what the open command needs beyond a session: a faked cloud that lists the node and
  // grants a run, and a connector that leads to the test node.
  void SetUp() override {
    LanRunTest::SetUp();
    const Node n = node_->node();
    // Listed with the node's own fields, so the registration matches the one in the selector
    // unless a test changes one of them.
    cloud_.route(kNodesPath,
                 {200, "application/json",
                  R"({"code":0,"data":{"accountId":"acct-1","nodes":[)" + json::write(to_json(n)) +
                      "]}}"});
    cloud_.route(kRunsPath, {200, "application/json",
                             std::string(R"({"code":0,"data":{"run":")") + kRun +
                                 R"(","lease":"tok-1","expiresAt":)" +
                                 std::to_string(unix_now() + 120) + "}}"});
    // A plain pointer is captured, so a test that replaces node_ has to set the connector again.
    TestNode* node = node_.get();
    set_lan_node_connector_for_testing([node](const Node&, const LanTlsConfig& tls) {
      return connect_lan_addresses(node->addresses(), tls, std::chrono::seconds(12));
    });
    // The task the open starts stays asleep for the length of a test.
    set_lan_task_timing_for_testing({std::chrono::hours(1), std::chrono::hours(1)});
  }
  void TearDown() override {
    set_lan_task_timing_for_testing({});
    LanRunTest::TearDown();
  }
  // Writes a node with the field names of the cloud's list, so a test can change one field and
  // publish the result.
  static bj::value to_json(const Node& n) {
    return bj::object{{"organizationId", n.organization_id},
                      {"organizationName", n.organization_name},
                      {"nodeId", n.node_id},
                      {"host", n.host},
                      {"port", n.port},
                      {"tlsServerName", n.tls_server_name},
                      {"tlsCertDerBase64", n.tls_cert_der_base64}};
  }
  // Takes the place of a discovery: stores a selector under the consent id, bound to the owner,
  // the project snapshot and this one node. The age sets its time back, so expiry can be tested
  // without waiting.
  void selector(const std::string& consent,
                std::chrono::steady_clock::duration age = std::chrono::seconds(0)) {
    auto snapshot = load_lan_project_snapshot("chat-1");
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    put_lan_selector_for_testing(LanSelector{consent, owner_, *snapshot, {node_->node()},
                                             std::chrono::steady_clock::now() - age});
  }
  // The defaults describe an open that should succeed; a test changes the one argument it is
  // about.
  Result<bj::value> open(const std::string& consent, bool agreed = true,
                         const std::string& chat = "chat-1", const std::string& node = "node-7") {
    return sandbox_lan_open(LanOpen{chat, node, workspace_, consent, agreed});
  }
  // Each row's trigger, scope, status and comment, and its payload.
  std::vector<std::pair<std::string, bj::value>> approvals() {
    std::vector<std::pair<std::string, bj::value>> out;
    auto c = storage::open_app_database();
    if (!c) return out;
    // Joins the columns with "|" so that one prefix check covers several of them, and leaves the
    // payload apart to be compared as JSON.
    auto rows = c->prepare(
        "SELECT trigger_kind || '|' || scope_kind || '|' || scope_id || '|' || status || '|' || "
        "decision_comment || '|' || requested_by || '|' || approved_by, payload_json "
        "FROM approval_records ORDER BY requested_at");
    if (!rows) return out;  // no table yet: no rows
    while (true) {
      auto step = rows->step();
      if (!step || *step != storage::StepResult::kRow) break;
      out.emplace_back(rows->column_text(0), bj::parse(rows->column_text(1)));
    }
    return out;
  }
};

TEST_F(LanOpenTest, OpeningStagesTheProjectAndRegistersTheSession) {
  put("src/main.rs", "fn main() {}");
  put("README.md", "hello");
  // Present on disk but expected to stay there; its absence is checked among the writes the node
  // received.
  put(".env", "TOKEN=1");
  selector("c-1");
  auto opened = open("c-1");
  ASSERT_TRUE(opened) << opened.error().text();
  const std::string ready =
      R"({"conflicts":[],"error":null,"height":720,"nodeId":"node-7","projectId":")" +
      project_id_ + R"(","run":")" + kRun + R"(","state":"ready","width":1280})";
  EXPECT_EQ(json::write(*opened), ready);
  // The project as scanned, in path order, each with its digest; the secret stays home.
  auto root = domain::command_runs::open_lan_project(fs::path(workspace_));
  ASSERT_TRUE(root);
  // The expected list comes from a fresh scan of the folder, so the test does not depend on which
  // other files the fixture has put there.
  auto scanned = lan_project_manifest(*root);
  ASSERT_TRUE(scanned) << scanned.error().text();
  std::vector<std::string> expected_ops{"start"};
  std::vector<std::string> expected_names;
  for (const auto& [path, entry] : *scanned) {
    expected_ops.push_back("file.write");
    expected_names.push_back(path);
  }
  expected_ops.push_back("desktop.launch");
  EXPECT_EQ(ops(), expected_ops);
  EXPECT_EQ(json::write(node_->requests()[0].at("args")), R"({"prepareProject":true})");
  std::vector<std::string> sent_names;
  const auto requests = node_->requests();
  // Skips the first request, "start", and the last, "desktop.launch". With two files there are
  // four requests, and the loop visits numbers 1 and 2.
  for (std::size_t i = 1; i + 1 < requests.size(); ++i) {
    const bj::object& args = requests[i].at("args").as_object();
    const std::string name(args.at("name").as_string());
    sent_names.push_back(name);
    // The node is told the digest that each file should have, and it has to be the scanned one.
    EXPECT_EQ(args.at("expectedSha256").as_string(), scanned->at(name).sha256);
  }
  EXPECT_EQ(sent_names, expected_names);
  EXPECT_EQ(remote_.writes.at("README.md"), "hello");
  EXPECT_EQ(remote_.writes.at("src/main.rs"), "fn main() {}");
  EXPECT_FALSE(remote_.writes.contains(".env"));
  {
    LanSessionRegistryLock registry;
    ASSERT_TRUE(registry->active);
    // The baseline is exactly what was sent, so the first pull will see just what has changed
    // since the open.
    EXPECT_EQ(registry->active->baseline, *scanned);
  }
  EXPECT_EQ(status(), ready);

  const auto rows = approvals();
  ASSERT_EQ(rows.size(), 1u);
  // The record holds the resolved path, which can differ from workspace_ when a part of it is a
  // symbolic link.
  const std::string canonical = fs::canonical(workspace_).string();
  EXPECT_TRUE(rows[0].first.starts_with(
      "lan_desktop_session|chat_session|chat-1|approved|User confirmed project transfer to the "
      "named organization node|"))
      << rows[0].first;
  // The record states the limits in force: 524288 bytes for a file, 1024 files, and 67108864 bytes
  // in total, which is 1024 times 65536.
  EXPECT_EQ(rows[0].second,
                bj::value(bj::object{
                    {"lanDesktopSessionApprovalV1",
                     bj::object{{"sessionId", "chat-1"},
                                {"projectId", project_id_},
                                {"projectRoot", canonical},
                                {"organizationId", "org-1"},
                                {"nodeId", "node-7"},
                                {"policy", "gitignore-and-secret-exclusions-v1"},
                                {"maxFileBytes", 524288},
                                {"maxFiles", 1024},
                                {"maxTotalBytes", 67108864}}}}));
  // Asked and decided by the same local user.
  const std::string who = rows[0].first.substr(rows[0].first.rfind("node|") + 5);
  // What is left after the comment column is "requested_by|approved_by", so this bar splits the
  // two names.
  const auto bar = who.find('|');
  ASSERT_NE(bar, std::string::npos);
  EXPECT_FALSE(who.substr(0, bar).empty());
  EXPECT_EQ(who.substr(0, bar), who.substr(bar + 1));

  // One session per process, whichever chat asks.
  thread("chat-2", project_id_);
  auto snapshot = load_lan_project_snapshot("chat-2");
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  // The second chat gets a fresh selector of its own, so the open session is the only reason left
  // to refuse it.
  put_lan_selector_for_testing(
      LanSelector{"c-2", owner_, *snapshot, {node_->node()}, std::chrono::steady_clock::now()});
  EXPECT_EQ(text(open("c-2", true, "chat-2")), "lan_desktop_already_open");
}

TEST_F(LanOpenTest, RefusalsBeforeTheNode) {
  selector("kept");
  // Refused before the selector is taken: the next attempt still finds it and fails on the unknown
  // node instead. That attempt uses it up, so the third one is sent back to discovery.
  EXPECT_EQ(text(open("kept", false)), "lan_project_transfer_consent_required");
  // A selector is taken by the first attempt, whatever that attempt's fate.
  EXPECT_EQ(text(open("kept", true, "chat-1", "node-8")), "lan_node_unavailable");
  EXPECT_EQ(text(open("kept")), "lan_rediscovery_required");

  struct Case {
    std::string name;
    std::chrono::seconds age;
    std::string chat;
    std::string error;
  };
  thread("chat-2", project_id_);
  // 299 seconds still opens and 301 does not, which puts the limit around five minutes with a
  // little room for the time the test itself takes. The last row fails because the selector was
  // made for chat-1.
  const std::vector<Case> cases = {
      {"299 seconds old", std::chrono::seconds(299), "chat-1", ""},
      {"301 seconds old", std::chrono::seconds(301), "chat-1", "lan_rediscovery_required"},
      {"another chat's", std::chrono::seconds(0), "chat-2", "lan_rediscovery_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    selector("c-" + c.name, c.age);
    auto got = open("c-" + c.name, true, c.chat);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().text();
      LanSessionRegistryLock registry;
      // Drops the session of the row that succeeds, since one still open would block the opens
      // that follow.
      registry->active.reset();
    } else {
      EXPECT_EQ(text(got), c.error);
    }
  }
  // The one record comes from the row that opened; none of the refused attempts left an approval.
  EXPECT_EQ(approvals().size(), 1u);
}

TEST_F(LanOpenTest, ANodeListedDifferentlyOrAnOddDesktopSizeRegistersNothing) {
  selector("moved");
  Node moved = node_->node();
  // The selector keeps the old port while the cloud now lists the next one, so the two
  // registrations differ.
  moved.port = static_cast<std::uint16_t>(moved.port + 1);
  cloud_.route(kNodesPath, {200, "application/json",
                            R"({"code":0,"data":{"accountId":"acct-1","nodes":[)" +
                                json::write(to_json(moved)) + "]}}"});
  EXPECT_EQ(text(open("moved")), "lan_node_registration_changed");
  // The change is noticed before a connection is used and before the approval is recorded.
  EXPECT_TRUE(node_->requests().empty());
  EXPECT_TRUE(approvals().empty());
  SetUp();

  // Too small, too large, negative, a string and null: each is put into the reply as raw JSON, so
  // the quoted 1280 really arrives as a string.
  for (const std::string width : {"0", "8193", "-1", "\"1280\"", "null"}) {
    SCOPED_TRACE(width);
    NodeFiles* remote = &remote_;
    node_ = std::make_unique<TestNode>([remote, width](const bj::object& request) {
      if (request.at("op") == "desktop.launch") {
        return R"({"status":200,"data":{"width":)" + width + R"(,"height":720}})";
      }
      return remote->answer(request);
    });
    TestNode* node = node_.get();
    set_lan_node_connector_for_testing([node](const Node&, const LanTlsConfig& tls) {
      return connect_lan_addresses(node->addresses(), tls, std::chrono::seconds(12));
    });
    // The cloud has to list the node just made, or the open would stop at the registration check
    // and not reach the launch.
    cloud_.route(kNodesPath, {200, "application/json",
                              R"({"code":0,"data":{"accountId":"acct-1","nodes":[)" +
                                  json::write(to_json(node_->node())) + "]}}"});
    selector("w" + width);
    EXPECT_EQ(text(open("w" + width)), "lan_display_invalid");
    // The bare closed status, without a run or a size, shows that no session was registered and no
    // final status was left.
    EXPECT_EQ(status(), R"({"conflicts":[],"state":"closed"})");
  }
}

// The node must present exactly the registered certificate, within its validity and for the
// registered name; anything else ends the open at the handshake, before a file leaves.
TEST_F(LanOpenTest, OnlyTheRegisteredCertificateOpensASession) {
  put("a.txt", "a");
  const auto other = testing::make_test_certificate();
  struct Case {
    std::string name;
    long not_after_seconds;
    // Changes the node as the cloud registers it. The certificate that the node presents stays the
    // same.
    std::function<void(Node&)> registered;
  };
  // Each row breaks one condition: the certificate's bytes, the name, or the validity, where -60
  // means that it ended a minute ago.
  const std::vector<Case> cases{
      {"another certificate of the same subject", 86400,
       [&](Node& n) { n.tls_cert_der_base64 = base64_encode(other->der); }},
      {"a name the certificate does not cover", 86400,
       [](Node& n) { n.tls_server_name = "other.lan"; }},
      {"the registered certificate after its end", -60, [](Node&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeFiles* remote = &remote_;
    node_ = std::make_unique<TestNode>(
        [remote](const bj::object& request) { return remote->answer(request); },
        testing::make_test_certificate(c.not_after_seconds));
    TestNode* node = node_.get();
    set_lan_node_connector_for_testing([node](const Node&, const LanTlsConfig& tls) {
      return connect_lan_addresses(node->addresses(), tls, std::chrono::seconds(12));
    });
    Node registered = node_->node();
    c.registered(registered);
    // The cloud and the selector both get the altered node, so the registration check passes and
    // the handshake is what fails.
    cloud_.route(kNodesPath, {200, "application/json",
                              R"({"code":0,"data":{"accountId":"acct-1","nodes":[)" +
                                  json::write(to_json(registered)) + "]}}"});
    auto snapshot = load_lan_project_snapshot("chat-1");
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    put_lan_selector_for_testing(LanSelector{"c-" + c.name, owner_, *snapshot, {registered},
                                             std::chrono::steady_clock::now()});
    EXPECT_EQ(text(open("c-" + c.name)), "lan_tls_verification_failed");
    // Neither a request nor a file reached the node, although a.txt was waiting to be sent.
    EXPECT_TRUE(node_->requests().empty());
    EXPECT_TRUE(remote_.writes.empty());
    EXPECT_EQ(status(), R"({"conflicts":[],"state":"closed"})");
  }
}

TEST_F(LanOpenTest, ANodeThatIsNotReadyStopsTheOpen) {
  NodeFiles* remote = &remote_;
  node_ = std::make_unique<TestNode>([remote](const bj::object& request) {
    // The text "yes" is not the boolean true, so the node does not count as ready.
    if (request.at("op") == "start") return std::string(R"({"status":200,"data":{"projectReady":"yes"}})");
    return remote->answer(request);
  });
  TestNode* node = node_.get();
  set_lan_node_connector_for_testing([node](const Node&, const LanTlsConfig& tls) {
    return connect_lan_addresses(node->addresses(), tls, std::chrono::seconds(12));
  });
  cloud_.route(kNodesPath, {200, "application/json",
                            R"({"code":0,"data":{"accountId":"acct-1","nodes":[)" +
                                json::write(to_json(node_->node())) + "]}}"});
  put("a.txt", "a");
  selector("c-1");
  EXPECT_EQ(text(open("c-1")), "lan_node_staging_unavailable");
  // The open ends right after "start": no file is written to the node and no desktop is launched.
  EXPECT_EQ(ops(), (std::vector<std::string>{"start"}));
  EXPECT_EQ(status(), R"({"conflicts":[],"state":"closed"})");
}

}  // namespace lan_run_tests
}  // namespace nuvra::commands::sandbox
