// The e-mail connector against real servers on loopback (aiosmtpd for SMTP, Dovecot for IMAP),
// over STARTTLS and TLS from the first byte (IMAP over TLS only), and the readers of its inputs
// and settings.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/service/branches/branch_test_support.h"
#include "domain/connectors/service/branches/branches.h"
#include "domain/connectors/service/branches/mail_settings.h"
#include "domain/connectors/service/branches/mail_test_servers.h"
#include "domain/connectors/service/branches/mail_transport.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service::branches {
namespace {

namespace bj = boost::json;
namespace auth = domain::connectors::auth;
using namespace branches::testing;
using std::chrono::year_month_day;

// Passed in as today, so expected dates do not move with the clock. Thirty days before it is
// 2026-10-21 and one day before is 2026-11-19, dates that recur in the cases below.
constexpr year_month_day kToday{std::chrono::year(2026), std::chrono::month(11),
                                std::chrono::day(20)};

// The pointers are tried in the order given and the first that yields addresses wins, so an empty
// "to" passes on to "recipient". When none matches, as in the case with only "cc", the result is
// an empty list and not an error.
TEST(MailRecipientsTest, ReadsTheFirstPointerThatGivesAddresses) {
  struct Case {
    const char* input;
    std::vector<std::pair<std::string, std::optional<std::string>>> want;
    const char* error;
  };
  // A comma inside a quoted name does not split it, and the 5 in the array is skipped. A line
  // break is refused with a message that does not repeat the input, while other bad addresses are
  // quoted back; a trailing comma makes the whole text one bad address.
  const Case cases[] = {
      {R"({"to":"Ann <ann@example.com>, bob@example.com"})",
       {{"ann@example.com", "Ann"}, {"bob@example.com", std::nullopt}},
       nullptr},
      {R"({"to":["ann@example.com",5,"bob@example.com"]})",
       {{"ann@example.com", std::nullopt}, {"bob@example.com", std::nullopt}},
       nullptr},
      {R"({"recipient":"r@example.com"})", {{"r@example.com", std::nullopt}}, nullptr},
      {R"({"to":[],"recipient":"r@example.com"})", {{"r@example.com", std::nullopt}}, nullptr},
      {R"({"to":"\"Doe, Jane\" <jane@example.com>"})",
       {{"jane@example.com", "Doe, Jane"}},
       nullptr},
      {R"({"to":"ann@example.com\nBcc: x@example.com"})",
       {},
       "[smtp_address_invalid] An email address is invalid."},
      {R"({"to":"not-an-address"})",
       {},
       "[smtp_address_invalid] Not an email address: not-an-address"},
      {R"({"to":"a@example.com,"})",
       {},
       "[smtp_address_invalid] Not an email address: a@example.com,"},
      {R"({"cc":"a@example.com"})", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = read_email_recipients(parse_json(c.input), {"/to", "/recipient", "/email"});
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // Must stop here on a mismatch, since the loop below indexes both lists by the size of one.
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].address, c.want[i].first);
      EXPECT_EQ((*got)[i].display_name, c.want[i].second);
    }
  }
}

