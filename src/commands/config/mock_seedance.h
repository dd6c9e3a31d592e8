// The development fake video provider: "mock-seedance" with its one model, written into the
// configuration document and registered, while mock providers are enabled for the process.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "utils/error.h"

namespace nuvra::commands::config {

// baseUrl "mock://seedance" and the model "seedance-fake-2.0" of protocol "nuvra-mock-seedance".
boost::json::object mock_seedance_provider_entry();

// The body of `install_mock_seedance_provider` (no read-only guard).
Result<std::string> install_mock_seedance_provider();

}  // namespace nuvra::commands::config
