// Whole ingests with the real ffmpeg and ffprobe: a small clip with a subtitle file beside it,
// the governed cache reused unless forced, the refusals, a remote address described from its
// metadata only, a clip without sound, and decoded audio that cannot give a waveform.
#include "commands/video_editor/video_ingest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "audio_runtime/state.h"
#include "commands/video_editor/render_test_media.h"
#include "domain/company/company_service.h"
#include "domain/connectors/service/action_types.h"
#include "platform/override.h"
#include "storage/atomic_file.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Both ways of having no content end in an empty string: a read that fails and a file that is
// absent. A comparison on the result therefore cannot tell a missing file from an empty one, which
// is why tests that care also call fs::exists.
std::string read(const fs::path& path) {
  return storage::read_file_if_exists(path).value_or(std::nullopt).value_or("");
}

class VideoIngestTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base environment is set up first, and each ASSERT leaves SetUp at once on failure, so
  // project_ is not filled by dereferencing a failed result.
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // No project is named here, so the service picks the one for the request. local() puts its id
    // in each request, because an ingest without a known project is refused.
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    media_ = temp_path() / "media";
    fs::create_directories(media_);
  }

  // A stand-in for ffmpeg: `body` runs first with the arguments, then the real tool.
  fs::path tool(const std::string& name, const std::string& body) {
    const fs::path path = temp_path() / name;
    // The temporary stream closes the script at the end of this statement, before anything tries
    // to run it. A body that exits replaces the tool for that call. Otherwise exec hands over to
    // the real ffmpeg with the arguments quoted as received, and its exit status becomes the
    // script's.
    std::ofstream(path) << "#!/bin/bash\n" << body << "\nexec ffmpeg \"$@\"\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Builds two seconds at 30 frames a second, about 60 frames of 320x240. With `tone` false the
  // file has no audio stream at all, rather than a silent one, and that is the case the mute test
  // depends on.
  bool make_test_clip(const fs::path& path, bool tone = true) {
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=2"};
    // Low enough to survive the 200 Hz decode of the waveform.
    if (tone) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=40:duration=2"});
    // ffmpeg applies options to the next file named, so the codec options must follow both inputs
    // and come before the output path. The pixel format is set because testsrc yields RGB, from
    // which libx264 would otherwise choose a 4:4:4 format that fewer decoders accept.
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    if (tone) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
    args.push_back(path.string());
    return testing::run_ffmpeg(args);
  }

  // The spaces around the path are deliberate: each test that goes through here also checks that
  // the ingest trims it, since results are compared with the bare path. Every switch is left
  // unset, so the defaults apply until a test changes one.
  vr::VideoEditorIngestLocalMediaInput local(const fs::path& path) const {
    vr::VideoEditorIngestLocalMediaInput in;
    in.project_id = project_;
    in.path = "  " + path.string() + " ";
    return in;
  }

  std::string project_;
  fs::path media_;
};

