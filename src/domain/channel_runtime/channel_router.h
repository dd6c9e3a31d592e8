// The one road every parsed channel message takes: filed as an Inbox task of the default
// company once (a repeat of the same provider message is recognised and only audited), with one
// audit event either way.
#pragma once

#include <boost/json/value.hpp>

#include "domain/channel_runtime/inbound_message.h"
#include "utils/error.h"

namespace nuvra::domain::channel_runtime {

// The ingest result: accepted, duplicate, channelId, sourceSessionKey, sourceMessageId,
// inboxTask, appConnection, auditEventType, auditRecorded, summary and, for a repeat,
// agentDispatch. Store and audit failures are returned unchanged; a task already created stays.
Result<boost::json::value> route_channel_message(ChannelInboundMessage message);

}  // namespace nuvra::domain::channel_runtime
