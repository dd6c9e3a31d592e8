// Reading the normalized chat intent a run carries.
#include "domain/chat_store/chat_intent_records.h"

namespace nuvra::domain::chat_store {

Result<NuvraNormalizedChatIntentEnvelope> read_normalized_chat_intent(
    const boost::json::value& value) {
  auto envelope = from_json_value<NuvraNormalizedChatIntentEnvelope>(value);
  if (!envelope) {
    return fail("normalizedIntentJson does not match Nuvra normalized intent contract: {}",
                envelope.error());
  }
  return envelope;
}

}  // namespace nuvra::domain::chat_store
