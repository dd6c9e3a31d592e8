// The built-in libraries: music choice, sound-effect and music entries, library files written
// by digest and collected for preview only while they still match.
#include "commands/video_editor/audio_library/audio_library.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/audio_library/library_recordings.h"
#include "invoke/asset_scope_grants.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::video_editor::audio_library {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Checks the built-in audio libraries from choice to preview. The first tests need no disk: they
// run the music choice, the length rule, the entry filter and the match between catalogues and
// linked recordings over tables of cases. The fixture then makes a workspace with a project under
// "Video", where sounds and music are really written, and the entries that come back are altered
// or their files edited to see which are still collected and granted. Expected digests are
// computed from the linked recordings, so re-made audio needs no new constants here.
TEST(MusicChoiceTest, PicksByLengthMoodAndTempo) {
  // A warm request for 30 s gets "morning-paper", which the beat grid test shows to last 40 s. At
  // 45 s that track is too short, so the choice moves on to "clear-thought". The last row takes
  // the lowest length and highest tempo accepted here.
  const struct {
    std::string mood;
    double duration;
    std::optional<double> bpm;
    std::string track;
  } picks[] = {
      {"warm", 30, std::nullopt, "morning-paper"},
      {"warm", 45, std::nullopt, "clear-thought"},
      {"bright", 30, 80, "fresh-start"},
      {"focused", 48, std::nullopt, "clear-thought"},
      {"bright", 0.05, 200, "fresh-start"},
  };
  for (const auto& p : picks) {
    auto track = pick_music_track(p.mood, p.duration, p.bpm);
    ASSERT_TRUE(track) << p.track << ": " << track.error().text();
    EXPECT_EQ(track->at("id"), bj::value(p.track)) << p.mood << " " << p.duration;
  }
  // These sit just past accepted values: 0.04 against 0.05 s, 201 against 200 bpm, and 48.01 s
  // against the 48 s that "focused" is given above. A mood the library lacks and a NaN length get
  // the same error text.
  const struct {
    std::string mood;
    double duration;
    std::optional<double> bpm;
  } refusals[] = {{"warm", 48.01, std::nullopt}, {"warm", 0.04, std::nullopt}, {"warm", 10, 39},
                  {"warm", 10, 201},             {"calm", 10, std::nullopt},   {"warm", NAN, std::nullopt}};
  for (const auto& r : refusals) {
    EXPECT_EQ(pick_music_track(r.mood, r.duration, r.bpm).error().text(),
              "video_music_selection_invalid")
        << r.mood << " " << r.duration;
  }
}

