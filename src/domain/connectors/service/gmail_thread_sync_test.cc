// Gmail thread sync against an in-process Gmail: baseline budgets, incremental history with
// its page budget and out-of-scope count, resync after an expired position, the reporting
// budget, deleted and failing threads; then the requests over a loopback Gmail with their
// codes and budgets, and the entry's checks around a run.
#include <gtest/gtest.h>

#include <map>

#include <boost/json.hpp>

#include "domain/connectors/service/gmail_thread_sync.h"
#include "domain/connectors/service/private_brief.h"
#include "domain/connectors/service/service_test_support.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

// Reference time of the in-process runs, in milliseconds. The fake dates its messages one second
// earlier, so they fall inside the 7 days that sync_input asks for, whatever the real clock says.
constexpr std::int64_t kNow = 2'000'000'000'000;

std::string hex_id(int i) { return "a" + test_support::hex_digits(i); }

// Gmail as the sync sees it: a profile, scripted history pages and thread replies.
struct InProcessGmail {
  std::string email = "me@example.com";
  std::string history_id = "500";
  // At least one page must be scripted before a run that reads history. With none, the index in
  // operator() wraps below zero and at() throws.
  std::vector<Result<bj::value>> pages;                               // in order; the last repeats
  std::map<std::string, std::map<std::string, std::string>> threads;  // id -> message -> version
  std::map<std::string, std::string> thread_errors;
  std::vector<GmailSyncRequest> seen;

  // Stands in for the fetch of a run. The request is recorded before it is answered, so seen also
  // holds requests that end in an error, and tests can count those too.
  Result<bj::value> operator()(const GmailSyncRequest& r) {
    seen.push_back(r);
    switch (r.kind) {
      case GmailSyncRequest::Kind::kProfile:
        return bj::value(bj::object{{"emailAddress", email}, {"historyId", history_id}});
      case GmailSyncRequest::Kind::kHistory: {
        std::size_t n = 0;
        // The current request is already in seen, so n is 1 for the first history request. With
        // two pages scripted, a third request gives min(3, 2) - 1 = 1, the second page again. The
        // page token plays no part in the choice.
        for (const auto& s : seen) n += s.kind == GmailSyncRequest::Kind::kHistory;
        return pages.at(std::min(n, pages.size()) - 1);
      }
      case GmailSyncRequest::Kind::kThread: {
        // A scripted error wins over stored messages, so a test can make a thread fail after
        // stored_checkpoint has filled it, without removing its entry.
        if (auto e = thread_errors.find(r.thread_id); e != thread_errors.end()) {
          return fail("{}", e->second);
        }
        bj::array messages;
        // The subscript creates an entry for an unknown thread, so an unscripted thread answers as
        // one without messages instead of failing. The inner map fixes the order of the messages
        // by id.
        for (const auto& [id, version] : threads[r.thread_id]) {
          // History ids and dates go out as strings, as Gmail writes its 64-bit numbers in JSON.
          messages.push_back(bj::object{{"id", id},
                                        {"threadId", r.thread_id},
                                        {"historyId", version},
                                        {"internalDate", std::to_string(kNow - 1000)}});
        }
        return bj::value(bj::object{{"id", r.thread_id}, {"messages", std::move(messages)}});
      }
    }
    return fail("unreachable");
  }
  std::size_t count(GmailSyncRequest::Kind kind) const {
    std::size_t n = 0;
    for (const auto& s : seen) n += s.kind == kind;
    return n;
  }
};

// The default address differs in case from the fake's profile address, so the runs using it also
// depend on addresses being matched without regard to case. A null checkpoint makes the run a
// first one.
bj::value sync_input(const std::vector<std::string>& ids, bj::value checkpoint = nullptr,
                     std::string email = "Me@Example.com") {
  bj::array list;
  for (const auto& id : ids) list.push_back(bj::string(id));
  return bj::object{{"accountEmail", std::move(email)},
                    {"threadIds", std::move(list)},
                    {"lookbackDays", 7},
                    {"checkpoint", std::move(checkpoint)}};
}

// The lambda keeps gmail by reference. Handing gmail over directly would copy it into the
// std::function, and the requests recorded in seen would be lost to the test.
Result<bj::object> run_sync(InProcessGmail& gmail, const bj::value& input) {
  return sync_gmail_threads(input, kNow, [&gmail](const GmailSyncRequest& r) { return gmail(r); });
}

// Counts from 1 to n inclusive, so ids[0] is hex_id(1) and a longer list extends a shorter one
// with the same leading ids.
std::vector<std::string> ids_upto(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(hex_id(i));
  return out;
}

