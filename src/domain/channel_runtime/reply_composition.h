// The text an automatic channel reply sends: date questions and corrections answered without a
// model (from the machine's local date or a date the conversation stated), everything else by
// the runtime text model with a fixed prompt, and a fixed acknowledgement when it cannot answer.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "domain/channel_runtime/agent_dispatch.h"
#include "utils/error.h"

namespace nuvra::domain::channel_runtime {

struct ChannelReply {
  std::string text;
  boost::json::value metadata;
};

// One prompt to the runtime text model; blocks while the model answers.
using TextCompletion = std::function<Result<std::string>(std::string_view prompt)>;

// Never fails. `today` is the machine's local date as (year, month, day).
ChannelReply compose_channel_reply(const ChannelAgentJob& job, const TextCompletion& complete);
ChannelReply compose_channel_reply(const ChannelAgentJob& job, const TextCompletion& complete,
                                   int year, unsigned month, unsigned day);
ChannelReply fallback_channel_reply(const ChannelAgentJob& job);

// One or two ASCII digits at `pos` (of the code points in `chars`): the value and the position
// after them.
std::optional<std::pair<unsigned, std::size_t>> parse_small_number(const std::u32string& chars,
                                                                   std::size_t pos);

// Forgets every remembered date, for tests that share one process.
void clear_remembered_dates_for_testing();

}  // namespace nuvra::domain::channel_runtime
