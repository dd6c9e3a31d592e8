// Workflow expressions and data transforms against hand-written code over the same JSON:
// a condition against a direct path lookup, and a 10,000-item sort transform against
// std::stable_sort of a copy of the same items by the same key.
#include <random>

#include <benchmark/benchmark.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "bare_transactions.h"
#include "domain/workflow_expressions/data_transform.h"
#include "domain/workflow_expressions/expression.h"
#include "paired.h"
#include "utils/json_reader.h"

namespace {

namespace bj = boost::json;
namespace wx = nuvra::domain::workflow_expressions;

const bj::value& run_data() {
  // The parse result is dereferenced at once, so an edit must leave the text valid JSON. Both
  // conditions have to hold for this data, as they do with total 150.5 and status paid, because
  // main counts a false answer as a failure.
  static const bj::value data = *nuvra::json::parse(
      R"({"run":{"id":"r1","status":"running","input":{"customer":"Ann","limit":100}},)"
      R"("order":{"id":"o-17","total":150.5,"status":"paid","lines":[{"sku":"a"},{"sku":"b"}]},)"
      R"("nodes":{"fetch":{"status":"succeeded","output":{"count":3}}}})");
  return data;
}

constexpr std::string_view kSimple = "$.order.total > 100";
constexpr std::string_view kCompound = "$.order.total > 100 && $.order.status == 'paid'";

bool hand_simple(const bj::value& data) {
  // The pointer first holds the order and only then its total; a missing or non-object order turns
  // it into null, which the last line answers with false.
  const bj::value* total = data.get_object().if_contains("order");
  total =
      total != nullptr && total->is_object() ? total->get_object().if_contains("total") : nullptr;
  // is_number accepts integer and floating kinds alike and to_number converts either, so a total
  // of 150 would work as well as 150.5.
  return total != nullptr && total->is_number() && total->to_number<double>() > 100;
}

bool hand_compound(const bj::value& data) {
  const bj::value* order = data.get_object().if_contains("order");
  if (order == nullptr || !order->is_object()) return false;
  const bj::value* total = order->get_object().if_contains("total");
  const bj::value* status = order->get_object().if_contains("status");
  return total != nullptr && total->is_number() && total->to_number<double>() > 100 &&
         status != nullptr && status->is_string() && status->get_string() == "paid";
}

const bj::value& sort_input() {
  static const bj::value input = [] {
    // The fixed seed gives the same scores on every run of one build, so repeated runs sort the
    // same data.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> score(0, 1000);
    bj::array items;
    items.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
      // The score is stored as a double, which hand_sort relies on: get_double expects exactly
      // that kind, not an integer.
      items.push_back(bj::object{{"id", i}, {"score", score(random)}, {"name", "item"}});
    }
    return bj::value(bj::object{{"items", std::move(items)}});
  }();
  return input;
}

const bj::value& sort_spec() {
  // The key has to be the field hand_sort compares, or the two sides would sort by different
  // things.
  static const bj::value spec = *nuvra::json::parse(
      R"({"schemaVersion":"nuvra.data_transform.v1","operation":"sort","key":"score"})");
  return spec;
}

bj::array hand_sort(const bj::value& input) {
  // Copied because the input is shared between rounds: sorting it in place would hand later rounds
  // items already in order. The copy is part of the timed work.
  bj::array items = input.get_object().at("items").get_array();
  // Ascending, and stable, so items with equal scores keep their input order.
  std::stable_sort(items.begin(), items.end(), [](const bj::value& a, const bj::value& b) {
    return a.get_object().at("score").get_double() < b.get_object().at("score").get_double();
  });
  return items;
}

void BM_ConditionSimple(benchmark::State& state) {
  // The condition is passed as text on each iteration, so whatever evaluate_condition does with
  // that text falls within the timing.
  for (auto _ : state) benchmark::DoNotOptimize(wx::evaluate_condition(kSimple, run_data()));
}
BENCHMARK(BM_ConditionSimple);

void BM_ConditionCompound(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wx::evaluate_condition(kCompound, run_data()));
}
BENCHMARK(BM_ConditionCompound);

void BM_HandLookup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hand_simple(run_data()));
}
BENCHMARK(BM_HandLookup);

void BM_SortTransform10k(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(wx::apply_data_transform(sort_spec(), sort_input()));
}
BENCHMARK(BM_SortTransform10k)->Unit(benchmark::kMillisecond);

void BM_StableSort10k(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hand_sort(sort_input()));
}
BENCHMARK(BM_StableSort10k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool wrong = false;
  // value_or(false) treats an evaluation that gives no value like a false answer. Either one ends
  // the program before the comparisons are timed.
  if (!wx::evaluate_condition(kSimple, run_data()).value_or(false) ||
      !wx::evaluate_condition(kCompound, run_data()).value_or(false)) {
    std::printf("condition answered wrongly\n");
    return 1;
  }
  bench_bare::print_overhead(
      "condition vs hand-written path lookup",
      bench_paired::paired_ratio(
          [&] { wrong |= !wx::evaluate_condition(kSimple, run_data()).value_or(false); },
          [&] { wrong |= !hand_simple(run_data()); }));
  bench_bare::print_overhead(
      "condition with && vs hand-written lookups",
      bench_paired::paired_ratio(
          [&] { wrong |= !wx::evaluate_condition(kCompound, run_data()).value_or(false); },
          [&] { wrong |= !hand_compound(run_data()); }));
  bench_bare::print_overhead(
      "10,000-item sort transform vs std::stable_sort",
      bench_paired::paired_ratio(
          [&] { wrong |= !wx::apply_data_transform(sort_spec(), sort_input()).has_value(); },
          [&] { wrong |= hand_sort(sort_input()).size() != 10000; }, 11));
  return wrong ? 1 : 0;
}
