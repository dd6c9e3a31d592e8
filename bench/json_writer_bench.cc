// Throughput of our JSON writer against boost::json::serialize on the same values; after the
// run, prints each case's ratio (boost's time over ours: above 1 ours is faster), measured in
// alternating rounds. Every run counts the bytes of our compact text of its value, so the
// figures are speeds, not lengths.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "paired.h"
#include "utils/json_writer.h"

namespace {

// Keys in declaration order, as a record turned into a free value would hold them.
boost::json::object make_record(std::mt19937_64& rng, int i) {
  // Random reals in this range mostly need many digits, the costly case for number formatting.
  std::uniform_real_distribution<double> real(-1e6, 1e6);
  boost::json::object r;
  r["sessionId"] = "sess-" + std::to_string(rng() % 1000000) + "-a8f3c2d1";
  r["kind"] = "message";
  r["createdAtMs"] = static_cast<std::int64_t>(1700000000000 + i);
  // The full unsigned range is kept, so values above the signed 64-bit maximum reach the writers
  // too.
  r["sequence"] = static_cast<std::uint64_t>(rng());
  r["score"] = real(rng);
  // 0.25 is exact in binary and 0.7 is not, yet both should print short.
  r["ratio"] = 0.25;
  r["temperature"] = 0.7;
  // True for i = 0, 3, 6 and so on; the small record uses i = 1 and gets false.
  r["archived"] = (i % 3) == 0;
  r["parentId"] = nullptr;
  r["title"] = "Review the quarterly plan and summarise the open questions";
  // Newlines, quotes and backslashes need escaping here, while the last line is multi-byte text.
  r["body"] =
      "Line one of the note.\nLine two has a \"quoted\" phrase and a path C:\\work\\notes.\n"
      "Ünïcödé text: 日本語のテキスト — with dashes.";
  boost::json::array tags{"planning", "review", "q3", "finance"};
  r["tags"] = tags;
  boost::json::object usage{
      {"inputTokens", 1234}, {"outputTokens", 567}, {"cacheRead", 0}, {"costUsd", 0.01234}};
  r["usage"] = usage;
  boost::json::array points;
  // Braced lists evaluate left to right, so the two draws land in a fixed order. Each of the 8
  // rows holds two reals and an integer.
  for (int k = 0; k < 8; ++k) points.push_back(boost::json::array{real(rng), real(rng), k});
  r["points"] = points;
  boost::json::object meta{{"zone", "Europe/Berlin"},
                           {"agent", "writer"},
                           {"attempt", 2},
                           {"labels", boost::json::object{{"b", true}, {"a", false}}}};
  r["meta"] = meta;
  return r;
}

boost::json::value make_small_record() {
  // A fixed seed repeats the same record on every run, so figures from different runs compare.
  std::mt19937_64 rng(1);
  return make_record(rng, 1);
}

boost::json::value make_large_document() {
  std::mt19937_64 rng(2);
  boost::json::array records;
  std::size_t size = 0;
  // The total size ends the loop, not a record count; i only varies the records.
  for (int i = 0; size < (1u << 20); ++i) {
    boost::json::value r = make_record(rng, i);
    // Measured before the move below empties r. The extra byte stands for the comma between
    // records.
    size += boost::json::serialize(r).size() + 1;
    records.push_back(std::move(r));
  }
  return boost::json::object{{"version", 3}, {"records", std::move(records)}};
}

boost::json::value make_string_document() {
  std::mt19937_64 rng(3);
  // The pieces mix plain ASCII with two-, three- and four-byte characters, short escapes and
  // control bytes. In the last one the space after \x1f matters: without it the c of "control"
  // would be read as another hex digit.
  const std::string pieces[] = {
      "plain ascii words that run on for a while ",
      "Grüße aus Köln, naïve café, déjà vu ",
      "中文文本和日本語のテキスト ",
      "emoji 😀🚀 ",
      "tab\there, newline\nthere, \"quotes\" and back\\slash ",
      "a path /usr/local/share/nuvra ",
      "\x01\x1f control ",
  };
  boost::json::array strings;
  std::size_t size = 0;
  while (size < (1u << 20)) {
    std::string s;
    while (s.size() < 2000) s += pieces[rng() % std::size(pieces)];
    // Counts raw bytes, without quotes or escapes, so the written text is longer. Each string has
    // at least 2000 bytes, so 1048576 bytes take at most 525 strings.
    size += s.size();
    strings.push_back(boost::json::string(s));
  }
  return strings;
}

// All three values are built on the first call, before the caller's timed loop. An index other
// than 0 or 1 gives the strings.
const boost::json::value& case_value(int which) {
  static const boost::json::value small = make_small_record();
  static const boost::json::value large = make_large_document();
  static const boost::json::value strings = make_string_document();
  switch (which) {
    case 0:
      return small;
    case 1:
      return large;
    default:
      return strings;
  }
}

// Called after the timed loop, so this extra write costs the measurement nothing. Pretty output is
// longer but is still counted at its compact length.
void count_bytes(benchmark::State& state, const boost::json::value& v) {
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(nuvra::json::write(v).size()));
}

void BM_Ours(benchmark::State& state) {
  const boost::json::value& v = case_value(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string text = nuvra::json::write(v);
    // Handing out the data pointer keeps the compiler from dropping the text as unused. The string
    // is freed in each pass, so allocation is part of the time.
    benchmark::DoNotOptimize(text.data());
  }
  count_bytes(state, v);
}

void BM_OursPretty(benchmark::State& state) {
  const boost::json::value& v = case_value(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string text = nuvra::json::write(v, nuvra::json::Style::kPretty);
    benchmark::DoNotOptimize(text.data());
  }
  count_bytes(state, v);
}

void BM_Boost(benchmark::State& state) {
  const boost::json::value& v = case_value(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string text = boost::json::serialize(v);
    benchmark::DoNotOptimize(text.data());
  }
  count_bytes(state, v);
}

// 0: a ~1 KiB record, 1: a ~1 MiB document of records, 2: ~1 MiB of long strings.
void cases(benchmark::internal::Benchmark* b) {
  // The name shows up in the run labels, as in "case:1".
  b->ArgName("case");
  for (int i = 0; i < 3; ++i) b->Arg(i);
}

BENCHMARK(BM_Boost)->Apply(cases);
BENCHMARK(BM_Ours)->Apply(cases);
BENCHMARK(BM_OursPretty)->Apply(cases);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  const char* names[] = {"record_1KiB", "document_1MiB", "strings_1MiB"};
  for (int i = 0; i < 3; ++i) {
    const boost::json::value& v = case_value(i);
    // Shared by both styles: boost writes compact text only, so the pretty ratio also includes the
    // cost of the added whitespace.
    auto boost_write = [&] {
      std::string text = boost::json::serialize(v);
      benchmark::DoNotOptimize(text.data());
    };
    for (auto style : {nuvra::json::Style::kCompact, nuvra::json::Style::kPretty}) {
      // Captures style by reference, which is fine because the lambda is used only within this
      // pass.
      auto ours = [&] {
        std::string text = nuvra::json::write(v, style);
        benchmark::DoNotOptimize(text.data());
      };
      std::string label = std::string("writer ") + names[i] +
                          (style == nuvra::json::Style::kCompact ? " compact" : " pretty");
      bench_paired::print_ratio(label.c_str(), bench_paired::paired_ratio(ours, boost_write));
    }
  }
  return 0;
}
