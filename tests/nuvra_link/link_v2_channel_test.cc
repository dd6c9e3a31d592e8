// Link v2 end to end: nuvra_desktop head-less on its test channel makes invites, and a scripted
// phone (another Noise implementation, in Python) pairs and talks to it over loopback.
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "app_db_rows.h"
#include "commands/cloud_account/cloud_account.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one run of the phone script printed, sorted by kind. A run that could not start or got no
// reply keeps the empty defaults, so a comparison of reply_result with an expected word fails by
// itself.
struct PhoneRun {
  // The `result` member of `reply`, copied out. Empty means that no handshake reply was printed,
  // which is not the same as a refusal: the restart test retries on it, and the wrong-path test
  // expects it.
  std::string reply_result;
  bj::object reply;
  // What the phone printed as frames after the handshake, in the order of its output. Several
  // tests index this by request order, so they hold only where no event can come in between.
  std::vector<bj::object> frames;
  // The word the script gave for the end of the connection, such as "desktop" or "http 404"; empty
  // when it printed none.
  std::string closed;
};

// Helpers shared by all the tests below. A test calls start_desktop() itself rather than in SetUp,
// so that it can first put a cloud origin into the environment or start a relay.
class LinkV2ChannelTest : public testing::DesktopChannelTest {
 protected:
  LinkV2ChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // Connections that end with an error are logged at debug level only.
    env_.set("NUVRA_LOG", "info,nuvra_link_desktop=debug");
  }
  void TearDown() override {
    // The log is printed before the base class tears down, so it does not depend on what that step
    // leaves behind.
    if (HasFailure() && !log_.empty()) std::cerr << testing::read_file(log_) << "\n";
    DesktopChannelTest::TearDown();
  }

  // What a phone needs from an invite: the key and code cut out of the link, and the port the
  // desktop listens on. The whole reply is kept too, for tests that compare ids and names.
  struct Invite {
    std::string key;
    std::string code;
    int port = 0;
    bj::object reply;
  };

  // Asks for an invite over the command channel and takes it apart as a phone would. The checks
  // are EXPECT rather than ASSERT because a fatal assertion can stand only in a function that
  // returns void.
  Invite invite() {
    Invite out;
    out.reply = ok("nuvra_link_v2_create_invite", bj::object{}).as_object();
    // The match object holds iterators into this string, so it has to be a named one that outlives
    // both searches.
    const std::string uri(out.reply.at("uri").as_string());
    std::smatch m;
    // 43 characters of unpadded base64url carry 258 bits, enough for a key of 32 bytes; the 22
    // characters of the code below carry 132 bits, enough for 16 bytes.
    EXPECT_TRUE(std::regex_search(uri, m, std::regex("[?&]k=([A-Za-z0-9_-]{43})"))) << uri;
    out.key = m[1];
    EXPECT_TRUE(std::regex_search(uri, m, std::regex("&c=([A-Za-z0-9_-]{22})"))) << uri;
    out.code = m[1];
    // Read after the command has answered, because the port is taken from the listener's state
    // file and not from the reply.
    out.port = listener_port();
    return out;
  }
  // Reads the port the desktop wrote down for its listener. Parsing throws when the file holds no
  // JSON or no port, so call this once an invite was made or a phone has been answered.
  int listener_port() {
    const std::string text =
        testing::read_file(data_dir() / "state" / "nuvra-link" / "v2" / "listener.json");
    return static_cast<int>(bj::parse(text).at("port").as_int64());
  }

  // A phone's private key from a seed, as hex; the seed sits where clamping leaves it alone.
  static std::string phone_key(int seed) {
    // Two digits, the seed and sixty more digits make 64 hex digits, a 32-byte key: seed 4 gives
    // "7704777...". The seed is the second byte, while X25519 clamping changes just the first and
    // the last. Seeds equal modulo 256 give the same phone, so phones of one test need different
    // ones; the highest used here is 130.
    return fmt::format("77{:02x}", seed % 256) + std::string(60, '7');
  }

  // `tolerant`: a phone whose desktop is killed under it may print anything.
  PhoneRun phone(bj::object plan, bool tolerant = false) {
    // The counter is atomic and raised before use, so phones started from several threads at once
    // each write and read a plan file of their own.
    const fs::path plan_file = temp_path() / fmt::format("plan-{}.json", ++plans_);
    testing::write_file(plan_file, bj::serialize(plan));
    // The plan goes in on standard input. Standard error is joined to the output, so a Python
    // traceback turns up as a line that is not JSON and is reported below instead of being lost.
    const std::string command =
        fmt::format("/usr/bin/python3 {} < {} 2>&1", NUVRA_PHONE_SCRIPT, plan_file.string());
    // The call blocks until the script ends its output and exits. A test that must act while the
    // phone is connected therefore runs it on a thread, and reads the result after joining.
    PhoneRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    // A line is taken whole up to 69999 characters, which leaves room for the largest frames the
    // tests use. A longer one would come in pieces, none of which would be read as the frame it
    // was.
    char line[70000];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      boost::system::error_code ec;
      bj::value v = bj::parse(line, ec);
      if (ec || !v.is_object()) {
        if (!tolerant) ADD_FAILURE() << "phone said: " << line;
        continue;
      }
      const bj::object& o = v.as_object();
      if (auto* r = o.if_contains("reply")) {
        // The script passes on the received text as a string inside its own JSON line, hence the
        // second parse. Boost.JSON objects keep their insertion order, so serializing the result
        // again shows the keys in the order the desktop sent them; the exact text comparisons in
        // the tests depend on that.
        run.reply = bj::parse(r->as_string()).as_object();
        run.reply_result = std::string(run.reply.at("result").as_string());
      } else if (auto* f = o.if_contains("frame")) {
        run.frames.push_back(bj::parse(f->as_string()).as_object());
      } else if (auto* c = o.if_contains("closed")) {
        run.closed = std::string(c->as_string());
      }
    }
    ::pclose(pipe);
    // pclose has waited for the script by now, so its process is gone before the caller goes on.
    return run;
  }
  // Builds the script's input for one connection. Tests add members to the returned object for
  // special behaviour, such as another path or a longer stay.
  bj::object plan(const Invite& inv, int seed, std::optional<std::string> code,
                  bj::array frames = {}) {
    bj::object p{{"port", inv.port},
                 {"desktopKey", inv.key},
                 {"phoneKey", phone_key(seed)},
                 {"frames", std::move(frames)}};
    // Without a code the member is left out altogether, which is how a phone that is already
    // paired connects; a phone the desktop does not know is then refused with "unknown_device".
    if (code) p["code"] = *code;
    return p;
  }
  // A request frame with its keys in a fixed order. `p` is present even when no parameters are
  // given, as null.
  static bj::object req(std::uint64_t id, std::string_view m, bj::value p = nullptr) {
    return bj::object{{"t", "req"}, {"id", id}, {"m", m}, {"p", std::move(p)}};
  }
  // Pairs a phone and lets it disconnect, so on return it is known to the desktop and later plans
  // for the same seed need no code. An invite pairs one phone, so each further phone needs a new
  // invite.
  std::string pair_phone(const Invite& inv, int seed) {
    PhoneRun run = phone(plan(inv, seed, inv.code));
    EXPECT_EQ(run.reply_result, "paired");
    return run.reply_result;
  }

  std::int64_t count_rows(const std::string& sql) const {
    return testing::count_app_db_rows(data_dir(), sql);
  }

  // The payload of the next desktop event `name` seen on the channel (read lines included).
  std::optional<bj::value> event(std::string_view name) {
    // The search starts from events_seen_, so that one event is not counted twice: tests that
    // expect two events of the same name call this twice and need the later one the second time.
    auto line = channel().next_from(
        events_seen_,
        [&](const bj::object& o) {
          const bj::value* e = o.if_contains("event");
          return e && e->is_string() && e->as_string() == name;
        },
        5s);
    if (!line) return std::nullopt;
    const bj::value& raw = line->as_object().at("payload");
    // A payload may be JSON text packed in a string or a plain string such as a phone id. Text
    // that parses is returned as the parsed value; text that does not is returned as it is, so an
    // id is still a string for the caller.
    if (!raw.is_string()) return raw;
    boost::system::error_code ec;
    bj::value parsed = bj::parse(raw.as_string(), ec);
    return ec ? raw : parsed;
  }

  // The cloud account signed in against a loopback stand-in of the cloud.
  void sign_in(const testing::FakeModelServer& cloud) {
    const std::string origin = fmt::format("http://127.0.0.1:{}", cloud.port());
    // Both callers sign in before start_desktop(), so the desktop starts with this origin and its
    // requests go to the local server.
    env_.set("NUVRA_CLOUD_ORIGIN", origin);
    commands::cloud_account::CloudAccountSettings s;
    s.verified = true;
    // The key is built on the product's own prefix and kept in api_key_, so that the push test can
    // compare the bearer header the desktop sends.
    s.api_key = std::string(commands::cloud_account::cloud_api_key_prefix()) + "-phone";
    s.cloud_base_url = origin;
    s.account_id = "acct_1";
    ASSERT_TRUE(commands::cloud_account::save_cloud_account_with_credentials(s));
    api_key_ = s.api_key;
  }
  // Returns copies of the requests recorded so far for one target. Later requests do not show up
  // in the result, so a test that waits has to call this again.
  static std::vector<testing::RecordedModelRequest> requests_to(
      const testing::FakeModelServer& cloud, std::string_view target) {
    std::vector<testing::RecordedModelRequest> out;
    for (auto& r : cloud.requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }
  // Polls until `done` holds, up to `limit`.
  template <class F>
  static bool eventually(F done, std::chrono::milliseconds limit = 15s) {
    // The steady clock is not moved by changes of the system time. The condition is tested before
    // the time, so it is tried at least once, and a change during the last sleep still counts as
    // success.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // Changes the desktop's database from outside, over a connection of its own. The statements here
  // need tables that the desktop makes, so it has to be started first.
  void run_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir() / "state" / "app.db").string().c_str(), &db), SQLITE_OK);
    // The desktop uses the same database, so a lock held by it is waited for, up to five seconds,
    // instead of failing the statement at once.
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << sql;
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // Stores an assistant job as if it had come from an app and reached `status` at time `at`. The
  // idempotency key is derived from the id, so two ids do not clash. The fixed role is why the
  // push test expects the conversation "personal-agent:role-x".
  void add_app_job(const std::string& id, const std::string& status, const std::string& at) {
    run_sql(fmt::format(
        "INSERT INTO personal_agent_jobs (id, project_id, role_id, source, idempotency_key, "
        "request_text, status, created_at, updated_at) VALUES ('{0}', 'p', 'role-x', 'app', "
        "'key-{0}', 'hi', '{1}', '{2}', '{2}')",
        id, status, at));
  }

  // Phones run on threads of their own, several at once.
  std::atomic<int> plans_{0};
  // Where event() goes on looking in the channel's lines.
  std::size_t events_seen_ = 0;
  // The key sign_in() stored; empty in tests that do not sign in.
  std::string api_key_;
};

