// The reference library's commands: a page of a project's reference pictures (after moving
// older web-capture material sets into the library), removing one, marking one used. Store
// failures answer their bare code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/browser_capture/image_references.h"
#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::action_neighbours {

struct ImageReferenceListQuery {
  std::optional<std::string> project_id;
  std::optional<std::string> query;
  std::optional<std::uint32_t> limit;  // 60 when absent
  std::optional<std::uint32_t> offset;
  std::optional<std::string> focus_id;  // kept at the front of the first page
};

// The page answers as its record, in its own key order.
// Grants the web view each available picture; one that cannot be granted reads unavailable.
void allow_image_reference_previews(std::vector<domain::browser_capture::ImageReference>& items);
Result<domain::browser_capture::ImageReferencePage> image_reference_list(
    const ImageReferenceListQuery& query);
Result<boost::json::value> image_reference_delete(std::string_view id);
Result<boost::json::value> image_reference_mark_used(std::string_view id);

Status register_image_reference_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::action_neighbours
