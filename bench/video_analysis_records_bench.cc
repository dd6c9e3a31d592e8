// A 2 MiB visual analysis (frames and shots with faces and speaker cues) read from text into its
// record and written back through the record codec, against hand-written Boost.JSON conversions
// of the same structs (parse, value_to, value_from, serialize). After the run, prints the ratio
// (baseline time / ours), measured in alternating rounds.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "domain/video_records/ingest_records.h"
#include "paired.h"
#include "utils/record.h"

namespace nuvra::domain::video_records {

namespace bj = boost::json;

// The baseline: conversions written by hand, one per struct, with the same key rules.
template <class T>
void put_opt(bj::object& o, std::string_view key, const std::optional<T>& v) {
  // An empty optional leaves its key out altogether. Fields that must appear as null, such as path
  // or metrics, are written by their own lines instead.
  if (v) o[key] = bj::value_from(*v);
}
// A missing key and a null are treated alike: out keeps its value, which is empty in a freshly
// made record.
template <class T>
void get_opt(const bj::object& o, std::string_view key, std::optional<T>& out) {
  if (const bj::value* v = o.if_contains(key); v && !v->is_null()) out = bj::value_to<T>(*v);
}
// For required keys. at() throws when the key is missing, and value_to throws when the value has
// the wrong type, so a null in place of a number is refused.
template <class T>
void get(const bj::object& o, std::string_view key, T& out) {
  out = bj::value_to<T>(o.at(key));
}
// A missing key leaves the vector empty, the counterpart of writers that skip empty vectors.
// Unlike get_opt it has no case for null, so a null there throws.
template <class T>
void get_or_empty(const bj::object& o, std::string_view key, std::vector<T>& out) {
  if (const bj::value* v = o.if_contains(key)) out = bj::value_to<std::vector<T>>(*v);
}
bj::value number_or_null(double d) { return std::isfinite(d) ? bj::value(d) : bj::value(nullptr); }

// Boost.JSON finds these tag_invoke overloads by argument-dependent lookup, so they must stay in
// the namespace of the structs. value_from then also uses them for each element of a vector and
// for the contents of an optional.
void tag_invoke(const bj::value_from_tag&, bj::value& jv, const VideoEditorFrameFaceCue& c) {
  bj::object o;
  put_opt(o, "trackId", c.track_id);
  put_opt(o, "speakerId", c.speaker_id);
  o["x"] = number_or_null(c.x);
  o["y"] = number_or_null(c.y);
  o["w"] = number_or_null(c.w);
  o["h"] = number_or_null(c.h);
  o["cx"] = number_or_null(c.cx);
  o["cy"] = number_or_null(c.cy);
  o["confidence"] = number_or_null(c.confidence);
  put_opt(o, "mouthOpenScore", c.mouth_open_score);
  put_opt(o, "mouthMotionScore", c.mouth_motion_score);
  put_opt(o, "speakingScore", c.speaking_score);
  put_opt(o, "landmarkConfidence", c.landmark_confidence);
  put_opt(o, "mouthQuality", c.mouth_quality);
  o["source"] = c.source;
  jv = std::move(o);
}
// Mirrors the writer key by key: what put_opt may leave out is read with get_opt, and the rest is
// required. A key changed in one of the two has to change in the other.
VideoEditorFrameFaceCue tag_invoke(const bj::value_to_tag<VideoEditorFrameFaceCue>&,
                                   const bj::value& jv) {
  const bj::object& o = jv.as_object();
  VideoEditorFrameFaceCue c;
  get_opt(o, "trackId", c.track_id);
  get_opt(o, "speakerId", c.speaker_id);
  get(o, "x", c.x);
  get(o, "y", c.y);
  get(o, "w", c.w);
  get(o, "h", c.h);
  get(o, "cx", c.cx);
  get(o, "cy", c.cy);
  get(o, "confidence", c.confidence);
  get_opt(o, "mouthOpenScore", c.mouth_open_score);
  get_opt(o, "mouthMotionScore", c.mouth_motion_score);
  get_opt(o, "speakingScore", c.speaking_score);
  get_opt(o, "landmarkConfidence", c.landmark_confidence);
  get_opt(o, "mouthQuality", c.mouth_quality);
  get(o, "source", c.source);
  return c;
}

// The hint, confidence and source are written every time; the three links to a face or speaker
// only when set.
void tag_invoke(const bj::value_from_tag&, bj::value& jv, const VideoEditorSpeakerCue& c) {
  bj::object o;
  o["hint"] = c.hint;
  o["confidence"] = number_or_null(c.confidence);
  o["source"] = c.source;
  put_opt(o, "faceIndex", c.face_index);
  put_opt(o, "faceTrackId", c.face_track_id);
  put_opt(o, "speakerId", c.speaker_id);
  jv = std::move(o);
}
VideoEditorSpeakerCue tag_invoke(const bj::value_to_tag<VideoEditorSpeakerCue>&,
                                 const bj::value& jv) {
  const bj::object& o = jv.as_object();
  VideoEditorSpeakerCue c;
  get(o, "hint", c.hint);
  get(o, "confidence", c.confidence);
  get(o, "source", c.source);
  get_opt(o, "faceIndex", c.face_index);
  get_opt(o, "faceTrackId", c.face_track_id);
  get_opt(o, "speakerId", c.speaker_id);
  return c;
}

void tag_invoke(const bj::value_from_tag&, bj::value& jv, const VideoEditorActiveSpeakerCue& c) {
  bj::object o;
  put_opt(o, "speakerId", c.speaker_id);
  put_opt(o, "faceTrackId", c.face_track_id);
  o["confidence"] = number_or_null(c.confidence);
  // The key appears only when there is evidence, and get_or_empty turns its absence back into an
  // empty vector.
  if (!c.evidence.empty()) o["evidence"] = bj::value_from(c.evidence);
  jv = std::move(o);
}
VideoEditorActiveSpeakerCue tag_invoke(const bj::value_to_tag<VideoEditorActiveSpeakerCue>&,
                                       const bj::value& jv) {
  const bj::object& o = jv.as_object();
  VideoEditorActiveSpeakerCue c;
  get_opt(o, "speakerId", c.speaker_id);
  get_opt(o, "faceTrackId", c.face_track_id);
  get(o, "confidence", c.confidence);
  get_or_empty(o, "evidence", c.evidence);
  return c;
}

void tag_invoke(const bj::value_from_tag&, bj::value& jv, const VideoEditorFrameMetrics& m) {
  bj::object o;
  o["brightness"] = number_or_null(m.brightness);
  o["contrast"] = number_or_null(m.contrast);
  o["sharpness"] = number_or_null(m.sharpness);
  o["colorfulness"] = number_or_null(m.colorfulness);
  o["blackRatio"] = number_or_null(m.black_ratio);
  o["edgeDensity"] = number_or_null(m.edge_density);
  // Unlike the other optional numbers, this key is written even when there is no value, as null. A
  // non-finite value becomes null too, and get_opt reads either one back as empty.
  o["motionDelta"] = m.motion_delta ? number_or_null(*m.motion_delta) : bj::value(nullptr);
  jv = std::move(o);
}
VideoEditorFrameMetrics tag_invoke(const bj::value_to_tag<VideoEditorFrameMetrics>&,
                                   const bj::value& jv) {
  const bj::object& o = jv.as_object();
  VideoEditorFrameMetrics m;
  get(o, "brightness", m.brightness);
  get(o, "contrast", m.contrast);
  get(o, "sharpness", m.sharpness);
  get(o, "colorfulness", m.colorfulness);
  get(o, "blackRatio", m.black_ratio);
  get(o, "edgeDensity", m.edge_density);
  get_opt(o, "motionDelta", m.motion_delta);
  return m;
}

// Shared by frames and shots, which have these members under the same names. Tags and warnings are
// written even when empty and metrics falls back to null, but faces is left out when empty.
// get_cues depends on exactly these choices.
template <class A>
void put_cues(bj::object& o, const A& a) {
  o["tags"] = bj::value_from(a.tags);
  o["warnings"] = bj::value_from(a.warnings);
  o["metrics"] = a.metrics ? bj::value_from(*a.metrics) : bj::value(nullptr);
  if (!a.faces.empty()) o["faces"] = bj::value_from(a.faces);
  put_opt(o, "faceCount", a.face_count);
  put_opt(o, "speakerCue", a.speaker_cue);
  put_opt(o, "activeSpeakerCue", a.active_speaker_cue);
}
// Needs tags and warnings to be present, even as empty arrays, and lets the other five keys be
// missing.
template <class A>
void get_cues(const bj::object& o, A& a) {
  get(o, "tags", a.tags);
  get(o, "warnings", a.warnings);
  get_opt(o, "metrics", a.metrics);
  get_or_empty(o, "faces", a.faces);
  get_opt(o, "faceCount", a.face_count);
  get_opt(o, "speakerCue", a.speaker_cue);
  get_opt(o, "activeSpeakerCue", a.active_speaker_cue);
}

// Boost.JSON objects keep insertion order, so the frame's own keys come before the shared cue keys
// in the text.
void tag_invoke(const bj::value_from_tag&, bj::value& jv, const VideoEditorFrameAnalysis& f) {
  bj::object o;
  o["index"] = f.index;
  o["timeSeconds"] = number_or_null(f.time_seconds);
  // A frame without a path still carries the key, as null.
  o["path"] = f.path ? bj::value(*f.path) : bj::value(nullptr);
  o["score"] = number_or_null(f.score);
  put_cues(o, f);
  jv = std::move(o);
}
VideoEditorFrameAnalysis tag_invoke(const bj::value_to_tag<VideoEditorFrameAnalysis>&,
                                    const bj::value& jv) {
  const bj::object& o = jv.as_object();
  VideoEditorFrameAnalysis f;
  get(o, "index", f.index);
  get(o, "timeSeconds", f.time_seconds);
  get_opt(o, "path", f.path);
  get(o, "score", f.score);
  get_cues(o, f);
  return f;
}

void tag_invoke(const bj::value_from_tag&, bj::value& jv, const VideoEditorShotVisualAnalysis& s) {
  bj::object o;
  o["index"] = s.index;
  o["startSeconds"] = number_or_null(s.start_seconds);
  o["endSeconds"] = number_or_null(s.end_seconds);
  // Written as null when the shot has no source frame, so the key is there for every shot.
  o["sourceFrameIndex"] =
      s.source_frame_index ? bj::value(*s.source_frame_index) : bj::value(nullptr);
  o["score"] = number_or_null(s.score);
  put_cues(o, s);
  jv = std::move(o);
}
VideoEditorShotVisualAnalysis tag_invoke(const bj::value_to_tag<VideoEditorShotVisualAnalysis>&,
                                         const bj::value& jv) {
  const bj::object& o = jv.as_object();
  VideoEditorShotVisualAnalysis s;
  get(o, "index", s.index);
  get(o, "startSeconds", s.start_seconds);
  get(o, "endSeconds", s.end_seconds);
  get_opt(o, "sourceFrameIndex", s.source_frame_index);
  get(o, "score", s.score);
  get_cues(o, s);
  return s;
}

// The root of the conversion: value_from on the two vectors calls the frame and shot overloads,
// which go on to the faces, cues and metrics.
void tag_invoke(const bj::value_from_tag&, bj::value& jv, const VideoEditorVisualAnalysis& a) {
  bj::object o;
  o["status"] = a.status;
  o["source"] = a.source;
  o["frames"] = bj::value_from(a.frames);
  o["shots"] = bj::value_from(a.shots);
  o["generatedAt"] = a.generated_at;
  o["diagnostics"] = bj::value_from(a.diagnostics);
  jv = std::move(o);
}
// All six keys are required, so an analysis without shots must still carry an empty array.
VideoEditorVisualAnalysis tag_invoke(const bj::value_to_tag<VideoEditorVisualAnalysis>&,
                                     const bj::value& jv) {
  const bj::object& o = jv.as_object();
  VideoEditorVisualAnalysis a;
  get(o, "status", a.status);
  get(o, "source", a.source);
  get(o, "frames", a.frames);
  get(o, "shots", a.shots);
  get(o, "generatedAt", a.generated_at);
  get(o, "diagnostics", a.diagnostics);
  return a;
}

}  // namespace nuvra::domain::video_records

