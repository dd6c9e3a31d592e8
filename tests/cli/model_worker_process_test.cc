// `nuvra runtime serve --mode model` against the fake model server: streamed turns, failures,
// refusals without a request, cancellation that closes the exchange, and the passthrough.
#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include <chrono>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>

#include "child_process.h"
#include "domain/chat_store/records.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/stream_ledger.h"
#include "domain/chat_store/threads.h"
#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace {

// A cancel must end the exchange without waiting out a connect or read time-out (seconds);
// the bound leaves room for a loaded machine, the figures are in the benchmarks.
constexpr auto kPromptly = std::chrono::seconds(2);

namespace bj = boost::json;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;
using nuvra_cli_test::Child;
using Clock = std::chrono::steady_clock;

// A line that is not JSON marks the test as failed and comes back as null, so a caller that goes
// on to treat it as an object gets an exception instead of a misleading value.
bj::value parse_line(const std::string& text) {
  auto value = nuvra::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : bj::value();
}

// The arguments are pasted into the JSON without escaping: id is JSON source (a bare number here),
// and text must not hold quotes or backslashes. The run id is derived from the session, so "s1"
// gives "run-s1". extra_meta lands inside _meta, right after the envelope, and so has to begin
// with a comma when it is not empty.
std::string prompt_line(std::string_view id, std::string_view session, std::string_view text,
                        std::string_view extra_meta = "") {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) +
         R"(,"method":"session/prompt","params":{"sessionId":")" + std::string(session) +
         R"(","prompt":[{"type":"text","text":")" + std::string(text) +
         R"("}],"_meta":{"nuvraRunEnvelope":{"run":{"runId":"run-)" + std::string(session) +
         R"("}})" + std::string(extra_meta) + "}}}\n";
}

