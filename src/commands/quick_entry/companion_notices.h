// Notices other parts of the program leave for the desktop companion in the work bar's notice
// folder: at most five a call, newest first, each claimed by renaming its file so that no two
// claimers get the same notice.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::commands::quick_entry {

struct CompanionNotice {
  std::string id;
  std::string title;
  std::string body;
};
NUVRA_RECORD(CompanionNotice, "CompanionNotice", field("id", &T::id), field("title", &T::title),
             field("body", &T::body))

// "<data>/state/runtime/work-bar-notices".
std::filesystem::path work_bar_notice_dir();
// Creates the folder and its empty ".pet-receiver" marker; failures are ignored.
void ensure_work_bar_notice_receiver(const std::filesystem::path& folder);
// The ".pending" notices, newest first by file time, up to `limit`, each moved to ".shown".
// Unreadable notices, those kept for the work bar itself ("system": true) and those another
// claimer moved first are skipped and left in place.
std::vector<CompanionNotice> claim_work_bar_notices(const std::filesystem::path& folder,
                                                    std::size_t limit);

}  // namespace nuvra::commands::quick_entry