namespace {

namespace vr = nuvra::domain::video_records;

// Makes one face whose fields follow from i alone, so each run builds the same data. For i = 3:
// track-3, speaker-0, x = 0.375, cx about 0.5417, mouth_open_score 0.53 and quality "good".
vr::VideoEditorFrameFaceCue face(int i) {
  vr::VideoEditorFrameFaceCue c;
  c.track_id = "track-" + std::to_string(i % 4);
  // Even numbers get no speaker, so the text holds faces both with and without the optional key.
  if (i % 2) c.speaker_id = "speaker-" + std::to_string(i % 3);
  c.x = 0.125 * (i % 7);
  c.y = 0.2;
  // A value with sixteen decimals makes both sides print and parse a long number, not only short
  // ones.
  c.w = 0.3333333333333333;
  c.h = 0.41;
  c.cx = c.x + c.w / 2;
  c.cy = c.y + c.h / 2;
  c.confidence = 0.87654321;
  c.mouth_open_score = 0.5 + 0.01 * (i % 9);
  if (i % 3 == 0) c.mouth_quality = "good";
  c.source = "face-detector";
  return c;
}

// Fills the members that frames and shots share. For i = 5: score 0.736, tags wide and indoor, the
// low_light warning, a motion delta of 0.05 and three faces.
template <class A>
void fill(A& a, int i) {
  a.score = 0.731 + 0.001 * (i % 100);
  a.tags = {"wide", i % 2 ? "indoor" : "outdoor"};
  if (i % 5 == 0) a.warnings = {"low_light"};
  // Set by position, so the order must follow the struct. Even i leaves the last value empty,
  // which both writers have to handle.
  a.metrics = vr::VideoEditorFrameMetrics{0.45, 0.31, 12.5, 0.27, 0.01, 0.09,
                                          i % 2 ? std::optional<double>(0.05) : std::nullopt};
  // Two faces for even i and three for odd, made from i, i + 1 and so on, so neighbouring frames
  // have faces in common.
  for (int k = 0; k < 2 + i % 2; ++k) a.faces.push_back(face(i + k));
  // Taken after the loop so that the count agrees with the faces just added.
  a.face_count = static_cast<std::uint32_t>(a.faces.size());
  a.speaker_cue = vr::VideoEditorSpeakerCue{"left", 0.66, "mouth-motion", 0u, "track-0", {}};
  a.active_speaker_cue = vr::VideoEditorActiveSpeakerCue{"speaker-1", "track-0", 0.7, {"mouth"}};
}

// Builds the text once, on the first call, and hands out the same string afterwards. main calls it
// for its comparison first, so building it is not part of any timing.
const std::string& analysis_text() {
  static const std::string text = [] {
    vr::VideoEditorVisualAnalysis a;
    a.status = "complete";
    a.source = "ffmpeg-sampler";
    a.generated_at = "2026-12-29T10:00:00.000Z";
    a.diagnostics = {"sampled every 0.5 s"};
    // The size test writes out the whole record, so it runs once per batch of 50 frames. The text
    // therefore ends at 2,097,152 bytes or up to one batch above. Both loops advance i: the first
    // batch covers 0 to 49, the second 51 to 100.
    for (int i = 0; nuvra::to_json_text(a).size() < (2u << 20); ++i) {
      for (int j = 0; j < 50; ++j, ++i) {
        vr::VideoEditorFrameAnalysis f;
        f.index = static_cast<std::uint32_t>(i);
        f.time_seconds = 0.5 * i;
        f.path = "/work/media/frames/frame-" + std::to_string(i) + ".jpg";
        fill(f, i);
        a.frames.push_back(std::move(f));
        // One shot for every i divisible by 4, lasting 2 s, which is four frames at 0.5 s. For i =
        // 12 that is shot 3, from 6 s to 8 s.
        if (i % 4 == 0) {
          vr::VideoEditorShotVisualAnalysis s;
          s.index = static_cast<std::uint32_t>(i / 4);
          s.start_seconds = 0.5 * i;
          s.end_seconds = 0.5 * i + 2;
          // Multiples of 8 get no source frame: i = 12 stores 12, while i = 16 leaves it empty and
          // is written as null.
          if (i % 8) s.source_frame_index = static_cast<std::uint32_t>(i);
          fill(s, i);
          a.shots.push_back(std::move(s));
        }
      }
    }
    return nuvra::to_json_text(a);
  }();
  return text;
}

// Reads text straight to the record and back, with nothing kept between rounds. Freeing the record
// falls inside the timed work, as it does for the baseline.
void round_trip_codec() {
  auto r = nuvra::from_json_text<vr::VideoEditorVisualAnalysis>(analysis_text());
  std::string out = nuvra::to_json_text(*r);
  benchmark::DoNotOptimize(out);
}

// Goes through a Boost.JSON value tree in both directions: text to tree, tree to record, record to
// tree, tree to text. Building and freeing both trees is part of the baseline's cost.
void round_trip_by_hand() {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(analysis_text(), ec);
  auto record = boost::json::value_to<vr::VideoEditorVisualAnalysis>(v);
  std::string out = boost::json::serialize(boost::json::value_from(record));
  benchmark::DoNotOptimize(out);
}

void BM_VideoAnalysisCodecRoundTrip(benchmark::State& state) {
  for (auto _ : state) round_trip_codec();
  // Counts the input text once per iteration, so the rate is for text read; the text written back
  // is not added.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * analysis_text().size()));
}
BENCHMARK(BM_VideoAnalysisCodecRoundTrip);

void BM_VideoAnalysisByHandRoundTrip(benchmark::State& state) {
  for (auto _ : state) round_trip_by_hand();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * analysis_text().size()));
}
BENCHMARK(BM_VideoAnalysisByHandRoundTrip);

}  // namespace

int main(int argc, char** argv) {
  // Both sides must read the same record, or the times compare different work.
  {
    // Kept in its own block so that both records are freed before anything is timed.
    auto ours = nuvra::from_json_text<vr::VideoEditorVisualAnalysis>(analysis_text());
    auto theirs = boost::json::value_to<vr::VideoEditorVisualAnalysis>(
        boost::json::parse(analysis_text()));
    // A failed read on our side is tested first, so the record is only compared when there is one.
    // The hand-written reader reports failure by throwing instead.
    if (!ours || !(*ours == theirs)) {
      std::fprintf(stderr, "the two readers disagree\n");
      return 1;
    }
  }
  // When this returns false, the program ends with status 0 and prints no ratio.
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  // The codec is passed first and the baseline second, so a printed ratio above 1 means the codec
  // is the faster of the two.
  bench_paired::print_ratio("visual analysis 2 MiB, read and written",
                            bench_paired::paired_ratio(round_trip_codec, round_trip_by_hand));
  return 0;
}