// The order matters when several values are bad: the last case has port 0 and no password, and the
// port is what gets reported.
TEST(MailSettingsTest, ChecksTheStoredValuesInOrder) {
  struct Case {
    std::optional<std::string> token_type;
    std::map<std::string, std::string> config;
    std::optional<std::string> password;
    const char* error;  // or the expected "host:port:security:username:imap"
  };
  // Kept in a named string because the cases hold only its c_str(), which must stay valid until
  // the loop is done.
  const std::string host_error =
      "[smtp_config_invalid] The SMTP server should be a host name such as smtp.example.com, "
      "without https:// or a port.";
  const std::string port_error =
      "[smtp_config_invalid] The port should be a number such as 465 or 587.";
  // The least a connection needs besides a password. The expected summaries show what is filled
  // in: port 465 with ssl, the sender's address as user name, and no IMAP server, shown as "-".
  const std::map<std::string, std::string> base{{"host", "smtp.example.com"},
                                                {"fromAddress", "ann@example.com"}};
  const auto with = [&](std::map<std::string, std::string> extra) {
    auto out = base;
    for (auto& [k, v] : extra) out[k] = v;
    return out;
  };
  // The token type picks the security mode: " starttls " is trimmed and gives port 587, while
  // "STARTTLS" is not recognised and falls back to ssl on 465. Hosts are trimmed, lowercased and
  // lose a final dot, so " SMTP.Example.COM. " becomes smtp.example.com; IPv6 brackets are
  // removed. A port may have a plus sign, but 0 and 65536 are refused.
  const Case cases[] = {
      {std::nullopt, with({{"host", " SMTP.Example.COM. "}}), "pw",
       "smtp.example.com:465:ssl:ann@example.com:-"},
      {std::nullopt, with({{"host", "smtp.example.com:25"}}), "pw", host_error.c_str()},
      {std::nullopt, with({{"host", "https://smtp.example.com"}}), "pw", host_error.c_str()},
      {std::nullopt, with({{"host", "[2001:db8::1]"}}), "pw",
       "2001:db8::1:465:ssl:ann@example.com:-"},
      {" starttls ", base, "pw", "smtp.example.com:587:starttls:ann@example.com:-"},
      {"STARTTLS", base, "pw", "smtp.example.com:465:ssl:ann@example.com:-"},
      {std::nullopt, with({{"port", "+25"}}), "pw", "smtp.example.com:25:ssl:ann@example.com:-"},
      {std::nullopt, with({{"port", "0"}}), "pw", port_error.c_str()},
      {std::nullopt, with({{"port", "65536"}}), "pw", port_error.c_str()},
      {std::nullopt, with({{"port", "-25"}}), "pw", port_error.c_str()},
      {std::nullopt, with({{"port", "25a"}}), "pw", port_error.c_str()},
      {std::nullopt, with({{"port", "+"}}), "pw", port_error.c_str()},
      {std::nullopt, with({{"fromName", "Ann"}, {"username", "  "}}), "pw",
       "smtp.example.com:465:ssl:ann@example.com:-"},
      {std::nullopt, with({{"fromAddress", "ann\t@example.com"}}), "pw",
       "[smtp_address_invalid] An email address is invalid."},
      {std::nullopt, with({{"fromAddress", " ann(at)example.com "}}), "pw",
       "[smtp_address_invalid] Not an email address: ann(at)example.com"},
      {std::nullopt, with({{"imapHost", " Mailhost.:143 "}}), "pw",
       "smtp.example.com:465:ssl:ann@example.com:mailhost/143"},
      {std::nullopt, with({{"imapHost", "imap.example.com:+993"}}), "pw",
       "smtp.example.com:465:ssl:ann@example.com:imap.example.com/993"},
      {std::nullopt, with({{"imapHost", "imap.example.com:x"}}), "pw",
       "[smtp_config_invalid] The IMAP port should be a number such as 993."},
      {std::nullopt, with({{"imapHost", "imap_bad"}}), "pw",
       "[smtp_config_invalid] The IMAP server should be a host name such as imap.example.com."},
      {std::nullopt, base, "",
       "[connection_reauth_required] The email password is missing; connect this email account "
       "again."},
      // A bad port is reported before a missing password.
      {std::nullopt, with({{"port", "0"}}), std::nullopt, port_error.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write(bj::value_from(c.config)));
    std::optional<std::string_view> token;
    if (c.token_type) token = *c.token_type;
    auto got = smtp_settings_from_values(token, c.config, c.password);
    // Success and failure end in one string, so the single comparison below also catches a case
    // that fails where it should pass, and shows the error it gave.
    std::string summary;
    if (got) {
      summary =
          fmt::format("{}:{}:{}:{}:{}", got->host, got->port,
                      got->security == SmtpSecurity::kSsl ? "ssl" : "starttls", got->username,
                      got->imap ? got->imap->host + "/" + std::to_string(got->imap->port) : "-");
    } else {
      summary = got.error().text();
    }
    EXPECT_EQ(summary, c.error);
  }
}