TEST_F(VideoIngestTest, AClipWithSubtitlesIsIngestedWholeThenReusedUntilForced) {
  const fs::path clip = media_ / "clip.mp4";
  ASSERT_TRUE(make_test_clip(clip));
  // The file shares the clip's stem, which is how it is found. The first cue lasts 1200 ms and the
  // second only 100 ms (1.5 s to 1.6 s), so a single segment is expected further down.
  std::ofstream(media_ / "clip.srt") << "1\n00:00:00,200 --> 00:00:01,400\nHello there\n\n"
                                        "2\n00:00:01,500 --> 00:00:01,600\nblink\n";
  // The machine's own ffmpeg, whichever H.264 encoder it has, makes the proxy.
  ManualClock clock(*parse_rfc3339("2026-03-04T05:06:07.125+00:00"));
  // Time stands still until clock.set is called, so generated_at can be compared exactly and tells
  // a fresh run from a restored one.
  ScopedClockForTesting scoped(clock);
  vr::VideoEditorIngestLocalMediaInput in = local(clip);
  // The padded id must come out as "asset-7" in the source intelligence record.
  in.asset_id = " asset-7 ";
  auto got = run_video_ingest(in);
  ASSERT_TRUE(got) << got.error().text();
  // This first result stays alive for the whole test, as the cached and the forced runs are both
  // measured against it.
  const vr::VideoEditorIngestResult& r = *got;

  EXPECT_EQ(r.schema_version, 1u);
  EXPECT_EQ(r.generated_at, "2026-03-04T05:06:07.125+00:00");
  EXPECT_EQ(r.source_path, clip.string());
  EXPECT_EQ(r.source.source_type, "local-file");
  EXPECT_EQ(r.source.original, clip.string());
  EXPECT_EQ(r.source.resolver, "local-file");
  EXPECT_EQ(r.source.metadata, bj::object());
  EXPECT_EQ(r.resolved_media.status, "local-file");
  EXPECT_EQ(r.resolved_media.title, "clip.mp4");
  EXPECT_EQ(r.resolved_media.caption_status, "not-requested");
  ASSERT_EQ(r.cache_key.size(), 24u);
  // The directory name is the 24-character key itself, directly under the project's bundle
  // directory, so two projects do not share an ingest directory.
  EXPECT_EQ(fs::path(r.cache_dir).filename(), r.cache_key);
  EXPECT_EQ(fs::path(r.cache_dir).parent_path(), cache::project_bundle_dir(project_));
  EXPECT_EQ(r.manifest_path, (fs::path(r.cache_dir) / "manifest.json").string());
  // The list must be empty on a clean run, since every step that degrades leaves a note here.
  // Printing it on failure shows which step it was.
  EXPECT_TRUE(r.diagnostics.empty()) << bj::serialize(to_json_value(r.diagnostics));

  // Probe facts.
  EXPECT_EQ(r.video_streams, 1u);
  EXPECT_EQ(r.audio_streams, 1u);
  EXPECT_EQ(r.width, 320u);
  EXPECT_EQ(r.height, 240u);
  EXPECT_EQ(r.codec_video, "h264");
  EXPECT_EQ(r.codec_audio, "aac");
  ASSERT_TRUE(r.duration_seconds);
  // The length gets a tolerance because audio is coded in whole AAC frames, so the container's
  // duration need not be exactly two seconds.
  EXPECT_NEAR(*r.duration_seconds, 2.0, 0.1);
  EXPECT_EQ(r.size_bytes, fs::file_size(clip));

  // Derived media, each in the cache directory.
  ASSERT_TRUE(r.poster_path);
  EXPECT_EQ(r.poster_time_seconds, 0.75);
  const std::string poster = read(*r.poster_path);
  const auto poster_size =
      image_codec::read_image_size(image_codec::byte_span(poster), image_codec::ImageFormat::kJpeg);
  ASSERT_TRUE(poster_size);
  // The poster has a fixed width and keeps the aspect ratio, even when that means enlarging: 320
  // to 480 is a factor of 1.5, and 240 times 1.5 gives 360.
  EXPECT_EQ(poster_size->width, 480u);
  EXPECT_EQ(poster_size->height, 360u);
  ASSERT_TRUE(r.proxy);
  EXPECT_EQ(r.proxy->path, (fs::path(r.cache_dir) / "proxy.mp4").string());
  EXPECT_EQ(r.proxy->mode, "h264-aac-mp4-preview");
  // Unlike the poster, the proxy of a small clip is not enlarged: it keeps the source's 320x240.
  EXPECT_EQ(r.proxy->width, 320u);
  EXPECT_EQ(r.proxy->height, 240u);
  EXPECT_EQ(r.proxy->size_bytes, fs::file_size(r.proxy->path));
  EXPECT_EQ(r.proxy->generated_at, r.generated_at);
  ASSERT_TRUE(r.filmstrip);
  EXPECT_EQ(r.filmstrip->thumbnail_width, 240u);
  EXPECT_EQ(r.filmstrip->interval_seconds, 1.0);
  ASSERT_GE(r.filmstrip->frames.size(), 2u);
  EXPECT_EQ(r.filmstrip->frame_count, r.filmstrip->frames.size());
  for (const auto& frame : r.filmstrip->frames) {
    // The file name is the frame's own index padded to three digits, so index 1 is "001.jpg" and
    // index 12 is "012.jpg", and a listing by name stays in time order.
    EXPECT_EQ(
        frame.path,
        (fs::path(r.cache_dir) / "filmstrip" / fmt::format("{:03}.jpg", frame.index)).string());
    EXPECT_TRUE(fs::exists(frame.path)) << frame.path;
  }
  ASSERT_TRUE(r.waveform);
  EXPECT_EQ(r.waveform->bucket_count, 24u);
  EXPECT_EQ(r.waveform->generated_at, r.generated_at);
  // Samples taken at 200 Hz can only carry tones below 100 Hz. The clip's 40 Hz sine therefore
  // reaches the peaks, where a common 440 Hz test tone would be filtered out and leave them near
  // zero. A peak above 0.1 shows that real sound was decoded.
  EXPECT_GT(*std::max_element(r.waveform->peaks.begin(), r.waveform->peaks.end()), 0.1);
  // The file is parsed on its own, because the record in memory could be right while waveform.json
  // is not.
  const bj::value waveform = bj::parse(read(r.waveform->path));
  EXPECT_EQ(waveform.at("source"), "decoded-audio-peak-v1");
  EXPECT_EQ(waveform.at("peaks").as_array().size(), 24u);

  // The subtitle beside the media is the transcript; its blink-long cue is dropped.
  EXPECT_EQ(r.transcript.status, "succeeded");
  EXPECT_EQ(r.transcript.source, "subtitle-sidecar:" + (media_ / "clip.srt").string());
  EXPECT_EQ(r.transcript.generated_at, r.generated_at);
  // The count is asserted rather than expected, because the next line indexes the first segment.
  ASSERT_EQ(r.transcript.segments.size(), 1u);
  EXPECT_EQ(r.transcript.segments[0].text, "Hello there");
  // With a filmstrip present, each frame opens one shot. Without one, as for remote sources, the
  // boundaries come from duration windows instead.
  EXPECT_EQ(r.shot_boundaries.size(), r.filmstrip->frames.size());
  EXPECT_EQ(r.shot_boundaries[0].source, "filmstrip-interval");
  std::vector<std::string> tags;
  for (const auto& t : r.scene_tags) tags.push_back(t.tag);
  // Eight frames make eight windows, more than six.
  EXPECT_EQ(tags, (std::vector<std::string>{"video", "has-audio", "talking-head-candidate",
                                            "long-form-source"}));
  // Analysis succeeds here because there are filmstrip images to measure. The runs without a
  // filmstrip, remote or mute, expect "degraded".
  EXPECT_EQ(r.visual_analysis.status, "succeeded");
  EXPECT_EQ(r.visual_analysis.frames.size(), r.filmstrip->frames.size());
  ASSERT_TRUE(r.visual_analysis.frames[0].metrics);  // the frame images decode

  ASSERT_TRUE(r.source_intelligence);
  EXPECT_EQ(r.source_intelligence->asset_id, "asset-7");
  // The index is read back through its own loader from the path in the result, so this fails if
  // either the recorded path or the file written there is wrong.
  auto index = vr::load_source_intelligence_index(r.source_intelligence->manifest_path);
  ASSERT_TRUE(index) << index.error().text();
  EXPECT_EQ(index->segments.size(), r.shot_boundaries.size());

  // The manifest is the record, indented by two spaces.
  const std::string manifest = read(r.manifest_path);
  // The comparison is byte for byte, so a field changed on the result after the manifest is
  // written, or one left out of it, breaks this.
  EXPECT_EQ(manifest, to_json_text(r, json::Style::kPretty));
  EXPECT_TRUE(manifest.starts_with("{\n  \"schemaVersion\": 1,\n  \"sourcePath\": "))
      << manifest.substr(0, 60);

  // Unforced, the same file answers from the governed cache, options and all.
  clock.set(*parse_rfc3339("2026-03-04T06:00:00+00:00"));
  vr::VideoEditorIngestLocalMediaInput again = local(clip);
  // The switch differs from the first run on purpose. The cached record still comes back with its
  // proxy, which shows that changing this option alone does not cause a new ingest.
  again.generate_proxy = false;
  auto cached = run_video_ingest(again);
  ASSERT_TRUE(cached) << cached.error().text();
  // The clock has moved to 06:00, so the old 05:06:07 stamp can only come from the stored record.
  EXPECT_EQ(cached->generated_at, r.generated_at);
  ASSERT_FALSE(cached->diagnostics.empty());
  // The first run had no notes, so this one was added on restoring. It is what tells a caller that
  // the result was not made just now.
  EXPECT_EQ(cached->diagnostics.back(), "video ingest restored from governed encrypted cache");
  EXPECT_EQ(cached->proxy, r.proxy);

  // Forced, it runs again; the proxy already there is kept without the encoder.
  env_.set(
      "NUVRA_VIDEO_FFMPEG",
      tool("ffmpeg-no-proxy", R"(for a; do case "$a" in libopenh264|libx264) exit 1;; esac; done)")
          .string());
  again.force = true;
  // The switch is cleared rather than set to true, so this also checks that an unset value means a
  // proxy is wanted.
  again.generate_proxy = std::nullopt;
  auto forced = run_video_ingest(again);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_EQ(forced->generated_at, "2026-03-04T06:00:00+00:00");
  EXPECT_TRUE(forced->diagnostics.empty());
  ASSERT_TRUE(forced->proxy);
  // Only the encoded file is reused. Its record is made again, so it carries the new run's time
  // beside the unchanged size.
  EXPECT_EQ(forced->proxy->generated_at, forced->generated_at);
  EXPECT_EQ(forced->proxy->size_bytes, r.proxy->size_bytes);
  EXPECT_EQ(read(forced->manifest_path), to_json_text(*forced, json::Style::kPretty));
}