// One phone from invite to reconnection: the invite's fields, the pairing reply, the events the
// desktop sends, the spent code and the stored record.
TEST_F(LinkV2ChannelTest, InvitePairsOnePhoneWhichIsKnownAfterwards) {
  start_desktop();
  Invite inv = invite();
  const bj::object& reply = inv.reply;
  const std::string desktop_id(reply.at("desktopId").as_string());
  // Sixteen characters of lower-case base32 stand for 80 bits; the fingerprint below is three
  // groups of four hex digits, 48 bits.
  EXPECT_TRUE(std::regex_match(desktop_id, std::regex("dk_[a-z2-7]{16}")));
  EXPECT_TRUE(std::regex_match(std::string(reply.at("fingerprint").as_string()),
                               std::regex("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}")));
  const std::int64_t expires = reply.at("expiresAt").as_int64();
  // An invite lasts 300000 ms, five minutes. Thirty seconds either way allow for a slow machine
  // between the two clock readings.
  EXPECT_NEAR(static_cast<double>(expires), static_cast<double>(now_epoch_millis() + 300'000),
              30'000.0);
  EXPECT_NE(std::string(reply.at("qrSvg").as_string()).find("<svg"), std::string::npos);
  const std::string uri(reply.at("uri").as_string());
  EXPECT_TRUE(uri.starts_with("nuvra://link?v=2&k=")) << uri;

  // The unknown method is sent first on purpose: the pong after it shows that an error reply does
  // not end the session.
  PhoneRun first =
      phone(plan(inv, 1, inv.code, {req(1, "bogus.method"), bj::object{{"t", "ping"}}}));
  ASSERT_EQ(first.reply_result, "paired");
  EXPECT_EQ(bj::serialize(first.reply.at("desktop").at("id")),
            bj::serialize(bj::value(desktop_id)));
  EXPECT_EQ(first.reply.at("protocol").as_int64(), 2);
  ASSERT_EQ(first.frames.size(), 2u);
  EXPECT_EQ(
      bj::serialize(first.frames[0]),
      R"({"t":"res","id":1,"err":{"code":"not_supported","message":"bogus.method is not supported yet"}})");
  EXPECT_EQ(bj::serialize(first.frames[1]), R"({"t":"pong"})");

  // The phone has already disconnected here, so the events are read back from the channel after
  // the fact.
  auto paired = event("nuvra-link-v2://paired");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->at("name"), "Test phone");
  // Pairing was the phone's first contact, so both times come from the same moment.
  EXPECT_EQ(paired->at("pairedAt"), paired->at("lastSeenAt"));
  EXPECT_TRUE(event("nuvra-link-v2://presence")) << "the session's start";
  EXPECT_TRUE(event("nuvra-link-v2://presence")) << "and its end";

  // The code is spent; another phone cannot use it, the paired one no longer needs it.
  EXPECT_EQ(phone(plan(inv, 2, inv.code)).reply_result, "pairing_code_invalid");
  // The same used invite serves here for its port and key alone; the phone is recognised by its
  // own key.
  EXPECT_EQ(phone(plan(inv, 1, std::nullopt)).reply_result, "ok");

  bj::array phones = ok("nuvra_link_v2_list_phones", bj::object{}).as_array();
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].at("name"), "Test phone");
  EXPECT_EQ(phones[0].at("online"), false);
  const std::string text =
      testing::read_file(data_dir() / "state" / "nuvra-link" / "v2" / "phones.json");
  // Compared as text, which pins the two-space layout and the schema version as the first member.
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,")) << text;
}

// Each refusal has to come as a complete reply that still names the desktop, followed by a close
// from the desktop's side. The second half counts wrong codes until the invite is dead.
TEST_F(LinkV2ChannelTest, RefusalsGetAFullReplyAndAClose) {
  start_desktop();
  Invite inv = invite();
  struct Case {
    bj::object plan;
    std::string_view result;
  };
  bj::object old_protocol = plan(inv, 3, inv.code);
  // Both ends of the phone's range are set to 1, so it has nothing in common with protocol 2 that
  // the desktop reports.
  old_protocol["protocol"] = 1;
  old_protocol["minProtocol"] = 1;
  std::string wrong = inv.code;
  // Changes one character and keeps the length and alphabet, so the code is well formed but wrong:
  // 'A' becomes 'B', anything else becomes 'A'.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // No code and a code that is not base64 give the same result, "unknown_device"; a readable but
  // wrong code gives "pairing_code_invalid". The protocol case carries the right code and is
  // refused all the same.
  Case cases[] = {
      {plan(inv, 3, std::nullopt), "unknown_device"},
      {plan(inv, 3, "@@not-base64@@"), "unknown_device"},
      {plan(inv, 3, wrong), "pairing_code_invalid"},
      {old_protocol, "protocol_unsupported"},
  };
  for (Case& c : cases) {
    PhoneRun run = phone(c.plan);
    EXPECT_EQ(run.reply_result, c.result);
    EXPECT_TRUE(run.reply.at("desktop").as_object().contains("id"));
    EXPECT_EQ(run.closed, "desktop") << c.result;
  }
  // One wrong code counted so far; four more end the invite even for the right code.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(phone(plan(inv, 3, wrong)).reply_result, "pairing_code_invalid");
  // One wrong code above and four in the loop make five, and now the right code gets the same
  // answer as a wrong one.
  EXPECT_EQ(phone(plan(inv, 3, inv.code)).reply_result, "pairing_code_invalid");
  EXPECT_EQ(ok("nuvra_link_v2_list_phones", bj::object{}).as_array().size(), 0u);
  // A fresh invite works again; a cancelled one does not.
  Invite fresh = invite();
  // Cancelling answers null. The second cancel, with no invite left open, answers the same, so a
  // caller need not know whether one exists.
  EXPECT_EQ(ok("nuvra_link_v2_cancel_invite", bj::object{}), nullptr);
  EXPECT_EQ(phone(plan(fresh, 3, fresh.code)).reply_result, "pairing_code_invalid");
  EXPECT_EQ(ok("nuvra_link_v2_cancel_invite", bj::object{}), nullptr);
}

// Sends good and bad requests in one session, checks the replies word by word, then asks the
// desktop which of them it recorded.
TEST_F(LinkV2ChannelTest, RequestMethodsAnswerAndRecord) {
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 4);
  const std::string thread = "personal-agent:role-1";
  bj::array frames = {
      req(1, "run.stop", bj::object{{"threadId", thread}}),
      req(2, "run.stop", bj::object{{"threadId", "chat-1"}}),
      req(3, "permission.decide",
          bj::object{{"threadId", thread}, {"permissionId", "perm-9"}, {"decision", "approved"}}),
      req(4, "permission.decide",
          bj::object{{"threadId", thread}, {"permissionId", " "}, {"decision", "approved"}}),
      req(5, "permission.decide",
          bj::object{{"threadId", thread}, {"permissionId", "perm-9"}, {"decision", "maybe"}}),
      req(6, "device.tools",
          bj::object{{"capabilities", bj::array{"reminders", "calendar", "reminders", "camera"}}}),
      req(7, "device.tools", 5),
      req(8, "run.stop", bj::object{{"threadId", "personal-agent:"}}),
  };
  // Requests 1 and 8 are valid stops, and 8 shows that the bare prefix is enough. In 3 to 5 a
  // blank permission id and an unknown decision are refused. In 6 the repeated and the unknown
  // capability drop out and the rest is sorted; in 7 parameters that are no object count as an
  // empty list.
  PhoneRun run = phone(plan(inv, 4, std::nullopt, std::move(frames)));
  ASSERT_EQ(run.reply_result, "ok");
  ASSERT_EQ(run.frames.size(), 8u);
  const char* expected[] = {
      R"({"t":"res","id":1,"ok":{"accepted":true}})",
      R"({"t":"res","id":2,"err":{"code":"bad_request","message":"assistant thread required"}})",
      R"({"t":"res","id":3,"ok":{"accepted":true}})",
      R"({"t":"res","id":4,"err":{"code":"bad_request","message":"thread, question and decision required"}})",
      R"({"t":"res","id":5,"err":{"code":"bad_request","message":"thread, question and decision required"}})",
      R"({"t":"res","id":6,"ok":{"capabilities":["calendar","reminders"]}})",
      R"({"t":"res","id":7,"ok":{"capabilities":[]}})",
      R"({"t":"res","id":8,"ok":{"accepted":true}})",
  };
  // Replies are compared by position, so this also checks that they come in the order of the
  // requests.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(bj::serialize(run.frames[i]), expected[i]);

  bj::array stops = ok("nuvra_link_list_mobile_chat_stop_requests", bj::object{}).as_array();
  // Two stops were accepted, ids 1 and 8; the refused id 2 must leave no record.
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].at("identity").at("sessionId"), "personal-agent:role-1");
  // The request id carries the phone's id after its prefix, so a recorded stop can be traced to
  // the phone that asked.
  EXPECT_TRUE(std::string(stops[0].at("requestId").as_string()).starts_with("v2-stop:ph_"));
  bj::array answers = ok("nuvra_link_list_mobile_permission_decisions", bj::object{}).as_array();
  // Of the three decisions just request 3 was complete, so it alone is on record.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].at("permissionId"), "perm-9");
  EXPECT_EQ(answers[0].at("decision"), "approved");
  // The last device.tools withdrew the capabilities from the record too.
  EXPECT_EQ(ok("nuvra_link_v2_list_phones", bj::object{}).as_array()[0].at("capabilities"),
            bj::array{});
}