// Each odd input either falls back to a default, is pulled into range or is refused, and the cases
// fix which of the three it is.
TEST(ImapSearchRequestTest, ReadsKeysAliasesAndDefaults) {
  struct Case {
    const char* input;
    const char* want;  // "folder|since|from|query|unread|limit" or the error
  };
  // Limit: default 8, range 1 to 20, and -3, 2.5 and "5" count as not given. Days: default 30,
  // range 1 to 365, where 0 and -5 become 1 and 1000 becomes 365. A null "limit" still hides its
  // alias maxResults, but a blank "since" passes on to "after". A given "since" wins over "days".
  const Case cases[] = {
      {"{}", "INBOX|2026-10-21|-|-|0|8"},
      {"[1]", "INBOX|2026-10-21|-|-|0|8"},
      {R"({"limit":0})", "INBOX|2026-10-21|-|-|0|1"},
      {R"({"limit":50})", "INBOX|2026-10-21|-|-|0|20"},
      {R"({"limit":-3})", "INBOX|2026-10-21|-|-|0|8"},
      {R"({"limit":2.5})", "INBOX|2026-10-21|-|-|0|8"},
      {R"({"limit":"5"})", "INBOX|2026-10-21|-|-|0|8"},
      {R"({"maxResults":3})", "INBOX|2026-10-21|-|-|0|3"},
      {R"({"limit":null,"maxResults":3})", "INBOX|2026-10-21|-|-|0|8"},
      {R"({"days":0})", "INBOX|2026-11-19|-|-|0|8"},
      {R"({"days":1000})", "INBOX|2025-11-20|-|-|0|8"},
      {R"({"days":-5})", "INBOX|2026-11-19|-|-|0|8"},
      {R"({"days":7.5})", "INBOX|2026-10-21|-|-|0|8"},
      {R"({"since":"2026-11-01","days":3})", "INBOX|2026-11-01|-|-|0|8"},
      {R"({"since":"  ","after":"2026-02-03"})", "INBOX|2026-02-03|-|-|0|8"},
      {R"({"since":"11/01/2026"})", "[smtp_input_invalid] since should be a date like 2026-11-01."},
      {R"({"since":"2026-02-30"})", "[smtp_input_invalid] since should be a date like 2026-11-01."},
      {R"({"mailbox":" Archive ","sender":"bob","q":"invoice","unseenOnly":true})",
       "Archive|2026-10-21|bob|invoice|1|8"},
      {R"({"unreadOnly":"yes"})", "INBOX|2026-10-21|-|-|0|8"},
      {R"({"folder":"In\nbox"})",
       "[smtp_input_invalid] The folder is too long or has line breaks."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = parse_imap_search_request(parse_json(c.input), kToday);
    std::string summary;
    if (got) {
      summary = fmt::format("{}|{:04}-{:02}-{:02}|{}|{}|{}|{}", got->folder, int(got->since.year()),
                            unsigned(got->since.month()), unsigned(got->since.day()),
                            got->from.value_or("-"), got->query.value_or("-"),
                            got->unread_only ? 1 : 0, got->limit);
    } else {
      summary = got.error().text();
    }
    EXPECT_EQ(summary, c.want);
  }
  // The longest query taken is 200 characters: 201 is refused and 200, at the end, passes.
  auto long_query = parse_imap_search_request(bj::object{{"query", std::string(201, 'q')}}, kToday);
  ASSERT_FALSE(long_query);
  EXPECT_EQ(long_query.error().text(),
            "[smtp_input_invalid] The query is too long or has line breaks.");
  EXPECT_TRUE(parse_imap_search_request(bj::object{{"query", std::string(200, 'q')}}, kToday));
}

// The flag chooses between the full criteria and the ones search_in_session falls back to, which
// keep only what a server can check without a charset or a text search.
TEST(ImapSearchRequestTest, BuildsTheCriteria) {
  ImapSearchRequest request;
  request.since =
      year_month_day{std::chrono::year(2026), std::chrono::month(11), std::chrono::day(1)};
  EXPECT_EQ(build_imap_search_criteria(request, true), "SINCE 01-Nov-2026");
  request.unread_only = true;
  request.from = "bob@example.com";
  request.query = R"(say "hi" \o/)";
  // Quotes and backslashes inside a value get a backslash, so the value cannot end its own quoted
  // string early.
  EXPECT_EQ(build_imap_search_criteria(request, true),
            R"(SINCE 01-Nov-2026 UNSEEN FROM "bob@example.com" TEXT "say \"hi\" \\o/")");
  EXPECT_EQ(build_imap_search_criteria(request, false),
            R"(SINCE 01-Nov-2026 UNSEEN FROM "bob@example.com")");
  // One non-ASCII value is enough to put CHARSET UTF-8 in front.
  request.from = "Zoë";
  EXPECT_EQ(build_imap_search_criteria(request, true),
            R"(CHARSET UTF-8 SINCE 01-Nov-2026 UNSEEN FROM "Zoë" TEXT "say \"hi\" \\o/")");
  // Now the sender goes too, which is why such a request may fall back even without a query.
  EXPECT_EQ(build_imap_search_criteria(request, false), "SINCE 01-Nov-2026 UNSEEN");
}

TEST(MailTextTest, CollapsesRendersAndMatches) {
  // A no-break space counts as white space like the tab and the line break, and a run of mixed
  // ones becomes a single space.
  EXPECT_EQ(collapse_text("  a \t b\u00A0\n c  ", 10), "a b c");
  // The limit counts the text kept, and the ellipsis comes on top: 3 gives "abc" and one more
  // character. A space at the cut stays, as in "ab …".
  EXPECT_EQ(collapse_text("abcdef", 3), "abc…");
  EXPECT_EQ(collapse_text("ab cd", 3), "ab …");
  EXPECT_EQ(collapse_text("", 3), "");
  bj::array messages{bj::object{{"subject", "Hi"}, {"from", "Bob"}, {"snippet", "body"}},
                     bj::object{{"snippet", "only"}}};
  // A missing subject becomes "Email" and a missing sender leaves "From: " with nothing after it.
  // A blank line stands between blocks but not after the last.
  EXPECT_EQ(render_email_search_blocks(messages),
            "## Hi\nFrom: Bob\nbody\n\n## Email\nFrom: \nonly");
  EXPECT_EQ(render_email_search_blocks(bj::array()), "");
  ImapSearchRequest request;
  request.from = "BOB";
  request.query = "Invoice";
  EXPECT_TRUE(mail_message_matches(
      bj::object{{"from", "bob <b@x.org>"}, {"subject", "The invoice"}, {"snippet", ""}}, request));
  EXPECT_FALSE(mail_message_matches(bj::object{{"from", "bob"}, {"subject", "Hello"}}, request));
  // A sender that is not a string counts as no match and does not throw, even though the query is
  // found.
  EXPECT_FALSE(mail_message_matches(bj::object{{"from", 5}, {"subject", "invoice"}}, request));
}

TEST(MailMessageRecordTest, ReadsHeadersAndTheFirstTextPart) {
  // The mail is made to reach several steps at once: an encoded sender name, a subject over the
  // limit, a date with an odd offset and a base64 text part ahead of an HTML one.
  const std::string message =
      "From: =?UTF-8?B?Wm/DqyBR?= <zoe@example.com>\r\n"
      "Subject: " +
      std::string(250, 's') +
      "\r\n"
      "Date: Mon, 21 Dec 2026 10:00:00 +0130\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=b1\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
      "base64\r\n\r\n" +
      base64_encode("Hello   there\n\nZoë") +
      "\r\n--b1\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--b1--\r\n";
  bj::object record = mail_message_record(77, 9, true, message);
  EXPECT_EQ(record.at("messageId"), "imap:77:9");
  EXPECT_EQ(record.at("from"), "Zoë Q <zoe@example.com>");
  EXPECT_EQ(record.at("subject"), bj::value(std::string(200, 's') + "…"));
  // The sender's own offset of +01:30 is kept; the time is not converted to UTC.
  EXPECT_EQ(record.at("date"), "2026-12-21T10:00:00+01:30");
  EXPECT_EQ(record.at("unread"), true);
  // The snippet comes from the text part, not from the HTML one, with its spaces and line breaks
  // collapsed.
  EXPECT_EQ(record.at("snippet"), "Hello there Zoë");
  // A mail with none of the headers still gives a record, with 0 where the validity is unknown.
  bj::object bare = mail_message_record(std::nullopt, 3, false, "X-Nothing: 1\r\n\r\n");
  EXPECT_EQ(bare.at("messageId"), "imap:0:3");
  EXPECT_EQ(bare.at("subject"), "");
  EXPECT_TRUE(bare.at("date").is_null());
  EXPECT_EQ(bare.at("unread"), false);
}

// A static object rather than a leaked one: at exit its destructor stops Dovecot and the SMTP
// script and removes their folder, so repeated runs leave no servers running.
MailTestServers& servers() {
  // Started by the first test that asks and shared by the rest, so received mail and events pile
  // up. Tests therefore compare with a count taken beforehand.
  static MailTestServers shared;
  return shared;
}

// Takes connections into its backlog and never says a word; port 0 when it could not listen.
struct SilentListener {
  // The kernel completes connections for a listening socket by itself, so a client gets through
  // its connect and then waits for the first bytes of the TLS handshake.
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the kernel pick a free one, which getsockname then reads back. The
    // chain stops at the first failure and leaves port at 0, which the tests assert against.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd, 8) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int fd = -1;
  std::uint16_t port = 0;
};

// Tests store a connection with connect and then act on it by its instance id, through run or
// test_smtp_connection, so the settings are read back from the store as they would be in use.
class MailServerTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // A failed ASSERT in SetUp keeps the test body from running against servers that did not
    // start.
    ASSERT_FALSE(servers().error()) << *servers().error();
    // OpenSSL takes its default CA file from this variable, so the certificate of the test servers
    // is accepted.
    env_.set("SSL_CERT_FILE", servers().cert());
  }
  // The limit is one variable for the whole process, and two tests cut it to 2 s; left like that
  // it would shorten the searches of later tests.
  void TearDown() override { set_imap_search_limit_for_testing(std::chrono::seconds(45)); }

  // Despite its name this opens no connection to a server: it only stores one. The settings hold a
  // single password, which serves both SMTP and IMAP.
  void connect(const std::string& instance_id, std::uint16_t smtp_port, bool starttls,
               std::optional<std::string> imap, const std::string& password) {
    auth::ConnectionSecretValue secret;
    secret.credential_values["password"] = password;
    auth::ConnectionAuthSnapshot snapshot;
    // The token type carries the security mode; unset, it means TLS from the first byte.
    if (starttls) snapshot.token_type = "starttls";
    snapshot.connection_config = {{"host", "127.0.0.1"},
                                  {"port", std::to_string(smtp_port)},
                                  {"fromAddress", MailTestServers::kUser},
                                  {"fromName", "Ann Example"}};
    if (imap) snapshot.connection_config["imapHost"] = *imap;
    ASSERT_TRUE(store_test_connection(instance_id, "smtp", secret, std::move(snapshot)));
  }
  ExecutorOutcome run(const std::string& instance_id, const std::string& capability,
                      std::string_view input) {
    auto route = test_route("smtp", capability, std::nullopt, instance_id);
    return execute_smtp_action(ConnectionActionEnv{}, action_input(capability), route,
                               parse_json(input));
  }
};

