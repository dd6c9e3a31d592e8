// An e-mail connection from outside, through head-less nuvra_desktop and its test channel,
// against real servers on loopback: the mailbox entry takes the connect form, grants let the
// runner and executor search the inbox and, once approved, send; an unapproved send and a
// refused recipient change nothing on the server; the password reaches no answer or ledger row.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/connectors/service/branches/mail_test_servers.h"
#include "storage/app_database.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace sv = domain::connectors::secret_vault;
using domain::connectors::service::branches::testing::MailTestServers;

// Tests run against a desktop program started as a child process and loopback mail servers. Each
// test brings its servers up first and sets the environment, then calls start_desktop(), connects
// a mailbox entry through the channel and checks the answers. ok() is used where a call must
// succeed and refused() where its error text is wanted.
class MailDesktopTest : public testing::DesktopChannelTest {
 protected:
  MailDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // The base teardown runs first. The storage caches and the vault session belong to the test
  // process, which goes on to the next test, so they are dropped here to keep one test's state out
  // of the next.
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
    sv::reset_connection_vault_session_for_testing();
  }
  // Builds the request body for connection_execute_capability. The key is the idempotency key: a
  // call that repeats one is answered as a replay, so each new attempt in a test needs its own.
  static bj::value execute(std::string capability, std::string key, bj::object input) {
    return bj::object{
        {"input", bj::object{{"capabilityId", capability},
                             {"inputJson", std::move(input)},
                             {"invocationContext",
                              bj::object{{"caller", "workflow"}, {"idempotencyKey", key}}}}}};
  }
  std::string ledger(std::string_view sql) {
    auto c = storage::open_app_database();
    if (!c) return "open failed";
    auto s = c->prepare(sql);
    if (!s || !s->step()) return "<none>";
    return s->column_text(0);
  }
};

