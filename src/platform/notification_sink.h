// The shell's notification facility. Here a sink of files under the stand-in root, one
// document per notification, so tests and people can see what would have been shown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::platform {

// The text of a "fail-next" file in `dir`, taken (the file is removed); none when there is
// none. The sinks' way of standing for a refused platform call.
std::optional<std::string> take_fail_next(const std::filesystem::path& dir);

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

// A notification that opens `launch` (a protocol address) when clicked: the document carries
// it as the toast's launch target and the index line as "launch".
Status show_protocol_toast(const std::filesystem::path& dir, std::string_view app_id,
                           std::string_view title, std::string_view body, std::string_view launch);

}  // namespace nuvra::platform