// The home overview: the desktop the phone paired with and the user's assistant, keys in order;
// its parameters are ignored.
TEST_F(LinkV2ChannelTest, HomeOverviewOfTheDesktop) {
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 4);
  PhoneRun run =
      phone(plan(inv, 4, std::nullopt, bj::array{req(1, "home.get"), req(2, "home.get", 5)}));
  ASSERT_EQ(run.reply_result, "ok");
  ASSERT_EQ(run.frames.size(), 2u);
  // Both answers must have the same shape, although the second request carried a number as its
  // parameters.
  for (const bj::object& frame : run.frames) {
    const bj::object& home = frame.at("ok").as_object();
    std::vector<std::string> keys;
    // The keys are collected in the order received, so a changed order fails even if the content
    // is the same.
    for (const auto& member : home) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"desktop", "cards", "assistants", "brief",
                                              "generatedAt"}));
    EXPECT_EQ(home.at("desktop").at("id"), inv.reply.at("desktopId"));
    EXPECT_EQ(home.at("cards"), bj::array{});
    EXPECT_TRUE(home.at("brief").is_null());
    // The bound is an instant in late 2023 in milliseconds; a time given in seconds would fall far
    // below it.
    EXPECT_GT(home.at("generatedAt").to_number<std::int64_t>(), 1700000000000);
    // The workspace's own assistant is there from the start, idle, with its conversation.
    const bj::array& assistants = home.at("assistants").as_array();
    ASSERT_EQ(assistants.size(), 1u) << bj::serialize(home);
    const bj::object& a = assistants[0].as_object();
    keys.clear();
    for (const auto& member : a) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "status", "color", "threadId",
                                              "lastOutcome", "lastOutcomeAt", "isPersonal"}));
    EXPECT_EQ(a.at("status"), "idle");
    EXPECT_TRUE(a.at("color").is_null());
    EXPECT_EQ(a.at("isPersonal"), true);
    // The conversation id starts with the assistant's own id; what follows is left open.
    EXPECT_TRUE(std::string(a.at("threadId").as_string())
                    .starts_with("personal-agent:" + std::string(a.at("id").as_string())))
        << bj::serialize(a);
  }
  // The assistants alone are compared, because generatedAt may differ between two answers.
  EXPECT_EQ(run.frames[0].at("ok").at("assistants"), run.frames[1].at("ok").at("assistants"));
}

// A conversation page read from the chat store the desktop keeps; ids outside the assistants'
// conversations, or too long, are refused before anything is read.
TEST_F(LinkV2ChannelTest, ThreadPagesFromTheChatStore) {
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 4);
  const std::string thread = "personal-agent:role-1:main";
  {
    sqlite3* db = nullptr;
    // The rows are written straight into the store under the conversation's id, so the page's
    // content is known exactly and no assistant has to run.
    ASSERT_EQ(sqlite3_open((data_dir() / "state" / "app.db").string().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    // Doubled braces are how fmt writes a literal brace, so the parts column receives plain JSON.
    // The spaces around "hello" are deliberate: the phone must get the text without them.
    const std::string sql = fmt::format(
        "INSERT INTO chat_messages (message_id, thread_id, role, source, status, schema_version, "
        "protocol_version, parts_json, metadata_json, created_at, updated_at) VALUES "
        "('m1', '{0}', 'user', 'app', 'done', 1, 1, '[{{\"type\":\"text\",\"text\":\"hi\"}}]', "
        "'{{}}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),"
        "('m2', '{0}', 'assistant', 'app', 'done', 1, 1, "
        "'[{{\"type\":\"text\",\"text\":\" hello \"}}]', '{{}}', '2026-01-01T00:00:01Z', "
        "'2026-01-01T00:00:01Z')",
        thread);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  // Request 2 adds a `before` mark and a null limit. Request 5 has the 15 characters of the prefix
  // and 186 more, 201 in all, as the id that is too long. Request 6 has no conversation at all.
  PhoneRun run = phone(plan(
      inv, 4, std::nullopt,
      bj::array{req(1, "thread.get", bj::object{{"threadId", thread}}),
                req(2, "thread.get", bj::object{{"threadId", thread}, {"before", "m2"}, {"limit", nullptr}}),
                req(3, "thread.get", bj::object{{"threadId", "personal-agent:"}}),
                req(4, "thread.get", bj::object{{"threadId", "company:role-1:main"}}),
                req(5, "thread.get", bj::object{{"threadId", "personal-agent:" + std::string(186, 'x')}}),
                req(6, "thread.get", bj::object{{"before", "m2"}})}));
  ASSERT_EQ(run.reply_result, "ok");
  ASSERT_EQ(run.frames.size(), 6u);
  // 1767225600000 is the start of 2026 UTC in milliseconds; the second message is 1000 ms later,
  // as stored. The older message comes first.
  EXPECT_EQ(bj::serialize(run.frames[0]),
            R"({"t":"res","id":1,"ok":{"threadId":"personal-agent:role-1:main","messages":[)"
            R"({"id":"m1","role":"user","text":"hi","steps":[],"artifacts":[],"createdAt":1767225600000,"truncated":false},)"
            R"({"id":"m2","role":"assistant","text":"hello","steps":[],"artifacts":[],"createdAt":1767225601000,"truncated":false}],)"
            R"("hasMoreBefore":false,"run":null}})");
  // `before` leaves out the message it names, so asking before m2 gives m1 alone, and the null
  // limit is accepted as if absent.
  EXPECT_EQ(bj::serialize(run.frames[1].at("ok").at("messages")),
            R"([{"id":"m1","role":"user","text":"hi","steps":[],"artifacts":[],"createdAt":1767225600000,"truncated":false}])");
  // The bare prefix passes as a conversation id and gives an empty page, not an error.
  EXPECT_EQ(bj::serialize(run.frames[2]),
            R"({"t":"res","id":3,"ok":{"threadId":"personal-agent:","messages":[],"hasMoreBefore":false,"run":null}})");
  // Another prefix, too long an id and no id share one error text, so the phone cannot tell them
  // apart.
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(bj::serialize(run.frames[i].at("err")),
              R"({"code":"bad_request","message":"assistant thread required"})")
        << i;
  }
}

// Every stored form of a message time reaches the phone as the instant it names: a leap second
// is the first instant of the next minute, a fraction is cut to whole milliseconds, an offset is
// taken off, and a time before 1970 or text that is no time gives 0.
TEST_F(LinkV2ChannelTest, MessageTimesReachThePhoneAsTheInstantsTheyName) {
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 4);
  const std::string thread = "personal-agent:role-1:times";
  // 1483228800000 is the start of 2017 UTC. In the third case 18:59:60 at five hours behind UTC is
  // 23:59:60 UTC, the same leap second. In the fourth .9996 s is cut to .999, since rounding would
  // reach the next year. In the fifth 01:00 less one hour is midnight, plus 250 ms.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"2016-12-31T23:59:60Z", 1483228800000},
      {"2016-12-31T23:59:60.5Z", 1483228800500},
      {"2016-12-31 18:59:60-05:00", 1483228800000},
      {"2016-12-31T23:59:59.9996Z", 1483228799999},
      {"2026-01-01t01:00:00.25+01:00", 1767225600250},
      {"2300-01-01T00:00:00Z", 10413792000000},
      {"1969-12-31T23:59:59Z", 0},
      {"2026-13-01T00:00:00Z", 0},
  };
  std::string values;
  // Each case becomes one row whose id ends in its index, so that a message on the page can be led
  // back to its case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    values += fmt::format(
        "{}('t{}', '{}', 'user', 'app', 'done', 1, 1, '[{{\"type\":\"text\",\"text\":\"m\"}}]', "
        "'{{}}', '{}', '{}')",
        i == 0 ? "" : ",", i, thread, cases[i].first, cases[i].first);
  }
  run_sql(
      "INSERT INTO chat_messages (message_id, thread_id, role, source, status, schema_version, "
      "protocol_version, parts_json, metadata_json, created_at, updated_at) VALUES " +
      values);
  PhoneRun run = phone(plan(inv, 4, std::nullopt,
                            bj::array{req(1, "thread.get", bj::object{{"threadId", thread}})}));
  ASSERT_EQ(run.reply_result, "ok");
  ASSERT_EQ(run.frames.size(), 1u);
  // Keyed by message id, so the check does not depend on where the page puts times that are equal
  // or unreadable.
  std::map<std::string, std::int64_t> seen;
  for (const bj::value& m : run.frames[0].at("ok").at("messages").as_array()) {
    seen[std::string(m.at("id").as_string())] = m.at("createdAt").to_number<std::int64_t>();
  }
  // The size has to be checked first: the lookup below would create a missing entry with 0, and 0
  // is the right answer for the last two cases.
  ASSERT_EQ(seen.size(), std::size(cases)) << bj::serialize(run.frames[0]);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen["t" + std::to_string(i)], cases[i].second) << cases[i].first;
  }
}

