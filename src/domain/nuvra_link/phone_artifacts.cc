// Artifact parts are searched only in the conversation's newest assistant messages that hold
// the quoted id; every request resolves again, nothing is cached.
#include "domain/nuvra_link/phone_artifacts.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_link {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// The extension is lowercase and has no dot, the form media_for compares against. The views point
// at string literals, so a Media pointer stays valid for the whole run.
struct Media {
  std::string_view extension;
  std::string_view mime;
  std::string_view format;
};

// This table is the full list of what can be served: a path whose extension has no row here is
// refused as not supported, whatever the file holds. The format groups several types under one
// word, as docx, xlsx and pptx all give "office".
constexpr Media kMedia[] = {
    {"png", "image/png", "image"},
    {"jpg", "image/jpeg", "image"},
    {"jpeg", "image/jpeg", "image"},
    {"gif", "image/gif", "image"},
    {"webp", "image/webp", "image"},
    {"heic", "image/heic", "image"},
    {"mp4", "video/mp4", "video"},
    {"mov", "video/quicktime", "video"},
    {"m4a", "audio/mp4", "audio"},
    {"mp3", "audio/mpeg", "audio"},
    {"wav", "audio/wav", "audio"},
    {"txt", "text/plain", "text"},
    {"csv", "text/csv", "text"},
    {"md", "text/markdown", "text"},
    {"markdown", "text/markdown", "text"},
    {"htm", "text/html", "html"},
    {"html", "text/html", "html"},
    {"pdf", "application/pdf", "pdf"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "office"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "office"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", "office"},
};

// The path's extension without its dot, when the file name has one and it is UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
  // The standard library keeps the dot, so "a." yields "." and fails the length test, while
  // ".profile" counts as a name with no extension at all.
  const std::string ext = path.extension().string();
  if (ext.size() < 2 || !is_valid_utf8(ext)) return std::nullopt;
  return ext.substr(1);
}

const Media* media_for(const fs::path& path) {
  auto ext = extension_of(path);
  // The length is now measured without the dot. Eight is the length of "markdown", the longest row
  // of kMedia, so a longer extension added to the table also needs this bound raised.
  if (!ext || ext->size() < 2 || ext->size() > 8) return nullptr;
  const std::string lower = ascii_lowercase(*ext);
  for (const Media& m : kMedia) {
    if (m.extension == lower) return &m;
  }
  return nullptr;
}

// The result points into the object and lives no longer than it does. A missing member and a
// member of another type both give null.
const bj::string* text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// The cleaned title is preferred, then the file's own name, then "file". The extension always
// comes from the path, so the name agrees with the media type: title "Q3 plan" on raw.docx becomes
// "Q3 plan.docx".
std::string artifact_file_name(const bj::object& data, const fs::path& path) {
  const bj::string* title = text_member(data, "title");
  std::string base = artifact_display_title(title != nullptr ? std::string_view(*title) : "");
  // A title made only of replaced characters, such as " :/ ", is empty after cleaning and falls
  // through to the file name like a missing one.
  if (base.empty()) {
    const std::string file = path.filename().string();
    base = !file.empty() && is_valid_utf8(file) ? file : "file";
  }
  std::string ext = ascii_lowercase(extension_of(path).value_or("bin"));
  // Both sides are lowercased for the test only. "summary.PDF" on x.pdf is returned with its own
  // capitals instead of becoming "summary.PDF.pdf".
  if (ascii_lowercase(base).ends_with("." + ext)) return base;
  return base + "." + ext;
}

// The copy of the matching part's data, none when no searched message holds one.
ArtifactOutcome<std::optional<bj::object>> find_artifact_data(const OpenLinkDatabase& open,
                                                              std::string_view thread_id,
                                                              std::string_view artifact_id) {
  auto c = open();
  if (!c) return ArtifactInternal{c.error().text()};
  // instr is a coarse filter over the raw JSON text, and the loop below confirms the match. The
  // limit counts rows that merely contain the quoted id, so twenty newer mentions in other parts
  // would hide an older real artifact.
  auto s = c->prepare(
      "SELECT parts_json FROM chat_messages WHERE thread_id = ?1 AND role = 'assistant' AND "
      "instr(parts_json, ?2) > 0 ORDER BY created_at DESC LIMIT 20");
  if (!s) return ArtifactInternal{s.error().text()};
  // Writing the id as a JSON string adds its quotes and escapes. The needle for img is "img" with
  // the quotes, which does not hit "img2".
  const std::string needle = json::write(bj::value(bj::string(artifact_id)));
  Status bound = s->bind_text(1, thread_id);
  if (bound) bound = s->bind_text(2, needle);
  if (!bound) return ArtifactInternal{bound.error().text()};
  while (true) {
    auto step = s->step();
    if (!step) return ArtifactInternal{step.error().text()};
    if (*step != storage::StepResult::kRow) break;
    boost::system::error_code ec;
    bj::value parts = bj::parse(s->column_text(0), ec);
    // A row that does not parse is passed over, so one damaged message does not hide the artifact
    // in an older one.
    if (ec || !parts.is_array()) continue;
    for (const bj::value& part : parts.as_array()) {
      const bj::object* o = part.if_object();
      if (o == nullptr) continue;
      const bj::string* type = text_member(*o, "type");
      if (type == nullptr || *type != "data-nuvra-artifact") continue;
      const bj::value* data = o->if_contains("data");
      if (data == nullptr || !data->is_object()) continue;
      const bj::string* id = text_member(data->as_object(), "artifactId");
      // The first match ends the search, so with the same id in several messages the newest one
      // decides. The data is copied because parts is destroyed at the end of this pass.
      if (id != nullptr && std::string_view(*id) == artifact_id) {
        return std::optional<bj::object>(data->as_object());
      }
    }
  }
  // An empty optional is a success with nothing found, kept apart from a database error; the
  // caller turns it into ArtifactNotFound.
  return std::optional<bj::object>();
}

}  // namespace

