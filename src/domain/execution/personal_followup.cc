// Personal follow-up observation.
#include "domain/execution/personal_followup.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <date/tz.h>
#include <boost/json.hpp>

#include "platform/time_zones.h"
#include "utils/hash.h"

namespace nuvra::domain::execution {

namespace bj = boost::json;

namespace {

// Decides what one observation of a watched source leads to and builds the JSON report of that
// decision. The observation function rejects an inactive follow-up and a source without coverage
// first, then compares the reported changes with the references already dispatched to find the
// fresh ones. Baseline, active run and local hour then settle whether those are dispatched or stay
// pending. The same dedupe key reader serves both this comparison and the stepwise collector at
// the end. No state is kept here: dispatched and pending references come in with the context, and
// the new pending list goes out in the report.
const bj::value* member(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

bj::array texts(const std::vector<std::string>& list) {
  bj::array out;
  for (const std::string& t : list) out.emplace_back(t);
  return out;
}

// The user's local hour, none when the zone cannot be resolved.
std::optional<int> local_hour(std::string_view zone, std::int64_t now_ms) {
  // locate_zone throws for a name it doesn't know; the catch turns that into no hour, which the
  // quiet hours check lets through.
  try {
    const date::time_zone* tz = date::locate_zone(zone);
    const auto instant =
        std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(now_ms));
    const auto offset =
        platform::zone_info(tz, std::chrono::floor<std::chrono::seconds>(instant)).offset;
    const auto local =
        date::local_time<std::chrono::milliseconds>(instant.time_since_epoch()) + offset;
    // Flooring goes to the earlier day even for times before 1970, so the time of day is never
    // negative. For example, 21:00 UTC with an offset of one hour gives 22.
    const auto day = date::floor<date::days>(local);
    return static_cast<int>(date::make_time(local - day).hours().count());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string personal_followup_dispatch_key(std::string_view key,
                                           std::vector<std::string> references) {
  // The list is a by-value copy, so sorting leaves the caller's order alone while making the key
  // independent of it.
  std::sort(references.begin(), references.end());
  std::string input(key);
  input.push_back('\n');
  // Key "k" with references b and a hashes the text k, a, b, separated by newlines.
  for (std::size_t i = 0; i < references.size(); ++i) {
    if (i > 0) input.push_back('\n');
    input += references[i];
  }
  return fmt::format("personal-followup:{}:{}", key, sha256_hex_of_bytes(input).substr(0, 16));
}

PersonalFollowupObservation observe_personal_followup(const PersonalFollowupContext& c) {
  PersonalFollowupObservation out;
  const bj::value& state = c.source_state;
  const bj::value* coverage_v = member(state, "coverage");
  // Coverage that is absent or not a text counts as "unavailable" and takes the early return
  // below.
  const std::string coverage = coverage_v != nullptr && coverage_v->is_string()
                                   ? std::string(coverage_v->as_string())
                                   : "unavailable";
  const bj::value* observed_at_v = member(state, "observedAt");
  const bj::value observed_at = observed_at_v != nullptr ? *observed_at_v : bj::value(nullptr);

  // Every activation other than "confirmed" stops here, before changes are looked at. The pending
  // references are handed back as they came, so a pause loses none of them.
  if (c.activation != "confirmed") {
    out.outcome = "paused";
    out.observation = bj::object{{"deferredReason", "paused"},
                                 {"activation", c.activation},
                                 {"pendingChangeRefs", texts(c.pending_change_refs)},
                                 {"writeOperations", 0}};
    return out;
  }
  // Set before the coverage check, so a caller can tell an unavailable source from a paused
  // follow-up.
  out.observed = true;
  if (coverage == "unavailable") {
    const bj::value* issues = member(state, "issues");
    out.outcome = "sync_unavailable";
    out.observation = bj::object{{"coverage", coverage},
                                 {"observedAt", observed_at},
                                 {"deferredReason", "sync_unavailable"},
                                 {"issues", issues != nullptr ? *issues : bj::value(nullptr)},
                                 {"pendingChangeRefs", texts(c.pending_change_refs)},
                                 {"writeOperations", 0}};
    return out;
  }
  out.coverage_available = true;

  const std::set<std::string> dispatched(c.dispatched_change_refs.begin(),
                                         c.dispatched_change_refs.end());
  std::vector<std::string> fresh;
  std::size_t change_count = 0;
  if (const bj::value* changes = member(state, "changes"); changes && changes->is_array()) {
    change_count = changes->as_array().size();
    // A change is its reference, or a change record of the source's sync keyed by its dedupe
    // key (one per message version).
    for (const bj::value& change : changes->as_array()) {
      std::optional<std::string> ref = change.is_string()
                                           ? std::optional<std::string>(change.as_string())
                                           : change_dedupe_key(change);
      // An entry without a reference can't be dispatched, yet it stays in change_count and so ends
      // up in the covered count.
      if (!ref) continue;
      if (!dispatched.contains(*ref)) fresh.push_back(std::move(*ref));
    }
  }
  // Four entries of which two are fresh give 2 covered: the other two were dispatched earlier or
  // carry no reference.
  const std::size_t covered = change_count > fresh.size() ? change_count - fresh.size() : 0;
  // The set removes duplicates and sorts. Dispatched references are erased last, so one that was
  // still listed as pending from before drops out too.
  std::set<std::string> pending(c.pending_change_refs.begin(), c.pending_change_refs.end());
  pending.insert(fresh.begin(), fresh.end());
  for (const std::string& d : dispatched) pending.erase(d);

  const bj::value* baseline_v = member(state, "baseline");
  const bj::value* resync_v = member(state, "resync");
  const bool baseline = baseline_v != nullptr && baseline_v->is_bool() && baseline_v->as_bool();
  const bool resync = resync_v != nullptr && resync_v->is_bool() && resync_v->as_bool();

  std::vector<std::string> dispatched_now;
  // The order of these branches is the precedence: a baseline wins over an active run, and an
  // active run over quiet hours. Each deferring branch leaves the fresh references in the pending
  // set.
  if (baseline) {
    out.outcome = "baseline_deferred_to_morning_brief";
  } else if (fresh.empty()) {
    out.outcome = resync ? "history_expired_inconclusive" : "unchanged";
  } else if (c.active_run_status) {
    out.outcome = "active_run_deferred";
  } else if (auto hour = local_hour(c.time_zone, c.now_ms); hour && (*hour < 8 || *hour >= 22)) {
    out.outcome = "quiet_hours_deferred";
  } else {
    out.outcome = "source_change";
    dispatched_now = fresh;
    // Just the fresh references leave the pending set. An older pending one that the source did
    // not report this time stays pending.
    for (const std::string& f : fresh) pending.erase(f);
    out.dispatch =
        PersonalFollowupDispatch{personal_followup_dispatch_key(c.followup_key, fresh), fresh};
  }

  bj::array pending_list;
  for (const std::string& p : pending) {
    // The list stops at 200 entries in byte order, while pendingTruncated is taken from the full
    // set, so exactly 200 is not reported as truncated.
    if (pending_list.size() == 200) break;
    pending_list.emplace_back(p);
  }
  // Members in their fixed order: an object built in order, written by the caller's ordered
  // writer where order matters.
  out.observation =
      bj::object{{"coverage", coverage},
                 {"observedAt", observed_at},
                 {"lastChangeCount", fresh.size()},
                 {"coveredChangeCount", covered},
                 {"pendingChangeRefs", std::move(pending_list)},
                 {"pendingTruncated", pending.size() > 200},
                 {"dispatchedChangeKeys", texts(dispatched_now)},
                 {"deferredReason", out.outcome},
                 {"activeRunStatus",
                  c.active_run_status ? bj::value(*c.active_run_status) : bj::value(nullptr)},
                 {"resync", resync},
                 {"baseline", baseline},
                 {"writeOperations", 0}};
  return out;
}

std::optional<std::string> change_dedupe_key(const bj::value& change) {
  const bj::value* key = member(change, "dedupeKey");
  if (key == nullptr || !key->is_string()) return std::nullopt;
  return std::string(key->get_string());
}

std::optional<std::string> collect_followup_dedupe_keys(
    std::span<const bj::value>& changes, const std::set<std::string>& excluded_source_refs) {
  while (!changes.empty()) {
    const bj::value& change = changes.front();
    // The entry is dropped from the span before any exit, so a skipped or returned entry is never
    // seen again and the loop must end.
    changes = changes.subspan(1);
    const bj::value* kind = member(change, "changeKind");
    // The comparison is exact, so a kind in other letter case is not a removal and the exclusion
    // applies to it.
    const bool removal =
        kind != nullptr && kind->is_string() && kind->get_string() == "message_removed";
    const bj::value* source = member(change, "sourceRef");
    if (!removal && source != nullptr && source->is_string() &&
        excluded_source_refs.contains(std::string(source->get_string()))) {
      continue;
    }
    // This tests for presence, not for text: an empty dedupe key is returned like any other.
    if (auto key = change_dedupe_key(change)) return key;
  }
  return std::nullopt;
}

}  // namespace nuvra::domain::execution
