// A LAN desktop session of a saved chat project on a TLS node on 127.0.0.1: input, frames and
// status under the session registry, the errors that end a session, and the final status.
#include "commands/sandbox/lan/lan_session.h"

#include <chrono>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/sandbox/lan/lan_commands.h"
#include "commands/sandbox/lan/lan_test_node.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "utils/json_writer.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::TestNode;
using testing::kOwner;
using testing::unix_now;

// Holds the same generation, account and device as kOwner, so a session opened with that owner
// passes the owner check until a test writes another account.
constexpr const char* kAccount =
    R"({"verified":true,"ownerLoginGeneration":"gen-3","accountId":"acct-1",)"
    R"("deviceId":"dev-9","accessStatus":"active"})";

// Folds success and failure into one string, so a single EXPECT_EQ can compare either the JSON or
// the error code.
std::string text(const Result<bj::value>& r) { return r ? json::write(*r) : r.error().text(); }

// The first 24 bytes of a PNG stating this size, and some more.
std::string png_of(std::uint32_t w, std::uint32_t h) {
  // The explicit length 16 is needed because the literal holds zero bytes; built from the bare
  // literal, the string would stop at the first of them.
  std::string b("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
  for (std::uint32_t v : {w, h}) {
    // Big-endian, as PNG stores its sizes: 1600 is 0x640 and becomes 00 00 06 40.
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>(v >> shift));
  }
  // Brings the total to 44 bytes, which is 60 base64 characters; the first 32 of them carry the 24
  // header bytes.
  b += std::string(20, '\x01');
  return base64_encode(b);
}

// Each test starts with a signed-in account and a saved chat-1 in the fixture's project. The
// session under test is put straight into the process-wide registry, and the commands are then
// called as a client would call them.
class LanSessionTest : public domain::chat_store::ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    // The directory has to exist before account() writes its file there.
    fs::create_directories(storage_plane::state_dir());
    account(kAccount);
    thread("chat-1", project_id_);
  }
  // The registry outlives a test, so a session or final status left in it would show up in the
  // next one. Dropping the session here also closes its connection.
  void TearDown() override {
    LanSessionRegistryLock registry;
    registry->active.reset();
    registry->final_status.reset();
  }
  // Replacing this file in mid-test is how a test makes another account sign in.
  void account(const std::string& json) {
    nuvra::testing::write_file(storage_plane::state_dir() / "cloud-account.json", json);
  }
  // Registers a session of chat-1 on `node` with a lease of `seconds` left.
  void open_session(TestNode& node, std::int64_t seconds = 100) {
    // Builds the session by hand, with no launch request, so node.requests() stays empty until the
    // test sends something. A failed ASSERT returns from this helper only and leaves the registry
    // as it was.
    LanSession s;
    auto tls = build_lan_tls_config(node.node());
    ASSERT_TRUE(tls);
    auto c = connect_lan_addresses(node.addresses(), *tls, std::chrono::seconds(12));
    ASSERT_TRUE(c) << c.error().text();
    s.connection.emplace(std::move(*c));
    s.owner = kOwner;
    auto snapshot = load_lan_project_snapshot("chat-1");
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    s.snapshot = *snapshot;
    s.chat_session_id = "chat-1";
    s.node = node.node();
    // The lease end is in Unix seconds; with `seconds` at 0 it equals the current time, which
    // leaves no lease time at all.
    s.lease = Lease{"run-1", "tok-1", unix_now() + seconds};
    auto root = domain::command_runs::open_lan_project(s.snapshot.root);
    ASSERT_TRUE(root) << root.error().text();
    s.project_root = std::move(*root);
    s.width = 1600;
    s.height = 900;
    s.conflicts = {"folder_busy"};
    // Taken only once the session is complete, so connecting happens outside the lock. A caller
    // must not hold the lock already, since its mutex is not recursive.
    LanSessionRegistryLock registry;
    registry->active = std::move(s);
  }
  // The run comes first here, while LanInput takes the session first.
  Result<bj::value> input(std::string run, std::string session, bj::value event) {
    return sandbox_lan_input(LanInput{session, run, event});
  }
  std::string status(const std::string& chat = "chat-1") {
    return text(sandbox_lan_status(LanChat{chat}));
  }
  std::string frame(const std::string& run = "run-1") {
    return text(sandbox_lan_frame(LanSelected{"chat-1", run}));
  }
};

