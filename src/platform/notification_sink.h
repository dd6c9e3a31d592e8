// The shell's notification facility. Here a sink of files under the stand-in root, one
// document per notification, so tests and people can see what would have been shown.
#pragma once

#include <filesystem>
#include <string_view>

#include "utils/error.h"

namespace nuvra::platform {

// <standin>/notifications
std::filesystem::path notification_sink_dir();

// Writes "<seq>.xml" (a toast document with the title and body) and appends one line
// {"seq","appId","time","kind","title","body"} to "index.jsonl". A file "fail-next" in the
// folder makes this call fail with its text (the file is removed), to stand for a refused
// notification. Error: the system error text.
Status show_notification(std::string_view app_id, std::string_view kind, std::string_view title,
                         std::string_view body);
// The same into a given sink folder.
Status show_notification(const std::filesystem::path& dir, std::string_view app_id,
                         std::string_view kind, std::string_view title, std::string_view body);

}  // namespace nuvra::platform