TEST_F(MailDesktopTest, ConnectSearchAndAnApprovedSend) {
  MailTestServers servers;
  ASSERT_FALSE(servers.error()) << *servers.error();
  // OpenSSL reads its default trust file from this variable. It has to be set before
  // start_desktop(), so that the program started there accepts the loopback servers' certificate.
  env_.set("SSL_CERT_FILE", servers.cert());
  servers.deliver("10",
                  "From: carol@example.com\r\nSubject: Quarterly numbers\r\n\r\nSee the sheet.\r\n",
                  false);
  start_desktop();

  bj::value before = ok("connection_get_instance", bj::object{{"instanceId", "app:smtp:1"}});
  EXPECT_EQ(before.at("status"), "not-configured");
  ok("connection_connect_api_key",
     bj::object{
         {"input",
          bj::object{
              {"instanceId", "app:smtp:1"},
              {"credentialValues", bj::object{{"password", MailTestServers::kSmtpPassword}}},
              {"tokenType", "starttls"},
              {"connectionConfigValues",
               bj::object{{"fromAddress", MailTestServers::kUser},
                          {"host", "127.0.0.1"},
                          {"port", std::to_string(servers.smtp_starttls_port())},
                          {"imapHost", "127.0.0.1:" + std::to_string(servers.imaps_port())}}}}}});
  bj::value after = ok("connection_get_instance", bj::object{{"instanceId", "app:smtp:1"}});
  EXPECT_EQ(after.at("status"), "configured");
  // The bytes C2 B7 are the UTF-8 form of a middle dot.
  EXPECT_EQ(after.at("displayName"), "Email \xC2\xB7 ann@example.com");
  // With the first mailbox connected, a further entry, app:smtp:2, must be on offer for another
  // one.
  EXPECT_NE(ok("connection_get_instance", bj::object{{"instanceId", "app:smtp:2"}}), nullptr);
  // Both capabilities are granted up front, so the refusals below come from the sign-in, the
  // missing approval or the server, and not from a missing grant.
  for (const char* capability : {"message.search", "message.send"}) {
    ok("connection_upsert_grant", bj::object{{"input", bj::object{{"instanceId", "app:smtp:1"},
                                                                  {"capabilityId", capability},
                                                                  {"scopeKind", "capability"},
                                                                  {"scopeId", capability}}}});
  }

  // The IMAP password is not the SMTP one here: the search is refused by Dovecot's sign-in.
  const std::string refused_search =
      refused("connection_execute_capability", execute("message.search", "s1", bj::object()));
  // Only the start is compared, because the rest of the text may vary. The code reads
  // smtp_auth_failed for an IMAP sign-in too.
  EXPECT_TRUE(refused_search.starts_with("[smtp_auth_failed] The IMAP server refused"))
      << refused_search;

  // The shared input of the attempts. Each one copies it and adds its own writeIntent, so the
  // approval is what separates the blocked send from the accepted one.
  const bj::object send{{"to", "bob@example.com"}, {"subject", "Numbers"}, {"text", "Attached."}};
  bj::object unapproved = send;
  // The caller's own confirmation and acceptance of risk are both given, but there is no approval
  // object: these flags alone must not let a send through.
  unapproved["writeIntent"] =
      bj::object{{"reason", "r"}, {"confirmed", true}, {"riskAccepted", true}};
  const std::string blocked =
      refused("connection_execute_capability", execute("message.send", "m1", unapproved));
  // The expected text says that an external write needs approval before it is executed. The empty
  // mailbox checked next shows that the refusal came before any message was delivered.
  EXPECT_TRUE(blocked.starts_with("外部写操作需要执行前审批通过: ")) << blocked;
  EXPECT_TRUE(servers.received().empty());

  bj::object approved = send;
  approved["writeIntent"] =
      bj::object{{"reason", "r"},
                 {"confirmed", true},
                 {"riskAccepted", true},
                 {"approval", bj::object{{"status", "approved"}, {"id", "ap-9"}}}};
  bj::value sent = ok("connection_execute_capability", execute("message.send", "m2", approved));
  EXPECT_EQ(sent.at("message"), "SMTP message.send completed.") << bj::serialize(sent);
  // The server answers "250 2.0.0 Ok: queued as …": the receipt is the code, and the server's
  // acceptance confirms the send.
  EXPECT_EQ(sent.at("detailJson").at("smtpReply"), "250") << bj::serialize(sent);
  const bj::value& evidence = sent.at("completionEvidence");
  EXPECT_EQ(evidence.at("completionState"), "confirmed") << bj::serialize(evidence);
  EXPECT_EQ(evidence.at("verification").at("method"), "provider_receipt");
  EXPECT_EQ(evidence.at("verification").at("status"), "confirmed");
  // Array comparison depends on order: the invocation comes first, then the SMTP reply. The
  // invocation id is made at run time, so the expected value takes it from the same answer.
  EXPECT_EQ(
      evidence.at("verification").at("evidenceRefs"),
      (bj::array{
          bj::value(
              "connector_action_invocation:" +
              std::string(sent.at("detailJson").at("actionRunner").at("invocationId").as_string())),
          "smtp_reply:250"}));
  EXPECT_EQ(evidence.at("summary"),
            "The mail server accepted the email; recipient delivery is not verified.");
  // This is an ASSERT because the next line indexes element 0, which must exist.
  ASSERT_EQ(servers.received().size(), 1u);
  EXPECT_NE(servers.received()[0].find("Subject: Numbers"), std::string::npos);
  // Replayed by its key: no second message.
  ok("connection_execute_capability", execute("message.send", "m2", approved));
  EXPECT_EQ(servers.received().size(), 1u);

  // Grant and approval stay as in the accepted send, so only the recipient can cause the refusal.
  // The new key m3 matters: with m2 the call would be answered from the earlier send.
  bj::object rejected = approved;
  rejected["to"] = "reject@example.com";
  const std::string refusal =
      refused("connection_execute_capability", execute("message.send", "m3", rejected));
  EXPECT_NE(refusal.find("[smtp_rejected] The mail server refused (SMTP 550)."), std::string::npos)
      << refusal;
  ::kill(pid_, SIGTERM);
  (void)testing::wait_exit_code(pid_);
  // The child has been waited for and its number may be reused by the system, so the fixture must
  // not keep it.
  pid_ = -1;
  // Five calls were made with four keys: s1, m1, m2 twice and m3. The count of 4 shows that
  // refused calls are recorded too and that the replay of m2 adds no row.
  EXPECT_EQ(ledger("SELECT COUNT(*) FROM connector_action_invocations"), "4");
  // The password is pasted into the SQL text, so the constant must not contain a single quote, and
  // a % or _ in it would act as a wildcard. The count of 4 above keeps this 0 from being true
  // merely because the table is empty.
  EXPECT_EQ(ledger("SELECT COUNT(*) FROM connector_action_invocations WHERE bounded_result_json "
                   "LIKE '%" +
                   std::string(MailTestServers::kSmtpPassword) + "%'"),
            "0");
}

