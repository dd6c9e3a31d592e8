// Test support for the knowledge commands: the command harness over an app.db with every
// migration, and calls that must succeed or be refused.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::knowledge {

class KnowledgeCommandTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // A call that must succeed; its value.
  boost::json::value ok(std::string command, const boost::json::value& args) {
    auto o = call(command, boost::json::serialize(args));
    EXPECT_TRUE(o.ok) << command << ": " << o.json;
    return json::parse(o.json).value_or(nullptr);
  }
  // A call that must fail; its error text.
  std::string refused(std::string command, const boost::json::value& args) {
    auto o = call(command, boost::json::serialize(args));
    EXPECT_FALSE(o.ok) << o.json;
    auto v = json::parse(o.json);
    return v && v->is_string() ? std::string(v->as_string()) : o.json;
  }
  static boost::json::value input(boost::json::object in) {
    return boost::json::object{{"input", std::move(in)}};
  }
};

}  // namespace nuvra::commands::knowledge