// Builds one history record per entry of threads, so a thread listed twice gives two records.
// Without next the page carries no nextPageToken and ends the history; history_id is the position
// that such a last page offers.
bj::value history_page(std::vector<std::string> threads, std::optional<std::string> next,
                       std::string history_id = "600") {
  bj::array records;
  for (const auto& t : threads) {
    records.push_back(bj::object{
        {"messagesAdded", bj::array{bj::object{{"message", bj::object{{"threadId", t}}}}}}});
  }
  bj::object page{{"history", std::move(records)}, {"historyId", history_id}};
  if (next) page["nextPageToken"] = *next;
  return page;
}

// A checkpoint for `ids` with one message each, as the baseline would have stored it.
bj::value stored_checkpoint(InProcessGmail& gmail, const std::vector<std::string>& ids,
                            std::string history = "400") {
  // Fills the mailbox too, so that it agrees with the checkpoint: one message per thread at
  // version 10. Tests must make their changes to gmail.threads after this call, or it overwrites
  // them.
  for (const auto& id : ids) gmail.threads[id] = {{"b" + id, "10"}};
  GmailCapturedThreads captured;
  for (const auto& id : ids) captured[id] = {{"b" + id, "10"}};
  // The digest has to match the one the run derives from sync_input with the same ids. Otherwise
  // the checkpoint is set aside and the run becomes a baseline, which would make the incremental
  // tests meaningless.
  GmailSyncScope scope{"me@example.com", ids};
  return build_gmail_sync_checkpoint(gmail_sync_scope_digest(scope), history, captured);
}

// A baseline too large for one run is spread over several: 25 threads at 20 per run are read as 20
// and then 5, with the returned checkpoint carrying the captured threads from one run to the next.
TEST(GmailThreadSync, BaselineReadsTwentyThreadsPerRunAndThenCompletes) {
  InProcessGmail gmail;
  const auto ids = ids_upto(25);
  for (const auto& id : ids) gmail.threads[id] = {{"c" + id, "7"}};
  auto first = run_sync(gmail, sync_input(ids));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(gmail.count(GmailSyncRequest::Kind::kThread), 20u);
  EXPECT_EQ(first->at("baseline"), true);
  EXPECT_EQ(first->at("coverage"), "partial");
  // The threads left over are named with a reason rather than dropped silently: 25 - 20 = 5.
  EXPECT_EQ(first->at("unprocessedRefs").as_array().size(), 5u);
  EXPECT_EQ(first->at("unprocessedRefs").at(0).at("reason"), "cycle_thread_budget");
  EXPECT_EQ(first->at("changes").as_array().size(), 20u);
  EXPECT_EQ(first->at("changes").at(0).at("changeKind"), "baseline_message");
  EXPECT_EQ(first->at("accountEmail"), "me@example.com");
  const bj::value next = first->at("nextCheckpoint");
  EXPECT_EQ(next.at("mailboxHistoryId"), "");
  EXPECT_EQ(next.at("threads").as_object().size(), 20u);

  // Emptying seen makes the next counts cover the second run alone.
  gmail.seen.clear();
  auto second = run_sync(gmail, sync_input(ids, next));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(gmail.count(GmailSyncRequest::Kind::kThread), 5u);
  // Still a baseline although a checkpoint was passed in, because that checkpoint held 20 of the
  // 25 threads.
  EXPECT_EQ(second->at("baseline"), true);
  EXPECT_EQ(second->at("coverage"), "complete");
  // With all 25 threads captured, the checkpoint takes the mailbox's history id as the position
  // from which a later run asks for history.
  EXPECT_EQ(second->at("nextCheckpoint").at("mailboxHistoryId"), "500");
  EXPECT_EQ(second->at("nextCheckpoint").at("threads").as_object().size(), 25u);
  EXPECT_EQ(second->at("emptyChangeConfirmed"), false);

  // Another thread in the scope: a new digest, so a fresh baseline over all 26.
  gmail.seen.clear();
  auto ids26 = ids;
  ids26.push_back(hex_id(26));
  auto fresh = run_sync(gmail, sync_input(ids26, second->at("nextCheckpoint")));
  ASSERT_TRUE(fresh);
  // Twenty reads rather than one show that the 25 captured threads went with the old digest. Had
  // they been kept, thread 26 alone would have been left to read.
  EXPECT_EQ(gmail.count(GmailSyncRequest::Kind::kThread), 20u);
  EXPECT_EQ(fresh->at("baseline"), true);
}

