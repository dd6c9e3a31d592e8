// The audio output files.
#include "domain/connectors/adapters/audio/audio_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/core.h>

#include "domain/company/project_workspace.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace fs = std::filesystem;

// Stores audio and subtitle bytes under a name made from their SHA-256, so that equal content ends
// up in one file. Persisting checks the container, hashes the bytes, asks for the target path and
// returns early when a file with that content is already there; otherwise it writes a staging file
// and renames it. No lock or memory is shared between writers: threads and processes meet only in
// the file system, through unique staging names and the final rename.
std::string keep_name_chars(std::string_view text) {
  std::string out;
  for (char c : trim(text)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out += c;
    }
  }
  return out;
}

// The code is a parameter so that callers can save errno first; a close in between may overwrite
// it.
std::string errno_text(int code) { return std::generic_category().message(code); }

}  // namespace

std::string_view audio_container_name(AudioContainer container) {
  switch (container) {
    case AudioContainer::kWav:
      return "wav";
    case AudioContainer::kMp3:
      return "mp3";
    case AudioContainer::kFlac:
      return "flac";
    case AudioContainer::kOgg:
      return "ogg";
    case AudioContainer::kAac:
      return "aac";
    case AudioContainer::kM4a:
      return "m4a";
  }
  return "";
}

// Looks at the leading bytes only and says nothing about whether the rest decodes. Fewer than two
// bytes are never recognised.
std::optional<AudioContainer> sniff_audio_container(std::string_view b) {
  const std::size_t n = b.size();
  if (n <= 1) return std::nullopt;
  // RIFF is shared by other formats, so "WAVE" at offset 8 is required too. The four bytes between
  // them hold a length and are not checked.
  if (n >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE") return AudioContainer::kWav;
  if (n >= 4) {
    if (b.starts_with("fLaC")) return AudioContainer::kFlac;
    if (b.starts_with("OggS")) return AudioContainer::kOgg;
    if (b.starts_with("ID3")) return AudioContainer::kMp3;
    if (b.starts_with("ADIF")) return AudioContainer::kAac;
    // The marker follows a four-byte box size, so eight bytes are needed. The brand after it is
    // not read: "isom" and "M4A " both count as m4a.
    if (n > 7 && b.substr(4, 4) == "ftyp") return AudioContainer::kM4a;
  }
  // The block above needs four bytes, so a bare three-byte "ID3" is caught here.
  if (n == 3 && b == "ID3") return AudioContainer::kMp3;
  const auto b0 = static_cast<unsigned char>(b[0]);
  const auto b1 = static_cast<unsigned char>(b[1]);
  // Both formats start a frame with eleven set bits, and the two layer bits tell them apart. 0xF1
  // & 0x06 is 0, so FF F1 is AAC; 0xF3 & 0x06 is 2, so FF F3 is MP3.
  if (b0 == 0xFF && b1 >= 0xE0)
    return (b1 & 0x06) == 0 ? AudioContainer::kAac : AudioContainer::kMp3;
  return std::nullopt;
}

Status validate_audio_container(std::string_view bytes, std::string_view requested_format) {
  // Only the comparison uses the tidied form, in which " .WAV" becomes "wav"; the messages show
  // the format as the caller wrote it.
  std::string_view format = trim(requested_format);
  while (format.starts_with('.')) format.remove_prefix(1);
  const std::string normal = ascii_lowercase(format);
  std::optional<AudioContainer> expected;
  if (normal == "wav" || normal == "wave")
    expected = AudioContainer::kWav;
  else if (normal == "mp3" || normal == "mpeg")
    expected = AudioContainer::kMp3;
  else if (normal == "flac")
    expected = AudioContainer::kFlac;
  else if (normal == "ogg" || normal == "oga" || normal == "opus")
    expected = AudioContainer::kOgg;
  else if (normal == "aac")
    expected = AudioContainer::kAac;
  else if (normal == "m4a" || normal == "mp4")
    expected = AudioContainer::kM4a;
  else if (normal == "pcm" || normal == "raw") {
    // Headerless samples have nothing to check against, so the name alone is refused, even when
    // the bytes are a proper WAV file.
    return fail(
        fmt::format("refusing to save raw PCM as a .{} file; request wav so the audio has a header",
                    requested_format));
  }
  // Formats without a known container, such as "srt" or "txt", pass unchecked. Subtitles and
  // transcripts, even empty ones, are stored through this way out.
  if (!expected) return ok();
  const std::optional<AudioContainer> found = sniff_audio_container(bytes);
  if (!found) {
    return fail(fmt::format(
        "the provider returned data that is not a recognisable {} file; nothing was saved",
        requested_format));
  }
  // Containers are compared, not codecs: "opus" accepts whatever begins as Ogg.
  if (*found != *expected) {
    return fail(
        fmt::format("the provider returned {} audio, not the requested {}; nothing was saved",
                    audio_container_name(*found), requested_format));
  }
  return ok();
}

Result<std::string> read_audio_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::string bytes;
  struct stat info {};
  // The size only saves reallocations. The loop reads to the end of the file, so a failed fstat or
  // a changing size does no harm to the result.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return fail(errno_text(code));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<fs::path> audio_output_path(const std::optional<std::string>& project_id,
                                   std::string_view digest, std::string_view extension) {
  std::optional<std::string> id = project_id;
  // A blank project id is treated like none.
  if (!id || is_blank(*id)) {
    // The default project once it stands is one lookup; ensuring it (tenant, company,
    // project, folders) is for the first file only.
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    auto standing = company::find_default_project_id(db, std::nullopt);
    // When no default project is found, the id stays empty and the call below has to provide the
    // default one.
    id = standing ? std::optional<std::string>(std::move(*standing)) : std::nullopt;
  }
  NUVRA_TRY_LET(company::ProjectWorkspaceEntry project,
                company::resolve_project_workspace_root(id ? std::optional<std::string_view>(*id)
                                                           : std::nullopt));
  const fs::path folder = project.workspace_root / "Artifacts" / "Audio";
  std::error_code ec;
  // This makes the Audio folder but not the two-character folder under it, which the writer
  // creates later.
  fs::create_directories(folder, ec);
  if (ec)
    return fail(fmt::format("create project audio artifacts directory failed: {}", ec.message()));
  // Dropping dots and slashes keeps the name a single path component. The same filter turns the
  // extension ".wav" into "wav".
  std::string name = keep_name_chars(digest);
  if (name.empty()) name = "invalid-digest";
  // The first two characters pick the subfolder, so "ab12" goes to "ab"; a one-character name goes
  // to "__".
  const std::string shard = name.size() < 2 ? "__" : name.substr(0, 2);
  const std::string ext = keep_name_chars(extension);
  return folder / shard / (ext.empty() ? name : name + "." + ext);
}

