// Test support: the chat evidence a chat-target scheduled run names ("scheduled-chat:<run>" in
// thread "scheduled:<task>"), written through the chat store with the events and metrics a
// test gives it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/records.h"
#include "domain/chat_store/run_events.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/threads.h"
#include "storage/app_database.h"

namespace nuvra::commands::scheduled_tasks::run_fixtures {

inline void write_chat_evidence(
    const std::string& task_id, const std::string& run_id,
    const std::optional<std::string>& project_id,
    const std::vector<std::string>& event_types = {"message.completed", "turn.completed"},
    boost::json::value metrics = boost::json::object{{"totalTokens", 12}, {"costMicros", 3}},
    std::string state = "complete") {
  namespace cs = domain::chat_store;
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  cs::UpsertChatThreadInput thread;
  thread.thread_id = "scheduled:" + task_id;
  thread.source_session_key = thread.thread_id;
  thread.source = "scheduled_task";
  thread.title = "Scheduled";
  thread.status = "idle";
  thread.project_id = project_id;
  ASSERT_TRUE(cs::upsert_chat_thread_row(*c, thread));
  cs::StartChatRunInput start;
  start.run_id = "scheduled-chat:" + run_id;
  start.thread_id = thread.thread_id;
  start.source = "scheduled_task";
  start.runtime_family = "scheduled";
  start.runtime_backend = "nuvra_local";
  start.state = "in_progress";
  start.transport_meta_json =
      boost::json::object{{"scheduledTaskId", task_id}, {"scheduledTaskRunId", run_id}};
  ASSERT_TRUE(cs::insert_chat_run_transaction(*c, start));
  std::vector<boost::json::value> events;
  for (const std::string& type : event_types) events.push_back(boost::json::object{{"type", type}});
  if (!events.empty()) {
    ASSERT_TRUE(cs::append_canonical_chat_events(*c, start.run_id, events, {}));
  }
  if (state == "in_progress") return;
  cs::FinishChatRunInput end;
  end.run_id = start.run_id;
  end.state = state;
  end.metrics_json = std::move(metrics);
  auto finished = cs::commit_chat_run_terminal(*c, end);
  ASSERT_TRUE(finished) << finished.error().text();
}

}  // namespace nuvra::commands::scheduled_tasks::run_fixtures
