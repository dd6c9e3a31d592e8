// Karaoke captions: word matching and ranges, the ASS document and its filter.
#include "commands/video_editor/caption_karaoke.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "domain/shared_helpers/video_media.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace fs = std::filesystem;

namespace {

// The code points of `text` with their byte offsets.
std::vector<std::pair<char32_t, std::size_t>> code_points(std::string_view text) {
  // Walks the text one lead byte at a time and trusts that byte for the sequence length, so
  // callers are expected to pass UTF-8. The offsets are byte positions, which lets
  // karaoke_word_ranges turn a character index back into a place in the string.
  std::vector<std::pair<char32_t, std::size_t>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off at the end of the text is shortened to the bytes that remain, so the loop
    // below never reads past the end.
    len = std::min(len, text.size() - i);
    // The mask keeps the payload bits of the lead byte. For E4 BD A0 the length is 3, 0xFF >> 4 is
    // 0x0F and leaves 4, and the two following bytes add six bits each, giving U+4F60.
    char32_t c = len == 1 ? lead : lead & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.emplace_back(c, i);
    i += len;
  }
  return out;
}

// Inverse of code_points for a single character, needed because lowercase_unicode works on text
// and not on a code point.
std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Letters and digits: ASCII ones, and beyond ASCII every code point that is not punctuation,
// a symbol, a space or a control character (an approximation of Unicode's classes that holds
// for the scripts captions are written in).
bool kept(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
  // Refuses 0x80 to 0xA9, so the first character beyond ASCII that can be kept is U+00AA.
  if (c < 0xAA) return false;
  // The gaps between the 0xFF ranges are deliberate: the fullwidth digits (FF10 to FF19) and
  // letters (FF21 to FF3A, FF41 to FF5A) fall in them and are kept.
  if ((c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF0F) ||
      (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65) ||
      c == 0xAB || c == 0xBB || c == 0xB7 || c == 0xBF || c == 0xA1 || c == 0xD7 || c == 0xF7 ||
      (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2190 && c <= 0x2BFF) || (c >= 0xFE00 && c <= 0xFE0F)) {
    return false;
  }
  return true;
}

// Answers a string because a lower case form may be longer than one code point;
// karaoke_word_ranges measures that length instead of assuming one.
std::string lower_of(char32_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(std::tolower(static_cast<int>(c))));
  return lowercase_unicode(encode(c));
}

}  // namespace

// Builds the key by which captions and words are compared: "Hello, world!" becomes "helloworld".
// Text with nothing to keep gives an empty key, which karaoke_word_ranges treats as a word of no
// width.
std::string alphanumeric_lowercase(std::string_view text) {
  std::string out;
  for (const auto& [c, offset] : code_points(text)) {
    if (kept(c)) out += lower_of(c);
  }
  return out;
}

std::optional<std::vector<KaraokeWord>> karaoke_words_for_caption(
    std::string_view text, const std::optional<CaptionAnimation>& animation) {
  if (!animation || animation->kind != "karaoke" || animation->words.empty()) return std::nullopt;
  std::string joined;
  for (const auto& w : animation->words) joined += alphanumeric_lowercase(w.text);
  // The words are compared as one joined key, so a missing, extra or reordered word refuses the
  // whole caption. Where one word ends and the next begins is not compared: "he" and "llo" match
  // "Hello".
  if (alphanumeric_lowercase(trim(text)) != joined) return std::nullopt;
  return animation->words;
}

