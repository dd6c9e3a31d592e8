// The records of a media ingest: its request and resolved source, the transcript, shot windows
// and scene tags, the probed streams and derived media, the visual analysis with its face and
// speaker cues, the source intelligence index with its segment evidence, and the ingest result
// ("manifest.json") that holds them all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/video_records/source_segment_evidence.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::video_records {

// The request: every key optional, the ingest supplying the defaults.
struct VideoEditorIngestLocalMediaInput {
  // An absent string and an empty one are different values here, so code that supplies a default
  // has to decide whether "" counts as given.
  std::optional<std::string> project_id;
  std::optional<std::string> asset_id;
  std::optional<std::string> source_artifact_id;
  std::optional<std::string> source_run_id;
  std::optional<double> project_frame_rate;
  std::optional<std::string> path;
  std::optional<std::string> source_type;
  std::optional<std::string> source_url;
  std::optional<double> poster_time_seconds;
  // Three states: true, false and not given. A plain bool would lose the difference between a
  // caller who declines the step and one who leaves the choice to the ingest.
  std::optional<bool> generate_proxy;
  std::optional<bool> generate_filmstrip;
  std::optional<bool> generate_waveform;
  std::optional<bool> generate_transcript;
  std::optional<std::string> transcript_language;
  std::optional<std::string> speech_runtime;
  // This flag, analysis_only and user_confirmed_processable may be absent here but are plain bools
  // in VideoEditorIngestRightsPolicy, so an absent answer has to be settled as true or false
  // before that record is filled.
  std::optional<bool> allow_download_cache;
  std::optional<bool> analysis_only;
  std::optional<bool> user_confirmed_processable;
  std::optional<bool> force;
  // The defaulted comparison takes in each member, so a new one joins it by itself. The key list
  // below does not grow that way and has to be extended by hand.
  friend bool operator==(const VideoEditorIngestLocalMediaInput&,
                         const VideoEditorIngestLocalMediaInput&) = default;
};
// No field is marked omit_if_none(), so an absent value is written as null, and a missing key
// reads as absent. A member left out of this list would still be compared but would be lost on
// writing.
NUVRA_RECORD(VideoEditorIngestLocalMediaInput, "VideoEditorIngestLocalMediaInput",
             field("projectId", &T::project_id), field("assetId", &T::asset_id),
             field("sourceArtifactId", &T::source_artifact_id),
             field("sourceRunId", &T::source_run_id),
             field("projectFrameRate", &T::project_frame_rate), field("path", &T::path),
             field("sourceType", &T::source_type), field("sourceUrl", &T::source_url),
             field("posterTimeSeconds", &T::poster_time_seconds),
             field("generateProxy", &T::generate_proxy),
             field("generateFilmstrip", &T::generate_filmstrip),
             field("generateWaveform", &T::generate_waveform),
             field("generateTranscript", &T::generate_transcript),
             field("transcriptLanguage", &T::transcript_language),
             field("speechRuntime", &T::speech_runtime),
             field("allowDownloadCache", &T::allow_download_cache),
             field("analysisOnly", &T::analysis_only),
             field("userConfirmedProcessable", &T::user_confirmed_processable),
             field("force", &T::force))

struct VideoEditorIngestRightsPolicy {
  // The flags start as false, so a policy that nobody filled in claims neither a user's
  // confirmation nor permission to use the download cache.
  bool user_confirmed_processable = false;
  bool analysis_only = false;
  bool allow_download_cache = false;
  friend bool operator==(const VideoEditorIngestRightsPolicy&,
                         const VideoEditorIngestRightsPolicy&) = default;
};
// None of the keys is defaulted(): a stored policy that lacks one fails to read instead of passing
// silently as false.
NUVRA_RECORD(VideoEditorIngestRightsPolicy, "VideoEditorIngestRightsPolicy",
             field("userConfirmedProcessable", &T::user_confirmed_processable),
             field("analysisOnly", &T::analysis_only),
             field("allowDownloadCache", &T::allow_download_cache))

