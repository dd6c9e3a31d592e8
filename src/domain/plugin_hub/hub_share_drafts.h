// Local share drafts of a Work Pack or workflow template package: the package checked against
// the kind it is meant for, stored with a small draft record in a folder of its own, and the
// portal address where the sharing continues. Nothing is sent anywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugin_hub {

struct HubShareDraftInput {
  std::string kind;
  boost::json::value package;
};
NUVRA_RECORD(HubShareDraftInput, "HubShareDraftInput", field("kind", &T::kind),
             field("package", &T::package))

struct HubShareDraftResult {
  std::string draft_id, kind, package_id, version, title, digest, package_path, draft_path,
      portal_url, status;
};
NUVRA_RECORD(HubShareDraftResult, "HubShareDraftResult", field("draftId", &T::draft_id),
             field("kind", &T::kind), field("packageId", &T::package_id),
             field("version", &T::version), field("title", &T::title),
             field("digest", &T::digest), field("packagePath", &T::package_path),
             field("draftPath", &T::draft_path), field("portalUrl", &T::portal_url),
             field("status", &T::status))

// The trimmed text when it is 1 to 160 bytes of ASCII letters, digits, "-", "." and "_" and
// neither "." nor ".."; else "<label> 包含不安全字符".
Result<std::string> validate_hub_path_segment(std::string_view text, std::string_view label);

// <components>/hub/share-drafts.
std::filesystem::path hub_share_drafts_dir();

// A folder is a draft only when it holds "share-draft.json"; the folder appears under its
// final name with both files in it, or not at all. `portal_base_url` is the account's.
Result<HubShareDraftResult> create_hub_share_draft(const HubShareDraftInput& input,
                                                   std::string_view portal_base_url);

// The web portal's built-in origin, used when the account names none.
std::string builtin_portal_base_url();

}  // namespace nuvra::domain::plugin_hub