// Checks on what Gmail answers: the profile must name the requested account in any letter case and
// carry a numeric history id, and a thread reply must be for the thread asked. A breach ends the
// run with an error instead of an issue in the batch.
TEST(GmailThreadSync, ProfileAddressAndReplyChecks) {
  InProcessGmail gmail;
  gmail.email = "ME@EXAMPLE.COM";
  // A thread without messages is a valid reply, so the success expected next depends on the
  // address comparison.
  gmail.threads[hex_id(1)] = {};
  EXPECT_TRUE(run_sync(gmail, sync_input({hex_id(1)})));
  gmail.email = "other@example.com";
  EXPECT_EQ(run_sync(gmail, sync_input({hex_id(1)})).error().text(), "gmail_sync_account_mismatch");
  gmail.email = "me@example.com";
  // The address is put right first, so the malformed history id is the one thing left to refuse.
  gmail.history_id = "x1";
  EXPECT_EQ(run_sync(gmail, sync_input({hex_id(1)})).error().text(), "gmail_sync_invalid_response");
  // A reply for another thread ends the run.
  gmail.history_id = "500";
  // Replaces the thread replies and passes the other requests through, so the run gets past the
  // profile before it meets the wrong id.
  auto mismatch = sync_gmail_threads(sync_input({hex_id(1)}), kNow, [&](const GmailSyncRequest& r) {
    if (r.kind == GmailSyncRequest::Kind::kThread) {
      return Result<bj::value>(bj::value(bj::object{{"id", "ffff"}, {"messages", bj::array()}}));
    }
    return gmail(r);
  });
  EXPECT_EQ(mismatch.error().text(), "gmail_sync_scope_mismatch");
  EXPECT_EQ(run_sync(gmail, sync_input({"zz"})).error().text(), "gmail_sync_invalid_scope");
}

// Both failed threads give the same issue, but the checkpoint tells them apart. A 404 settles the
// thread as having no messages, while a 500 leaves it out so that it is read again.
TEST(GmailThreadSync, BaselineThreadFailures) {
  InProcessGmail gmail;
  const auto ids = ids_upto(3);
  gmail.threads[ids[0]] = {{"c1", "3"}};
  gmail.thread_errors[ids[1]] = "gmail_sync_http_404";
  gmail.thread_errors[ids[2]] = "gmail_sync_http_500";
  auto got = run_sync(gmail, sync_input(ids));
  ASSERT_TRUE(got);
  // Comparing the written JSON also pins the order of the issues and of the keys inside them.
  EXPECT_EQ(json::write(got->at("issues")),
            "[{\"reason\":\"thread_unavailable\",\"threadId\":\"" + ids[1] +
                "\"},{\"reason\":\"thread_unavailable\",\"threadId\":\"" + ids[2] + "\"}]");
  const auto& threads = got->at("nextCheckpoint").at("threads").as_object();
  EXPECT_TRUE(threads.contains(ids[1]));   // deleted: captured without messages
  EXPECT_FALSE(threads.contains(ids[2]));  // failed: read again next run
  EXPECT_EQ(got->at("nextCheckpoint").at("mailboxHistoryId"), "");
  // The same thread now fails with 401, which is fatal for the whole run: the caller gets the
  // error and no batch, where the 500 before it cost one thread.
  gmail.thread_errors[ids[2]] = "gmail_sync_http_401";
  EXPECT_EQ(run_sync(gmail, sync_input(ids)).error().text(), "gmail_sync_http_401");
}

// A history page without records proves that nothing happened since the stored position, so the
// run reads no thread, confirms the empty change and moves the position from 400 to 650.
TEST(GmailThreadSync, UnchangedMailboxIsConfirmedEmptyAndAdvances) {
  InProcessGmail gmail;
  const auto ids = ids_upto(2);
  const bj::value checkpoint = stored_checkpoint(gmail, ids);
  gmail.pages = {bj::value(history_page({}, std::nullopt, "650"))};
  auto got = run_sync(gmail, sync_input(ids, checkpoint));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(gmail.count(GmailSyncRequest::Kind::kThread), 0u);
  EXPECT_EQ(got->at("coverage"), "complete");
  EXPECT_EQ(got->at("emptyChangeConfirmed"), true);
  EXPECT_EQ(got->at("baseline"), false);
  EXPECT_EQ(got->at("nextCheckpoint").at("mailboxHistoryId"), "650");
  // seen[0] is the profile request, so seen[1] is the first history request. It starts at the
  // checkpoint's position and has no page token yet.
  EXPECT_EQ(gmail.seen[1].start_history_id, "400");
  EXPECT_FALSE(gmail.seen[1].page_token);
}