// Answers each op by the script's table; "desktop.input" with success.
TestNode::Script replies(std::map<std::string, std::vector<std::string>>* queue) {
  // The node's thread reads the map through this pointer. Tests declare the map before the node,
  // so the thread is joined before the map goes, and they refill it only while no request is under
  // way.
  return [queue](const bj::object& request) -> std::string {
    const std::string op(request.at("op").as_string());
    auto it = queue->find(op);
    // An op without an entry, or with its replies used up, gets a plain success.
    if (it == queue->end() || it->second.empty()) return R"({"status":200,"data":{"ok":true}})";
    std::string next = it->second.front();
    // Each reply serves once, so two queued replies answer two requests in order.
    it->second.erase(it->second.begin());
    return next;
  };
}

TEST_F(LanSessionTest, AnEventReachesTheNodeUnchangedAndTheStatusComesBack) {
  std::map<std::string, std::vector<std::string>> queue;
  TestNode node(replies(&queue));
  open_session(node);
  const bj::object event{{"op", "click"}, {"x", 10}, {"y", 20}, {"button", "left"}};
  const std::string ready =
      R"({"conflicts":["folder_busy"],"error":null,"height":900,"nodeId":"node-7","projectId":")" +
      project_id_ + R"(","run":"run-1","state":"ready","width":1600})";
  // The command returns the session status, not the node's own {"ok":true}.
  EXPECT_EQ(text(input("run-1", "chat-1", event)), ready);
  ASSERT_EQ(node.requests().size(), 1u);
  // send_lan_request builds the object as op, run, lease, args; the expected text has the keys in
  // alphabetical order. The lease goes out as its token, without the expiry.
  EXPECT_EQ(json::write(node.requests()[0]),
            R"({"args":)" + json::write(event) +
                R"(,"lease":"tok-1","op":"desktop.input","run":"run-1"})");
  EXPECT_EQ(status(), ready);
  // Another chat sees no session, and the active one is left alone.
  EXPECT_EQ(status("chat-2"), R"({"conflicts":[],"state":"closed"})");
  // Asked again to show that the question from chat-2 neither ended nor altered the session.
  EXPECT_EQ(status(), ready);
}

