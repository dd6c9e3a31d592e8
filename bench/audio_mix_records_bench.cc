// A 500-clip audio mix request read into its record and written back, against a plain
// boost::json parse and serialise of the same text. After the run, prints the ratio
// (baseline time / ours), measured in alternating rounds.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "domain/video_records/audio_edit_records.h"
#include "paired.h"
#include "utils/record.h"

namespace {

namespace vr = nuvra::domain::video_records;

// The text is put together once, on the first call, and both sides then read the same string.
const std::string& mix_text() {
  static const std::string text = [] {
    std::string s = R"({"projectId":"project-1","timelineRevision":"rev-42",)"
                    R"("outputPath":"/tmp/mix.wav","durationSeconds":612.5,)"
                    R"("sampleRate":48000,"channels":2,"clips":[)";
    for (int i = 0; i < 500; ++i) {
      // Put before each clip but the first, so the array has no trailing comma, which strict JSON
      // forbids.
      if (i) s += ",";
      // Clip 41 starts at 41.125, shares asset-1 with clip 1 and is "music", since 41 % 3 is 2;
      // clip 42 is "narration". The null fade-out gives the record an absent value to carry in
      // every clip.
      s += R"({"clipId":"clip-)" + std::to_string(i) + R"(","assetId":"asset-)" +
           std::to_string(i % 40) + R"(","path":"/media/audio/track-)" + std::to_string(i) +
           R"(.wav","timelineStartSeconds":)" + std::to_string(i) + R"(.125,)" +
           R"("sourceStartSeconds":0.5,"durationSeconds":1.25,"volume":0.8,"muted":false,)" +
           R"("fadeInSeconds":0.1,"fadeOutSeconds":null,"audioRole":")" +
           (i % 3 ? "music" : "narration") + "\"}";
    }
    return s + "]}";
  }();
  return text;
}

void round_trip_record() {
  auto r = nuvra::from_json_text<vr::VideoEditorAudioMixRequest>(mix_text());
  std::string out = nuvra::to_json_text(*r);
  // Marks the text as used, so the compiler cannot drop the work that made it.
  benchmark::DoNotOptimize(out);
}

// Goes through a generic JSON value instead of the typed record, so the ratio shows what the
// record's own reading and writing cost beside that.
void round_trip_plain() {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(mix_text(), ec);
  std::string out = boost::json::serialize(v);
  benchmark::DoNotOptimize(out);
}

void BM_AudioMixRecordRoundTrip(benchmark::State& state) {
  for (auto _ : state) round_trip_record();
  // Counts the input text once per iteration, although each iteration also writes a text out. The
  // plain benchmark counts the same way.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mix_text().size()));
}
BENCHMARK(BM_AudioMixRecordRoundTrip);

void BM_AudioMixPlainJsonRoundTrip(benchmark::State& state) {
  for (auto _ : state) round_trip_plain();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mix_text().size()));
}
BENCHMARK(BM_AudioMixPlainJsonRoundTrip);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bench_paired::print_ratio("audio mix request 500 clips, read and written",
                            bench_paired::paired_ratio(round_trip_record, round_trip_plain));
  return 0;
}