TEST_F(MailServerTest, SendsOverStarttlsAndTlsWithAReceipt) {
  struct Case {
    const char* name;
    std::uint16_t port;
    bool starttls;
    const char* text;  // JSON string
    // Counts characters, not bytes: 12 for ".leading dot", 1 for the line break and 3 for "Zoë"
    // make 16, though ë takes two bytes.
    int text_length;
    const char* snippet;
    bool seven_bit;
  };
  // In SMTP a line that starts with a dot needs a second one on the wire, since a lone dot ends
  // the message. The first two texts start with a dot to show that exactly one arrives.
  const Case cases[] = {{"starttls", servers().smtp_starttls_port(), true,
                         R"(".leading dot\nline two")", 21, ".leading dot line two", true},
                        {"tls", servers().smtps_port(), false, R"(".leading dot\nZoë")", 16,
                         ".leading dot Zoë", false},
                        {"tls, AUTH LOGIN only", servers().smtps_login_only_port(), false,
                         R"("plain")", 5, "plain", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = servers().received().size();
    connect("app:smtp:1", c.port, c.starttls, std::nullopt, MailTestServers::kSmtpPassword);
    // In a raw string, \r\n in the subject reaches the JSON parser as escapes and becomes a real
    // line break there. The outer braces are doubled because fmt::format fills in only the text.
    auto result = run("app:smtp:1", "message.send",
                      fmt::format(R"({{"to":"Bob <bob@example.com>","cc":["cc@example.com"],
                          "bcc":"hidden@example.com","subject":"Zoë's\r\nreport",
                          "text":{},"replyTo":"reply@example.com"}})",
                                  c.text));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->message, "SMTP message.send completed.");
    const bj::object& out = result->output_json.as_object();
    // Only the To address; the Cc and Bcc ones are not listed in the output.
    EXPECT_EQ(out.at("to"), (bj::array{"bob@example.com"}));
    // CR and LF each became a space, hence two of them; a line break left in would start a new
    // header.
    EXPECT_EQ(out.at("subject"), "Zoë's  report");
    EXPECT_EQ(out.at("textLength"), c.text_length);
    const std::string message_id(out.at("messageId").as_string());
    EXPECT_TRUE(message_id.starts_with("<") && message_id.ends_with("@example.com>")) << message_id;
    const bj::object& detail = result->detail_json.as_object();
    EXPECT_EQ(detail.at("adapterId"), "smtp");
    EXPECT_EQ(detail.at("transport"), "smtp");
    EXPECT_EQ(detail.at("host"), "127.0.0.1");
    EXPECT_EQ(detail.at("writeOperation"), true);
    EXPECT_EQ(detail.at("approvalRequired"), true);
    // The server answers "250 2.0.0 Ok: queued as Q…"; only its code is kept.
    EXPECT_EQ(detail.at("smtpReply"), "250");
    const bj::object& signal = detail.at("nuvraCompletionSignal").as_object();
    EXPECT_EQ(signal.at("status"), "confirmed");
    EXPECT_EQ(signal.at("method"), "provider_receipt");
    EXPECT_EQ(signal.at("evidenceRefs"), (bj::array{"smtp_reply:250"}));
    EXPECT_TRUE(signal.at("remoteRefs").as_array().empty());
    EXPECT_EQ(detail.at("provenance").at("instanceId"), "app:smtp:1");
    EXPECT_EQ(json::write(result->detail_json).find(MailTestServers::kSmtpPassword),
              std::string::npos);

    auto received = servers().received();
    ASSERT_EQ(received.size(), before + 1);
    const std::string& mail = received.back();
    // The first line, X-Envelope-To, names everyone the mail was sent to, the hidden recipient
    // included.
    EXPECT_NE(mail.find("X-Envelope-To: bob@example.com,cc@example.com,hidden@example.com"),
              std::string::npos);
    // The search starts after that first line, which does hold the hidden address; anywhere later
    // it would show the Bcc to the others.
    EXPECT_EQ(mail.find("hidden@example.com", mail.find("\r\n") + 2), std::string::npos)
        << "no Bcc header";
    EXPECT_NE(mail.find("Message-Id: " + message_id), std::string::npos) << mail;
    EXPECT_NE(mail.find("Reply-To: reply@example.com"), std::string::npos);
    // The headers come in the order the mail is built in.
    std::size_t last = 0;
    // Each name is searched with the line break before it, so that it matches only at the start of
    // a line: "To: " alone would also match inside "Reply-To: ".
    for (const char* header : {"\r\nFrom: ", "\r\nSubject: ", "\r\nMessage-Id: ", "\r\nReply-To: ",
                               "\r\nTo: ", "\r\nCc: ", "\r\nDate: "}) {
      const std::size_t at = mail.find(header);
      ASSERT_NE(at, std::string::npos) << header;
      EXPECT_GT(at, last) << header << " out of order in\n" << mail;
      last = at;
    }
    // Checked both ways: plain ASCII text goes out as 7bit, and the text with "Zoë" must not.
    EXPECT_EQ(mail.find("Content-Transfer-Encoding: 7bit") != std::string::npos, c.seven_bit)
        << mail;
    // The mail is read back with the search's own record builder, without the envelope line. The
    // subject's two spaces are one here because the record collapses white space.
    bj::object parsed = mail_message_record(1, 1, true, mail.substr(mail.find("\r\n") + 2));
    EXPECT_EQ(parsed.at("subject"), "Zoë's report");
    EXPECT_EQ(parsed.at("from"), "Ann Example <ann@example.com>");
    EXPECT_EQ(parsed.at("snippet"), c.snippet);
  }
}