TEST_F(LanSessionTest, RefusalsBeforeTheNodeSendNothing) {
  std::map<std::string, std::vector<std::string>> queue;
  TestNode node(replies(&queue));
  open_session(node);
  struct Case {
    std::string run, session;
    bj::value event;
    std::string error;
  };
  // In turn: a run that is not active, a chat that does not own the run, an op that is no input
  // event, and an event that is too long. The last has 65536 letters plus 23 bytes of JSON around
  // them, 65559 in all.
  const std::vector<Case> cases = {
      {"run-2", "chat-1", bj::object{{"op", "click"}}, "lan_run_ended"},
      {"run-1", "chat-2", bj::object{{"op", "click"}}, "lan_run_ended"},
      {"run-1", "chat-1", bj::object{{"op", "screenshot"}}, "lan_input_invalid"},
      {"run-1", "chat-1", bj::object{{"op", "type"}, {"text", std::string(65536, 'a')}},
       "lan_input_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(input(c.run, c.session, c.event)), c.error) << c.run << " " << c.session;
  }
  EXPECT_TRUE(node.requests().empty());
  EXPECT_EQ(frame("run-0"), "lan_run_ended");
  // Nothing was recorded on the active session either.
  auto out = input("run-1", "chat-1", bj::object{{"op", "key"}, {"key", "a"}});
  ASSERT_TRUE(out) << out.error().text();
  // A refusal recorded on the session would appear here as its last error.
  EXPECT_EQ(out->at("error"), nullptr);
}

TEST_F(LanSessionTest, AnEventJustInsideTheBoundIsSent) {
  std::map<std::string, std::vector<std::string>> queue;
  TestNode node(replies(&queue));
  open_session(node);
  // {"op":"type","text":"..."} is 23 bytes around the text.
  const std::string body(65536 - 23, 'a');
  auto out = input("run-1", "chat-1", bj::object{{"op", "type"}, {"text", body}});
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(node.requests().size(), 1u);
  // The bound counts the whole serialized event and includes 65536 itself: 65513 letters plus 23
  // bytes.
  EXPECT_EQ(json::write(node.requests()[0].at("args")).size(), 65536u);
}

TEST_F(LanSessionTest, AClosingSessionRefusesInputAndFrames) {
  std::map<std::string, std::vector<std::string>> queue;
  TestNode node(replies(&queue));
  open_session(node);
  {
    // The inner scope releases the lock before input() runs; the command takes the same lock and
    // would otherwise wait for ever.
    LanSessionRegistryLock registry;
    registry->active->closing = true;
  }
  EXPECT_EQ(text(input("run-1", "chat-1", bj::object{{"op", "scroll"}})), "lan_desktop_closing");
  EXPECT_EQ(frame(), "lan_desktop_closing");
  EXPECT_TRUE(node.requests().empty());
  // Closing stops input and frames, but the status can still be read.
  EXPECT_NE(status().find(R"("state":"closing")"), std::string::npos);
}

TEST_F(LanSessionTest, FramesAreCheckedAgainstTheDesktopSize) {
  std::map<std::string, std::vector<std::string>> queue;
  TestNode node(replies(&queue));
  open_session(node);
  const std::string good = png_of(1600, 900);
  queue["desktop.frame"] = {R"({"status":200,"data":{"png":")" + good + R"("}})"};
  EXPECT_EQ(frame(), R"({"dataBase64":")" + good +
                         R"(","height":900,"mimeType":"image/png","width":1600})");

  // In turn: height off by one, sides swapped, text cut one character short of the 32 that hold
  // the header, characters outside base64, valid base64 without a PNG signature, a number for the
  // picture, and no data.
  const std::string refused[] = {
      R"({"status":200,"data":{"png":")" + png_of(1600, 901) + R"("}})",
      R"({"status":200,"data":{"png":")" + png_of(900, 1600) + R"("}})",
      R"({"status":200,"data":{"png":")" + good.substr(0, 31) + R"("}})",
      R"({"status":200,"data":{"png":")" + std::string(40, '!') + R"("}})",
      R"({"status":200,"data":{"png":")" + base64_encode(std::string(40, 'x')) + R"("}})",
      R"({"status":200,"data":{"png":7}})",
      R"({"status":200,"data":null})",
  };
  for (const auto& reply : refused) {
    // The previous reply was removed when it was served, so each round queues its own.
    queue["desktop.frame"] = {reply};
    EXPECT_EQ(frame(), "lan_frame_invalid") << reply;
  }
  // Recorded on the session, which a young session survives.
  const std::string now = status();
  EXPECT_NE(now.find(R"("state":"ready")"), std::string::npos) << now;
  EXPECT_NE(now.find(R"("error":"lan_frame_invalid")"), std::string::npos) << now;
}

TEST_F(LanSessionTest, AnEndingErrorLeavesTheFinalStatusForItsChatAndOwnerOnly) {
  std::map<std::string, std::vector<std::string>> queue;
  TestNode node(replies(&queue));
  open_session(node);
  // map_lan_reply turns 500 into lan_node_unavailable, which a young session survives, and 403
  // into lan_authority_denied, which ends it. Both are well-formed replies, so the second request
  // can use the same connection.
  queue["desktop.input"] = {R"({"status":500})", R"({"status":403})"};
  EXPECT_EQ(text(input("run-1", "chat-1", bj::object{{"op", "move"}})), "lan_node_unavailable");
  EXPECT_NE(status().find(R"("error":"lan_node_unavailable")"), std::string::npos);
  EXPECT_EQ(text(input("run-1", "chat-1", bj::object{{"op", "move"}})), "lan_authority_denied");
  // The final status keeps the run, size and conflicts of the ended session; only the state and
  // the error differ from a live one.
  const std::string failed =
      R"({"conflicts":["folder_busy"],"error":"lan_authority_denied","height":900,)"
      R"("nodeId":"node-7","projectId":")" + project_id_ +
      R"(","run":"run-1","state":"failed","width":1600})";
  EXPECT_EQ(status(), failed);
  EXPECT_EQ(status("chat-2"), R"({"conflicts":[],"state":"closed"})");
  // Once the session has ended, the run is simply gone; the earlier denial is not repeated.
  EXPECT_EQ(text(input("run-1", "chat-1", bj::object{{"op", "move"}})), "lan_run_ended");
  // Another account signs in: the record goes.
  account(R"({"verified":true,"ownerLoginGeneration":"gen-4","accountId":"acct-2",)"
          R"("deviceId":"dev-9","accessStatus":"active"})");
  EXPECT_EQ(status(), R"({"conflicts":[],"state":"closed"})");
}