// The worker runs as a child process whose model route points at a fake server in this process. A
// test writes JSON-RPC lines to the child, reads its answers, and then asks the server what was
// really requested.
class ModelWorkerTest : public nuvra::testing::TestEnvironment {
 protected:
  // The extra values are applied last, so a test can replace a default such as the base URL or the
  // key by naming the same variable.
  nuvra_cli_test::Env env(std::map<std::string, std::string> extra = {}) const {
    nuvra_cli_test::Env e;
    e.set = {{"NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server_.base_url()},
             {"NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "test-key"},
             {"NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-model"},
             {"NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID", "fake"}};
    for (auto& [k, v] : extra) e.set[k] = v;
    // Keys and proxies from the machine running the tests are removed, since they could supply a
    // credential or lead the requests past the fake server.
    e.unset = {"OPENAI_API_KEY", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    return e;
  }

  // The answer to initialize is read here, so it never turns up among the lines a test collects
  // for its prompt. Tests that build their Child directly leave this handshake out.
  std::unique_ptr<Child> start(std::map<std::string, std::string> extra = {}) {
    auto child =
        std::make_unique<Child>(std::vector<std::string>{"runtime", "serve", "--protocol", "acp",
                                                         "--stdio", "--mode", "model"},
                                env(std::move(extra)));
    EXPECT_TRUE(child->write(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
                             "\n"));
    auto init = child->read_line();
    EXPECT_TRUE(init && init->find("protocolVersion") != std::string::npos);
    return child;
  }

  // Lines up to and including the answer to `id` (a result or an error).
  std::vector<bj::value> until_answer(
      Child& child, const bj::value& id,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<bj::value> lines;
    // One deadline covers the whole wait. Each read gets only the time that is left, so a child
    // that keeps sending notices cannot stretch it.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto line = child.read_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      // At a time-out or the end of output the lines so far are returned without the answer, so
      // callers have to check what the last line is.
      if (!line) break;
      lines.push_back(parse_line(*line));
      const bj::object& o = lines.back().as_object();
      // A line with a method is a notice or a request from the child. Its requests carry an id of
      // their own, as the permission request does, and that id must not be mistaken for an answer.
      if (o.contains("method")) continue;
      // Answers to other ids stay in the list as well; cancel_order needs that to find the
      // prompt's answer in front of the cancel's.
      if (o.if_contains("id") != nullptr && o.at("id") == id) break;
    }
    return lines;
  }

  static std::vector<std::string> texts(const std::vector<bj::value>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      const auto* update = l.as_object().if_contains("params");
      // Other notices, such as provider phases, have params but no update, so they have to be
      // skipped before the update is read.
      if (update == nullptr || l.at("method") != "session/update") continue;
      const auto& u = update->at("update");
      if (u.at("sessionUpdate") == "agent_message_chunk") {
        out.emplace_back(u.at("content").at("text").as_string());
      }
    }
    return out;
  }

  // The cancel's notices and the two answers, in the order they were written.
  static std::vector<std::string> cancel_order(const std::vector<bj::value>& lines,
                                               std::int64_t prompt_id) {
    std::vector<std::string> order;
    for (const auto& l : lines) {
      if (l.as_object().contains("method")) {
        if (l.at("method") != "session/update") continue;
        const auto& u = l.at("params").at("update");
        // "x" is the delta the mid-body case streams before the cancel. Leaving it out gives one
        // expected order for a cancel before and during the body.
        if (u.at("sessionUpdate") == "agent_message_chunk" && u.at("content").at("text") != "x") {
          order.emplace_back(u.at("content").at("text").as_string());
        }
      } else if (l.at("id") == prompt_id) {
        // Each answer that is not the prompt's is taken for the cancel's, so this fits only tests
        // with these two requests open. The tag in front keeps the two apart once they are plain
        // text.
        order.push_back("result:" + nuvra::json::write(l.at("result")));
      } else {
        order.push_back("cancel:" + nuvra::json::write(l.at("result")));
      }
    }
    return order;
  }
  // The prompt is settled before the cancel is confirmed, and the cancel's own answer comes last.
  // Waiting for that answer is therefore enough to have collected the other three.
  inline static const std::vector<std::string> kCancelledInOrder = {
      "cancel_requested", R"(result:{"stopReason":"cancelled"})", "cancel_confirmed",
      R"(cancel:{"cancelled":true})"};

  FakeModelServer server_;
};

// The reply is held open after its second piece, so the deltas can arrive only if the worker
// passes them on as they come. A worker that gathers the whole answer first would leave the read
// below without a line.
TEST_F(ModelWorkerTest, StreamingTurnRelaysDeltasBeforeTheStreamEnds) {
  FakeModelReply reply;
  reply.headers = {{"x-request-id", "req-42"}};
  reply.pieces = {FakeModelServer::chat_delta("Hel"), FakeModelServer::chat_delta("lo"),
                  FakeModelServer::chat_finish("stop"), FakeModelServer::sse_done()};
  // The count is in pieces: "Hel" and "lo" go out, while the finish and the end marker wait for
  // release().
  reply.wait_for_release_after = 2;
  server_.push(reply);
  auto child = start();
  child->write(prompt_line("1", "s1", "hi"));

  // Both deltas reach the desktop while the provider still holds the rest of the stream.
  std::vector<std::string> seen;
  std::vector<std::string> phases;
  while (seen.size() < 2) {
    auto line = child->read_line();
    ASSERT_TRUE(line) << "no delta before the stream ended";
    const bj::value v = parse_line(*line);
    // An answer to the prompt has no method, so one that arrives while the stream is still held
    // fails here.
    ASSERT_TRUE(v.as_object().contains("method")) << *line;
    if (v.at("method") == "nuvra/providerPhase") {
      phases.emplace_back(v.at("params").at("phase").as_string());
    } else {
      seen.emplace_back(v.at("params").at("update").at("content").at("text").as_string());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Hel", "lo"}));
  // Two deltas have arrived by now but the first-event phase is listed once: it marks the start of
  // the stream and is not repeated for each event.
  EXPECT_EQ(phases,
            (std::vector<std::string>{"http_client_reused", "request_dispatched",
                                      "response_headers_received", "first_sse_event_received"}));
  server_.release();
  const auto lines = until_answer(*child, bj::value(1));
  ASSERT_FALSE(lines.empty());
  // The whole result is compared, so an added or missing field fails too. The text is the two
  // deltas joined, and providerRequestId is the x-request-id header of the reply.
  EXPECT_EQ(
      lines.back().at("result"),
      parse_line(
          R"({"stopReason":"end_turn","output":{"text":"Hello","provider":{)"
          R"("providerId":"fake","model":"fake-model","reasoningMode":"auto"},)"
          R"("providerFailover":{"schemaVersion":1,"attempts":[{"model":"fake-model",)"
          R"("protocol":"openai_chat_completions","providerId":"fake",)"
          R"("reasoningMode":"auto","remoteContentCreated":false,"status":"completed"}],)"
          R"("requested":{"model":"fake-model","providerId":"fake","reasoningMode":"auto"}}},)"
          R"("toolCalls":0,"usage":{"inputTokens":3,"outputTokens":2,"totalTokens":5,)"
          R"("providerRequestId":"req-42"}})"));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer test-key");
  EXPECT_EQ(requests[0].header("accept"), "text/event-stream");
  const bj::value body = parse_line(requests[0].body);
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_EQ(body.at("stream_options"), parse_line(R"({"include_usage":true})"));
  // The user's text is the second message, so the worker puts another one in front of it.
  EXPECT_EQ(body.at("messages").at(1), parse_line(R"({"role":"user","content":"hi"})"));
}

// The arguments arrive in two halves, {"q": and "cats"}, and neither is valid JSON alone.
// Announcing the call on the first chunk would show a broken input, so the notice must wait until
// the joined text parses.
TEST_F(ModelWorkerTest, StreamToolCallSplitAcrossChunksIsAnnouncedOnceAfterValidation) {
  FakeModelReply reply;
  // The second chunk carries neither id nor name, only index 0, which is what ties its half of the
  // arguments to the first one.
  reply.pieces = {
      FakeModelServer::sse(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call-1",)"
          R"("function":{"name":"nuvra_tool__web_search","arguments":"{\"q\":"}}]}}]})"),
      FakeModelServer::sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,)"
                           R"("function":{"arguments":"\"cats\"}"}}]}}]})"),
      FakeModelServer::chat_finish("tool_calls"), FakeModelServer::sse_done()};
  server_.push(reply);
  auto child = start();
  child->write(prompt_line("2", "s1", "search"));
  const auto lines = until_answer(*child, bj::value(2));
  int announced = 0;
  for (const auto& l : lines) {
    if (l.as_object().contains("method") && l.at("method") == "session/update" &&
        l.at("params").at("update").at("sessionUpdate") == "tool_call") {
      ++announced;
      // The projected name nuvra_tool__web_search is turned back into web.search for the desktop,
      // and the input is given as an object instead of the streamed text.
      EXPECT_EQ(
          l.at("params").at("update"),
          parse_line(R"({"sessionUpdate":"tool_call","toolCallId":"call-1",)"
                     R"("title":"Nuvra projected tool","name":"web.search","kind":"web.search",)"
                     R"("status":"running","rawInput":{"q":"cats"}})"));
    }
  }
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(lines.back().at("result").at("toolCalls"), 1);
}

