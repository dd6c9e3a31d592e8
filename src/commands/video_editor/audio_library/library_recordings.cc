// The built-in recordings, made by scripts/make_video_library_audio and linked in with .incbin
// (the files are in resources/video_library).
#include "commands/video_editor/audio_library/library_recordings.h"

#include <array>

// Links the FLAC recordings into the program and looks them up by id. The assembler block places
// the files one after another in read-only data with a label before and after each, the tables
// pair those labels with ids, and the two public functions search one table each.
// NUVRA_VIDEO_LIBRARY_DIR must be a string literal, since it is joined to its neighbours while
// compiling. The closing .previous returns to the earlier section, so that what follows does not
// land in .rodata. A new recording needs its .incbin line, its two declarations and its table row.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global nuvra_video_sfx_whoosh_begin\nnuvra_video_sfx_whoosh_begin:\n.incbin \"" NUVRA_VIDEO_LIBRARY_DIR "/sfx-whoosh.flac\"\n.global nuvra_video_sfx_whoosh_end\nnuvra_video_sfx_whoosh_end:\n"
    ".global nuvra_video_sfx_swish_begin\nnuvra_video_sfx_swish_begin:\n.incbin \"" NUVRA_VIDEO_LIBRARY_DIR "/sfx-swish.flac\"\n.global nuvra_video_sfx_swish_end\nnuvra_video_sfx_swish_end:\n"
    ".global nuvra_video_sfx_pop_begin\nnuvra_video_sfx_pop_begin:\n.incbin \"" NUVRA_VIDEO_LIBRARY_DIR "/sfx-pop.flac\"\n.global nuvra_video_sfx_pop_end\nnuvra_video_sfx_pop_end:\n"
    ".global nuvra_video_sfx_tick_begin\nnuvra_video_sfx_tick_begin:\n.incbin \"" NUVRA_VIDEO_LIBRARY_DIR "/sfx-tick.flac\"\n.global nuvra_video_sfx_tick_end\nnuvra_video_sfx_tick_end:\n"
    ".global nuvra_video_sfx_click_begin\nnuvra_video_sfx_click_begin:\n.incbin \"" NUVRA_VIDEO_LIBRARY_DIR "/sfx-click.flac\"\n.global nuvra_video_sfx_click_end\nnuvra_video_sfx_click_end:\n"
    ".global nuvra_video_sfx_ding_begin\nnuvra_video_sfx_ding_begin:\n.incbin \"" NUVRA_VIDEO_LIBRARY_DIR "/sfx-ding.flac\"\n.global nuvra_video_sfx_ding_end\nnuvra_video_sfx_ding_end:\n"
    ".global nuvra_video_sfx_shutter_begin\nnuvra_video_sfx_shutter_begin:\n.incbin \"" NUVRA_VIDEO_LIBRARY_DIR "/sfx-shutter.flac\"\n.global nuvra_video_sfx_shutter_end\nnuvra_video_sfx_shutter_end:\n"
    ".global nuvra_video_sfx_impact_begin\nnuvra_video_sfx_impact_begin:\n.incbin \"" NUVRA_VIDEO_LIBRARY_DIR "/sfx-impact.flac\"\n.global nuvra_video_sfx_impact_end\nnuvra_video_sfx_impact_end:\n"
    ".global nuvra_video_sfx_rise_begin\nnuvra_video_sfx_rise_begin:\n.incbin \"" NUVRA_VIDEO_LIBRARY_DIR "/sfx-rise.flac\"\n.global nuvra_video_sfx_rise_end\nnuvra_video_sfx_rise_end:\n"
    ".global nuvra_video_music_morning_paper_begin\nnuvra_video_music_morning_paper_begin:\n.incbin \"" NUVRA_VIDEO_LIBRARY_DIR "/music-morning-paper.flac\"\n.global nuvra_video_music_morning_paper_end\nnuvra_video_music_morning_paper_end:\n"
    ".global nuvra_video_music_fresh_start_begin\nnuvra_video_music_fresh_start_begin:\n.incbin \"" NUVRA_VIDEO_LIBRARY_DIR "/music-fresh-start.flac\"\n.global nuvra_video_music_fresh_start_end\nnuvra_video_music_fresh_start_end:\n"
    ".global nuvra_video_music_clear_thought_begin\nnuvra_video_music_clear_thought_begin:\n.incbin \"" NUVRA_VIDEO_LIBRARY_DIR "/music-clear-thought.flac\"\n.global nuvra_video_music_clear_thought_end\nnuvra_video_music_clear_thought_end:\n"
    ".previous\n");
