// Gmail snapshots against an in-process Gmail: the scope reader, selected threads with the
// window, budgets, changed and missing messages, inbox triage with its listing rules and
// labels, and the private brief's run over a loopback Gmail.
#include <gtest/gtest.h>

#include <map>

#include <boost/json.hpp>

#include "domain/connectors/oauth/oauth_http.h"
#include "domain/connectors/service/gmail_snapshot.h"
#include "domain/connectors/service/service_test_support.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

constexpr std::int64_t kRef = 1'700'000'000'000;

bj::value sj(std::string_view text) { return *nuvra::json::parse(text); }

struct Msg {
  std::string id, thread;
  std::int64_t date = kRef - 1000;
  std::string history = "5";
  std::vector<std::string> labels = {"INBOX"};
  std::string text = "hello";
  std::string subject = "Hi";
};

// Gmail holding messages; full reads may be told to fail or to show another historyId.
struct SnapshotGmail {
  std::string email = "me@example.com";
  std::vector<Msg> messages;
  std::map<std::string, std::string> thread_errors, message_errors;
  std::map<std::string, std::string> changed_history;
  bj::value listing = nullptr;  // inbox listing reply; null: built from the messages
  std::vector<GmailSnapshotRequest> seen;

  bj::value full(const Msg& m) const {
    bj::array labels;
    for (const auto& l : m.labels) labels.push_back(bj::string(l));
    auto changed = changed_history.find(m.id);
    return bj::object{
        {"id", m.id},
        {"threadId", m.thread},
        {"internalDate", std::to_string(m.date)},
        {"historyId", changed == changed_history.end() ? m.history : changed->second},
        {"labelIds", std::move(labels)},
        {"payload",
         bj::object{{"mimeType", "text/plain"},
                    {"headers", bj::array{bj::object{{"name", "Subject"}, {"value", m.subject}}}},
                    {"body", bj::object{{"data", oauth::base64url_no_pad(m.text)}}}}}};
  }
  Result<bj::value> operator()(const GmailSnapshotRequest& r) {
    seen.push_back(r);
    using K = GmailSnapshotRequest::Kind;
    switch (r.kind) {
      case K::kProfile:
        return bj::value(bj::object{{"emailAddress", email}});
      case K::kInbox: {
        if (!listing.is_null()) return listing;
        bj::array entries;
        for (const auto& m : messages)
          entries.push_back(bj::object{{"id", m.id}, {"threadId", m.thread}});
        return bj::value(
            bj::object{{"messages", std::move(entries)}, {"resultSizeEstimate", messages.size()}});
      }
      case K::kThread: {
        if (auto e = thread_errors.find(r.id); e != thread_errors.end())
          return fail("{}", e->second);
        bj::array list;
        for (const auto& m : messages) {
          if (m.thread != r.id) continue;
          list.push_back(bj::object{{"id", m.id},
                                    {"threadId", m.thread},
                                    {"internalDate", std::to_string(m.date)},
                                    {"historyId", m.history}});
        }
        return bj::value(bj::object{{"id", r.id}, {"messages", std::move(list)}});
      }
      case K::kMessage: {
        if (auto e = message_errors.find(r.id); e != message_errors.end())
          return fail("{}", e->second);
        for (const auto& m : messages) {
          if (m.id == r.id) return full(m);
        }
        return fail("gmail_snapshot_http_404");
      }
    }
    return fail("unreachable");
  }
  Result<bj::object> snapshot(const bj::value& scope) {
    return read_gmail_thread_snapshot(scope, kRef,
                                      [this](const GmailSnapshotRequest& r) { return (*this)(r); });
  }
  std::size_t count(GmailSnapshotRequest::Kind kind) const {
    std::size_t n = 0;
    for (const auto& s : seen) n += s.kind == kind;
    return n;
  }
};

bj::value threads_scope(std::vector<std::string> ids, std::string email = "ME@example.com") {
  bj::array list;
  for (auto& id : ids) list.push_back(bj::string(id));
  return bj::object{{"accountEmail", email}, {"threadIds", std::move(list)}};
}

std::vector<std::string> reasons(const bj::object& record) {
  std::vector<std::string> out;
  for (const auto& i : record.at("issues").as_array()) out.emplace_back(i.at("reason").as_string());
  return out;
}