// The expected classes follow how far the send got: kNotDispatched when it ended before a sign-in,
// kDispatched when the server refused with a code, kOutcomeUnknown when the connection dropped
// after DATA and the mail may have been taken.
TEST_F(MailServerTest, SendFailuresCarryTheirClass) {
  struct Case {
    const char* name;
    std::uint16_t port;
    bool starttls;
    const char* password;
    const char* input;
    const char* message;
    DispatchClass dispatch_class;
  };
  const std::string good = R"({"to":"bob@example.com","subject":"s","text":"t"})";
  const Case cases[] = {
      {"recipient refused", servers().smtp_starttls_port(), true, MailTestServers::kSmtpPassword,
       R"({"to":"reject@example.com","subject":"s","text":"t"})",
       "[smtp_rejected] The mail server refused (SMTP 550).", DispatchClass::kDispatched},
      {"message refused", servers().smtps_port(), false, MailTestServers::kSmtpPassword,
       R"({"to":"refuse@example.com","subject":"s","text":"t"})",
       "[smtp_rejected] The mail server refused (SMTP 554).", DispatchClass::kDispatched},
      {"dropped after DATA", servers().smtp_starttls_port(), true, MailTestServers::kSmtpPassword,
       R"({"to":"drop@example.com","subject":"s","text":"t"})",
       "[smtp_send_outcome_unknown] The mail server may have accepted the email; check the sent "
       "mail before sending again.",
       DispatchClass::kOutcomeUnknown},
      {"wrong password", servers().smtps_port(), false, "wrong", good.c_str(),
       "[smtp_auth_failed] The server refused the user name or password (SMTP 535). Many "
       "providers need an app password.",
       DispatchClass::kDispatched},
      {"no STARTTLS offered", servers().smtp_plain_port(), true, MailTestServers::kSmtpPassword,
       good.c_str(),
       "[smtp_tls_failed] The secure connection failed. Check the security mode and port.",
       DispatchClass::kNotDispatched},
      {"TLS to a plain server", servers().smtp_plain_port(), false, MailTestServers::kSmtpPassword,
       good.c_str(),
       "[smtp_tls_failed] The secure connection failed. Check the security mode and port.",
       DispatchClass::kNotDispatched},
      {"no mechanism to sign in with", servers().smtps_no_auth_port(), false,
       MailTestServers::kSmtpPassword, good.c_str(),
       "[smtp_unreachable] Could not reach the mail server. Check the server name and port.",
       DispatchClass::kNotDispatched},
      {"bad Cc without a To", servers().smtps_port(), false, MailTestServers::kSmtpPassword,
       R"({"cc":"bad","subject":"s","text":"t"})",
       "[smtp_address_invalid] Not an email address: bad", DispatchClass::kNotDispatched},
      {"no recipient", servers().smtps_port(), false, MailTestServers::kSmtpPassword,
       R"({"subject":"s","text":"t"})",
       "[smtp_input_invalid] message.send requires a recipient (to).",
       DispatchClass::kNotDispatched},
      {"no text", servers().smtps_port(), false, MailTestServers::kSmtpPassword,
       R"({"to":"bob@example.com","subject":"s","text":"  "})",
       "[smtp_input_invalid] message.send requires text.", DispatchClass::kNotDispatched},
      {"no password", servers().smtps_port(), false, "", good.c_str(),
       "[connection_reauth_required] The email password is missing; connect this email account "
       "again.",
       DispatchClass::kNotDispatched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string events_before = servers().smtp_events();
    const std::size_t received_before = servers().received().size();
    connect("app:smtp:2", c.port, c.starttls, std::nullopt, c.password);
    auto result = run("app:smtp:2", "message.send", c.input);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().dispatch_class, c.dispatch_class);
    // Holds for the dropped mail as well: the test server records nothing for it, though the
    // client cannot know that.
    EXPECT_EQ(servers().received().size(), received_before);
    if (c.dispatch_class == DispatchClass::kNotDispatched) {
      // Neither a refused upgrade nor an input error signs in.
      EXPECT_EQ(servers().smtp_events(), events_before);
    }
  }
  // 21 addresses, one over the limit; a comma goes before each but the first.
  std::string many = R"({"subject":"s","text":"t","to":[)";
  for (int i = 0; i < 21; ++i) many += fmt::format("{}\"r{}@example.com\"", i ? "," : "", i);
  many += "]}";
  connect("app:smtp:2", servers().smtps_port(), false, std::nullopt,
          MailTestServers::kSmtpPassword);
  auto too_many = run("app:smtp:2", "message.send", many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "[smtp_input_invalid] At most 20 recipients per email.");
}

