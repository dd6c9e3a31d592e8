// The phone link's request payloads: required members by name, optional ones absent or null,
// nested lists and records, unknown members ignored, and the key-less payloads.
#include "domain/nuvra_link/link_messages.h"

#include <functional>
#include <utility>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_writer.h"

namespace nuvra::domain::nuvra_link {
namespace {

namespace bj = boost::json;

template <class Request>
std::string refusal(const char* body) {
  auto read = read_mobile_payload<Request>(bj::parse(body));
  return read ? std::string("<read>") : read.error().text();
}

TEST(PhoneLinkRecordsTest, IntentRequests) {
  auto minimal =
      read_mobile_payload<MobileChatIntentRequest>(bj::parse(R"({"text":"hi","x":1})"));
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->text, "hi");
  EXPECT_TRUE(minimal->attachments.empty());
  EXPECT_TRUE(minimal->client_context.is_null());
  EXPECT_FALSE(minimal->thread_id || minimal->runtime_adapter || minimal->assistant);

  auto full = read_mobile_payload<MobileChatIntentRequest>(bj::parse(R"({
      "threadId": null, "text": "t", "clientContext": {"app": "ios"},
      "attachments": [{"id": "a", "kind": "file", "title": "T", "subtitle": "S"}],
      "runtimeAdapter": {"sourceId": "codex"}, "assistant": {"roleId": "r1"}})"));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_FALSE(full->thread_id);
  ASSERT_EQ(full->attachments.size(), 1u);
  EXPECT_EQ(full->attachments[0].subtitle, "S");
  EXPECT_EQ(full->client_context, (bj::object{{"app", "ios"}}));
  EXPECT_EQ(full->runtime_adapter->source_id, "codex");
  EXPECT_EQ(full->assistant->role_id, "r1");

