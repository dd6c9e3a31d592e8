// The controlled input of a model request: the provider request body of a chat run, kept
// beside the session ledgers with secret-looking lines masked, and the provenance the model
// input journal records for it.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

inline constexpr std::string_view kProviderInputAssembly = "nuvra-provider-input/v1";
inline constexpr std::size_t kControlledInputLimit = 4 * 1024 * 1024;

// The run must be the thread's. Refusals: "model_input_journal_failed: input field rejected"
// (the body is not an object with a text `model`), "model_input_journal_failed: input size
// exceeded" (over 4 MiB as compact JSON).
Result<boost::json::value> record_controlled_model_input(storage::Connection& c,
                                                         std::string_view thread_id,
                                                         std::string_view run_id,
                                                         const boost::json::value& body);

}  // namespace nuvra::domain::chat_store