struct VideoEditorIngestSource {
  // Free text rather than an enumeration, so a value unknown to this code survives reading and
  // writing. Unlike the request's source_type it cannot be absent.
  std::string source_type;
  std::string original;
  // Nothing in the record demands a local path or a URL, so a reader has to cope with a source
  // that has both, one or neither.
  std::optional<std::string> local_path;
  std::optional<std::string> source_url;
  std::string resolver;
  VideoEditorIngestRightsPolicy rights_policy;
  // Held as parsed JSON, so nested content of any shape passes through without a record type of
  // its own. A default-constructed value is null.
  boost::json::value metadata;  // required, null a value like any other
  friend bool operator==(const VideoEditorIngestSource&, const VideoEditorIngestSource&) = default;
};
NUVRA_RECORD(VideoEditorIngestSource, "VideoEditorIngestSource",
             field("sourceType", &T::source_type), field("original", &T::original),
             field("localPath", &T::local_path), field("sourceUrl", &T::source_url),
             field("resolver", &T::resolver), field("rightsPolicy", &T::rights_policy),
             field("metadata", &T::metadata))

struct VideoEditorResolvedMedia {
  std::string status;
  // The record does not tie path and url to status; test each for presence before use, whatever
  // the status says.
  std::optional<std::string> path;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> thumbnail_url;
  // Absent is not the same as 0: code that computes with the duration has to decide what an
  // unknown length means.
  std::optional<double> duration_seconds;
  std::optional<std::string> author;
  std::string caption_status;
  std::vector<std::string> diagnostics;
  std::optional<std::string> access_blocked;
  friend bool operator==(const VideoEditorResolvedMedia&,
                         const VideoEditorResolvedMedia&) = default;
};
// accessBlocked alone is left out when absent; the other optional keys are written as null.
// Changing one form to the other alters the stored text although the record still reads back
// equal.
NUVRA_RECORD(VideoEditorResolvedMedia, "VideoEditorResolvedMedia", field("status", &T::status),
             field("path", &T::path), field("url", &T::url), field("title", &T::title),
             field("thumbnailUrl", &T::thumbnail_url),
             field("durationSeconds", &T::duration_seconds), field("author", &T::author),
             field("captionStatus", &T::caption_status), field("diagnostics", &T::diagnostics),
             field("accessBlocked", &T::access_blocked).omit_if_none())

struct VideoEditorTranscriptWord {
  std::string text;
  // Whole milliseconds, while shots and frames further down use seconds as double. A word at 1500
  // here falls at 1.5 on their scale, so convert before comparing the two.
  std::uint64_t start_ms = 0;
  // The type does not enforce an end at or after the start. Both are unsigned, so subtracting a
  // later start wraps round to a huge number instead of going negative: compare before computing a
  // length.
  std::uint64_t end_ms = 0;
  friend bool operator==(const VideoEditorTranscriptWord&,
                         const VideoEditorTranscriptWord&) = default;
};
NUVRA_RECORD(VideoEditorTranscriptWord, "VideoEditorTranscriptWord", field("text", &T::text),
             field("startMs", &T::start_ms), field("endMs", &T::end_ms))

struct VideoEditorTranscriptSegment {
  // Stored with the segment, not implied by its place in the list. Filtering or reordering
  // segments leaves the old numbers in place unless they are assigned again.
  std::uint32_t index = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  std::optional<std::string> speaker_id;
  // Absent and empty are separate states: an absent list leaves the key out, whereas a present
  // list with no words is not "none" and keeps its key.
  std::optional<std::vector<VideoEditorTranscriptWord>> words;
  friend bool operator==(const VideoEditorTranscriptSegment&,
                         const VideoEditorTranscriptSegment&) = default;
};
NUVRA_RECORD(VideoEditorTranscriptSegment, "VideoEditorTranscriptSegment",
             field("index", &T::index), field("startMs", &T::start_ms),
             field("endMs", &T::end_ms), field("text", &T::text),
             field("speakerId", &T::speaker_id).omit_if_none(),
             field("words", &T::words).omit_if_none())