// Words are gathered one by one and joined with a single space, so leading, trailing and repeated
// separators vanish without a trimming step. "  Q3: plan / notes " becomes "Q3 plan notes".
std::string artifact_display_title(std::string_view title) {
  std::string out;
  std::string word;
  std::size_t i = 0;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  // Invalid bytes are dealt with before the loop, so the scalar reader below walks over valid text
  // only.
  const std::string valid = utf8_lossy(title);
  while (i < valid.size()) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(valid, i);
    // Besides the printable characters, this covers the control ranges below 0x20 and from 0x7f to
    // 0x9f. They separate words rather than disappear, so text on either side is not glued
    // together.
    const bool replaced = c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' ||
                          c == U'>' || c == U'?' || c == U'\\' || c == U'|' || c < 0x20 ||
                          (c >= 0x7f && c <= 0x9f);
    if (replaced || is_unicode_white_space(c)) {
      flush();
    } else {
      // The reader has moved i past the character, so start to i is its whole encoding and a
      // multi-byte character is copied unbroken.
      word.append(valid, start, i - start);
    }
  }
  // The last word has no separator after it and would be lost without this call.
  flush();
  // The cut comes before any extension is added, so 100 letters on a pdf give 80 letters plus
  // ".pdf".
  return std::string(truncate_chars(out, 80));
}

// Both the info and the chunk request pass through here, so they follow the same rules on which
// file is served. Candidates are tried in order, and the first that is a supported, existing file
// settles the answer.
ArtifactOutcome<PhoneArtifact> resolve_phone_artifact(const OpenLinkDatabase& open,
                                                      std::string_view thread_id,
                                                      std::string_view artifact_id) {
  // The bound is in bytes. Ids outside it are refused before the database is opened.
  if (artifact_id.empty() || artifact_id.size() > 300) return ArtifactNotFound{};
  auto found = find_artifact_data(open, thread_id, artifact_id);
  if (auto* error = std::get_if<ArtifactError>(&found)) return std::move(*error);
  auto& data_found = std::get<std::optional<bj::object>>(found);
  if (!data_found) return ArtifactNotFound{};
  const bj::object& data = *data_found;
  std::optional<std::string> kind;
  // A string primaryPreview outranks kind, even when its value is unknown below. With neither
  // present, kind stays empty and the preview path goes first.
  if (const bj::string* preview = text_member(data, "primaryPreview")) {
    kind = std::string(*preview);
  } else if (const bj::string* k = text_member(data, "kind")) {
    kind = std::string(*k);
  }
  // Media is served from its source; everything else from its preview first.
  const bool media = kind && (*kind == "image" || *kind == "video" || *kind == "audio" ||
                              kind->starts_with("office_"));
  std::vector<std::string> candidates;
  for (std::string_view key : media
                                  ? std::array<std::string_view, 2>{"sourcePath", "previewPath"}
                                  : std::array<std::string_view, 2>{"previewPath", "sourcePath"}) {
    if (const bj::string* path = text_member(data, key)) candidates.emplace_back(*path);
  }
  bool unsupported_seen = false;
  for (const std::string& candidate : candidates) {
    const fs::path path(candidate);
    const Media* m = media_for(path);
    // An unsupported extension does not end the search, as the other path may still be servable.
    // It is remembered for the final answer.
    if (m == nullptr) {
      unsupported_seen = true;
      continue;
    }
    std::error_code ec;
    // symlink_status looks at the path itself. Plain status would follow a link and report its
    // target, so the is_symlink test could not succeed.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status) || fs::is_directory(status) || fs::is_symlink(status)) continue;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) continue;
    // Exactly 26214400 bytes still passes. One byte more ends the search at once, without trying
    // the other path.
    if (size > kPhoneArtifactMaxBytes) return ArtifactTooLarge{};
    return PhoneArtifact{candidate, artifact_file_name(data, path), std::string(m->mime),
                         std::string(m->format), static_cast<std::uint64_t>(size)};
  }
  // This outranks not found: with one path unsupported and the other missing, the phone is told
  // that the file can't be shown.
  if (unsupported_seen) return ArtifactNotSupported{};
  return ArtifactNotFound{};
}

