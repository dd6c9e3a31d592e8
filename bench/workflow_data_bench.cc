// Workflow data paths against their plain baselines, side by side: live artifact reference
// resolution of a 10,000-value input without references against copying it; one append of 100
// code session events against 100 bare inserts in one immediate transaction, and against the same
// rows inserted by hand into the same table; and a brief of 20
// messages and 8 items against parsing the same two JSON texts.
#include <algorithm>
#include <chrono>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "commands/workflow/personal_brief.h"
#include "domain/code_mode/code_session_store.h"
#include "domain/live_artifacts/artifact_refs.h"
#include "paired.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace cm = nuvra::domain::code_mode;
namespace cw = nuvra::commands::workflow;

// 10,000 leaf values in nested objects and arrays, strings among them, none a reference.
const bj::value& plain_input() {
  // Built once, on the first call, and shared by reference afterwards. Each of the 2,000 rows
  // holds five leaves (id, n, ok, note and the one tag), which gives the 10,000 values, so
  // changing the fields or the row count changes the size named in the report.
  static const bj::value input = [] {
    bj::array rows;
    for (int i = 0; i < 2000; ++i) {
      rows.push_back(bj::object{{"id", "row-" + std::to_string(i)},
                                {"n", i},
                                {"ok", i % 2 == 0},
                                {"note", "plain text value"},
                                {"tags", bj::array{"x"}}});
    }
    return bj::value(bj::object{{"rows", std::move(rows)}});
  }();
  return input;
}

// The same instant as the snapshot's observedAt, 2026-03-07T09:00:00Z, in Unix milliseconds.
// Message dates are counted back from it, so the two have to be changed together.
constexpr std::int64_t kObservedMs = 1772874000000;

const bj::value& brief_snapshot() {
  static const bj::value snapshot = [] {
    bj::array messages;
    for (int i = 0; i < 20; ++i) {
      // Thread and message ids share the index, so message 3 has a sourceRef ending in "a3:b3".
      // brief_analysis builds its references by the same pattern, and the two have to stay in
      // step.
      const std::string thread = "a" + std::to_string(i);
      const std::string id = "b" + std::to_string(i);
      // Message i is dated i + 1 hours before the observation, from 1 hour to 20, well within the
      // scope's 7-day lookback. The 20 messages also just fill maxMessages.
      messages.push_back(
          bj::object{{"threadId", thread},
                     {"messageId", id},
                     {"historyId", "h"},
                     {"internalDate", std::to_string(kObservedMs - 3600000 * (i + 1))},
                     {"sourceRef", "gmail:app:gmail:" + thread + ":" + id},
                     {"text", "Message number " + std::to_string(i) +
                                  " asks about the quarterly plan and a meeting time next week."},
                     {"subject", "Plan " + std::to_string(i)},
                     {"bodyComplete", true},
                     {"headersComplete", true}});
    }
    bj::object scope{{"inputMode", "inbox_triage"},
                     {"accountEmail", "me@example.com"},
                     {"threadIds", bj::array()},
                     {"lookbackDays", 7},
                     {"maxMessages", 20},
                     {"instanceId", "app:gmail"},
                     {"resourceId", "app:gmail:mailbox:me"}};
    return bj::value(bj::object{{"schemaVersion", 1},
                                {"scope", scope},
                                {"observedAt", "2026-03-07T09:00:00Z"},
                                {"coverage", "complete"},
                                {"writeOperation", false},
                                {"attachmentsRead", false},
                                {"issues", bj::array()},
                                {"messages", std::move(messages)}});
  }();
  return snapshot;
}

const std::string& brief_analysis() {
  static const std::string text = [] {
    bj::array items;
    for (int i = 0; i < 8; ++i) {
      // Even indexes give suggestions and odd ones facts, four of each. Item i cites message i, so
      // the references stay within the first eight of the 20 messages.
      items.push_back(bj::object{{"kind", i % 2 ? "fact" : "suggestion"},
                                 {"text", "Item " + std::to_string(i) + " needs a reply"},
                                 {"reason", "A decision is pending"},
                                 {"nextStep", "Answer with a proposed time"},
                                 {"sourceRefs", bj::array{"gmail:app:gmail:a" + std::to_string(i) +
                                                          ":b" + std::to_string(i)}}});
    }
    return nuvra::json::write(
        bj::value(bj::object{{"items", std::move(items)}, {"uncertainties", bj::array{"x"}}}));
  }();
  return text;
}