struct VideoEditorTranscript {
  // The ingest result holds a transcript by value, so one exists even when there is no text. An
  // empty `segments` does not say why; status and diagnostics are the places for that.
  std::string status;
  std::string source;
  std::optional<std::string> language;
  std::vector<VideoEditorTranscriptSegment> segments;
  // A time kept as text: nothing here parses it or fixes its format. It takes part in operator==,
  // so two transcripts with the same words but different times are unequal.
  std::string generated_at;
  std::vector<std::string> diagnostics;
  friend bool operator==(const VideoEditorTranscript&, const VideoEditorTranscript&) = default;
};
NUVRA_RECORD(VideoEditorTranscript, "VideoEditorTranscript", field("status", &T::status),
             field("source", &T::source), field("language", &T::language),
             field("segments", &T::segments), field("generatedAt", &T::generated_at),
             field("diagnostics", &T::diagnostics))

struct VideoEditorShotBoundary {
  std::uint32_t index = 0;
  // Doubles are compared exactly by operator==. A window computed in another way may differ in the
  // last bit, as 0.1 + 0.2 differs from 0.3, so comparing recomputed shots needs a tolerance.
  double start_seconds = 0;
  double end_seconds = 0;
  double confidence = 0;
  std::string source;
  friend bool operator==(const VideoEditorShotBoundary&, const VideoEditorShotBoundary&) = default;
};
NUVRA_RECORD(VideoEditorShotBoundary, "VideoEditorShotBoundary", field("index", &T::index),
             field("startSeconds", &T::start_seconds), field("endSeconds", &T::end_seconds),
             field("confidence", &T::confidence), field("source", &T::source))

struct VideoEditorSceneTag {
  // Tags are kept in a plain vector by the ingest result, so the same tag can stand there twice,
  // for instance from two sources; a consumer that wants a set has to merge them itself.
  std::string tag;
  double confidence = 0;
  std::string source;
  friend bool operator==(const VideoEditorSceneTag&, const VideoEditorSceneTag&) = default;
};
NUVRA_RECORD(VideoEditorSceneTag, "VideoEditorSceneTag", field("tag", &T::tag),
             field("confidence", &T::confidence), field("source", &T::source))

struct VideoEditorIngestStream {
  // Look a stream up by this number, not by its position in a list: the record does nothing to
  // keep the two equal.
  std::uint32_t index = 0;
  std::string codec_type;
  std::optional<std::string> codec_name;
  // Optional because a stream such as audio has no picture size; absent keeps that case apart from
  // a size of 0.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> duration_seconds;
  // Text can hold a ratio such as 30000/1001 exactly, which a double near 29.97 cannot. A consumer
  // has to parse it, and check the denominator before dividing.
  std::optional<std::string> avg_frame_rate;
  std::optional<std::string> language;
  std::optional<std::string> title;
  // Absent means that the flag is not known, which a plain false would hide.
  std::optional<bool> default_track;
  friend bool operator==(const VideoEditorIngestStream&, const VideoEditorIngestStream&) = default;
};
NUVRA_RECORD(VideoEditorIngestStream, "VideoEditorIngestStream", field("index", &T::index),
             field("codecType", &T::codec_type), field("codecName", &T::codec_name),
             field("width", &T::width), field("height", &T::height),
             field("durationSeconds", &T::duration_seconds),
             field("avgFrameRate", &T::avg_frame_rate), field("language", &T::language),
             field("title", &T::title), field("defaultTrack", &T::default_track))

struct VideoEditorIngestProxy {
  // Required, because a missing proxy is expressed one level up: the ingest result leaves its
  // whole `proxy` value absent instead of holding one with an empty path.
  std::string path;
  std::string mode;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  // 32 bits would end at 4294967295 bytes, just under 4 GiB, which a video file can exceed.
  std::optional<std::uint64_t> size_bytes;
  std::string generated_at;
  friend bool operator==(const VideoEditorIngestProxy&, const VideoEditorIngestProxy&) = default;
};
NUVRA_RECORD(VideoEditorIngestProxy, "VideoEditorIngestProxy", field("path", &T::path),
             field("mode", &T::mode), field("width", &T::width), field("height", &T::height),
             field("sizeBytes", &T::size_bytes), field("generatedAt", &T::generated_at))

struct VideoEditorIngestFilmstripFrame {
  std::uint32_t index = 0;
  // Each frame carries its own time, so a consumer need not multiply index by interval_seconds,
  // and the record does not check that the two agree.
  double time_seconds = 0;
  std::string path;
  friend bool operator==(const VideoEditorIngestFilmstripFrame&,
                         const VideoEditorIngestFilmstripFrame&) = default;
};
NUVRA_RECORD(VideoEditorIngestFilmstripFrame, "VideoEditorIngestFilmstripFrame",
             field("index", &T::index), field("timeSeconds", &T::time_seconds),
             field("path", &T::path))

