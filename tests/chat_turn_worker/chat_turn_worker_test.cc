// Whole chat turns in head-less nuvra_desktop with the real `nuvra` worker it keeps warm, in
// model mode against the fake model server, driven through the outside test channel the way
// the chat page drives them: the streamed text arrives as acp-events and lands in the run and
// session ledgers, the page's stream, reply and end are stored, the completion notice reaches
// the companion, a queued turn waits in the mailbox, a plan is dispatched and the chat state is
// saved. Killed while the model server still holds a reply open, the program comes back with
// the run ended for its reason, the partial reply rebuilt and the session in the admission load.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "desktop_lifecycle/background_notice.h"
#include "domain/chat_store/snapshot_rows.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "testing/processes.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

constexpr std::string_view kAcpEvent = "nuvra-runtime-supervisor://acp-event";
constexpr std::string_view kCanonicalEvent = "nuvra-canonical-chat-event";

// The payload of an event line as a value (the channel may carry it as JSON text).
bj::value payload_of(const bj::object& line) {
  const bj::value* payload = line.if_contains("payload");
  if (!payload) return nullptr;
  if (payload->is_string()) {
    boost::system::error_code ec;
    bj::value parsed = bj::parse(payload->as_string(), ec);
    return ec ? bj::value(nullptr) : parsed;
  }
  return *payload;
}

bool is_event(const bj::object& line, std::string_view name) {
  const bj::value* event = line.if_contains("event");
  return event && event->is_string() && event->as_string() == name;
}

// The text of an agent_message_chunk session update, if the line is one.
std::optional<std::string> chunk_text(const bj::object& line) {
  if (!is_event(line, kAcpEvent)) return std::nullopt;
  const bj::value p = payload_of(line);
  const bj::value* method = p.is_object() ? p.as_object().if_contains("method") : nullptr;
  if (!method || *method != "session/update") return std::nullopt;
  const bj::value* update = p.at("params").as_object().if_contains("update");
  if (!update || !update->is_object() || update->at("sessionUpdate") != "agent_message_chunk") {
    return std::nullopt;
  }
  return std::string(update->at("content").at("text").as_string());
}

FakeModelReply streamed(std::vector<std::string> texts, bool finish) {
  FakeModelReply reply;
  for (const std::string& t : texts) reply.pieces.push_back(FakeModelServer::chat_delta(t));
  if (finish) {
    reply.pieces.push_back(FakeModelServer::chat_finish("stop"));
    reply.pieces.push_back(FakeModelServer::sse_done());
  } else {
    reply.hold = true;
  }
  return reply;
}

