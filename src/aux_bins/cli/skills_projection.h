// The session skill projection that warm acceptance triggers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::aux_bins::cli {

struct SessionSkillProjection {
  std::string source;
  std::string session_key;
  std::size_t skill_count = 0;
  std::string manifest_path;
};

// Without an installed-skills registry there is nothing to project: no skill, no manifest
// written (the manifest path stays empty). The skills store replaces this with the real
// projection into the session's skills folder and manifests.
Result<SessionSkillProjection> project_session_skills(std::string_view source,
                                                      std::string_view session_key);

}  // namespace nuvra::aux_bins::cli