struct VideoEditorIngestFilmstrip {
  double interval_seconds = 0;
  // A stored number beside the vector, with no rule here that ties it to frames.size(). Code that
  // adds or drops frames has to update both, and a loop should take its bound from the vector.
  std::uint32_t frame_count = 0;
  std::uint32_t thumbnail_width = 0;
  std::vector<VideoEditorIngestFilmstripFrame> frames;
  std::string generated_at;
  friend bool operator==(const VideoEditorIngestFilmstrip&,
                         const VideoEditorIngestFilmstrip&) = default;
};
NUVRA_RECORD(VideoEditorIngestFilmstrip, "VideoEditorIngestFilmstrip",
             field("intervalSeconds", &T::interval_seconds),
             field("frameCount", &T::frame_count), field("thumbnailWidth", &T::thumbnail_width),
             field("frames", &T::frames), field("generatedAt", &T::generated_at))

struct VideoEditorIngestWaveform {
  std::string path;
  std::uint32_t sample_rate = 0;
  // As with frame_count, the link to the vector is left to the writer: index into `peaks` by its
  // own size, not by this number.
  std::uint32_t bucket_count = 0;
  std::vector<double> peaks;
  std::string generated_at;
  friend bool operator==(const VideoEditorIngestWaveform&,
                         const VideoEditorIngestWaveform&) = default;
};
NUVRA_RECORD(VideoEditorIngestWaveform, "VideoEditorIngestWaveform", field("path", &T::path),
             field("sampleRate", &T::sample_rate), field("bucketCount", &T::bucket_count),
             field("peaks", &T::peaks), field("generatedAt", &T::generated_at))

// Face and speaker cues: no detector here fills them; they are read from stored documents and
// written back unchanged.
struct VideoEditorFrameFaceCue {
  std::optional<std::string> track_id;
  std::optional<std::string> speaker_id;
  double x = 0, y = 0, w = 0, h = 0, cx = 0, cy = 0;
  double confidence = 0;
  // An absent score is not a score of 0. Filling in 0 would turn "not measured" into "low" and add
  // a key to a document that did not have it.
  std::optional<double> mouth_open_score;
  std::optional<double> mouth_motion_score;
  std::optional<double> speaking_score;
  std::optional<double> landmark_confidence;
  std::optional<std::string> mouth_quality;
  std::string source;
  friend bool operator==(const VideoEditorFrameFaceCue&, const VideoEditorFrameFaceCue&) = default;
};
// defaulted() accepts a cue without the key and omit_if_none() keeps the key out again on writing,
// so a cue stored without trackId does not come back with a null one. Keys without defaulted(),
// such as confidence and source, must be present.
NUVRA_RECORD(VideoEditorFrameFaceCue, "VideoEditorFrameFaceCue",
             field("trackId", &T::track_id).defaulted().omit_if_none(),
             field("speakerId", &T::speaker_id).defaulted().omit_if_none(), field("x", &T::x),
             field("y", &T::y), field("w", &T::w), field("h", &T::h), field("cx", &T::cx),
             field("cy", &T::cy), field("confidence", &T::confidence),
             field("mouthOpenScore", &T::mouth_open_score).defaulted().omit_if_none(),
             field("mouthMotionScore", &T::mouth_motion_score).defaulted().omit_if_none(),
             field("speakingScore", &T::speaking_score).defaulted().omit_if_none(),
             field("landmarkConfidence", &T::landmark_confidence).defaulted().omit_if_none(),
             field("mouthQuality", &T::mouth_quality).defaulted().omit_if_none(),
             field("source", &T::source))