Result<fs::path> persist_audio_output(std::string_view bytes,
                                      const std::optional<std::string>& project_id,
                                      std::string_view extension) {
  NUVRA_TRY(validate_audio_container(bytes, extension));
  const std::string digest = sha256_hex_of_bytes(bytes);
  NUVRA_TRY_LET(fs::path target, audio_output_path(project_id, digest, extension));
  // Identical content is never written twice; a damaged file under the name is replaced.
  if (Result<std::string> existing = read_audio_file(target);
      existing && sha256_hex_of_bytes(*existing) == digest) {
    // A target that is missing, unreadable or of another digest falls through to the write below.
    return target;
  }
  const fs::path folder = target.parent_path();
  if (folder.empty()) return fail("音频目标目录无效");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("创建音频输出目录失败: {}", ec.message()));
  // The staging file lies in the target's own folder because a rename cannot cross file systems,
  // and the fresh UUID keeps parallel writers of the same content apart.
  const fs::path staging = folder / ("." + new_uuid_v4() + ".tmp");
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("创建音频 staging 文件失败: {}", errno_text(errno)));
  // Its own error is dropped so that the caller sees the failure that led here.
  const auto discard = [&] {
    std::error_code ignored;
    fs::remove(staging, ignored);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      discard();
      return fail(fmt::format("写入音频 staging 文件失败: {}", errno_text(code)));
    }
    // A write may take fewer bytes than offered, so the loop goes on from where it stopped.
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the digest name is not given to content the disk has
  // not yet accepted.
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    discard();
    return fail(fmt::format("同步音频 staging 文件失败: {}", errno_text(code)));
  }
  ::close(fd);
  // The rename replaces a damaged file in one step, so a reader sees the old or the new one.
  fs::rename(staging, target, ec);
  if (ec) {
    discard();
    return fail(fmt::format("提交音频输出失败: {}", ec.message()));
  }
  return target;
}

}  // namespace nuvra::domain::connectors::adapters::audio
