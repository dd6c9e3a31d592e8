// The push task: every 4 s, while a phone is paired, the assistants and the phone's recent jobs
// are read, compared with the previous look, and each change is posted to the cloud's push
// endpoint unless a phone has that conversation open.
#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "commands/nuvra_link/link_blocking.h"
#include "commands/nuvra_link/link_host.h"
#include "commands/nuvra_link/link_v2_tasks.h"
#include "domain/nuvra_link/link_pushes.h"
#include "domain/nuvra_link/link_v2_files.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::commands::nuvra_link {

namespace {

namespace asio = boost::asio;
namespace link = domain::nuvra_link;
using namespace std::chrono_literals;

// Runs one endless loop that turns changes in assistants and finished jobs into cloud
// notifications. Each pass waits for its time, asks whether a phone is paired, reads the stores,
// decides what is new and posts it. Work that blocks goes to the blocking pool and is awaited, so
// passes never overlap. What is remembered between passes lives in the coroutine: the push state
// used for the decision, and a cache of conversation ids that is moved into the reading job and
// comes back with its result.
constexpr std::string_view kPushTarget = "nuvra_link_desktop::push";
constexpr auto kPushEvery = 4s;
// At one pass every 4 s, a finished job stays in view for about 30 passes, so one failed or late
// read does not lose it. Telling repeats apart is left to the push state.
constexpr auto kJobWindow = 120s;

using ConversationCache = std::map<std::string, std::string>;

struct PushInputs {
  std::vector<link::PushAssistant> assistants;
  std::vector<link::PushJob> jobs;
  // The cache travels back with the inputs because the job took it over by move.
  ConversationCache cache;
};

std::string assistant_conversation_or_default(const std::string& role_id) {
  auto thread = link_host().assistant_thread(role_id);
  // When the lookup fails the id is built from the role: "r1" gives "personal-agent:r1". The
  // caller caches this fallback like a real answer.
  return thread ? *thread : "personal-agent:" + role_id;
}

// The host is asked once per role; later calls return the stored id. The reference stays valid
// when other roles are added, since a std::map does not move its entries.
const std::string& cached_conversation(ConversationCache& cache, const std::string& role_id) {
  auto found = cache.find(role_id);
  if (found == cache.end()) {
    found = cache.emplace(role_id, assistant_conversation_or_default(role_id)).first;
  }
  return found->second;
}

// Blocks on the stores, so it must run on the blocking pool. Any error return drops the cache
// passed in, and the next pass then fills a new one.
Result<PushInputs> read_push_inputs(ConversationCache cache) {
  const LinkHost& host = link_host();
  PushInputs inputs;
  NUVRA_TRY_LET(boost::json::value roles, host.resident_roles());
  // A value that is not an array counts as no assistants, and an entry that can't be read is
  // skipped; neither stops the jobs from being read.
  if (const boost::json::array* list = roles.if_array()) {
    for (const boost::json::value& entry : *list) {
      auto assistant = link::push_assistant_from_entry(entry);
      if (!assistant) continue;
      assistant->thread_id = cached_conversation(cache, assistant->role_id);
      inputs.assistants.push_back(std::move(*assistant));
    }
  }
  NUVRA_TRY_LET(storage::Connection db, host.open_database());
  // Cut to whole seconds, which only widens the window: at 12:02:00.7 the limit is 12:00:00. The
  // query compares it with updated_at as a bound text value.
  const std::string since = format_rfc3339(
      std::chrono::time_point_cast<std::chrono::seconds>(now() - kJobWindow));
  // The left join keeps jobs that have no chat run, and COALESCE turns their missing thread into
  // an empty string, which the loop replaces with the role's conversation.
  NUVRA_TRY_LET(auto statement,
                db.prepare("SELECT j.id, j.role_id, j.status, COALESCE(r.thread_id, '') "
                           "FROM personal_agent_jobs j LEFT JOIN chat_runs r "
                           "ON r.run_id = j.chat_run_id WHERE j.source = 'app' AND "
                           "j.status IN ('completed', 'failed') AND j.updated_at >= ?1"));
  NUVRA_TRY(statement.bind_text(1, since));
  for (;;) {
    NUVRA_TRY_LET(storage::StepResult step, statement.step());
    if (step == storage::StepResult::kDone) break;
    link::PushJob job;
    job.job_id = statement.column_text(0);
    job.role_id = statement.column_text(1);
    job.failed = statement.column_text(2) == "failed";
    job.thread_id = statement.column_text(3);
    if (job.thread_id.empty()) job.thread_id = cached_conversation(cache, job.role_id);
    inputs.jobs.push_back(std::move(job));
  }
  inputs.cache = std::move(cache);
  return inputs;
}

}  // namespace

// The shared pointer is taken by value, so the coroutine's frame keeps the server alive for as
// long as the loop exists.
asio::awaitable<void> push_link_v2_notification(std::shared_ptr<LinkV2Server> server) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  link::PushState state;
  ConversationCache cache;
  // Starting at the current time makes the first pass run at once.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    // Waiting for a fixed point in time keeps passes on a 4 s grid. If the pass due at 4 s is busy
    // until 13 s, the wait for 8 s ends at once, that pass runs at 13 s, and the next is due at 16
    // s.
    timer.expires_at(due);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Passes missed while one was busy are skipped.
    const auto now_steady = std::chrono::steady_clock::now();
    while (due <= now_steady) due += kPushEvery;

    auto paired_check = [] { return !link::load_phone_registry().empty(); };
    auto paired = co_await run_link_blocking("nuvra_link_v2_push_paired", std::move(paired_check));
    // A failed check is treated like "no phone paired": the pass ends and `state` stays as it was.
    if (!paired || !*paired) continue;
    auto read = [cache = std::move(cache)]() mutable { return read_push_inputs(std::move(cache)); };
    auto inputs = co_await run_link_blocking("nuvra_link_v2_push_state", std::move(read));
    // A moved-from map has unspecified contents, so it is emptied before the early exit below can
    // carry it into the next pass.
    cache.clear();
    if (!inputs) continue;
    cache = std::move(inputs->cache);
    // Runs on the coroutine's own executor, between awaits, so `state` needs no lock.
    const auto pushes = link::decide_link_pushes(state, inputs->assistants, inputs->jobs,
                                                 static_cast<std::int64_t>(now_epoch_millis()));
    for (const link::LinkPush& push : pushes) {
      // The push is dropped, not put off: nothing keeps it for a later pass.
      if (link_thread_watched(*server, push.thread_id)) {
        NUVRA_LOG_INFO(kPushTarget, "[NuvraLinkV2] push skipped ({}): open on a phone",
                       push.kind);
        continue;
      }
      NUVRA_LOG_INFO(kPushTarget, "[NuvraLinkV2] push {} ({})", push.kind, push.collapse_id);
      // The body is built now and owned by the job, so the pool thread does not touch `push`.
      auto post = [body = link::link_push_body(push)] {
        return link_host().cloud_post("/api/mobile/push/notify", body);
      };
      auto sent = co_await run_link_blocking("nuvra_link_v2_push_send", std::move(post));
      // Only errors are logged; false, meaning no signed-in account, passes silently. Posts are
      // awaited one at a time, and a failed one does not stop the rest.
      if (!sent) {
        NUVRA_LOG_INFO(kPushTarget, "[NuvraLinkV2] push not sent ({}): {}", push.kind,
                       sent.error().text());
      }
    }
  }
}

}  // namespace nuvra::commands::nuvra_link
