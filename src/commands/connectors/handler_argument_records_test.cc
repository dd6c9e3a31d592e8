// The argument records of the message send, team lanes and inferred link promotion: both forms,
// the refused keys and lengths, the one-of target kind and the numeric ranges.
#include "commands/connectors/handler_argument_records.h"

#include <gtest/gtest.h>

#include "utils/record.h"

namespace nuvra::commands::connectors {
namespace {

// A text that reads without error gives "read", so an expectation for an error part fails and
// prints that word, instead of touching an error that is not there.
template <class T>
std::string refusal(std::string_view text) {
  auto read = from_json_text<T>(text);
  if (read) return "read";
  return read.error().text();
}

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// In list form the first item is the channel and the fourth the text; the optional fields after it
// may be left off. In keyed form an unknown key such as "extra" is skipped.
TEST(HandlerArgumentRecords, AMessageToSendReadsInBothForms) {
  auto listed = from_json_text<ChannelMessageSendInput>(R"(["slack",null,null,"hello"])");
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->channel_id, "slack");
  EXPECT_EQ(listed->text, "hello");
  EXPECT_FALSE(listed->attachments);
  EXPECT_FALSE(listed->loop_approval_binding);

  auto keyed = from_json_text<ChannelMessageSendInput>(
      R"({"channelId":"wechat","text":"hi","attachments":[],"approvalContext":null,"extra":1})");
  ASSERT_TRUE(keyed) << keyed.error().text();
  ASSERT_TRUE(keyed->attachments);
  EXPECT_TRUE(keyed->attachments->empty()) << "an empty list, not an absent one";
  EXPECT_FALSE(keyed->approval_context) << "null counts as absent";

  // The number is the index of the first required item that is missing, not the size of the list:
  // one item is given, the two optional ones are passed over, and the text is wanted at index 3.
  const std::string short_list = refusal<ChannelMessageSendInput>(R"(["slack"])");
  EXPECT_TRUE(has(short_list, "invalid length 3")) << short_list;
  // A type error met while visiting keys comes before the missing channel.
  const std::string typed = refusal<ChannelMessageSendInput>(R"({"text":5})");
  EXPECT_TRUE(has(typed, "invalid type")) << typed;
  EXPECT_FALSE(has(typed, "channelId")) << typed;
}

TEST(HandlerArgumentRecords, TheApprovalBindingOfASendIsStrict) {
  // Left without its closing brace so that the cases can append a key; the "}}" they add closes
  // the binding and then the message.
  const std::string binding =
      R"({"approvalRecordId":"a","grantId":"g","resourceId":"r","connectorId":"slack",)"
      R"("capabilityId":"message.send","scheduledTaskId":"t","scheduledTaskRunId":"u",)"
      R"("operation":"scheduled_channel_summary","idempotencyKey":"k","maxExternalSends":1,)"
      R"("projectId":null,"roleId":null)";
  auto ok = from_json_text<ChannelMessageSendInput>(
      R"({"channelId":"slack","text":"x","loopApprovalBinding":)" + binding + "}}");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->loop_approval_binding->max_external_sends, 1u);
  // The message skips unknown keys but the binding inside it does not, so one stray key there
  // refuses the whole send.
  const std::string extra = refusal<ChannelMessageSendInput>(
      R"({"channelId":"slack","text":"x","loopApprovalBinding":)" + binding +
      R"(,"approvalId":"z"}})");
  EXPECT_TRUE(has(extra, "unknown field `approvalId`")) << extra;
  // One step past each end of an unsigned 32-bit count: below 0, and 4294967296 where the largest
  // is 4294967295. Both are whole numbers, hence a value error and not a type error.
  for (const char* sends : {"-1", "4294967296"}) {
    std::string b = binding;
    // The 20 is the length of the searched text, with quotes, colon and the digit 1, so the old
    // number goes with its key.
    b.replace(b.find("\"maxExternalSends\":1"), 20, std::string("\"maxExternalSends\":") + sends);
    const std::string out = refusal<ChannelMessageSendInput>(
        R"({"channelId":"slack","text":"x","loopApprovalBinding":)" + b + "}}");
    EXPECT_TRUE(has(out, "invalid value")) << sends << ": " << out;
  }
}

