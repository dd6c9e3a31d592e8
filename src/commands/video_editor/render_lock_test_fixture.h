// A small video project snapshot (one sounding video clip, optionally a muted audio track) and,
// written by hand, the render XML document the editor writes for it; with the locked request
// that binds the two.
#pragma once

#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/video_editor/project_store/project_store.h"
#include "domain/video_records/render_job.h"

namespace nuvra::commands::video_editor::testing {

// Leaves contentHash empty, so a test that needs a real hash calls seal_snapshot before
// locked_request, which copies the hash as it stands. The timeline values (30 fps, 320x240, 30
// frames) and the ids are repeated by hand in lock_render_xml, so a change here needs the same
// change there.
inline boost::json::value lock_snapshot(const std::string& clip_path) {
  namespace bj = boost::json;
  bj::value s = bj::parse(R"({
    "schemaVersion": "nuvra.video.project.v0",
    "projectId": "vp-1",
    "revision": {"revisionId": "rev-1", "contentHash": "", "sequence": 1},
    "assets": [{"id": "a1", "kind": "video", "uri": "", "mimeType": "video/mp4",
                "metadata": {"hasAudio": true}}],
    "timeline": {"fps": 30, "width": 320, "height": 240, "durationFrames": 30,
                 "backgroundColor": "#000000", "transitions": [],
                 "tracks": [{"id": "v1", "kind": "video", "clips": [
                   {"id": "c1", "kind": "video", "assetRef": "a1", "startFrame": 0,
                    "durationFrames": 30, "sourceInFrame": 0}]}]}
  })");
  // The path is set after parsing, as a JSON value, so quotes or backslashes in it need no
  // escaping.
  s.at("assets").at(0).at("uri") = clip_path;
  return s;
}

// Puts the snapshot's own content hash into its revision.
inline void seal_snapshot(boost::json::value& snapshot) {
  auto hash = domain::video_editor::project_store::video_project_content_hash(snapshot);
  // A failed hash leaves an empty string and raises nothing; a test sees the failure only as a
  // blank contentHash.
  snapshot.at("revision").at("contentHash") = hash ? *hash : std::string();
}

// Both arguments go into the XML as they are, so they must hold no character that XML needs
// escaped, such as & or <. The default project_id agrees with lock_snapshot's projectId; another
// value gives a document that differs from the snapshot in nuvra_project_id.
inline std::string lock_render_xml(const std::string& clip_path,
                                   std::string_view project_id = "vp-1") {
  // Doubled braces are fmt's escape for single ones in the JSON properties. The entry's out is the
  // last frame, inclusive: 0 + 30 - 1 = 29.
  return fmt::format(
      R"(<?xml version="1.0" encoding="utf-8"?>
<mlt LC_NUMERIC="C" version="7.39.0" root="">
  <profile frame_rate_num="30" frame_rate_den="1" width="320" height="240" progressive="1"/>
  <!-- the clip's source -->
  <producer id="producer_a1">
    <property name="resource">{}</property>
    <property name="nuvra_asset_ref">a1</property>
    <property name="nuvra_mime_type">video/mp4</property>
    <property name="nuvra_audio_required">true</property>
  </producer>
  <playlist id="v1">
    <property name="nuvra_track_kind">video</property>
    <entry producer="producer_a1" in="0" out="29" nuvra_clip_id="c1" nuvra_track_id="v1" nuvra_track_index="0" nuvra_start_frame="0" nuvra_duration_frames="30"/>
  </playlist>
  <tractor id="nuvra_video_project">
    <property name="nuvra_subtitle_sidecar_tracks">[]</property>
    <property name="nuvra_brand_kit_refs">{{"assets":[],"effects":[]}}</property>
    <property name="nuvra_framing_graph_refs">[]</property>
    <property name="nuvra_composition_graph_refs">[{{"trackId":"v1","clipId":"c1","startFrame":0,"durationFrames":30,"assetRef":"a1","transform":null,"keyframes":[],"effects":[],"textLayers":[]}}]</property>
    <property name="nuvra_transition_graph_refs">[]</property>
    <property name="nuvra_timeline_text_layer_refs">[]</property>
    <property name="nuvra_project_id">{}</property>
    <property name="nuvra_schema_version">nuvra.video.project.v0</property>
    <property name="nuvra_duration_frames">30</property>
    <property name="nuvra_canvas_background">#000000</property>
    <track producer="v1" hide="" nuvra_index="0"/>
  </tractor>
</mlt>
)",
      clip_path, project_id);
}

// project_id is the request's own id, apart from the snapshot's projectId, which goes into the
// metadata. The rate and duration are fixed to match lock_snapshot and are not read from the
// snapshot.
inline domain::video_records::VideoEditorStartRenderJobInput locked_request(
    const boost::json::value& snapshot, const std::string& xml, const std::string& output_path,
    const std::string& project_id = "project-1") {
  domain::video_records::VideoEditorStartRenderJobInput in;
  in.project_id = project_id;
  in.output_path = output_path;
  in.render_xml = xml;
  in.container = "mp4";
  in.fps = 30;
  in.timeline_duration_frames = 30;
  const auto& revision = snapshot.at("revision");
  // The snapshot is copied, so later edits to the caller's value do not reach this request.
  in.metadata_json = boost::json::object{{"videoProjectId", snapshot.at("projectId")},
                                         {"videoProjectRevisionId", revision.at("revisionId")},
                                         {"videoProjectContentHash", revision.at("contentHash")},
                                         {"videoProjectSnapshot", snapshot}};
  return in;
}

}  // namespace nuvra::commands::video_editor::testing