struct VideoEditorSpeakerCue {
  // The type does not enforce these values: other text reads in just as well, so code that
  // branches on the hint needs a fallback case.
  std::string hint;  // "left", "center" or "right"
  double confidence = 0;
  std::string source;
  // 0 is a possible index, so test for presence; reading an absent one as 0 would point at a first
  // face nobody chose.
  std::optional<std::uint32_t> face_index;
  std::optional<std::string> face_track_id;
  std::optional<std::string> speaker_id;
  friend bool operator==(const VideoEditorSpeakerCue&, const VideoEditorSpeakerCue&) = default;
};
NUVRA_RECORD(VideoEditorSpeakerCue, "VideoEditorSpeakerCue", field("hint", &T::hint),
             field("confidence", &T::confidence), field("source", &T::source),
             field("faceIndex", &T::face_index).defaulted().omit_if_none(),
             field("faceTrackId", &T::face_track_id).defaulted().omit_if_none(),
             field("speakerId", &T::speaker_id).defaulted().omit_if_none())

struct VideoEditorActiveSpeakerCue {
  // Either id may be missing, or both. In stored form confidence is the one key that must be
  // there.
  std::optional<std::string> speaker_id;
  std::optional<std::string> face_track_id;
  double confidence = 0;
  std::vector<std::string> evidence;
  friend bool operator==(const VideoEditorActiveSpeakerCue&,
                         const VideoEditorActiveSpeakerCue&) = default;
};
// For `evidence` a missing key and an empty list are one state: both read as an empty vector,
// which is then left out, so a stored [] is not written back.
NUVRA_RECORD(VideoEditorActiveSpeakerCue, "VideoEditorActiveSpeakerCue",
             field("speakerId", &T::speaker_id).defaulted().omit_if_none(),
             field("faceTrackId", &T::face_track_id).defaulted().omit_if_none(),
             field("confidence", &T::confidence),
             field("evidence", &T::evidence).defaulted().omit_if_empty())

struct VideoEditorVisualDebugFace {
  // Debug faces of different frames share one flat list, so each repeats its frame's number and
  // time; a VideoEditorFrameFaceCue needs neither because it sits inside its frame or shot.
  std::uint32_t frame_index = 0;
  double time_seconds = 0;
  std::optional<std::string> track_id;
  std::optional<std::string> speaker_id;
  double x = 0, y = 0, w = 0, h = 0, cx = 0, cy = 0;
  double confidence = 0;
  std::optional<double> mouth_motion_score;
  // Absent leaves the question open, while false states that this face is not the active speaker.
  std::optional<bool> active_speaker;
  std::vector<std::string> warnings;
  friend bool operator==(const VideoEditorVisualDebugFace&,
                         const VideoEditorVisualDebugFace&) = default;
};
NUVRA_RECORD(VideoEditorVisualDebugFace, "VideoEditorVisualDebugFace",
             field("frameIndex", &T::frame_index), field("timeSeconds", &T::time_seconds),
             field("trackId", &T::track_id).defaulted().omit_if_none(),
             field("speakerId", &T::speaker_id).defaulted().omit_if_none(), field("x", &T::x),
             field("y", &T::y), field("w", &T::w), field("h", &T::h), field("cx", &T::cx),
             field("cy", &T::cy), field("confidence", &T::confidence),
             field("mouthMotionScore", &T::mouth_motion_score).defaulted().omit_if_none(),
             field("activeSpeaker", &T::active_speaker).defaulted().omit_if_none(),
             field("warnings", &T::warnings).defaulted().omit_if_empty())

struct VideoEditorVisualDebug {
  std::string source;
  std::vector<VideoEditorVisualDebugFace> faces;
  friend bool operator==(const VideoEditorVisualDebug&, const VideoEditorVisualDebug&) = default;
};
// With no faces the `faces` key is dropped but `source` is still written, so an empty debug block
// remains distinct from an absent one.
NUVRA_RECORD(VideoEditorVisualDebug, "VideoEditorVisualDebug", field("source", &T::source),
             field("faces", &T::faces).defaulted().omit_if_empty())

struct VideoEditorFrameMetrics {
  double brightness = 0;
  double contrast = 0;
  double sharpness = 0;
  double colorfulness = 0;
  double black_ratio = 0;
  double edge_density = 0;
  // Optional, unlike the other metrics, so a frame can be measured without a motion value. It is
  // then written as null, not left out and not as 0.
  std::optional<double> motion_delta;
  friend bool operator==(const VideoEditorFrameMetrics&, const VideoEditorFrameMetrics&) = default;
};
NUVRA_RECORD(VideoEditorFrameMetrics, "VideoEditorFrameMetrics",
             field("brightness", &T::brightness), field("contrast", &T::contrast),
             field("sharpness", &T::sharpness), field("colorfulness", &T::colorfulness),
             field("blackRatio", &T::black_ratio), field("edgeDensity", &T::edge_density),
             field("motionDelta", &T::motion_delta))