class ChatTurnWorkerTest : public nuvra::testing::DesktopChannelTest {
 protected:
  ChatTurnWorkerTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    for (const char* name :
         {"OPENAI_API_KEY", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
          "all_proxy", "LC_ALL", "LC_MESSAGES", "LANGUAGE", "NUVRA_LOCALE"}) {
      env_.unset(name);
    }
    env_.set("LANG", "C");
    // The desktop hands its own environment to the worker when no provider is configured.
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server_.base_url());
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "test-key");
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-model");
  }

  // The program with one client, once its worker is warm.
  void start_warm_desktop() {
    ASSERT_NO_FATAL_FAILURE(start_desktop());
    std::string worker;
    for (int i = 0; i < 1500 && worker != "warm"; ++i) {
      worker = std::string(ok("nuvra_runtime_warm_status", bj::object{}).at("worker").as_string());
      if (worker != "warm") std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(worker, "warm") << nuvra::testing::read_file(log_);
  }

  // The first column of the first row, "<null>" or "<no row>", or what went wrong.
  std::string scalar(std::string_view sql) { return storage::first_column_text(sql); }

  void kill_desktop() {
    ::kill(pid_, SIGKILL);
    ASSERT_EQ(nuvra::testing::wait_exit_code(pid_), 128 + SIGKILL);
    pid_ = -1;
  }

  // ---- the page's steps ----

  void open_thread() {
    ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", "s1"},
                                                             {"sourceSessionKey", "s1"},
                                                             {"source", "chat_v2"},
                                                             {"title", "Plan"},
                                                             {"pinned", false},
                                                             {"status", "active"}}}});
  }

  void start_run(const std::string& run, bj::value transport_meta = bj::object{}) {
    const bj::value started =
        ok("start_chat_run",
           bj::object{{"input", bj::object{{"runId", run},
                                           {"threadId", "s1"},
                                           {"assistantMessageId", "a-" + run},
                                           {"source", "chat_v2"},
                                           {"runtimeFamily", "nuvra"},
                                           {"runtimeBackend", "local"},
                                           {"state", "in_progress"},
                                           {"transportMetaJson", std::move(transport_meta)}}}});
    ASSERT_EQ(started.at("state"), "in_progress");
  }

  void append_message(const std::string& id, std::string role, std::string status, bj::array parts,
                      std::optional<std::string> run = {}) {
    ok("append_chat_message",
       message(id, std::move(role), std::move(status), std::move(parts), std::move(run)));
  }

  static bj::array text_parts(std::string_view text) {
    return bj::array{bj::object{{"type", "text"}, {"text", text}}};
  }

  static bj::object run_meta(const std::string& run) {
    return bj::object{{"threadId", "s1"},
                      {"runId", run},
                      {"nuvraRunEnvelope", bj::object{{"run", bj::object{{"runId", run}}}}}};
  }

  std::string new_session(const std::string& run) {
    const bj::value created =
        ok("nuvra_runtime_acp_request",
           bj::object{{"input", bj::object{{"method", "session/new"},
                                           {"params", bj::object{{"cwd", temp_path().string()},
                                                                 {"_meta", run_meta(run)}}}}}});
    return created.is_object() ? std::string(created.at("sessionId").as_string()) : "";
  }

  bj::value prompt_args(const std::string& session, const std::string& run, std::string_view text) {
    return bj::object{{"input", bj::object{{"method", "session/prompt"},
                                           {"params", bj::object{{"sessionId", session},
                                                                 {"prompt", text_parts(text)},
                                                                 {"_meta", run_meta(run)}}}}}};
  }

  static bj::object stream_event(const std::string& run, std::string_view delta) {
    return bj::object{{"sessionId", "s1"},
                      {"turnId", run},
                      {"messageId", "a-" + run},
                      {"eventType", "message_delta"},
                      {"payloadJson", bj::object{{"delta", delta}}}};
  }

  // The chunk texts among the lines the channel has read so far, from index `from` on.
  std::vector<std::string> chunks_seen(std::size_t from = 0) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < channel().seen.size(); ++i) {
      if (!channel().seen[i].is_object()) continue;
      if (auto t = chunk_text(channel().seen[i].as_object())) out.push_back(*t);
    }
    return out;
  }

  // The canonical event types sent for `run` among the lines read so far.
  std::vector<std::string> canonical_types(const std::string& run) {
    std::vector<std::string> out;
    for (const bj::value& line : channel().seen) {
      if (!line.is_object() || !is_event(line.as_object(), kCanonicalEvent)) continue;
      const bj::value p = payload_of(line.as_object());
      if (!p.is_object() || p.at("runId") != run.c_str()) continue;
      for (const bj::value& e : p.at("events").as_array()) {
        out.emplace_back(e.at("type").as_string());
      }
    }
    return out;
  }

  // One whole turn as the page takes it: run, messages, session, prompt, then what the page
  // stores once the answer is in. The reply text is what the chunks carried.
  std::string take_turn(const std::string& run, std::string_view text,
                        bj::value transport_meta = bj::object{}) {
    start_run(run, std::move(transport_meta));
    append_message("u-" + run, "user", "complete", text_parts(text));
    append_message("a-" + run, "assistant", "streaming", bj::array{}, run);
    const std::string session = new_session(run);
    EXPECT_FALSE(session.empty());
    const std::size_t from = channel().seen.size();
    const bj::value answer = ok("nuvra_runtime_acp_request", prompt_args(session, run, text));
    EXPECT_EQ(answer.at("stopReason"), "end_turn") << bj::serialize(answer);
    std::string reply;
    bj::array batch;
    for (const std::string& chunk : chunks_seen(from)) {
      reply += chunk;
      batch.push_back(stream_event(run, chunk));
    }
    ok("chat_v2_append_stream_events_batch", bj::object{{"inputs", std::move(batch)}});
    append_message("a-" + run, "assistant", "complete", text_parts(reply), run);
    return reply;
  }

  void finish(const std::string& run) {
    const bj::value done =
        ok("finish_chat_run", bj::object{{"input", bj::object{{"runId", run},
                                                              {"assistantMessageId", "a-" + run},
                                                              {"state", "complete"}}}});
    EXPECT_EQ(done.at("state"), "complete");
  }

  bj::value save_snapshot(bj::array messages) {
    return ok(
        "chat_v2_save_snapshot",
        bj::object{
            {"input",
             bj::object{{"activeSessionId", "s1"},
                        {"nextId", 2},
                        {"snapshotJson",
                         bj::object{{"sessions",
                                     bj::array{bj::object{
                                         {"session", bj::object{{"id", "s1"}, {"title", "Plan"}}},
                                         {"messages", std::move(messages)}}}}}}}}});
  }

  FakeModelServer server_;
};