// A tool-call delta of the wrong shape ends the turn as a response validation failure before
// any tool is announced; a well-formed one at a higher index is announced.
TEST_F(ModelWorkerTest, MalformedToolDeltasEndTheTurn) {
  struct Case {
    std::string delta;  // the chunk's "tool_calls" value
    bool announced;
  };
  // The id has a blank on each side, while the notice is expected to say "call-9": the worker
  // trims it before use.
  const std::string call = R"("id":" call-9 ","function":{"name":"nuvra_tool__web_search",)"
                           R"("arguments":"{\"q\":\"x\"}"})";
  // Index 2 without a 0 or 1 before it is accepted, so gaps do no harm. The refused rows have an
  // index written as 1.0, a negative index, a function that is a string, and a bare object where a
  // list belongs.
  const std::vector<Case> cases = {
      {"[{\"index\":2," + call + "}]", true},
      {"[{\"index\":1.0," + call + "}]", false},
      {"[{\"index\":-1," + call + "}]", false},
      {R"([{"index":0,"id":"call-9","function":"nuvra_tool__web_search"}])", false},
      {"{\"index\":0," + call + "}", false},
  };
  // One child serves all the cases, so a turn that ends in a failure must leave the worker fit for
  // the next. Ids and sessions start at 11 and s11, and none is used twice.
  auto child = start();
  int id = 10;
  for (const Case& c : cases) {
    FakeModelReply reply;
    // The rest of the stream is well formed, so a failure can come only from the delta of the
    // case.
    reply.pieces = {
        FakeModelServer::sse(R"({"choices":[{"delta":{"tool_calls":)" + c.delta + "}}]}"),
        FakeModelServer::chat_finish("tool_calls"), FakeModelServer::sse_done()};
    server_.push(reply);
    ++id;
    child->write(prompt_line(std::to_string(id), "s" + std::to_string(id), "search"));
    const auto lines = until_answer(*child, bj::value(id));
    ASSERT_FALSE(lines.empty()) << c.delta;
    bool announced = false;
    for (const auto& l : lines) {
      if (l.as_object().contains("method") && l.at("method") == "session/update" &&
          l.at("params").at("update").at("sessionUpdate") == "tool_call") {
        announced = true;
        EXPECT_EQ(l.at("params").at("update").at("toolCallId"), "call-9") << c.delta;
      }
    }
    EXPECT_EQ(announced, c.announced) << c.delta;
    if (c.announced) {
      EXPECT_EQ(lines.back().at("result").at("toolCalls"), 1) << c.delta;
      continue;
    }
    ASSERT_TRUE(lines.back().as_object().contains("error")) << c.delta;
    const std::string message(lines.back().at("error").at("message").as_string());
    // The details are JSON embedded in the message text, so single fields are searched for and the
    // order of the others stays free.
    for (std::string_view part : {R"("errorKind":"incomplete_response")",
                                  R"("failureStage":"response_validation")",
                                  R"("lastEvent":"tool_delta")"}) {
      EXPECT_NE(message.find(part), std::string::npos) << message;
    }
  }
}

// A finish reason alone does not complete a stream: without the closing marker the text could have
// been cut off, so the turn must end in an error.
TEST_F(ModelWorkerTest, StreamWithoutEndMarkerFailsTheContract) {
  FakeModelReply reply;
  reply.pieces = {FakeModelServer::chat_delta("partial"), FakeModelServer::chat_finish("stop")};
  server_.push(reply);
  auto child = start();
  child->write(prompt_line("3", "s1", "hi"));
  const auto lines = until_answer(*child, bj::value(3));
  // Text that was already streamed stays with the desktop, even though the turn then fails.
  EXPECT_EQ(texts(lines), std::vector<std::string>{"partial"});
  const std::string message(lines.back().at("error").at("message").as_string());
  EXPECT_EQ(lines.back().at("error").at("code"), -32011);
  EXPECT_TRUE(message.starts_with(
      "nuvra_model_failure:response_validation:incomplete_response|providerHttpFailure="))
      << message;
  EXPECT_NE(message.find(R"("completionSeen":false)"), std::string::npos) << message;
}

// The connection is reset after one delta. The message names two layers, the reading of the stream
// in front and the transport failure that caused it behind, and it is compared whole.
TEST_F(ModelWorkerTest, ProviderResetMidBodyIsAStreamReadFailure) {
  FakeModelReply reply;
  reply.pieces = {FakeModelServer::chat_delta("a")};
  reply.reset = true;
  server_.push(reply);
  auto child = start();
  child->write(prompt_line("4", "s1", "hi"));
  const auto lines = until_answer(*child, bj::value(4));
  // The body's own failure is the transport's structured one, never the client's wording.
  EXPECT_EQ(std::string(lines.back().at("error").at("message").as_string()),
            "nuvra_model_failure:stream_read:stream_read_failed|Read streaming text model event "
            "failed: nuvra_model_failure:stream_read:transport_failed|Nuvra Runtime text model "
            "transport failed");
}