struct VideoEditorFrameAnalysis {
  std::uint32_t index = 0;
  double time_seconds = 0;
  std::optional<std::string> path;
  double score = 0;
  std::vector<std::string> tags;
  std::vector<std::string> warnings;
  // Absent as a whole or present as a whole: once there, each metric except motionDelta has to
  // have its key.
  std::optional<VideoEditorFrameMetrics> metrics;
  std::vector<VideoEditorFrameFaceCue> faces;
  // An empty `faces` list is not written, so after a read it cannot tell "none found" from "no
  // data". A count of 0 is written and can carry that difference. No rule here ties the count to
  // faces.size().
  std::optional<std::uint32_t> face_count;
  std::optional<VideoEditorSpeakerCue> speaker_cue;
  std::optional<VideoEditorActiveSpeakerCue> active_speaker_cue;
  friend bool operator==(const VideoEditorFrameAnalysis&,
                         const VideoEditorFrameAnalysis&) = default;
};
// Two conventions meet here: an absent path or metrics is written as null, while absent face and
// speaker data leaves no key at all. A frame without cues therefore has the same keys as one from
// a writer that knows nothing of them.
NUVRA_RECORD(VideoEditorFrameAnalysis, "VideoEditorFrameAnalysis", field("index", &T::index),
             field("timeSeconds", &T::time_seconds), field("path", &T::path),
             field("score", &T::score), field("tags", &T::tags), field("warnings", &T::warnings),
             field("metrics", &T::metrics), field("faces", &T::faces).defaulted().omit_if_empty(),
             field("faceCount", &T::face_count).defaulted().omit_if_none(),
             field("speakerCue", &T::speaker_cue).defaulted().omit_if_none(),
             field("activeSpeakerCue", &T::active_speaker_cue).defaulted().omit_if_none())

struct VideoEditorShotVisualAnalysis {
  std::uint32_t index = 0;
  double start_seconds = 0;
  double end_seconds = 0;
  // 0 is a possible index, so a shot without a source frame needs the absent state, which is
  // written as null.
  std::optional<std::uint32_t> source_frame_index;
  double score = 0;
  std::vector<std::string> tags;
  std::vector<std::string> warnings;
  std::optional<VideoEditorFrameMetrics> metrics;
  // Cues are held by value, so a shot has its own copies. Changing the faces of a frame does not
  // reach a shot that was filled from it; update both.
  std::vector<VideoEditorFrameFaceCue> faces;
  std::optional<std::uint32_t> face_count;
  std::optional<VideoEditorSpeakerCue> speaker_cue;
  std::optional<VideoEditorActiveSpeakerCue> active_speaker_cue;
  friend bool operator==(const VideoEditorShotVisualAnalysis&,
                         const VideoEditorShotVisualAnalysis&) = default;
};
// Follows the key rules of VideoEditorFrameAnalysis: tags and warnings are required and written
// even when empty, while faces, faceCount and the speaker cues may be missing and are left out
// when they hold nothing.
NUVRA_RECORD(VideoEditorShotVisualAnalysis, "VideoEditorShotVisualAnalysis",
             field("index", &T::index), field("startSeconds", &T::start_seconds),
             field("endSeconds", &T::end_seconds),
             field("sourceFrameIndex", &T::source_frame_index), field("score", &T::score),
             field("tags", &T::tags), field("warnings", &T::warnings),
             field("metrics", &T::metrics), field("faces", &T::faces).defaulted().omit_if_empty(),
             field("faceCount", &T::face_count).defaulted().omit_if_none(),
             field("speakerCue", &T::speaker_cue).defaulted().omit_if_none(),
             field("activeSpeakerCue", &T::active_speaker_cue).defaulted().omit_if_none())

