// The acknowledgement a chat's Notion append leaves on its invocation, read back after a restart:
// only a complete, self-consistent one names the blocks a reconciliation may look for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/usage_store.h"

namespace nuvra::domain::connectors::service {

// Trimmed, 1 to 160 bytes of ASCII letters, digits, ".", "_", ":" and "-".
std::optional<std::string> notion_safe_identifier(std::string_view text);

struct NotionAppendDescriptor {
  std::string instance_id;
  std::string run_id;
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::string tool_id;
  std::string parent_block_id;  // 32 lower-case hexadecimal digits
  std::vector<std::string> effect_refs;
  ConnectorActionResult replay;
};

// None unless the invocation is a chat's Notion document.write whose stored outcome holds an
// acknowledgement matching the invocation, 1 to 50 block refs and a completed replay result
// of the same connection.
std::optional<NotionAppendDescriptor> parse_notion_write_acknowledgement(
    const ConnectorActionInvocation& invocation);

}  // namespace nuvra::domain::connectors::service
