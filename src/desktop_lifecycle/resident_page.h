// When the resident page last polled the personal-agent jobs: the current UTC time in
// <state>/desktop/resident-page-seen, replaced on each poll.
#pragma once

#include <filesystem>

namespace nuvra::desktop_lifecycle {

std::filesystem::path resident_page_marker_path();
// Never fails towards its caller: a failed write is logged.
void record_resident_page_poll();

}  // namespace nuvra::desktop_lifecycle