ArtifactOutcome<ArtifactInfo> read_artifact_info(const OpenLinkDatabase& open, std::string_view thread_id,
                                                 std::string_view artifact_id) {
  auto resolved = resolve_phone_artifact(open, thread_id, artifact_id);
  if (auto* error = std::get_if<ArtifactError>(&resolved)) return std::move(*error);
  auto& a = std::get<PhoneArtifact>(resolved);
  // The path is left behind on purpose of the type: ArtifactInfo has no field for it, so the reply
  // does not carry the desktop location.
  return ArtifactInfo{std::move(a.name), std::move(a.mime), std::move(a.format), a.size};
}

// A caller starts at 0 and adds the decoded byte count to the offset until done is true. Nothing
// is held open between calls, so a file changed midway can give chunks of different states.
ArtifactOutcome<ArtifactChunk> read_artifact_chunk(const OpenLinkDatabase& open,
                                                   std::string_view thread_id,
                                                   std::string_view artifact_id,
                                                   std::uint64_t offset) {
  auto resolved = resolve_phone_artifact(open, thread_id, artifact_id);
  if (auto* error = std::get_if<ArtifactError>(&resolved)) return std::move(*error);
  const auto& artifact = std::get<PhoneArtifact>(resolved);
  std::ifstream in(artifact.path, std::ios::binary);
  if (!in) return ArtifactNotFound{};
  // The size of the file as opened now, not as resolved a moment ago.
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) return ArtifactInternal{"Failed to read the artifact's size"};
  const std::uint64_t size = static_cast<std::uint64_t>(end);
  if (size > kPhoneArtifactMaxBytes) return ArtifactTooLarge{};
  // An offset past the end is pulled back to it, which also keeps size - start from wrapping below
  // zero. Offset 1000000 in a 70000 byte file gives start 70000, no data and done.
  const std::uint64_t start = std::min(offset, size);
  in.seekg(static_cast<std::streamoff>(start));
  if (!in) return ArtifactInternal{"Failed to seek in the artifact"};
  // At start 65536 of 70000 bytes the buffer is 4464 long, the smaller of the chunk size and the
  // rest.
  std::string bytes(
      static_cast<std::size_t>(std::min<std::uint64_t>(kPhoneArtifactChunkBytes, size - start)),
      '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Only bad() counts as a failure. A file that became shorter sets the end and fail bits instead,
  // and the bytes that did arrive are kept through gcount.
  if (in.bad()) return ArtifactInternal{"Failed to read the artifact"};
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const bool done = start + bytes.size() >= size;
  return ArtifactChunk{start, base64_encode(std::string_view(bytes)), size, done};
}

namespace {

// The visitor needs one overload for each alternative of ArtifactError, so a new alternative does
// not compile until it has a code and message here.
Frame artifact_error_frame(std::uint64_t id, const ArtifactError& error) {
  struct Visit {
    std::uint64_t id;
    Frame operator()(const ArtifactNotFound&) const {
      return Frame::error(id, "not_found", "no such file in this conversation");
    }
    Frame operator()(const ArtifactTooLarge&) const {
      return Frame::error(id, "too_large", "file too large for the phone");
    }
    Frame operator()(const ArtifactNotSupported&) const {
      return Frame::error(id, "not_supported", "this file can't be shown on the phone");
    }
    Frame operator()(const ArtifactInternal& e) const {
      return Frame::error(id, "internal", e.text);
    }
  };
  return std::visit(Visit{id}, error);
}

template <class T>
Frame artifact_reply(std::uint64_t id, const ArtifactOutcome<T>& outcome) {
  if (const auto* error = std::get_if<ArtifactError>(&outcome)) {
    return artifact_error_frame(id, *error);
  }
  return Frame::result(id, to_json_value(std::get<T>(outcome)));
}

}  // namespace

Frame link_artifact_info_reply(std::uint64_t id, const ArtifactOutcome<ArtifactInfo>& outcome) {
  return artifact_reply(id, outcome);
}

Frame link_artifact_read_reply(std::uint64_t id, const ArtifactOutcome<ArtifactChunk>& outcome) {
  return artifact_reply(id, outcome);
}

}  // namespace nuvra::domain::nuvra_link