struct VideoEditorVisualAnalysis {
  std::string status;
  std::string source;
  // An analysis without frames or shots still writes both keys as empty lists. Neither is
  // defaulted(), so a document that lacks one fails to read.
  std::vector<VideoEditorFrameAnalysis> frames;
  std::vector<VideoEditorShotVisualAnalysis> shots;
  std::string generated_at;
  std::vector<std::string> diagnostics;
  std::optional<VideoEditorVisualDebug> debug;
  friend bool operator==(const VideoEditorVisualAnalysis&,
                         const VideoEditorVisualAnalysis&) = default;
};
NUVRA_RECORD(VideoEditorVisualAnalysis, "VideoEditorVisualAnalysis", field("status", &T::status),
             field("source", &T::source), field("frames", &T::frames),
             field("shots", &T::shots), field("generatedAt", &T::generated_at),
             field("diagnostics", &T::diagnostics),
             field("debug", &T::debug).defaulted().omit_if_none())

// "manifest.v1.json" of the folder "source-intelligence".
struct VideoSourceIntelligenceIndexV1 {
  // Matches the one version that load_source_intelligence_index accepts. The key is not
  // defaulted(), so a manifest without it fails to parse instead of passing as version 1.
  std::uint32_t schema_version = 1;
  std::string status;
  std::string index_id;
  // The record's own location as text. The loader opens the path it is given and does not compare
  // it with this one, so a moved manifest is not noticed here.
  std::string manifest_path;
  // The order is part of the data: the loader appends shard after shard and the digest covers the
  // resulting sequence. Swapping two different shards keeps the count right but breaks the digest.
  std::vector<std::string> segment_shard_paths;
  // The total over all shards, not the number of shards: two shards with 200 and 50 segments need
  // 250 here, or the load fails.
  std::uint64_t segment_count = 0;
  // Covers the segments alone. Editing status or diagnostics leaves it valid; editing, adding or
  // reordering segments needs a new one from source_intelligence_content_digest.
  std::string content_digest;
  std::optional<std::string> asset_id;
  std::optional<std::string> source_artifact_id;
  std::optional<std::string> source_run_id;
  std::vector<std::string> diagnostics;
  std::string generated_at;
  friend bool operator==(const VideoSourceIntelligenceIndexV1&,
                         const VideoSourceIntelligenceIndexV1&) = default;
};
// A manifest without segmentShardPaths still parses. The loader then reads no shard and accepts it
// only with a segmentCount of 0 and the digest of an empty segment list.
NUVRA_RECORD(VideoSourceIntelligenceIndexV1, "VideoSourceIntelligenceIndexV1",
             field("schemaVersion", &T::schema_version), field("status", &T::status),
             field("indexId", &T::index_id), field("manifestPath", &T::manifest_path),
             field("segmentShardPaths", &T::segment_shard_paths).defaulted().omit_if_empty(),
             field("segmentCount", &T::segment_count),
             field("contentDigest", &T::content_digest),
             field("assetId", &T::asset_id).omit_if_none(),
             field("sourceArtifactId", &T::source_artifact_id).omit_if_none(),
             field("sourceRunId", &T::source_run_id).omit_if_none(),
             field("diagnostics", &T::diagnostics).defaulted().omit_if_empty(),
             field("generatedAt", &T::generated_at))

// The SHA-256 (bare hex) of the segments written as one compact JSON array.
std::string source_intelligence_content_digest(
    const std::vector<VideoSourceSegmentEvidence>& segments);

// Written as the index's own keys followed by `segments`, left out when there are none.
struct LoadedSourceIntelligenceIndex {
  // The loader has checked the index against the segments, but the record does not keep them in
  // step: changing `segments` afterwards leaves segment_count and content_digest out of date.
  VideoSourceIntelligenceIndexV1 index;
  std::vector<VideoSourceSegmentEvidence> segments;
  friend bool operator==(const LoadedSourceIntelligenceIndex&,
                         const LoadedSourceIntelligenceIndex&) = default;
};
// flatten() puts the index's keys on the same level as `segments`, so a key added to either record
// must not repeat a name used by the other.
NUVRA_RECORD(LoadedSourceIntelligenceIndex, "LoadedSourceIntelligenceIndex",
             field("index", &T::index).flatten(),
             field("segments", &T::segments).defaulted().omit_if_empty())