TEST_F(VideoIngestTest, RefusalsComeBeforeAnythingIsWritten) {
  const fs::path clip = media_ / "clip.mp4";
  // The file has to exist, though its content is never good media: otherwise the two project cases
  // could fail on the missing file instead of on the scope.
  std::ofstream(clip) << "not media";
  struct Case {
    const char* name;
    vr::VideoEditorIngestLocalMediaInput input;
    std::string error;
  };
  vr::VideoEditorIngestLocalMediaInput blank;
  // Text made only of spaces counts as absent. The project is filled in so that the missing source
  // is the only thing left to refuse.
  blank.path = "   ";
  blank.source_url = " ";
  blank.project_id = project_;
  vr::VideoEditorIngestLocalMediaInput unscoped = local(clip);
  unscoped.project_id.reset();
  vr::VideoEditorIngestLocalMediaInput unknown = local(clip);
  // An id that names no project gets the same message as no id at all, so a caller cannot tell the
  // two apart from the error.
  unknown.project_id = "project-that-is-not-there";
  vr::VideoEditorIngestLocalMediaInput typed = local(clip);
  // The type is trimmed and names a remote kind, and then an address is required: the local path,
  // though valid, does not take its place.
  typed.source_type = " youtube ";
  vr::VideoEditorIngestLocalMediaInput gone = local(media_ / "gone.mp4");
  // The order of the checks shows in the first row. That request lacks both source and project,
  // yet the error is about the source, so the source is resolved before the project scope is
  // looked at.
  const std::vector<Case> cases = {
      {"nothing", {}, "Source path or sourceUrl is required."},
      {"blanks", blank, "Source path or sourceUrl is required."},
      {"no project", unscoped, "video ingest requires project scope"},
      {"unknown project", unknown, "video ingest requires project scope"},
      {"remote kind without address", typed, "remote ingest source missing sourceUrl."},
      // A local file is keyed by its size and time: one that cannot be examined fails the key.
      {"missing file", gone, "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = run_video_ingest(c.input);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  // Checked once after all the cases, so a directory left by any one of them fails the test.
  EXPECT_FALSE(fs::exists(cache::project_bundle_dir(project_)));
}

TEST_F(VideoIngestTest, RemoteAddressesWithoutAFetchAreDescribedFromTheirMetadataOnly) {
  // A fetch that is allowed but fails leaves the manifest metadata-only, saying why; the
  // captions that the same offline tool cannot fetch are noted ahead of the rights notes.
  const fs::path downloader = temp_path() / "yt-dlp-offline";
  // Every call fails, whatever is asked of it. The message is written with spaces at both ends,
  // and the expected notes hold it trimmed.
  std::ofstream(downloader)
      << "#!/bin/sh\necho ' ERROR: Unable to download webpage ' >&2\nexit 1\n";
  fs::permissions(downloader, fs::perms::owner_all);
  env_.set("NUVRA_VIDEO_YT_DLP", downloader.string());
  struct Case {
    std::string url;
    bool confirmed;
    bool analysis;
    std::optional<std::string> runtime;
    std::string kind;
    std::string resolver;
    std::vector<std::string> notes;
  };
  const std::string closing =
      "transcript unavailable; remote media has no cached local file and no caption transcript "
      "was resolved.";
  const std::string metadata_only =
      "media metadata-only ingest; ffprobe skipped until media is cached locally.";
  // Only the second row, both confirmed and for analysis only, gets as far as trying the download.
  // The first has neither flag and collects two separate speech recognition notes. The third is
  // confirmed but not analysis-only, so the rights policy alone stops it. The second row also
  // shows that the host is matched in any case and that " none " is trimmed.
  const std::vector<Case> cases = {
      {"https://example.test/v.mp4",
       false,
       false,
       std::nullopt,
       "remote-url",
       "remote-media-url-parser",
       {"remote media media download/cache skipped by rights policy; manifest is metadata-only "
        "unless captions were resolved.",
        metadata_only, "remote media captions unavailable: ERROR: Unable to download webpage",
        "remote media ASR skipped; user has not confirmed the remote media is processable.",
        "remote media ASR skipped by rights policy; audio sampling/cache is not allowed.",
        closing}},
      {"  https://YOUTU.BE/abc ",
       true,
       true,
       " none ",
       "youtube",
       "youtube-url-parser",
       {"YouTube media download failed; manifest is metadata-only: ERROR: Unable to download "
        "webpage",
        metadata_only, "YouTube captions unavailable: ERROR: Unable to download webpage",
        "YouTube ASR skipped because speechRuntime=none.", closing}},
      {"https://www.youtube.com/watch?v=x",
       true,
       false,
       std::nullopt,
       "youtube",
       "youtube-url-parser",
       {"YouTube media download/cache skipped by rights policy; manifest is metadata-only unless "
        "captions were resolved.",
        metadata_only, "YouTube captions unavailable: ERROR: Unable to download webpage",
        "YouTube ASR skipped by rights policy; audio sampling/cache is not allowed.", closing}},
  };
  for (const Case& c : cases) {
    vr::VideoEditorIngestLocalMediaInput in;
    in.project_id = project_;
    in.source_url = c.url;
    in.path = "/ignored/when/an/address/is/given.mp4";
    in.user_confirmed_processable = c.confirmed;
    in.analysis_only = c.analysis;
    in.speech_runtime = c.runtime;
    auto got = run_video_ingest(in);
    ASSERT_TRUE(got) << c.url << ": " << got.error().text();
    const std::string reference(trim(c.url));
    EXPECT_EQ(got->source.source_type, c.kind) << c.url;
    // The "url-parser" names show that the metadata came from the address itself because the tool
    // failed. When the tool answers, as in the next test, the resolver is named after it.
    EXPECT_EQ(got->source.resolver, c.resolver) << c.url;
    EXPECT_EQ(got->source.source_url, reference);
    EXPECT_FALSE(got->source.local_path);
    EXPECT_EQ(got->source.metadata, (bj::object{{"url", reference}, {"sourceType", c.kind}}));
    EXPECT_EQ(got->source.rights_policy.user_confirmed_processable, c.confirmed);
    EXPECT_EQ(got->source_path, reference);
    // Whole lists are compared, so the order of the notes counts as well as their text: media
    // first, then probe, captions, recognition and the closing line.
    EXPECT_EQ(got->diagnostics, c.notes) << c.url;
    EXPECT_TRUE(got->streams.empty());
    EXPECT_EQ(got->video_streams, 0u);
    // The optionals are joined so that a single value present among them fails the check: nothing
    // that needs a local file may be reported.
    EXPECT_FALSE(got->format_name || got->size_bytes || got->width || got->poster_path ||
                 got->proxy || got->filmstrip || got->waveform);
    EXPECT_EQ(got->transcript.status, "unavailable");
    EXPECT_EQ(got->transcript.source, "none");
    EXPECT_EQ(got->shot_boundaries.size(), 3u);  // 45 s of duration windows
    EXPECT_EQ(got->visual_analysis.status, "degraded");
    // A metadata-only ingest is still a finished one and writes its manifest like any other.
    EXPECT_TRUE(fs::exists(got->manifest_path));
  }
}

TEST_F(VideoIngestTest, TheMetadataToolDescribesARemoteSource) {
  const fs::path downloader = temp_path() / "yt-dlp-describes";
  // The script answers the metadata request alone and exits with 1 for anything else. The
  // description therefore succeeds while a media or caption fetch through it would not.
  std::ofstream(downloader)
      << "#!/bin/sh\n"
         "for a; do [ \"$a\" = --dump-single-json ] && { echo '{\"title\":\"Talk\","
         "\"channel\":\"C\",\"duration\":12.5,\"thumbnail\":\"http://x/t.jpg\"}'; exit 0; }; "
         "done\nexit 1\n";
  fs::permissions(downloader, fs::perms::owner_all);
  env_.set("NUVRA_VIDEO_YT_DLP", downloader.string());
  vr::VideoEditorIngestLocalMediaInput in;
  in.project_id = project_;
  in.source_url = "https://example.test/talk";
  auto got = run_video_ingest(in);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->source.resolver, "remote-media-yt-dlp");
  EXPECT_EQ(got->source.metadata.at("title"), "Talk");
  EXPECT_EQ(got->resolved_media.title, "Talk");
  // The tool's "channel" is what fills the author here, as the reply holds no other name.
  EXPECT_EQ(got->resolved_media.author, "C");
  EXPECT_EQ(got->resolved_media.duration_seconds, 12.5);
  EXPECT_EQ(got->resolved_media.thumbnail_url, "http://x/t.jpg");
  // There is no local file to probe, so the ingest's own duration is taken from the metadata, 12.5
  // s.
  EXPECT_EQ(got->duration_seconds, 12.5);
  EXPECT_EQ(got->resolved_media.status, "metadata-only");
}

TEST_F(VideoIngestTest, SilentClipsAndUnusableDecodedAudio) {
  const fs::path mute = media_ / "mute.mp4";
  ASSERT_TRUE(make_test_clip(mute, false));
  vr::VideoEditorIngestLocalMediaInput in = local(mute);
  // Proxy and filmstrip are switched off, but the transcript stays on, so its absence must be put
  // down to the missing audio stream and not to a switch.
  in.generate_proxy = false;
  in.generate_filmstrip = false;
  auto got = run_video_ingest(in);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->transcript.status, "unavailable");
  EXPECT_EQ(got->transcript.source, "no-audio-stream");
  EXPECT_EQ(got->transcript.diagnostics,
            std::vector<std::string>{"transcript unavailable; source has no audio stream."});
  EXPECT_FALSE(got->poster_path);  // neither a poster time nor a filmstrip asked for
  EXPECT_FALSE(got->waveform);
  ASSERT_EQ(got->diagnostics.size(), 2u);
  EXPECT_TRUE(got->diagnostics[0].starts_with("waveform generation unavailable: "))
      << got->diagnostics[0];
  // The transcript's own note is carried into the ingest's list, after the waveform note.
  EXPECT_EQ(got->diagnostics[1], "transcript unavailable; source has no audio stream.");
  for (const auto& tag : got->scene_tags) EXPECT_NE(tag.tag, "talking-head-candidate");
  EXPECT_EQ(got->visual_analysis.status, "degraded");

  const fs::path clip = media_ / "clip.mp4";
  ASSERT_TRUE(make_test_clip(clip));
  struct Case {
    const char* bytes;
    const char* note;
  };
  // The two cases are zero bytes and three bytes. A 16-bit sample takes two bytes, so "abc" is one
  // sample and a half and cannot be read as PCM.
  for (const Case& c :
       {Case{"", "waveform generation unavailable: decoded audio stream is empty"},
        Case{"abc",
             "waveform generation unavailable: decoded audio stream is not aligned s16le PCM"}}) {
    // The first loop leaves the last argument, the output path, in `last`. The second looks for
    // the raw audio format, writes the case's bytes there and exits with 0, so the tool reports
    // success with unusable output. The doubled braces are fmt's escape for single ones; the lone
    // pair takes the bytes.
    env_.set("NUVRA_VIDEO_FFMPEG", tool("ffmpeg-pcm", fmt::format(R"(for a; do last="$a"; done
for a; do [ "$a" = s16le ] && {{ printf '{}' > "$last"; exit 0; }}; done)",
                                                                  c.bytes))
                                       .string());
    vr::VideoEditorIngestLocalMediaInput audio = local(clip);
    // Both cases ingest the same clip, so without force the second could be answered from the
    // first one's cached record and never reach the decoder.
    audio.force = true;
    audio.generate_proxy = false;
    audio.generate_filmstrip = false;
    audio.generate_transcript = false;
    auto decoded = run_video_ingest(audio);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_FALSE(decoded->waveform);
    EXPECT_EQ(decoded->diagnostics,
              (std::vector<std::string>{
                  c.note, "transcript generation disabled for this ingest request."}));
    EXPECT_EQ(decoded->transcript.source, "disabled");
    EXPECT_FALSE(fs::exists(fs::path(decoded->cache_dir) / "waveform.json"));
  }
}

