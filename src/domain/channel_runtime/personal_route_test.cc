// The personal assistant's side of a paired chat: the reply texts of an ended job, the log of a
// reply that was not sent, the exact send request of a reply, and what an unpaired account's
// message leaves behind.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/json.hpp>

#include "domain/channel_runtime/personal_route.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/threads.h"
#include "domain/personal_agents/job_store.h"
#include "domain/personal_agents/channel_links.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "utils/logging.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

// Counts pieces, not bytes: repeat("答", 3800) is 3800 characters but 11,400 bytes in UTF-8, which
// the length cases below depend on. The std::string fill constructor could not do this, as it
// repeats a single char.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The status is matched exactly: "cancelled" has its own text, while "canceled" with one l gets
// the same text as "failed". Only "completed" lets the run's answer through.
TEST(PersonalReplyTextTest, ByStatusAndLength) {
  // Exactly at kPersonalReplyMaxChars, so it must come back unchanged. A limit counted in bytes
  // would cut this text to about a third.
  const std::string whole = repeat("答", 3800);
  // One character over the limit. The expected reply keeps the first 3800 characters and puts the
  // suffix after them, so a shortened reply ends up longer than 3800.
  const std::string longer = whole + "x";
  struct Case {
    std::string status;
    // For a completed job, no answer and an answer of nothing but whitespace both lead to the
    // "Done" text, since the answer is trimmed before it is judged empty.
    std::optional<std::string> result;
    std::string text;
  } cases[] = {
      {"completed", "  All booked.  ", "All booked."},
      {"completed", whole, whole},
      {"completed", longer, whole + "\n\n… 完整内容请在 Nuvra 中查看。See Nuvra for the full answer."},
      {"completed", std::nullopt, "已完成，打开 Nuvra 查看结果。Done — open Nuvra to see the result."},
      {"completed", " \n ", "已完成，打开 Nuvra 查看结果。Done — open Nuvra to see the result."},
      {"cancelled", "ignored", "这项任务已取消。The task was cancelled."},
      {"canceled", std::nullopt,
       "这项任务没有完成，打开 Nuvra 查看原因。The task could not be completed — open Nuvra for "
       "details."},
      {"failed", "partial",
       "这项任务没有完成，打开 Nuvra 查看原因。The task could not be completed — open Nuvra for "
       "details."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(personal_agent_job_reply_text(c.status, c.result), c.text) << c.status;
  }
}

TEST(PersonalReplyTextTest, WhatANotSentReplyLogs) {
  // Has no unavailable_reason, so the log line shows "-" in that place: "blocked - mmm…".
  ChannelSendResult blocked;
  blocked.status = "blocked";
  // Ten characters over what the log keeps: the line carries 160 of the 170 and then "…".
  blocked.message = repeat("m", 170);
  // The copy keeps the status "blocked"; the reason and the short message are what differ in its
  // log line.
  ChannelSendResult refused = blocked;
  refused.unavailable_reason = "invalid_conversation_ref";
  refused.message = "bad ref";
  ChannelSendResult sent;
  sent.status = "sent";
  struct Case {
    // Holds either a send result or an error. The error goes through the same cut: 161 characters
    // become 160 and "…".
    Result<ChannelSendResult> outcome;
    std::vector<std::string> lines;
  } cases[] = {
      {blocked, {"[PersonalAgent] channel reply not sent: blocked - " + repeat("m", 160) + "…"}},
      {refused,
       {"[PersonalAgent] channel reply not sent: blocked invalid_conversation_ref bad ref"}},
      {sent, {}},
      {fail(repeat("e", 161)), {"[PersonalAgent] channel reply failed: " + repeat("e", 160) + "…"}},
  };
  for (const Case& c : cases) {
    // A new sink for each case, so the lines of one case cannot be counted in the next.
    log::CaptureSink sink("warn");
    send_personal_route_reply(ChannelMessageSendInput{},
                              [&](const ChannelMessageSendInput&) { return c.outcome; });
    std::vector<std::string> got;
    for (const log::Record& r : sink.records()) {
      // Written out instead of using kPersonalRouteLog, so that a change of the constant shows up
      // here.
      EXPECT_EQ(r.target, "nuvra::commands::channel_runtime::personal_route");
      got.push_back(r.message);
    }
    EXPECT_EQ(got, c.lines);
  }
}

// Replaces the program's reply sender with one that keeps each prepared request in sent_, so the
// tests can look at the exact request without a channel being contacted. The tables come from the
// app's own migrations.
class PersonalRouteStoreTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    install_personal_route_reply_sender([this](ChannelMessageSendInput input) {
      std::lock_guard lock(mutex_);
      sent_.push_back(std::move(input));
    });
  }
  void TearDown() override {
    // The installed function holds a pointer to this fixture and writes to its members, so it has
    // to be taken out before the fixture is destroyed.
    install_personal_route_reply_sender(nullptr);
    TestEnvironment::TearDown();
  }
  // Gives -1 when the database, the statement or the step fails, so a broken query cannot pass for
  // an expected count of 0. The query must yield a row, as a plain COUNT(*) does even on an empty
  // table.
  std::int64_t count(std::string_view sql) {
    auto db = storage::open_app_database();
    if (!db) return -1;
    auto s = db->prepare(sql);
    if (!s || !s->step()) return -1;
    return s->column_int64(0);
  }
  std::mutex mutex_;
  std::vector<ChannelMessageSendInput> sent_;
};

