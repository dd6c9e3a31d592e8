// Reading back a chat's Notion append acknowledgement: the one complete form is accepted, every
// broken or mismatched piece refuses it.
#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/catalog/notion_settings.h"
#include "domain/connectors/service/action_results.h"
#include "domain/connectors/service/notion_write_ack.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// Checks parse_notion_write_acknowledgement by starting from one valid invocation and breaking a
// single piece at a time. valid_invocation builds the accepted form with replay_json inside it,
// and ack gives a test direct access to the nested object it wants to change. Two further tests
// cover the identifier rule on its own and the catalog's matching of a Notion block to an append.
// This constant mixes dashes and upper case on purpose, so that accepting it depends on
// normalising.
constexpr std::string_view kParent = "01234567-89AB-cdef-0123-456789abcdef";

// The defaults give a replay that is accepted; a failing case changes just the status or the
// instance.
bj::value replay_json(std::string status = "completed", std::string instance = "app:notion") {
  ConnectorActionResult r;
  r.capability_id = "document.write";
  r.status = std::move(status);
  r.route.connector_id = "notion";
  r.route.capability_id = "document.write";
  r.route.instance.id = std::move(instance);
  r.output_json = bj::object{{"pageId", "p"}};
  r.detail_json = bj::object();
  return *serialize_connector_action_result(r);
}

// The invocation's own fields repeat the run, session and instance held in the acknowledgement,
// because the parser compares the two. The instance id in the acknowledgement is padded, so the
// valid form also exercises trimming.
ConnectorActionInvocation valid_invocation() {
  ConnectorActionInvocation inv;
  inv.id = "inv-1";
  inv.connector_id = "notion";
  inv.action_id = "document.write";
  inv.connection_instance_id = "app:notion";
  inv.caller_kind = "chat";
  inv.caller_id = "session-1";
  inv.run_id = "run-1";
  inv.bounded_result =
      bj::object{{"providerAcknowledgement", bj::object{{"schemaVersion", 1},
                                                        {"providerAcknowledged", true},
                                                        {"connectorId", "notion"},
                                                        {"actionId", "document.write"},
                                                        {"instanceId", " app:notion "},
                                                        {"runId", "run-1"},
                                                        {"sessionId", "session-1"},
                                                        {"turnId", "turn-1"},
                                                        {"toolCallId", "call-1"},
                                                        {"toolId", "document.write"},
                                                        {"parentBlockId", kParent},
                                                        {"effectRefs", bj::array{"b1", "b2"}},
                                                        {"replayResult", replay_json()}}}};
  return inv;
}

// The reference points into inv and lasts no longer than its bounded_result. The acknowledgement
// must still be an object, as as_object throws otherwise.
bj::object& ack(ConnectorActionInvocation& inv) {
  return inv.bounded_result.as_object()["providerAcknowledgement"].as_object();
}