TEST_F(VideoIngestTest, RenderAudioIsTheCompanionOfAVideoOnlyDownloadOrFetchedAudio) {
  const fs::path cache_dir = temp_path() / "cache";
  fs::create_directories(cache_dir / "transcript-audio");
  // One byte is enough for these files: the search goes by name and place and does not look for
  // real media in them. The files stay as the test goes on, so each check sees all those made
  // before it.
  std::ofstream(media_ / "talk.f134.mp4") << "v";
  EXPECT_EQ(find_render_audio(media_ / "talk.f134.mp4", cache_dir), std::nullopt);
  std::ofstream(media_ / "other.m4a") << "a";
  // With no audio of the same name, the only audio file in the folder is taken. Once
  // "talk.f140.m4a" exists, the shared stem "talk" wins over "other".
  EXPECT_EQ(find_render_audio(media_ / "talk.f134.mp4", cache_dir),
            (media_ / "other.m4a").string());
  std::ofstream(media_ / "talk.f140.m4a") << "a";
  EXPECT_EQ(find_render_audio(media_ / "talk.f134.mp4", cache_dir),
            (media_ / "talk.f140.m4a").string());
  // Only a video-only download looks beside itself.
  EXPECT_EQ(find_render_audio(media_ / "plain.mp4", cache_dir), std::nullopt);
  // The text file is there to be passed over: only a file with an audio extension may be returned
  // from the folder.
  std::ofstream(cache_dir / "transcript-audio" / "notes.txt") << "x";
  std::ofstream(cache_dir / "transcript-audio" / "voice.opus") << "x";
  EXPECT_EQ(find_render_audio(media_ / "plain.mp4", cache_dir),
            (cache_dir / "transcript-audio" / "voice.opus").string());
  // A remote source without a local file can still have fetched audio, so the cache directory is
  // searched even when no path is given.
  EXPECT_EQ(find_render_audio(std::nullopt, cache_dir),
            (cache_dir / "transcript-audio" / "voice.opus").string());
}

