// The channel set-up exercised end to end on the user's own configuration: per channel a save
// filled with test values (the user's values kept), a reload, the channel test, a clear and a
// check that it is empty; every channel put back as it was, and a report file written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

struct ChannelRegressionStep {
  std::string name;
  bool passed = false;
  std::string message;
};
NUVRA_RECORD(ChannelRegressionStep, "ChannelRegressionStep", field("name", &T::name),
             field("passed", &T::passed), field("message", &T::message))

struct ChannelRegressionResult {
  std::string channel_id;
  std::string channel_type;
  bool core_passed = false;
  bool test_passed = false;
  std::string test_message;
  std::vector<ChannelRegressionStep> steps;
};
NUVRA_RECORD(ChannelRegressionResult, "ChannelRegressionResult", field("channelId", &T::channel_id),
             field("channelType", &T::channel_type), field("corePassed", &T::core_passed),
             field("testPassed", &T::test_passed), field("testMessage", &T::test_message),
             field("steps", &T::steps))

struct ChannelRegressionReport {
  std::string generated_at;
  bool overall_passed = false;
  std::vector<ChannelRegressionResult> items;
  std::string report_path;
};
NUVRA_RECORD(ChannelRegressionReport, "ChannelRegressionReport",
             field("generatedAt", &T::generated_at), field("overallPassed", &T::overall_passed),
             field("items", &T::items), field("reportPath", &T::report_path))

// The fixed test values of a channel id; none for an id not in the table.
boost::json::object channel_test_config(std::string_view channel_id);
// The stored object with every test value it lacks added; stored values win.
boost::json::value merge_channel_test_config(const boost::json::value& stored,
                                             const boost::json::object& test_values);

Result<ChannelRegressionReport> run_channel_regression_checklist();

}  // namespace nuvra::commands::connectors