  struct Case {
    const char* body;
    const char* named;  // the missing member, or the type that was expected
  } refused[] = {
      {R"({"threadId":"t"})", "text"},
      {R"({"text":"t","attachments":{}})", "expected a sequence"},
      {R"({"text":"t","attachments":[{"id":"a","kind":"k","title":"T"}]})", "subtitle"},
      {R"({"text":7})", "expected a string"},
  };
  for (const Case& c : refused) {
    const std::string text = refusal<MobileChatIntentRequest>(c.body);
    EXPECT_NE(text, "<read>") << c.body;
    EXPECT_NE(text.find(c.named), std::string::npos) << c.body << ": " << text;
  }
}

// The array forms: only the text is needed after the thread's place, the rest defaults.
TEST(PhoneLinkRecordsTest, ArrayFormsOfTheRequests) {
  const std::pair<const char*, const char*> intents[] = {
      {R"([null,"hi"])", "<read>"},
      {R"(["t1","hi",[],{"a":1},"run",null,null])", "<read>"},
      {R"(["hi"])", "invalid length 1, expected struct MobileChatIntentRequest with 7 elements"},
      {R"([null,"hi",[],null,null,null,null,0])",
       "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& [body, outcome] : intents) {
    EXPECT_EQ(refusal<MobileChatIntentRequest>(body), outcome) << body;
  }
  auto two = read_mobile_payload<MobileChatIntentRequest>(bj::parse(R"(["t1","hi"])"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->thread_id, "t1");
  EXPECT_TRUE(two->attachments.empty() && two->client_context.is_null());
  EXPECT_FALSE(two->requested_execution || two->runtime_adapter || two->assistant);
  const std::pair<const char*, const char*> decisions[] = {
      {R"(["a","approve"])", "<read>"},
      {R"(["a","approve","fine"])", "<read>"},
      {R"(["a"])", "invalid length 1, expected struct MobileApprovalDecisionRequest with 4 elements"},
  };
  for (const auto& [body, outcome] : decisions) {
    EXPECT_EQ(refusal<MobileApprovalDecisionRequest>(body), outcome) << body;
  }
}

TEST(PhoneLinkRecordsTest, SmallerRequests) {
  EXPECT_NE(refusal<MobileChatStopRequest>(R"({"sessionId":"s","turnId":"t"})").find("runId"),
            std::string::npos);
  EXPECT_EQ(refusal<MobileChatStopRequest>(R"({"sessionId":"s","turnId":"t","runId":"r"})"),
            "<read>");
  EXPECT_NE(refusal<MobileApprovalDecisionRequest>(R"({"approvalId":"a"})").find("decision"),
            std::string::npos);
  EXPECT_NE(refusal<MobileChatThreadListRequest>(R"({"limit":-1})").find("expected u32"),
            std::string::npos);
  auto no_limit = read_mobile_payload<MobileChatThreadListRequest>(bj::parse("{}"));
  ASSERT_TRUE(no_limit);
  EXPECT_FALSE(no_limit->limit);
  auto live = read_mobile_payload<MobileChatLiveThreadRequest>(
      bj::parse(R"({"beforeCursor":"c1","unknown":[1]})"));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->before_cursor, "c1");
  EXPECT_EQ(refusal<MobileChatEventsRequest>(R"({"afterCursor":"c"})"), "<read>");
  EXPECT_EQ(refusal<MobileApprovalInboxRequest>(R"({"anything":true})"), "<read>");
  // A key-less payload is any object or an empty array, nothing else.
  EXPECT_EQ(refusal<MobileChatRuntimeAdaptersRequest>("[]"), "<read>");
  EXPECT_NE(refusal<MobileChatRuntimeAdaptersRequest>("[1]"), "<read>");
  EXPECT_NE(refusal<MobileChatRuntimeAdaptersRequest>("null"), "<read>");
}

TEST(PhoneLinkRecordsTest, RuntimeAdapterSelectionReading) {
  auto read = from_json_text<MobileRuntimeAdapterSelection>(
      R"( {"runtimeBackend":"local","extra":1,"sourceId":"s"} )");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->source_id, "s");
  EXPECT_EQ(read->runtime_backend, "local");
  EXPECT_FALSE(read->adapter_type);
  EXPECT_TRUE(from_json_text<MobileRuntimeAdapterSelection>("{}"));
  EXPECT_FALSE(from_json_text<MobileRuntimeAdapterSelection>(R"({"adapterType":3})"));
  EXPECT_FALSE(from_json_text<MobileRuntimeAdapterSelection>("[]"));
}

// The companion's answer pieces: their own writer keeps the declared order and writes absent
// values as null; inside an answer (a free value) the keys come out sorted.
TEST(PhoneLinkRecordsTest, AnswerPiecesWriteEveryKeyInBothOrders) {
  struct Case {
    std::function<std::pair<std::string, std::string>()> write;  // declared, sorted
    std::string declared, sorted;
  };
  const auto both = [](const auto& record) {
    return [record] {
      return std::pair{to_json_text(record), json::write(to_json_value(record))};
    };
  };
  const MobileChatStopRequest identity{"s", "t", "r"};
  const std::vector<Case> cases = {
      {both(MobileApprovalSourceRef{"th", std::nullopt, "d"}),
       R"({"threadId":"th","runId":null,"desktopId":"d"})",
       R"({"desktopId":"d","runId":null,"threadId":"th"})"},
      {both(MobileChatThreadPagination{"b", std::nullopt, true, false}),
       R"({"beforeCursor":"b","afterCursor":null,"hasMoreBefore":true,"hasMoreAfter":false})",
       R"({"afterCursor":null,"beforeCursor":"b","hasMoreAfter":false,"hasMoreBefore":true})"},
      {both(MobileChatStreamCursor{"th", 4294967295u, std::nullopt}),
       R"({"threadId":"th","lastSequence":4294967295,"snapshotVersion":null})",
       R"({"lastSequence":4294967295,"snapshotVersion":null,"threadId":"th"})"},
      {both(MobileChatEmptyState{"empty", "T", "S", "New chat", std::nullopt}),
       R"({"kind":"empty","title":"T","subtitle":"S","primaryActionLabel":"New chat",)"
       R"("secondaryActionLabel":null})",
       R"({"kind":"empty","primaryActionLabel":"New chat","secondaryActionLabel":null,)"
       R"("subtitle":"S","title":"T"})"},
      {both(MobileChatCurrentRun{"r", identity, "T", "S", "running", "a", "b"}),
       R"({"id":"r","identity":{"sessionId":"s","turnId":"t","runId":"r"},"title":"T",)"
       R"("subtitle":"S","status":"running","startedAt":"a","lastEventAt":"b"})",
       R"({"id":"r","identity":{"runId":"r","sessionId":"s","turnId":"t"},"lastEventAt":"b",)"
       R"("startedAt":"a","status":"running","subtitle":"S","title":"T"})"},
      {both(MobileRuntimeAdapterSelection{}),
       R"({"sourceId":null,"adapterType":null,"runtimeFamily":null,"runtimeBackend":null})",
       R"({"adapterType":null,"runtimeBackend":null,"runtimeFamily":null,"sourceId":null})"},
  };
  for (const Case& c : cases) {
    const auto [declared, sorted] = c.write();
    EXPECT_EQ(declared, c.declared);
    EXPECT_EQ(sorted, c.sorted);
  }
}

TEST(PhoneLinkRecordsTest, DesktopIdentityReadsBothForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"desktopId":"d","desktopName":"N","x":1})", R"({"desktopId":"d","desktopName":"N"})"},
      {R"(["d","N"])", R"({"desktopId":"d","desktopName":"N"})"},
      {R"({"desktopId":"d"})", "missing field `desktopName` at line 1 column 17"},
      {R"(["d"])", "invalid length 1, expected struct DesktopIdentity with 2 elements at line 1 "
                   "column 5"},
  };
  for (const Case& c : cases) {
    auto read = from_json_text<DesktopIdentity>(c.in);
    EXPECT_EQ(read ? to_json_text(*read) : read.error().text(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
