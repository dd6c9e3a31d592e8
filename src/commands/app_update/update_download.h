// The update package download: resumable into "package.part" (Range and If-Range only with a
// strong entity tag), checkpointed every 4 MiB, verified by its signature, then kept in
// "package.cache" for the install.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "domain/app_update/self_update_state.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::app_update {

std::optional<std::string> parse_strong_etag(std::optional<std::string_view> value);
// (start, end, total) of "bytes start-end/total" with start <= end < total <= 2 GiB.
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_content_range(
    std::optional<std::string_view> value);

// `explicit_request`: a check runs first. The state after the download, or the failure text.
// Run as work of the shared runtime, the transfer ends (its checkpoint kept) once that runtime
// stops.
Result<domain::app_update::AppSelfUpdateState> download_app_update(invoke::AppHandle& app,
                                                                   bool explicit_request);

// The process-wide operation lock of downloads and installs, only ever tried.
bool try_lock_update_operation();
void unlock_update_operation();

}  // namespace nuvra::commands::app_update