TEST_F(VideoIngestTest, SourcesResolveByAddressPatternAndScheme) {
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> url;
    std::optional<std::string> type;
    std::string kind;
    std::string locator;
  };
  // An address of only spaces gives way to the path, while a real address wins over it. Spaces
  // inside a path are kept. YouTube hosts are matched in any letter case before the scheme is
  // looked at, which is why the capitalised YouTube address is still remote. A type that is given
  // is trimmed and used as the kind.
  const std::vector<Case> cases = {
      {"  /media/a b.mp4  ", "   ", std::nullopt, "local-file", "/media/a b.mp4"},
      {std::nullopt, "https://youtu.be/abc", std::nullopt, "youtube", "https://youtu.be/abc"},
      {std::nullopt, "HTTPS://WWW.YOUTUBE.COM/WATCH?V=1", std::nullopt, "youtube",
       "HTTPS://WWW.YOUTUBE.COM/WATCH?V=1"},
      {std::nullopt, "https://m.youtube.com/shorts/x", "  ", "youtube",
       "https://m.youtube.com/shorts/x"},
      {std::nullopt, "https://www.youtube-nocookie.com/embed/x", std::nullopt, "remote-url",
       "https://www.youtube-nocookie.com/embed/x"},
      {std::nullopt, "http://example.test/v.mp4", std::nullopt, "remote-url",
       "http://example.test/v.mp4"},
      // The scheme is compared as written: in capitals it is a file name.
      {std::nullopt, "HTTPS://example.test/v.mp4", std::nullopt, "local-file",
       "HTTPS://example.test/v.mp4"},
      {"/ignored.mp4", "https://example.test/v", " vimeo ", "vimeo", "https://example.test/v"},
  };
  for (const Case& c : cases) {
    vr::VideoEditorIngestLocalMediaInput in;
    in.path = c.path;
    in.source_url = c.url;
    in.source_type = c.type;
    // No project is set and the files need not exist: resolving only classifies the reference. A
    // missing file is refused later, when the ingest makes its key.
    auto got = resolve_ingest_source(in);
    ASSERT_TRUE(got) << c.locator << ": " << got.error().text();
    EXPECT_EQ(got->kind, c.kind) << c.locator;
    EXPECT_EQ(got->locator, c.locator);
    EXPECT_EQ(got->local_path.has_value(), c.kind == "local-file") << c.locator;
  }
  vr::VideoEditorIngestLocalMediaInput relative;
  relative.path = "clips/a.mp4";
  // A relative path is made absolute against the working directory of the process, not against the
  // project or the cache.
  EXPECT_EQ(resolve_ingest_source(relative)->local_path, fs::current_path() / "clips/a.mp4");
}