// Hands out the text to the words in order, each taking as many kept characters as its own key
// has. Only counts are compared, not letters, so the words must already have passed
// karaoke_words_for_caption. The result has one half-open byte range per word, in word order, so a
// word's index is also its range's index.
std::vector<std::pair<std::size_t, std::size_t>> karaoke_word_ranges(
    std::string_view text, const std::vector<KaraokeWord>& words) {
  const auto chars = code_points(text);
  const std::size_t n = chars.size();
  // An index past the last character maps to the text's size, which closes the range of a word
  // that ends the caption.
  auto offset = [&](std::size_t i) { return i >= n ? text.size() : chars[i].second; };
  // Measures a character by its lower case form, because the word's need is counted on the
  // lowercased key; both sides must be counted alike. Punctuation has width zero.
  auto width = [&](std::size_t i) {
    return kept(chars[i].first) ? code_points(lower_of(chars[i].first)).size() : std::size_t{0};
  };
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t j = 0;
  for (const auto& w : words) {
    std::size_t need = code_points(alphanumeric_lowercase(w.text)).size();
    while (j < n && width(j) == 0) ++j;
    // The cursor has already passed any punctuation before the word, so the range begins on a
    // letter or digit. This also happens for a word without letters, which then gets an empty
    // range there.
    const std::size_t start = j;
    std::size_t e = j;
    if (need > 0) {
      while (e < n) {
        const std::size_t k = width(e);
        ++e;
        j = e;
        // Punctuation inside a word stays in its range. For "don't" the need is 4: d, o and n
        // bring it to 1, the apostrophe has width 0 and changes nothing, and t meets it, so the
        // range covers all five characters.
        if (k >= need) break;
        need -= k;
      }
    }
    out.emplace_back(offset(start), offset(e));
  }
  return out;
}

std::string escape_ass_text(std::string_view text) {
  std::string out;
  // Going byte by byte is enough, since no byte of a longer UTF-8 sequence equals an ASCII
  // character. A carriage return is dropped only before a line feed, so a Windows line ending
  // gives one \N, and no raw line feed remains to end the Dialogue line early.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Backslashes and braces would be read as ASS override tags, so they are replaced by their
    // fullwidth forms, which look alike and carry no meaning there.
    if (c == '\\') out += "\xEF\xBC\xBC";
    else if (c == '{') out += "\xEF\xBD\x9B";
    else if (c == '}') out += "\xEF\xBD\x9D";
    else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    else if (c == '\n') out += "\\N";
    else out += c;
  }
  return out;
}

std::string ass_timestamp(std::uint64_t frame, double fps) {
  // Rounds down to hundredths, the precision of ASS times: frame 5 at 30 fps is 16.67 and becomes
  // 0.16 s. Neighbouring cues share a boundary frame, so both get the same time and neither
  // overlap nor leave a gap. Rates below 1 count as 1.
  const long double c = std::floor(static_cast<long double>(frame) * 100 / std::max(fps, 1.0));
  // Converting a floating value too large for the integer type is undefined, so such a value is
  // capped first.
  const std::uint64_t cs = c >= 1.8446744073709552e19L ? UINT64_MAX : static_cast<std::uint64_t>(c);
  // An hour has 360000 hundredths. The hours are not wrapped or padded, so frame 900000 at 25 fps
  // gives 10:00:00.00.
  return fmt::format("{}:{:02}:{:02}.{:02}", cs / 360000, (cs / 6000) % 60, (cs / 100) % 60, cs % 100);
}

std::string ass_colour(const std::optional<std::string>& colour, std::string_view fallback) {
  std::string hex(fallback);
  if (colour) {
    std::string_view c = *colour;
    while (!c.empty() && c.front() == '#') c.remove_prefix(1);
    // Anything but exactly six hex digits, such as the short form "f80", leaves the fallback in
    // place.
    if (c.size() == 6 && std::all_of(c.begin(), c.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); })) {
      hex = std::string(c);
    }
  }
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // ASS writes blue first and red last, after an alpha byte where 00 is opaque: "#ff8800" becomes
  // &H000088FF&. The fallback is not checked, so callers must pass six hex digits.
  return fmt::format("&H00{}{}{}&", hex.substr(4, 2), hex.substr(2, 2), hex.substr(0, 2));
}

