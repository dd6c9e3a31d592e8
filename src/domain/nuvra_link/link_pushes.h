// What the paired phone is told by push: an assistant that needs the user, an outcome marked
// for notification, a job from the phone that ended. Decided from one look at the assistants
// and the recent jobs against what the previous looks saw.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::domain::nuvra_link {

struct PushAssistant {
  std::string role_id;
  std::string thread_id;
  std::string state = "idle";
  // The outcome and its time.
  std::optional<std::pair<std::string, std::string>> outcome;
};

struct PushJob {
  std::string job_id;
  std::string role_id;
  std::string thread_id;
  bool failed = false;
};

struct LinkPush {
  std::string thread_id;
  std::string assistant_id;
  std::string collapse_id;
  std::string kind;
  friend bool operator==(const LinkPush&, const LinkPush&) = default;
};

struct PushState {
  bool primed = false;
  std::map<std::string, std::string> states;
  std::map<std::string, std::string> outcome_ats;
  std::set<std::string> notified_jobs;
};

// The pushes of this look, the state updated; the first look only records.
std::vector<LinkPush> decide_link_pushes(PushState& state,
                                         const std::vector<PushAssistant>& assistants,
                                         const std::vector<PushJob>& jobs, std::int64_t now_ms);

// The body posted to "/api/mobile/push/notify": assistantId, collapseId, kind, threadId.
boost::json::value link_push_body(const LinkPush& push);

// One entry of the resident roles; none without a string "roleId". The conversation is left
// for the caller.
std::optional<PushAssistant> push_assistant_from_entry(const boost::json::value& entry);

}  // namespace nuvra::domain::nuvra_link
