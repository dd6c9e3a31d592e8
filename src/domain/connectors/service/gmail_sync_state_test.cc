// Gmail sync scope and checkpoint reading, thread versions and the change records of a
// baseline and of later runs.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/service/gmail_sync_state.h"
#include "domain/connectors/service/service_test_support.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

bj::value jv(std::string_view text) { return *nuvra::json::parse(text); }

bj::value scope_input(std::string email, bj::array ids) {
  return bj::object{{"accountEmail", std::move(email)}, {"threadIds", std::move(ids)}};
}

TEST(GmailSyncScope, AddressAndThreadRules) {
  auto ok = parse_gmail_sync_scope(scope_input("  Me@Example.COM \t", {"abc", "ABC", "abc"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->account_email, "me@example.com");
  EXPECT_EQ(ok->thread_ids, (std::vector<std::string>{"abc", "ABC"}));

  const std::string local_254 = std::string(254 - 12, 'a') + "@example.com";
  EXPECT_TRUE(parse_gmail_sync_scope(scope_input(local_254, {"1"})));
  bj::array fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(bj::string(std::to_string(i + 1)));
  bj::array fifty_one = fifty;
  fifty_one.push_back("ff");
  EXPECT_TRUE(parse_gmail_sync_scope(scope_input("a@b", fifty)));

  const bj::value refused[] = {
      scope_input("a@b@c", {"1"}),
      scope_input("@b", {"1"}),
      scope_input("a@", {"1"}),
      scope_input("a b@c", {"1"}),
      scope_input("a\u00a0b@c", {"1"}),
      scope_input("a" + local_254, {"1"}),
      scope_input("a@b", {}),
      scope_input("a@b", fifty_one),
      scope_input("a@b", {bj::string(std::string(129, '1'))}),
      scope_input("a@b", {"12g"}),
      scope_input("a@b", {12}),
      jv(R"({"accountEmail":"a@b","threadIds":["1"],"lookbackDays":7.0})"),
      jv(R"({"accountEmail":"a@b","threadIds":["1"],"lookbackDays":30})"),
      jv(R"({"accountEmail":"a@b","threadIds":["1"],"lookbackDays":"7"})"),
      jv(R"({"threadIds":["1"]})"),
      jv(R"([])"),
  };
  for (const bj::value& input : refused) {
    auto got = parse_gmail_sync_scope(input);
    ASSERT_FALSE(got) << nuvra::json::write(input);
    EXPECT_EQ(got.error().text(), "gmail_sync_invalid_scope");
  }
  EXPECT_TRUE(
      parse_gmail_sync_scope(jv(R"({"accountEmail":"a@b","threadIds":["1"],"lookbackDays":7})")));
}

TEST(GmailSyncScope, DigestIgnoresOrderButNotTheSet) {
  const GmailSyncScope a{"me@x.com", {"b2", "a1"}}, b{"me@x.com", {"a1", "b2"}},
      c{"me@x.com", {"a1", "b2", "c3"}}, d{"you@x.com", {"a1", "b2"}};
  EXPECT_EQ(gmail_sync_scope_digest(a), gmail_sync_scope_digest(b));
  EXPECT_NE(gmail_sync_scope_digest(a), gmail_sync_scope_digest(c));
  EXPECT_NE(gmail_sync_scope_digest(a), gmail_sync_scope_digest(d));
  EXPECT_TRUE(gmail_sync_scope_digest(a).starts_with("sha256:"));
  EXPECT_EQ(gmail_sync_scope_digest(a).size(), 71u);
}

TEST(GmailSyncCheckpoint, WrittenSortedAndReadBack) {
  GmailCapturedThreads threads{{"b1", {{"f2", "20"}, {"e1", "10"}}}, {"a0", {}}};
  const bj::object written = build_gmail_sync_checkpoint("sha256:x", "", threads);
  EXPECT_EQ(nuvra::json::write(written),
            R"({"mailboxHistoryId":"","schemaVersion":1,"scopeDigest":"sha256:x",)"
            R"("syncMode":"gmail_thread_history","threads":{"a0":{},"b1":{"e1":"10","f2":"20"}}})");
  auto read = parse_gmail_sync_checkpoint(written);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->mailbox_history_id, "");
  EXPECT_EQ(read->threads, threads);

  auto spaced = parse_gmail_sync_checkpoint(
      jv(R"({"schemaVersion":1,"syncMode":"gmail_thread_history","scopeDigest":" d ",
             "mailboxHistoryId":" 77 ","threads":{"a1":{"b2":" 12 "}}})"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->scope_digest, "d");
  EXPECT_EQ(spaced->mailbox_history_id, "77");
  EXPECT_EQ(spaced->threads.at("a1").at("b2"), "12");

  const std::string_view broken[] = {
      R"({"schemaVersion":2,"syncMode":"gmail_thread_history","scopeDigest":"d","mailboxHistoryId":"1","threads":{}})",
      R"({"schemaVersion":1,"syncMode":"gmail_thread_history","scopeDigest":"d","mailboxHistoryId":"1"})",
      R"({"schemaVersion":1,"syncMode":"gmail_thread_history","scopeDigest":"d","mailboxHistoryId":"1","threads":{"a1":{"b2":"  "}}})",
      R"({"schemaVersion":1,"syncMode":"other","scopeDigest":"d","mailboxHistoryId":"1","threads":{}})",
      R"({"schemaVersion":1,"syncMode":"gmail_thread_history","scopeDigest":" ","mailboxHistoryId":"1","threads":{}})",
      R"({"schemaVersion":1,"syncMode":"gmail_thread_history","scopeDigest":"d","mailboxHistoryId":"1x","threads":{}})",
      R"({"schemaVersion":1,"syncMode":"gmail_thread_history","scopeDigest":"d","mailboxHistoryId":"1","threads":{"zz":{}}})",
      R"(null)",
  };
  for (std::string_view text : broken) EXPECT_FALSE(parse_gmail_sync_checkpoint(jv(text))) << text;
}

bj::value thread_reply(std::string_view id, int count, std::int64_t date = 1000) {
  bj::array messages;
  for (int i = 1; i <= count; ++i) {
    messages.push_back(bj::object{{"id", test_support::hex_digits(i)},
                                  {"threadId", id},
                                  {"historyId", std::to_string(100 + i)},
                                  {"internalDate", std::to_string(date)}});
  }
  return bj::object{{"id", id}, {"messages", std::move(messages)}};
}

TEST(GmailThreadVersions, ReplyChecksAndTheMessageBudget) {
  bj::array issues;
  auto many = read_gmail_thread_versions("abc", thread_reply("abc", 101), issues);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->versions.size(), 100u);
  EXPECT_FALSE(many->versions.contains(test_support::hex_digits(1)));
  EXPECT_TRUE(many->versions.contains(test_support::hex_digits(101)));
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(nuvra::json::write(issues[0]), R"({"reason":"message_budget","threadId":"abc"})");

  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {R"({"id":"abd","messages":[]})", "gmail_sync_scope_mismatch"},
      {R"({"id":"abc","messages":[{"id":"1","threadId":"zzz","historyId":"1"}]})",
       "gmail_sync_scope_mismatch"},
      {R"({"id":"abc","messages":[{"id":"xyz","threadId":"abc","historyId":"1"}]})",
       "gmail_sync_scope_mismatch"},
      {"{\"id\":\"abc\",\"messages\":[{\"id\":\"" + std::string(129, 'a') +
           "\",\"threadId\":\"abc\",\"historyId\":\"1\"}]}",
       "gmail_sync_scope_mismatch"},
      {R"({"id":"abc","messages":[{"id":"AF","threadId":"abc","historyId":5}]})",
       "gmail_sync_invalid_response"},
  };
  for (const Case& c : cases) {
    bj::array ignored;
    auto got = read_gmail_thread_versions("abc", jv(c.reply), ignored);
    ASSERT_FALSE(got) << c.reply;
    EXPECT_EQ(got.error().text(), c.error) << c.reply;
  }
  bj::array more;
  auto upper = read_gmail_thread_versions(
      "abc", jv(R"({"id":"abc","messages":[{"id":"AF","threadId":"abc","historyId":" 9 "}]})"),
      more);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->versions.at("AF"), "9");
  EXPECT_FALSE(upper->dates.at("AF"));
  auto bare = read_gmail_thread_versions("abc", jv(R"({"id":"abc"})"), more);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->versions.empty());
  EXPECT_EQ(more.back().at("reason"), "thread_unavailable");
}