TEST_F(MailServerTest, SearchesReadOnlyOverTlsOnly) {
  // The third mail is 90 days old and so falls outside the default 30-day window, which is why the
  // first search finds two of three. The flag after the text marks a mail as seen.
  servers().deliver("100", "From: \"Bob B\" <bob@example.com>\r\nSubject: Older\r\n\r\nfirst\r\n",
                    true, std::chrono::hours(3));
  servers().deliver("200", "From: carol@example.com\r\nSubject: Invoice 7\r\n\r\nPlease pay.\r\n",
                    false, std::chrono::hours(2));
  servers().deliver("300", "From: old@example.com\r\nSubject: Ancient\r\n\r\nold\r\n", false,
                    std::chrono::hours(24 * 90));
  struct Case {
    const char* name;
    std::uint16_t port;
  };
  const Case cases[] = {{"tls", servers().imaps_port()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect("app:smtp:3", servers().smtps_port(), false, "127.0.0.1:" + std::to_string(c.port),
            MailTestServers::kImapPassword);
    auto result = run("app:smtp:3", "message.search", "{}");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->message, "IMAP message.search returned 2 message(s).");
    const bj::object& out = result->output_json.as_object();
    EXPECT_TRUE(out.at("query").is_null());
    EXPECT_TRUE(out.at("from").is_null());
    EXPECT_EQ(out.at("folder"), "INBOX");
    EXPECT_EQ(out.at("messageCount"), 2);
    const bj::array& messages = out.at("messages").as_array();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].at("subject"), "Invoice 7");
    EXPECT_EQ(messages[0].at("unread"), true);
    EXPECT_EQ(messages[1].at("from"), "Bob B <bob@example.com>");
    EXPECT_EQ(messages[1].at("unread"), false);
    EXPECT_EQ(out.at("content"),
              "## Invoice 7\nFrom: carol@example.com\nPlease pay.\n\n## Older\nFrom: Bob B "
              "<bob@example.com>\nfirst");
    const bj::object& detail = result->detail_json.as_object();
    EXPECT_EQ(detail.at("transport"), "imap");
    EXPECT_EQ(detail.at("host"), "127.0.0.1");
    EXPECT_EQ(detail.at("readOnly"), true);
    // False shows that the server took the criteria; the fallback was not needed.
    EXPECT_EQ(detail.at("filteredLocally"), false);
    EXPECT_EQ(detail.at("writeOperation"), false);

    // Here the text, the unread flag and the limit are all set; only "Invoice 7" is both unread
    // and a match.
    auto filtered =
        run("app:smtp:3", "message.search", R"({"query":"invoice","unreadOnly":true,"limit":1})");
    ASSERT_TRUE(filtered) << filtered.error().message;
    EXPECT_EQ(filtered->output_json.at("messageCount"), 1);
    EXPECT_EQ(filtered->output_json.at("query"), "invoice");

    // Finding nothing is a success with empty output, unlike the unknown folder below.
    auto none = run("app:smtp:3", "message.search", R"({"from":"nobody@example.com"})");
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(none->message, "IMAP message.search returned 0 message(s).");
    EXPECT_EQ(none->output_json.at("content"), "");
    EXPECT_TRUE(none->output_json.at("messages").as_array().empty());

    auto folder = run("app:smtp:3", "message.search", R"({"folder":"Nowhere"})");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "[smtp_input_invalid] No folder named Nowhere.");
  }
  // Nothing was marked read.
  EXPECT_EQ(servers().flags_of("200"), "");
  // "S" is the seen flag this mail was delivered with; the unread mail 200 still has none after
  // being fetched.
  EXPECT_EQ(servers().flags_of("100"), "S");

  connect("app:smtp:3", servers().smtps_port(), false,
          "127.0.0.1:" + std::to_string(servers().imaps_port()), "wrong");
  auto refused = run("app:smtp:3", "message.search", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "[smtp_auth_failed] The IMAP server refused the user name or password. Many providers "
            "need an app password and IMAP turned on in the mailbox settings.");
  // The password used is the word "wrong", so this checks that it is not repeated in the error.
  EXPECT_EQ(refused.error().message.find("wrong"), std::string::npos);

  // No STARTTLS: a port that greets in plain text fails at the handshake.
  connect("app:smtp:3", servers().smtps_port(), false,
          "127.0.0.1:" + std::to_string(servers().imap_starttls_port()),
          MailTestServers::kImapPassword);
  auto plain = run("app:smtp:3", "message.search", "{}");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message,
            "[smtp_tls_failed] The secure connection to the IMAP server failed. IMAP needs SSL, "
            "usually port 993.");
}

