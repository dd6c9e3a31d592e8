// Inbound channel messages: the shared value rules, the Telegram, Slack and Discord parsers,
// and the router filing each provider message once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "domain/channel_runtime/agent_dispatch.h"
#include "domain/channel_runtime/channel_router.h"
#include "domain/channel_runtime/telegram_update.h"
#include "domain/channel_runtime/webhook_parsers.h"
#include "domain/inbox/inbox_store.h"
#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

// Fixtures must be valid JSON, since the parse result is unwrapped here without a check.
bj::value parsed(std::string_view text) { return json::parse(text).value(); }

// Each row feeds one JSON value to two separate rules. An id may be an integer or a non-blank
// string, which is trimmed. An integer may also be written as a string with a sign, so "+3" stays
// "+3" as an id but reads as 3. A number with a fraction part is neither, even 3.0, and neither is
// a boolean.
TEST(ChannelValueRulesTest, IdsAndIntegers) {
  struct Case {
    std::string json;
    std::optional<std::string> id;
    std::optional<std::int64_t> integer;
  } cases[] = {
      {"12345", "12345", 12345},
      {"-7", "-7", -7},
      {"1.5", std::nullopt, std::nullopt},
      {R"("   ")", std::nullopt, std::nullopt},
      {R"(" ab ")", "ab", std::nullopt},
      {R"("3")", "3", 3},
      {R"("+3")", "+3", 3},
      {R"("-")", "-", std::nullopt},
      {R"("3a")", "3a", std::nullopt},
      {"3.0", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The rules take a pointer, so the value needs a named local that outlives both calls.
    const bj::value v = parsed(c.json);
    EXPECT_EQ(json_value_id_text(&v), c.id) << c.json;
    EXPECT_EQ(json_value_integer(&v), c.integer) << c.json;
  }
  // One character over the limit comes back as 4000 bytes; the short text of two-byte characters
  // below must come back unchanged.
  EXPECT_EQ(cut_message_text(std::string(4001, 'x')).size(), 4000u);
  EXPECT_EQ(cut_message_text("éé"), "éé");
}

// Accepted and refused updates share one table. The accepted rows walk through the sender name: a
// trimmed first name, the fixed "Telegram user" when there is no sender, the chat's username when
// the sender's names are blank, and "@bob" from a padded username. The refused rows also fix the
// order of checks: an update lacking everything is reported for its update_id first.
TEST(TelegramUpdateTest, ParsesMessagesAndRefusesTheRest) {
  struct Case {
    std::string update;
    std::string outcome;  // the title, or the error text
    std::string kind;
    // In the fourth accepted row a blank text sits beside the caption "c", and the placeholder is
    // expected: a text member that is present decides the kind and keeps the caption out, even
    // when it is blank.
    std::string last_body_line;
  } cases[] = {
      {R"({"update_id":"7","edited_message":{"message_id":3,"chat":{"id":9,"type":"private"},)"
       R"("from":{"id":5,"first_name":" Ann "},"text":" hi "}})",
       "Telegram message from Ann", "text", "hi"},
      {R"({"update_id":7,"message":{"message_id":3,"chat":{"id":9},"photo":[],"caption":"c"}})",
       "Telegram message from Telegram user", "caption", "c"},
      {R"({"update_id":7,"message":{"message_id":3,"chat":{"id":9,"username":"grp"},)"
       R"("from":{"first_name":" ","last_name":" "},"sticker":{}}})",
       "Telegram message from grp", "sticker", "Telegram message received without text content."},
      {R"({"update_id":7,"message":{"message_id":3,"chat":{"id":9},)"
       R"("from":{"id":5,"username":" bob "},"text":"  ","caption":"c"}})",
       "Telegram message from @bob", "text", "Telegram message received without text content."},
      {R"({"message":{}})", "Telegram update_id is missing.", "", ""},
      {R"({"update_id":1,"channel_post":{}})", "Telegram update does not contain a message.", "",
       ""},
      {R"({"update_id":1,"message":{"chat":{"id":1}}})", "Telegram message_id is missing.", "", ""},
      {R"({"update_id":1,"message":{"message_id":1,"chat":5}})", "Telegram chat is missing.", "",
       ""},
      {R"({"update_id":1,"message":{"message_id":1,"chat":{}}})", "Telegram chat id is missing.",
       "", ""},
  };
  for (const Case& c : cases) {
    // No flag is needed for which rows should fail. A row refused by mistake compares its error
    // text with a title, and a row accepted by mistake compares its title with an error text, so
    // either one fails.
    auto m = parse_telegram_update(parsed(c.update));
    if (!m) {
      EXPECT_EQ(m.error().text(), c.outcome) << c.update;
      continue;
    }
    EXPECT_EQ(m->title, c.outcome) << c.update;
    // The expected kind is wrapped as a JSON string because the metadata holds JSON values.
    EXPECT_EQ(m->metadata.at("messageKind"), bj::value(c.kind)) << c.update;
    // The leading newline makes this a check of the whole last line: a body ending in "xhi" would
    // not pass for "hi".
    EXPECT_TRUE(m->body.ends_with("\n" + c.last_body_line)) << m->body;
    // These keys can be constants because the accepted rows all use chat 9, update 7 and message
    // 3. The first row sends its update_id as the string "7" and the others as a number, so string
    // and number must give the same key.
    EXPECT_EQ(m->source_session_key, "telegram/chat/9");
    EXPECT_EQ(m->source_message_id, "telegram/update/7/message/3");
    EXPECT_EQ(m->source, "app_connection.telegram.inbound");
  }
  auto first = parse_telegram_update(parsed(cases[0].update));
  EXPECT_EQ(first->actor_id, "telegram:5");
  // The full layout is compared once: header lines, an empty line, then the text. The name " Ann "
  // appears trimmed.
  EXPECT_EQ(first->body,
            "Channel: Telegram\nFrom: Ann\nChat: 9 (private)\nMessage type: text\n\nhi");
  // The length is taken after trimming: " hi " has four characters but counts as 2.
  EXPECT_EQ(first->metadata.at("textLength"), bj::value(2));
}

// A Slack key is built from the event id when there is one and from the channel otherwise. The
// string "1.5" is a valid ts while the number 1.5 counts as missing. Slack's type must match in
// case, but Discord's lowercase "message_create" passes the type check and fails later on its
// missing id. Discord messages are accepted both wrapped in "d" and flat.
TEST(SlackAndDiscordWebhookTest, ParseTheirDeliveries) {
  struct Case {
    bool slack;
    std::string update;
    std::string outcome;  // the message key, or the error text
    std::string actor;
  } cases[] = {
      {true, R"({"type":"event_callback","event":{"channel":"C1","ts":"1.5","text":"hi"}})",
       "slack/channel/C1/message/1.5", "slack:unknown"},
      {true,
       R"({"type":"event_callback","event_id":"E1","event":{"channel":"C1","ts":"2","bot_id":"B1"}})",
       "slack/event/E1/message/2", "slack:B1"},
      {true, R"({"type":"event_callback","event":{"channel":"C1","ts":1.5}})",
       "Slack event ts is missing.", ""},
      {true, R"({"type":"Event_Callback","event":{}})",
       "Slack webhook is not an event_callback payload.", ""},
      {true, R"({"type":"url_verification","challenge":"x"})",
       "Slack webhook is not an event_callback payload.", ""},
      {true, R"({"type":"event_callback","event":{"ts":"1"}})", "Slack event channel is missing.",
       ""},
      {false,
       R"({"t":"MESSAGE_CREATE","d":{"id":11,"channel_id":"c","author":{"id":"u",)"
       R"("global_name":null,"username":"bo"}}})",
       "discord/message/11", "discord:u"},
      {false, R"({"id":"12","channelId":"c","user_id":"U1","content":"hey"})", "discord/message/12",
       "discord:U1"},
      {false, R"({"type":1})", "Discord webhook is not a MESSAGE_CREATE payload.", ""},
      {false, R"({"t":"MESSAGE_UPDATE","d":{"id":1,"channel_id":"c"}})",
       "Discord webhook is not a MESSAGE_CREATE payload.", ""},
      {false, R"({"t":"message_create","d":{"channel_id":"c"}})", "Discord message id is missing.",
       ""},
  };
  for (const Case& c : cases) {
    // Both parsers return the same kind of result, so one loop can check either provider.
    auto m =
        c.slack ? parse_slack_webhook(parsed(c.update)) : parse_discord_webhook(parsed(c.update));
    if (!m) {
      EXPECT_EQ(m.error().text(), c.outcome) << c.update;
      continue;
    }
    EXPECT_EQ(m->source_message_id, c.outcome) << c.update;
    // For Slack the actor falls back from a user to the bot id, "slack:B1", and then to
    // "slack:unknown".
    EXPECT_EQ(m->actor_id, c.actor) << c.update;
  }
  // Index 6 is the first Discord row, so a row inserted above it would move this check to other
  // data. With a null global_name the title is expected to use the author id "u", not the username
  // "bo".
  auto discord = parse_discord_webhook(parsed(cases[6].update));
  EXPECT_EQ(discord->title, "Discord message from Discord user u");
  auto slack = parse_slack_webhook(parsed(
      R"({"type":"event_callback","event":{"type":" ","channel":"C","ts":"1","team":"T1"}})"));
  // The lines below dereference the result, so a refusal has to end the test here.
  ASSERT_TRUE(slack);
  // The blank type is trimmed to nothing and its line stays with an empty value. With no user and
  // no text, the fixed sender name and the placeholder text are used.
  EXPECT_EQ(slack->body,
            "Channel: Slack\nFrom: Slack user\nTeam: T1\nSlack channel: C\nMessage type: \n\n"
            "Slack event received without text content.");
  EXPECT_EQ(slack->metadata.at("teamId"), bj::value("T1"));
}

// WhatsApp rows are read from the nested entry and changes lists or from the top level. The key
// includes the phone number id when the metadata has one, and the contact comes from "contacts"
// when the message has no "from". A caption nested inside "image" is not used as text. Apple rows
// take their fields from "message", "data", "event" or the top level.
TEST(WhatsAppAndAppleWebhookTest, ParseTheirDeliveries) {
  struct Case {
    bool whatsapp;
    std::string update;
    std::string outcome;  // the conversation key, or the error text
    std::string title;
    std::string last_body_line;
  } cases[] = {
      {true,
       R"({"entry":[{"changes":[{"value":{"metadata":{"phone_number_id":"P1"},)"
       R"("contacts":[{"wa_id":"49","profile":{"name":" Eva "}}],)"
       R"("messages":[{"id":"m1","from":"49","type":"text","text":{"body":" hi "}}]}}]}]})",
       "whatsapp/phone/P1/contact/49", "WhatsApp message from Eva", "hi"},
      {true,
       R"({"contacts":[{"wa_id":"50"}],"messages":[{"id":"m2","type":"image",)"
       R"("image":{"caption":"nested"}}]})",
       "whatsapp/contact/50", "WhatsApp message from WhatsApp contact 50",
       "WhatsApp message received without text content."},
      {true, R"({"entry":[{"changes":[{"value":{"statuses":[]}}]},{"changes":[]}]})",
       "WhatsApp webhook does not contain a message.", "", ""},
      {true, R"({"entry":[]})", "WhatsApp webhook value is missing.", "", ""},
      {true, R"({"messages":[{"id":"m3"}]})", "WhatsApp contact id is missing.", "", ""},
      {false, R"({"id":"ev1","message":{"conversationId":77,"id":"x1","from":"c9","body":"yo"}})",
       "apple_messages_business/conversation/77",
       "Apple Messages for Business message from Apple Messages for Business user c9", "yo"},
      {false,
       R"({"message":"text","conversationId":" ","conversation_id":"c2","id":"i",)"
       R"("attachments":[1,2]})",
       "Apple Messages for Business conversation id is missing.", "", ""},
      {false, R"({"data":{"chatId":true,"messageId":"m","attachments":[{},{}]}})",
       "apple_messages_business/conversation/true",
       "Apple Messages for Business message from Apple Messages for Business user",
       "Apple Messages for Business event received without text content."},
      {false, R"({"event":{"conversationId":"c"}})",
       "Apple Messages for Business message id is missing.", "", ""},
  };
  for (const Case& c : cases) {
    // The flag picks the parser; the conversation key in the outcome column has a different form
    // for each provider.
    auto m = c.whatsapp ? parse_whatsapp_webhook(parsed(c.update))
                        : parse_apple_messages_webhook(parsed(c.update));
    if (!m) {
      EXPECT_EQ(m.error().text(), c.outcome) << c.update;
      continue;
    }
    // Conversation ids are looser here than the shared id rule: the number 77 gives "77", and the
    // boolean true is kept as "true". A blank conversationId is still refused, even with a usable
    // conversation_id beside it.
    EXPECT_EQ(m->source_session_key, c.outcome) << c.update;
    EXPECT_EQ(m->title, c.title) << c.update;
    EXPECT_TRUE(m->body.ends_with("\n" + c.last_body_line)) << m->body;
  }
  // Index 7 is the row with two empty attachment objects. They are counted without looking inside,
  // and with no text the message type becomes "attachment".
  auto apple = parse_apple_messages_webhook(parsed(cases[7].update));
  EXPECT_NE(apple->body.find("Message type: attachment\nAttachments: 2\n"), std::string::npos)
      << apple->body;
  // The outer id "ev1" is the event's, while the message's own id "x1" sits inside "message"; the
  // two must not be mixed up.
  auto first = parse_apple_messages_webhook(parsed(cases[5].update));
  EXPECT_EQ(first->metadata.at("eventId"), bj::value("ev1"));
  auto long_text = parse_apple_messages_webhook(
      bj::object{{"conversationId", "c"}, {"messageId", "m"}, {"text", std::string(4001, 'x')}});
  ASSERT_TRUE(long_text);
  // The length is that of the text after the limit is applied, 4000 and not 4001, and the body
  // marks the cut with an ellipsis.
  EXPECT_EQ(long_text->metadata.at("textLength"), bj::value(4000));
  EXPECT_TRUE(long_text->body.ends_with("x…"));
}

// An outer id joins the message key only when it differs from the message's own: E1 with M1 gives
// "qqbot/event/E1/message/M1", while M1 twice gives "qqbot/message/M1". A group id wins over the
// author, and a channel id over the guild. Mentions are removed and runs of spaces shrink to one,
// so a message holding just a mention counts as having no text.
TEST(QqbotWebhookTest, ParsesBridgeEventsWithTheirMedia) {
  // Empty settings make the table run on defaults, such as the account "default".
  const bj::value none = bj::object();
  struct Case {
    std::string update;
    std::string conversation;  // or the error text
    std::string message_key;
    std::string last_body_line;
  } cases[] = {
      {R"({"id":"E1","d":{"id":"M1","author":{"user_openid":"U1"},"content":"hi"}})",
       "qqbot/account/default/c2c/U1", "qqbot/event/E1/message/M1", "hi"},
      {R"({"id":"M1","d":{"id":"M1","author":{"user_openid":"U1"},"content":"hi"}})",
       "qqbot/account/default/c2c/U1", "qqbot/message/M1", "hi"},
      {R"({"d":{"id":42,"group_openid":"G1","author":{"member_openid":"m"},)"
       R"("content":"<@!bot>  two   words "}})",
       "qqbot/account/default/group/G1", "qqbot/message/42", "two words"},
      {R"({"accountId":"a2","d":{"id":1,"guild_id":"g","channel_id":"c","content":"<@bot>"}})",
       "qqbot/account/a2/channel/c", "qqbot/message/1",
       "QQ message received without text content."},
      {R"({"d":{"op":13}})", "QQ Bot message id is missing.", "", ""},
      {R"({"d":{"id":1}})", "QQ Bot conversation target is missing.", "", ""},
  };
  for (const Case& c : cases) {
    // The settings are a separate argument because the policy metadata comes from them and not
    // from the event.
    auto m = parse_qqbot_webhook(parsed(c.update), none);
    if (!m) {
      EXPECT_EQ(m.error().text(), c.conversation) << c.update;
      continue;
    }
    EXPECT_EQ(m->source_session_key, c.conversation) << c.update;
    EXPECT_EQ(m->source_message_id, c.message_key) << c.update;
    EXPECT_TRUE(m->body.ends_with("\n" + c.last_body_line)) << m->body;
  }
  auto first = parse_qqbot_webhook(parsed(cases[0].update), none);
  EXPECT_EQ(first->actor_id, "qqbot:U1");
  EXPECT_EQ(first->title, "QQ message from QQ user U1");
  // The policy block is present even when nothing is configured; it then reports false.
  EXPECT_EQ(first->metadata.at("policy").at("multiAccountConfigured"), bj::value(false));
  auto group = parse_qqbot_webhook(parsed(cases[2].update), none);
  EXPECT_NE(group->body.find("Conversation: group/G1"), std::string::npos);

  // Media: the member name is the hint unless the item names its own kind or type.
  const bj::value settings =
      parsed(R"({"channels":{"openclaw-qqbot":{"accounts":{},"dmPolicy":" open "}}})");
  // Four media items go in and three placeholders are expected. The size "+12" is read as the
  // integer 12, "r.PDF" gets its MIME type from an extension matched without regard to case, and
  // the voice item's type "voices" becomes the kind "voice". The "media" item, which has just a
  // file name, yields no placeholder.
  auto media = parse_qqbot_webhook(
      parsed(R"({"d":{"id":"m","openid":"o","attachments":[{"content_type":"image/png",)"
             R"("filename":"a.png","size":"+12"},{"filename":"r.PDF"}],)"
             R"("media":{"file_name":"x"},"voice":{"type":"voices"}}})"),
      settings);
  ASSERT_TRUE(media) << media.error().text();
  // Comparing the written text checks several things at once: the order of items, the order of
  // members, and the nulls that stand for an unknown name or size.
  EXPECT_EQ(json::write(media->metadata.at("mediaPlaceholders")),
            R"([{"channelId":"qqbot","downloadable":true,"fileName":"a.png","mediaKind":"image",)"
            R"("messageId":"m","mimeType":"image/png","redacted":true,"schemaVersion":1,)"
            R"("sizeBytes":12},{"channelId":"qqbot","downloadable":true,"fileName":"r.PDF",)"
            R"("mediaKind":"attachment","messageId":"m","mimeType":"application/pdf",)"
            R"("redacted":true,"schemaVersion":1,"sizeBytes":null},{"channelId":"qqbot",)"
            R"("downloadable":true,"fileName":null,"mediaKind":"voice","messageId":"m",)"
            R"("mimeType":"audio/*","redacted":true,"schemaVersion":1,"sizeBytes":null}])");
  // The mere presence of "accounts" counts as configured here, although the object is empty.
  EXPECT_EQ(media->metadata.at("policy").at("multiAccountConfigured"), bj::value(true));
  EXPECT_NE(media->body.find("DM policy: open\n"), std::string::npos) << media->body;
  // Each line lists what is known and leaves out the rest: the PDF has no size, and the voice item
  // has neither name nor size. The guessed MIME types do not appear in the text.
  EXPECT_TRUE(media->body.ends_with(
      "Media placeholders: 3 item(s), not downloaded yet.\n- image \u00b7 a.png \u00b7 12 "
      "bytes\n- attachment \u00b7 r.PDF\n- voice"))
      << media->body;
}

// The fields may sit under "message" or at the top level, and the account defaults to "local-mac".
// The flag " YES " is accepted as true despite its spaces and case. An empty guid is not skipped
// in favour of "id": that row is refused as having no message id.
TEST(ImessageLocalTest, ParsesBridgePostsWithTheirDefaults) {
  struct Case {
    std::string update;
    std::string outcome;  // the message key, or the error text
    std::string title;
    std::string last_body_line;
  } cases[] = {
      {R"({"message":{"guid":"g1","text":" hi "}})", "imessage_local/account/local-mac/message/g1",
       "iMessage from iMessage contact", "hi"},
      {R"({"accountId":"a","message":{"rowid":42,"chatId":7,"isFromMe":" YES ","handleId":"h"}})",
       "imessage_local/account/a/message/42", "iMessage from me", "Message type: text"},
      {R"({"guid":"","id":"x"})", "iMessage local message id is missing.", "", ""},
      {R"({"id":"m","attachments":[1,2,3]})", "imessage_local/account/local-mac/message/m",
       "iMessage from iMessage contact", "Attachments: 3 redacted placeholder(s)"},
  };
  for (const Case& c : cases) {
    auto m = parse_imessage_local_update(parsed(c.update));
    if (!m) {
      EXPECT_EQ(m.error().text(), c.outcome) << c.update;
      continue;
    }
    EXPECT_EQ(m->source_message_id, c.outcome) << c.update;
    EXPECT_EQ(m->title, c.title) << c.update;
    // No newline is put in front here, so this checks how the body ends and not that the last line
    // matches in full.
    EXPECT_TRUE(m->body.ends_with(c.last_body_line)) << m->body;
    // The two names differ on purpose in this check: the kind is "imessage", while the connection
    // instance carries the "imessage_local" name.
    EXPECT_EQ(m->channel_kind, "imessage");
    EXPECT_EQ(m->connection_instance_id, "channel:imessage_local");
  }
  // The numeric chatId 7 becomes text in the conversation key, and the handle is the actor even
  // for a message sent by the user.
  auto mine = parse_imessage_local_update(parsed(cases[1].update));
  EXPECT_EQ(mine->source_session_key, "imessage_local/account/a/chat/7");
  EXPECT_EQ(mine->actor_id, "imessage:h");
  // With neither text nor attachments the body stops after its header lines. No placeholder
  // sentence is added, and a missing service is written as "unknown".
  EXPECT_TRUE(mine->body.ends_with("\nService: unknown\nMessage type: text")) << mine->body;
}

// The conversation is named by session, then group, then sender: the second row has all three and
// is filed under session "s". Type 1 becomes "text", another number such as 12 is kept as text,
// and a missing type becomes "message". An empty msgs list and a payload that is not an object are
// refused with the same error.
TEST(WechatUpdateTest, ParsesBridgeUpdatesWithQuotesAndMedia) {
  const bj::value none = bj::object();
  struct Case {
    std::string update;
    std::string outcome;  // the conversation key, or the error text
    std::string kind;
    std::string last_body_line;
  } cases[] = {
      {R"({"msgs":[{"message_id":1,"from_user_id":"u","type":1,"text":"hi"}]})",
       "wechat/account/default/user/u", "text", "hi"},
      {R"({"accountId":"a","message_id":"m","from":"u","session_id":"s","group_id":"g","type":12})",
       "wechat/account/a/session/s", "12", "WeChat message received without text content."},
      {R"({"msg":{"messageId":"m","fromUserId":"u","groupId":"g","text":"  ","item_list":[)"
       R"({"type":1,"text_item":{"text":"now"},"ref_msg":{"title":"T","message_item":{"type":1,)"
       R"("text_item":{"text":"T"}}}},{"type":3,"voice_item":{"text":"spoken"}},)"
       R"({"type":2,"image_item":{"size":5}}]}})",
       "wechat/account/default/group/g", "message", "- image \u00b7 5 bytes"},
      {R"({"msgs":[]})", "WeChat update does not contain a message.", "", ""},
      {R"([1])", "WeChat update does not contain a message.", "", ""},
      {R"({"message_id":"m"})", "WeChat from_user_id is missing.", "", ""},
      {R"({"msg":{"from":"u"}})", "WeChat message_id is missing.", "", ""},
  };
  for (const Case& c : cases) {
    // The same empty settings go to each row, so the account comes from the update or falls back
    // to "default".
    auto m = parse_wechat_update(parsed(c.update), none);
    if (!m) {
      EXPECT_EQ(m.error().text(), c.outcome) << c.update;
      continue;
    }
    EXPECT_EQ(m->source_session_key, c.outcome) << c.update;
    EXPECT_EQ(m->metadata.at("messageKind"), bj::value(c.kind)) << c.update;
    EXPECT_TRUE(m->body.ends_with(c.last_body_line)) << m->body;
  }
  // The blank top-level text gives way to the item list, whose text and voice transcript become
  // one line each. The quote's title and its quoted text are both "T", and it is shown once. The
  // trailing newline shows that the media list follows.
  auto quoted = parse_wechat_update(parsed(cases[2].update), none);
  EXPECT_NE(quoted->body.find("\n\n[引用: T]\nnow\nspoken\n"), std::string::npos) << quoted->body;
  // The message key is built from the account and message id, without the group that names the
  // conversation.
  EXPECT_EQ(quoted->source_message_id, "wechat/account/default/message/m");
}

// Router tests write to a real database, so this fixture prepares one before each test and gives
// the tests a way to count audit rows.
class ChannelRouterTest : public testing::TestEnvironment {
 protected:
  // The base environment has to be ready before the migrations run. A fatal failure here keeps the
  // test body from running without its tables.
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // The database is opened anew on each call, so the count reflects what is stored at that moment.
  // COUNT(*) returns one row even when nothing matches, which is why the step is expected to
  // succeed for a count of zero.
  static std::int64_t audit_rows(std::string_view event_type) {
    auto db = storage::open_app_database();
    auto st = db->prepare("SELECT COUNT(*) FROM audit_events WHERE event_type = ?1");
    EXPECT_TRUE(st->bind_text(1, event_type));
    EXPECT_TRUE(st->step());
    return st->column_int64(0);
  }
};

// Without the channel's connection the conversation cannot be kept as a resource: the summary
// says so and the message is filed all the same.
TEST_F(ChannelRouterTest, AWechatConversationThatCannotBeKeptIsStillFiled) {
  auto message = parse_wechat_update(parsed(R"({"message_id":"m","from_user_id":"u","text":"hi"})"),
                                     bj::object());
  // The message is dereferenced and moved out on the next line, so a parse failure has to stop the
  // test first.
  ASSERT_TRUE(message) << message.error().text();
  auto routed = route_channel_message(std::move(*message));
  ASSERT_TRUE(routed) << routed.error().text();
  // The blocked projection is reported inside a successful result and not as an error, and the
  // task is still present below.
  EXPECT_EQ(routed->at("summary").at("resourceProjection").at("status"), bj::value("blocked"));
  EXPECT_EQ(routed->at("appConnection").at("resourceId"),
            bj::value("wechat/account/default/user/u"));
  EXPECT_EQ(routed->at("inboxTask").at("source"), bj::value("app_connection.wechat.inbound"));
}

TEST_F(ChannelRouterTest, AMessageIsFiledOnceAndItsRepeatIsAudited) {
  // One update is parsed twice in this test, so both messages carry the same source message id,
  // which makes the second a repeat.
  const bj::value update = parsed(
      R"({"update_id":1,"message":{"message_id":2,"chat":{"id":3},"from":{"id":4},"text":"hi"}})");
  auto first = route_channel_message(parse_telegram_update(update).value());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->at("duplicate"), bj::value(false));
  // No job runner has been installed in this test, and the result is expected to have no dispatch
  // record at all.
  EXPECT_FALSE(first->as_object().contains("agentDispatch"));
  // This refers into the first result, which must stay alive because the task id is compared again
  // after the repeat.
  const bj::value& task = first->at("inboxTask");
  EXPECT_EQ(task.at("source"), bj::value("app_connection.telegram.inbound"));
  EXPECT_EQ(task.at("kind"), bj::value("task"));
  EXPECT_EQ(task.at("priority"), bj::value("medium"));
  EXPECT_EQ(audit_rows("channel.telegram.inbound.received"), 1);

  // An archived task still counts: the provider message was handled.
  ASSERT_TRUE(inbox::archive_inbox_task(std::string(task.at("id").as_string()), "tester"));
  // The repeat succeeds rather than failing. It returns the id of the original task and leaves its
  // own audit event.
  auto again = route_channel_message(parse_telegram_update(update).value());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->at("duplicate"), bj::value(true));
  EXPECT_EQ(again->at("inboxTask").at("id"), task.at("id"));
  EXPECT_EQ(again->at("auditEventType"), bj::value("channel.telegram.inbound.duplicate_ignored"));
  EXPECT_EQ(again->at("agentDispatch").at("status"), bj::value("skipped_duplicate"));
  EXPECT_EQ(audit_rows("channel.telegram.inbound.duplicate_ignored"), 1);
  inbox::InboxTaskListQuery all;
  // The one task was archived above, so the count has to include archived tasks to show that the
  // repeat added no second one.
  all.include_archived = true;
  EXPECT_EQ(inbox::list_inbox_tasks(all)->size(), 1u);
}

// Two programs filing the same provider messages at once still file each message once.
TEST_F(ChannelRouterTest, TwoProcessesFileEachMessageOnce) {
  constexpr int kMessages = 60;
  // The update id makes each message distinct: i = 0 gives update 100 and i = 59 gives 159. The
  // first call uses -1, update 99, which lies outside the range both processes share.
  auto message = [](int i) {
    return parse_telegram_update(parsed(R"({"update_id":)" + std::to_string(100 + i) +
                                        R"(,"message":{"message_id":1,"chat":{"id":3},)"
                                        R"("from":{"id":4},"text":"hi"}})"))
        .value();
  };
  ASSERT_TRUE(route_channel_message(message(-1)));  // the company and tenant exist first
  // The pipe is a starting signal: the child blocks reading it until the parent writes one byte,
  // so the two loops overlap instead of the child running ahead.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char start = 0;
    (void)read(go[0], &start, 1);
    // Test expectations made in the child would not reach the parent's report, so the child counts
    // failures and hands back the verdict in its exit status.
    int failures = 0;
    for (int i = 0; i < kMessages; ++i) failures += route_channel_message(message(i)) ? 0 : 1;
    // Leaving with _exit skips the exit handlers and buffered output inherited from the parent,
    // and keeps the child from going on with the rest of the test program.
    _exit(failures == 0 ? 0 : 1);
  }
  // This releases the child, and the parent then files the same 60 messages itself.
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int failures = 0;
  for (int i = 0; i < kMessages; ++i) failures += route_channel_message(message(i)) ? 0 : 1;
  close(go[0]);
  close(go[1]);
  int status = 0;
  // The child must have ended before anything is counted, or its last writes could be missing from
  // the totals.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failures, 0);
  inbox::InboxTaskListQuery all;
  all.include_archived = true;
  // The 60 shared messages and the one filed before the fork make 61 tasks.
  EXPECT_EQ(inbox::list_inbox_tasks(all)->size(), static_cast<std::size_t>(kMessages + 1));
  EXPECT_EQ(audit_rows("channel.telegram.inbound.received"), kMessages + 1);
  // Each shared message is tried twice, 120 attempts in all. One attempt per message is received
  // and the other is a duplicate, so there are 60 of each, plus the first message among those
  // received.
  EXPECT_EQ(audit_rows("channel.telegram.inbound.duplicate_ignored"), kMessages);
}

TEST_F(ChannelRouterTest, ANewMessageQueuesOneAutomaticReply) {
  std::vector<ChannelAgentJob> jobs;
  // The runner just records jobs, so no agent is started. It holds a reference to the local list
  // and must be removed before that list goes out of scope.
  install_channel_agent_job_runner([&](ChannelAgentJob job) { jobs.push_back(std::move(job)); });
  testing::ScopedEnv env;
  // With both variables unset the defaults apply, whatever the surrounding environment holds:
  // replies are on for direct messages and off for groups.
  env.unset("NUVRA_CHANNEL_AGENT_DISPATCH");
  env.unset("NUVRA_CHANNEL_AGENT_DISPATCH_GROUPS");
  // The text is pasted into the JSON as it is, so it must not contain quotes or backslashes.
  auto telegram = [](int id, std::string text) {
    return parse_telegram_update(parsed(R"({"update_id":)" + std::to_string(id) +
                                        R"(,"message":{"message_id":2,"chat":{"id":3},)"
                                        R"("from":{"id":4},"text":")" +
                                        text + R"("}})"))
        .value();
  };
  // The 1300 characters are there to exceed the length of the visible body, which is expected
  // below to end in an ellipsis.
  auto first = route_channel_message(telegram(1, std::string(1300, 'x')));
  ASSERT_TRUE(first) << first.error().text();
  const bj::value& dispatch = first->at("agentDispatch");
  EXPECT_EQ(dispatch.at("status"), bj::value("queued"));
  EXPECT_EQ(dispatch.at("runner"), bj::value("channel.agent_dispatch"));
  EXPECT_EQ(dispatch.at("inboxTaskId"), first->at("inboxTask").at("id"));
  // The dispatch id is derived from the channel and the source message id, so the same message
  // leads to the same id.
  EXPECT_EQ(
      dispatch.at("dispatchId"),
      bj::value("channel-agent:telegram:" + std::string(first->at("sourceMessageId").as_string())));
  // The job is already recorded when routing returns, so the runner is called during the route and
  // needs no waiting.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].visible_body.ends_with("…"));
  EXPECT_EQ(audit_rows("channel.agent_dispatch.queued"), 1);

  // A repeat, a switched-off dispatch, a group message and a channel without replies queue
  // nothing, and their results carry no dispatch record of a job.
  auto repeat = route_channel_message(telegram(1, std::string(1300, 'x')));
  EXPECT_EQ(repeat->at("agentDispatch").at("status"), bj::value("skipped_duplicate"));
  env.set("NUVRA_CHANNEL_AGENT_DISPATCH", "0");
  // A new update id is needed here: a repeated one would be skipped as a duplicate and prove
  // nothing about the switch.
  EXPECT_FALSE(route_channel_message(telegram(2, "a"))->as_object().contains("agentDispatch"));
  env.unset("NUVRA_CHANNEL_AGENT_DISPATCH");
  ChannelInboundMessage group = telegram(3, "b");
  // Adding a groupId to the metadata is enough for the router to treat the message as a group
  // message.
  group.metadata["groupId"] = "g-1";
  EXPECT_FALSE(route_channel_message(group)->as_object().contains("agentDispatch"));
  env.set("NUVRA_CHANNEL_AGENT_DISPATCH_GROUPS", "on");
  // The group message was filed above even though no reply was queued. Without a new key, this
  // attempt would be a duplicate and not reach the group setting.
  group.source_message_id += "-again";
  EXPECT_EQ(route_channel_message(group)->at("agentDispatch").at("status"), bj::value("queued"));
  auto discord = parse_discord_webhook(parsed(
      R"({"t":"MESSAGE_CREATE","d":{"id":"9","channel_id":"5","author":{"id":"7"},"content":"hi"}})"));
  ASSERT_TRUE(discord) << discord.error().text();
  EXPECT_FALSE(route_channel_message(*discord)->as_object().contains("agentDispatch"));
  // The two jobs are the first direct message and the group message sent after groups were
  // switched on.
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_EQ(audit_rows("channel.agent_dispatch.queued"), 2);
  // Removing the runner ends its use of the local job list, and later tests start without one.
  install_channel_agent_job_runner(nullptr);
}

}  // namespace
}  // namespace nuvra::domain::channel_runtime