TEST_F(ChatTurnWorkerTest, ATurnStreamsThroughTheWorkerAndSurvivesAKillMidReply) {
  server_.push(streamed({"Hel", "lo"}, true));
  start_warm_desktop();
  open_thread();

  // A plan of two stages that the dispatch works through after the turn.
  const bj::value plan = bj::object{
      {"nuvra",
       bj::object{
           {"normalizedIntent",
            bj::object{{"plan", bj::object{{"steps", bj::array{bj::object{{"id", "search"}},
                                                               bj::object{{"id", "note"}}}}}}}},
           {"routingPreflight",
            bj::object{{"stages",
                        bj::array{bj::object{{"stepId", "search"},
                                             {"executorContract", "nuvra.capability.web_search"}},
                                  bj::object{{"stepId", "note"},
                                             {"executorContract", "nuvra.note.writer"}}}}}}}}};
  EXPECT_EQ(take_turn("r1", "hi", plan), "Hello");

  // The model was asked once, with the user's text, and the chunks reached the channel in order.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("\"hi\""), std::string::npos);
  EXPECT_EQ(chunks_seen(), (std::vector<std::string>{"Hel", "lo"}));
  // Canonical events of the run: the deltas, then one end of the turn.
  std::vector<std::string> types = canonical_types("r1");
  EXPECT_EQ(std::count(types.begin(), types.end(), "message.delta"), 2)
      << fmt::format("{}", fmt::join(types, ","));
  EXPECT_EQ(std::count(types.begin(), types.end(), "turn.completed"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_run_events WHERE run_id = 'r1' AND event_type = "
                   "'message.delta'"),
            "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_run_events WHERE run_id = 'r1' AND event_type = "
                   "'turn.completed'"),
            "1");
  EXPECT_EQ(scalar("SELECT group_concat(json_extract(payload_json, '$.delta'), '') FROM "
                   "chat_run_events WHERE run_id = 'r1' AND event_type = 'message.delta'"),
            "Hello");

  // The session ledger holds the deltas and the end of the turn, each under the run.
  const fs::path ledger_file =
      storage_plane::observability_dir() / "chat-ledgers" / "sessions" / "s1.jsonl";
  std::map<std::string, int> ledger_types;
  {
    std::ifstream in(ledger_file);
    for (std::string line; std::getline(in, line);) {
      const bj::value entry = bj::parse(line);
      if (entry.at("runId") == "r1") ++ledger_types[std::string(entry.at("eventType").as_string())];
    }
  }
  EXPECT_EQ(ledger_types["message.delta"], 2) << nuvra::testing::read_file(ledger_file);
  EXPECT_EQ(ledger_types["turn.completed"], 1);

  // A plan dispatch of the run: both stages end as results (nothing outside is connected).
  const bj::value dispatched =
      ok("runtime_layer_dispatch_chat_run", bj::object{{"input", bj::object{{"runId", "r1"}}}});
  ASSERT_TRUE(dispatched.is_object());
  EXPECT_EQ(dispatched.at("stages").as_array().size(), 2u);
  EXPECT_EQ(bj::parse(scalar("SELECT json_extract(transport_meta_json, "
                             "'$.nuvra.runtimeLayerDispatch') FROM chat_runs WHERE run_id = 'r1'")),
            dispatched);

  // A message typed while the turn is still open waits in the mailbox; it can be guided only
  // once the turn has ended.
  const bj::value queued = ok("enqueue_desktop_chat_turn",
                              bj::object{{"input", bj::object{{"intentId", "intent-1"},
                                                              {"threadId", "s1"},
                                                              {"userMessageId", "u-r2"},
                                                              {"assistantMessageId", "a-r2"},
                                                              {"runId", "r2"},
                                                              {"text", "and more"},
                                                              {"source", "chat_v2"},
                                                              {"runtimeFamily", "nuvra"},
                                                              {"runtimeBackend", "local"},
                                                              {"sendOptionsJson", bj::object{}},
                                                              {"attachmentsJson", bj::array{}}}}});
  EXPECT_EQ(queued.at("queuePosition"), 1);
  const bj::object guide{{"threadId", "s1"}, {"currentRunId", "r1"}, {"queuedRunId", "r2"}};
  EXPECT_EQ(refused("claim_desktop_chat_turn_for_guide", bj::object{{"input", guide}}),
            "当前 Chat run 尚未终结，不能引导排队消息: running");

  // The companion is alive, so the completion notice waits for it in the notice folder.
  desktop_lifecycle::touch_pet_receiver();
  finish("r1");
  EXPECT_EQ(scalar("SELECT state FROM chat_runs WHERE run_id = 'r1'"), "complete");
  EXPECT_EQ(scalar("SELECT parts_json FROM chat_messages WHERE message_id = 'a-r1'"),
            R"([{"text":"Hello","type":"text"}])");
  EXPECT_EQ(scalar("SELECT group_concat(json_extract(payload_json, '$.delta'), '') FROM "
                   "chat_v2_stream_events WHERE turn_id = 'r1'"),
            "Hello");

  // The companion claims the completion notice before the desktop takes it back.
  std::vector<desktop_lifecycle::WorkBarNotice> claimed;
  for (int i = 0; i < 500 && claimed.empty(); ++i) {
    claimed = desktop_lifecycle::claim_pending_notices();
    if (claimed.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].title, "Nuvra finished: Plan");
  EXPECT_EQ(claimed[0].body, "Open Nuvra to see the result.");
  EXPECT_EQ(claimed[0].page, "chat");
  EXPECT_EQ(claimed[0].payload.at("chatSessionId"), "s1");

  // The queued turn is guided now and streams part of its reply; the server then holds it.
  const bj::value claimed_turn =
      ok("claim_desktop_chat_turn_for_guide", bj::object{{"input", guide}});
  EXPECT_EQ(claimed_turn.at("text"), "and more");
  server_.push(streamed({"Par", "tial"}, false));
  const std::string session = new_session("r2");
  const std::size_t from = channel().seen.size();
  ASSERT_TRUE(channel().send(bj::object{{"id", ++id_},
                                        {"window", "main"},
                                        {"command", "nuvra_runtime_acp_request"},
                                        {"args", prompt_args(session, "r2", "and more")}}));
  // The page stores each chunk of its stream as it shows it (a chunk may arrive while the
  // page waits for the answer of a store call).
  for (std::size_t stored = 0; stored < 2;) {
    const std::vector<std::string> texts = chunks_seen(from);
    if (texts.size() > stored) {
      ok("chat_v2_append_stream_event", bj::object{{"input", stream_event("r2", texts[stored])}});
      ++stored;
      continue;
    }
    ASSERT_TRUE(channel().next([](const bj::object& o) { return chunk_text(o).has_value(); }))
        << "no chunk after " << stored;
  }
  EXPECT_EQ(chunks_seen(from), (std::vector<std::string>{"Par", "tial"}));
  const bj::value saved =
      save_snapshot(bj::array{bj::object{{"id", "u-r1"}}, bj::object{{"id", "a-r1"}},
                              bj::object{{"id", "u-r2"}}, bj::object{{"id", "a-r2"}}});
  EXPECT_EQ(saved.at("activeSessionId"), "s1");
  // The stored session keeps the messages the chat store holds as references, not copies.
  {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    auto detail = domain::chat_store::load_chat_session_detail(
        *c, std::string(saved.at("snapshotId").as_string()), "s1");
    ASSERT_TRUE(detail && *detail) << (detail ? "no row" : detail.error().text());
    const bj::value& kept = (*detail)->at("messages").at(1);
    EXPECT_EQ(kept.at("parts"), bj::array{}) << bj::serialize(kept);
    EXPECT_EQ(kept.at("canonicalMessageRef"),
              (bj::object{{"messageId", "a-r1"}, {"source", "chat_messages"}}));
  }

  ASSERT_EQ(server_.pieces_written(), 2u);
  EXPECT_FALSE(server_.wait_for_disconnect(0ms));
  const std::vector<int> workers = platform::process_descendants(pid_);
  ASSERT_FALSE(workers.empty());
  kill_desktop();
  // The worker goes with its desktop and lets go of the model's stream.
  EXPECT_TRUE(server_.wait_for_disconnect(20s));
  for (int worker : workers) {
    EXPECT_TRUE(nuvra::testing::eventually([&] {
      return !platform::process_alive(static_cast<std::uint32_t>(worker));
    })) << worker;
  }
  EXPECT_EQ(scalar("SELECT state FROM chat_runs WHERE run_id = 'r2'"), "in_progress");

  start_warm_desktop();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (scalar("SELECT state FROM chat_runs WHERE run_id = 'r2'") == "in_progress") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << nuvra::testing::read_file(log_);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(scalar("SELECT state || '|' || error_code FROM chat_runs WHERE run_id = 'r2'"),
            "error|chat_run_owner_exited");
  EXPECT_EQ(scalar("SELECT parts_json FROM chat_messages WHERE message_id = 'a-r2'"),
            R"([{"text":"Partial","type":"text"}])");
  EXPECT_EQ(scalar("SELECT state FROM chat_runs WHERE run_id = 'r1'"), "complete");

  // The first screen gets the active session back with the stored parts of both turns.
  const bj::value admitted = ok("chat_v2_load_snapshot_admission", bj::object{});
  ASSERT_TRUE(admitted.is_object()) << bj::serialize(admitted);
  EXPECT_EQ(admitted.at("snapshotJson").at("activeSessionId"), "s1");
  const bj::value& active = admitted.at("snapshotJson").at("sessions").at(0);
  EXPECT_EQ(active.at("session").at("id"), "s1");
  std::map<std::string, std::string> parts;
  for (const bj::value& m : active.at("messages").as_array()) {
    parts[std::string(m.at("id").as_string())] = bj::serialize(m.at("parts"));
  }
  EXPECT_EQ(parts["a-r1"], R"([{"text":"Hello","type":"text"}])") << bj::serialize(active);
  EXPECT_EQ(parts["a-r2"], R"([{"text":"Partial","type":"text"}])") << bj::serialize(active);
  EXPECT_EQ(parts["u-r2"], R"([{"text":"and more","type":"text"}])") << bj::serialize(active);

  // A new turn on the restarted program goes through the new worker to its end.
  server_.push(streamed({"Again"}, true));
  EXPECT_EQ(take_turn("r3", "once more"), "Again");
  finish("r3");
  EXPECT_EQ(canonical_types("r3").back(), "turn.completed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_run_events WHERE run_id = 'r3' AND event_type = "
                   "'turn.completed'"),
            "1");
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(nuvra::testing::wait_exit_code(pid_), 0) << nuvra::testing::read_file(log_);
  pid_ = -1;
}

