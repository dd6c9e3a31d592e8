// Small stateless rules other subsystems call: error values of the head-less chat path, agent
// kind and for-each path checks, Office relationship attributes, the material text limit, the
// memory tidy order, process listing parsers and the provider secret metadata error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace pugi {
class xml_node;
}

namespace nuvra::commands::config {

Error err_headless_storage_failed();
Error err_headless_canonical_rejected();

// Refuses a kind outside the ten agent kinds, naming it.
Status check_agent_kinds(const std::vector<std::string>& kinds);

// "Id" and "Target" of a relationship element, when both are there.
std::optional<std::pair<std::string, std::string>> relationship_id_and_target(
    const pugi::xml_node& element);

// Every path is "$.item" or begins with "$.item." or "$.item["; the first other one is named.
Status check_for_each_item_paths(const std::vector<std::string>& paths);

std::optional<std::string> source_ref_text(const boost::json::value& value);

Status check_material_text_lengths(const std::vector<std::string>& texts);

struct MemoryReading {
  std::string status;
  std::uint64_t support_count = 0;
  std::string last_supported_at;
};
// Strict weak order: unconfirmed first, then fewer supports, then the older support time.
bool order_memory_readings(const MemoryReading& a, const MemoryReading& b);
bool differs_from_text(const std::optional<std::string>& given, std::string_view text);

std::vector<std::uint32_t> process_ids_from_listing(const std::vector<std::string>& lines,
                                                    std::string_view text);
std::optional<std::uint32_t> listening_process_id(const std::vector<std::string>& lines,
                                                  std::uint16_t port);

Error provider_secret_metadata_error(std::string_view system_message);

}  // namespace nuvra::commands::config