TEST_F(PersonalRouteStoreTest, AReplyIsApprovedForItsLinkAndSentWithItsApproval) {
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  // The link comes from the real pairing steps: starting yields the code, and redeeming that code
  // for the same channel yields the link whose id the reply needs.
  auto pairing = personal_agents::start_channel_pairing(*db, "wechat");
  ASSERT_TRUE(pairing);
  auto link = personal_agents::redeem_personal_agent_pairing_code(*db, "wechat", pairing->code,
                                                                 "wechat:u1");
  // Two checks: the first for a call that failed, the second for a call that worked but gave no
  // link.
  ASSERT_TRUE(link && *link);

  deliver_personal_agent_reply((*link)->id, "wechat", "channel:wechat", "wechat/account/a/user/u1",
                               "hello", "personal_agent.reply");
  ASSERT_EQ(sent_.size(), 1u);
  const ChannelMessageSendInput& in = sent_[0];
  EXPECT_EQ(in.channel_id, "wechat");
  EXPECT_EQ(in.text, "hello");
  EXPECT_EQ(in.connection_id, "channel:wechat");
  EXPECT_EQ(in.conversation_ref, "wechat/account/a/user/u1");
  // A WeChat reply leaves with its approval alone; no project, role or grant is attached to it.
  EXPECT_EQ(in.project_id, std::nullopt);
  EXPECT_EQ(in.role_id, std::nullopt);
  EXPECT_EQ(in.required_grant_id, std::nullopt);
  ASSERT_TRUE(in.approval_context);
  // The columns are read by position below, so their order here matters. No WHERE is needed, as
  // one reply has been delivered so far.
  auto approval = db->prepare(
      "SELECT id, expires_at, requested_at, decision_comment, payload_json FROM approval_records");
  ASSERT_TRUE(approval && *approval->step() == storage::StepResult::kRow);
  // The approvalId is taken from the stored row, which ties the request to that very record.
  // Comparing parsed values leaves the order of the keys free.
  const bj::value expected = bj::parse(
      R"({"source":"personal_agent.channel","writeIntent":"personal_agent.reply",)"
      R"("reason":"Personal Assistant reply to the paired account","confirmed":true,)"
      R"("riskAccepted":true,"autoReply":true,"approval":{"status":"approved","approvalId":")" +
      approval->column_text(0) + R"("},"rawPayloadIncluded":false})");
  EXPECT_EQ(*in.approval_context, expected);
  EXPECT_EQ(approval->column_text(3),
            "Authorized by pairing this account with the Personal Assistant");
  // The record binds the approval to one link, channel, conversation, intent and text, the text by
  // its digest: another text than "hello" would need another digest. The connection id is not part
  // of it.
  EXPECT_EQ(bj::parse(approval->column_text(4)),
            bj::parse(R"({"personalAgentChannelReplyV1":{"linkId":")" + (*link)->id +
                      R"(","channel":"wechat","conversationRef":"wechat/account/a/user/u1",)"
                      R"("intent":"personal_agent.reply","textDigest":)"
                      R"("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}})"));
  auto expires = parse_rfc3339(approval->column_text(1));
  auto requested = parse_rfc3339(approval->column_text(2));
  ASSERT_TRUE(expires && requested);
  // The approval lasts ten minutes, measured between the two stored times and not against the
  // clock, so a slow run does not matter.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*expires - *requested).count(), 600);

  // Another channel, a revoked link or an unknown one: nothing is approved or sent.
  log::CaptureSink sink("warn");
  // Must come before the revocation: while the link is still active, the channel is what rules
  // this reply out.
  deliver_personal_agent_reply((*link)->id, "telegram", "c", "r", "x", "personal_agent.reply");
  ASSERT_TRUE(personal_agents::revoke_channel_link(*db, (*link)->id));
  deliver_personal_agent_reply((*link)->id, "wechat", "c", "r", "x", "personal_agent.reply");
  deliver_personal_agent_reply("nobody", "wechat", "c", "r", "x", "personal_agent.reply");
  EXPECT_EQ(sent_.size(), 1u);
  // The one record is from the first reply; the three refused ones left none behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_records"), 1);
  ASSERT_EQ(sink.records().size(), 3u);
  for (const log::Record& r : sink.records()) {
    EXPECT_EQ(r.message,
              "[PersonalAgent] channel reply not approved: personal_agent_channel_not_paired");
  }
}

