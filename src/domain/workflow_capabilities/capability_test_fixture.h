// Test support for the capability tests: a fresh app.db in the test's own data directory with
// every store's steps, and small builders for the node and run a dispatch is given.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "domain/execution_ledger/run_test_fixture.h"
#include "domain/workflow_capabilities/capability_context.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "utils/json_reader.h"

namespace nuvra::domain::workflow_capabilities::testing {

inline boost::json::value js(std::string_view text) {
  auto v = nuvra::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : boost::json::value();
}

inline workflow::WorkflowNode capability_node(std::string id, std::string capability_id) {
  workflow::WorkflowNode node;
  node.id = std::move(id);
  node.type = "capability";
  node.name = "Node " + node.id;
  node.capability_id = std::move(capability_id);
  node.metadata = boost::json::object();
  return node;
}

// The ledger's fixture gives the fresh app.db with every store's steps.
class CapabilityFixture : public execution_ledger::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    run_.id = "run-1";
    run_.workflow_id = "wf-1";
    run_.workflow_version = 3;
  }

  // A capability run of this test's run, already running, for a route to move.
  std::string running_capability_run(const std::string& capability_id) {
    const std::string id = "cap-run-test-" + std::to_string(++serial_);
    auto created = create_capability_run(db_, {.id = id,
                                               .capability_id = capability_id,
                                               .source_kind = "workflow",
                                               .source_id = run_.id});
    EXPECT_TRUE(created) << created.error().text();
    auto moved = transition_capability_run(db_, {.run_id = id, .status = "running"});
    EXPECT_TRUE(moved) << moved.error().text();
    return id;
  }

  CapabilityRunRecord stored(const std::string& id) {
    auto r = get_capability_run(db_, id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : CapabilityRunRecord{};
  }

  std::vector<std::string> event_types(const std::string& id) {
    std::vector<std::string> out;
    auto events = list_capability_run_events(db_, id);
    EXPECT_TRUE(events) << events.error().text();
    if (events)
      for (const auto& e : *events) out.push_back(e.event_type);
    return out;
  }

  workflow::WorkflowRun run_;
  std::vector<workflow::WorkflowApprovalRecord> approvals_;
  int serial_ = 0;
};

}  // namespace nuvra::domain::workflow_capabilities::testing