TEST(MusicChoiceTest, TrackLengthCoversTheRequest) {
  const auto parsed = [](std::string_view text) { return *json::parse(text); };
  // Eight bars at 120 bpm last 8 × 240 ÷ 120 = 16 s, and the extra 0.001 s makes 16.001 the last
  // length covered. A bpm that is absent or not a number counts as 1, so one bar lasts 240 s. With
  // bpm 0, four bars divide to infinity and cover any finite request, while no bars give 0 ÷ 0, a
  // NaN that does not cover even 0 s.
  const struct {
    std::string_view track;
    double duration;
    bool covers;
  } cases[] = {
      {R"({"bars": 8, "bpm": 120})", 16, true},
      {R"({"bars": 8, "bpm": 120})", 16.001, true},
      {R"({"bars": 8, "bpm": 120})", 16.002, false},
      {R"({"bars": 1})", 48, true},
      {R"({"bars": "8", "bpm": 120})", 0.05, false},
      {R"({"bpm": 120})", 0.05, false},
      {R"({"bpm": 120})", 0.001, true},
      {R"([8, 120])", 0.05, false},
      {R"({"bars": 4, "bpm": 0})", 48, true},
      {R"({"bpm": 0})", 0.05, false},
      {R"({"bpm": 0})", 0, false},
      {R"({"bars": -2, "bpm": 120})", 0.05, false},
      {R"({"bars": 2.5, "bpm": 60.0})", 10.0005, true},
      {R"({"bars": 8, "bpm": "fast"})", 48, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(music_track_covers_duration(parsed(c.track), c.duration), c.covers)
        << c.track << " for " << c.duration;
  }
}

TEST(LibraryAssetsTest, OnlyTheLibrarysOwnProjectAudioCounts) {
  // A null argument leaves its key out of the object, so one builder makes both wrong values and
  // missing keys.
  const auto entry = [](bj::value metadata, bj::value kind, bj::value source) {
    bj::object object{{"id", "x"}, {"hash", "sha256:00"}};
    if (!metadata.is_null()) object["metadata"] = std::move(metadata);
    if (!kind.is_null()) object["kind"] = std::move(kind);
    if (!source.is_null()) object["source"] = std::move(source);
    return bj::value(std::move(object));
  };
  const bj::object music{{"schemaVersion", kMusicSchema}};
  const bj::object sfx{{"schemaVersion", kSfxSchema}};
  // Near misses matter here: another letter case, a trailing space in the schema, a number or
  // array where a string belongs, and entries that are not objects must all be turned down without
  // an exception.
  const struct {
    bj::value entry;
    std::string_view schema;
    bool passes;
  } cases[] = {
      {entry(music, "audio", "project-file"), kMusicSchema, true},
      {entry(sfx, "audio", "project-file"), kSfxSchema, true},
      {entry(sfx, "audio", "project-file"), kMusicSchema, false},
      {entry(music, "audio", "project-file"), kSfxSchema, false},
      {entry(music, "Audio", "project-file"), kMusicSchema, false},
      {entry(music, "audio", nullptr), kMusicSchema, false},
      {entry(music, "audio", "Project-File"), kMusicSchema, false},
      {entry(music, nullptr, "project-file"), kMusicSchema, false},
      {entry(nullptr, "audio", "project-file"), kMusicSchema, false},
      {entry(bj::array{kMusicSchema}, "audio", "project-file"), kMusicSchema, false},
      {entry(bj::object{{"schemaVersion", 1}}, "audio", "project-file"), kMusicSchema, false},
      {entry(bj::object{{"schemaVersion", "nuvra.video.music.v1 "}}, "audio", "project-file"),
       kMusicSchema, false},
      {entry(music, bj::array{"audio"}, "project-file"), kMusicSchema, false},
      {bj::value(bj::array{}), kMusicSchema, false},
      {bj::value("audio"), kMusicSchema, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_library_project_audio(c.entry, c.schema), c.passes)
        << json::write(c.entry) << " for " << c.schema;
  }
}

// Catalogue and recordings are kept apart and joined by id alone, so an id added to the catalogue
// without a linked recording shows up here.
TEST(LibraryRecordingsTest, EveryCatalogueEntryHasAFlacRecording) {
  auto sfx = json::parse(sfx_catalog_text());
  ASSERT_TRUE(sfx);
  EXPECT_EQ(sfx->at("sounds").as_array().size(), 9u);
  for (const auto& sound : sfx->at("sounds").as_array()) {
    auto recording = sfx_recording(sound.at("id").as_string());
    ASSERT_TRUE(recording) << sound.at("id");
    // "fLaC" is the marker that opens a native FLAC stream.
    EXPECT_TRUE(recording->starts_with("fLaC")) << sound.at("id");
  }
  auto music = json::parse(music_catalog_text());
  ASSERT_TRUE(music);
  for (const auto& track : music->at("tracks").as_array()) {
    auto recording = music_recording(track.at("id").as_string());
    ASSERT_TRUE(recording) << track.at("id");
    EXPECT_TRUE(recording->starts_with("fLaC"));
  }
  // Sounds and music have separate tables, so a music id finds nothing among the sounds.
  EXPECT_FALSE(sfx_recording("morning-paper"));
}

class LibraryFilesTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    fs::create_directories(temp_path() / "ws" / "Video" / "vp");
    // Made canonical because the library compares folders with their canonical paths; a temporary
    // folder reached through a link would otherwise be refused.
    root_ = fs::canonical(temp_path() / "ws");
    folder_ = root_ / "Video" / "vp";
  }
  fs::path root_;
  fs::path folder_;
};