TEST_F(VideoIngestTest, TranscriptPlaceholdersSayWhatWasTried) {
  const fs::path clip = media_ / "talk.mp4";
  // The content is plain text, so no recogniser could get sound out of it even on a machine where
  // one is installed.
  std::ofstream(clip) << "media";
  // The cue has no time line, so the file is found but gives no segments. Its note therefore comes
  // first in every row, ahead of any recogniser's.
  std::ofstream(media_ / "talk.srt") << "1\nno times here\n";
  const std::string none_closing =
      "transcript unavailable; attach .srt/.vtt sidecar, start Local Audio Runtime, configure "
      "Whisper CLI, or connect an audio.transcribe provider.";
  const std::string sidecar_broken =
      "Transcript sidecar had no parseable segments: " + (media_ / "talk.srt").string();
  struct Case {
    std::string runtime;
    bool generate;
    bool audio;
    std::string source;
    std::vector<std::string> prefixes;
  };
  // "auto" tries the sidecar, then Whisper, then a connection, and notes each failure in that
  // order, while a specific runtime tries its own recogniser alone. The names are matched by case:
  // "Whisper" selects nothing and ends like "none". The subtitle file is looked at even when
  // transcripts are disabled or there is no audio.
  const std::vector<Case> cases = {
      {"auto",
       true,
       true,
       "none",
       {sidecar_broken,
        "local audio sidecar transcript unavailable: ", "whisper transcript unavailable: ",
        "audio.transcribe App Connection unavailable: ", none_closing}},
      {"whisper_cli",
       true,
       true,
       "none",
       {sidecar_broken, "whisper transcript unavailable: ", none_closing}},
      {"target:my-speech",
       true,
       true,
       "none",
       {sidecar_broken, "audio.transcribe App Connection unavailable: ", none_closing}},
      {"Whisper", true, true, "none", {sidecar_broken, none_closing}},
      {"none", true, true, "none", {sidecar_broken, none_closing}},
      {"auto",
       true,
       false,
       "no-audio-stream",
       {sidecar_broken, "transcript unavailable; source has no audio stream."}},
      {"auto",
       false,
       true,
       "disabled",
       {sidecar_broken, "transcript generation disabled for this ingest request."}},
  };
  for (const Case& c : cases) {
    const auto transcript = ingest_local_transcript({.media = clip,
                                                     .cache_dir = temp_path() / "cache",
                                                     .generated_at = "g",
                                                     .generate_transcript = c.generate,
                                                     .transcript_language = "de",
                                                     .speech_runtime = c.runtime,
                                                     .has_audio = c.audio});
    EXPECT_EQ(transcript.status, "unavailable") << c.runtime;
    EXPECT_EQ(transcript.source, c.source) << c.runtime;
    // The language that was asked for is kept on the placeholder, though nothing was recognised.
    EXPECT_EQ(transcript.language, "de");
    EXPECT_EQ(transcript.generated_at, "g");
    EXPECT_TRUE(transcript.segments.empty());
    // The exact count matters as much as the texts: an extra note would mean that a recogniser was
    // tried which the runtime did not select.
    ASSERT_EQ(transcript.diagnostics.size(), c.prefixes.size()) << c.runtime;
    for (std::size_t i = 0; i < c.prefixes.size(); ++i) {
      // Only the start is compared, because the reason after it depends on what the machine has
      // installed.
      EXPECT_TRUE(transcript.diagnostics[i].starts_with(c.prefixes[i]))
          << c.runtime << ": " << transcript.diagnostics[i];
    }
  }
  // The recognisers leave no working files behind.
  std::error_code ec;
  // Some runs may not create the directory at all, so either its absence or its being empty is
  // accepted.
  EXPECT_TRUE(!fs::exists(temp_path() / "cache") || fs::is_empty(temp_path() / "cache", ec));
  // A readable WebVTT file is used after a broken SubRip one.
  std::ofstream(media_ / "talk.vtt") << "WEBVTT\n\n00:01.000 --> 00:02.000\nGuten Tag\n";
  // Audio is reported as absent, yet the transcript succeeds, because subtitle files are tried
  // before the audio check. The note about the broken SubRip file is dropped once another file can
  // be read.
  const auto found = ingest_local_transcript(
      {.media = clip, .cache_dir = temp_path() / "cache", .generated_at = "g", .has_audio = false});
  EXPECT_EQ(found.status, "succeeded");
  EXPECT_EQ(found.source, "subtitle-sidecar:" + (media_ / "talk.vtt").string());
  EXPECT_TRUE(found.diagnostics.empty());
}

