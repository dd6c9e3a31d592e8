// One lock guards the map; it is held only for the lookup and the token's cancel.
#include "domain/design_boards/previs_proposal_runs.h"

#include <map>
#include <utility>

#include "utils/poison_mutex.h"

namespace nuvra::domain::design_boards {

namespace {

struct Registry {
  PoisonMutex mutex;
  std::map<std::string, ProposalToken, std::less<>> runs;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives to the end of the process
  return *r;
}

}  // namespace

Status register_scene_proposal_run(std::string run_id, ProposalToken token) {
  auto guard = registry().mutex.lock();
  if (!guard) return fail("Proposal cancellation unavailable");
  registry().runs.insert_or_assign(std::move(run_id), std::move(token));
  return ok();
}

bool unregister_scene_proposal_run(std::string_view run_id) {
  auto guard = registry().mutex.lock();
  if (!guard) return false;
  auto it = registry().runs.find(run_id);
  if (it == registry().runs.end()) return false;
  const bool cancelled = it->second && it->second->cancel_requested();
  // Later cancels find no entry, and the token no longer takes one.
  if (it->second) it->second->mark_finished();
  registry().runs.erase(it);
  return cancelled;
}

Result<bool> cancel_scene_proposal_run(std::string_view run_id) {
  auto guard = registry().mutex.lock();
  if (!guard) return fail("Proposal cancellation unavailable");
  auto it = registry().runs.find(run_id);
  if (it == registry().runs.end() || !it->second) return false;
  return it->second->cancel_model_request();
}

}  // namespace nuvra::domain::design_boards
