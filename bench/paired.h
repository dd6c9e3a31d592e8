// Ratio of two implementations measured side by side: rounds alternate between them (and which
// goes first), so that a shared machine's load changes both sides of a round alike. The figure
// is the median over rounds of baseline time / our time, i.e. our throughput as a multiple of
// the baseline's.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <benchmark/benchmark.h>

namespace bench_paired {

struct PairedRatio {
  double ours_ns;  // median time of one call of ours
  double base_ns;  // and of the baseline
  double median;
  double low;   // first quartile
  double high;  // third quartile
};

namespace detail {

// Seconds taken by `calls` calls of `f`.
template <typename F>
double time_calls(F& f, long calls) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace detail

// paired_ratio with `between` called, untimed, before every round (the sizing and warm-up ones
// too): for sides whose data grows with every call, so that each round starts alike.
template <typename Ours, typename Baseline, typename Between>
PairedRatio paired_ratio_between(
    Ours&& ours, Baseline&& baseline, Between&& between, int rounds = 31,
    std::chrono::nanoseconds round_time = std::chrono::milliseconds(20)) {
  // Size a round from the baseline's speed, then warm both up for a few rounds' time, so
  // that the first rounds do not meet cold caches, allocator or clock.
  between();
  ours();
  baseline();
  long calls = 1;
  while (detail::time_calls(baseline, calls) <
         std::chrono::duration<double>(round_time).count() / 4) {
    calls *= 2;
  }
  calls *= 4;
  for (int i = 0; i < 3; ++i) {
    between();
    detail::time_calls(ours, calls);
    detail::time_calls(baseline, calls);
  }
  std::vector<double> ratios;
  std::vector<double> ours_times;
  std::vector<double> base_times;
  ratios.reserve(static_cast<std::size_t>(rounds));
  for (int r = 0; r < rounds; ++r) {
    between();
    double t_ours;
    double t_base;
    if (r % 2 == 0) {
      t_ours = detail::time_calls(ours, calls);
      t_base = detail::time_calls(baseline, calls);
    } else {
      t_base = detail::time_calls(baseline, calls);
      t_ours = detail::time_calls(ours, calls);
    }
    ratios.push_back(t_base / t_ours);
    ours_times.push_back(t_ours * 1e9 / static_cast<double>(calls));
    base_times.push_back(t_base * 1e9 / static_cast<double>(calls));
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ours_ns = median(ours_times);
  const double base_ns = median(base_times);
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  return {ours_ns, base_ns, ratios[n / 2], ratios[n / 4], ratios[(3 * n) / 4]};
}

template <typename Ours, typename Baseline>
PairedRatio paired_ratio(Ours&& ours, Baseline&& baseline, int rounds = 31,
                         std::chrono::nanoseconds round_time = std::chrono::milliseconds(20)) {
  return paired_ratio_between(
      std::forward<Ours>(ours), std::forward<Baseline>(baseline), [] {}, rounds, round_time);
}

// For one of ours that takes a second or more a call: paired_ratio runs at least four calls a
// round and sizes its rounds from the baseline, so against a baseline of milliseconds it would
// run ours hundreds of times. Here every round is one call of ours against as many baseline
// calls as take at least an eighth of its time; which side goes first alternates as there.
// `reset` runs untimed before each call of ours, for one that leaves state behind that would
// make the next call's work larger (a store that grows).
template <typename Ours, typename Baseline, typename Reset>
PairedRatio paired_ratio_each(Ours&& ours, Baseline&& baseline, Reset&& reset, int rounds = 5) {
  // One call of each warms both up and sizes the baseline's share of a round.
  reset();
  const double once = detail::time_calls(ours, 1);
  long calls = 1;
  while (detail::time_calls(baseline, calls) < once / 8) calls *= 2;
  std::vector<double> ratios;
  std::vector<double> ours_times;
  std::vector<double> base_times;
  for (int r = 0; r < rounds; ++r) {
    reset();
    double t_ours;
    double t_base;
    if (r % 2 == 0) {
      t_ours = detail::time_calls(ours, 1);
      t_base = detail::time_calls(baseline, calls) / static_cast<double>(calls);
    } else {
      t_base = detail::time_calls(baseline, calls) / static_cast<double>(calls);
      t_ours = detail::time_calls(ours, 1);
    }
    ratios.push_back(t_base / t_ours);
    ours_times.push_back(t_ours * 1e9);
    base_times.push_back(t_base * 1e9);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(ours_times.begin(), ours_times.end());
  std::sort(base_times.begin(), base_times.end());
  const std::size_t n = ratios.size();
  return {ours_times[n / 2], base_times[n / 2], ratios[n / 2], ratios[n / 4], ratios[(3 * n) / 4]};
}

// The timing loop of a benchmark whose work reports success (a flag, a Result, an optional):
// a failed call ends the benchmark with an error, since a refusal is quick and its time says
// nothing about the work.
template <typename Call>
void time_checked(benchmark::State& state, Call&& call) {
  for (auto _ : state) {
    auto done = call();
    if (!done) {
      state.SkipWithError("the benchmark's own work failed");
      return;
    }
    benchmark::DoNotOptimize(done);
  }
}

// The console output, noting every run that ended with an error (a benchmark whose own work
// failed): such a run's time is not the work's, so the program must not end as a success.
class CheckingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) failed_.push_back(run.benchmark_name() + ": " + run.error_message);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Names every failed run on stderr; whether there was one.
  bool report_failures() const {
    for (const auto& f : failed_) std::fprintf(stderr, "benchmark failed: %s\n", f.c_str());
    return !failed_.empty();
  }

 private:
  std::vector<std::string> failed_;
};

// Runs the registered benchmarks (an unknown argument ends the program with 1, and so does a
// benchmark that reported an error). Returns whether the paired ratios should follow: not
// when NUVRA_BENCH_NO_PAIRS is set, to profile the benchmarks on their own.
inline bool run_benchmarks(int argc, char** argv) {
#if defined(__GLIBC__)
  // Large blocks come from the heap and stay mapped, as they do in a long-running process
  // once the allocator has raised its thresholds. Left to adjust themselves, the thresholds
  // move with what each side freed last, and whichever side then gets fresh pages pays for
  // their first touch: ratios on megabyte texts swung by a factor of two with run order.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) std::exit(1);
  CheckingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.report_failures()) std::exit(1);
  return std::getenv("NUVRA_BENCH_NO_PAIRS") == nullptr;
}

// The figure as paired_ratio gives it, the baseline's time over ours: above 1 ours is faster.
inline void print_ratio(const char* label, const PairedRatio& r) {
  std::printf(
      "ratio %-40s %.2f  (baseline time / ours; quartiles %.2f..%.2f; ours %.0f ns, baseline "
      "%.0f ns)\n",
      label, r.median, r.low, r.high, r.ours_ns, r.base_ns);
}

// The same rounds read the other way, our time over the baseline's: above 1 ours is slower.
inline void print_time_ratio(const char* label, const PairedRatio& r) {
  std::printf(
      "ratio %-40s %.2f  (our time / baseline; quartiles %.2f..%.2f; ours %.0f ns, baseline "
      "%.0f ns)\n",
      label, 1.0 / r.median, 1.0 / r.high, 1.0 / r.low, r.ours_ns, r.base_ns);
}

// The console output, plus the adjusted real time of every run by name, so that a program can
// print ratios of its own runs when all have finished (override Finalize, call this one's).
class TimingReporter : public CheckingReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.run_name.str()] = run.GetAdjustedRealTime();
    }
    CheckingReporter::ReportRuns(runs);
  }
  // 0 when no run of that name was reported.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

// Runs the registered benchmarks through `reporter` (an unknown argument or a failed run ends
// with 1).
inline int run_with_reporter(int argc, char** argv, CheckingReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.report_failures() ? 1 : 0;
}

}  // namespace bench_paired
