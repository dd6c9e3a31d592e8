// The code-mode streamed turn against the scripted fake model server: held fence-only starts,
// held tool-bound text, no second route after shown output, a failing emit that stops the
// attempt; and the route list's de-duplication and selection.
#include "runtime/nuvra_runtime/code_mode_stream.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nuvra_runtime/text_model_routes.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

using testing::FakeModelReply;
using testing::FakeModelServer;

// Runs streamed turns against a fake model server and compares what the sink received with the
// turn that came back. A test pushes replies in the order the requests will use them, starts the
// turn, then reads the recorded events, chunks and payloads. The sink fills those three lists
// under one lock, and a flag makes it report failure, so the same fixture covers both the normal
// path and a cancelled attempt. The route list tests at the end need no server: they build routes
// by hand and check keys, duplicates, selection and an empty configuration.
class CodeModeStreamTest : public ::testing::Test {
 protected:
  // Cooldowns live outside the fixture, so one left by a failed route in an earlier test could
  // change which route this test asks first.
  void SetUp() override { clear_route_cooldowns(); }
  // Provider, key and address are the same for each route built here, so two of them differ by
  // model name and order alone.
  TextModelRoute route(std::string model, std::uint64_t order = 0) const {
    TextModelRoute r;
    r.model = model;
    r.requested_model = model;
    r.provider_id = "fake";
    r.api_key = "k";
    r.base_url = server_.base_url();
    r.route_order = order;
    r.timeout_ms = 20000;
    return r;
  }
  // The callback captures the fixture, so the sink must not outlive the test. The ids `s1` and
  // `p1` come back in the payload as sessionId and projectId.
  CodeModeStreamSink sink() {
    return CodeModeStreamSink{"s1", "p1",
                              [this](std::string_view event, std::string_view payload) -> Status {
                                // Guards the lists while the callback appends; the tests read them
                                // without the lock, after the turn has returned.
                                std::lock_guard lock(mutex_);
                                events_.emplace_back(event);
                                auto v = json::parse(payload);
                                chunks_.emplace_back(v->at("chunk").as_string());
                                payloads_.emplace_back(payload);
                                // Checked after the chunk is recorded, so a failed emit still adds
                                // one entry to `chunks_`.
                                if (fail_emits_) return fail("window closed");
                                return ok();
                              }};
  }
  static FakeModelReply streamed(std::vector<std::string> deltas, bool finish = true) {
    FakeModelReply reply;
    // The server's helper writes the text unescaped; these texts hold line breaks.
    for (const std::string& d : deltas) {
      // One event per delta, so the test decides exactly where the text is split.
      reply.pieces.push_back(FakeModelServer::sse(R"({"choices":[{"index":0,"delta":{"content":)" +
                                                  json::string_text(d) + "}}]}"));
    }
    // Without this the reply has neither a stop reason nor the closing event; the test then sets a
    // reset or a hold to decide how the stream ends.
    if (finish) {
      reply.pieces.push_back(FakeModelServer::chat_finish("stop"));
      reply.pieces.push_back(FakeModelServer::sse_done());
    }
    return reply;
  }
  FakeModelServer server_;
  std::mutex mutex_;
  std::vector<std::string> events_, chunks_, payloads_;
  bool fail_emits_ = false;
};