// C linkage keeps these names equal to the assembler labels. They are declared as arrays so that a
// name stands for the label's address; declared as pointers, they would read the first bytes of
// the audio as an address.
extern "C" const char nuvra_video_sfx_whoosh_begin[];
extern "C" const char nuvra_video_sfx_whoosh_end[];
extern "C" const char nuvra_video_sfx_swish_begin[];
extern "C" const char nuvra_video_sfx_swish_end[];
extern "C" const char nuvra_video_sfx_pop_begin[];
extern "C" const char nuvra_video_sfx_pop_end[];
extern "C" const char nuvra_video_sfx_tick_begin[];
extern "C" const char nuvra_video_sfx_tick_end[];
extern "C" const char nuvra_video_sfx_click_begin[];
extern "C" const char nuvra_video_sfx_click_end[];
extern "C" const char nuvra_video_sfx_ding_begin[];
extern "C" const char nuvra_video_sfx_ding_end[];
extern "C" const char nuvra_video_sfx_shutter_begin[];
extern "C" const char nuvra_video_sfx_shutter_end[];
extern "C" const char nuvra_video_sfx_impact_begin[];
extern "C" const char nuvra_video_sfx_impact_end[];
extern "C" const char nuvra_video_sfx_rise_begin[];
extern "C" const char nuvra_video_sfx_rise_end[];
// The ids and file names of the music have hyphens, which a C++ name cannot hold, so the symbols
// use underscores and the table below ties the two spellings together.
extern "C" const char nuvra_video_music_morning_paper_begin[];
extern "C" const char nuvra_video_music_morning_paper_end[];
extern "C" const char nuvra_video_music_fresh_start_begin[];
extern "C" const char nuvra_video_music_fresh_start_end[];
extern "C" const char nuvra_video_music_clear_thought_begin[];
extern "C" const char nuvra_video_music_clear_thought_end[];

namespace nuvra::commands::video_editor::audio_library {

namespace {

// One recording as a half-open range of bytes. It owns nothing: the pointers lead into the
// program's own read-only data.
struct Recording {
  std::string_view id;
  const char* begin;
  // One past the last byte. Only the first recording is aligned to 16, so this is also the address
  // where the next recording begins.
  const char* end;
};

// The size is written by hand. Too many rows fail to compile, but too few leave rows with an empty
// id and null pointers, so change the number together with the rows.
const std::array<Recording, 9> kSfx = {{
    {"whoosh", nuvra_video_sfx_whoosh_begin, nuvra_video_sfx_whoosh_end},
    {"swish", nuvra_video_sfx_swish_begin, nuvra_video_sfx_swish_end},
    {"pop", nuvra_video_sfx_pop_begin, nuvra_video_sfx_pop_end},
    {"tick", nuvra_video_sfx_tick_begin, nuvra_video_sfx_tick_end},
    {"click", nuvra_video_sfx_click_begin, nuvra_video_sfx_click_end},
    {"ding", nuvra_video_sfx_ding_begin, nuvra_video_sfx_ding_end},
    {"shutter", nuvra_video_sfx_shutter_begin, nuvra_video_sfx_shutter_end},
    {"impact", nuvra_video_sfx_impact_begin, nuvra_video_sfx_impact_end},
    {"rise", nuvra_video_sfx_rise_begin, nuvra_video_sfx_rise_end},
}};
// The order of rows does not affect a lookup as long as the ids differ; of two equal ids the first
// would win.
const std::array<Recording, 3> kMusic = {{
    {"morning-paper", nuvra_video_music_morning_paper_begin, nuvra_video_music_morning_paper_end},
    {"fresh-start", nuvra_video_music_fresh_start_begin, nuvra_video_music_fresh_start_end},
    {"clear-thought", nuvra_video_music_clear_thought_begin, nuvra_video_music_clear_thought_end},
}};

// N is taken from the argument, so one search serves both tables. It is a plain walk with an
// exact, case-sensitive comparison, which is enough for tables this short.
template <std::size_t N>
std::optional<std::string_view> find(const std::array<Recording, N>& table, std::string_view id) {
  for (const auto& r : table) {
    // The length comes from the distance between the labels and not from a terminator, as audio
    // data may hold zero bytes anywhere and nothing closes it with one.
    if (r.id == id) return std::string_view(r.begin, static_cast<std::size_t>(r.end - r.begin));
  }
  // An unknown id is an ordinary answer here; the caller decides whether it is an error.
  return std::nullopt;
}

}  // namespace

// The view stays valid for the whole run of the program, so callers may keep it without copying
// the bytes.
std::optional<std::string_view> sfx_recording(std::string_view sound_id) { return find(kSfx, sound_id); }
std::optional<std::string_view> music_recording(std::string_view track_id) {
  return find(kMusic, track_id);
}

}  // namespace nuvra::commands::video_editor::audio_library
