// The controlled input of a model request: the provider request body of a chat run, kept in
// the run's session folder with secret-looking lines masked, and the index record (provenance)
// that the model input journal stores to find it again and prove it unchanged.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

inline constexpr std::string_view kProviderInputAssembly = "nuvra-provider-input/v1";
inline constexpr std::size_t kControlledInputLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kControlledInputReadLimit = 8 * 1024 * 1024;
inline constexpr std::string_view kControlledInputUnavailableText =
    "model_input_journal_failed: controlled input unavailable";

// The run must be the thread's. Refusals: "model_input_journal_failed: input field rejected"
// (empty, or a top-level key providers do not take), "... input content rejected" (a
// secret-named member or a secret value), "... input size exceeded" (over 4 MiB as compact
// JSON); anything else is "... controlled input unavailable".
Result<boost::json::value> record_controlled_model_input(storage::Connection& c,
                                                         std::string_view thread_id,
                                                         std::string_view run_id,
                                                         const boost::json::value& body);

struct ControlledModelInput {
  boost::json::value fields;
  bool masked = false;
};
// Reads back what an index record points at, checking its digests; the validation refusals
// pass through, every other failure is "... controlled input unavailable".
Result<ControlledModelInput> load_controlled_model_input(storage::Connection& c,
                                                         std::string_view thread_id,
                                                         std::string_view run_id,
                                                         const boost::json::value& index);

// "<canonical chat root>/Chat/<session folder name>" of the run's thread.
Result<std::filesystem::path> resolve_controlled_session_folder(storage::Connection& c,
                                                                std::string_view thread_id,
                                                                std::string_view run_id);

// At most 10 tool calls ("toolCallId", "name", "inputPreview") the run's events after the
// given one requested and no later "tool.completed" names, in the order requested.
Result<boost::json::value> list_unfinished_tool_calls(storage::Connection& c,
                                                      std::string_view run_id,
                                                      std::string_view event_id);

}  // namespace nuvra::domain::chat_store