TEST_F(PersonalRouteStoreTest, AnUnpairedAccountsMessagesAreNotTaken) {
  ChannelInboundMessage m;
  // Telegram, a private chat and no group id make this a candidate for the assistant, so it is the
  // missing pairing that turns it down.
  m.channel_kind = "telegram";
  m.actor_id = "telegram:7";
  m.source_message_id = "telegram/update/1/message/2";
  m.metadata = bj::object{{"chatType", "private"}};
  // A well-formed pairing command for which no code was issued, and an ordinary request from an
  // account without a link.
  for (std::string text : {"/pair 123456", "plan my day"}) {
    // The text starts after the first blank line, so "Telegram message\n\nplan my day" gives "plan
    // my day". Without that heading the message would count as having no text.
    m.body = "Telegram message\n\n" + text;
    EXPECT_EQ(route_personal_agent_message(m, "task-1"), std::nullopt) << text;
  }
  // Even the unknown code gets no answer: the rejection text is not sent here.
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM personal_agent_jobs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM personal_agent_channel_links"), 0);
}

TEST_F(PersonalRouteStoreTest, AnEndedChannelJobIsAnsweredInItsChat) {
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  auto pairing = personal_agents::start_channel_pairing(*db, "wechat");
  ASSERT_TRUE(pairing);
  auto link = personal_agents::redeem_personal_agent_pairing_code(*db, "wechat", pairing->code,
                                                                 "wechat:u1");
  ASSERT_TRUE(link && *link);
  chat_store::UpsertChatThreadInput thread;
  thread.thread_id = thread.source_session_key = "t1";
  thread.source = "chat_v2";
  thread.title = "T";
  thread.status = "active";
  ASSERT_TRUE(chat_store::upsert_chat_thread_row(*db, thread));
  chat_store::StartChatRunInput run;
  // The ids form the path to the answer: the job names run r1, and message a1 belongs to that run
  // and its thread t1.
  run.run_id = "r1";
  run.thread_id = "t1";
  run.assistant_message_id = "a1";
  run.source = "chat_v2";
  run.runtime_family = "nuvra";
  run.runtime_backend = "local";
  run.state = "in_progress";
  ASSERT_TRUE(chat_store::insert_chat_run_transaction(*db, run));
  chat_store::AppendChatMessageInput answer;
  answer.message_id = "a1";
  answer.thread_id = "t1";
  answer.run_id = "r1";
  answer.role = "assistant";
  answer.source = "chat_v2";
  answer.status = "complete";
  answer.message_schema_version = 1;
  answer.protocol_version = 1;
  // Text parts are joined by a blank line, the image is passed over and the ends are trimmed. The
  // space after "two." is inside the joined text, so it stays: "Booked for two. \n\nSee you at 8."
  answer.parts_json = bj::parse(
      R"([{"type":"text","text":" Booked for two. "},{"type":"image","url":"x"},)"
      R"({"type":"text","text":"See you at 8."}])");
  answer.metadata_json = bj::object();
  auto stored = chat_store::store_chat_message(*db, answer);
  ASSERT_TRUE(stored) << stored.error().text();

  // The job carries its way back as JSON text: the link, channel, connection and conversation that
  // the reply is delivered with.
  const std::string ref = bj::serialize(bj::object{{"linkId", (*link)->id},
                                                   {"channel", "wechat"},
                                                   {"connectionId", "channel:wechat"},
                                                   {"conversationRef", "wechat/account/a/user/u1"},
                                                   {"sourceMessageId", "m1"}});
  auto job = [&](std::string source, std::optional<std::string> source_ref, std::string status,
                 std::optional<std::string> run_id) {
    personal_agents::PersonalAgentJob j;
    j.source = std::move(source);
    j.source_ref = std::move(source_ref);
    j.status = std::move(status);
    j.chat_run_id = std::move(run_id);
    return j;
  };
  // Without conversationRef there is no chat to answer, so nothing is sent although the run has an
  // answer.
  const std::string no_conversation =
      bj::serialize(bj::object{{"linkId", (*link)->id}, {"channel", "wechat"},
                               {"connectionId", "channel:wechat"}});
  struct Case {
    personal_agents::PersonalAgentJob job;
    // A run that is not found still gets the "Done" text, and a cancelled job ignores the stored
    // answer. The "schedule" case has a complete reference, which shows that the job's source
    // decides too.
    std::optional<std::string> text;  // none: nothing is sent
  } cases[] = {
      {job("channel", ref, "completed", "r1"), "Booked for two. \n\nSee you at 8."},
      {job("channel", ref, "completed", "gone"),
       "已完成，打开 Nuvra 查看结果。Done — open Nuvra to see the result."},
      {job("channel", ref, "cancelled", "r1"), "这项任务已取消。The task was cancelled."},
      {job("channel", no_conversation, "completed", "r1"), std::nullopt},
      {job("channel", "not json", "completed", "r1"), std::nullopt},
      {job("schedule", ref, "completed", "r1"), std::nullopt},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that the size check below counts this job's replies alone.
    sent_.clear();
    send_personal_agent_job_reply(c.job);
    if (!c.text) {
      EXPECT_TRUE(sent_.empty()) << c.job.source << " " << c.job.source_ref.value_or("-");
      continue;
    }
    ASSERT_EQ(sent_.size(), 1u) << *c.text;
    EXPECT_EQ(sent_[0].text, *c.text);
    EXPECT_EQ(sent_[0].approval_context->at("writeIntent"), "personal_agent.reply");
  }
}