GmailThreadVersions versions_of(
    std::initializer_list<std::tuple<std::string, std::string, std::optional<std::int64_t>>> m) {
  GmailThreadVersions out;
  for (const auto& [id, version, date] : m) {
    out.versions[id] = version;
    out.dates[id] = date;
  }
  return out;
}

std::vector<std::string> kinds(const bj::array& changes) {
  std::vector<std::string> out;
  for (const bj::value& c : changes) {
    out.push_back(std::string(c.at("changeKind").as_string()) + ":" +
                  std::string(c.at("messageId").as_string()));
  }
  return out;
}

TEST(GmailChanges, BaselineReportsTheLastSevenDays) {
  const std::int64_t now = 2'000'000'000'000;
  const auto current = versions_of({{"a1", "11", now - kGmailLookbackMs},
                                    {"a2", "12", now - kGmailLookbackMs - 1},
                                    {"a3", "13", std::nullopt},
                                    {"a4", "14", now + 1},
                                    {"a5", "15", now}});
  bj::array issues;
  const bj::array changes = baseline_message_changes("t1", current, now, issues);
  EXPECT_EQ(kinds(changes),
            (std::vector<std::string>{"baseline_message:a1", "baseline_message:a5"}));
  EXPECT_EQ(nuvra::json::write(changes[0]),
            R"({"changeKind":"baseline_message","dedupeKey":"gmail:app:gmail:t1:a1:11",)"
            R"("internalDate":"1999395200000","messageId":"a1","messageVersion":"11",)"
            R"("sourceRef":"gmail:app:gmail:t1:a1","threadId":"t1"})");
  EXPECT_EQ(nuvra::json::write(issues),
            R"([{"messageId":"a3","reason":"message_date_unknown","threadId":"t1"},)"
            R"({"messageId":"a4","reason":"message_date_future","threadId":"t1"}])");
}

