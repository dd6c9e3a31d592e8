// A 10 s 720p render job (job file, worker thread, filter graph, ffmpeg, ffprobe check, SHA-256,
// move into place) against the same ffmpeg command, ffprobe run and SHA-256 issued by hand.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "bench_dir.h"
#include "commands/video_editor/render_test_media.h"
#include "commands/video_editor/render_worker.h"
#include "paired.h"
#include "utils/hash.h"

namespace {

namespace fs = std::filesystem;
namespace ve = nuvra::commands::video_editor;

// Both sides draw on one request: job() hands it over whole, while by_hand() uses the graph and
// options worked out from it, so the two encode the same timeline with the same settings.
struct Setup {
  nuvra_bench::BenchDir dir{"video-render-bench"};
  ve::VideoEditorStartRenderJobInput request;
  ve::RenderGraph graph;
  ve::VideoEditorRenderEncodeOptions options;
  int counter = 0;

  Setup() {
    ::setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
    const fs::path clip = dir.path() / "clip.mp4";
    if (!ve::testing::make_clip(clip, "0x336699", 10.0, 1280, 720)) std::abort();
    ve::testing::XmlDocument doc;
    doc.width = 1280;
    doc.height = 720;
    doc.producers = {{"c", clip.string()}};
    doc.tracks = {ve::testing::XmlTrack{"v0", "video", {{"c", "c", 0, 299, 0, 300}}}};
    request.project_id = "bench";
    request.render_xml = doc.text();
    request.fps = 30;
    // 10 s at 30 frames a second makes 300 frames, numbered 0 to 299 in the track entry above.
    request.timeline_duration_frames = 300;
    ve::VideoEditorRenderEncodeOptions o;
    o.encoder_preset = "veryfast";
    request.render_options = o;
    // Parsed once here, so by_hand() does not pay for building the graph, while job() starts from
    // the XML each time.
    graph = *ve::build_render_graph_from_mlt(request.render_xml, 30);
    // Must follow the assignment of render_options, or the veryfast preset would not reach the
    // by-hand command.
    options = ve::resolve_render_encode_options(request);
  }

  void job() {
    // The counter is shared with by_hand() and raised on each call, so no output path is used
    // twice.
    request.output_path = (dir.path() / "out" / ("job-" + std::to_string(++counter) + ".mp4")).string();
    auto started = ve::start_render_job(request, 1, std::nullopt);
    if (!started) std::abort();
    // The job finishes elsewhere, so its record is polled; the 5 ms sleep can add about that much
    // to the measured time, little against a render of seconds.
    while (true) {
      auto record = ve::find_render_job(started->job_id);
      if (record && record->status == "succeeded") break;
      // A missing record is as final as a failed or cancelled job. Any other status means keep
      // waiting.
      if (!record || record->status == "failed" || record->status == "cancelled") std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void by_hand() {
    const fs::path out = dir.path() / ("hand-" + std::to_string(++counter) + ".mp4");
    nuvra::platform::SpawnRequest encode;
    encode.program = "ffmpeg";
    encode.args = ve::timeline_render_arguments(graph, out, options, std::nullopt);
    auto run = nuvra::platform::run_captured(encode, std::nullopt);
    // Two separate checks: whether the program could be run at all, and whether it then exited
    // with success.
    if (!run || !run->status.success()) std::abort();
    nuvra::platform::SpawnRequest probe;
    probe.program = "ffprobe";
    probe.args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", out.string()};
    auto probed = nuvra::platform::run_captured(probe, std::nullopt);
    if (!probed || !probed->status.success()) std::abort();
    benchmark::DoNotOptimize(nuvra::sha256_hex_of_file(out.string()));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_RenderJob(benchmark::State& state) {
  for (auto _ : state) setup().job();
}
// The count is fixed at two because each render takes seconds and the library would otherwise
// choose its own.
BENCHMARK(BM_RenderJob)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_RenderByHand(benchmark::State& state) {
  for (auto _ : state) setup().by_hand();
}
BENCHMARK(BM_RenderByHand)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // Each call runs for seconds: a few alternating rounds, one call a side.
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios, ours_ns, base_ns;
  for (int round = 0; round < 5; ++round) {
    double t[2];
    for (int k = 0; k < 2; ++k) {
      // The side that goes first swaps each round: the job in rounds 0, 2 and 4, the by-hand run
      // in 1 and 3. Slot 0 of t holds the job's time in either order.
      const bool ours_side = (round + k) % 2 == 0;
      const auto start = Clock::now();
      if (ours_side) setup().job(); else setup().by_hand();
      t[ours_side ? 0 : 1] = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    ours_ns.push_back(t[0]);
    base_ns.push_back(t[1]);
    // Baseline over ours: 4 s by hand against 5 s for the job gives 0.8, so below 1 the job is
    // slower.
    ratios.push_back(t[1] / t[0]);
  }
  // Takes a copy, so sorting leaves the caller's rounds in order. With five values it returns
  // v[2].
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  // The last two figures are the second lowest and second highest of the five ratios, a spread
  // that leaves out one extreme round at each end.
  bench_paired::print_ratio("10 s 720p render job vs by hand",
                            {median(ours_ns), median(base_ns), median(ratios), sorted[1], sorted[3]});
  return 0;
}
