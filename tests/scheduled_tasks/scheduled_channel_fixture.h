// What the scheduled-task channel tests share: head-less nuvra_desktop on its outside test
// channel, statements run on its app.db, and a task whose every run fails.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "testing/desktop_channel_fixture.h"

namespace nuvra::testing {

class ScheduledChannelTest : public DesktopChannelTest {
 protected:
  ScheduledChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void exec(const std::string& sql) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->exec(sql)) << sql;
  }
  // A workflow with a node passes the Loop Layer's admission; kept as a draft, it refuses to
  // start, so every run of its task fails.
  void create_draft_workflow() {
    ok("workflow_create",
       boost::json::object{
           {"payload",
            boost::json::object{{"id", "wf_draft"},
                                {"name", "Draft"},
                                {"status", "draft"},
                                {"nodes", boost::json::array{boost::json::object{
                                              {"id", "a"}, {"type", "design"}, {"name", "A"}}}}}}});
  }
  std::string create_draft_workflow_task() {
    const boost::json::value task =
        ok("scheduled_task_create",
           boost::json::object{{"input", boost::json::object{{"title", "Nightly"},
                                                             {"prompt", "tick"},
                                                             {"scheduleType", "interval"},
                                                             {"scheduleValue", "3600"},
                                                             {"targetKind", "workflow"},
                                                             {"targetRef", "wf_draft"}}}});
    return std::string(task.at("id").as_string());
  }
  boost::json::value run_now(const std::string& task_id, boost::json::value request_id = nullptr) {
    return ok("scheduled_task_run_now",
              boost::json::object{{"taskId", task_id}, {"requestId", std::move(request_id)}});
  }
};

}  // namespace nuvra::testing
