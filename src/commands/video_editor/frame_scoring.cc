// Frame and shot scoring of the ingest's visual analysis.
#include "commands/video_editor/frame_scoring.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "commands/video_editor/ingest_analysis.h"
#include "domain/nuvra_link/clip_framing.h"

namespace nuvra::commands::video_editor {

namespace {

namespace nl = domain::nuvra_link;

// Turns the ingest's raw evidence into scores, tags and warnings at two levels. Frames come first:
// pixel term, face term and bonuses for audio, captions and an early index are added up, and the
// grid of the last measured frame is handed on so that motion can be measured. Shots come second
// and read finished frame analyses: a window picks one frame and takes over its evidence beside
// its own terms for confidence, captions and length. Results are appended to the caller's vectors,
// and scores are held to at most 1.
bool metadata_readable(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a failed query through ec instead of throwing, so a path that
  // cannot be queried counts as unreadable.
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

// Both ends count, so with a caption from 1 to 2 a frame at exactly 2 is aligned; the shot windows
// use a strict test instead.
bool inside_any_caption(const CaptionRanges& captions, double t) {
  return std::any_of(captions.begin(), captions.end(),
                     [&](const auto& r) { return r.first <= t && t <= r.second; });
}

// Reduces each face to its width and height for the domain rule, which appends its own tags and
// warnings.
double face_score(const std::vector<vr::VideoEditorFrameFaceCue>& faces,
                  const std::optional<vr::VideoEditorSpeakerCue>& cue,
                  std::vector<std::string>& tags, std::vector<std::string>& warnings) {
  std::vector<nl::FaceDetection> boxes;
  boxes.reserve(faces.size());
  for (const auto& face : faces) boxes.push_back({face.w, face.h});
  return nl::face_framing_score(boxes, cue ? std::optional(cue->hint) : std::nullopt, tags,
                                warnings);
}

}  // namespace

// The brightness branches set the starting term and the later checks add to it; the frame pass
// then adds a base of 0.45. Worst case: -0.15 - 0.1 - 0.12 = -0.37, which leaves 0.08. Best case:
// 0.28 + 0.08 + 0.08 + 0.04 + 0.04 = 0.52, which gives 0.97.
double classify_frame_metrics(const vr::VideoEditorFrameMetrics& m, std::vector<std::string>& tags,
                              std::vector<std::string>& warnings) {
  double term = 0;
  if (m.black_ratio > 0.72 || m.brightness < 0.06) {
    warnings.emplace_back("black-frame");
    term = -0.14999999999999997;  // 0.45 - 0.6 as the double it is
  } else if (m.brightness < 0.16) {
    warnings.emplace_back("low-light-frame");
    term = 0.06;
  } else if (m.brightness > 0.92 && m.contrast < 0.12) {
    warnings.emplace_back("overexposed-frame");
    term = 0.08000000000000002;  // 0.28 - 0.2 as the double it is
  } else {
    tags.emplace_back("usable-brightness");
    term = 0.28;
  }
  if (m.contrast < 0.07) {
    warnings.emplace_back("low-contrast-frame");
    term += -0.1;
  } else if (m.contrast > 0.18) {
    tags.emplace_back("high-contrast");
    term += 0.08;
  }
  if (m.sharpness < 0.08) {
    warnings.emplace_back("soft-frame");
    term += -0.12;
  } else if (m.sharpness > 0.18) {
    tags.emplace_back("sharp-frame");
    term += 0.08;
  }
  if (m.colorfulness > 0.28) {
    tags.emplace_back("color-rich");
    term += 0.04;
  }
  // The delta is absent when there was no earlier grid to compare with; such a frame is tagged
  // neither changing nor stable.
  if (m.motion_delta) {
    if (*m.motion_delta > 0.18) {
      tags.emplace_back("visual-change");
      term += 0.04;
    } else if (*m.motion_delta < 0.015) {
      tags.emplace_back("stable-frame");
    }
  }
  return term;
}

std::optional<vr::VideoEditorSpeakerCue> build_speaker_cue(
    const std::vector<vr::VideoEditorFrameFaceCue>& faces, FrameWidthHint hint) {
  if (faces.empty()) return std::nullopt;
  std::size_t largest = 0;
  for (std::size_t i = 1; i < faces.size(); ++i) {
    // The >= lets the later of two equal faces win; the position kept here is also reported as the
    // cue's face_index.
    if (faces[i].w * faces[i].h >= faces[largest].w * faces[largest].h) largest = i;
  }
  const vr::VideoEditorFrameFaceCue& face = faces[largest];
  // Without known dimensions twice the face's own centre stands in for the width, which puts a
  // face at 900 in the middle of 1800 and so in the center. The floor of 1 keeps the width
  // positive.
  const double width = hint.dimensions_known ? std::max(static_cast<double>(hint.width), 1.0)
                                             : std::max(face.cx * 2, 1.0);
  vr::VideoEditorSpeakerCue cue;
  cue.hint = face.cx < width * 0.42 ? "left" : face.cx > width * 0.58 ? "right" : "center";
  cue.confidence = face.confidence;
  cue.source = "vision-face-position-v1";
  cue.face_index = static_cast<std::uint32_t>(largest);
  cue.face_track_id = face.track_id;
  cue.speaker_id = face.speaker_id;
  return cue;
}

void analyze_filmstrip_frames(const std::vector<vr::VideoEditorIngestFilmstripFrame>& frames,
                              std::string_view orientation, std::vector<double>& previous_grid,
                              const FrameFaceMap& faces, FrameWidthHint hint, bool has_audio,
                              const CaptionRanges& captions,
                              std::vector<vr::VideoEditorFrameAnalysis>& out) {
  static const std::vector<vr::VideoEditorFrameFaceCue> kNoFaces;
  for (const auto& frame : frames) {
    vr::VideoEditorFrameAnalysis entry;
    entry.path = frame.path;
    entry.index = frame.index;
    entry.time_seconds = frame.time_seconds;
    entry.tags = {"filmstrip-frame", std::string(orientation)};
    double score = 0;
    std::optional<FrameMeasure> measure;
    if (metadata_readable(frame.path)) {
      // An empty grid is passed as null, since it means that no frame has been measured yet.
      measure = analyze_frame_pixels(frame.path, previous_grid.empty() ? nullptr : &previous_grid);
    }
    if (measure) {
      // Replaced only after the measurement has read the old grid, because the motion is the
      // difference between the two.
      previous_grid = std::move(measure->grid);
      entry.metrics = measure->metrics;
      score = classify_frame_metrics(measure->metrics, entry.tags, entry.warnings) + 0.45;
      entry.tags.emplace_back("pixel-analyzed");
    } else if (!metadata_readable(frame.path)) {
      entry.warnings.emplace_back("thumbnail-missing");
      score = 0.45;
    } else {
      entry.tags.emplace_back("thumbnail-available");
      entry.warnings.emplace_back("frame-analysis-unavailable");
      score = 0.53;
    }
    const auto found = faces.find(frame.index);
    const auto& frame_faces = found == faces.end() ? kNoFaces : found->second;
    // Built before the face term, which takes the cue's hint.
    entry.speaker_cue = build_speaker_cue(frame_faces, hint);
    score += face_score(frame_faces, entry.speaker_cue, entry.tags, entry.warnings);
    if (has_audio) {
      entry.tags.emplace_back("has-audio");
      score += 0.05;
    }
    if (inside_any_caption(captions, frame.time_seconds)) {
      entry.tags.emplace_back("caption-aligned");
      score += 0.12;
    }
    if (frame.index <= 1) {
      entry.tags.emplace_back("opening-candidate");
      score += 0.06;
    }
    entry.score = std::min(score, 1.0);
    entry.faces = frame_faces;
    if (!frame_faces.empty()) entry.face_count = static_cast<std::uint32_t>(frame_faces.size());
    out.push_back(std::move(entry));
  }
}

void analyze_shot_windows(const std::vector<vr::VideoEditorShotBoundary>& shots,
                          const std::vector<vr::VideoEditorFrameAnalysis>& frames,
                          std::string_view orientation, const CaptionRanges& captions,
                          std::vector<vr::VideoEditorShotVisualAnalysis>& out) {
  std::vector<nl::ClipCandidate> candidates;
  candidates.reserve(frames.size());
  // Kept parallel to frames, since the picked position is used to index frames below.
  for (const auto& f : frames) candidates.push_back({f.time_seconds, f.score, !f.faces.empty()});
  for (const auto& boundary : shots) {
    const auto picked =
        nl::pick_clip_candidate(candidates, {boundary.start_seconds, boundary.end_seconds});
    const vr::VideoEditorFrameAnalysis* frame = picked ? &frames[*picked] : nullptr;
    vr::VideoEditorShotVisualAnalysis shot;
    shot.index = boundary.index;
    shot.start_seconds = boundary.start_seconds;
    shot.end_seconds = boundary.end_seconds;
    shot.tags = {boundary.source, std::string(orientation)};
    if (frame) shot.warnings = frame->warnings;
    double score = boundary.confidence * 0.35 + 0.35;
    // Strict on both sides: a window from 10 to 20 and a caption from 20 to 22 only touch and do
    // not overlap.
    if (std::any_of(captions.begin(), captions.end(), [&](const auto& r) {
          return boundary.start_seconds < r.second && boundary.end_seconds > r.first;
        })) {
      shot.tags.emplace_back("caption-aligned");
      score += 0.12;
    }
    const double duration = std::max(boundary.end_seconds - boundary.start_seconds, 0.0);
    if (duration >= 2 && duration <= 18) {
      shot.tags.emplace_back("short-form-fit");
      score += 0.08;
    }
    if (duration > 45) shot.warnings.emplace_back("long-shot-window");
    if (frame) {
      // Only tags about faces and motion pass; frame-level ones such as pixel-analyzed or
      // opening-candidate stay behind.
      for (const auto& tag : frame->tags) {
        if (tag == "two-shot" || tag == "multi-face" || tag == "stable-frame" ||
            tag == "visual-change" || tag == "face-detected" || tag == "single-speaker-face") {
          shot.tags.push_back(tag);
        }
      }
      if (frame->metrics && frame->metrics->motion_delta && *frame->metrics->motion_delta > 0.18) {
        shot.tags.emplace_back("shot-change-cue");
        score += 0.05;
      }
      shot.faces = frame->faces;
      shot.speaker_cue = frame->speaker_cue;
      // analyze_filmstrip_frames leaves this cue unset, so it has a value only if it was filled in
      // between the two passes.
      shot.active_speaker_cue = frame->active_speaker_cue;
      shot.metrics = frame->metrics;
      shot.source_frame_index = frame->index;
      if (!shot.faces.empty()) {
        score += 0.08;
        shot.tags.emplace_back("face-cued");
        const std::size_t n = shot.faces.size();
        shot.tags.emplace_back(n == 1 ? "single-speaker-shot" : n == 2 ? "two-shot" : "multi-face-shot");
        shot.face_count = static_cast<std::uint32_t>(n);
      }
      if (shot.speaker_cue) shot.tags.push_back("speaker-" + shot.speaker_cue->hint);
    }
    shot.score = std::min(score, 1.0);
    out.push_back(std::move(shot));
  }
}

void collect_sample_frame_faces(const std::vector<vr::VideoEditorIngestFilmstripFrame>& frames,
                                FrameFaceMap& faces, std::vector<SampleFrameFaces>& out) {
  for (const auto& frame : frames) {
    SampleFrameFaces sample;
    sample.time_seconds = frame.time_seconds;
    // extract unlinks the entry and hands over its node, so the faces are moved, not copied; for
    // an index without an entry the node is empty and the sample keeps only its time.
    if (auto node = faces.extract(frame.index)) sample.faces = std::move(node.mapped());
    out.push_back(std::move(sample));
  }
}

}  // namespace nuvra::commands::video_editor
