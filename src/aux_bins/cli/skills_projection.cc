// Session skill projection while no skills registry exists.
#include "aux_bins/cli/skills_projection.h"

namespace nuvra::aux_bins::cli {

Result<SessionSkillProjection> project_session_skills(std::string_view source,
                                                      std::string_view session_key) {
  return SessionSkillProjection{std::string(source), std::string(session_key), 0, {}};
}

}  // namespace nuvra::aux_bins::cli