// A watched conversation is reported changed when a message lands in it; a session watches four
// conversations at most, watching one of them again is fine, and unwatching never fails.
TEST_F(LinkV2ChannelTest, WatchedConversationsReportChanges) {
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 4);
  auto watch = [](std::uint64_t id, const std::string& thread) {
    return req(id, "thread.watch", bj::object{{"threadId", thread}});
  };
  const std::string a = "personal-agent:role-1:a";
  // Watches 1 to 4 fill the four places, 5 is one too many and 6 repeats the first. Request 7
  // unwatches without naming a conversation, and 8 forgets to name one.
  bj::object watching = plan(
      inv, 4, std::nullopt,
      bj::array{watch(1, a), watch(2, "personal-agent:role-1:b"), watch(3, "personal-agent:role-1:c"),
                watch(4, "personal-agent:role-1:d"), watch(5, "personal-agent:role-1:e"),
                watch(6, a), req(7, "thread.unwatch"), req(8, "thread.watch", bj::object{})});
  // The watch poll runs beside the requests, so a change of the first conversation may come
  // before the later replies: the phone waits for every reply by its id and for the event.
  watching["expectIds"] = bj::array{1, 2, 3, 4, 5, 6, 7, 8};
  watching["expectEvents"] = bj::array{"thread.changed"};
  PhoneRun run;
  // The flag is the one thing the two threads share while the phone runs. `run` itself is read
  // after the join.
  std::atomic<bool> done = false;
  std::thread phone_thread([&] {
    run = phone(watching);
    done = true;
  });
  // Messages keep landing until the phone heard of one.
  for (int i = 0; !done && i < 100; ++i) {
    sqlite3* db = nullptr;
    // A round whose open or insert fails is passed over; the next one, 200 ms later, tries again.
    // A hundred rounds bound the loop to something over twenty seconds if the phone never
    // finishes.
    if (sqlite3_open((data_dir() / "state" / "app.db").string().c_str(), &db) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      // The round number goes into the message id and the update time, so a new round looks like a
      // new message. The remainder keeps the seconds valid: round 59 gives 00:00:59, round 60
      // starts at 00 again.
      const std::string sql = fmt::format(
          "INSERT INTO chat_messages (message_id, thread_id, role, source, status, "
          "schema_version, protocol_version, parts_json, metadata_json, created_at, updated_at) "
          "VALUES ('w{1}', '{0}', 'user', 'app', 'done', 1, 1, '[]', '{{}}', "
          "'2026-01-01T00:00:00Z', '2026-01-01T00:00:{1:02}Z')",
          a, i % 60);
      (void)sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    // Called even after a failed open, since SQLite can hand out a handle in that case too and it
    // must be released.
    sqlite3_close(db);
    std::this_thread::sleep_for(200ms);
  }
  phone_thread.join();
  ASSERT_EQ(run.reply_result, "ok");
  // One reply per request, found by its id; every event is a change of the watched
  // conversation with no run.
  std::map<std::uint64_t, bj::object> replies;
  std::vector<bj::object> changes;
  for (const bj::object& frame : run.frames) {
    // A frame that is not a reply is taken for an event and checked at the end, wherever it came
    // among the replies.
    if (frame.at("t") != "res") {
      changes.push_back(frame);
      continue;
    }
    const auto id = frame.at("id").to_number<std::uint64_t>();
    // emplace does not replace an entry that is there, so its flag turns false on a second reply
    // with the same id.
    EXPECT_TRUE(replies.emplace(id, frame).second) << "a second reply to " << id;
  }
  ASSERT_EQ(replies.size(), 8u) << bj::serialize(bj::value_from(run.frames));
  // Repeating a watch and unwatching without a name answer null like a first watch, so four full
  // places do not make either of them fail.
  for (std::uint64_t id : {1, 2, 3, 4, 6, 7}) {
    EXPECT_EQ(bj::serialize(replies[id]), fmt::format(R"({{"t":"res","id":{},"ok":null}})", id));
  }
  EXPECT_EQ(bj::serialize(replies[5].at("err")),
            R"({"code":"too_large","message":"watching too many conversations"})");
  EXPECT_EQ(bj::serialize(replies[8].at("err")),
            R"({"code":"bad_request","message":"assistant thread required"})");
  ASSERT_FALSE(changes.empty());
  for (const bj::object& changed : changes) {
    EXPECT_EQ(changed.at("t"), "evt");
    EXPECT_EQ(changed.at("e"), "thread.changed");
    EXPECT_EQ(bj::serialize(changed.at("p")), R"({"threadId":"personal-agent:role-1:a","run":null})");
    // The number is of the size of a clock in milliseconds, not of a small counter that starts at
    // zero.
    EXPECT_GT(changed.at("seq").to_number<std::uint64_t>(), 1'600'000'000'000u);
  }
}

// A run and a message that land together give "thread.run" first, then "thread.changed", each
// with a number of its own.
TEST_F(LinkV2ChannelTest, RunChangeComesBeforeConversationChange) {
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 4);
  const std::string a = "personal-agent:role-1:a";
  bj::object watching =
      plan(inv, 4, std::nullopt, bj::array{req(1, "thread.watch", bj::object{{"threadId", a}})});
  // Three frames are expected: the reply to the watch, the run event and the conversation event.
  watching["expect"] = 3;
  PhoneRun run;
  std::atomic<bool> done = false;
  std::thread phone_thread([&] {
    run = phone(watching);
    done = true;
  });
  for (int i = 0; !done && i < 100; ++i) {
    sqlite3* db = nullptr;
    if (sqlite3_open((data_dir() / "state" / "app.db").string().c_str(), &db) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      // One transaction makes the run and the message visible at the same moment; written apart, a
      // poll could see one without the other. The execution run goes in first because the chat run
      // refers to it. It is kept in later rounds, while the chat run is replaced with a new start
      // time.
      const std::string sql = fmt::format(
          "BEGIN; INSERT OR IGNORE INTO execution_runs (id, kind, owner_kind, owner_id, "
          "root_run_id, state, created_at, updated_at) VALUES ('er-run-w', 'chat', 'chat_run', "
          "'run-w', 'er-run-w', 'running', 't', 't'); "
          "INSERT OR REPLACE INTO chat_runs (run_id, thread_id, source, runtime_family, "
          "runtime_backend, origin, environment, state, started_at, execution_run_id) VALUES "
          "('run-w', '{0}', 'app', 'f', 'b', 'o', 'e', 'in_progress', "
          "'2026-01-01T00:00:{1:02}Z', 'er-run-w'); "
          "INSERT INTO chat_messages (message_id, thread_id, role, source, status, "
          "schema_version, protocol_version, parts_json, metadata_json, created_at, updated_at) "
          "VALUES ('w{1}', '{0}', 'user', 'app', 'done', 1, 1, '[]', '{{}}', "
          "'2026-01-01T00:00:00Z', '2026-01-01T00:00:{1:02}Z'); COMMIT",
          a, i % 60);
      (void)sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    std::this_thread::sleep_for(200ms);
  }
  phone_thread.join();
  ASSERT_EQ(run.reply_result, "ok");
  ASSERT_EQ(run.frames.size(), 3u);
  EXPECT_EQ(run.frames[1].at("e"), "thread.run");
  EXPECT_EQ(run.frames[2].at("e"), "thread.changed");
  // Two events from one change still need separate numbers.
  EXPECT_NE(run.frames[1].at("seq"), run.frames[2].at("seq"));
  for (std::size_t i = 1; i < 3; ++i) {
    bj::object p = run.frames[i].at("p").as_object();
    EXPECT_EQ(p.at("threadId").as_string(), a);
    // Rounds start at second 0 of 2026, so the earliest possible start time is exactly this value.
    EXPECT_GE(p.at("run").at("startedAt").to_number<std::int64_t>(), 1767225600000);
    // Key order as sent; the start time varies with the round that was seen.
    EXPECT_EQ(std::regex_replace(bj::serialize(p.at("run")), std::regex("\"startedAt\":\\d+,"), ""),
              R"({"state":"running","text":"","steps":[],"permission":null})");
  }
}