// The audio.transcribe route: what the ingest asks of the connector service for each speech
// runtime value, and how its reply becomes the transcript or the note.
class FakeTranscribeRoute final : public TranscribeRouteRunner {
 public:
  Result<domain::connectors::service::ConnectorActionResult> run(
      domain::connectors::service::ExecuteConnectionCapabilityInput input) override {
    // The sound file must be there while the route reads it.
    const std::string path(input.input_json->at("inputPath").as_string());
    // The header is taken during the call, because the caller removes the sound file afterwards
    // and a test could no longer look at it.
    wav_header = read(path).substr(0, 4);
    // The request is recorded before a set error is returned, so failed calls are counted too. It
    // is moved from, so the path had to be copied out first.
    asked.push_back(std::move(input));
    if (!error.empty()) return fail(error);
    domain::connectors::service::ConnectorActionResult result;
    result.capability_id = "audio.transcribe";
    result.status = "succeeded";
    result.route.connector_id = "deepgram";
    result.route.instance.id = "app:speech";
    result.output_json = bj::parse(reply);
    return result;
  }
  std::vector<domain::connectors::service::ExecuteConnectionCapabilityInput> asked;
  std::string wav_header, reply, error;
};

TEST_F(VideoIngestTest, AnAudioTranscribeRouteAnswersThroughTheConnectorService) {
  const fs::path clip = media_ / "talk.mp4";
  ASSERT_TRUE(make_test_clip(clip));
  FakeTranscribeRoute route;
  // The route is declared before the override and so outlives it: the override is undone while the
  // object it points to still exists.
  platform::ScopedOverride<TranscribeRouteRunner> installed(route);
  const std::string segments =
      R"("segments":[{"text":"Hi there.","start":0.0,"end":0.9,"speaker":"s1"}])";
  struct Case {
    std::string runtime;
    std::optional<std::string> language;
    std::string reply, error;
    std::optional<std::string> instance, connection;
    std::string source;  // "none" for the placeholder
    std::optional<std::string> transcript_language;
    std::string note;
  };
  // Only the prefix is cut off "instance:", so the id keeps its own colon, and an empty id pins
  // nothing. The model may arrive as "modelId" or "model_id". A language in the reply wins over
  // the one asked for ("en" over "de"), and without one the request's stays. The third row has
  // text but no segments, and still has to yield one segment.
  const std::vector<Case> cases = {
      {" instance: app:speech ", "de",
       R"({"text":"Hi there.","modelId":"scribe_v1","language":"en",)" + segments + "}", "",
       "app:speech", std::nullopt, "audio-transcribe:app:speech:scribe_v1", "en", ""},
      {"target:Team speech", "de", R"({"text":"Hi there.","model_id":"nova-3",)" + segments + "}",
       "", std::nullopt, "Team speech", "audio-transcribe:app:speech:nova-3", "de", ""},
      // No model in the reply: the connector that served it stands for it.
      {"audio_transcribe", std::nullopt, R"({"text":"Hi there.","durationMs":900})", "",
       std::nullopt, std::nullopt, "audio-transcribe:app:speech:deepgram", std::nullopt, ""},
      {"instance:", std::nullopt, "{}", "no grant for audio.transcribe", std::nullopt, std::nullopt,
       "none", std::nullopt,
       "audio.transcribe App Connection unavailable: no grant for audio.transcribe"},
      {"deepgram", std::nullopt, R"({"text":"[stub transcript] hi","model_id":"stub"})", "",
       std::nullopt, std::nullopt, "none", std::nullopt,
       "audio.transcribe App Connection unavailable: sidecar returned stub transcript; real ASR "
       "model is not active"},
  };
  for (const Case& c : cases) {
    route.reply = c.reply;
    route.error = c.error;
    // Clearing it stops the header seen in the previous case from passing for this one's.
    route.wav_header.clear();
    const std::string runtime(trim(c.runtime));
    const auto transcript = ingest_local_transcript({.media = clip,
                                                     .cache_dir = temp_path() / "cache",
                                                     .generated_at = "g",
                                                     .transcript_language = c.language,
                                                     .speech_runtime = runtime,
                                                     .has_audio = true,
                                                     .duration_seconds = 2.0,
                                                     .project_id = project_});
    ASSERT_FALSE(route.asked.empty()) << c.runtime;
    // This refers to the newest entry of the list and is used only within this turn, since the
    // next call appends to the list and may move its elements.
    const auto& asked = route.asked.back();
    EXPECT_EQ(route.wav_header, "RIFF") << c.runtime;
    EXPECT_EQ(asked.capability_id, "audio.transcribe");
    EXPECT_EQ(asked.project_id, project_);
    EXPECT_EQ(asked.target_instance_id, c.instance) << c.runtime;
    EXPECT_EQ(asked.target_connection_name, c.connection) << c.runtime;
    ASSERT_TRUE(asked.invocation_context);
    EXPECT_EQ(asked.invocation_context->caller,
              domain::connectors::service::ConnectionActionCaller::kVideo);
    const bj::object& body = asked.input_json->as_object();
    // The key must be left out when no language was asked for, not sent as empty or null.
    EXPECT_EQ(body.contains("language"), c.language.has_value()) << c.runtime;
    EXPECT_EQ(transcript.source, c.source) << c.runtime;
    if (c.source == "none") {
      // Two notes are expected: the route's own, then the general closing line. No other
      // recogniser is tried after a route that was selected by name.
      ASSERT_EQ(transcript.diagnostics.size(), 2u) << c.runtime;
      EXPECT_EQ(transcript.diagnostics[0], c.note);
      continue;
    }
    EXPECT_EQ(transcript.status, "succeeded") << c.runtime;
    EXPECT_EQ(transcript.language, c.transcript_language) << c.runtime;
    EXPECT_TRUE(transcript.diagnostics.empty()) << c.runtime;
    ASSERT_EQ(transcript.segments.size(), 1u) << c.runtime;
    EXPECT_EQ(transcript.segments[0].text, "Hi there.");
  }
  // One request for each case: neither the error nor the stub reply leads to a second attempt.
  EXPECT_EQ(route.asked.size(), cases.size());
  // The sound sent to the route does not stay in the cache.
  std::error_code ec;
  // is_empty gives false when the path cannot be examined, so this also requires that the
  // directory was made, and not just that nothing was left in it.
  EXPECT_TRUE(fs::is_empty(temp_path() / "cache", ec));
}

