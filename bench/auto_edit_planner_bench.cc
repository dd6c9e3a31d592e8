// The auto-edit planner prompt for 40 video assets with 2,000 transcript words each, against
// writing the same request's JSON by hand (ids, kinds and every segment's text and times).
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json.hpp>

#include "commands/capability_runtime/video_auto_edit/planner_request.h"
#include "paired.h"
#include "utils/json_writer.h"

namespace {

namespace bj = boost::json;
namespace ae = nuvra::commands::capability_runtime::video_auto_edit;

// 40 videos; each transcript is 200 segments of 10 words, 4.5 s apiece.
bj::value request() {
  // Built once; callers receive a copy, so they take it before their timed loops.
  static const bj::value kRequest = [] {
    bj::array assets;
    for (int a = 0; a < 40; ++a) {
      bj::array segments;
      for (int s = 0; s < 200; ++s) {
        std::string text;
        for (int w = 0; w < 10; ++w) {
          if (w > 0) text += ' ';
          // The fourth word is "growth" in segments 0, 7, 14 and so on, 29 of each 200, which
          // gives the prompt's word something to match. The others vary with asset, segment and
          // position: asset 1, segment 2, word 0 gives 31 + 14 + 0, so "word45".
          text += (w == 3 && s % 7 == 0) ? "growth" : "word" + std::to_string((a * 31 + s * 7 + w) % 997);
        }
        // Segments 0, 11, 22 and so on, 19 per asset, also carry digits and punctuation.
        if (s % 11 == 0) text += " 42%!";
        // Each segment lasts 4300 ms and leaves a gap of 200 ms. The last one ends at 199 * 4500 +
        // 4300 = 899800, just inside the asset's 900000 ms.
        segments.push_back(bj::object{{"text", text}, {"startMs", s * 4500}, {"endMs", s * 4500 + 4300}});
      }
      assets.push_back(bj::object{
          {"id", "video-" + std::to_string(a)},
          {"kind", "video"},
          {"metadata", bj::object{{"durationMs", 900000},
                                  {"transcript", bj::object{{"status", "done"}, {"segments", segments}}}}}});
    }
    return bj::value(bj::object{{"prompt", "剪 3 条 growth shorts"}, {"assets", assets}});
  }();
  return kRequest;
}

// Appends everything to one string in a single pass. No quotes are written around the values here,
// so quoting them is left to append_string. The request's prompt is not part of the output.
std::string by_hand(const bj::value& req) {
  std::string out = "{\"assets\":[";
  bool first_asset = true;
  for (const bj::value& asset : req.at("assets").as_array()) {
    if (!first_asset) out += ',';
    first_asset = false;
    out += "{\"id\":";
    nuvra::json::append_string(out, asset.at("id").as_string());
    out += ",\"kind\":";
    nuvra::json::append_string(out, asset.at("kind").as_string());
    out += ",\"segments\":[";
    // Declared inside the asset loop so that each segments array starts again without a leading
    // comma.
    bool first = true;
    for (const bj::value& s : asset.at("metadata").at("transcript").at("segments").as_array()) {
      if (!first) out += ',';
      first = false;
      out += "{\"endMs\":";
      // The times were stored as integers, so to_number converts them; as_double would refuse a
      // value of integer kind.
      nuvra::json::append_double(out, s.at("endMs").to_number<double>());
      out += ",\"startMs\":";
      nuvra::json::append_double(out, s.at("startMs").to_number<double>());
      out += ",\"text\":";
      nuvra::json::append_string(out, s.at("text").as_string());
      out += '}';
    }
    out += "]}";
  }
  return out + "]}";
}

void BM_PlannerPrompt(benchmark::State& state) {
  // Copied before the loop, which keeps both the building and the copy out of the timing.
  const bj::value req = request();
  for (auto _ : state) benchmark::DoNotOptimize(ae::build_auto_edit_planner_prompt(req, "剪 3 条 growth shorts"));
}
BENCHMARK(BM_PlannerPrompt);

void BM_RequestJsonByHand(benchmark::State& state) {
  const bj::value req = request();
  for (auto _ : state) benchmark::DoNotOptimize(by_hand(req));
}
BENCHMARK(BM_RequestJsonByHand);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  const bj::value req = request();
  // The same two calls as in the benchmarks above, here sharing one request so that both sides of
  // the ratio read the same object.
  auto ours = [&] { benchmark::DoNotOptimize(ae::build_auto_edit_planner_prompt(req, "剪 3 条 growth shorts")); };
  auto baseline = [&] { benchmark::DoNotOptimize(by_hand(req)); };
  bench_paired::print_ratio("planner prompt vs request JSON by hand",
                            bench_paired::paired_ratio(ours, baseline));
  return 0;
}
