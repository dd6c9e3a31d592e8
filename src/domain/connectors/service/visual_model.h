// The model side of the visual actions (director and critic): image content parts in the four
// request dialects, the answer readers, HTTP failure texts that never carry the provider's
// body, and the critic's one model request with its streamed answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/connectors/service/chat_generate.h"
#include "utils/error.h"
#include "utils/json_located.h"

namespace nuvra::domain::connectors::service {

struct VisualImage {
  std::string mime_type;
  std::string data;  // base64, passed on unchanged
};

using nuvra::json::JsonTextFault;
using nuvra::json::parse_json_located;

// Trimmed; an opening fence (with an optional "json" label) and its closing fence removed.
std::string strip_json_code_fence(std::string_view text);

// The "text" string of the first element that is an object holding a string "text".
std::optional<std::string> first_text_part(const boost::json::value& parts);

// The answer text of a model reply by API type.
std::optional<std::string> visual_answer_text(std::string_view api,
                                              const boost::json::value& answer);

// "video_visual_director_http_{status}:body={json|non_json}:reason={reason}". The body itself
// is never part of the text, only whether it was JSON and the provider's error class.
std::string director_http_error(long status, std::string_view body);

// One part per image in the dialect of `api`; nothing for an API type outside the four.
void append_image_parts(std::string_view api, const std::vector<VisualImage>& images,
                        boost::json::array& parts);
// The prompt's text part, then the image parts; none for an unknown API type.
std::optional<boost::json::array> visual_content_parts(std::string_view api,
                                                       std::string_view prompt,
                                                       const std::vector<VisualImage>& images);

// The streamed chat-completions body for the critic.
boost::json::object build_chat_completion_body(std::string_view model_id, boost::json::array parts,
                                               std::uint32_t max_output_tokens);

// The trimmed text after "data:" of each line of one event block that starts with it.
std::vector<std::string_view> sse_data_payloads(std::string_view block);

// One reply rebuilt from a whole chat-completions stream ("\n" line ends): the joined content
// with finish reason "stop" and the last usage seen. Only a stream that stopped and then ended
// with "[DONE]" with content that is not blank is a reply; every other one is a failure code.
Result<boost::json::value> parse_visual_critic_stream(std::string_view text);

// {"inputTokens", "outputTokens", "totalTokens"}, each only when a source key of the reply's
// "usage" (else "usageMetadata") gave a non-negative integer; null when none did.
boost::json::value read_model_usage_tokens(const boost::json::value& answer);

// The transport failure's code before any answer.
std::string visual_critic_error_code(bool timed_out, bool connect_failed);

inline constexpr std::string_view kVisualCriticExecutor = "ai-provider.video-visual-critic";
inline constexpr std::size_t kVisualStreamBudget = 16 * 1024 * 1024;

struct VisualModelCall {
  std::string text;
  std::string model_id;
  std::string provider_id;
  std::string api;
  boost::json::object metadata;  // {"responseReceived", "usage", "transport"}
  std::string executor{kVisualCriticExecutor};
};

struct VisualModelFailure {
  std::string message;
  // Set for an HTTP status outside 2xx and for an answer without text.
  bool answered = false;
  std::optional<long> status;
  std::string executor{kVisualCriticExecutor};
};

// Tracks whether a growing stream buffer is complete: valid UTF-8 throughout, ending with a
// blank line whose last line is the done marker. Each call looks only at the new bytes and the
// buffer's tail, so a long stream is not rescanned per chunk.
class SseCompletionWatch {
 public:
  bool complete_after(const std::string& buffer);

 private:
  std::size_t checked_ = 0;
  bool invalid_ = false;
};

// The critic's model request. `timeout` bounds the whole exchange (none: the client's default);
// `cancelled`, when given, and the shared runtime's stop are looked at while it waits and end
// it as a failed request; once either holds nothing is sent.
std::expected<VisualModelCall, VisualModelFailure> request_visual_critic_model(
    const ModelProviderCandidate& route, std::string_view prompt,
    const std::vector<VisualImage>& images, std::uint32_t max_output_tokens,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    std::function<bool()> cancelled = {});

}  // namespace nuvra::domain::connectors::service