std::string build_karaoke_ass_document(std::uint32_t W, std::uint32_t H, double fps,
                                       const std::vector<KaraokeCue>& cues) {
  // The side margins are 6% of the width: 1280 gives 76.8, rounded to 77.
  const long m = std::lround(0.06 * W);
  // PlayRes is set to the frame size so that the positions and font sizes computed below are in
  // output pixels. The Line style outlines the letters; Box uses border style 4, a libass
  // extension that puts a box behind the text.
  std::string doc = fmt::format(
      "[Script Info]\nScriptType: v4.00+\nPlayResX: {0}\nPlayResY: {1}\nWrapStyle: 0\n"
      "ScaledBorderAndShadow: yes\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, "
      "PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, "
      "StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
      "MarginL, MarginR, MarginV, Encoding\n"
      "Style: Line,Noto Sans CJK SC,48,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,100,"
      "100,0,0,1,3,0,5,{2},{2},0,1\n"
      "Style: Box,Noto Sans CJK SC,48,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,100,"
      "100,0,0,4,12,0,5,{2},{2},0,1\n\n[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n",
      W, H, m);
  for (const KaraokeCue& cue : cues) {
    // The pointer is followed without a check, so each cue must carry a caption that is still
    // alive.
    const KaraokeCaption& k = *cue.caption;
    const double fs = std::clamp(k.font_size.value_or(48), 12.0, 180.0);
    // Position 0 is the middle and -1 and 1 are the frame's edges; the clamp at 2 allows a caption
    // to sit up to half a frame outside.
    const double px = (std::clamp(k.x.value_or(0), -2.0, 2.0) * 0.5 + 0.5) * W;
    // A caption without y goes to 78% of the height, 561.6 for 720, while an explicit 0 means the
    // middle, 360.
    const double py = (std::clamp(k.y.value_or(0), -2.0, 2.0) * 0.5 + (k.y ? 0.5 : 0.78)) * H;
    const std::string primary = ass_colour(k.color, "FFFFFF");
    // ASS alpha runs against opacity, with 0 opaque and 255 invisible. Opacity 0.5 gives 127.5,
    // rounded to 128, written as 80.
    const long alpha = std::clamp<long>(std::lround((1 - std::clamp(k.opacity.value_or(1), 0.0, 1.0)) * 255), 0, 255);
    std::string block, style;
    if (k.background_color) {
      const long border = std::lround(fs * 0.3);
      // The box has 85% of the text's opacity. With alpha 128 that is 255 - 127 * 0.85 = 147.05,
      // so 147, written as 93; a fully opaque caption gives 38.
      const long box = std::clamp<long>(std::lround((255 - alpha) * -0.85 + 255), 0, 255);
      // The order of the tags matters: \alpha sets all four channels, after which \3a hides the
      // outline and \4a gives the box its own alpha.
      block = fmt::format(
          "{{\\an5\\pos({:.1f},{:.1f})\\fs{:.1f}\\bord{}\\shad0\\b1\\1c{}\\4c{}\\alpha&H{:02X}&\\3a&HFF&\\4a&H{:02X}&}}",
          px, py, fs, border, primary, ass_colour(k.background_color, "000000"), alpha, box);
      style = "Box";
    } else {
      // Never thinner than 2, so small text keeps a visible outline: size 48 gives 4, and size 12
      // would give only 1.
      const long border = std::max(std::lround(fs * 0.08), 2L);
      block = fmt::format("{{\\an5\\pos({:.1f},{:.1f})\\fs{:.1f}\\bord{}\\shad0\\b1\\1c{}\\3c{}\\alpha&H{:02X}&}}",
                          px, py, fs, border, primary, "&H00000000&", alpha);
      style = "Line";
    }
    std::string text;
    const auto ranges = karaoke_word_ranges(k.text, k.words);
    // An index beyond the ranges or a word with an empty range falls through to plain text, so a
    // punctuation-only word still draws the caption.
    if (cue.highlight && cue.highlight_index < ranges.size() &&
        ranges[cue.highlight_index].second > ranges[cue.highlight_index].first) {
      const auto [s, e] = ranges[cue.highlight_index];
      const std::string_view t = k.text;
      // The text is cut before it is escaped, because the ranges count bytes of the raw text and
      // escaping changes its length. The tag after the word puts the primary colour back for the
      // rest of the line.
      text = escape_ass_text(t.substr(0, s)) + "{\\1c" + ass_colour(k.highlight_color, "FFD400") + "}" +
             escape_ass_text(t.substr(s, e - s)) + "{\\1c" + primary + "}" + escape_ass_text(t.substr(e));
    } else {
      text = escape_ass_text(k.text);
    }
    doc += fmt::format("Dialogue: 0,{},{},{},,0,0,0,,{}{}\n", ass_timestamp(cue.start_frame, fps),
                       ass_timestamp(cue.end_frame, fps), style, block, text);
  }
  return doc;
}