// The speech sidecar on a loopback stand-in: one request for a short source, 60 s chunks
// whose times are moved to the start of the media for a long one.
class SidecarIngestTest : public VideoIngestTest {
 protected:
  void SetUp() override {
    VideoIngestTest::SetUp();
    put_runtime(audio_runtime::AudioRuntimeStage::kRunning, sidecar_.port());
  }
  // The runtime state is shared by the whole process. Without this reset, a later test in the same
  // run would find a runtime marked as running on a port where nobody listens any more.
  void TearDown() override {
    put_runtime(audio_runtime::AudioRuntimeStage::kNotInstalled, std::nullopt);
  }
  static void put_runtime(audio_runtime::AudioRuntimeStage stage,
                          std::optional<std::uint16_t> port) {
    audio_runtime::LocalAudioRuntime& runtime = audio_runtime::local_audio_runtime();
    // The lock is held while the state is replaced and then filled in, so that other users of the
    // lock do not see a stage without its endpoint. Starting from a new state also drops any
    // earlier port, so passing none leaves no endpoint.
    std::unique_lock lock(runtime.state_lock);
    runtime.state = audio_runtime::new_audio_runtime_state();
    audio_runtime::set_audio_runtime_stage(runtime.state, stage);
    if (port) audio_runtime::set_audio_runtime_endpoint(runtime.state, *port, 4242);
  }
  nuvra::testing::FakeOAuthServer sidecar_;
};

TEST_F(SidecarIngestTest, ChunksOfALongSourceAreJoinedOnTheMediaClock) {
  const fs::path clip = media_ / "talk.mp4";
  ASSERT_TRUE(make_test_clip(clip));
  // Every request gets the same reply, with a segment from 1.0 to 2.0 s. Any difference between
  // the resulting times must therefore come from the offset added for each chunk.
  sidecar_.route("/transcribe",
                 {200, "application/json",
                  R"({"text":"hello","duration_ms":60000,"model_id":"sense-small","language":"en",)"
                  R"("segments":[{"text":"hello","start":1.0,"end":2.0,)"
                  R"("words":[{"text":"hello","startMs":1000,"endMs":1900}]}]})"});
  struct Case {
    std::optional<double> duration;
    std::vector<std::uint64_t> starts;
  };
  // Chunks start at 0, 60 and 120 s, so 130 s needs three and the last covers 10 s. The reply's
  // 1000 ms start then becomes 1000, 61000 and 121000. The duration is taken from the request: the
  // clip itself is only two seconds long.
  for (const Case& c : {Case{2.0, {1000}}, Case{130.0, {1000, 61000, 121000}}}) {
    // The fake server keeps its requests across both cases, so the earlier count is subtracted to
    // get those of this case.
    const std::size_t before = sidecar_.requests_to("/transcribe").size();
    const auto transcript = ingest_local_transcript({.media = clip,
                                                     .cache_dir = temp_path() / "cache",
                                                     .generated_at = "g",
                                                     .speech_runtime = "local-audio-sidecar",
                                                     .has_audio = true,
                                                     .duration_seconds = c.duration});
    ASSERT_EQ(transcript.status, "succeeded") << bj::serialize(to_json_value(transcript));
    EXPECT_EQ(transcript.source, "local-audio-sidecar:sense-small");
    EXPECT_EQ(transcript.language, "en");
    EXPECT_EQ(sidecar_.requests_to("/transcribe").size() - before, c.starts.size());
    ASSERT_EQ(transcript.segments.size(), c.starts.size());
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      // Segments are numbered from 1 through the whole transcript, although every chunk's reply
      // begins its own list.
      EXPECT_EQ(transcript.segments[i].index, i + 1);
      EXPECT_EQ(transcript.segments[i].start_ms, c.starts[i]);
      EXPECT_EQ(transcript.segments[i].end_ms, c.starts[i] + 1000);
      ASSERT_TRUE(transcript.segments[i].words);
      // Word times are moved with their segment. In the second chunk the word ends at 60000 + 1900
      // = 61900 ms, which is 900 ms after the segment's start.
      EXPECT_EQ((*transcript.segments[i].words)[0].end_ms, c.starts[i] + 900);
    }
  }
  // Every chunk went as its own sound file, none of them left behind.
  const auto sent = sidecar_.requests_to("/transcribe");
  // One request came from the short source and three from the long one. Entries 1 and 2 are thus
  // the first two chunks of the long one, and they must name different files.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(bj::parse(sent[1].body).at("input_path"), bj::parse(sent[2].body).at("input_path"));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(temp_path() / "cache", ec));

  // A stub reply is not a transcript.
  sidecar_.route("/transcribe",
                 {200, "application/json",
                  R"({"text":"[stub transcript]","duration_ms":5,"model_id":"stub"})"});
  // The runtime is spelled with underscores here and with hyphens above; both select the sidecar.
  const auto stub = ingest_local_transcript({.media = clip,
                                             .cache_dir = temp_path() / "cache",
                                             .generated_at = "g",
                                             .speech_runtime = "local_audio_sidecar",
                                             .has_audio = true,
                                             .duration_seconds = 2.0});
  EXPECT_EQ(stub.source, "none");
  // Only the sidecar's refusal and the closing line are expected, as naming this runtime leaves
  // Whisper and the connections untried.
  ASSERT_EQ(stub.diagnostics.size(), 2u);
  EXPECT_EQ(
      stub.diagnostics[0],
      "local audio sidecar transcript unavailable: sidecar returned stub transcript; real ASR "
      "model is not active");
}

}  // namespace
}  // namespace nuvra::commands::video_editor