// History says which threads to look at, not what changed in them. The watched thread it names is
// read again and compared with the checkpoint, which yields the two changes; the other two watched
// threads are not requested.
TEST(GmailThreadSync, HistoryTouchesWatchedThreadsAndCountsOthers) {
  InProcessGmail gmail;
  const auto ids = ids_upto(3);
  const bj::value checkpoint = stored_checkpoint(gmail, ids);
  gmail.threads[ids[1]]["b" + ids[1]] = "11";  // a new version
  gmail.threads[ids[1]]["d1"] = "12";          // and a new message
  bj::value page = history_page({ids[1], "f00"}, std::nullopt, "700");
  // One record naming the foreign thread twice counts once; a second record counts again.
  page.as_object()["history"].as_array().push_back(
      bj::object{{"messagesAdded", bj::array{bj::object{{"message", {{"threadId", "f00"}}}}}},
                 {"labelsAdded", bj::array{bj::object{{"message", {{"threadId", "f00"}}}}}}});
  gmail.pages = {page};
  auto got = run_sync(gmail, sync_input(ids, checkpoint));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->at("outOfScopeIgnored"), 2);
  EXPECT_EQ(gmail.count(GmailSyncRequest::Kind::kThread), 1u);
  // The fake lists messages by id, the b message before d1, which fixes the order of these two
  // changes. The version went from 10 to 11, and d1 is absent from the checkpoint.
  ASSERT_EQ(got->at("changes").as_array().size(), 2u);
  EXPECT_EQ(got->at("changes").at(0).at("changeKind"), "message_version_changed");
  EXPECT_EQ(got->at("changes").at(1).at("changeKind"), "message_added");
  EXPECT_EQ(got->at("coverage"), "complete");
  EXPECT_EQ(got->at("emptyChangeConfirmed"), false);
  EXPECT_EQ(got->at("nextCheckpoint").at("mailboxHistoryId"), "700");
  // The checkpoint now holds both messages of the thread, so a later run compares against the new
  // state and does not report them again.
  EXPECT_EQ(got->at("nextCheckpoint").at("threads").at(ids[1]).as_object().size(), 2u);
}

// Three outcomes of a failed history read: 404 leads to a full reread, 500 to a batch that leaves
// the checkpoint alone, and a changed account to an error. Each block has its own fake, so neither
// scripts nor recorded requests carry over.
TEST(GmailThreadSync, HistoryFailuresResyncOrStop) {
  const auto ids = ids_upto(2);
  {
    InProcessGmail gmail;
    const bj::value checkpoint = stored_checkpoint(gmail, ids);
    gmail.pages = {fail("gmail_sync_http_404")};
    // Emptied after the checkpoint was built, so the reread finds a stored message missing. That
    // shows a resync still compares with the old checkpoint rather than starting again as a
    // baseline.
    gmail.threads[ids[0]].clear();  // its one message went
    auto got = run_sync(gmail, sync_input(ids, checkpoint));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->at("resync"), true);
    EXPECT_EQ(got->at("issues").at(0).at("reason"), "history_expired_resync");
    // Coverage stays partial although both threads were read, and the run does not claim an empty
    // change.
    EXPECT_EQ(got->at("coverage"), "partial");
    EXPECT_EQ(got->at("emptyChangeConfirmed"), false);
    EXPECT_EQ(gmail.count(GmailSyncRequest::Kind::kThread), 2u);
    EXPECT_EQ(got->at("changes").at(0).at("changeKind"), "message_removed");
    // The expired position 400 is of no further use, so the new one comes from the profile's
    // history id.
    EXPECT_EQ(got->at("nextCheckpoint").at("mailboxHistoryId"), "500");
  }
  {
    InProcessGmail gmail;
    const bj::value checkpoint = stored_checkpoint(gmail, ids);
    gmail.pages = {fail("gmail_sync_http_500")};
    auto got = run_sync(gmail, sync_input(ids, checkpoint));
    ASSERT_TRUE(got);
    EXPECT_EQ(json::write(got->at("issues")), R"([{"reason":"history_unavailable"}])");
    EXPECT_EQ(got->at("coverage"), "unavailable");
    EXPECT_EQ(gmail.count(GmailSyncRequest::Kind::kThread), 0u);
    // The checkpoint comes back unchanged to the byte, so the next run asks for the same stretch
    // of history and no change is skipped.
    EXPECT_EQ(json::write(got->at("nextCheckpoint")), json::write(checkpoint));
  }
  {
    InProcessGmail gmail;
    const bj::value checkpoint = stored_checkpoint(gmail, ids);
    gmail.pages = {fail("gmail_sync_account_changed")};
    EXPECT_EQ(run_sync(gmail, sync_input(ids, checkpoint)).error().text(),
              "gmail_sync_account_changed");
  }
}

// A run reads at most five history pages. It still handles the threads seen on them, but keeps the
// old position because the rest of the history is unread.
TEST(GmailThreadSync, FivePagesAtMostAndThePositionStays) {
  InProcessGmail gmail;
  const auto ids = ids_upto(2);
  const bj::value checkpoint = stored_checkpoint(gmail, ids);
  // Even the fifth page offers a token. As the fake repeats its last page, a sixth request would
  // be answered and show up in the count instead of throwing.
  gmail.pages = {bj::value(history_page({ids[0]}, "p2")), bj::value(history_page({}, "p3")),
                 bj::value(history_page({}, "p4")), bj::value(history_page({}, "p5")),
                 bj::value(history_page({}, "p6"))};
  auto got = run_sync(gmail, sync_input(ids, checkpoint));
  ASSERT_TRUE(got);
  EXPECT_EQ(gmail.count(GmailSyncRequest::Kind::kHistory), 5u);
  // seen[2] is the second history request. It carries the token from the first page while the
  // start position stays at 400, as both belong to one listing.
  EXPECT_EQ(gmail.seen[2].page_token, "p2");
  EXPECT_EQ(gmail.seen[2].start_history_id, "400");
  EXPECT_EQ(got->at("issues").at(0).at("reason"), "history_page_budget");
  EXPECT_EQ(gmail.count(GmailSyncRequest::Kind::kThread), 1u);
  // Moving on to the page's history id would lose whatever lies beyond the fifth page. Staying at
  // 400 means the next run reads the same pages again.
  EXPECT_EQ(got->at("nextCheckpoint").at("mailboxHistoryId"), "400");
}

