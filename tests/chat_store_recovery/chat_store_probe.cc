// A worker process on the chat store for the recovery tests:
//   turns <round> <sessions> <project id> <workspace root>
//       chat turns on "session-0" ... without end until it is killed;
//   recover  ends the runs a dead process left in progress;
//   settle <workspace root> <sessions>  one "session.idle" ledger event per session;
//   append <workspace root> <count>  <count> "tick" events on the "shared" session.
// Exit 0 when the work is done, 1 when a step failed or threw, 3: the migrations, 4: usage.
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "domain/chat_store/records.h"
#include "domain/chat_store/restart_recovery.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/stream_events.h"
#include "domain/chat_store/stream_ledger.h"
#include "domain/chat_store/threads.h"
#include "storage/app_database.h"
#include "testing/probe_ready.h"
#include "wiring/app_migrations.h"

namespace {

namespace cs = nuvra::domain::chat_store;

cs::AppendChatV2LedgerEventInput ledger_event(std::string session, std::optional<std::string> run,
                                              std::string type, const std::string& root) {
  cs::AppendChatV2LedgerEventInput in;
  in.session_id = std::move(session);
  in.run_id = std::move(run);
  in.source_id = "nuvra_runtime";
  in.event_type = std::move(type);
  in.payload_json = boost::json::object{{"note", "x"}};
  in.project_workspace_root = root;
  return in;
}

bool run_turns(nuvra::storage::Connection& c, int round, int sessions, const std::string& project,
               const std::string& root) {
  for (int i = 0;; ++i) {
    // Each round starts on another session, so a loaded machine that is slow to get past the
    // first turn still reaches every session in some round.
    const std::string session = "session-" + std::to_string((i + round) % sessions);
    const std::string run = "run-" + std::to_string(round) + "-" + std::to_string(i);
    cs::UpsertChatThreadInput thread;
    thread.thread_id = session;
    thread.source_session_key = session;
    thread.source = "chat_v2";
    thread.title = "Session";
    thread.status = "active";
    thread.project_id = project;
    if (!cs::upsert_chat_thread_row(c, thread)) return false;
    cs::StartChatRunInput start;
    start.run_id = run;
    start.thread_id = session;
    start.assistant_message_id = "a-" + run;
    start.source = "chat_v2";
    start.runtime_family = "nuvra";
    start.runtime_backend = "local";
    start.state = "in_progress";
    if (!cs::insert_chat_run_transaction(c, start)) return false;
    cs::AppendChatMessageInput reply;
    reply.message_id = "a-" + run;
    reply.thread_id = session;
    reply.run_id = run;
    reply.role = "assistant";
    reply.source = "chat_v2";
    reply.status = "streaming";
    reply.message_schema_version = 1;
    reply.protocol_version = 1;
    reply.parts_json = boost::json::array();
    reply.metadata_json = boost::json::object();
    if (!cs::store_chat_message(c, reply)) return false;
    if (!cs::append_chat_v2_ledger_event(c, ledger_event(session, run, "run.started", root))) {
      return false;
    }
    for (int d = 0; d < 3; ++d) {
      cs::AppendChatV2StreamEventInput delta;
      delta.session_id = session;
      delta.turn_id = run;
      delta.message_id = "a-" + run;
      delta.event_type = "message_delta";
      delta.payload_json = boost::json::object{{"delta", "w" + std::to_string(d)}};
      if (!cs::append_chat_v2_stream_event(c, delta)) return false;
      if (!cs::append_chat_v2_ledger_event(c, ledger_event(session, run, "message.delta", root))) {
        return false;
      }
    }
    cs::FinishChatRunInput finish;
    finish.run_id = run;
    finish.state = "complete";
    if (!cs::commit_chat_run_terminal(c, finish)) return false;
  }
}

bool append(nuvra::storage::Connection& c, const std::string& session, const std::string& type,
            const std::string& root, int count) {
  for (int i = 0; i < count; ++i) {
    if (!cs::append_chat_v2_ledger_event(c, ledger_event(session, std::nullopt, type, root))) {
      return false;
    }
  }
  return true;
}

int run(int argc, char** argv) {
  if (argc < 2) return 4;
  const std::string mode = argv[1];
  if (!nuvra::wiring::register_all_app_migrations()) return 3;
  auto c = nuvra::storage::open_app_database();
  if (!c) return 1;
  nuvra::testing::say_probe_ready();
  if (mode == "turns" && argc == 6 && std::atoi(argv[3]) > 0) {
    return run_turns(*c, std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5]) ? 0 : 1;
  }
  if (mode == "recover" && argc == 2) {
    return cs::recover_orphaned_lean_chat_runs(*c).has_value() ? 0 : 1;
  }
  if (mode == "settle" && argc == 4) {
    for (int s = 0; s < std::atoi(argv[3]); ++s) {
      if (!append(*c, "session-" + std::to_string(s), "session.idle", argv[2], 1)) return 1;
    }
    return 0;
  }
  if (mode == "append" && argc == 4) {
    return append(*c, "shared", "tick", argv[2], std::atoi(argv[3])) ? 0 : 1;
  }
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    return 1;
  }
}