TEST(GmailSnapshotScope, ModesAndLimits) {
  auto triage = parse_gmail_snapshot_scope(sj(R"({"accountEmail":" A@B.c ","threadIds":[]})"));
  ASSERT_TRUE(triage);
  EXPECT_EQ(triage->input_mode, "inbox_triage");
  EXPECT_EQ(triage->account_email, "a@b.c");
  auto chosen =
      parse_gmail_snapshot_scope(sj(R"({"accountEmail":"a@b","threadIds":["a1","a1","B2"]})"));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->input_mode, "transient_selected_threads");
  EXPECT_EQ(chosen->thread_ids, (std::vector<std::string>{"a1", "B2"}));
  const std::string_view refused[] = {
      R"({"accountEmail":"a@b","threadIds":["1","2","3","4","5","6"]})",
      R"({"accountEmail":"a@b","threadIds":["1"],"inputMode":"inbox_triage"})",
      R"({"accountEmail":"a@b","threadIds":[],"inputMode":"transient_selected_threads"})",
      R"({"accountEmail":"a@b","threadIds":["xy"]})",
      R"({"accountEmail":"a@b","threadIds":[],"maxMessages":21})",
      R"({"accountEmail":"a@b","threadIds":[],"lookbackDays":8})",
      R"({"accountEmail":"a@b","threadIds":[],"inputMode":"everything"})",
      R"({"accountEmail":"a@b"})",
      R"({"accountEmail":"ab","threadIds":[]})",
  };
  for (std::string_view text : refused) {
    auto got = parse_gmail_snapshot_scope(sj(text));
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), "gmail_snapshot_invalid_scope");
  }
}