TEST_F(LanSessionTest, AnExpiredLeaseEndsTheSessionAtTheNextRefresh) {
  std::map<std::string, std::vector<std::string>> queue;
  TestNode node(replies(&queue));
  // A lease with no time left is still accepted into the registry; the refresh inside status() is
  // what finds it expired.
  open_session(node, 0);
  const std::string got = status();
  EXPECT_NE(got.find(R"("state":"failed")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("error":"lan_lease_expired")"), std::string::npos) << got;
  EXPECT_TRUE(node.requests().empty());
}

TEST_F(LanSessionTest, AReplyIsDroppedWhenTheAccountChangedWhileInFlight) {
  // The script runs on the node's thread and writes the new account before the reply leaves, so
  // the change is in place before the client can read the answer.
  TestNode node([this](const bj::object&) {
    account(R"({"verified":true,"ownerLoginGeneration":"gen-4","accountId":"acct-2",)"
            R"("deviceId":"dev-9","accessStatus":"active"})");
    return std::string(R"({"status":200,"data":{}})");
  });
  open_session(node);
  // The node answered 200, yet the caller gets the owner error, because an outcome counts only
  // while the session still checks out.
  EXPECT_EQ(text(input("run-1", "chat-1", bj::object{{"op", "click"}})), "lan_account_changed");
  EXPECT_EQ(status(), R"({"conflicts":[],"state":"closed"})");  // ended, shown to nobody else
}

TEST_F(LanSessionTest, WhichErrorsEndTheSession) {
  std::map<std::string, std::vector<std::string>> queue;
  TestNode node(replies(&queue));
  struct Case {
    std::string error;
    bool connected;
    int age_seconds;
    bool ends;
  };
  // Age matters only for lan_node_unavailable: it is survived at 0 seconds and ends the session at
  // 606. A busy owner check is survived even at 606. With the connection gone, either of them ends
  // the session at once.
  const Case cases[] = {
      {"lan_node_unavailable", true, 0, false},
      {"lan_node_unavailable", true, 606, true},
      {"lan_owner_verification_unavailable", true, 606, false},
      {"lan_lease_expired", true, 0, true},
      {"lan_account_changed", true, 0, true},
      {"lan_project_changed", true, 0, true},
      {"lan_authority_denied", true, 0, true},
      {"lan_private_assistant_project", true, 0, true},
      {"lan_saved_project_chat_required", true, 0, true},
      {"lan_node_unavailable", false, 0, true},
      {"lan_owner_verification_unavailable", false, 0, true},
  };
  for (const auto& c : cases) {
    // Has to come before the lock below, as open_session takes the same one.
    open_session(node);
    LanSessionRegistryLock registry;
    if (!c.connected) registry->active->connection.reset();
    // Moving the opening time back makes the session older without waiting.
    registry->active->opened_at -= std::chrono::seconds(c.age_seconds);
    record_lan_session_error(*registry, c.error);
    EXPECT_EQ(!registry->active.has_value(), c.ends) << c.error << " " << c.age_seconds;
    if (c.ends) {
      EXPECT_EQ(registry->final_status->status.at("state"), "failed");
      EXPECT_EQ(registry->final_status->status.at("error"), c.error.c_str());
    } else {
      EXPECT_EQ(*registry->active->last_error, c.error);
    }
    // A surviving session still holds its connection, and the node serves one at a time. Left
    // open, it would keep the next open_session waiting in its handshake until the limit ran out.
    registry->active.reset();
  }
}

}  // namespace
}  // namespace nuvra::commands::sandbox
