// Where a "browser.screenshot" may keep its picture: a JPEG file inside a live artifact of the
// project the grant covers. Providers never choose the place; the file is checked after a
// provider wrote it.
#pragma once

#include <filesystem>
#include <optional>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

inline constexpr std::uintmax_t kCaptureByteLimit = 1125000;
inline constexpr unsigned kCaptureDimensionLimit = 4096;

// None when the input asks for no capture; else `<artifact folder>/capture-<uuid>.jpg`.
Result<std::optional<std::filesystem::path>> prepare_browser_capture(
    const records::ResolvedConnectionRoute& route, const boost::json::value& input);
// The capture description of a file a provider wrote (keys in ascending order).
Result<boost::json::object> persist_browser_capture(const std::filesystem::path& path);

}  // namespace nuvra::domain::connectors::adapters::browser_automation