TEST_F(CodeModeStreamTest, AFenceOnlyStartIsHeldUntilRealText) {
  // The first two deltas are line breaks and a fence, so they are held. The third brings letters
  // and releases all three as one chunk. After that the holding is over: `(1)` and even the
  // closing fence, markup by itself, go out as they arrive.
  server_.push(streamed({"\n\n", "```", "py\nprint", "(1)", "\n```"}));
  auto turn = stream_code_mode_model_turn(std::vector<TextModelRoute>{route("m")}, "write", sink());
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->text, "\n\n```py\nprint(1)\n```");
  EXPECT_EQ(turn->provider_key, "fake");
  EXPECT_EQ(turn->model, "m");
  EXPECT_EQ(chunks_, (std::vector<std::string>{"\n\n```py\nprint", "(1)", "\n```"}));
  EXPECT_EQ(events_.front(), "code-mode://nuvra-model-turn-stream");
  // Compared as text, so the order of the keys is part of what is checked.
  EXPECT_EQ(payloads_.front(), R"({"chunk":"\n\n```py\nprint","projectId":"p1","sessionId":"s1"})");
  EXPECT_TRUE(json::parse(server_.requests().front().body)->at("stream").as_bool());
}

TEST_F(CodeModeStreamTest, AReplyOfOnlyMarkupGoesOutAtTheEnd) {
  // Neither delta holds real text, so nothing is released during the stream; at the end both go
  // out joined in one chunk and the reply is not lost.
  server_.push(streamed({"## ", "---"}));
  auto turn = stream_code_mode_model_turn(std::vector<TextModelRoute>{route("m")}, "p", sink());
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(chunks_, (std::vector<std::string>{"## ---"}));
}

TEST_F(CodeModeStreamTest, TextBoundToARequiredToolIsNeverShown) {
  server_.push(streamed({"I would call it"}));
  ModelToolRequest tools;
  // With a tool required, a plain text answer is a protocol failure. The text has to be held until
  // that is known, or the user would see a reply that the turn then rejects.
  tools.required = true;
  tools.tools.push_back({"fs.read", "Read", "reads", boost::json::object{{"type", "object"}}});
  auto turn = stream_routes_with_failover({route("m")}, "p", tools, sink());
  ASSERT_FALSE(turn);
  EXPECT_NE(turn.error().text().find("tool_protocol_mismatch"), std::string::npos)
      << turn.error().text();
  EXPECT_TRUE(chunks_.empty());
}

TEST_F(CodeModeStreamTest, AFailureBeforeOutputMovesOnAfterOutputEndsTheTurn) {
  FakeModelReply refused;
  refused.status = 500;
  refused.content_type = "application/json";
  refused.pieces = {"{}"};
  // Replies are used in push order: the 500 answers `m1`, the stream answers `m2`.
  server_.push(refused);
  server_.push(streamed({"from the second"}));
  auto second = stream_code_mode_model_turn(
      std::vector<TextModelRoute>{route("m1"), route("m2", 1)}, "p", sink());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->model, "m2");

  // The refused `m1` may be cooling down after the first half; clearing that lets the second half
  // begin with `m1` again.
  clear_route_cooldowns();
  chunks_.clear();
  // The connection breaks after `Hel` and before any finish event, so the failure comes when text
  // has already been shown.
  FakeModelReply cut = streamed({"Hel"}, false);
  cut.reset = true;
  server_.push(cut);
  server_.push(streamed({"never"}));
  // The server's list still holds the requests of the first half, so the check below looks for a
  // growth of one.
  const auto before = server_.requests().size();
  auto failed = stream_code_mode_model_turn(
      std::vector<TextModelRoute>{route("m1"), route("m2", 1)}, "p", sink());
  ASSERT_FALSE(failed);
  EXPECT_EQ(server_.requests().size(), before + 1) << "no route after shown output";
  EXPECT_EQ(chunks_, (std::vector<std::string>{"Hel"}));
}

TEST_F(CodeModeStreamTest, AFailingEmitCancelsTheAttempt) {
  fail_emits_ = true;
  // The provider sends one chunk and then holds the stream open: only a cancelled read ends it.
  FakeModelReply slow = streamed({"one"}, false);
  slow.hold = true;
  server_.push(slow);
  server_.push(streamed({"other route"}));
  auto turn = stream_code_mode_model_turn(std::vector<TextModelRoute>{route("m1"), route("m2", 1)},
                                          "p", sink());
  // The failed emit is the attempt's failure; its chunk counts as shown, so the turn ends with
  // the summary and the second route is never asked.
  ASSERT_FALSE(turn);
  EXPECT_TRUE(turn.error().text().starts_with("Nuvra Runtime text model provider unavailable."))
      << turn.error().text();
  EXPECT_EQ(chunks_.size(), 1u) << "nothing is emitted after the failed one";
  EXPECT_EQ(server_.requests().size(), 1u);
  // The server holds the stream open, so a disconnect shows that the client gave up the read. The
  // ten seconds only bound the wait.
  EXPECT_TRUE(server_.wait_for_disconnect(std::chrono::seconds(10)));
}

TEST_F(CodeModeStreamTest, NoRouteIsNotConfigured) {
  // An empty list gets the fixed message, while a failed route lookup passes its own error through
  // unchanged.
  EXPECT_EQ(stream_code_mode_model_turn(std::vector<TextModelRoute>{}, "p", sink()).error().text(),
            "Nuvra Runtime text model is not configured");
  EXPECT_EQ(stream_code_mode_model_turn(Result<std::vector<TextModelRoute>>(fail("no config")), "p",
                                        sink())
                .error()
                .text(),
            "no config");
  // U+3000, the ideographic space, takes three bytes in UTF-8, so the blank check has to work on
  // characters. A single letter among the markup is enough to make the answer false.
  EXPECT_TRUE(is_blank_or_markdown_only(" \u3000#*+->_`~\n"));
  EXPECT_FALSE(is_blank_or_markdown_only("``a"));
}

