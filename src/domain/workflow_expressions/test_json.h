// The JSON documents of this folder's tests, read with the system's reader.
#pragma once

#include <string_view>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "utils/json_reader.h"

namespace nuvra::domain::workflow_expressions::testing {

inline boost::json::value test_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : boost::json::value();
}

}  // namespace nuvra::domain::workflow_expressions::testing