// Deferral of changed threads past the reporting budget of 20: the deferred thread keeps its old
// version in the checkpoint and the position stays, so the next run can find the change again.
TEST(GmailThreadSync, TwentyChangedThreadsAreReportedAndTheRestDeferred) {
  InProcessGmail gmail;
  const auto ids = ids_upto(21);
  const bj::value checkpoint = stored_checkpoint(gmail, ids);
  for (const auto& id : ids) gmail.threads[id]["b" + id] = "20";
  gmail.pages = {bj::value(history_page(ids, std::nullopt, "900"))};
  auto got = run_sync(gmail, sync_input(ids, checkpoint));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("changes").as_array().size(), 20u);
  ASSERT_EQ(got->at("unprocessedRefs").as_array().size(), 1u);
  // The deferred thread is the largest id by string comparison, which is why it is looked up here
  // instead of taken as ids.back().
  const std::string last = *std::max_element(ids.begin(), ids.end());
  EXPECT_EQ(got->at("unprocessedRefs").at(0).at("threadId"), bj::value(last));
  const auto& threads = got->at("nextCheckpoint").at("threads");
  EXPECT_EQ(threads.at(last).at("b" + last), "10");  // kept, found again next run
  EXPECT_EQ(threads.at(ids[0]).at("b" + ids[0]), "20");
  // History read from 900 would no longer name the deferred thread, so the position waits at 400
  // until that thread has been reported.
  EXPECT_EQ(got->at("nextCheckpoint").at("mailboxHistoryId"), "400");

  // The next run reports the deferred thread.
  gmail.seen.clear();
  gmail.pages = {bj::value(history_page({last}, std::nullopt, "901"))};
  // Twenty threads already stand at version 20 in this checkpoint. The deferred one still has 10
  // there against 20 in the mailbox, which gives exactly one change and lets the position advance.
  auto again = run_sync(gmail, sync_input(ids, got->at("nextCheckpoint")));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->at("changes").as_array().size(), 1u);
  EXPECT_EQ(again->at("changes").at(0).at("threadId"), bj::value(last));
  EXPECT_EQ(again->at("nextCheckpoint").at("mailboxHistoryId"), "901");
}

// The same two failures after a baseline. A 404 now means that the known messages went and is
// reported as changes; a 500 is an issue and leaves the thread's stored messages in place.
TEST(GmailThreadSync, DeletedAndFailingThreadsInLaterRuns) {
  InProcessGmail gmail;
  const auto ids = ids_upto(2);
  const bj::value checkpoint = stored_checkpoint(gmail, ids);
  gmail.thread_errors[ids[0]] = "gmail_sync_http_404";
  gmail.thread_errors[ids[1]] = "gmail_sync_http_500";
  gmail.pages = {bj::value(history_page(ids, std::nullopt, "800"))};
  auto got = run_sync(gmail, sync_input(ids, checkpoint));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->at("changes").as_array().size(), 1u);
  EXPECT_EQ(got->at("changes").at(0).at("changeKind"), "message_removed");
  // The message can no longer be read, so the change carries the version last stored in the
  // checkpoint.
  EXPECT_EQ(got->at("changes").at(0).at("messageVersion"), "10");
  // The deleted thread raises no issue here, unlike in a baseline, because its removal is already
  // told by the change.
  ASSERT_EQ(got->at("issues").as_array().size(), 1u);
  EXPECT_EQ(got->at("issues").at(0).at("threadId"), bj::value(ids[1]));
  const auto& threads = got->at("nextCheckpoint").at("threads");
  EXPECT_TRUE(threads.at(ids[0]).as_object().empty());
  EXPECT_EQ(threads.at(ids[1]).as_object().size(), 1u);
  // One failing thread is enough to hold the position, since history after 800 might not name that
  // thread again.
  EXPECT_EQ(got->at("nextCheckpoint").at("mailboxHistoryId"), "400");
}