TEST_F(PersonalRouteStoreTest, RevokingALinkDisablesOnlyItsOwnReplyGrant) {
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  // Without the company tables every project scope is accepted.
  ASSERT_TRUE(db->exec(
      "DROP TABLE IF EXISTS founder_program_application_cases;"
      "DROP TABLE IF EXISTS startup_profile_revisions; DROP TABLE IF EXISTS cloud_workspace_links;"
      "DROP TABLE IF EXISTS company_roles; DROP TABLE IF EXISTS projects;"
      "DROP TABLE IF EXISTS companies;"));
  ASSERT_TRUE(db->exec(
      "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, display_name, "
      "status, auth_kind, capability_ids_json, metadata_json, created_at, updated_at) VALUES "
      "('channel:telegram_bot', 'telegram_bot', 'app', 'provider-api', 'Telegram', "
      "'configured', 'api-key', '[\"message.send\"]', '{}', 't', 't')"));
  int project = 0;
  // L2 shares the prefix and "other:L1" shares the link id, so a match on just one half of the id
  // would disable a grant too many.
  for (const char* id : {"personal-agent-reply:L1", "personal-agent-reply:L2", "other:L1"}) {
    // The counter gives the grants the scopes p1, p2 and p3, so no two share instance, capability
    // and scope.
    const Status inserted = db->exec(
        std::string("INSERT INTO app_connection_grants (id, instance_id, capability_id, "
                    "scope_kind, scope_id, status, created_at, updated_at) VALUES ('") +
        id + "', 'channel:telegram_bot', 'message.send', 'project', 'p" +
        std::to_string(++project) + "', 'active', 't', 't')");
    ASSERT_TRUE(inserted) << inserted.error().text();
  }
  log::CaptureSink sink("warn");
  disable_personal_agent_reply_grants("L1");
  // front() is evaluated only when the check fails, that is, when there is a record to show.
  EXPECT_TRUE(sink.records().empty()) << sink.records().front().message;
  // Sorted by id, so the expected list has a fixed order with "other:L1" first.
  auto statuses = db->prepare("SELECT id, status FROM app_connection_grants ORDER BY id");
  ASSERT_TRUE(statuses);
  std::vector<std::string> got;
  while (*statuses->step() == storage::StepResult::kRow) {
    got.push_back(statuses->column_text(0) + "=" + statuses->column_text(1));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"other:L1=active", "personal-agent-reply:L1=disabled",
                                           "personal-agent-reply:L2=active"}));
}

}  // namespace
}  // namespace nuvra::domain::channel_runtime