TEST(GmailThreadSnapshot, SelectedThreadsWithinTheWindow) {
  SnapshotGmail gmail;
  gmail.messages = {
      {"18c2", "18c1", kRef - 604'800'000},  // exactly at the window start: read
      {"18c3", "18c1", kRef - 604'800'001},  // older: skipped silently
      {"18c4", "18c1", kRef + 1},            // future: issue with the thread id only
      {"18c5", "18c1", kRef - 10, "5", {"SENT"}, std::string(2000, 'x'), std::string(700, 's')},
  };
  auto got = gmail.snapshot(threads_scope({"18c1"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->at("coverage"), "partial");
  const auto& messages = got->at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  // Newest first.
  EXPECT_EQ(messages[0].at("messageId"), "18c5");
  EXPECT_EQ(messages[0].at("sent"), true);
  EXPECT_EQ(messages[0].at("text").as_string().size(), 1024u);
  EXPECT_EQ(messages[0].at("bodyComplete"), false);
  EXPECT_EQ(messages[0].at("subject").as_string().size(), 512u);
  EXPECT_EQ(messages[0].at("headersComplete"), false);
  EXPECT_EQ(messages[0].at("trust"), "untrusted_source");
  EXPECT_EQ(messages[1].at("sourceRef"), "gmail:app:gmail:18c1:18c2");
  EXPECT_EQ(messages[1].at("sent"), false);
  EXPECT_EQ(json::write(got->at("issues")),
            R"([{"reason":"message_date_future","threadId":"18c1"},)"
            R"({"messageId":"18c5","reason":"body_partial","threadId":"18c1"},)"
            R"({"messageId":"18c5","reason":"headers_partial","threadId":"18c1"}])");
  EXPECT_EQ(got->at("scope").at("sinceMs"), 1'699'395'200'000);
  EXPECT_EQ(got->at("observedAt"), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(got->at("scope").at("accountEmail"), "me@example.com");
  EXPECT_EQ(got->at("emptyScopeConfirmed"), false);
  EXPECT_EQ(got->at("attachmentsRead"), false);
}

TEST(GmailThreadSnapshot, OldMessagesOnlyConfirmAnEmptyScope) {
  SnapshotGmail gmail;
  gmail.messages = {{"a1", "f1", kRef - 700'000'000}};
  auto got = gmail.snapshot(threads_scope({"f1"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("coverage"), "complete");
  EXPECT_EQ(got->at("emptyScopeConfirmed"), true);
  EXPECT_EQ(gmail.count(GmailSnapshotRequest::Kind::kMessage), 0u);
}

TEST(GmailThreadSnapshot, FailingThreadsAndFatalCodes) {
  SnapshotGmail gmail;
  gmail.thread_errors = {{"f1", "gmail_snapshot_http_404"}, {"f2", "gmail_snapshot_http_500"}};
  auto got = gmail.snapshot(threads_scope({"f1", "f2"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("coverage"), "unavailable");
  EXPECT_EQ(reasons(*got), (std::vector<std::string>{"thread_unavailable", "thread_unavailable"}));
  EXPECT_EQ(got->at("emptyScopeConfirmed"), false);

  gmail.thread_errors = {{"f2", "gmail_snapshot_http_401"}};
  EXPECT_EQ(gmail.snapshot(threads_scope({"f1", "f2"})).error().text(), "gmail_snapshot_http_401");

  gmail.thread_errors.clear();
  gmail.email = "someone@else.com";
  gmail.seen.clear();
  EXPECT_EQ(gmail.snapshot(threads_scope({"f1"})).error().text(),
            "gmail_snapshot_account_mismatch");
  EXPECT_EQ(gmail.count(GmailSnapshotRequest::Kind::kThread), 0u);
}

TEST(GmailThreadSnapshot, BudgetOrderAndChangedMessages) {
  SnapshotGmail gmail;
  for (int i = 0; i < 25; ++i) {
    gmail.messages.push_back({"b" + std::to_string(10 + i), i < 13 ? "f1" : "f2", kRef - 1000 - i});
  }
  // Same date: ascending ids.
  gmail.messages[1].date = gmail.messages[0].date;
  auto got = gmail.snapshot(threads_scope({"f1", "f2"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("messages").as_array().size(), 20u);
  EXPECT_EQ(got->at("messages").at(0).at("messageId"), "b10");
  EXPECT_EQ(got->at("messages").at(1).at("messageId"), "b11");
  EXPECT_EQ(reasons(*got), (std::vector<std::string>{"message_budget"}));
  EXPECT_EQ(got->at("coverage"), "partial");

  SnapshotGmail changing;
  changing.messages = {{"c1", "f1"}, {"c2", "f1"}, {"c3", "f1"}};
  changing.changed_history["c1"] = "6";
  changing.message_errors["c2"] = "gmail_snapshot_http_500";
  auto partial = changing.snapshot(threads_scope({"f1"}));
  ASSERT_TRUE(partial);
  EXPECT_EQ(json::write(partial->at("issues")),
            R"([{"messageId":"c1","reason":"message_changed","threadId":"f1"},)"
            R"({"messageId":"c2","reason":"message_unavailable","threadId":"f1"}])");
  EXPECT_EQ(partial->at("messages").as_array().size(), 1u);
  changing.message_errors["c2"] = "gmail_snapshot_account_changed";
  EXPECT_EQ(changing.snapshot(threads_scope({"f1"})).error().text(),
            "gmail_snapshot_account_changed");

  SnapshotGmail shared;
  shared.messages = {{"d1", "f1"}};
  auto twice = read_gmail_thread_snapshot(
      threads_scope({"f1", "f2"}), kRef, [&](const GmailSnapshotRequest& r) -> Result<bj::value> {
        if (r.kind == GmailSnapshotRequest::Kind::kThread) {
          return bj::value(
              bj::object{{"id", r.id},
                         {"messages", bj::array{bj::object{{"id", "d1"},
                                                           {"threadId", r.id},
                                                           {"internalDate", "1699999999000"},
                                                           {"historyId", "1"}}}}});
        }
        return shared(r);
      });
  EXPECT_EQ(twice.error().text(), "gmail_snapshot_scope_mismatch");
}

TEST(GmailInboxTriage, ListingRulesAndLabels) {
  const bj::value triage = sj(R"({"accountEmail":"me@example.com","threadIds":[]})");
  SnapshotGmail empty;
  empty.listing = sj(R"({"resultSizeEstimate":0})");
  auto none = empty.snapshot(triage);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->at("coverage"), "complete");
  EXPECT_EQ(none->at("emptyScopeConfirmed"), true);
  EXPECT_EQ(none->at("scope").at("inputMode"), "inbox_triage");

  empty.listing = sj(R"({"resultSizeEstimate":0,"nextPageToken":"x"})");
  EXPECT_EQ(empty.snapshot(triage).error().text(), "gmail_snapshot_invalid_response");
  empty.listing = sj(R"({"messages":{}})");
  EXPECT_EQ(empty.snapshot(triage).error().text(), "gmail_snapshot_invalid_response");

  SnapshotGmail gmail;
  gmail.messages = {{"e1", "f1"},
                    {"e2", "f1", kRef - 1000, "5", {"INBOX", "SENT"}},
                    {"e3", "f2", kRef - 1000, "5", {}},
                    {"e4", "f2"}};
  gmail.message_errors["e4"] = "gmail_snapshot_http_500";
  auto got = gmail.snapshot(triage);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->at("messages").as_array().size(), 1u);
  EXPECT_EQ(got->at("messages").at(0).at("sent"), false);
  EXPECT_EQ(json::write(got->at("issues")),
            R"([{"messageId":"e2","reason":"message_outside_inbox","threadId":"f1"},)"
            R"({"messageId":"e3","reason":"message_outside_inbox","threadId":"f2"},)"
            R"({"messageId":"e4","reason":"message_unavailable"}])");

  // Twenty listed with an estimate of 21: one budget issue, twenty reads.
  SnapshotGmail full;
  for (int i = 0; i < 20; ++i) full.messages.push_back({"a" + std::to_string(10 + i), "f1"});
  bj::array entries;
  for (const auto& m : full.messages) entries.push_back(bj::object{{"id", m.id}});
  full.listing = bj::object{{"messages", entries}, {"resultSizeEstimate", 21}};
  auto budget = full.snapshot(triage);
  ASSERT_TRUE(budget);
  EXPECT_EQ(reasons(*budget), (std::vector<std::string>{"message_budget"}));
  EXPECT_EQ(full.count(GmailSnapshotRequest::Kind::kMessage), 20u);

  // A listed id that repeats ends the snapshot when it is reached.
  entries.at(1) = bj::object{{"id", "a10"}};
  full.listing = bj::object{{"messages", entries}, {"resultSizeEstimate", 20}};
  full.seen.clear();
  EXPECT_EQ(full.snapshot(triage).error().text(), "gmail_snapshot_scope_mismatch");
  EXPECT_EQ(full.count(GmailSnapshotRequest::Kind::kMessage), 1u);
}

TEST(GmailSnapshotRequests, TargetsAndFatalCodes) {
  EXPECT_EQ(gmail_snapshot_request_target({GmailSnapshotRequest::Kind::kInbox, ""}),
            "messages?q=in%3Ainbox+newer_than%3A7d&maxResults=20&includeSpamTrash=false&fields="
            "messages%28id%2CthreadId%29%2CnextPageToken%2CresultSizeEstimate");
  EXPECT_EQ(gmail_snapshot_request_target({GmailSnapshotRequest::Kind::kMessage, "ab"}),
            "messages/ab?format=full&fields=id%2CthreadId%2CinternalDate%2ChistoryId%2ClabelIds%"
            "2Cpayload");
  EXPECT_TRUE(is_fatal_gmail_snapshot_error("gmail_snapshot_http_401"));
  EXPECT_FALSE(is_fatal_gmail_snapshot_error("gmail_snapshot_http_4010"));
  EXPECT_FALSE(is_fatal_gmail_snapshot_error("gmail_snapshot_http_40"));
  EXPECT_FALSE(is_fatal_gmail_snapshot_error("gmail_snapshot_http_404"));
}

class PrivateSnapshotRunTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_ENDPOINT_GOOGLE_APIS", "http://127.0.0.1:" + std::to_string(fake_.port()));
  }
  FakeModelServer fake_;
};

TEST_F(PrivateSnapshotRunTest, OneTokenAndTheCodesOfALoopbackGmail) {
  records::ResolvedConnectionRoute route = test_support::gmail_read_route("role");
  PrivateGmailSnapshotRun run{&route, sj(R"({"accountEmail":"me@example.com","threadIds":["f1"]})"),
                              [] { return ok(); }};
  EXPECT_EQ(run_private_gmail_snapshot(test_support::env_with_config(), run).error().text(),
            "gmail_snapshot_auth_unavailable");

  auth::ConnectionSecretValue secret;
  secret.access_token = "ya29.snap";
  test_support::store_connected("app:google-drive", "google", "oauth", {}, secret);
  fake_.respond_with([](const nuvra::testing::RecordedModelRequest& r) -> FakeModelReply {
    if (r.target.starts_with("/gmail/v1/users/me/profile")) {
      return {200, "application/json", {}, {R"({"emailAddress":"Me@Example.com"})"}};
    }
    return {404, "application/json", {}, {"{}"}};
  });
  auto got = run_private_gmail_snapshot(test_support::env_with_config(), run);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->message,
            "Gmail bounded snapshot completed; inspect coverage before drawing conclusions.");
  EXPECT_EQ(got->details.at("coverage"), "unavailable");
  EXPECT_EQ(got->details.at("messageCount"), 0);
  EXPECT_EQ(got->record.at("issues").at(0).at("reason"), "thread_unavailable");
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target,
            "/gmail/v1/users/me/threads/f1?format=metadata&fields=id%2Cmessages%28id%2CthreadId%"
            "2CinternalDate%2ChistoryId%29");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer ya29.snap");

  auto ungranted = route;
  ungranted.grant.status = "revoked";
  run.pinned_route = &ungranted;
  EXPECT_EQ(run_private_gmail_snapshot(test_support::env_with_config(), run).error().text(),
            "gmail_snapshot_explicit_read_grant_required");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