TEST(GmailThreadSync, SmallHelpers) {
  EXPECT_TRUE(is_fatal_gmail_sync_error("gmail_sync_http_403"));
  // The code is matched whole: neither a longer nor a shorter number that resembles 403 counts as
  // fatal.
  EXPECT_FALSE(is_fatal_gmail_sync_error("gmail_sync_http_4031"));
  EXPECT_FALSE(is_fatal_gmail_sync_error("gmail_sync_http_40"));
  EXPECT_FALSE(is_fatal_gmail_sync_error("gmail_sync_http_404"));
  EXPECT_TRUE(history_id_not_behind("12", ""));
  // A leading plus sign is accepted, and an equal id counts as not behind.
  EXPECT_TRUE(history_id_not_behind("+12", "12"));
  EXPECT_FALSE(history_id_not_behind("11", "12"));
  EXPECT_FALSE(history_id_not_behind(std::nullopt, "1"));
  // Twenty nines exceed the largest unsigned 64-bit value, 18446744073709551615, so the id is
  // refused instead of wrapping to some smaller number.
  EXPECT_FALSE(history_id_not_behind("99999999999999999999", "1"));
  // An old id that is not a number cannot hold back a valid new one.
  EXPECT_TRUE(history_id_not_behind("5", "x"));
  EXPECT_EQ(gmail_sync_observed_at(0), "1970-01-01T00:00:00+00:00");
  // 1'700'000'000'123 ms is 1'700'000'000 s, or 22:13:20 on that day, plus 123 ms. The zero case
  // before it shows the fraction left out.
  EXPECT_EQ(gmail_sync_observed_at(1'700'000'000'123), "2023-11-14T22:13:20.123+00:00");
  EXPECT_FALSE(gmail_sync_observed_at(INT64_MAX));
  GmailSyncRequest history;
  history.kind = GmailSyncRequest::Kind::kHistory;
  history.start_history_id = "42";
  // The slash shows that the token is percent-encoded; left as it is, it would go into the query
  // raw.
  history.page_token = "t/1";
  EXPECT_EQ(gmail_sync_request_target(history),
            "history?startHistoryId=42&maxResults=100&pageToken=t%2F1");
  GmailSyncRequest thread;
  thread.kind = GmailSyncRequest::Kind::kThread;
  thread.thread_id = "abc";
  EXPECT_EQ(gmail_sync_request_target(thread),
            "threads/abc?format=metadata&fields=id%2ChistoryId%2Cmessages%28id%2CthreadId%"
            "2CinternalDate%2ChistoryId%29");
  // A default request has kind kProfile, which is why the request tests below can pass empty
  // braces.
  EXPECT_EQ(gmail_sync_request_target({}), "profile?fields=emailAddress%2ChistoryId");
}

// The requests over a loopback Gmail.
class GmailSyncRequestTest : public nuvra::testing::TestEnvironment {
 protected:
  // Builds the access for one fetch. When brief_checks is given, each brief check raises it, and
  // the check whose number equals fail_on_check fails. Counting starts at 1, so the default 0
  // never matches. The counter must outlive the returned access.
  GmailSyncAccess access(int* brief_checks = nullptr, int fail_on_check = 0) {
    GmailSyncAccess a;
    a.gmail_base = "http://127.0.0.1:" + std::to_string(fake_.port());
    a.initial_token = "ya29.first";
    // Reads token_ when called, not when the access is built. The initial token stays fixed, so
    // changing token_ plays a token that was replaced during the run.
    a.current_token = [this]() -> Result<std::optional<std::string>> { return token_; };
    a.check_brief = [brief_checks, fail_on_check]() -> Status {
      if (!brief_checks) return ok();
      ++*brief_checks;
      if (*brief_checks == fail_on_check) return fail("personal_brief_model_destination_changed");
      return ok();
    };
    return a;
  }
  FakeModelServer fake_;
  std::optional<std::string> token_ = "ya29.first";
};

TEST_F(GmailSyncRequestTest, CodesAndTheBodyBudget) {
  struct Case {
    FakeModelReply reply;
    std::string error;  // empty: success
  };
  // The two quotes count towards the body: 1,048,574 letters plus 2 make 1,048,576 bytes, exactly
  // the limit and still valid JSON. The next string is one byte longer.
  const std::string exact = "\"" + std::string(kGmailSyncBodyLimit - 2, 'x') + "\"";
  const std::string over = "\"" + std::string(kGmailSyncBodyLimit - 1, 'x') + "\"";
  // The last case sends a two-byte body but declares 1,048,577 bytes, so the refusal has to come
  // from the Content-Length header and not from counting what arrives.
  std::vector<Case> cases = {
      {{404, "application/json", {}, {"{}"}}, "gmail_sync_http_404"},
      {{403, "application/json", {}, {"{}"}}, "gmail_sync_http_403"},
      {{200, "application/json", {}, {""}}, "gmail_sync_invalid_response"},
      {{200, "application/json", {}, {exact}}, ""},
      {{200, "application/json", {}, {over}}, "gmail_sync_response_budget"},
      {{200,
        "application/json",
        {{"Content-Length", std::to_string(kGmailSyncBodyLimit + 1)}},
        {"{}"}},
       "gmail_sync_response_budget"},
  };
  for (Case& c : cases) {
    // One reply is queued per fetch, which keeps each case paired with its own answer.
    fake_.push(c.reply);
    auto got = fetch_gmail_sync_resource({}, access());
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  const auto sent = fake_.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].target, "/gmail/v1/users/me/profile?fields=emailAddress%2ChistoryId");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer ya29.first");
}