TEST(NotionWriteAckTest, TheCompleteFormIsRead) {
  auto d = parse_notion_write_acknowledgement(valid_invocation());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->instance_id, "app:notion");
  // kParent without its dashes and with "AB" lowered.
  EXPECT_EQ(d->parent_block_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(d->effect_refs, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(d->turn_id, "turn-1");
  EXPECT_EQ(d->replay.status, "completed");
  EXPECT_EQ(d->replay.output_json.at("pageId"), "p");
}

TEST(NotionWriteAckTest, EveryBrokenPieceRefuses) {
  using Change = std::function<void(ConnectorActionInvocation&)>;
  // Each entry breaks one thing, so a failure names the check that let it through. Some change the
  // acknowledgement and some the invocation, since a mismatch must refuse from either side.
  const std::pair<const char*, Change> cases[] = {
      {"version 1.0", [](auto& i) { ack(i)["schemaVersion"] = 1.0; }},
      {"version text", [](auto& i) { ack(i)["schemaVersion"] = "1"; }},
      {"not acknowledged", [](auto& i) { ack(i)["providerAcknowledged"] = false; }},
      {"other action", [](auto& i) { ack(i)["actionId"] = "document.read"; }},
      {"workflow caller", [](auto& i) { i.caller_kind = "workflow"; }},
      {"invocation of another action", [](auto& i) { i.action_id = "document.search"; }},
      {"long id", [](auto& i) { ack(i)["turnId"] = std::string(161, 'a'); }},
      {"space inside", [](auto& i) { ack(i)["toolCallId"] = "call 1"; }},
      {"non-ASCII", [](auto& i) { ack(i)["toolId"] = "wrïte"; }},
      {"short parent", [](auto& i) { ack(i)["parentBlockId"] = "0123"; }},
      {"other run", [](auto& i) { i.run_id = "run-2"; }},
      {"no session", [](auto& i) { i.caller_id.reset(); }},
      {"other instance", [](auto& i) { i.connection_instance_id = "app:notion:b"; }},
      {"no refs", [](auto& i) { ack(i)["effectRefs"] = bj::array(); }},
      {"51 refs", [](auto& i) { ack(i)["effectRefs"] = bj::array(51, bj::value("b")); }},
      {"number ref",
       [](auto& i) {
         // The bad ref comes second, so looking at the first one alone would not catch it.
         ack(i)["effectRefs"] = bj::array{"b1", 2};
       }},
      {"failed replay", [](auto& i) { ack(i)["replayResult"] = replay_json("failed"); }},
      {"replay of another connection",
       [](auto& i) { ack(i)["replayResult"] = replay_json("completed", "app:notion:b"); }},
      {"replay not a result",
       [](auto& i) {
         // An object without the fields of a result must fail to decode, which is a different path
         // from the two decoded but unsuitable replays above.
         ack(i)["replayResult"] = bj::object{{"x", 1}};
       }},
      {"no acknowledgement", [](auto& i) { i.bounded_result = bj::object(); }},
  };
  for (const auto& [name, change] : cases) {
    // A new copy for each case keeps one change from hiding the effect of the next.
    ConnectorActionInvocation inv = valid_invocation();
    change(inv);
    EXPECT_FALSE(parse_notion_write_acknowledgement(inv)) << name;
  }
  // 50 is the last accepted count, the partner of the 51 refs refused above. The refs are all "b",
  // so repeats are allowed too.
  ConnectorActionInvocation fifty = valid_invocation();
  ack(fifty)["effectRefs"] = bj::array(50, bj::value("b"));
  EXPECT_TRUE(parse_notion_write_acknowledgement(fifty));
}

// The lengths 160 and 161 sit on either side of the limit. A text of spaces is empty once trimmed,
// and "/" is outside the allowed set.
TEST(NotionWriteAckTest, SafeIdentifiers) {
  EXPECT_EQ(notion_safe_identifier("  a.b_c:d-9  "), "a.b_c:d-9");
  EXPECT_EQ(notion_safe_identifier(std::string(160, 'x')), std::string(160, 'x'));
  EXPECT_FALSE(notion_safe_identifier(std::string(161, 'x')));
  EXPECT_FALSE(notion_safe_identifier("   "));
  EXPECT_FALSE(notion_safe_identifier("a/b"));
}

TEST(NotionBlockMatchTest, IdentityTrashAndParent) {
  // The wanted block id has dashes while the ids in the cases have none, so a match depends on
  // comparing normalised forms.
  constexpr std::string_view kBlock = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  const std::string parent = "0123456789abcdef0123456789abcdef";
  const auto block = [](std::string json) { return bj::parse(json); };
  // The first two rows match: ids compare without regard to dashes or case, and the parent may be
  // a page or a block. The others each spoil one condition: a block in the trash, an object that
  // is no block, another id, another parent or no parent. In the row with page_id 7, the correct
  // block_id beside it does not rescue the match.
  struct Case {
    std::string json;
    bool matches;
  } cases[] = {
      {R"({"object":"block","id":"AAAAAAAABBBBCCCCDDDDEEEEEEEEEEEE","parent":{"page_id":")" +
           std::string(kParent) + R"("}})",
       true},
      {R"({"object":"block","id":"aaaaaaaabbbbccccddddeeeeeeeeeeee","parent":{"block_id":")" +
           parent + R"("}})",
       true},
      {R"({"object":"block","id":"aaaaaaaabbbbccccddddeeeeeeeeeeee","in_trash":true,)"
       R"("parent":{"page_id":")" +
           parent + R"("}})",
       false},
      {R"({"object":"page","id":"aaaaaaaabbbbccccddddeeeeeeeeeeee","parent":{"page_id":")" +
           parent + R"("}})",
       false},
      {R"({"object":"block","id":"ffffffffbbbbccccddddeeeeeeeeeeee","parent":{"page_id":")" +
           parent + R"("}})",
       false},
      {R"({"object":"block","id":"aaaaaaaabbbbccccddddeeeeeeeeeeee","parent":{"page_id":"other"}})",
       false},
      {R"({"object":"block","id":"aaaaaaaabbbbccccddddeeeeeeeeeeee","parent":{"page_id":7,)"
       R"("block_id":")" +
           parent + R"("}})",
       false},
      {R"({"object":"block","id":"aaaaaaaabbbbccccddddeeeeeeeeeeee"})", false},
  };
  // The JSON text is printed on failure, as the rows have no names.
  for (const Case& c : cases) {
    EXPECT_EQ(catalog::notion_block_matches_append(block(c.json), parent, kBlock), c.matches)
        << c.json;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
