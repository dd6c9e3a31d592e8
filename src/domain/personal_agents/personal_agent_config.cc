// Readers of the "personalAgent" object.
#include "domain/personal_agents/personal_agent_config.h"

#include <boost/json.hpp>

namespace nuvra::domain::personal_agents {

namespace bj = boost::json;

namespace {

// Reads settings out of a role's config JSON and turns anything absent or of the wrong JSON type
// into a default instead of an error. The readers go through agent_member, which finds the nested
// object with personal_agent_object and looks up one key in it, so a config that is no object, one
// without the nested object and one without the key all arrive as a null pointer. The pointers
// lead into the caller's config and must not outlive it.
const bj::value* agent_member(const bj::value& config, std::string_view key) {
  const bj::object* agent = personal_agent_object(config);
  return agent ? agent->if_contains(key) : nullptr;
}

// Only a stored boolean false switches a flag off. The text "false" is no boolean, so it reads as
// true.
bool flag_or_on(const bj::value& config, std::string_view key) {
  const bj::value* v = agent_member(config, key);
  return v && v->is_bool() ? v->get_bool() : true;
}

}  // namespace

const bj::object* personal_agent_object(const bj::value& config) {
  const bj::object* o = config.if_object();
  const bj::value* agent = o ? o->if_contains("personalAgent") : nullptr;
  return agent ? agent->if_object() : nullptr;
}

std::string personal_agent_purpose(const bj::value& config) {
  const bj::value* v = agent_member(config, "purpose");
  if (!v || !v->is_string()) return {};
  const std::string_view p = v->get_string();
  // No trimming or case folding: "Resident" and " resident" both give an empty purpose, which
  // resolve_personal_agent_role refuses.
  if (p == "personal_assistant" || p == "resident" || p == "group") return std::string(p);
  return {};
}

std::string personal_agent_approval_mode(const bj::value& config) {
  const bj::value* v = agent_member(config, "approvalMode");
  return v && v->is_string() && v->get_string() == "full_access" ? "full_access" : "ask";
}

bj::value personal_agent_command_target(const bj::value& config) {
  const bj::value* v = agent_member(config, "commandTarget");
  if (v && v->is_string() && (v->get_string() == "host" || v->get_string() == "vm")) return *v;
  return nullptr;
}

bool memory_review_enabled(const bj::value& config) { return flag_or_on(config, "memoryReview"); }
bool practice_review_enabled(const bj::value& config) {
  return flag_or_on(config, "practiceReview");
}
bool practice_review_projects_enabled(const bj::value& config) {
  return flag_or_on(config, "practiceReviewProjects");
}

bool is_personal_agent_paused(const bj::value& config) {
  // A plain true does not pause the agent.
  const bj::value* v = agent_member(config, "paused");
  return v && v->is_object();
}

bj::value personal_agent_color(const bj::value& config) {
  const bj::value* appearance = agent_member(config, "appearance");
  const bj::object* o = appearance ? appearance->if_object() : nullptr;
  const bj::value* color = o ? o->if_contains("color") : nullptr;
  // The colour's type is not checked, so a stored 7 comes back as the number 7.
  return color ? *color : bj::value(nullptr);
}

std::string personal_agent_text(const bj::value& config, std::string_view key) {
  const bj::value* v = agent_member(config, key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace nuvra::domain::personal_agents