TEST_F(LibraryFilesTest, AddsSoundEffectsOncePerIdAndStopsAtAnUnknownOne) {
  // Ten copies of one id are refused although they name a single sound, so the count is checked
  // before repeats are dropped.
  for (std::size_t n : {0u, 10u}) {
    EXPECT_EQ(add_sfx_assets(root_, folder_, std::vector<std::string>(n, "pop")).error().text(),
              "video_sfx_selection_invalid");
  }
  auto placed = add_sfx_assets(root_, folder_, {"whoosh", "pop", "pop"});
  ASSERT_TRUE(placed) << placed.error().text();
  ASSERT_EQ(placed->size(), 2u);
  const auto& [whoosh, path] = (*placed)[0];
  const std::string digest = sha256_hex_of_bytes(*sfx_recording("whoosh"));
  // The id holds the first 16 hex digits of the digest, while the file name holds the whole
  // digest.
  EXPECT_EQ(whoosh.at("id"), bj::value("sfx:whoosh:" + digest.substr(0, 16)));
  EXPECT_EQ(path, folder_ / "Artifacts" / "sfx" / (digest + ".flac"));
  EXPECT_EQ(whoosh.at("uri"), bj::value(path.string()));
  EXPECT_EQ(whoosh.at("projectRelativePath"), bj::value("Artifacts/sfx/" + digest + ".flac"));
  // Compared as written JSON text, because the text tells the double 700.0 from the integer 700.
  EXPECT_EQ(json::write(whoosh.at("durationMs")), "700.0");
  EXPECT_EQ(json::write(whoosh.at("metadata").at("sfx").at("durationSeconds")), "0.7");
  EXPECT_EQ(whoosh.at("metadata").at("schemaVersion"), "nuvra.video.sfx.v1");
  EXPECT_EQ(nuvra::testing::read_file(path), *sfx_recording("whoosh"));

  // Sounds are placed in the order asked, so "ding" is already on disk when "boing" fails, and it
  // is left there.
  auto partial = add_sfx_assets(root_, folder_, {"ding", "boing"});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().text(), "video_sfx_unknown: boing");
  EXPECT_TRUE(fs::exists(folder_ / "Artifacts" / "sfx" /
                         (sha256_hex_of_bytes(*sfx_recording("ding")) + ".flac")));
  // The same sound again: the same entry.
  auto again = add_sfx_assets(root_, folder_, {"whoosh"});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].first.at("id"), whoosh.at("id"));
  // The three files are whoosh, pop and ding; asking for whoosh again added none, since equal
  // bytes give an equal name.
  EXPECT_EQ(nuvra::testing::names_in(folder_ / "Artifacts" / "sfx").size(), 3u);
}

TEST_F(LibraryFilesTest, MusicEntryCarriesTheBeatGrid) {
  auto track = pick_music_track("warm", 30, std::nullopt);
  ASSERT_TRUE(track);
  auto placed = build_music_asset(root_, folder_, *track);
  ASSERT_TRUE(placed) << placed.error().text();
  const auto& entry = placed->first;
  // At 96 bpm a beat lasts 60 ÷ 96 = 0.625 s, so 64 beats make 40 s. The 0.001 s allowance of the
  // length rule is not part of the entry's duration.
  EXPECT_EQ(json::write(entry.at("durationMs")), "40000.0");
  const auto& music = entry.at("metadata").at("music");
  const auto& beats = music.at("beatSeconds").as_array();
  ASSERT_EQ(beats.size(), 64u);
  EXPECT_EQ(beats[0].as_double(), 0.0);
  EXPECT_EQ(beats[1].as_double(), 0.625);
  // The last beat starts at 63 × 0.625 = 39.375 s, one beat before the end. These values are exact
  // in binary, so plain equality is enough.
  EXPECT_EQ(beats[63].as_double(), 39.375);
  EXPECT_EQ(json::write(music.at("bpm")), "96.0");
  EXPECT_EQ(music.at("mastering").at("integratedLufs"), -14);
  EXPECT_EQ(music.at("origin"), "Nuvra original score; no third-party samples");
}

