// Live artifact references in workflow data: "nuvra-live-artifact://<id>" texts and reference
// objects, expanded into a snapshot of the indexed artifact or a "missing" object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace nuvra::domain::live_artifacts {

inline constexpr std::string_view kLiveArtifactUriPrefix = "nuvra-live-artifact://";

// The artifact id of a reference text: the trimmed text must begin with the prefix exactly and
// leave a non-blank remainder, which is taken whole (trimmed) as the id.
std::optional<std::string> live_artifact_ref_id(std::string_view text);

// Every reference inside `value` replaced, structure kept; never fails: a reference that does
// not resolve becomes the missing object. Each reference costs one index read.
boost::json::value resolve_live_artifact_ref(boost::json::value value);

}  // namespace nuvra::domain::live_artifacts