// Reads a stored index and its shards, then checks the version, the count and the digest:
// "read {path}: {error}", "parse {path}: {error}", "unsupported video source intelligence
// schema {n}", "video source intelligence segment count does not match manifest", "video
// source intelligence digest does not match manifest".
Result<LoadedSourceIntelligenceIndex> load_source_intelligence_index(
    const std::filesystem::path& manifest_path);

// "manifest.json" of an ingest cache directory, the ingest command's answer and the result of
// an ingest job.
struct VideoEditorIngestResult {
  // Numbers the layout of this record only; the index in source_intelligence has a schema_version
  // of its own.
  std::uint32_t schema_version = 1;
  std::string source_path;
  VideoEditorIngestSource source;
  VideoEditorResolvedMedia resolved_media;
  std::string cache_key;
  std::string cache_dir;
  std::string manifest_path;
  // Path and time are separate optionals with no rule between them, so a time alone does not prove
  // that a poster exists.
  std::optional<std::string> poster_path;
  std::optional<double> poster_time_seconds;
  // Absent when there is no proxy, and then written as null. When present, it must have its path,
  // mode and generatedAt.
  std::optional<VideoEditorIngestProxy> proxy;
  std::optional<std::string> render_audio_path;
  std::optional<VideoEditorIngestFilmstrip> filmstrip;
  std::optional<VideoEditorIngestWaveform> waveform;
  VideoEditorTranscript transcript;
  std::vector<VideoEditorShotBoundary> shot_boundaries;
  std::vector<VideoEditorSceneTag> scene_tags;
  VideoEditorVisualAnalysis visual_analysis;
  // Holds the index without its segments; load_source_intelligence_index reads those from the
  // shards when they are needed. That keeps this record small however many segments there are.
  std::optional<VideoSourceIntelligenceIndexV1> source_intelligence;
  std::optional<std::string> format_name;
  std::optional<double> duration_seconds;
  std::optional<std::uint64_t> size_bytes;
  // The two counts are stored beside `streams` and not derived from it, so code that edits the
  // list has to set them again.
  std::uint32_t video_streams = 0;
  std::uint32_t audio_streams = 0;
  // A picture size for the result as a whole, apart from the sizes that single streams and the
  // proxy carry; any of them may be absent on its own.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> codec_video;
  std::optional<std::string> codec_audio;
  std::vector<VideoEditorIngestStream> streams;
  std::vector<std::string> diagnostics;
  std::string generated_at;
  friend bool operator==(const VideoEditorIngestResult&, const VideoEditorIngestResult&) = default;
};
// sourceIntelligence is the one key left out when absent. The other optional values, such as
// proxy, waveform or posterPath, are written as null, so finding their key does not mean there is
// a value.
NUVRA_RECORD(VideoEditorIngestResult, "VideoEditorIngestResult",
             field("schemaVersion", &T::schema_version), field("sourcePath", &T::source_path),
             field("source", &T::source), field("resolvedMedia", &T::resolved_media),
             field("cacheKey", &T::cache_key), field("cacheDir", &T::cache_dir),
             field("manifestPath", &T::manifest_path), field("posterPath", &T::poster_path),
             field("posterTimeSeconds", &T::poster_time_seconds), field("proxy", &T::proxy),
             field("renderAudioPath", &T::render_audio_path),
             field("filmstrip", &T::filmstrip), field("waveform", &T::waveform),
             field("transcript", &T::transcript), field("shotBoundaries", &T::shot_boundaries),
             field("sceneTags", &T::scene_tags), field("visualAnalysis", &T::visual_analysis),
             field("sourceIntelligence", &T::source_intelligence).omit_if_none(),
             field("formatName", &T::format_name),
             field("durationSeconds", &T::duration_seconds), field("sizeBytes", &T::size_bytes),
             field("videoStreams", &T::video_streams), field("audioStreams", &T::audio_streams),
             field("width", &T::width), field("height", &T::height),
             field("codecVideo", &T::codec_video), field("codecAudio", &T::codec_audio),
             field("streams", &T::streams), field("diagnostics", &T::diagnostics),
             field("generatedAt", &T::generated_at))

}  // namespace nuvra::domain::video_records