TEST_F(GmailSyncRequestTest, TokenAndBriefAreCheckedAroundEachRequest) {
  // This one reply waits through the first two fetches, which are refused before anything is sent,
  // and is used by the third.
  fake_.push({200, "application/json", {}, {R"({"emailAddress":"a@b"})"}});
  token_ = "ya29.refreshed";
  EXPECT_EQ(fetch_gmail_sync_resource({}, access()).error().text(), "gmail_sync_account_changed");
  token_.reset();
  EXPECT_EQ(fetch_gmail_sync_resource({}, access()).error().text(), "gmail_sync_auth_unavailable");
  EXPECT_TRUE(fake_.requests().empty());
  token_ = "ya29.first";
  // The brief is checked once before and once after the GET, so failing check 2 lets the request
  // go out and then discards its result.
  int checks = 0;
  // The check after the GET fails: its own error, not the fetched JSON.
  EXPECT_EQ(fetch_gmail_sync_resource({}, access(&checks, 2)).error().text(),
            "personal_brief_model_destination_changed");
  EXPECT_EQ(fake_.requests().size(), 1u);
}

class GmailThreadSyncRunTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base class sets up first. The port is already known because fake_ is a member, built
  // before SetUp runs, so the Google API address can point at it.
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_ENDPOINT_GOOGLE_APIS", "http://127.0.0.1:" + std::to_string(fake_.port()));
  }
  static records::ResolvedConnectionRoute pinned() { return test_support::gmail_read_route(); }
  // Stores a connected Google account with its token. A test that leaves this out has no token,
  // and its run stops with gmail_sync_auth_unavailable.
  void connect() {
    auth::ConnectionSecretValue secret;
    secret.access_token = "ya29.sync";
    test_support::store_connected("app:google-drive", "google", "oauth", {}, secret);
  }
  FakeModelServer fake_;
};

// connect() is not called, so each case would fail for want of a token at the latest. The earlier
// cases give their own codes instead, which proves that scope, route and grant are checked before
// the token is looked up.
TEST_F(GmailThreadSyncRunTest, RefusalsComeBeforeAnyTokenOrRequest) {
  const auto route = pinned();
  // A copy with one field altered, so the grant's scope kind alone separates this route from the
  // accepted one.
  auto ungranted = route;
  ungranted.grant.scope_kind = "org";
  struct Case {
    const records::ResolvedConnectionRoute* route;
    bj::value input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {&route, sync_input(ids_upto(51)), "gmail_sync_invalid_scope"},
      {&route,
       bj::value(bj::object{{"accountEmail", "a@b"}, {"threadIds", {"a1"}}, {"lookbackDays", 14}}),
       "gmail_sync_invalid_scope"},
      {nullptr, sync_input({"a1"}), "gmail_snapshot_route_required"},
      {&ungranted, sync_input({"a1"}), "gmail_snapshot_explicit_read_grant_required"},
      {&route, sync_input({"a1"}), "gmail_sync_auth_unavailable"},
  };
  for (const Case& c : cases) {
    GmailThreadSyncRun run{c.route, c.input, [] { return ok(); }};
    auto got = run_gmail_thread_sync(test_support::env_with_config(), run);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(GmailThreadSyncRunTest, ABaselineRunIsObservedAndTheBriefCheckedAfter) {
  connect();
  fake_.respond_with([](const nuvra::testing::RecordedModelRequest& r) -> FakeModelReply {
    if (r.target.starts_with("/gmail/v1/users/me/profile")) {
      return {
          200, "application/json", {}, {R"({"emailAddress":"me@example.com","historyId":"9"})"}};
    }
    // This entry takes no reference time, so the message is dated a minute before the real clock.
    // A date fixed in the test would sooner or later leave the seven-day window.
    return {200,
            "application/json",
            {},
            {R"({"id":"a1","messages":[{"id":"b1","threadId":"a1","historyId":"3",)"
             R"("internalDate":")" +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() -
                            60000) +
             R"("}]})"}};
  });
  const auto route = pinned();
  int checks = 0;
  GmailThreadSyncRun run{&route, sync_input({"a1"}), [&checks]() -> Status {
                           ++checks;
                           return ok();
                         }};
  auto got = run_gmail_thread_sync(test_support::env_with_config(), run);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, "completed");
  EXPECT_EQ(got->details.at("changeCount"), 1);
  EXPECT_EQ(got->details.at("coverage"), "complete");
  EXPECT_EQ(got->details.at("baseline"), true);
  EXPECT_EQ(got->details.at("checkpointExposure"), "sync_store_only");
  // A single thread fits into one run, so the baseline completes at once and stores the profile's
  // history id.
  EXPECT_EQ(got->output.at("nextCheckpoint").at("mailboxHistoryId"), "9");
  // Before the run, around each of the two requests, and after the run.
  EXPECT_EQ(checks, 6);
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.header("authorization"), "Bearer ya29.sync");

  // The brief no longer resolves after the last request: the batch is dropped.
  checks = 0;
  run.check_brief = [&checks]() -> Status {
    // The sixth check is the one after the run. Both requests have succeeded by then, and the
    // finished batch is still withheld.
    return ++checks == 6 ? fail("personal_brief_model_destination_changed") : ok();
  };
  EXPECT_EQ(run_gmail_thread_sync(test_support::env_with_config(), run).error().text(),
            "personal_brief_model_destination_changed");

  // A run past its limit gives no batch.
  run.check_brief = [] { return ok(); };
  // With a limit of zero the deadline has passed as soon as the run starts. The brief check is
  // made to succeed again first, so that its error cannot hide the timeout.
  run.run_limit = std::chrono::milliseconds(0);
  EXPECT_EQ(run_gmail_thread_sync(test_support::env_with_config(), run).error().text(),
            "gmail_sync_timeout");
}