TEST_F(MailServerTest, SearchRefusalsCostNoConnection) {
  // Stored without an IMAP server, so a search gets no further than the settings.
  connect("app:smtp:4", servers().smtps_port(), false, std::nullopt,
          MailTestServers::kImapPassword);
  auto no_imap = run("app:smtp:4", "message.search", "{}");
  ASSERT_FALSE(no_imap);
  EXPECT_EQ(no_imap.error().message,
            "[smtp_imap_not_configured] This email connection has no IMAP server, so it can only "
            "send. Add one in App Connections.");
  EXPECT_EQ(no_imap.error().dispatch_class, DispatchClass::kUnclassified);
  // The connection still has no IMAP server, yet the date is what is reported: input is checked
  // before the settings are loaded.
  auto bad_input = run("app:smtp:4", "message.search", R"({"since":"yesterday"})");
  ASSERT_FALSE(bad_input);
  EXPECT_EQ(bad_input.error().message,
            "[smtp_input_invalid] since should be a date like 2026-11-01.");
  auto unknown = run("app:smtp:none", "message.search", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "[connection_reauth_required] Connect this email account again in App Connections.");
  auto other = run("app:smtp:4", "message.delete", "{}");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "SMTP adapter 不支持执行 smtp/message.delete");
}

TEST_F(MailServerTest, AServerThatNeverAnswersTimesOut) {
  // Lives to the end of the test, so the port stays open while the search waits.
  const SilentListener silent;
  ASSERT_NE(silent.port, 0);
  const std::uint16_t port = silent.port;
  // Below the 15 s cap on connecting, and it covers the whole search, so the wait is about 2 s.
  set_imap_search_limit_for_testing(std::chrono::seconds(2));
  connect("app:smtp:5", servers().smtps_port(), false, "127.0.0.1:" + std::to_string(port),
          MailTestServers::kImapPassword);
  auto result = run("app:smtp:5", "message.search", "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "[smtp_timeout] The IMAP server did not answer in time.");
}

TEST_F(MailServerTest, TheMailboxTestSignsInAndSendsNothing) {
  const std::string imaps = "127.0.0.1:" + std::to_string(servers().imaps_port());
  const std::string imap_starttls = "127.0.0.1:" + std::to_string(servers().imap_starttls_port());
  struct Case {
    const char* name;
    std::uint16_t smtp_port;
    bool starttls;
    std::optional<std::string> imap;
    const char* password;
    bool success;
    std::string message;
  };
  const std::string host = "127.0.0.1";
  // SMTP is tried first and IMAP second, and the cases are built on that. The SMTP test server
  // takes the IMAP password too, which lets one stored password pass both; the IMAP server refuses
  // the SMTP one, so "IMAP refuses" gets past SMTP and fails only at the second step.
  const Case cases[] = {
      {"send only", servers().smtp_starttls_port(), true, std::nullopt,
       MailTestServers::kSmtpPassword, true,
       "Signed in to 127.0.0.1:" + std::to_string(servers().smtp_starttls_port()) +
           "; nothing was sent. No IMAP server is set, so this mailbox only sends."},
      {"send and receive over IMAPS", servers().smtps_port(), false, imaps,
       MailTestServers::kImapPassword, true,
       "Signed in to 127.0.0.1:" + std::to_string(servers().smtps_port()) +
           " (send) and 127.0.0.1:" + std::to_string(servers().imaps_port()) +
           " (receive); nothing was sent or marked read."},
      // No STARTTLS for IMAP: a port that greets in plain text fails at the handshake.
      {"receive on a plain-text port", servers().smtps_port(), false, imap_starttls,
       MailTestServers::kImapPassword, false,
       "IMAP: [smtp_tls_failed] The secure connection to the IMAP server failed. IMAP needs SSL, "
       "usually port 993."},
      {"SMTP refuses", servers().smtps_port(), false, imaps, "wrong", false,
       "[smtp_auth_failed] The server refused the user name or password (SMTP 535). Many "
       "providers need an app password."},
      {"IMAP refuses", servers().smtps_port(), false, imaps, MailTestServers::kSmtpPassword, false,
       "IMAP: [smtp_auth_failed] The IMAP server refused the user name or password. Many "
       "providers need an app password and IMAP turned on in the mailbox settings."},
      {"no STARTTLS offered", servers().smtp_plain_port(), true, std::nullopt,
       MailTestServers::kSmtpPassword, false,
       "[smtp_tls_failed] The secure connection failed. Check the security mode and port."},
  };
  const std::size_t before = servers().received().size();
  for (const Case& c : cases) {
    connect("app:smtp:3", c.smtp_port, c.starttls, c.imap, c.password);
    records::ConnectionInstance instance;
    instance.id = "app:smtp:3";
    instance.connector_id = "smtp";
    auto result = test_smtp_connection(instance);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->success, c.success) << c.name;
    EXPECT_EQ(result->message, c.message) << c.name;
    const bj::object& detail = result->detail_json.as_object();
    EXPECT_EQ(detail.at("sent"), false);
    EXPECT_EQ(detail.at("testKind"), "smtp_login");
    // The failure detail is made without the settings, so the key is there only after success.
    EXPECT_EQ(detail.contains("security"), c.success) << c.name;
    if (c.success) {
      EXPECT_EQ(detail.at("imap"), c.imap.has_value()) << c.name;
      EXPECT_EQ(detail.at("security"), c.starttls ? "starttls" : "ssl");
    }
    // Neither detail nor message may contain the password, right or wrong.
    const std::string written = json::write(result->detail_json) + result->message;
    EXPECT_EQ(written.find(c.password), std::string::npos) << c.name;
  }
  // Nothing went out, and nothing the test saw was marked read.
  EXPECT_EQ(servers().received().size(), before);

  // The id is that of a stored mailbox, but with another connector there is no result at all.
  records::ConnectionInstance other;
  other.id = "app:smtp:3";
  other.connector_id = "custom-api";
  EXPECT_FALSE(test_smtp_connection(other));
  // An smtp instance that was never stored gives a failed result instead, not an empty one.
  records::ConnectionInstance missing;
  missing.id = "app:smtp:99";
  missing.connector_id = "smtp";
  auto no_password = test_smtp_connection(missing);
  ASSERT_TRUE(no_password);
  EXPECT_FALSE(no_password->success);
}

TEST_F(MailServerTest, TheMailboxTestEndsWhenIMAPNeverAnswers) {
  const SilentListener silent;
  ASSERT_NE(silent.port, 0);
  set_imap_search_limit_for_testing(std::chrono::seconds(2));
  // SMTP points at a working server because its sign-in must pass before IMAP is tried.
  connect("app:smtp:4", servers().smtps_port(), false, "127.0.0.1:" + std::to_string(silent.port),
          MailTestServers::kImapPassword);
  records::ConnectionInstance instance;
  instance.id = "app:smtp:4";
  instance.connector_id = "smtp";
  auto result = test_smtp_connection(instance);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->message, "IMAP: [smtp_timeout] The IMAP server did not answer in time.");
}

// settings.imap is left empty, so run_imap_check returns before it starts its thread, and the 45 s
// limit is never waited for. Without the fixture, no test servers are needed.
TEST(ImapCheck, WithoutAnImapServerNothingIsDialled) {
  SmtpSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 1;
  auto result = run_imap_check(settings, std::chrono::seconds(45));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "[smtp_imap_not_configured] No IMAP server is set.");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches
