/*
 * Checks the relay's text rules from plain strings, with no socket opened. Tables run inputs
 * through the url rule, the ticket reader and the announcement reader, and a failing case prints
 * its input. The ticket cases also take on the caller's duty of passing the raw text when a key
 * appears twice, since the parsed value no longer shows it. The tests share no state and can run
 * in any order.
 */
#include "domain/nuvra_link/link_relay_rules.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_members.h"

namespace nuvra::domain::nuvra_link {
namespace {

TEST(LinkRelayRules, UrlRule) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"wss://relay.example", true},       {"wss://relay.example///", true},
      {"ws://127.0.0.1:9000", true},       {"ws://localhost:9000/", true},
      {"ws://localhost", false},           {"ws://127.0.0.1", false},
      {"ws://relay.example:80", false},    {"ws://127.0.0.2:9000", false},
      {"https://relay.example", false},    {"WSS://relay.example", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_url_allowed(c.url), c.allowed) << c.url;
  EXPECT_EQ(trim_relay_url("wss://r.example/base//"), "wss://r.example/base");
}

TEST(LinkRelayRules, TicketReplies) {
  struct Case {
    const char* reply;
    std::string outcome;  // the url kept, or the error
  };
  // A missing, negative or wrongly typed member makes the ticket unreadable, an unknown one such
  // as "more" is ignored, and the url is kept without its trailing slashes.
  const Case cases[] = {
      {R"({"ticket":"t","url":"wss://r.example//","expiresAt":5,"more":1})", "wss://r.example"},
      {R"({"ticket":"t","url":"ws://r.example:1","expiresAt":5})", "relay url refused"},
      {R"({"ticket":"t","url":"wss://r.example"})", "relay ticket unreadable"},
      {R"({"ticket":"t","url":"wss://r.example","expiresAt":-1})", "relay ticket unreadable"},
      {R"({"ticket":1,"url":"wss://r.example","expiresAt":5})", "relay ticket unreadable"},
      {R"([])", "relay ticket unreadable"},
      // The parsed reply keeps the last url, which the rule would let through.
      {R"({"ticket":"t","url":"ws://r.example:1","url":"wss://r.example","expiresAt":5})",
       "relay ticket unreadable"},
  };
  for (const Case& c : cases) {
    // The text alongside only when it names a key twice, as the host hands it over.
    const std::string_view text = c.reply;
    auto read =
        read_relay_ticket(boost::json::parse(text),
                          json::names_a_key_twice(text) ? std::optional(text) : std::nullopt);
    EXPECT_EQ(read ? read->url : read.error().text(), c.outcome) << c.reply;
  }
  // This expiry is above 4294967295, so it would not survive a 32-bit field.
  auto ticket = read_relay_ticket(boost::json::parse(
      R"({"ticket":"tk","url":"wss://r.example","expiresAt":1767225600000})"));
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->ticket, "tk");
  EXPECT_EQ(ticket->expires_at, 1767225600000u);
}

TEST(LinkRelayRules, UnavailableAndAnnouncements) {
  EXPECT_TRUE(relay_unavailable_error("cloud returned HTTP 503"));
  EXPECT_TRUE(relay_unavailable_error("cloud returned HTTP 401"));
  EXPECT_TRUE(relay_unavailable_error("cloud returned HTTP 403"));
  EXPECT_FALSE(relay_unavailable_error("cloud returned HTTP 500"));
  EXPECT_FALSE(relay_unavailable_error("cloud request failed: refused"));
  struct Case {
    const char* message;
    const char* conn;
  };
  // Lengths of 15 and 17 give an empty conn, as do capitals, another or missing "t", and text that
  // is not JSON.
  const Case cases[] = {
      {R"({"t":"incoming","conn":"0123456789abcdef","x":true})", "0123456789abcdef"},
      {R"({"t":"incoming","conn":"0123456789ABCDEF"})", ""},
      {R"({"t":"incoming","conn":"0123456789abcde"})", ""},
      {R"({"t":"incoming","conn":"0123456789abcdef0"})", ""},
      {R"({"t":"closing","conn":"0123456789abcdef"})", ""},
      {R"({"conn":"0123456789abcdef"})", ""},
      {"ping", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_incoming_conn(c.message), c.conn) << c.message;
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