Result<std::string> write_karaoke_ass_filter(std::string_view document) {
  const fs::path folder = fs::temp_directory_path() / "nuvra-video-captions";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("{}", ec.message());
  // The name is the digest of the content, so equal documents share one file and a changed
  // document can't pick up an older one.
  const fs::path file = folder / (sha256_hex_of_bytes(document) + ".ass");
  if (!fs::exists(file, ec)) NUVRA_TRY(storage::write_file_atomic(file, document));
  const fs::path ffmpeg = domain::shared_helpers::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
  // Expects the fonts beside ffmpeg's own folder: a tool at root/bin/ffmpeg looks in
  // root/fonts/files.
  const fs::path fonts = ffmpeg.parent_path().parent_path() / "fonts" / "files";
  // A bare program name has no folder to start from, so the filter then leaves out fontsdir.
  if (ffmpeg.has_parent_path() && fs::is_directory(fonts, ec)) {
    return fmt::format("ass=filename='{}':fontsdir='{}'", escape_filter_value(file.string()),
                       escape_filter_value(fonts.string()));
  }
  return fmt::format("ass=filename='{}'", escape_filter_value(file.string()));
}

std::optional<KaraokeCaption> karaoke_caption_item(const RenderTimelineTextLayer& t) {
  auto words = karaoke_words_for_caption(t.layer.text, t.layer.animation);
  if (!words) return std::nullopt;
  KaraokeCaption k;
  k.font_size = t.layer.font_size;
  k.x = t.layer.x;
  k.y = t.layer.y;
  k.opacity = t.layer.opacity;
  // The ranges are later computed on this trimmed text, which is also the text drawn, so the
  // offsets fit.
  k.text = std::string(trim(t.layer.text));
  k.words = std::move(*words);
  // The animation is known to be present here, since karaoke_words_for_caption answers nothing
  // without one.
  k.highlight_color = t.layer.animation->highlight_color;
  k.color = t.layer.color;
  k.background_color = t.layer.background_color;
  return k;
}

// Cuts the layer's time at each word boundary, decides for each piece which word is lit, and joins
// neighbours that look the same. Word times count from the layer's start and cue times from the
// timeline's. The cues point at `item`, which must therefore outlive them and stay where it is.
std::vector<KaraokeCue> karaoke_caption_cues(const KaraokeCaption& item,
                                             const RenderTimelineTextLayer& layer) {
  const std::uint64_t s = layer.start_frame;
  // A layer of no duration is treated as one frame long, so there is at least one cue.
  const std::int64_t D = static_cast<std::int64_t>(layer.duration_frames == 0 ? 1 : layer.duration_frames);
  std::vector<std::int64_t> points{0, D};
  for (const auto& w : item.words) {
    for (std::int64_t p : {w.from, w.to}) {
      // Times outside the layer make no cut, but the word still counts below: one that starts
      // before 0 is already active in the first piece.
      if (p >= 0 && p <= D) points.push_back(p);
    }
  }
  std::sort(points.begin(), points.end());
  // Removing duplicates keeps each piece at least one frame long.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::vector<KaraokeCue> cues;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const std::int64_t g = points[i], m = points[i + 1];
    std::optional<std::size_t> active;
    for (std::size_t w = 0; w < item.words.size(); ++w) {
      // When several words have started, the one latest in the list wins, whatever its start time.
      if (item.words[w].from <= g) active = w;
    }
    bool highlight = false;
    std::uint64_t index = 0;
    if (active) {
      // A word followed by another stays lit through the pause until that one starts; the last
      // word goes dark at its own end.
      highlight = *active + 1 < item.words.size() || g < item.words[*active].to;
      index = *active;
    }
    const std::uint64_t start = s + static_cast<std::uint64_t>(g);
    const std::uint64_t end = s + static_cast<std::uint64_t>(m);
    // Joins a piece that would draw the same picture. Words at 0 to 20 and 25 to 40 in a layer of
    // 60 cut it at 0, 20, 25, 40 and 60; the first two pieces both light word 0 and become one cue
    // from 0 to 25.
    if (!cues.empty() && cues.back().end_frame == start && cues.back().highlight == highlight &&
        (!highlight || cues.back().highlight_index == index)) {
      cues.back().end_frame = end;
      continue;
    }
    cues.push_back(KaraokeCue{&item, start, end, highlight, index});
  }
  return cues;
}

}  // namespace nuvra::commands::video_editor