// The IMAP server answers LOGIN with BAD: a refused request, not a refused user name or
// password (only a NO says that).
TEST_F(MailDesktopTest, ALoginAnsweredBadIsARefusedRequest) {
  MailTestServers servers;
  ASSERT_FALSE(servers.error()) << *servers.error();
  env_.set("SSL_CERT_FILE", servers.cert());
  // A stand-in IMAP server over TLS with the servers' certificate: greets, answers LOGIN with
  // BAD and everything else with OK.
  const std::filesystem::path script = temp_path() / "imap_bad_login.py";
  const std::filesystem::path port_file = temp_path() / "imap_bad_login.port";
  // Port 0 lets the system pick a free port. The number is written to a .tmp file and then
  // renamed, so once the port file exists it is complete. As an example of the replies, "a1 login
  // x y" has tag "a1" and word "LOGIN" and gets "a1 BAD no". Connections are served one after
  // another, and a client that breaks off does not end the loop.
  testing::write_file(script, R"(import socket, ssl, sys, os
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(4)
with open(sys.argv[3] + ".tmp", "w") as out:
    out.write(str(srv.getsockname()[1]))
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
while True:
    conn, _ = srv.accept()
    try:
        s = ctx.wrap_socket(conn, server_side=True)
        s.sendall(b"* OK stand-in ready\r\n")
        lines = s.makefile("rb")
        for line in lines:
            tag = line.split(b" ")[0]
            word = line.split(b" ")[1].upper() if b" " in line else b""
            s.sendall(tag + (b" BAD no\r\n" if word == b"LOGIN" else b" OK done\r\n"))
        s.close()
    except Exception:
        pass
)");
  // Relies on the servers keeping the private key as key.pem beside their certificate.
  const std::string key =
      (std::filesystem::path(servers.cert()).parent_path() / "key.pem").string();
  const pid_t imap = ::fork();
  // The child only replaces itself with Python. If that fails, _exit leaves at once, without
  // running the test's cleanup or the remaining tests a second time.
  if (imap == 0) {
    ::execlp("python3", "python3", script.c_str(), servers.cert().c_str(), key.c_str(),
             port_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A failed fork gives -1, and kill(-1, ...) further down would signal every process this user
  // may signal.
  ASSERT_GT(imap, 0);
  std::string port;
  // Waits at most 200 times 50 ms, that is 10 seconds, and stops as soon as a port has been read.
  for (int i = 0; i < 200 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::filesystem::exists(port_file)) port = testing::read_file(port_file);
  }
  ASSERT_FALSE(port.empty());
  start_desktop();
  ok("connection_connect_api_key",
     bj::object{
         {"input",
          bj::object{{"instanceId", "app:smtp:1"},
                     {"credentialValues", bj::object{{"password", MailTestServers::kSmtpPassword}}},
                     {"tokenType", "starttls"},
                     {"connectionConfigValues",
                      bj::object{{"fromAddress", MailTestServers::kUser},
                                 {"host", "127.0.0.1"},
                                 {"port", std::to_string(servers.smtp_starttls_port())},
                                 {"imapHost", "127.0.0.1:" + port}}}}}});
  ok("connection_upsert_grant", bj::object{{"input", bj::object{{"instanceId", "app:smtp:1"},
                                                                {"capabilityId", "message.search"},
                                                                {"scopeKind", "capability"},
                                                                {"scopeId", "message.search"}}}});
  const std::string refusal =
      refused("connection_execute_capability", execute("message.search", "s1", bj::object()));
  ::kill(imap, SIGKILL);
  (void)::waitpid(imap, nullptr, 0);
  // The code is smtp_rejected, where the refused sign-in in the first test gives smtp_auth_failed.
  EXPECT_EQ(refusal, "[smtp_rejected] The mail server refused the request.");
}

// An IMAP server that completes the TLS handshake and then ends the connection before any
// greeting, with or without the TLS close alert: either way the stream ended first, so the
// mailbox test says no greeting came, not that the secure connection failed.
TEST_F(MailDesktopTest, AnImapServerThatEndsBeforeItsGreetingSentNone) {
  MailTestServers servers;
  ASSERT_FALSE(servers.error()) << *servers.error();
  env_.set("SSL_CERT_FILE", servers.cert());
  const std::filesystem::path script = temp_path() / "imap_no_greeting.py";
  // unwrap() performs the TLS shutdown, which sends the close alert, and returns the plain socket
  // to be closed. A bare close() ends the connection without that alert.
  testing::write_file(script, R"(import socket, ssl, sys, os
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(4)
with open(sys.argv[3] + ".tmp", "w") as out:
    out.write(str(srv.getsockname()[1]))
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
while True:
    conn, _ = srv.accept()
    try:
        s = ctx.wrap_socket(conn, server_side=True)
        if sys.argv[4] == "close_notify":
            s.unwrap().close()
        else:
            s.close()
    except Exception:
        pass
)");
  const std::string key =
      (std::filesystem::path(servers.cert()).parent_path() / "key.pem").string();
  // The ending is passed to the script as its fourth argument and also names the port file; any
  // value but "close_notify" selects the abrupt close. Each case has its own mailbox entry, so the
  // second does not reuse the first one's settings.
  struct Case {
    const char* ending;
    const char* instance;
  } cases[] = {{"abrupt", "app:smtp:1"}, {"close_notify", "app:smtp:2"}};
  // Ended on every path out of the test, a failed assertion included.
  struct Peers {
    std::vector<pid_t> pids;
    ~Peers() {
      for (const pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, nullptr, 0);
      }
    }
  } peers;
  std::vector<std::string> ports;
  for (const Case& c : cases) {
    const std::filesystem::path port_file = temp_path() / (std::string(c.ending) + ".port");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("python3", "python3", script.c_str(), servers.cert().c_str(), key.c_str(),
               port_file.c_str(), c.ending, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Recorded right after the fork check, so a later failed assertion still ends this process.
    // The check before it keeps -1 out of the list, where the destructor would pass it to kill().
    peers.pids.push_back(pid);
    std::string port;
    for (int i = 0; i < 200 && port.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (std::filesystem::exists(port_file)) port = testing::read_file(port_file);
    }
    ports.push_back(port);
  }
  for (const std::string& port : ports) {
    ASSERT_FALSE(port.empty()) << "the stand-in IMAP server did not start";
  }
  start_desktop();
  // ports was filled in the order of cases, so the same index gives a case and its own server.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].ending);
    ok("connection_connect_api_key",
       bj::object{
           {"input", bj::object{{"instanceId", cases[i].instance},
                                {"credentialValues",
                                 bj::object{{"password", MailTestServers::kSmtpPassword}}},
                                {"tokenType", "starttls"},
                                {"connectionConfigValues",
                                 bj::object{{"fromAddress", MailTestServers::kUser},
                                            {"host", "127.0.0.1"},
                                            {"port", std::to_string(servers.smtp_starttls_port())},
                                            {"imapHost", "127.0.0.1:" + ports[i]}}}}}});
    // The call itself succeeds even though the mailbox fails its test: the failure is reported
    // inside lastTestResult. No grant is made in this test, so testing a connection does not
    // depend on one.
    const bj::value tested =
        ok("connection_test_instance", bj::object{{"instanceId", cases[i].instance}});
    ASSERT_TRUE(tested.is_object()) << bj::serialize(tested);
    const bj::value& result = tested.at("lastTestResult");
    EXPECT_EQ(result.at("success"), false) << bj::serialize(result);
    // Both endings must give this same text. Its prefix tells the reader that the IMAP side
    // failed, not SMTP.
    EXPECT_EQ(result.at("message"), "IMAP: [smtp_unreachable] The IMAP server sent no greeting.")
        << bj::serialize(result);
  }
}

}  // namespace
}  // namespace nuvra