// The follow-up's history read: the brief's context is resolved first (a refusal reads
// nothing), proven again around every request, and the batch comes back whole.
TEST_F(GmailThreadSyncRunTest, TheThreadHistoryIsReadOnTheBriefsContext) {
  connect();
  fake_.respond_with([](const nuvra::testing::RecordedModelRequest& r) -> FakeModelReply {
    if (r.target.starts_with("/gmail/v1/users/me/profile")) {
      return {
          200, "application/json", {}, {R"({"emailAddress":"me@example.com","historyId":"9"})"}};
    }
    return {200, "application/json", {}, {R"({"id":"a1","messages":[]})"}};
  });
  int resolutions = 0;
  PrivateBriefServices services;
  services.env = test_support::env_with_config();
  services.context.open_app_database = [] { return ok(); };
  // Raised before the role is judged, so refused resolutions count as well. Since each resolution
  // of the context passes through here, the counter tells how often the context was proven.
  services.context.check_role_scope = [&](std::string_view, std::string_view role) -> Status {
    ++resolutions;
    if (role != "role-1") return fail("personal_scope_local_bound_role_required");
    return ok();
  };
  services.context.load_projection = []() -> Result<BriefProjection> {
    const auto route = test_support::gmail_read_route();
    // The projection is made from the same route that resolve_route returns, so instance, resource
    // and route agree, and the role is what decides between the two requests below.
    return BriefProjection{{route.instance}, {*route.resource}};
  };
  services.context.resolve_route = [](std::string_view, std::string_view, std::string_view,
                                      const PrivateBriefConnectionPin&) {
    return Result<records::ResolvedConnectionRoute>(test_support::gmail_read_route());
  };
  services.context.validate_request = [](const records::ResolvedConnectionRoute&,
                                         const PrivateBriefConnectionPin&, std::string_view,
                                         std::string_view, std::string_view) { return ok(); };
  const PrivateBriefConnectionPin pin{"app:gmail", "app:gmail:mailbox:me", "g-1", "t",
                                      std::nullopt};
  const bj::value request = bj::object{{"accountEmail", "me@example.com"},
                                       {"threadIds", bj::array{"a1"}},
                                       {"lookbackDays", 7},
                                       {"checkpoint", nullptr}};

  // Differs from the accepted request below in its role alone.
  const PrivateBriefContextRequest stranger{pin, "p-1", "role-2", "message.read", {}};
  EXPECT_EQ(sync_gmail_thread_history(services, stranger, request).error().text(),
            "personal_scope_local_bound_role_required");
  EXPECT_TRUE(fake_.requests().empty());

  // The refused call has already raised the counter, so it starts again from zero.
  resolutions = 0;
  const PrivateBriefContextRequest agent{pin, "p-1", "role-1", "message.read", {}};
  auto batch = sync_gmail_thread_history(services, agent, request);
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ(batch->at("coverage"), "complete");
  EXPECT_EQ(batch->at("baseline"), true);
  EXPECT_EQ(batch->at("nextCheckpoint").at("mailboxHistoryId"), "9");
  EXPECT_TRUE(batch->contains("issues"));
  EXPECT_TRUE(batch->contains("unprocessedRefs"));
  // Once to resolve, before and after the run, and around each of the two requests.
  EXPECT_EQ(resolutions, 7);

  // The grant goes while the mail is read: the batch is dropped with the context's refusal.
  resolutions = 0;
  services.context.check_role_scope = [&](std::string_view, std::string_view) -> Status {
    // By the order above, resolution 1 resolves the context, 2 comes before the run, and 3 and 4
    // surround the profile request. Failing the fourth therefore withdraws the grant just after
    // the first answer from Gmail.
    return ++resolutions == 4 ? fail("personal_brief_connection_changed") : ok();
  };
  EXPECT_EQ(sync_gmail_thread_history(services, agent, request).error().text(),
            "personal_brief_connection_changed");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