TEST(GmailChanges, LaterRunsCompareWithTheStoredVersions) {
  const std::int64_t now = 2'000'000'000'000;
  const GmailMessageVersions stored{{"a1", "11"}, {"a2", "12"}, {"a9", "19"}};
  const auto current = versions_of({{"a1", "11", now},
                                    {"a2", "22", std::nullopt},
                                    {"b1", "31", now - kGmailLookbackMs},
                                    {"b2", "32", now - kGmailLookbackMs - 1},
                                    {"b3", "33", std::nullopt},
                                    {"b4", "34", now + 1}});
  bj::array issues;
  const bj::array changes = classify_message_changes("t1", stored, current, now, issues);
  EXPECT_EQ(kinds(changes), (std::vector<std::string>{"message_version_changed:a2",
                                                      "message_added:b1", "message_added:b2",
                                                      "message_added:b3", "message_removed:a9"}));
  EXPECT_EQ(changes[0].at("dedupeKey"), "gmail:app:gmail:t1:a2:22");
  EXPECT_EQ(changes[0].at("internalDate"), nullptr);
  EXPECT_FALSE(changes[1].as_object().contains("outsideLookback"));
  EXPECT_EQ(changes[2].at("outsideLookback"), true);
  EXPECT_EQ(changes[3].at("internalDate"), nullptr);
  EXPECT_EQ(changes[4].at("messageVersion"), "19");
  EXPECT_EQ(changes[4].at("internalDate"), nullptr);
  EXPECT_EQ(issues.size(), 2u);
}

TEST(GmailHistory, ThreadsNamedByARecord) {
  const auto ids = history_record_thread_ids(jv(R"({
      "messagesAdded":[{"message":{"id":"1","threadId":"t2"}}],
      "messagesDeleted":[{"id":"2","threadId":"t1"}],
      "labelsAdded":[{"message":{"id":"3","threadId":"t3"},"labelIds":["X"]}],
      "labelsRemoved":"not a list",
      "messages":[{"id":"4","threadId":"t2"},{"id":"5","threadId":7}]})"));
  EXPECT_EQ(ids, (std::set<std::string>{"t1", "t2", "t3"}));
  EXPECT_TRUE(history_record_thread_ids(jv("[]")).empty());
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