// A subscribed phone gets the overview at once and again when it changes (here: the desktop's
// name), each event with a sequence number of its own; a phone that did not subscribe gets none.
TEST_F(LinkV2ChannelTest, SubscribedPhonesHearOfHomeChanges) {
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 4);
  // The second phone needs an invite of its own, because the first one is spent.
  pair_phone(invite(), 5);
  bj::object listening = plan(inv, 4, std::nullopt, bj::array{req(1, "events.subscribe")});
  // The reply to the subscription, the overview sent at once and the overview after the rename
  // make three frames.
  listening["expect"] = 3;
  listening["wait"] = 20;
  // This phone is connected during the rename as well but sends just a ping, so an event reaching
  // it would show up as a second frame.
  bj::object quiet = plan(inv, 5, std::nullopt, bj::array{bj::object{{"t", "ping"}}});
  quiet["stay"] = 8;
  PhoneRun heard, unheard;
  std::thread listener([&] { heard = phone(listening); });
  std::thread other([&] { unheard = phone(quiet); });
  // The watcher's baseline is taken while the phones are connected; then the name changes.
  std::this_thread::sleep_for(4s);
  ok("nuvra_link_update_desktop_identity", {{"request", {{"desktopName", "Attic"}}}});
  listener.join();
  other.join();

  ASSERT_EQ(heard.reply_result, "ok");
  ASSERT_EQ(heard.frames.size(), 3u);
  // The reply gives the number the phone starts from; the first event has to be the next one, so
  // that the phone can tell that nothing came in between.
  const std::uint64_t seq = heard.frames[0].at("ok").at("seq").to_number<std::uint64_t>();
  EXPECT_EQ(bj::serialize(heard.frames[0]), fmt::format(R"({{"t":"res","id":1,"ok":{{"seq":{}}}}})", seq));
  std::vector<std::uint64_t> seqs;
  for (std::size_t i = 1; i < 3; ++i) {
    const bj::object& evt = heard.frames[i];
    EXPECT_EQ(evt.at("t"), "evt");
    EXPECT_EQ(evt.at("e"), "home.changed");
    seqs.push_back(evt.at("seq").to_number<std::uint64_t>());
    std::vector<std::string> keys;
    for (const auto& member : evt) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"t", "seq", "e", "p"}));
  }
  EXPECT_EQ(seqs[0], seq + 1);
  EXPECT_GT(seqs[1], seqs[0]);
  // The first overview was made before the rename, the second after it. Without this check an
  // overview sent twice with the new name would pass.
  EXPECT_NE(heard.frames[1].at("p").at("desktop").at("name"), "Attic");
  EXPECT_EQ(heard.frames[2].at("p").at("desktop").at("name"), "Attic");
  EXPECT_EQ(heard.frames[2].at("p").at("desktop").at("id"), inv.reply.at("desktopId"));

  // The other phone's only frame is its pong.
  ASSERT_EQ(unheard.frames.size(), 1u);
  EXPECT_EQ(unheard.frames[0].at("t"), "pong");
}

// A file an assistant produced in its conversation, described and read in chunks by the phone.
TEST_F(LinkV2ChannelTest, ArtifactsOfAnAssistantConversation) {
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 4);
  const std::string thread = "personal-agent:role-1";
  const fs::path file = temp_path() / "plan.md";
  // 40000 bytes are more than the 32768 at which the second read starts, so that read returns the
  // last 7232 bytes and not a full chunk.
  testing::write_file(file, std::string(40000, 'p'));
  // The conversation is created before the message is appended to it, under the same id the phone
  // will ask for.
  ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", thread},
                                                           {"sourceSessionKey", thread},
                                                           {"source", "chat_v2"},
                                                           {"title", "Plan"},
                                                           {"pinned", false},
                                                           {"status", "active"}}}});
  bj::value stored =
      message("a1", "assistant", "complete",
              bj::array{bj::object{{"type", "data-nuvra-artifact"},
                                   {"data", bj::object{{"artifactId", "art-1"},
                                                       {"title", "Trip: plan"},
                                                       {"sourcePath", file.string()}}}}});
  // The message helper fills in a conversation of its own; it is replaced so that the artifact
  // belongs to the assistant's conversation.
  stored.at("input").as_object()["threadId"] = thread;
  ok("append_chat_message", stored);
  bj::array frames = {
      req(1, "artifact.info", bj::object{{"threadId", thread}, {"artifactId", "art-1"}}),
      req(2, "artifact.read",
          bj::object{{"threadId", thread}, {"artifactId", "art-1"}, {"offset", 32768}}),
      req(3, "artifact.info", bj::object{{"threadId", thread}, {"artifactId", "art-2"}}),
      req(4, "artifact.info", bj::object{{"threadId", "s1"}, {"artifactId", "art-1"}}),
      req(5, "artifact.read", bj::object{{"threadId", thread}, {"artifactId", "art-1"}}),
  };
  PhoneRun run = phone(plan(inv, 4, std::nullopt, std::move(frames)));
  ASSERT_EQ(run.reply_result, "ok");
  ASSERT_EQ(run.frames.size(), 5u);
  const std::string tail = base64_encode(std::string(40000 - 32768, 'p'));
  // The offered name is the title without its colon plus the extension of the source file. The
  // read ends the file, so it says done. Request 3 names an unknown artifact, 4 a conversation
  // that is no assistant's, and 5 leaves out the offset, which is required.
  const std::string expected[] = {
      R"({"t":"res","id":1,"ok":{"name":"Trip plan.md","mime":"text/markdown","format":"text","size":40000}})",
      R"({"t":"res","id":2,"ok":{"offset":32768,"data":")" + tail +
          R"(","size":40000,"done":true}})",
      R"({"t":"res","id":3,"err":{"code":"not_found","message":"no such file in this conversation"}})",
      R"({"t":"res","id":4,"err":{"code":"bad_request","message":"assistant thread and artifact required"}})",
      R"({"t":"res","id":5,"err":{"code":"bad_request","message":"assistant thread and artifact required"}})",
  };
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(bj::serialize(run.frames[i]), expected[i]) << i;
}

// Checks how a phone's message becomes a job: trimming, the limits on text and client id, and that
// a repeated client id gives the first job again.
TEST_F(LinkV2ChannelTest, MessagesBecomeOneAssistantJobPerClientId) {
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 12);
  // Exactly the 8000 characters a phone may send; the same text with one more is refused in
  // request 6.
  const std::string wide(8000, 'x');
  std::string accented;
  // Each letter is two bytes in UTF-8, so this is 4000 characters in 8000 bytes. It is accepted as
  // a job, which shows that the limit of 4000 counts characters and not bytes.
  for (int i = 0; i < 4000; ++i) accented += "\xC3\xA9";
  bj::array frames = {
      req(1, "message.send", bj::object{{"text", " hello "}, {"clientId", " c1 "}}),
      req(2, "message.send", bj::object{{"text", "again"}, {"clientId", "c1"}}),
      req(3, "message.send", bj::object{{"text", "   "}, {"clientId", "c2"}}),
      req(4, "message.send", bj::object{{"text", "hi"}}),
      req(5, "message.send", bj::object{{"text", "hi"}, {"clientId", std::string(81, 'k')}}),
      req(6, "message.send", bj::object{{"text", wide + "y"}, {"clientId", "c3"}}),
      req(7, "message.send", bj::object{{"text", wide}, {"clientId", "c4"}}),
      req(8, "message.send", bj::object{{"text", accented}, {"clientId", "c5"}}),
  };
  PhoneRun run = phone(plan(inv, 12, std::nullopt, std::move(frames)));
  ASSERT_EQ(run.frames.size(), 8u);
  ASSERT_TRUE(run.frames[0].contains("ok")) << bj::serialize(run.frames[0]);
  const bj::object& sent = run.frames[0].at("ok").as_object();
  EXPECT_EQ(sent.begin()->key(), "threadId");
  EXPECT_TRUE(std::string(sent.at("threadId").as_string()).starts_with("personal-agent:"));
  // The first request sent " c1 " and the second "c1". They count as one id after trimming, so the
  // second text, "again", makes no new job.
  EXPECT_EQ(run.frames[1].at("ok").at("jobId"), sent.at("jobId")) << "same client id, same job";
  // The job names the phone that sent it.
  EXPECT_EQ(count_rows(fmt::format(
                "SELECT COUNT(*) FROM personal_agent_jobs WHERE id = '{}' AND source = 'app' AND "
                "json_extract(source_ref, '$.phoneId') LIKE 'ph_%' AND idempotency_key = 'app:' "
                "|| json_extract(source_ref, '$.phoneId') || ':c1' AND request_text = 'hello'",
                std::string(sent.at("jobId").as_string()))),
            1);
  // Blank text, a client id of 81 characters and a text of 8001 characters, in this order, get one
  // common message.
  for (std::size_t i : {2u, 4u, 5u}) {
    EXPECT_EQ(bj::serialize(run.frames[i].at("err")),
              R"({"code":"bad_request","message":"empty or too long"})")
        << i;
  }
  EXPECT_EQ(bj::serialize(run.frames[3].at("err")),
            R"({"code":"bad_request","message":"text and clientId required"})");
  // The phone may send 8000 characters, but an assistant job holds at most 4000.
  EXPECT_EQ(bj::serialize(run.frames[6].at("err")),
            R"({"code":"internal","message":"personal_agent_job_invalid_input"})");
  ASSERT_TRUE(run.frames[7].contains("ok")) << bj::serialize(run.frames[7]);
  EXPECT_NE(run.frames[7].at("ok").at("jobId"), sent.at("jobId"));
}

