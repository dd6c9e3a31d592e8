// The input assets of a media request projected, for one route candidate, into the form its
// provider accepts: a ComfyUI first frame read inline, the size bound of MiniMax H3 behind the
// managed gateway, and the controlled Velkora job URLs Grok Imagine takes instead of local
// pictures. Every other route gets the assets unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/capability_runtime/media_input_assets.h"
#include "commands/config/media_records.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"

namespace nuvra::commands::capability_runtime {

// Above this sum of uri lengths (60 MiB) MiniMax H3 refuses its reference material.
inline constexpr std::uint64_t kMiniMaxH3ReferenceBytes = 62914560;

// The trimmed text begins with "https://" or "http://".
bool is_http_url(std::string_view text);
// The trimmed URL when its path (before "?" or "#") ends in a picture suffix, any case; else
// the message that Grok Imagine cannot tell the format.
Result<std::string> require_image_reference_url(std::string_view url);
// The job storage's "publicReferenceUrl", trimmed, when it is an http(s) picture URL.
std::optional<std::string> stored_public_reference_url(const std::optional<boost::json::value>& storage);

// The trimmed text at "/mediaRequest/<key>" of a job's metadata; none when missing, not a
// text or blank.
std::optional<std::string> media_request_string(const boost::json::value& metadata,
                                                std::string_view key);
// The generation request a job was made from, rebuilt from its columns and its stored
// "mediaRequest"; what cannot be read stays absent. Board, character and previs references
// never come back.
config::GenerateMediaArtifactInput media_request_from_job_metadata(
    const domain::workflow_capabilities::MediaJobRecord& job,
    const std::optional<std::string>& cwd = std::nullopt);

// The route's copy of `inputs`; `inputs` itself is left for the next candidate. Reads source
// jobs and may poll a provider once per local picture; writes nothing.
Result<std::vector<ProviderInputAsset>> project_provider_input_assets(
    const config::MediaProviderRoute& route, const config::GenerateMediaArtifactInput& request,
    const std::vector<ProviderInputAsset>& inputs, const boost::json::value& app_config);

}  // namespace nuvra::commands::capability_runtime