std::vector<cm::AppendCodeSessionEventInput> hundred_events() {
  std::vector<cm::AppendCodeSessionEventInput> events(100);
  // The events all get the same four values, and the hand-written INSERT in main repeats them. A
  // change here has to be made there too, or the two sides no longer write the same rows.
  for (auto& e : events) {
    e.occurred_at = "2026-01-01T00:00:00Z";
    e.event_type = "message";
    e.source = "adapter";
    e.body_json = bj::object{{"text", "row"}};
  }
  return events;
}

void BM_ResolveRefs10k(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        nuvra::domain::live_artifacts::resolve_live_artifact_ref(plain_input()));
  }
}
BENCHMARK(BM_ResolveRefs10k);

void BM_Brief(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(cw::build_private_email_brief(brief_snapshot(), brief_analysis(),
                                                           "standard", cw::BriefLocale::kEn));
  }
}
BENCHMARK(BM_Brief);

// 41 rounds, the first 5 left out: each round's sessions (the first ids `make` gives; the first
// is appended to by `ours`, a second one is written by hand) are made outside the timing.
template <class Make, class Ours, class Base>
bench_paired::PairedRatio fresh_session_rounds(Make make, Ours ours, Base base) {
  using Clock = std::chrono::steady_clock;
  // The ratio is taken within each round, so a slow spell that hits both sides largely cancels
  // out. The median ratio need not equal the ratio of the two medians.
  std::vector<double> ratios, ours_ns, base_ns;
  for (int round = 0; round < 41; ++round) {
    const std::vector<std::string> ids = make(round);
    // Only the first two ids name sessions. make may return a single id, when the baseline needs
    // no session, or 102, where the rest are event ids.
    for (std::size_t k = 0; k < std::min<std::size_t>(ids.size(), 2); ++k) {
      if (!cm::upsert_code_session({.session_id = ids[k], .project_id = "p1"})) std::abort();
    }
    // t1 closes one span and opens the other, and ours runs first in each round.
    auto t0 = Clock::now();
    ours(ids);
    auto t1 = Clock::now();
    base(ids);
    auto t2 = Clock::now();
    // The test comes after both calls, so warm-up rounds do their full work and leave their rows
    // behind; 36 rounds are kept.
    if (round < 5) continue;  // warm-up
    const double o = std::chrono::duration<double, std::nano>(t1 - t0).count();
    const double b = std::chrono::duration<double, std::nano>(t2 - t1).count();
    // Baseline over ours: 300 ns against 200 ns gives 1.5, so a value above 1 means ours was the
    // faster.
    ratios.push_back(b / o);
    ours_ns.push_back(o);
    base_ns.push_back(b);
  }
  auto quantile = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    // The index is cut to a whole number without interpolation: with 36 samples the median is
    // element 17 (from 17.5) and the quartiles are elements 8 (8.75) and 26 (26.25). An empty
    // vector would make size() - 1 wrap around, so at least one round must be kept.
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  return {quantile(ours_ns, 0.5), quantile(base_ns, 0.5), quantile(ratios, 0.5),
          quantile(ratios, 0.25), quantile(ratios, 0.75)};
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // Gathers failures from both sides of the comparisons without stopping the run, and becomes the
  // exit status at the end.
  bool wrong = false;
  auto folder = bench_bare::make_bench_data_dir("nuvra-workflow-data-bench");
  if (!nuvra::wiring::register_all_app_migrations()) return 1;
  auto bare = bench_bare::open_bare_database(folder);
  if (!bare) return 1;
  const auto events = hundred_events();
  // An untimed trial, so a fixture the builder rejects stops the program here instead of having
  // its failure path timed.
  if (!cw::build_private_email_brief(brief_snapshot(), brief_analysis(), "standard",
                                     cw::BriefLocale::kEn)) {
    std::printf("the brief fixture does not build\n");
    return 1;
  }
  const std::string snapshot_text = nuvra::json::write(brief_snapshot());

  bench_bare::print_overhead(
      "10,000-value input without references vs copying it",
      bench_paired::paired_ratio(
          [&] {
            // The input's top level is an object and must still be one after resolving. The
            // baseline makes the same check, so it weighs on both sides alike.
            bj::value v = nuvra::domain::live_artifacts::resolve_live_artifact_ref(plain_input());
            wrong |= !v.is_object();
          },
          [&] {
            bj::value v = plain_input();
            wrong |= !v.is_object();
          },
          21));
  // Each append goes to a session of its own, made outside the timing: the session's count is
  // taken over its own rows, so one ever-growing session would measure its length instead.
  bench_bare::print_overhead(
      "100 code session events in one append vs 100 bare inserts",
      fresh_session_rounds(
          [](int round) { return std::vector<std::string>{"bench-" + std::to_string(round)}; },
          [&](const std::vector<std::string>& ids) {
            wrong |= !cm::append_code_session_events({ids[0], "p1", events});
          },
          [&](const std::vector<std::string>&) {
            auto tx = nuvra::storage::Transaction::immediate(*bare);
            bool ok = tx.has_value();
            for (int i = 0; ok && i < 100; ++i) {
              // prepare is called for each row rather than once, so its cost is counted 100 times
              // in the baseline.
              auto st = bare->prepare("INSERT INTO t (v) VALUES (?1)");
              ok = st && st->bind_text(1, "row") && st->run();
            }
            // ok is false when the transaction never began, so the short-circuit keeps an empty tx
            // from being dereferenced; after a failed insert the commit is skipped as well.
            wrong |= !ok || !tx->commit();
          }));
  // The same append against the same 100 rows written by hand into the same table: what the
  // store adds over its own statements, with the schema's indexes paid on both sides.
  {
    auto app = nuvra::storage::open_app_database();
    if (!app) return 1;
    // Both texts are written once, outside the timing, so the hand-written side only binds them.
    // body has to match the body_json of hundred_events.
    const std::string body = nuvra::json::write(bj::value(bj::object{{"text", "row"}}));
    const std::string redaction = nuvra::json::write(cm::default_code_session_redaction());
    bench_bare::print_overhead(
        "100 code session events in one append vs the same rows by hand",
        fresh_session_rounds(
            [](int round) {
              // The store names each event by a random UUID; the rows by hand carry ids of that
              // form.
              const std::string by_hand = "bench-hand-" + std::to_string(round);
              // Layout of the 102 ids: [0] is the session ours appends to, [1] the one filled by
              // hand, [2] to [101] the event ids, made here before the clock starts. The prefixes
              // keep these sessions apart from those of the comparison above.
              std::vector<std::string> ids{"bench-same-" + std::to_string(round), by_hand};
              for (int i = 0; i < 100; ++i)
                ids.push_back(by_hand + ":event:" + nuvra::new_uuid_v4());
              return ids;
            },
            [&](const std::vector<std::string>& ids) {
              wrong |= !cm::append_code_session_events({ids[0], "p1", events});
            },
            [&](const std::vector<std::string>& ids) {
              auto tx = nuvra::storage::Transaction::immediate(*app);
              bool ok = tx.has_value();
              // Counts from 1 because i is also the sequence written to the row; the session is
              // new in each round, so the numbers start afresh.
              for (int i = 1; ok && i <= 100; ++i) {
                auto st = app->prepare(
                    "INSERT INTO code_session_events (id, schema_version, session_id, project_id, "
                    "sequence, cursor, occurred_at, event_type, source, adapter_id, body_json, "
                    "output_refs_json, redaction_json, created_at) VALUES (?1, 1, ?2, 'p1', ?3, "
                    "?4, '2026-01-01T00:00:00Z', 'message', 'adapter', NULL, ?5, '[]', ?6, "
                    "'2026-01-01T00:00:00Z')");
                const std::string seq = std::to_string(i);
                // The event ids follow the two session ids, so i = 1 takes ids[2] and i = 100
                // takes ids[101], the last. The chain stops at the first failed bind, so a
                // half-bound statement is not run.
                ok = st && st->bind_text(1, ids[static_cast<std::size_t>(i + 1)]) &&
                     st->bind_text(2, ids[1]) && st->bind_int64(3, i) && st->bind_text(4, seq) &&
                     st->bind_text(5, body) && st->bind_text(6, redaction) && st->run();
              }
              wrong |= !ok || !tx->commit();
            }));
  }
  bench_bare::print_overhead(
      "20-message 8-item brief vs parsing its two JSON texts",
      bench_paired::paired_ratio(
          [&] {
            // The builder gets the snapshot already parsed and the analysis as text, while the
            // baseline parses both texts.
            wrong |= !cw::build_private_email_brief(brief_snapshot(), brief_analysis(), "standard",
                                                    cw::BriefLocale::kEn);
          },
          [&] {
            wrong |= !nuvra::json::parse(snapshot_text) || !nuvra::json::parse(brief_analysis());
          }));
  return wrong ? 1 : 0;
}