TEST(TextModelRouteLists, KeysDeduplicationAndSelection) {
  TextModelRoute a;
  a.model = "m1";
  a.requested_model = "r1";
  a.base_url = "u";
  TextModelRoute b = a;
  b.requested_model = "other";
  TextModelRoute c = a;
  c.route_fingerprint = "f";
  // `b` differs from `a` only in the requested name and is dropped, so that name is no part of the
  // key; `c` has a fingerprint and stays. The first of two equal routes is the one kept.
  auto deduped = dedupe_text_model_routes({a, b, c});
  ASSERT_EQ(deduped.size(), 2u);
  EXPECT_EQ(deduped[0].requested_model, "r1");
  // Empty parts keep their place. Split at `::`, the key reads empty, empty, `f`, `m1`, `u`, `m1`.
  EXPECT_EQ(text_model_route_key(c), "::::f::m1::u::m1");

  // Without a provider id the model is the provider key.
  EXPECT_TRUE(route_matches_requested_model(a, "m1", "m1"));
  TextModelRoute p = a;
  p.provider_id = "openai";
  // The model matches here, so the refusal comes from the provider id, which is compared with
  // case. The next check shows that the requested name `r1` is accepted as well as the model.
  EXPECT_FALSE(route_matches_requested_model(p, "OpenAI", "m1"));
  EXPECT_TRUE(route_matches_requested_model(p, "openai", "r1"));

  std::vector<TextModelRoute> five(5, p);
  for (std::size_t i = 0; i < five.size(); ++i) {
    five[i].route_order = i;
    five[i].model = "x" + std::to_string(i);
    five[i].requested_model = five[i].model;
    five[i].pre_attempts.push_back(TextModelRouteAttempt{});
  }
  // The requested names stay `x1` and `x4`, so these two routes can be found by their model alone.
  five[1].model = five[4].model = "want";
  auto chosen = select_routes_for_requested_model(five, "openai", "want");
  ASSERT_EQ(chosen.size(), 2u);
  // The chosen routes 1 and 4 are renumbered 0 and 1 and lose their earlier attempts, but keep
  // their own requested names.
  EXPECT_EQ(chosen[0].route_order, 0u);
  EXPECT_EQ(chosen[1].route_order, 1u);
  EXPECT_TRUE(chosen[0].pre_attempts.empty());
  EXPECT_EQ(chosen[1].requested_model, "x4");
}

TEST(TextModelRouteLists, ResolvedFromAnEmptyConfigurationAndASelectionThatIsNotThere) {
  // Nothing configured and nothing selected is a valid, empty list; the error is kept for a
  // selection that cannot be met.
  auto none = resolve_text_model_routes(boost::json::object{}, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The blanks around both names are trimmed before the lookup, as the message shows.
  EXPECT_EQ(resolve_text_model_routes(boost::json::object{}, std::string(" p "), std::string(" m "))
                .error()
                .text(),
            "Selected Nuvra Runtime model p/m is not configured for Chat.");
  // A blank provider counts as no selection, even with a model given, so this succeeds where the
  // call above fails.
  EXPECT_TRUE(resolve_text_model_routes(boost::json::object{}, std::string(" "), std::string("m")));
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
