#include "domain/nuvra_link/link_pushes.h"

#include <algorithm>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::nuvra_link {

namespace {

std::string first_chars(std::string_view text) { return std::string(truncate_chars(text, 16)); }

}  // namespace

std::vector<LinkPush> decide_link_pushes(PushState& state,
                                         const std::vector<PushAssistant>& assistants,
                                         const std::vector<PushJob>& jobs, std::int64_t now_ms) {
  const bool primed = state.primed;
  state.primed = true;
  std::vector<LinkPush> made;
  for (const PushAssistant& a : assistants) {
    std::optional<std::string> before;
    if (auto found = state.states.find(a.role_id); found != state.states.end()) {
      before = found->second;
    }
    state.states[a.role_id] = a.state;
    if (primed && a.state == "needs_you" && before != a.state) {
      made.push_back({a.thread_id, a.role_id,
                      fmt::format("n:{}:{}", first_chars(a.role_id), now_ms / 1000), "needs_you"});
    }
    if (a.outcome) {
      const auto& [outcome, at] = *a.outcome;
      std::optional<std::string> seen;
      if (auto found = state.outcome_ats.find(a.role_id); found != state.outcome_ats.end()) {
        seen = found->second;
      }
      state.outcome_ats[a.role_id] = at;
      if (primed && seen != at && outcome == "notify") {
        made.push_back({a.thread_id, a.role_id,
                        fmt::format("o:{}:{}", first_chars(a.role_id), first_chars(at)), "reply"});
      }
    }
  }
  for (const PushJob& job : jobs) {
    const bool fresh = state.notified_jobs.insert(job.job_id).second;
    if (primed && fresh) {
      made.push_back({job.thread_id, job.role_id, fmt::format("j:{}", first_chars(job.job_id)),
                      job.failed ? "failed" : "reply"});
    }
  }
  // A conversation that needs the user hears only that.
  std::set<std::string> needing;
  for (const LinkPush& p : made) {
    if (p.kind == "needs_you") needing.insert(p.thread_id);
  }
  std::vector<LinkPush> kept;
  for (std::size_t i = 0; i < made.size(); ++i) {
    const LinkPush& p = made[i];
    if (p.kind != "needs_you" && needing.contains(p.thread_id)) continue;
    // Of one conversation and kind only the last stays.
    const bool later = std::any_of(made.begin() + static_cast<std::ptrdiff_t>(i) + 1, made.end(),
                                   [&](const LinkPush& q) {
                                     return q.thread_id == p.thread_id && q.kind == p.kind;
                                   });
    if (!later) kept.push_back(p);
  }
  return kept;
}

boost::json::value link_push_body(const LinkPush& push) {
  return boost::json::object{{"assistantId", push.assistant_id},
                             {"collapseId", push.collapse_id},
                             {"kind", push.kind},
                             {"threadId", push.thread_id}};
}

std::optional<PushAssistant> push_assistant_from_entry(const boost::json::value& entry) {
  const boost::json::object* o = entry.if_object();
  if (o == nullptr) return std::nullopt;
  const boost::json::value* role = o->if_contains("roleId");
  if (role == nullptr || !role->is_string()) return std::nullopt;
  PushAssistant a;
  a.role_id = std::string(role->as_string());
  if (const boost::json::value* s = o->if_contains("state"); s && s->is_string()) {
    a.state = std::string(s->as_string());
  }
  if (const boost::json::value* last = o->if_contains("lastOutcome"); last && last->is_object()) {
    const boost::json::value* outcome = last->as_object().if_contains("outcome");
    const boost::json::value* at = last->as_object().if_contains("at");
    if (outcome && outcome->is_string() && at && at->is_string()) {
      a.outcome.emplace(std::string(outcome->as_string()), std::string(at->as_string()));
    }
  }
  return a;
}

}  // namespace nuvra::domain::nuvra_link
