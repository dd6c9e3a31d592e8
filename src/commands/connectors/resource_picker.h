// The resource picker of one connection: its stored resources filtered and paged, with the
// permission scope mappings its adapter offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

struct ConnectionResourcePickerInput {
  std::string instance_id;
  std::optional<std::string> kind;
  std::optional<std::string> capability_id;
  std::optional<std::string> status;
  std::optional<std::string> search;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> cursor;
};
NUVRA_RECORD(ConnectionResourcePickerInput, "ConnectionResourcePickerInput",
             field("instanceId", &T::instance_id), field("kind", &T::kind),
             field("capabilityId", &T::capability_id), field("status", &T::status),
             field("search", &T::search), field("scopeKind", &T::scope_kind),
             field("scopeId", &T::scope_id), field("limit", &T::limit), field("cursor", &T::cursor))

struct ResourcePage {
  std::vector<domain::connectors::records::ResourceHandle> resources;
  std::optional<std::string> next_cursor;
  std::size_t offset = 0;
  std::size_t limit = 0;
  bool has_more = false;
};
// Offset from the cursor (an unsigned decimal, optional "+"; anything else 0; at most the
// count); limit 25 when absent, 1..100.
ResourcePage page_connection_resources(std::vector<domain::connectors::records::ResourceHandle> all,
                                       const std::optional<std::string>& cursor,
                                       std::optional<std::uint32_t> limit);

Result<OrderedJson> pick_connection_resources(const ConnectionResourcePickerInput& input);

Status register_resource_picker_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::connectors