TEST_F(ModelWorkerTest, HttpFailuresAnswerWithTheRouteSummaryOrTheFailure) {
  struct Case {
    int status;
    std::string expected_start;
    bool cools_down;
  };
  // Only 429 puts the route on cooldown. After 503 or 409 it stays open, so the second prompt goes
  // out as a new request.
  const std::vector<Case> cases = {
      {429, "Nuvra Runtime text model provider unavailable.", true},
      {503, "Nuvra Runtime text model provider unavailable.", false},
      {409, "Nuvra Runtime text model provider unavailable.", false},
  };
  for (const auto& c : cases) {
    // Each case has its own server and child, so the cooldown after 429 and the request counts do
    // not carry over into the next one.
    FakeModelServer server;
    FakeModelReply reply;
    reply.status = c.status;
    reply.content_type = "application/json";
    reply.headers = {{"x-request-id", "req-err"}};
    // The provider's own text includes something that looks like a key. The status and the request
    // id may reach the caller, but that text must not.
    reply.pieces = {R"({"error":{"code":"rate_limit_exceeded","message":"slow down sk-secret"}})"};
    server.push(reply);
    auto e = env({{"NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server.base_url()}});
    Child child({"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "model"}, e);
    child.write(prompt_line("5", "s1", "hi"));
    auto lines = until_answer(child, bj::value(5));
    ASSERT_FALSE(lines.empty());
    const std::string message(lines.back().at("error").at("message").as_string());
    EXPECT_TRUE(message.starts_with(c.expected_start)) << c.status << ": " << message;
    // The summary counts routes that were tried and routes passed over because of a cooldown. The
    // first prompt tries its single route, which gives 1 and 0.
    EXPECT_NE(message.find("attempted=1, skippedCooldown=0"), std::string::npos) << message;
    EXPECT_NE(message.find(R"("httpStatus":)" + std::to_string(c.status)), std::string::npos);
    EXPECT_NE(message.find(R"("providerRequestId":"req-err")"), std::string::npos) << message;
    EXPECT_EQ(message.find("sk-secret"), std::string::npos) << message;
    // A second prompt: a cooled-down route is skipped without a request.
    child.write(prompt_line("6", "s1", "again"));
    lines = until_answer(child, bj::value(6));
    const std::string second(lines.back().at("error").at("message").as_string());
    if (c.cools_down) {
      // The counts are now reversed, 0 tried and 1 skipped, and the server still has only the
      // request from the first prompt.
      EXPECT_NE(second.find("attempted=0, skippedCooldown=1"), std::string::npos) << second;
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      EXPECT_EQ(server.requests().size(), 2u) << c.status;
    }
  }
}

// A local provider's endpoint (a provider of kind "local" at an address on this computer or
// the network) is reached straight, past the proxy the environment names; any other route to
// the same address, or the local provider at a public address, goes through the proxy. The
// ".local" name resolves nowhere here, so a direct attempt fails at once and only the proxy
// could have answered.
TEST_F(ModelWorkerTest, ALocalProvidersEndpointIsReachedPastTheProxy) {
  // The second row shows that the host is matched without regard to case and that a base URL
  // without /v1 is treated alike. The last two each break one half of the rule: another provider
  // at the local address, and the local provider at a public one.
  const struct {
    const char* provider;
    const char* base_url;
    bool through_proxy;
  } cases[] = {
      {"ollama", "http://ollama-box.local:11434/v1", false},
      {"ollama", "http://OLLAMA-BOX.local:11434/", false},
      {"lan-models", "http://ollama-box.local:11434/v1", true},
      {"ollama", "http://models.example.com/v1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.base_url);
    // The fake model server plays the proxy here. An answer of "via proxy" can come only from it,
    // whatever host the base URL names.
    FakeModelServer proxy;
    FakeModelReply reply;
    reply.pieces = {FakeModelServer::chat_delta("via proxy"), FakeModelServer::chat_finish("stop"),
                    FakeModelServer::sse_done()};
    proxy.push(reply);
    auto e = env({{"NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", c.base_url},
                  {"NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID", c.provider},
                  {"http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())}});
    // A no-proxy list from the machine running the tests could keep requests away from the proxy
    // and spoil the rows that expect to go through it.
    e.unset.insert(e.unset.end(), {"NO_PROXY", "no_proxy"});
    Child child({"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "model"}, e);
    child.write(prompt_line("7", "s1", "hi"));
    const auto lines = until_answer(child, bj::value(7));
    ASSERT_FALSE(lines.empty());
    const bj::object& answer = lines.back().as_object();
    const auto requests = proxy.requests();
    if (c.through_proxy) {
      ASSERT_TRUE(answer.contains("result")) << nuvra::json::write(answer);
      EXPECT_EQ(answer.at("result").at("output").at("text"), "via proxy");
      ASSERT_EQ(requests.size(), 1u);
      // A client that talks to an HTTP proxy puts the full URL in the request line, so the target
      // begins with the base URL and not with a slash.
      EXPECT_EQ(requests[0].target, std::string(c.base_url) + "/chat/completions");
    } else {
      EXPECT_TRUE(answer.contains("error")) << nuvra::json::write(answer);
      // The streamed text is evaluated only when the check fails, and then there is at least one
      // request, so reading the first one is in bounds.
      EXPECT_TRUE(requests.empty()) << requests[0].target;
    }
  }
}

TEST_F(ModelWorkerTest, RefusalsSendNoRequest) {
  {
    // A key that is only a blank counts as no key, so the route drops out before the prompt can
    // use it.
    auto child = start({{"NUVRA_RUNTIME_TEXT_MODEL_API_KEY", " "}});
    child->write(prompt_line("7", "s1", "hi"));
    const auto lines = until_answer(*child, bj::value(7));
    // A route without a key is left out, and no other source gives one.
    EXPECT_EQ(lines.back().at("error"),
              parse_line(R"({"code":-32011,"message":"Nuvra Runtime model admission could not be )"
                         R"(loaded. errorKinds=route_unavailable"})"));
  }
  {
    // A managed step without a signed-in owner is refused before any request.
    auto child = start();
    // This prompt is written out in full because the owner field belongs inside the envelope,
    // while prompt_line can add fields only next to it.
    child->write(R"({"jsonrpc":"2.0","id":8,"method":"session/prompt","params":{"sessionId":)"
                 R"("s1","prompt":[{"type":"text","text":"hi"}],"_meta":{"nuvraRunEnvelope":)"
                 R"({"run":{"runId":"r"},"_nuvraExpectedManagedOwner":"acct"}}}})"
                 "\n");
    const auto lines = until_answer(*child, bj::value(8));
    // The code differs from the -32011 above, so a caller can tell a refused owner from a route
    // that is not available.
    EXPECT_EQ(lines.back().at("error").at("code"), -32015);
  }
  // Both prompts have been answered by now, so an empty list covers the two refusals together.
  EXPECT_TRUE(server_.requests().empty());
}

// The prompt asks for a limited JSON output, which makes the worker request one whole answer. The
// fake reply is therefore plain JSON and not an event stream.
TEST_F(ModelWorkerTest, OutputLimitTurnsStreamingOffAndAsksPermissionFirst) {
  FakeModelReply reply;
  reply.content_type = "application/json";
  reply.pieces = {R"({"choices":[{"message":{"content":"whole answer"},"finish_reason":"stop"}]})"};
  server_.push(reply);
  // The setting is given in capitals, so it has to be accepted in that form.
  auto child = start({{"NUVRA_RUNTIME_TEXT_MODEL_PERMISSION", "ALWAYS"}});
  child->write(prompt_line("9", "s1", "hi",
                           R"(,"adapterEnvironment":{"roleMeetingChildOutput":{"responseFormat":)"
                           R"("json_object","maxOutputTokens":256}})"));
  const auto lines = until_answer(*child, bj::value(9));
  // At least two lines are needed for the checks below: the permission request comes first and the
  // answer last.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().at("id"), 9201);
  // The test never answers this request and still expects the turn's result, so the worker must go
  // on without a reply here.
  EXPECT_EQ(lines.front().at("method"), "session/request_permission");
  // Even without streaming the text is sent as a message chunk, so the desktop reads both kinds of
  // answer the same way.
  EXPECT_EQ(texts(lines), std::vector<std::string>{"whole answer"});
  // The reply holds no usage, and that is reported as null; a 0 would claim that no tokens were
  // used.
  EXPECT_EQ(lines.back().at("result").at("usage").at("inputTokens"), nullptr);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(parse_line(server_.requests()[0].body).at("stream"), false);
}

// This protocol ends its stream with a response.completed event that also carries the usage. No
// end marker follows, so the worker must not wait for one as it does for chat completions.
TEST_F(ModelWorkerTest, ResponsesRouteStreamsFromCodexResponses) {
  FakeModelReply reply;
  reply.pieces = {
      FakeModelServer::sse(R"({"type":"response.output_text.delta","delta":"Hi "})"),
      FakeModelServer::sse(R"({"type":"response.output_text.delta","delta":"there"})"),
      FakeModelServer::sse(R"({"type":"response.completed","response":{"status":"completed",)"
                           R"("usage":{"input_tokens":4,"output_tokens":2,"total_tokens":6}}})")};
  server_.push(reply);
  auto child = start({{"NUVRA_RUNTIME_TEXT_MODEL_PROTOCOL", "codex_responses"}});
  child->write(prompt_line("10", "s1", "hi"));
  const auto lines = until_answer(*child, bj::value(10));
  // The blank at the end of the first delta has to survive, or the joined text would read
  // "Hithere".
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"Hi ", "there"}));
  EXPECT_EQ(lines.back().at("result").at("output").at("text"), "Hi there");
  EXPECT_EQ(lines.back().at("result").at("usage").at("totalTokens"), 6);
  ASSERT_EQ(server_.requests().size(), 1u);
  // The path is the base URL with this protocol's own ending in place of chat/completions.
  EXPECT_EQ(server_.requests()[0].target, "/v1/codex/responses");
  EXPECT_EQ(server_.requests()[0].header("openai-beta"), "responses=experimental");
}

// A cancel at each point of the exchange is answered at once and closes the connection.
TEST_F(ModelWorkerTest, CancelClosesTheHttpExchangeAtOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  // With no pieces the reply is held before any body, and with one piece it is held after the
  // first delta. The worker is thus stopped once while waiting for the stream to begin and once
  // while reading it.
  const std::vector<Case> cases = {
      {"before the body", {}},
      {"mid-body", {FakeModelServer::chat_delta("x")}},
  };
  for (const auto& c : cases) {
    FakeModelServer server;
    FakeModelReply reply;
    reply.pieces = c.pieces;
    // The server keeps the exchange open from its side, so a disconnect can come only from the
    // worker.
    reply.hold = true;
    server.push(reply);
    Child child({"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "model"},
                env({{"NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server.base_url()}}));
    child.write(prompt_line("11", "s1", "hi"));
    // The cancel is sent only after the request has arrived. Otherwise it could hit the prompt
    // before there was any exchange to close.
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5))) << c.name;
    // The short pause gives the worker time to take in what was sent and settle into its wait for
    // more.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto sent = Clock::now();
    child.write(R"({"jsonrpc":"2.0","id":12,"method":"session/cancel","params":{"sessionId":"s1"}})"
                "\n");
    const auto lines = until_answer(child, bj::value(12));
    const auto answered = Clock::now();
    EXPECT_LT(answered - sent, kPromptly) << c.name;
    // The returned time is that of the disconnect itself, so the check below measures from the
    // cancel to the close, not to the moment this wait was called.
    const auto closed = server.wait_for_disconnect(std::chrono::seconds(2));
    ASSERT_TRUE(closed) << c.name;
    EXPECT_LT(*closed - sent, kPromptly) << c.name;
    EXPECT_EQ(cancel_order(lines, 11), kCancelledInOrder) << c.name;
  }
}

// Closing stdin is the only signal to stop. The held replies never end by themselves, so a worker
// that waits for its open turns would miss the one-second bound.
TEST_F(ModelWorkerTest, StdinClosedWithPromptsStreamingExitsPromptly) {
  FakeModelReply reply;
  reply.pieces = {FakeModelServer::chat_delta("x")};
  reply.hold = true;
  server_.push(reply);
  auto child = start();
  for (int i = 0; i < 8; ++i) {
    child->write(prompt_line(std::to_string(100 + i), "s" + std::to_string(i), "hi"));
  }
  // All eight requests must have arrived before stdin is closed, so the exit really happens with
  // eight exchanges open.
  ASSERT_TRUE(server_.wait_for_requests(8, std::chrono::seconds(5)));
  const auto closed = Clock::now();
  child->close_stdin();
  const auto outcome = child->finish();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_LT(Clock::now() - closed, std::chrono::seconds(1));
}

// The replies stay held until the refusal has been seen. Thus the extra prompt meets 32 active
// sessions for certain, and an answer from one of them before that is a failure.
TEST_F(ModelWorkerTest, ThirtyTwoSessionsStreamAtOnceAndAThirtyThirdIsRefused) {
  FakeModelReply reply;
  reply.pieces = {FakeModelServer::chat_delta("a"), FakeModelServer::chat_delta("b"),
                  FakeModelServer::chat_finish("stop"), FakeModelServer::sse_done()};
  reply.wait_for_release_after = 1;
  // One reply is pushed for all 32 requests, and each of them is expected to read "ab" from it.
  server_.push(reply);
  auto child = start();
  for (int i = 0; i < 32; ++i) {
    child->write(prompt_line(std::to_string(200 + i), "s" + std::to_string(i), "hi"));
  }
  // Waiting for the requests ensures that all 32 sessions are running before the extra prompt is
  // written.
  ASSERT_TRUE(server_.wait_for_requests(32, std::chrono::seconds(10)));
  child->write(prompt_line("300", "extra", "hi"));
  std::map<std::int64_t, int> answers;
  bool refused = false;
  bool released = false;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while ((answers.size() < 32 || !refused) && Clock::now() < deadline) {
    auto line = child->read_line();
    ASSERT_TRUE(line);
    auto value = nuvra::json::parse(*line);
    // Many sessions write to the same output at once. A line broken up by another one would no
    // longer parse, which is what this check looks for.
    ASSERT_TRUE(value) << "a line is not whole: " << *line;
    const bj::object& o = value->as_object();
    if (o.contains("method")) continue;
    ASSERT_TRUE(o.contains("id")) << *line;
    if (o.at("id") == 300) {
      // Refused while all 32 are still held mid-stream; then they may finish.
      ASSERT_TRUE(o.contains("error")) << *line;
      EXPECT_EQ(o.at("error").at("message"), "Nuvra Runtime active session limit reached.");
      refused = true;
      // Only now may the held streams finish. Releasing earlier could free a place, and the extra
      // prompt would then be accepted.
      server_.release();
      released = true;
      continue;
    }
    ASSERT_TRUE(released) << *line;
    // Answers are counted per id, so a session answered twice shows as a 2 in the final loop,
    // where the size of the map alone would not reveal it.
    ++answers[o.at("id").to_number<std::int64_t>()];
    ASSERT_TRUE(o.contains("result")) << *line;
    EXPECT_EQ(o.at("result").at("output").at("text"), "ab");
  }
  EXPECT_TRUE(refused);
  ASSERT_EQ(answers.size(), 32u);
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;
}

// The prompt brings its own model request under adapterEnvironment. The worker then hands on the
// provider's raw lines next to the usual result, each tagged with the prompt's id.
TEST_F(ModelWorkerTest, PassthroughRelaysProviderLinesWithTheRequestId) {
  FakeModelReply reply;
  reply.pieces = {FakeModelServer::chat_delta("p"), FakeModelServer::chat_finish("stop"),
                  FakeModelServer::sse_done()};
  server_.push(reply);
  auto child = start();
  // The id is a string here, unlike the numbers in the other prompts, and it has to come back
  // unchanged in the chunks and in the answer.
  child->write(
      R"({"jsonrpc":"2.0","id":"pt","method":"session/prompt","params":{"sessionId":"s1",)"
      R"("prompt":[{"type":"text","text":"x"}],"_meta":{"nuvraRunEnvelope":{"run":{"runId":"r"}},)"
      R"("adapterEnvironment":{"modelRequest":{"messages":[{"role":"user","content":"q"}],)"
      R"("temperature":0.2,"tool_choice":"required","extra":1}}}}})"
      "\n");
  const auto lines = until_answer(*child, bj::value("pt"));
  std::vector<std::string> chunks;
  for (const auto& l : lines) {
    if (l.as_object().contains("method") && l.at("method") == "nuvra/modelStreamChunk") {
      EXPECT_EQ(l.at("params").at("requestId"), "pt");
      chunks.emplace_back(l.at("params").at("data").as_string());
    }
  }
  // The three pieces of the reply give three chunks. The end marker is relayed as well, so the
  // receiver can see the stream close.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks.back(), "data: [DONE]");
  EXPECT_EQ(lines.back().at("result").at("output").at("text"), "p");
  ASSERT_EQ(server_.requests().size(), 1u);
  const bj::value body = parse_line(server_.requests()[0].body);
  // Temperature and tool choice are taken over from the given request and the unknown field
  // "extra" is dropped. The model comes from the route, as the request names none.
  EXPECT_EQ(body.at("temperature"), 0.2);
  EXPECT_EQ(body.at("tool_choice"), "required");
  EXPECT_FALSE(body.as_object().contains("extra"));
  EXPECT_EQ(body.at("model"), "fake-model");
}

}  // namespace

namespace {

// A TCP listener that accepts and never answers, so a TLS client stays in its handshake; it
// reports when the client closed the connection.
class SilentListener {
 public:
  // The address is zeroed, so the port is 0 and the system picks a free one; getsockname then
  // reads back which. The thread serves a single connection, which is all a test makes.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      while (::recv(client, buffer, sizeof(buffer), 0) > 0) greeted_ = true;
      // The time is written before the flag is set. A reader that sees closed_ as true can
      // therefore read closed_at_ without a lock.
      closed_at_ = Clock::now();
      closed_ = true;
      ::close(client);
    });
  }
  // The shutdown wakes a thread still waiting in accept, so the join can finish even when no
  // client came. With a client connected, the thread ends only once that client closes, so a test
  // declares the listener before its Child and the Child is destroyed first.
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Until the client's first handshake bytes arrived: it now waits for the server.
  bool wait_greeted(std::chrono::milliseconds timeout) const {
    const auto until = Clock::now() + timeout;
    while (!greeted_ && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return greeted_;
  }
  // The result is the time the thread recorded, so the 2 ms polling here does not blur the
  // measurement. It is empty when the client did not close within the time-out.
  std::optional<Clock::time_point> wait_closed(std::chrono::milliseconds timeout) const {
    const auto until = Clock::now() + timeout;
    while (!closed_ && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!closed_) return std::nullopt;
    return closed_at_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> greeted_{false};
  std::atomic<bool> closed_{false};
  // Not atomic itself: it may be read only after closed_ has been seen as true.
  Clock::time_point closed_at_;
};

// The id 12 and the session s1 match what the tests below wait for, with the prompt running under
// id 11.
const std::string kCancelS1 =
    R"({"jsonrpc":"2.0","id":12,"method":"session/cancel","params":{"sessionId":"s1"}})"
    "\n";

TEST_F(ModelWorkerTest, CancelWhileConnectingClosesTheConnection) {
  SilentListener listener;
  // The https address makes the worker start a TLS handshake. The listener reads its opening bytes
  // and stays silent, so the worker is held before any HTTP request exists.
  Child child({"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "model"},
              env({{"NUVRA_RUNTIME_TEXT_MODEL_BASE_URL",
                    "https://127.0.0.1:" + std::to_string(listener.port()) + "/v1"}}));
  child.write(prompt_line("11", "s1", "hi"));
  // The first handshake bytes prove that the TCP connection stands and that the worker is now
  // waiting for the server's part.
  ASSERT_TRUE(listener.wait_greeted(std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto sent = Clock::now();
  child.write(kCancelS1);
  const auto lines = until_answer(child, bj::value(12));
  EXPECT_LT(Clock::now() - sent, kPromptly);
  const auto closed = listener.wait_closed(std::chrono::seconds(2));
  ASSERT_TRUE(closed);
  // An answered cancel is not enough: the socket has to be closed as quickly, or the abandoned
  // handshake would live on until its time-out.
  EXPECT_LT(*closed - sent, kPromptly);
  EXPECT_EQ(cancel_order(lines, 11), kCancelledInOrder);
}

// The first reply says that settlement is pending, which makes the worker pause before it asks
// again. The cancel falls into that pause and must both end it early and prevent the next request.
TEST_F(ModelWorkerTest, CancelDuringTheSettlementWaitSendsNothingMore) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port());
  server_.push(FakeModelServer::settlement_pending());
  Child child({"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "model"},
              env({{"NUVRA_CLOUD_ORIGIN", origin},
                   {"NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", origin + "/api/cloud/v1"}}));
  child.write(prompt_line("11", "s1", "hi"));
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(5)));
  // Inside the first 2 s pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto sent = Clock::now();
  child.write(kCancelS1);
  const auto lines = until_answer(child, bj::value(12));
  // Well inside the 1.7 s left of the pause, so a pause that ignores the cancel shows.
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1));
  EXPECT_EQ(cancel_order(lines, 11), kCancelledInOrder);
  // Together with the 300 ms before the cancel this outlasts the 2 s pause, so a repeat that was
  // still planned would have reached the server by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A journaled turn needs stored records to attach to. The set-up builds them from the outside in,
// tenant, company, project, thread and run, because each step uses an id from the one before.
class JournaledWorkerTest : public ModelWorkerTest {
 protected:
  void SetUp() override {
    ModelWorkerTest::SetUp();
    ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
    auto tenant = nuvra::domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant) << tenant.error().text();
    auto company =
        nuvra::domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(company) << company.error().text();
    // Admission binds every thread to a project; the journal keeps its input in that
    // project's session folder.
    auto project = nuvra::domain::company::ensure_default_project(tenant->tenant_id, company->id,
                                                                  tenant->owner_user_id);
    ASSERT_TRUE(project) << project.error().text();
    auto c = nuvra::storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    nuvra::domain::chat_store::UpsertChatThreadInput thread;
    thread.thread_id = "thread-j";
    thread.source_session_key = "thread-j";
    thread.source = "chat_v2";
    thread.title = "Journaled";
    thread.status = "active";
    thread.project_id = project->id;
    ASSERT_TRUE(nuvra::domain::chat_store::upsert_chat_thread_row(*c, thread));
    nuvra::domain::chat_store::StartChatRunInput run;
    // The run id and the thread id are the ones the prompts below name in their journal binding.
    // If they drift apart, the worker can no longer match the prompt to a stored run.
    run.run_id = "run-j";
    run.thread_id = "thread-j";
    run.assistant_message_id = "a-run-j";
    run.source = "chat_v2";
    run.runtime_family = "nuvra";
    run.runtime_backend = "nuvra_runtime";
    run.state = "in_progress";
    auto started = nuvra::domain::chat_store::insert_chat_run_transaction(*c, run);
    ASSERT_TRUE(started) << started.error().text();
  }

  // The journal is pasted in as raw JSON under modelJournal, so a test can supply a broken
  // binding. The prompt's own session stays "s1" throughout; the stored thread is named only in
  // the journal.
  static std::string journaled_prompt(std::string_view id, std::string_view journal) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) +
           R"(,"method":"session/prompt","params":{"sessionId":"s1","prompt":[{"type":"text",)"
           R"("text":"hi"}],"_meta":{"nuvraRunEnvelope":{"run":{"runId":"run-j"},)"
           R"("modelJournal":)" +
           std::string(journal) + "}}}}\n";
  }

  // The events are read from the ledger file itself, one JSON value per line, because the worker
  // writes it in another process. With no ledger the list is empty, which is what a refused prompt
  // is expected to leave.
  std::vector<bj::value> ledger_events() {
    std::vector<bj::value> out;
    auto c = nuvra::storage::open_app_database();
    EXPECT_TRUE(c);
    auto ledgers = nuvra::domain::chat_store::list_chat_v2_session_ledgers(*c, std::nullopt, 10);
    EXPECT_TRUE(ledgers);
    if (!ledgers || ledgers->empty()) return out;
    std::ifstream in((*ledgers)[0].ledger_path);
    for (std::string line; std::getline(in, line);) out.push_back(parse_line(line));
    return out;
  }
};

// An attempt leaves two events: one for the recorded input and one for its outcome. The first
// holds a digest of the request in place of its content.
TEST_F(JournaledWorkerTest, EachAttemptIsJournaledInTheRunsSessionLedger) {
  FakeModelReply reply;
  reply.pieces = {FakeModelServer::chat_delta("hello"), FakeModelServer::chat_finish("stop"),
                  FakeModelServer::sse_done()};
  server_.push(reply);
  auto child = start();
  child->write(
      journaled_prompt("7", R"({"sessionId":"thread-j","runId":"run-j","turnId":"turn-1"})"));
  const auto lines = until_answer(*child, bj::value(7));
  ASSERT_TRUE(lines.back().as_object().contains("result")) << nuvra::json::write(lines.back());
  const auto events = ledger_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("eventType"), "model.input.recorded");
  EXPECT_EQ(events[0].at("sessionId"), "thread-j");
  EXPECT_EQ(events[0].at("runtimeBackend"), "nuvra_runtime");
  const bj::value& recorded = events[0].at("payloadJson");
  // The digest needs a request to compare with. The body that arrived is parsed and written again,
  // so the hash covers the JSON in the writer's own form.
  ASSERT_EQ(server_.requests().size(), 1u);
  // The digest of exactly what was sent, never the text itself.
  EXPECT_EQ(recorded.at("requestDigest").as_string(),
            "sha256:" + nuvra::sha256_hex_of_bytes(
                            nuvra::json::write(parse_line(server_.requests()[0].body))));
  // The prompt's text is "hi", so finding it anywhere in the recorded payload would mean that
  // content had leaked into the journal.
  EXPECT_EQ(nuvra::json::write(recorded).find("hi"), std::string::npos);
  EXPECT_EQ(events[1].at("eventType"), "model.attempt.finished");
  EXPECT_EQ(events[1].at("payloadJson").at("outcome"), "completed");
  // The shared attempt id ties the outcome to its input, which matters once a run makes more than
  // one attempt.
  EXPECT_EQ(events[1].at("payloadJson").at("attemptId"), recorded.at("attemptId"));
}

// Two bindings fail in different ways: one is malformed, the other is well formed but names a
// session the run does not belong to. In both cases the input cannot be recorded, so nothing may
// go to the provider.
TEST_F(JournaledWorkerTest, UnjournalableRequestsAreNeverSent) {
  auto child = start();
  // A turn id of two blanks counts as empty, so the binding is refused as invalid and the error is
  // compared whole.
  child->write(journaled_prompt("8", R"({"sessionId":"thread-j","runId":"run-j","turnId":"  "})"));
  auto lines = until_answer(*child, bj::value(8));
  EXPECT_EQ(
      lines.back().at("error"),
      parse_line(R"({"code":-32015,"message":"model_input_journal_failed: invalid run binding"})"));
  // A run of another session: the input cannot be recorded for it.
  child->write(
      journaled_prompt("9", R"({"sessionId":"thread-other","runId":"run-j","turnId":"t"})"));
  // The same child answers this prompt too, so the first refusal did not end the worker. This time
  // the journal failure is reported as an error kind inside a longer message, hence the search for
  // a part of it.
  lines = until_answer(*child, bj::value(9));
  const std::string message(lines.back().at("error").at("message").as_string());
  EXPECT_NE(message.find("errorKinds=model_input_journal_failed"), std::string::npos) << message;
  EXPECT_TRUE(server_.requests().empty());
  // The ledger must stay empty as well: a refused prompt leaves no half-recorded attempt behind.
  EXPECT_TRUE(ledger_events().empty());
}

}  // namespace