TEST_F(LibraryFilesTest, CollectsOnlyFilesThatStillMatchTheirEntries) {
  auto placed = add_sfx_assets(root_, folder_, {"pop", "tick"});
  ASSERT_TRUE(placed);
  bj::array assets{(*placed)[0].first, (*placed)[1].first};
  EXPECT_EQ(collect_library_asset_files(root_, folder_, assets, kSfxSchema, "sfx"),
            (std::vector<fs::path>{(*placed)[0].second, (*placed)[1].second}));
  // Upper-case digits, another uri, an edited file, another schema: none collected.
  bj::value upper = (*placed)[0].first;
  std::string hash(upper.at("hash").as_string());
  // Starts at 7 to step over "sha256:", which leaves the prefix as it was and changes only the
  // digits.
  for (std::size_t i = 7; i < hash.size(); ++i) hash[i] = static_cast<char>(std::toupper(hash[i]));
  upper.as_object()["hash"] = hash;
  bj::value elsewhere = (*placed)[0].first;
  elsewhere.as_object()["uri"] = (temp_path() / "x.flac").string();
  EXPECT_TRUE(collect_library_asset_files(root_, folder_, bj::array{upper, elsewhere}, kSfxSchema, "sfx")
                  .empty());
  // The schema differs while the kind still fits, so it is the schema check that drops both
  // entries.
  EXPECT_TRUE(collect_library_asset_files(root_, folder_, assets, kMusicSchema, "sfx").empty());
  // The entry is unchanged, but the file's bytes no longer give the digest in its name, so the
  // other file alone is collected.
  nuvra::testing::write_file((*placed)[1].second, "edited");
  EXPECT_EQ(collect_library_asset_files(root_, folder_, assets, kSfxSchema, "sfx"),
            (std::vector<fs::path>{(*placed)[0].second}));
  // A project folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(collect_library_asset_files(root_, root_ / "Video" / "missing", assets, kSfxSchema, "sfx")
                  .empty());
}

TEST_F(LibraryFilesTest, PreviewGrantsOnlyTheCollectedFiles) {
  auto placed = add_sfx_assets(root_, folder_, {"pop"});
  ASSERT_TRUE(placed);
  // Grants are kept outside the fixture, and one left from earlier could upset the checks for
  // ungranted files below.
  invoke::clear_asset_file_grants_for_testing();
  bj::value stale = (*placed)[0].first;
  stale.as_object()["uri"] = (temp_path() / "x.flac").string();
  // A sound-effect entry passed to the music preview has the wrong schema, so nothing is granted.
  allow_music_preview(root_, folder_, bj::array{(*placed)[0].first});
  EXPECT_FALSE(invoke::asset_file_granted((*placed)[0].second));
  // The entry with the foreign uri comes first, which shows that passing over it does not keep the
  // next one from being granted.
  allow_sfx_preview(root_, folder_, bj::array{stale, (*placed)[0].first});
  EXPECT_TRUE(invoke::asset_file_granted((*placed)[0].second));
  EXPECT_FALSE(invoke::asset_file_granted(temp_path() / "x.flac"));
  invoke::clear_asset_file_grants_for_testing();
}

TEST_F(LibraryFilesTest, RefusesALinkedArtifactsFolder) {
  fs::create_directories(temp_path() / "elsewhere");
  fs::create_directory_symlink(temp_path() / "elsewhere", folder_ / "Artifacts");
  // The error text says music although a sound was asked for; callers matching on it must expect
  // that for both libraries.
  EXPECT_EQ(add_sfx_assets(root_, folder_, {"pop"}).error().text(), "video_music_asset_path_invalid");
  // The refusal has to come before any write, or the recording would have landed in the folder
  // behind the link.
  EXPECT_TRUE(fs::is_empty(temp_path() / "elsewhere"));
  // A project folder outside the workspace's "Video".
  EXPECT_EQ(add_sfx_assets(root_, root_ / "vp", {"pop"}).error().text(),
            "video_music_project_path_invalid");
}

}  // namespace
}  // namespace nuvra::commands::video_editor::audio_library