TEST_F(LinkV2ChannelTest, PhoneToolsGoToTheConnectedPhone) {
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 13);
  // The call may wait 20 s for the phone, so the test waits longer than the channel's default.
  int next_id = 1000;
  // Sends one tool call as the main window would and waits for its answer. No value comes back if
  // the call could not be sent or nothing arrived within 40 s.
  auto tool = [&](std::string_view method) -> std::optional<bj::value> {
    const int id = ++next_id;
    bj::object args{
        {"input",
         {{"method", method}, {"params", {{"from", 1}}}, {"sessionId", "s-1"}, {"runId", "r-1"}}}};
    if (!channel().send(bj::object{
            {"id", id}, {"window", "main"}, {"command", "phone_tool_call"}, {"args", args}})) {
      return std::nullopt;
    }
    // Other lines, such as events, can arrive on the channel in the meantime, so the answer is
    // picked by the id of this call.
    return channel().next(
        [id](const bj::object& o) {
          const auto* got = o.if_contains("id");
          return got && got->is_int64() && got->as_int64() == id;
        },
        40s);
  };
  // Gives the error text of a failed call. Both a success and a missing answer become "<ok>", so a
  // comparison with an expected error fails for either.
  auto error_of = [](const std::optional<bj::value>& answer) {
    return answer && answer->at("ok") == false ? std::string(answer->at("error").as_string())
                                               : std::string("<ok>");
  };
  // Nobody announced the calendar yet.
  EXPECT_EQ(error_of(tool("phone.calendar.create")), "phone_tool_off");
  // A name that is no phone tool gets its own error, different from a known tool that no phone
  // offers.
  EXPECT_EQ(error_of(tool("phone.calendar.nope")),
            "bad_request: phone.calendar.nope is not a phone tool");

  // The message sets up the local workspace the audit is written under.
  bj::object lending = plan(inv, 13, std::nullopt,
                            {req(1, "message.send", bj::object{{"text", "hi"}, {"clientId", "c"}}),
                             req(2, "device.tools", bj::object{{"capabilities", {"calendar"}}})});
  lending["stay"] = 30;
  // The scripted answers by tool: a result, a refusal with code and message, and a result held
  // back for 22 s, which is longer than the 20 s a call waits and so ends in a timeout.
  lending["answers"] = {
      {"phone.calendar.events", {{"ok", bj::array{"dentist"}}}},
      {"phone.calendar.create", {{"err", {{"code", "denied"}, {"message", "no access"}}}}},
      {"phone.calendar.update", {{"ok", true}, {"delay", 22}}},
  };
  PhoneRun lent;
  std::thread phone_thread([&] { lent = phone(lending); });
  bool online = false;
  // The phone connects on its own thread, so the test asks for up to about ten seconds until the
  // desktop shows it online; a call made sooner would find no phone.
  for (int i = 0; i < 200 && !online; ++i) {
    bj::value status = ok("phone_tools_status", bj::object{});
    const bj::array& phones = status.at("phones").as_array();
    online = phones.size() == 1 && phones[0].at("online").as_bool();
    if (!online) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(online);
  auto read = tool("phone.calendar.events");
  ASSERT_TRUE(read && read->at("ok").as_bool()) << (read ? bj::serialize(*read) : "");
  EXPECT_EQ(bj::serialize(read->at("value")), R"(["dentist"])");
  EXPECT_EQ(error_of(tool("phone.calendar.create")), "denied: no access");
  // This phone lent the calendar and not the reminders, so the call is refused though a phone is
  // connected.
  EXPECT_EQ(error_of(tool("phone.reminders.complete")), "phone_tool_off");
  EXPECT_EQ(error_of(tool("phone.calendar.update")), "phone_timeout");
  phone_thread.join();
  // The phone has gone: its record still lists the calendar, so the tool is offline.
  EXPECT_EQ(error_of(tool("phone.calendar.delete")), "phone_offline");
  bj::value status = ok("phone_tools_status", bj::object{});
  // The id is random, so it is taken from the answer itself; everything else is compared as text.
  EXPECT_EQ(bj::serialize(status),
            fmt::format(R"({{"phones":[{{"id":{},"name":"Test phone","platform":"ios",)"
                        R"("online":false,"capabilities":["calendar"]}}]}})",
                        bj::serialize(status.at("phones").at(0).at("id"))));
  // The desktop sent each request once, with ids counting from 1.
  std::vector<std::uint64_t> ids;
  for (const auto& f : lent.frames) {
    if (f.at("t") == "req") ids.push_back(f.at("id").to_number<std::uint64_t>());
  }
  // Three calls reached the phone: events, create and update. The reminders call was refused by
  // the desktop and used up no number.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  // Changing calls are audited with their outcome, the one before any phone came included (the
  // local workspace is made for it); reading ones are not.
  const std::string audited =
      "SELECT count(*) FROM audit_events WHERE event_type = "
      "'phone.tool.changed' AND scope_kind = 'chat_session' AND "
      "scope_id = 's-1' AND related_scope_id = 'r-1'";
  // The five are create before any phone came, create denied, reminders refused, update timed out
  // and delete offline. The read of the events and the unknown tool leave no record.
  EXPECT_EQ(count_rows(audited), 5);
  // The outcomes add up to the same five: one denied, two off, one timeout and one offline.
  for (const auto& [outcome, times] : {std::pair{"denied", 1}, std::pair{"phone_tool_off", 2},
                                       std::pair{"phone_timeout", 1}, std::pair{"phone_offline", 1}}) {
    EXPECT_EQ(
        count_rows(audited + fmt::format(" AND details_json LIKE '%\"outcome\":\"{}\"%'", outcome)),
        times)
        << outcome;
  }
}

TEST_F(LinkV2ChannelTest, FrameLimitsAndProtocolBreaches) {
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 5);
  // A request whose JSON is exactly 60000 bytes is read and answered; one byte more ends it.
  const std::string shell = R"({"t":"req","id":1,"m":"x","p":""})";
  const std::string at_limit =
      R"({"t":"req","id":1,"m":"x","p":")" + std::string(60000 - shell.size(), 'a') + "\"}";
  ASSERT_EQ(at_limit.size(), 60000u);
  // The frame is handed over as a ready string and not as an object, so its exact length is fixed
  // by the test. The answer "not_supported" proves that the request was read to its end.
  PhoneRun big = phone(plan(inv, 5, std::nullopt, {bj::value(at_limit)}));
  ASSERT_EQ(big.frames.size(), 1u);
  EXPECT_EQ(big.frames[0].at("err").at("code"), "not_supported");
  const std::string over =
      R"({"t":"req","id":1,"m":"x","p":")" + std::string(60001 - shell.size(), 'a') + "\"}";
  EXPECT_EQ(phone(plan(inv, 5, std::nullopt, {bj::value(over)})).closed, "desktop");
  // A phone may not send events; the desktop ends the session.
  EXPECT_EQ(phone(plan(inv, 5, std::nullopt,
                       {bj::object{{"t", "evt"}, {"seq", 1}, {"e", "x"}, {"p", nullptr}}}))
                .closed,
            "desktop");
  bj::object text_first = plan(inv, 5, std::nullopt);
  // The phone starts with a text message where the handshake is due. The reason is looked up in
  // the log at the end of this test.
  text_first["firstText"] = true;
  EXPECT_EQ(phone(text_first).closed, "desktop");
  bj::object wrong_path = plan(inv, 5, std::nullopt);
  // A slash at the end makes it another path, which is refused as HTTP before any handshake; a
  // query after the right path, tried below, does no harm.
  wrong_path["path"] = "/nuvra-link/v2/";
  PhoneRun refused = phone(wrong_path);
  EXPECT_TRUE(refused.reply_result.empty());
  EXPECT_EQ(refused.closed, "http 404");
  bj::object with_query = plan(inv, 5, std::nullopt, {bj::object{{"t", "ping"}}});
  with_query["path"] = "/nuvra-link/v2?from=qr";
  EXPECT_EQ(phone(with_query).reply_result, "ok");
  EXPECT_TRUE(testing::read_file(log_).find("connection closed: expected handshake message") !=
              std::string::npos)
      << "the text-first phone is logged";
}

TEST_F(LinkV2ChannelTest, SilentPhoneIsDroppedAfterTenSeconds) {
  start_desktop();
  Invite inv = invite();
  bj::object silent = plan(inv, 6, std::nullopt);
  // The phone stays silent for 14 s, longer than the ten seconds it is given, so the desktop must
  // be the one to close.
  silent["silent"] = 14;
  EXPECT_EQ(phone(silent).closed, "desktop");
  EXPECT_NE(testing::read_file(log_).find("[NuvraLinkV2] connection closed: handshake timeout"),
            std::string::npos);
}