TEST_F(ChatTurnWorkerTest, AFailedModelTurnReachesThePageAsItsTextAndRaisesTheFailedNotice) {
  FakeModelReply broken;
  broken.status = 500;
  broken.content_type = "application/json";
  broken.pieces = {R"({"error":{"message":"upstream broke"}})"};
  server_.push(broken);
  start_warm_desktop();
  open_thread();
  start_run("r1");
  append_message("u-r1", "user", "complete", text_parts("hi"));
  append_message("a-r1", "assistant", "streaming", bj::array{}, "r1");
  const std::string session = new_session("r1");
  // The page gets the worker's failure as the text of its call and shows it.
  const std::string error = refused("nuvra_runtime_acp_request", prompt_args(session, "r1", "hi"));
  EXPECT_TRUE(error.starts_with(R"({"code":-32011,"message":"Nuvra Runtime text model provider )"
                                R"(unavailable.)"))
      << error;
  EXPECT_NE(error.find(R"(\"httpStatus\":500)"), std::string::npos) << error;
  EXPECT_TRUE(chunks_seen().empty());

  // Ended as failed with nobody to claim the notice: it goes to the system notification at once.
  const bj::value done =
      ok("finish_chat_run", bj::object{{"input", bj::object{{"runId", "r1"},
                                                            {"assistantMessageId", "a-r1"},
                                                            {"state", "error"},
                                                            {"errorCode", "model_failure"},
                                                            {"errorMessage", error}}}});
  EXPECT_EQ(done.at("state"), "error");
  const fs::path index = standin_root() / "notifications" / "index.jsonl";
  // The sink creates the file before its line is written: wait for a whole line.
  ASSERT_TRUE(nuvra::testing::eventually([&] {
    const std::string text = fs::exists(index) ? nuvra::testing::read_file(index) : "";
    return !text.empty() && text.back() == '\n';
  }));
  const bj::value shown = bj::parse(nuvra::testing::read_file(index));
  EXPECT_EQ(shown.at("title"), "Nuvra could not finish: Plan");
  EXPECT_EQ(shown.at("body"), "Open Nuvra to see why.");
  EXPECT_TRUE(desktop_lifecycle::claim_pending_notices().empty());
}

}  // namespace
}  // namespace nuvra