TEST(HandlerArgumentRecords, TeamLanesRefuseUnknownKeysAndShortLists) {
  // A single array may mix both forms: the first lane is keyed and omits its origin stage, the
  // second is a list with null in that place.
  auto lanes = from_json_text<TeamLanesSaveInput>(
      R"({"teamRoleId":"r1","lanes":[{"stage":"draft","toRoleId":"r2"},["review",null,"r3"]]})");
  ASSERT_TRUE(lanes) << lanes.error().text();
  ASSERT_EQ(lanes->lanes.size(), 2u);
  EXPECT_FALSE(lanes->lanes[0].from_stage);
  EXPECT_EQ(lanes->lanes[1].to_role_id, "r3");

  const std::string extra = refusal<TeamLanesSaveInput>(
      R"({"teamRoleId":"r1","lanes":[{"stage":"a","toRoleId":"b","approvalId":"x"}]})");
  EXPECT_TRUE(has(extra, "unknown field `approvalId`")) << extra;
  // A lane's target role is its third item and is required, so one or two items are too few.
  for (const char* lane : {R"(["a"])", R"(["a","b"])"}) {
    const std::string out = refusal<TeamLaneInput>(lane);
    EXPECT_TRUE(has(out, "invalid length")) << lane << ": " << out;
  }
  // The outer record is as strict as its lanes, even with an empty lane list.
  const std::string outer = refusal<TeamLanesSaveInput>(R"({"teamRoleId":"r","lanes":[],"x":1})");
  EXPECT_TRUE(has(outer, "unknown field `x`")) << outer;
}

TEST(HandlerArgumentRecords, InferredLinksNameTheirTargetKindExactly) {
  // The keyed item carries an unknown "note", which is skipped, and a null priority, which counts
  // as absent; the list item shows that a negative priority is allowed.
  auto items = from_json_text<BulkPromoteOperationsInferredLinksInput>(
      R"({"items":[{"documentPath":"ops/a.md","targetKind":"template_draft","targetId":"t",)"
      R"("targetLabel":"T","priority":null,"note":"skipped"},["ops/b.md","goal","g","G",-3]]})");
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_EQ(items->items[0].target_kind, OperationsLinkTargetKind::kTemplateDraft);
  EXPECT_FALSE(items->items[0].priority);
  EXPECT_EQ(items->items[1].priority, -3);

  // Each case has one fault. Kind names match exactly, so neither capitals nor camel case will do.
  // The priority is a signed 32-bit number: 2147483648 is one over the largest and is a bad value,
  // while 2.5 is a bad type. The list form needs its fifth item although the priority is optional,
  // so four items stop at index 4.
  struct Case {
    const char* text;
    const char* wanted;
  } cases[] = {
      {R"({"documentPath":"a","targetKind":"Template_Draft","targetId":"t","targetLabel":"T"})",
       "unknown variant `Template_Draft`"},
      {R"({"documentPath":"a","targetKind":"templateDraft","targetId":"t","targetLabel":"T"})",
       "unknown variant `templateDraft`"},
      // The reader's text for a kind that is no string at all.
      {R"({"documentPath":"a","targetKind":3,"targetId":"t","targetLabel":"T"})", "expected value"},
      {R"({"documentPath":"a","targetKind":"role","targetId":"t","targetLabel":"T",)"
       R"("priority":2147483648})",
       "invalid value"},
      {R"({"documentPath":"a","targetKind":"role","targetId":"t","targetLabel":"T",)"
       R"("priority":2.5})",
       "invalid type"},
      {R"({"documentPath":"a","targetKind":"role","targetId":"t"})", "missing field `targetLabel`"},
      {R"(["a","role","t","T"])", "invalid length 4"},
      {R"("a")", "invalid type"},
  };
  for (const Case& c : cases) {
    const std::string out = refusal<PromoteOperationsInferredLinkInput>(c.text);
    EXPECT_TRUE(has(out, c.wanted)) << c.text << ": " << out;
  }
  // The first item is valid; the second one's kind still fails the whole call, so no partial list
  // gets through.
  const std::string whole = refusal<BulkPromoteOperationsInferredLinksInput>(
      R"({"items":[["a","role","t","T",1],["b","nope","t","T",1]]})");
  EXPECT_TRUE(has(whole, "unknown variant `nope`")) << whole;
}

}  // namespace
}  // namespace nuvra::commands::connectors
