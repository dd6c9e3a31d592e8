// The phone link's request bodies: required members by name, optional ones absent or null,
// nested lists and records, and unknown members ignored.
#include "domain/chat_store/phone_link_records.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;

// Turns either outcome into one string to compare: "<read>" when the body was accepted, otherwise
// the error's text. The body must be well-formed JSON, because bj::parse throws on a syntax error
// instead of reaching the reader.
template <class Request>
std::string refusal(const char* body) {
  auto read = read_phone_link_request<Request>(bj::parse(body));
  return read ? std::string("<read>") : read.error().text();
}

TEST(PhoneLinkRecordsTest, IntentRequests) {
  auto minimal =
      read_phone_link_request<MobileChatIntentRequest>(bj::parse(R"({"text":"hi","x":1})"));
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->text, "hi");
  EXPECT_TRUE(minimal->attachments.empty());
  // client_context is a plain JSON value, so an absent member shows up as JSON null and not as an
  // empty optional.
  EXPECT_TRUE(minimal->client_context.is_null());
  EXPECT_FALSE(minimal->thread_id || minimal->runtime_adapter || minimal->assistant);

  // The explicit null for threadId must read the same as leaving the member out.
  auto full = read_phone_link_request<MobileChatIntentRequest>(bj::parse(R"({
      "threadId": null, "text": "t", "clientContext": {"app": "ios"},
      "attachments": [{"id": "a", "kind": "file", "title": "T", "subtitle": "S"}],
      "runtimeAdapter": {"sourceId": "codex"}, "assistant": {"roleId": "r1"}})"));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_FALSE(full->thread_id);
  // Asserted, not just expected, because the next check indexes element 0.
  ASSERT_EQ(full->attachments.size(), 1u);
  EXPECT_EQ(full->attachments[0].subtitle, "S");
  EXPECT_EQ(full->client_context, (bj::object{{"app", "ios"}}));
  EXPECT_EQ(full->runtime_adapter->source_id, "codex");
  EXPECT_EQ(full->assistant->role_id, "r1");

  // Each `named` text is searched for inside the error. The third body lacks a member of an
  // attachment, so the name of a nested member has to reach the outer error's text.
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

TEST(PhoneLinkRecordsTest, SmallerRequests) {
  EXPECT_NE(refusal<MobileChatStopRequest>(R"({"sessionId":"s","turnId":"t"})").find("runId"),
            std::string::npos);
  EXPECT_EQ(refusal<MobileChatStopRequest>(R"({"sessionId":"s","turnId":"t","runId":"r"})"),
            "<read>");
  EXPECT_NE(refusal<MobileApprovalDecisionRequest>(R"({"approvalId":"a"})").find("decision"),
            std::string::npos);
  // -1 is valid JSON but lies outside the unsigned range, so it must be refused and not wrap to
  // 4294967295.
  EXPECT_NE(refusal<MobileChatThreadListRequest>(R"({"limit":-1})").find("expected u32"),
            std::string::npos);
  // An empty object is a complete request here, and the limit stays unset.
  auto no_limit = read_phone_link_request<MobileChatThreadListRequest>(bj::parse("{}"));
  ASSERT_TRUE(no_limit);
  EXPECT_FALSE(no_limit->limit);
  auto live = read_phone_link_request<MobileChatLiveThreadRequest>(
      bj::parse(R"({"beforeCursor":"c1","unknown":[1]})"));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->before_cursor, "c1");
  EXPECT_EQ(refusal<MobileChatEventsRequest>(R"({"afterCursor":"c"})"), "<read>");
  EXPECT_EQ(refusal<MobileApprovalInboxRequest>(R"({"anything":true})"), "<read>");
  // The top level must be an object. Only the refusal is checked, not its wording.
  EXPECT_NE(refusal<MobileChatRuntimeAdaptersRequest>("[]"), "<read>");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