// Two ways to end a pairing: the phone takes itself off, or the desktop forgets it while it is
// connected. In both the desktop announces the removal with the phone's id.
TEST_F(LinkV2ChannelTest, UnpairAndForgetEndTheSessions) {
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 7);
  PhoneRun unpaired = phone(plan(inv, 7, std::nullopt, {req(1, "device.unpair")}));
  ASSERT_EQ(unpaired.frames.size(), 1u);
  EXPECT_EQ(bj::serialize(unpaired.frames[0]), R"({"t":"res","id":1,"ok":{"removed":true}})");
  // The same key is now a stranger's, and without a code it is refused like one.
  EXPECT_EQ(phone(plan(inv, 7, std::nullopt)).reply_result, "unknown_device");

  // Forgotten while connected: the phone hears "device.unpaired" and the socket closes.
  Invite again = invite();
  pair_phone(again, 8);
  bj::object waiting = plan(again, 8, std::nullopt, {req(1, "device.tools", nullptr)});
  // One frame more than will come, so the phone keeps listening until the desktop closes the
  // connection.
  waiting["expect"] = 3;
  waiting["wait"] = 20;
  PhoneRun forgotten;
  std::thread phone_thread([&] { forgotten = phone(waiting); });
  std::string phone_id;
  for (int i = 0; i < 200; ++i) {
    bj::array phones = ok("nuvra_link_v2_list_phones", bj::object{}).as_array();
    if (!phones.empty() && phones[0].at("online").as_bool()) {
      phone_id = std::string(phones[0].at("id").as_string());
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(phone_id.empty());
  // Gives the reply to the phone's request time to arrive first, since the event is expected as
  // the second frame.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ok("nuvra_link_v2_forget_phone", bj::object{{"phoneId", phone_id}}), true);
  phone_thread.join();
  // The first removal seen belongs to the phone that unpaired itself, so its id must differ from
  // the one just forgotten; the second call finds the forgotten one.
  auto unpaired_event = event("nuvra-link-v2://removed");
  ASSERT_TRUE(unpaired_event && unpaired_event->is_string()) << "the phone that unpaired itself";
  EXPECT_NE(*unpaired_event, bj::value(phone_id));
  auto removed = event("nuvra-link-v2://removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, bj::value(phone_id));
  ASSERT_EQ(forgotten.frames.size(), 2u);
  EXPECT_EQ(forgotten.frames[1].at("e"), "device.unpaired");
  EXPECT_EQ(bj::serialize(forgotten.frames[1].at("p")), "{}");
  EXPECT_GT(forgotten.frames[1].at("seq").to_number<std::uint64_t>(), 1'600'000'000'000u);
  EXPECT_EQ(forgotten.closed, "desktop");
  // Forgetting an unknown phone is no error; it answers false.
  EXPECT_EQ(ok("nuvra_link_v2_forget_phone", bj::object{{"phoneId", phone_id}}), false);
}

TEST_F(LinkV2ChannelTest, RestartKeepsKeyPhonesAndPort) {
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 9);
  // The key is compared byte for byte after the restart, because phones know the desktop by it.
  const std::string key_file =
      testing::read_file(data_dir() / "state" / "nuvra-link" / "v2" / "static.key");
  ::kill(pid_, SIGTERM);
  (void)testing::wait_exit_code(pid_);
  // The process has been waited for, so its id is no longer ours and may be given to another; -1
  // stands for no running desktop.
  pid_ = -1;
  start_desktop();
  // No invite is made: the paired phone brings the listener back on its port by itself.
  PhoneRun run;
  // The listener may not be up yet when the first tries are made. An empty result means no reply,
  // and the phone tries again after 100 ms, at most a hundred times.
  for (int i = 0; i < 100 && run.reply_result.empty(); ++i) {
    run = phone(plan(inv, 9, std::nullopt, {bj::object{{"t", "ping"}}}));
    if (run.reply_result.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(run.reply_result, "ok");
  // The phone keeps using the port from its invite, so a listener on another port would be out of
  // its reach.
  EXPECT_EQ(listener_port(), inv.port);
  EXPECT_EQ(testing::read_file(data_dir() / "state" / "nuvra-link" / "v2" / "static.key"),
            key_file);
}

TEST_F(LinkV2ChannelTest, TwentyPhonesAtOnceWhileAnotherPairs) {
  start_desktop();
  Invite inv = invite();
  constexpr int kPhones = 20;
  for (int seed = 20; seed < 20 + kPhones; ++seed) {
    // A new invite for each phone, as a code pairs just one.
    Invite each = invite();
    pair_phone(each, seed);
  }
  Invite last = invite();
  // Sized before the threads start, so each thread writes to an element of its own and no lock is
  // needed.
  std::vector<PhoneRun> runs(kPhones);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPhones; ++i) {
    threads.emplace_back([&, i] {
      bj::array frames;
      for (int id = 1; id <= 100; ++id) {
        // The id holds both the request and the phone: the third request of phone 7 is 3007. A
        // reply that went to the wrong phone or came out of order is seen at once.
        frames.push_back(req(static_cast<std::uint64_t>(id * 1000 + i), "run.stop",
                             bj::object{{"threadId", fmt::format("personal-agent:r{}", i)}}));
      }
      runs[static_cast<std::size_t>(i)] =
          phone(plan(last, 20 + i, std::nullopt, std::move(frames)));
    });
  }
  // Pairs on the test's own thread while the twenty others are busy, using the code that their
  // plans left out.
  EXPECT_EQ(phone(plan(last, 99, last.code)).reply_result, "paired");
  for (auto& t : threads) t.join();
  for (int i = 0; i < kPhones; ++i) {
    const PhoneRun& run = runs[static_cast<std::size_t>(i)];
    ASSERT_EQ(run.frames.size(), 100u) << i;
    for (int id = 1; id <= 100; ++id) {
      EXPECT_EQ(run.frames[static_cast<std::size_t>(id - 1)].at("id").to_number<std::uint64_t>(),
                static_cast<std::uint64_t>(id * 1000 + i));
    }
  }
  EXPECT_EQ(ok("nuvra_link_v2_list_phones", bj::object{}).as_array().size(),
            static_cast<std::size_t>(kPhones + 1));
}

// A desktop killed while phones pair leaves the registry old or new, never torn, and the key
// as it was.
TEST_F(LinkV2ChannelTest, KilledWhilePairingLosesNothing) {
  start_desktop();
  Invite first = invite();
  pair_phone(first, 40);
  const fs::path dir = data_dir() / "state" / "nuvra-link" / "v2";
  const std::string key = testing::read_file(dir / "static.key");
  // A fixed seed gives the same row of delays on each run, though the moment a kill really hits
  // still depends on the machine.
  std::mt19937 random(1234);
  std::size_t phones_before = 1;
  for (int round = 0; round < 30; ++round) {
    if (pid_ < 0) start_desktop();
    Invite inv = invite();
    std::vector<std::thread> phones;
    for (int i = 0; i < 3; ++i) {
      // One phone of each round has the code and may pair; the two others are unknown and add
      // traffic. The seeds run from 41 to 130, so no phone comes twice.
      phones.emplace_back([&, i] {
        (void)phone(plan(inv, 41 + round * 3 + i,
                         i == 0 ? std::optional<std::string>(inv.code) : std::nullopt),
                    true);
      });
    }
    // Each phone is a Python process, which a loaded machine may start later than any kill
    // below: the first round lets its pairing phone finish, so a pairing before a kill is
    // always among the rounds. The others are killed at a random moment.
    if (round == 0) phones[0].join();
    // A pause of 0 to 399 ms, so kills fall before, during and after a pairing.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
    for (auto& t : phones) {
      // In the first round one phone has been joined already, and joining it again would be an
      // error.
      if (t.joinable()) t.join();
    }
    const std::string text = testing::read_file(dir / "phones.json");
    boost::system::error_code ec;
    bj::value registry = bj::parse(text, ec);
    ASSERT_FALSE(ec) << "round " << round << ": " << text;
    const std::size_t count = registry.at("phones").as_array().size();
    // At most one phone per round had a code, so the registry has either grown by one or stayed
    // the same; a smaller count would be a lost phone.
    EXPECT_TRUE(count == phones_before || count == phones_before + 1) << round;
    phones_before = count;
    EXPECT_EQ(testing::read_file(dir / "static.key"), key) << round;
  }
  EXPECT_GT(phones_before, 1u) << "some rounds must have paired before the kill";
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("phones.unreadable-"));
  }
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// Watching a conversation tells the desktop that its assistant has been seen.
TEST_F(LinkV2ChannelTest, WatchingMarksTheAssistantSeen) {
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 13);
  PhoneRun home = phone(plan(inv, 13, std::nullopt, {req(1, "home.get")}));
  ASSERT_EQ(home.frames.size(), 1u);
  // The id of the assistant that the desktop made itself is read from the overview, since it is
  // not known beforehand.
  const std::string role(home.frames[0].at("ok").at("assistants").at(0).at("id").as_string());
  const std::string seen_sql = fmt::format(
      "SELECT COUNT(*) FROM company_roles WHERE id = '{}' AND "
      "json_extract(config_json, '$.personalAgent.lastSeenAt') IS NOT NULL",
      role);
  // Still zero after the overview was read, so it must be the watch below that sets the mark.
  EXPECT_EQ(count_rows(seen_sql), 0);
  PhoneRun run = phone(plan(inv, 13, std::nullopt,
                            {req(1, "thread.watch", bj::object{{"threadId", "personal-agent:" + role + ":main"}})}));
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(bj::serialize(run.frames[0]), R"({"t":"res","id":1,"ok":null})");
  // Polled because the reply may reach the phone before the mark is stored.
  EXPECT_TRUE(eventually([&] { return count_rows(seen_sql) == 1; }));
}

