// The prompt writer answers a prompt once, refuses lines after a cancel and keeps lines of
// different threads whole; the credential table routes replies and fails waiters on close.
#include "runtime/nuvra_runtime/output_lines.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/nuvra_runtime/managed_credentials.h"
#include "utils/json_reader.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

// Each row sends one line through a fresh writer and sink, then looks at the cancellation state
// the writer left behind.
TEST(PromptLineWriter, OnlyAResultOrErrorWithTheSameIdAnswers) {
  struct Case {
    const char* request_id;  // JSON, or nullptr for none
    const char* line;
    bool answers;
  };
  // The rows differ from a true answer in one respect each: the kind of the id, a method, or no
  // result and no error. The row with an array id shows that ids are compared as whole JSON
  // values, and its null result still counts as a result.
  const Case cases[] = {
      {"7", R"({"jsonrpc":"2.0","id":7,"result":{}})", true},
      {"7", R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"m"}})", true},
      {"\"7\"", R"({"jsonrpc":"2.0","id":7,"result":{}})", false},
      {"7", R"({"jsonrpc":"2.0","id":"7","result":{}})", false},
      {"7.0", R"({"jsonrpc":"2.0","id":7,"result":{}})", false},
      {"7", R"({"jsonrpc":"2.0","id":7.0,"result":{}})", false},
      {"7", R"({"jsonrpc":"2.0","method":"session/update","params":{}})", false},
      {"7", R"({"jsonrpc":"2.0","id":7,"method":"x","result":{}})", false},
      {"7", R"({"jsonrpc":"2.0","id":7})", false},
      {"[1,{\"a\":2}]", R"({"id":[1,{"a":2}],"result":null})", true},
      {nullptr, R"({"jsonrpc":"2.0","id":null,"result":{}})", false},
  };
  for (const Case& c : cases) {
    MemoryLineSink sink;
    RunCancellation cancellation;
    std::optional<bj::value> id;
    // For the nullptr row the optional stays empty, which is not the same as an id of JSON null:
    // the line with "id":null must not match it.
    if (c.request_id) id = *json::parse(c.request_id);
    PromptLineWriter writer(sink, id, cancellation);
    // The write must succeed in every row; a line that is no answer is still sent.
    ASSERT_TRUE(writer.write_text(std::string(c.line) + "\n"));
    EXPECT_EQ(cancellation.is_answered(), c.answers) << c.line;
    // An answered prompt can no longer be cancelled.
    EXPECT_EQ(cancellation.cancel(), !c.answers);
  }
}

