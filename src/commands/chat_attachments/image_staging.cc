// Image staging from data URLs.
#include "commands/chat_attachments/image_staging.h"

#include <filesystem>

#include "commands/chat_attachments/attachments.h"
#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::chat_attachments {
namespace {

namespace fs = std::filesystem;
namespace ic = image_codec;

// Ties a type as spelled in the data URL to the spelling used from then on for the mime
// comparison, the extension and the answer. Thus "image/jpg" is accepted but reported as
// "image/jpeg".
struct AcceptedType {
  std::string_view declared;
  std::string_view canonical;
  ic::ImageFormat format;
};
constexpr AcceptedType kAccepted[] = {
    {"image/png", "image/png", ic::ImageFormat::kPng},
    {"image/jpeg", "image/jpeg", ic::ImageFormat::kJpeg},
    {"image/jpg", "image/jpeg", ic::ImageFormat::kJpeg},
    {"image/webp", "image/webp", ic::ImageFormat::kWebp},
};

// Compares plain ranges, independent of locale, so the bytes of a multi-byte UTF-8 character never
// count as letters.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Lets a base64 payload that was wrapped over several lines decode as one run.
std::string remove_ascii_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::string_view image_extension_for_mime(std::string_view mime) {
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  if (mime == "image/png") return "png";
  return "img";
}

std::optional<std::string> staging_path_segment(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty() || t.find('/') != std::string_view::npos ||
      t.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string kept;
  for (char c : t) {
    // The cap counts kept characters, not those read, so dropped ones use up none of the 80.
    if (kept.size() == 80) break;
    if (ascii_alnum(c) || c == '_' || c == '-') kept += c;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string staged_image_file_name(const std::optional<std::string>& name,
                                   std::string_view staging_id, std::string_view extension) {
  std::string stem;
  if (name) {
    std::string_view last = *name;
    // Both separators count on every platform. "../My Photo (1).final.jpeg" is cut to "My Photo
    // (1).final" here and just below, and the loop then makes it "My-Photo--1--final".
    if (const std::size_t slash = last.find_last_of("/\\"); slash != std::string_view::npos) {
      last = last.substr(slash + 1);
    }
    if (const std::size_t dot = last.rfind('.'); dot != std::string_view::npos) {
      last = last.substr(0, dot);
    }
    // Character by character: a multi-byte character becomes one "-".
    for (std::size_t i = 0; i < last.size();) {
      // The lead byte gives the UTF-8 width. A stray continuation byte counts as width 1 and
      // becomes "-"; a sequence cut short at the end moves i past the size, which simply ends the
      // loop.
      const unsigned char c = static_cast<unsigned char>(last[i]);
      std::size_t width = 1;
      if (c >= 0xF0) width = 4;
      else if (c >= 0xE0) width = 3;
      else if (c >= 0xC0) width = 2;
      stem += (width == 1 && (ascii_alnum(last[i]) || last[i] == '_')) ? last[i] : '-';
      i += width;
    }
    // A name of nothing but replaced characters, such as two Chinese ones giving "--", ends up
    // empty here, and the staging id takes its place below.
    const std::size_t first = stem.find_first_not_of('-');
    stem = first == std::string::npos ? std::string()
                                      : stem.substr(first, stem.find_last_not_of('-') - first + 1);
    if (stem.size() > 80) stem.resize(80);
  }
  if (stem.empty()) stem = std::string(staging_id);
  return stem + "." + std::string(extension);
}

ImageRedactionReport image_redaction_report() { return ImageRedactionReport{}; }

Result<ImageStageDataUrlAttachmentResult> stage_data_url_image_attachment(
    const ImageStageDataUrlAttachmentInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("image.stage_data_url_attachment"));
  const std::string staging_id = "imgstage-" + new_uuid_v4();
  const std::string_view url = trim(input.data_url);
  // The scheme is matched in lower case only, so "DATA:" is refused. A bare "data:" gets through
  // and fails on the missing comma instead.
  if (url.size() <= 4 || !url.starts_with("data:")) {
    return fail("unsupported_image_format: expected data URL");
  }
  // The search starts after "data:". For "data:image/png;base64,AAAA" the comma is at 21, so the
  // header is the 16 characters "image/png;base64".
  const std::size_t comma = url.find(',', 5);
  if (comma == std::string_view::npos) return fail("unsupported_image_format: invalid data URL");
  const std::string_view header = url.substr(5, comma - 5);
  const std::string_view payload = url.substr(comma + 1);
  std::vector<std::string_view> parts;
  // For the last piece end is npos, and substr clamps the oversized length to the rest of the
  // header. At least one piece is pushed even for an empty header, which is what allows
  // parts.front() below.
  for (std::size_t start = 0;;) {
    const std::size_t end = header.find(';', start);
    parts.push_back(header.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::string declared = ascii_lowercase(trim(parts.front()));
  const AcceptedType* type = nullptr;
  for (const AcceptedType& t : kAccepted) {
    if (t.declared == declared) type = &t;
  }
  if (type == nullptr) return fail("unsupported_image_format: {}", declared);
  bool base64 = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // The marker may stand anywhere after the type and in any case, but must be the whole
    // parameter: "BASE64" counts, "base64x" does not.
    base64 = base64 || (parts[i].size() == 6 && ascii_lowercase(parts[i]) == "base64");
  }
  if (!base64) return fail("unsupported_image_format: data URL must be base64");
  Result<std::string> bytes = base64_decode(remove_ascii_white_space(payload));
  if (!bytes) return fail("unsupported_image_format: {}", bytes.error().text());
  // A blank value counts as absent. Otherwise it must equal the canonical spelling, so a caller
  // passing "image/jpg" is refused even when the URL holds a JPEG.
  if (input.mime_type) {
    const std::string_view declared_by_caller = trim(*input.mime_type);
    if (!declared_by_caller.empty() && declared_by_caller != type->canonical) {
      return fail("unsupported_image_format: data URL mime {} does not match {}", type->canonical,
                  declared_by_caller);
    }
  }
  if (bytes->size() > kMaxStagedImageBytes) {
    return fail("unsupported_image_format: image exceeds 32 MiB");
  }
  // The header's size is checked before the pixels are decoded, so a huge picture is refused
  // without decoding it.
  const auto data = ic::byte_span(*bytes);
  // Content that does not look like the declared format gets no size, which the decode check below
  // reports; JPEG bytes labelled as PNG fail that way.
  const std::optional<ic::ImageSize> size =
      ic::sniff_image_format(data) == type->format ? ic::read_image_size(data, type->format)
                                                   : std::nullopt;
  // Widened to 64 bits before multiplying, because the product of two 32-bit dimensions can
  // overflow. 6000 by 6000 is exactly the limit and passes; 6001 by 6000 gives 36006000 and is
  // refused.
  if (size && static_cast<std::uint64_t>(size->width) * size->height > kMaxStagedImagePixels) {
    return fail("unsupported_image_format: image exceeds 36000000 pixels");
  }
  // The order matters: size must be known before it is dereferenced, and the full decode, the
  // costly step, comes last. A zero dimension passes the pixel limit with a product of 0, so it is
  // caught here.
  if (!size || size->width == 0 || size->height == 0 ||
      !ic::image_decodes(data, type->format, *size)) {
    return fail("unsupported_image_format: the data does not decode as {}", type->canonical);
  }

  const std::string_view extension = image_extension_for_mime(type->canonical);
  const std::string file_name = staged_image_file_name(input.name, staging_id, extension);
  std::string segment = "clipboard";
  // The first usable id wins, in the order session, run, turn. An unusable one is passed over:
  // session "a/b" with turn "turn 7!" gives "turn7".
  for (const auto* candidate : {&input.session_id, &input.run_id, &input.turn_id}) {
    if (auto usable = staging_path_segment(*candidate)) {
      segment = std::move(*usable);
      break;
    }
  }
  // The staging id is new for each call, so this folder belongs to one staging and can be removed
  // whole on failure.
  const fs::path folder = storage_plane::chat_attachments_dir() / segment / staging_id;
  const fs::path target = folder / file_name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return fail("image_stage_failed: create staging dir failed: {} (os error {})", ec.message(),
                ec.value());
  }
  // Removes the staging's own folder and leaves the shared segment folder above it. It writes to
  // ec, so an earlier error has to be read before calling it.
  auto discard = [&] { fs::remove_all(folder, ec); };
  if (Status written = storage::write_file_atomic(target, *bytes); !written) {
    discard();
    return fail("image_stage_failed: write failed: {}", written.error().text());
  }
  const std::uintmax_t stored = fs::file_size(target, ec);
  if (ec) {
    // Formatted before discard, which overwrites ec.
    const std::string message = fmt::format("{} (os error {})", ec.message(), ec.value());
    discard();
    return fail("image_stage_failed: metadata failed: {}", message);
  }
  ImageStageDataUrlAttachmentResult staged;
  staged.status = "ready";
  staged.path = target.string();
  staged.file_url = file_url(target).value_or(staged.path);
  staged.mime_type = std::string(type->canonical);
  staged.bytes = stored;
  staged.width = size->width;
  staged.height = size->height;
  staged.evidence_refs = {"private:image-attachment-stage:" + staging_id};
  staged.redaction_report = image_redaction_report();
  return staged;
}

Status register_image_staging_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "image_stage_data_url_attachment", "image_stage_data_url_attachment",
      [](const ImageStageDataUrlAttachmentInput& input) {
        return stage_data_url_image_attachment(input);
      },
      invoke::json_arg<ImageStageDataUrlAttachmentInput>("input"));
}

}  // namespace nuvra::commands::chat_attachments