// A job from the phone that ends is pushed through the cloud once; one that ended long ago is
// not; one whose conversation a phone has open is skipped. The relay asks for a ticket and,
// refused with 503, stays idle.
TEST_F(LinkV2ChannelTest, PushesGoToTheCloudUnlessTheConversationIsOpen) {
  testing::FakeModelServer cloud;
  // Pushes are accepted with an empty 204; everything else, the relay ticket included, gets 503.
  cloud.respond_with([](const testing::RecordedModelRequest& r) {
    return r.target == "/api/mobile/push/notify" ? testing::json_model_reply(204, "")
                                                 : testing::json_model_reply(503, "{}");
  });
  sign_in(cloud);
  start_desktop();
  Invite inv = invite();
  pair_phone(inv, 14);
  // The first look after the pairing only records what it sees.
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(requests_to(cloud, "/api/mobile/push/notify").empty());
  // Added after the first look, so it is news. The collapse id expected below is "j:" and the
  // first 16 characters of this id.
  add_app_job("job-one-with-a-long-id", "completed", now_rfc3339());
  add_app_job("job-ended-long-ago", "completed",
              format_rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(
                  now() - std::chrono::seconds(200))));
  ASSERT_TRUE(eventually([&] { return !requests_to(cloud, "/api/mobile/push/notify").empty(); }));
  auto pushes = requests_to(cloud, "/api/mobile/push/notify");
  // One push, so the job that ended 200 s ago was left out although it appeared at the same time.
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].method, "POST");
  EXPECT_EQ(pushes[0].header("authorization"), "Bearer " + api_key_);
  EXPECT_EQ(pushes[0].body,
            R"({"assistantId":"role-x","collapseId":"j:job-one-with-a-l","kind":"reply",)"
            R"("threadId":"personal-agent:role-x"})");

  // Open on a phone: the failure is skipped, and not pushed later either.
  bj::object watching =
      plan(inv, 14, std::nullopt, {req(1, "thread.watch", bj::object{{"threadId", "personal-agent:role-x"}})});
  // The phone must still be connected when the failed job is noticed, hence the stay of eight
  // seconds.
  watching["stay"] = 8;
  PhoneRun watcher;
  std::thread phone_thread([&] { watcher = phone(watching); });
  ASSERT_TRUE(eventually([&] {
    const bj::value phones = ok("nuvra_link_v2_list_phones", bj::object{});
    for (const bj::value& p : phones.as_array()) {
      if (p.at("online").as_bool()) return true;
    }
    return false;
  }));
  // Being online is not yet watching, so the watch request gets half a second to take effect.
  std::this_thread::sleep_for(500ms);
  add_app_job("job-two", "failed", now_rfc3339());
  EXPECT_TRUE(eventually([&] {
    return testing::read_file(log_).find("[NuvraLinkV2] push skipped (failed): open on a phone") !=
           std::string::npos;
  }));
  phone_thread.join();
  // The phone has left by now. A skipped push that was merely put off would be sent in these five
  // seconds and raise the count to two.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(requests_to(cloud, "/api/mobile/push/notify").size(), 1u);

  auto tickets = requests_to(cloud, "/api/link/relay-ticket");
  ASSERT_FALSE(tickets.empty());
  EXPECT_EQ(tickets[0].body,
            fmt::format(R"({{"desktopId":"{}"}})", std::string(inv.reply.at("desktopId").as_string())));
  EXPECT_NE(testing::read_file(log_).find("[NuvraLinkV2] relay not available: cloud returned HTTP 503"),
            std::string::npos);
}

// A phone away from the desktop's network pairs through the cloud's relay: the desktop asks
// again after a ticket reply that names a key twice, holds the control socket with the ticket,
// ignores malformed announcements, refreshes a ticket about
// to expire before dialling the phone's socket, and the session runs over it end to end.
TEST_F(LinkV2ChannelTest, PhoneThroughTheRelay) {
  const fs::path relay_events = temp_path() / "relay-events.jsonl";
  // The relay is a separate process that writes what it sees to a file, one JSON object per line;
  // the test reads that file to learn what the desktop did.
  const pid_t relay = ::fork();
  ASSERT_GE(relay, 0);
  if (relay == 0) {
    ::execl("/usr/bin/python3", "python3", NUVRA_RELAY_SCRIPT, relay_events.c_str(), "60",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Stops and waits for the relay however the test ends, as a failed ASSERT returns from the
  // middle of it.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      (void)testing::wait_exit_code(pid);
    }
  } reap{relay};
  // Reads the whole file anew on each call. A last line that is half written does not parse and is
  // left out, and the next call finds it complete.
  auto relay_lines = [&] {
    std::vector<bj::object> out;
    std::istringstream in(fs::exists(relay_events) ? testing::read_file(relay_events) : "");
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      bj::value v = bj::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !relay_lines().empty(); }));
  const int relay_port = static_cast<int>(relay_lines()[0].at("port").as_int64());

  testing::FakeModelServer cloud;
  std::atomic<int> tickets = 0;
  cloud.respond_with([&](const testing::RecordedModelRequest& r) {
    if (r.target != "/api/link/relay-ticket") return testing::json_model_reply(204, "");
    // The first reply names its ticket twice and is unreadable, the last value not taken. The
    // first ticket read runs out in 30 s: it is replaced before a phone is dialled.
    const int n = ++tickets;
    // Counting the tickets explains the checks: tk-1 is unreadable, tk-2 opens the control socket
    // but lasts 30 s, and tk-3, valid for an hour, is the one used to dial the phone.
    const std::uint64_t expires = now_epoch_millis() + (n == 2 ? 30'000 : 3'600'000);
    const std::string doubled = n == 1 ? R"("ticket":"tk-0",)" : "";
    return testing::json_model_reply(
        200,
        fmt::format(R"({{{}"ticket":"tk-{}","url":"ws://127.0.0.1:{}//","expiresAt":{},"x":1}})",
                    doubled, n, relay_port, expires));
  });
  sign_in(cloud);
  start_desktop();
  Invite inv = invite();
  // Finds the first relay line that has the given member, since each kind of line is known by its
  // key.
  auto find = [&](std::string_view key) -> std::optional<bj::object> {
    for (bj::object& o : relay_lines()) {
      if (o.contains(key)) return o;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return find("control").has_value(); }));
  EXPECT_EQ(find("control")->at("authorization"), "Bearer tk-2");
  EXPECT_NE(testing::read_file(log_).find("[NuvraLinkV2] relay ticket: relay ticket unreadable"),
            std::string::npos);
  EXPECT_NE(testing::read_file(log_).find("[NuvraLinkV2] relay connected"), std::string::npos);

  bj::object through = plan(inv, 15, inv.code, {req(1, "home.get"), bj::object{{"t", "ping"}}});
  // Just the address changes; key and code stay those of the invite, so the handshake is still
  // made with the desktop and not with the relay.
  through["port"] = relay_port;
  through["path"] = "/v2/phone";
  PhoneRun run = phone(through);
  ASSERT_EQ(run.reply_result, "paired");
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.frames[0].at("ok").at("desktop").at("id"), inv.reply.at("desktopId"));
  EXPECT_EQ(bj::serialize(run.frames[1]), R"({"t":"pong"})");
  // Only the well-formed announcement was dialled, with the fresh ticket.
  std::vector<bj::object> accepts;
  for (bj::object& o : relay_lines()) {
    if (o.contains("accept")) accepts.push_back(o);
  }
  // A malformed announcement that was dialled would leave a second entry here.
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0].at("accept"), "0000000000abc001");
  EXPECT_EQ(accepts[0].at("authorization"), "Bearer tk-3");
  const bj::value phones = ok("nuvra_link_v2_list_phones", bj::object{});
  ASSERT_EQ(phones.as_array().size(), 1u);

  // The invite is spent; with the phone forgotten the relay is no longer wanted, and at the
  // next keep-alive the control socket is closed without a code.
  EXPECT_EQ(ok("nuvra_link_v2_forget_phone", bj::object{{"phoneId", phones.at(0).at("id")}}), true);
  // Waits longer than the usual 15 s, because the desktop closes the socket at its next keep-alive
  // and not at once.
  ASSERT_TRUE(eventually([&] { return find("controlClosed").has_value(); }, 45s));
  // 1005 is the WebSocket status for a close frame that carried no code.
  EXPECT_EQ(find("controlClosed")->at("controlClosed"), 1005);
  EXPECT_FALSE(find("controlMessage")) << "no keep-alive once unwanted";
}

// The listener is announced on the local network (never on loopback); another mDNS
// implementation finds the record with its host name, port and properties in order.
TEST_F(LinkV2ChannelTest, ListenerIsAnnouncedOverMdns) {
  bool lan = false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      // The test needs an IPv4 interface that is up, can multicast and is not loopback. The
      // address is checked first, because getifaddrs may list an interface without one.
      if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET && (it->ifa_flags & IFF_UP) &&
          (it->ifa_flags & IFF_MULTICAST) && !(it->ifa_flags & IFF_LOOPBACK)) {
        lan = true;
      }
    }
    ::freeifaddrs(list);
  }
  if (!lan) GTEST_SKIP() << "no multicast interface besides loopback";
  start_desktop();
  // A name of its own, so other desktops on the network are not mistaken for this one.
  const std::string name = fmt::format("Desk {}", ::getpid());
  ok("nuvra_link_update_desktop_identity",
     bj::object{{"request", bj::object{{"desktopName", name}}}});
  Invite inv = invite();
  const std::string id(inv.reply.at("desktopId").as_string());
  // The name holds a space, so it is quoted to reach the script as one argument.
  const std::string command =
      fmt::format("/usr/bin/python3 {} {} '{}' 30 2>&1", NUVRA_MDNS_SCRIPT, id, name);
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  ::pclose(pipe);
  // The collected output must be one JSON document. Standard error is part of it, so a failing
  // script makes the parse fail and its message is shown.
  boost::system::error_code ec;
  bj::value found = bj::parse(out, ec);
  ASSERT_FALSE(ec) << out;
  ASSERT_TRUE(found.is_object() && !found.as_object().empty()) << out;
  std::string host = id;
  // An underscore is not allowed in a host name, so the id "dk_..." is announced as the host
  // "dk-...". The id property keeps the underscore.
  std::replace(host.begin(), host.end(), '_', '-');
  EXPECT_EQ(found.at("server"), bj::value(host + ".local."));
  EXPECT_EQ(found.at("port").as_int64(), inv.port);
  // The properties are an array of pairs and not an object, so their order is compared too.
  EXPECT_EQ(bj::serialize(found.at("txt")),
            fmt::format(R"([["v","2"],["id","{}"],["path","/nuvra-link/v2"]])", id));
  EXPECT_EQ(inv.reply.at("desktopName"), bj::value(name));
  EXPECT_EQ(found.at("name"), bj::value(name + "._nuvra-link._tcp.local."));
  // A loopback address would lead other devices on the network to themselves.
  for (const bj::value& address : found.at("addresses").as_array()) {
    EXPECT_NE(address, "127.0.0.1");
    EXPECT_NE(address, "::1");
  }
}

}  // namespace
}  // namespace nuvra