TEST(PromptLineWriter, LinesAfterACancelAreRefusedAndNotWritten) {
  MemoryLineSink sink;
  RunCancellation cancellation;
  PromptLineWriter writer(sink, bj::value(1), cancellation);
  // Goes out before the cancel, so the refusal below is due to the cancel and not to a writer that
  // never worked.
  ASSERT_TRUE(write_rpc_notification(writer, "session/update", bj::object()));
  EXPECT_TRUE(cancellation.cancel());
  const Status refused = write_rpc_result(writer, bj::value(1), bj::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Nuvra Runtime model request cancelled");
  // The one line is the notification; the refused result never reached the sink.
  EXPECT_EQ(sink.lines().size(), 1u);
  // The refused line had the right id and a result, yet it must not mark the prompt answered.
  EXPECT_FALSE(cancellation.is_answered());
}

TEST(PromptLineWriter, PartialWritesBecomeOneLine) {
  MemoryLineSink sink;
  RunCancellation cancellation;
  PromptLineWriter writer(sink, bj::value("r"), cancellation);
  // No newline yet, so the text only waits in the writer.
  ASSERT_TRUE(writer.write_text(R"({"id":"r",)"));
  EXPECT_TRUE(sink.lines().empty());
  // This call ends the first line and brings a second whole one. The answer is recognised although
  // its halves came apart, and the notification after it still goes out: being answered doesn't
  // stop later lines.
  ASSERT_TRUE(writer.write_text("\"result\":1}\n{\"method\":\"m\"}\n"));
  ASSERT_EQ(sink.lines().size(), 2u);
  EXPECT_EQ(sink.lines()[0], "{\"id\":\"r\",\"result\":1}\n");
  EXPECT_TRUE(cancellation.is_answered());
}

TEST(PlainWriter, ConcurrentWritersNeverMixLines) {
  MemoryLineSink sink;
  PlainWriter plain(sink);
  std::vector<std::thread> threads;
  // Threads 0, 2, 4 and 6 share the plain writer, the others use their own prompt writer, and all
  // end in one sink. That puts both the plain writer's lock and the sink's lock under load.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      RunCancellation cancellation;
      PromptLineWriter writer(sink, bj::value(t), cancellation);
      for (int i = 0; i < 200; ++i) {
        RpcOutput& out = t % 2 == 0 ? static_cast<RpcOutput&>(plain) : writer;
        // Each thread repeats its own letter, so thread 3 sends 100 times "d". A failed assertion
        // only leaves this thread's function; the line count below then comes up short.
        ASSERT_TRUE(write_rpc_notification(out, "n", bj::value(std::string(100, 'a' + t))));
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 200 lines each; none may be lost or joined to another.
  ASSERT_EQ(sink.lines().size(), 1600u);
  for (const std::string& line : sink.lines()) {
    auto value = json::parse(line);
    ASSERT_TRUE(value) << line;
    const std::string params(value->at("params").as_string());
    // Any letter of another thread inside the text would differ from the first one.
    EXPECT_EQ(params, std::string(100, params[0]));
  }
}

TEST(ManagedCredentials, RepliesAreRoutedAndCloseFailsWaiters) {
  // The request state is shared by the whole process, so the test clears it at both ends; the
  // close below would otherwise carry over into later tests.
  reset_managed_credential_requests_for_testing();
  MemoryLineSink sink;
  PlainWriter plain(sink);
  // The call blocks until a reply is routed, so it runs on its own thread while the test plays the
  // supervisor.
  auto waiter = std::async(std::launch::async, [&] {
    return resolve_managed_credential_via_supervisor(plain, "sess", "run");
  });
  while (sink.lines().empty()) std::this_thread::yield();
  const bj::value request = *json::parse(sink.lines()[0]);
  EXPECT_EQ(request.at("method"), "nuvra/managed-credential/resolve");
  EXPECT_EQ(request.at("params"),
            *json::parse(R"({"sessionId":"sess","runId":"run","providerId":"velkora"})"));
  // Replies must repeat the id that was sent, so it is read from the request and not written out
  // in the test.
  const std::string id(request.at("id").as_string());
  EXPECT_EQ(id.rfind("nuvra-private-credential:", 0), 0u);

  // Not credential replies: too short, another prefix, a number id.
  EXPECT_FALSE(
      route_managed_credential_reply(*json::parse(R"({"id":"nuvra-private-credential"})")));
  // False means the message was not taken as a credential reply and is left to the caller.
  EXPECT_FALSE(route_managed_credential_reply(*json::parse(R"({"id":7,"result":{}})")));
  // A reply that also has a method is consumed and ignored; an unknown id is dropped.
  EXPECT_TRUE(route_managed_credential_reply(
      *json::parse(R"({"id":")" + id + R"(","method":"x","result":{}})")));
  EXPECT_TRUE(route_managed_credential_reply(
      *json::parse(R"({"id":"nuvra-private-credential:999999","result":{}})")));
  // Both replies above were consumed, yet the waiter is still there: neither ended its wait.
  EXPECT_EQ(pending_managed_credential_requests(), 1u);
  EXPECT_TRUE(route_managed_credential_reply(
      *json::parse(R"({"id":")" + id + R"(","result":{"baseUrl":"https://gw","token":"t"}})")));
  auto credential = waiter.get();
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->base_url, "https://gw");
  EXPECT_EQ(credential->token, "t");

  auto failing = std::async(std::launch::async, [&] {
    return resolve_managed_credential_via_supervisor(plain, "sess", "run");
  });
  while (pending_managed_credential_requests() == 0) std::this_thread::yield();
  // Called only once the second request is pending, so it is a waiter already registered that has
  // to be failed.
  close_managed_credential_requests();
  auto closed = failing.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "cloud_managed_credential_unavailable");
  // Closed for good: no further request is sent.
  const std::size_t written = sink.lines().size();
  EXPECT_FALSE(resolve_managed_credential_via_supervisor(plain, "s", "r"));
  // The same line count shows that the call was refused before anything was sent.
  EXPECT_EQ(sink.lines().size(), written);
  reset_managed_credential_requests_for_testing();
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
