// The model input a conversation last recorded, read back from the journal and checked against
// the digest of what was sent, with the tool calls that are still open after it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

// The request body recorded by the run's "model.input.recorded" event. A body whose lines were
// masked is returned without the digest comparison, as it can no longer match what was sent.
Result<boost::json::value> load_recorded_model_input(storage::Connection& c,
                                                     std::string_view run_id,
                                                     std::string_view event_id);

// What resuming a conversation's latest model call needs: the run and turn of the recorded
// request, its verified body and the run's tool calls still open after it.
struct ModelInputReplay {
  std::string run_id;
  boost::json::value turn_id;  // the payload's "turnId", null when absent
  boost::json::value body;
  boost::json::value unfinished_calls;
};
NUVRA_RECORD(ModelInputReplay, "ModelInputReplay", field("runId", &T::run_id),
             field("turnId", &T::turn_id), field("body", &T::body),
             field("unfinishedCalls", &T::unfinished_calls))

// The newest recorded input with a provenance among the thread's runs; none when there is no
// such event.
Result<std::optional<ModelInputReplay>> read_latest_chat_model_input(storage::Connection& c,
                                                                     std::string_view thread_id);

}  // namespace nuvra::domain::chat_store
