// Artifact inspection, digest checks and verified downloads.
#include "audio_runtime/models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "audio_runtime/folders.h"
#include "audio_runtime/http.h"
#include "audio_runtime/whisper_runner/whisper_runner.h"
#include "platform/process.h"
#include "utils/hash.h"

namespace nuvra::audio_runtime {

namespace fs = std::filesystem;

namespace {

using Kind = AudioRuntimeArtifactKind;

// Deployment values: the product's download server and the pinned model hub revisions.
constexpr std::string_view kDownloadServer = "https://download.nuvra.app";
constexpr std::string_view kKokoroZhRepository =
    "https://huggingface.co/nuvra/kokoro-82m-v1.1-zh/resolve/pinned";
constexpr std::string_view kWhisperRepository =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/pinned";

// The digest comes last so that it can be left out, although the struct holds it before the
// license. An entry without one is refused by download_artifact_file.
AudioArtifactFile file(std::string relpath, std::uint64_t size, std::string url,
                       std::string license, std::string sha256 = {}) {
  return AudioArtifactFile{std::move(relpath), size, std::move(url), std::move(sha256),
                           std::move(license)};
}

// For the SenseVoice and both Kokoro entries the artifact's size is the sum of its files, for
// example 239233841 + 315894 = 239549735, so a changed file size means changing both numbers.
// Entries with neither files nor an address cannot be fetched and have to be put in place by hand.
std::vector<AudioArtifactSpec> builtin_artifact_specs() {
  const std::string server(kDownloadServer);
  const std::string zh(kKokoroZhRepository);
  const std::string whisper(kWhisperRepository);
  auto zh_file = [&](std::string name, std::uint64_t size) {
    return file(name, size, zh + "/" + name, "Apache-2.0");
  };
  return {
      {"python-venv",
       Kind::kPythonVenv,
       "python",
       1258291200,
       "Bundled Python with FastAPI, kokoro_onnx and sherpa-onnx (no torch)",
       {},
       {},
       {}},
      {"sidecar",
       Kind::kSidecar,
       "sidecar",
       5242880,
       "FastAPI sidecar that exposes /transcribe + /synthesize + /voices",
       {},
       {},
       {}},
      {"sensevoice-small",
       Kind::kAsrModel,
       "models/sensevoice-small",
       239549735,
       "SenseVoice Small ONNX int8 多语种 ASR (Apache 2.0)",
       {},
       {},
       {file("model.int8.onnx", 239233841, server + "/model/sensevoice-small/model.int8.onnx",
             "Apache-2.0"),
        file("tokens.txt", 315894, server + "/model/sensevoice-small/tokens.txt", "Apache-2.0")}},
      {"cosyvoice2",
       Kind::kTtsModel,
       "models/cosyvoice2",
       2097152000,
       "CosyVoice 2 中文 TTS（不随包、不下载；只在手动放入模型和依赖后可用）",
       {},
       {},
       {}},
      {"kokoro-82m-v1",
       Kind::kTtsModel,
       "models/kokoro-82m-v1",
       120575669,
       "Kokoro 82M ONNX int8 轻量英文 TTS（Apache 2.0）",
       {},
       {},
       {file("kokoro-v1.0.int8.onnx", 92361271,
             server + "/model/kokoro-82m-v1/kokoro-v1.0.int8.onnx", "Apache-2.0"),
        file("voices-v1.0.bin", 28214398, server + "/model/kokoro-82m-v1/voices-v1.0.bin",
             "Apache-2.0")}},
      {"kokoro-82m-v1.1-zh",
       Kind::kTtsModel,
       "models/kokoro-82m-v1.1-zh",
       176285027,
       "Kokoro 82M v1.1-zh ONNX int8 本地中文 TTS，100 个中文声音，可读中英混合（Apache 2.0）",
       {},
       {},
       {zh_file("model.int8.onnx", 114203914), zh_file("voices.bin", 53790720),
        zh_file("lexicon-us-en.txt", 5956885), zh_file("lexicon-zh.txt", 2120131),
        zh_file("tokens.txt", 1111), zh_file("date-zh.fst", 59154), zh_file("number-zh.fst", 64482),
        zh_file("phone-zh.fst", 88630)}},
      {"whisper-cpp-runner",
       Kind::kNativeRunner,
       "bin/whisper-cpp",
       18874368,
       "whisper.cpp native runner for local long-form ASR and subtitle export",
       {},
       {},
       {file("whisper-cli", 18874368, server + "/model/whisper.cpp/macos-aarch64/whisper-cli",
             "MIT", std::string(64, '0'))}},
      {"whisper-base",
       Kind::kAsrModel,
       "models/whisper/base",
       147964211,
       "Whisper base ggml model for local subtitle transcription",
       {},
       {},
       {file("ggml-base.bin", 147951465, whisper + "/ggml-base.bin", "MIT")}},
      {"whisper-small",
       Kind::kAsrModel,
       "models/whisper/small",
       487601967,
       "Whisper small ggml model for higher-quality local transcription",
       {},
       {},
       {file("ggml-small.bin", 487601967, whisper + "/ggml-small.bin", "MIT")}},
  };
}

class BuiltinTable : public AudioArtifactTableProvider {
 public:
  const std::vector<AudioArtifactSpec>& artifacts() const override {
    // Built on the first call and kept until the process ends, so references into the list stay
    // valid between calls.
    static const std::vector<AudioArtifactSpec> specs = builtin_artifact_specs();
    return specs;
  }
};

constexpr std::string_view kRunnerMissing =
    "missing managed Whisper bundle; install a pinned bundle with the existing runner sentinel";

// Looks at the path itself and not at what a link points to, so a symbolic link to a good file is
// not accepted as the file.
bool regular_no_follow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True for anything at the path, even a link whose target is gone. Such a link has to be noticed
// before a download is moved to its name.
bool exists_no_follow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks has no first character to keep and becomes empty, which is how a
  // blank digest is recognised as missing.
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// The three roots can be three different folders, so one artifact's location says nothing about
// another's. With NUVRA_AUDIO_RUNTIME_DIR set they are all the same folder.
fs::path base_dir(Kind kind) {
  switch (kind) {
    case Kind::kPythonVenv:
    case Kind::kSidecar:
      return audio_sidecar_install_dir();
    case Kind::kNativeRunner:
      return audio_whisper_runner_root();
    default:
      return audio_runtime_data_dir();
  }
}

// Downloading inspections of one process never share a ".download" file.
std::mutex& download_lock() {
  static std::mutex lock;
  return lock;
}

// Fetches what is missing file by file and stops at the first failure. Files already placed stay,
// and the next run skips them by their digest, so an interrupted set continues where it ended. The
// native runner is refused before anything is created, because it is only accepted as a complete
// bundle.
Status download_artifact(const AudioArtifactSpec& spec, const fs::path& dir) {
  if (spec.kind == Kind::kNativeRunner) return fail(std::string(kRunnerMissing));
  if (!spec.files.empty()) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return fail("创建模型目录失败 ({}): {}", dir.string(), error.message());
    for (const auto& file : spec.files) {
      const fs::path destination = dir / file.relpath;
      if (regular_no_follow(destination)) {
        // A file that cannot be read ends the download with that error; only one that was read and
        // differs is fetched again.
        NUVRA_TRY_LET(const bool matches, file_sha256_matches(destination, spec.kind, file.sha256));
        if (matches) continue;
      }
      NUVRA_TRY(download_artifact_file(file.url, destination, file.sha256));
    }
    return ok();
  }
  // Without a file list the artifact's own path is the destination, so the download becomes that
  // path and not a file inside it.
  if (spec.url) return download_artifact_file(*spec.url, dir, spec.sha256.value_or(""));
  return fail(std::string("manifest 暂未提供下载 URL"));
}

}  // namespace

const AudioArtifactTableProvider& builtin_audio_artifact_catalog() {
  static const BuiltinTable table;
  return table;
}

// Blanks around the zeros are ignored. An empty text is not a placeholder here, so a caller that
// must refuse both has to test for both.
bool is_placeholder_sha256(std::string_view text) { return trimmed(text) == std::string(64, '0'); }

const std::vector<std::string>& artifact_sentinel_candidates(std::string_view id, Kind kind) {
  // The map is never freed, so the references handed out stay valid even while static objects are
  // being destroyed. The transparent comparison lets the lookup use a string_view without building
  // a string.
  static const auto* table = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {"python-venv",
       {platform::host_executable_name("python"), platform::virtual_env_python().string()}},
      {"sidecar", {"app.py"}},
      {"sensevoice-small",
       {"model.int8.onnx", "model.pt", "model.onnx", "config.yaml", "configuration.json",
        "tokens.txt"}},
      {"kokoro-82m-v1",
       {"kokoro-v1.0.int8.onnx", "kokoro-v1.0.onnx", "model.onnx", "voices-v1.0.bin",
        "voices.bin"}},
      {"kokoro-82m-v1.1-zh", {"model.int8.onnx", "voices.bin", "tokens.txt"}},
      {"cosyvoice2",
       {"cosyvoice2.yaml", "config.yaml", "flow.pt", "llm.pt", "hift.pt", "spk2info.pt"}},
      {"whisper-base", {"ggml-base.bin"}},
      {"whisper-small", {"ggml-small.bin"}},
  };
  static const std::vector<std::string> kNone;
  static const std::vector<std::string> kModelReady = {".nuvra-model-ready"};
  if (auto it = table->find(id); it != table->end()) return it->second;
  // The id is looked up first, and the kind matters only for ids the table does not know. An
  // unknown model needs the marker file, while other unknown kinds get an empty list, which
  // require_artifact_sentinel cannot satisfy.
  if (kind == Kind::kAsrModel || kind == Kind::kTtsModel) return kModelReady;
  return kNone;
}

// One regular file among the candidates is enough, and their order only shapes the message. The
// paths looked for are collected along the way, so the error can name each of them.
Status require_artifact_sentinel(const fs::path& dir, const std::vector<std::string>& candidates,
                                 std::string_view id) {
  std::string listed;
  for (const auto& candidate : candidates) {
    if (regular_no_follow(dir / candidate)) return ok();
    if (!listed.empty()) listed += " | ";
    listed += (dir / candidate).string();
  }
  return fail("missing required sentinel for {} — expected one of: {}", id, listed);
}

Result<bool> file_sha256_matches(const fs::path& path, Kind kind, std::string_view expected) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return fail("读取 artifact metadata 失败 ({}): {}", path.string(), std::strerror(errno));
  }
  // A folder has no digest of its own, so it is taken as matching without being read, except for
  // the runner, where a folder in this place is a mismatch.
  if (S_ISDIR(st.st_mode)) return kind != Kind::kNativeRunner;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("打开 artifact 失败 ({}): {}", path.string(), std::strerror(errno));
  Result<std::string> digest = sha256_hex_of_fd(fd);
  ::close(fd);
  if (!digest) return fail("读取 artifact 失败: {}", digest.error().text());
  return *digest == lower(expected);
}

// There are three outcomes: true, false for a file that is absent or differs, and an error when a
// file could not be read. The runner is judged by its own verification instead of the file list,
// and gives true or an error but not false. An empty list is satisfied.
Result<bool> artifact_files_satisfied(const AudioArtifactSpec& spec, const fs::path& dir) {
  if (spec.kind == Kind::kNativeRunner) {
    NUVRA_TRY(whisper_runner::verify_whisper_runner_dir(dir));
    return true;
  }
  for (const auto& file : spec.files) {
    const fs::path destination = dir / file.relpath;
    if (!regular_no_follow(destination)) return false;
    // With a placeholder there is nothing to compare, so being present is enough here, while
    // download_artifact_file refuses to fetch against one.
    if (is_placeholder_sha256(file.sha256)) continue;
    NUVRA_TRY_LET(const bool matches, file_sha256_matches(destination, spec.kind, file.sha256));
    if (!matches) return false;
  }
  return true;
}

// The body is written to a temporary file and hashed as it arrives, and takes the final name only
// after the digest matched. Until then a file already at the destination is left untouched, so a
// failed download does not cost the user a working one.
Status download_artifact_file(const std::string& url, const fs::path& destination,
                              std::string_view expected) {
  // A file is only ever placed against a pinned digest: a placeholder or a missing one refuses.
  if (is_placeholder_sha256(expected) || trimmed(expected).empty()) {
    return fail(
        "release gate missing sha256 for {} — update the Nuvra model manifest before download",
        destination.string());
  }
  const fs::path parent = destination.parent_path();
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return fail("创建下载目录失败 ({}): {}", parent.string(), error.message());
  // "model.onnx" is written as "model.onnx.download" in the same folder, which keeps the final
  // rename within one file system. The name is fixed, so two downloads of the same file must not
  // run at once.
  const fs::path temporary = parent / (destination.filename().string() + ".download");
  std::ofstream out;
  Sha256Hasher hasher;
  bool write_failed = false;
  std::optional<std::string> open_failure;
  const std::function<bool(std::string_view)> sink = [&](std::string_view piece) {
    // The file is opened with the first piece and not before, so a refused status, which delivers
    // no body, creates no file.
    if (!out.is_open()) {
      out.open(temporary, std::ios::binary | std::ios::trunc);
      if (!out) {
        open_failure = std::strerror(errno);
        return false;
      }
    }
    // Hashing the pieces on their way to the disk saves reading a large model a second time.
    hasher.update(piece);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) write_failed = true;
    return !write_failed;
  };
  // No total time-out is set, since a large model may take long on a slow line. Only the
  // connection and a silent body are limited, to 30 seconds each.
  HttpOptions options{.connect_timeout = std::chrono::seconds(30),
                      .stall_timeout = std::chrono::seconds(30),
                      .user_agent = "Nuvra/2.9.30"};
  auto discard = [&] {
    out.close();
    // The error of the removal is dropped on purpose, so that the caller reports the failure that
    // led here.
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  auto status = http_stream(url, options, sink);
  // The sink's own failures are looked at before the status. A sink that returns false also makes
  // http_stream fail, with a text that only says the receiver stopped, and that would hide the
  // real cause.
  if (open_failure) {
    return fail("创建临时文件失败 ({}): {}", temporary.string(), *open_failure);
  }
  if (write_failed) {
    discard();
    return fail("写入下载文件失败: {}", std::strerror(errno));
  }
  if (!status) {
    // A broken transfer leaves nothing behind that could pass for the file.
    discard();
    return fail("下载请求失败: {}", status.error().text());
  }
  // A refused status is a value and not an error of http_stream, so it needs its own check.
  if (*status >= 400) {
    discard();
    return fail("下载响应错误: HTTP status {}", status_with_reason(*status));
  }
  // A reply with an empty body never calls the sink. The empty file is created here, so that it
  // passes through the same digest check as any other.
  if (!out.is_open()) out.open(temporary, std::ios::binary | std::ios::trunc);
  out.close();
  // Closing writes out what is still buffered, so a full disk may show only now; the check has to
  // come after the close.
  if (!out) {
    discard();
    return fail("写入下载文件失败: {}", std::strerror(errno));
  }
  const std::string digest = hasher.hex_final();
  // The pinned digest may be written in capitals or with blanks around it.
  if (digest != lower(trimmed(expected))) {
    discard();
    return fail("sha256 mismatch for {}: expected {}, got {}", destination.string(), expected,
                digest);
  }
  // A rename cannot put a file in the place of a folder, so whatever holds the name is removed
  // first. For a symbolic link that removes the link and not its target.
  if (exists_no_follow(destination)) {
    fs::remove_all(destination, error);
    if (error) {
      return fail("替换旧下载文件失败 ({}): {}", destination.string(), error.message());
    }
  }
  fs::rename(temporary, destination, error);
  if (error) {
    return fail("移动下载文件失败 ({} -> {}): {}", temporary.string(), destination.string(),
                error.message());
  }
  return ok();
}

// Takes each selected artifact through an optional download, a check of its content and the count
// of satisfied ones. A failed download or check becomes part of that artifact's entry, and the
// others are still inspected. Only a data folder that cannot be created fails the whole call.
Result<AudioRuntimeArtifactReport> inspect_audio_artifacts(
    const AudioArtifactTableProvider& table, const AudioRuntimePrepareOptions& options) {
  const fs::path data_dir = audio_runtime_data_dir();
  // Declared outside the branch so that a downloading call holds the lock until it returns. A
  // plain inspection takes no lock and does not wait for a running download.
  std::unique_lock<std::mutex> serialised;
  if (options.allow_download) {
    serialised = std::unique_lock<std::mutex>(download_lock());
    std::error_code error;
    fs::create_directories(data_dir, error);
    if (error)
      return fail("创建 audio_runtime 根目录失败 ({}): {}", data_dir.string(), error.message());
  }
  AudioRuntimeArtifactReport report;
  report.runtime_dir = data_dir.string();
  for (const AudioArtifactSpec& spec : table.artifacts()) {
    // An empty selection means every artifact. An id that is not in the table matches nothing and
    // leaves no entry in the report.
    if (!options.only.empty() &&
        std::find(options.only.begin(), options.only.end(), spec.id) == options.only.end()) {
      continue;
    }
    const fs::path dir = base_dir(spec.kind) / spec.target;
    AudioRuntimeArtifact entry{.id = spec.id, .kind = spec.kind, .target_relpath = spec.target};
    entry.present = exists_no_follow(dir);
    if (options.allow_download) {
      bool needed = true;
      if (!spec.files.empty()) {
        auto satisfied = artifact_files_satisfied(spec, dir);
        // A file that could not be checked is treated like a missing one, so the download gets its
        // chance to replace it.
        needed = !(satisfied && *satisfied);
      } else if (entry.present) {
        needed = false;
      }
      if (needed) {
        Status downloaded = download_artifact(spec, dir);
        entry.message = downloaded ? "downloaded"
                                   : fmt::format("download failed: {}", downloaded.error().text());
        // Looked up again because the download may have created the folder. That holds for a
        // failed one too: the folder is made before the first file is fetched.
        entry.present = exists_no_follow(dir);
      }
    }
    // "hashed" says that a digest verdict was reached, "counted" that the artifact is satisfied.
    // They are separate because an artifact without a verdict can still count by being ready,
    // while one with a bad verdict must not.
    bool hashed = false;
    bool counted = false;
    if (entry.present) {
      if (spec.kind == Kind::kNativeRunner) {
        Status verified = whisper_runner::verify_whisper_runner_dir(dir);
        entry.ready = verified.has_value();
        entry.sha256_match = entry.ready;
        entry.message =
            entry.ready ? std::string(
                              "managed runner artifact closure and signatures verified; live probe "
                              "not performed")
                        : fmt::format("{}: {}", kRunnerMissing, verified.error().text());
      } else if (Status sentinel = require_artifact_sentinel(
                     dir, artifact_sentinel_candidates(spec.id, spec.kind), spec.id);
                 !sentinel) {
        entry.ready = false;
        entry.message = sentinel.error().text();
      } else {
        entry.ready = true;
        std::optional<Result<bool>> verdict;
        if (!spec.files.empty()) {
          const bool any = std::any_of(spec.files.begin(), spec.files.end(), [&](const auto& f) {
            return regular_no_follow(dir / f.relpath);
          });
          // The listed files are checked only if at least one of them is there. A SenseVoice
          // folder that holds just a "model.pt" placed by hand passes the sentinel, gets no
          // verdict and is reported as "present", instead of failing for files it does not use.
          if (any) verdict = artifact_files_satisfied(spec, dir);
        } else if (spec.sha256) {
          verdict = file_sha256_matches(dir, spec.kind, *spec.sha256);
        }
        if (verdict) {
          hashed = true;
          // The outer test asks whether the check could run, the inner value whether the digests
          // matched. In both bad cases the entry stays ready, and only sha256_match and the
          // message show the problem.
          if (!*verdict) {
            entry.sha256_match = false;
            entry.message = fmt::format("sha256 verify failed: {}", verdict->error().text());
          } else if (**verdict) {
            entry.sha256_match = true;
            // After a download in the same call the message reads "downloaded + sha256 ok";
            // without one it is just "ready".
            entry.message = entry.message.empty() ? "ready" : entry.message + " + sha256 ok";
            counted = true;
          } else {
            entry.sha256_match = false;
            entry.message = "sha256 mismatch — please re-download";
          }
        }
      }
    }
    // Reached without a text only when no step above had anything to say, so these defaults never
    // replace a more exact message.
    if (entry.message.empty()) {
      if (entry.present && entry.ready) {
        entry.message = "present";
      } else if (entry.present) {
        entry.message = "present but missing required payload";
      } else {
        entry.message =
            options.allow_download
                ? "manifest 暂未提供下载 URL — 请按 sidecar README 手动安装"
                : "missing — run prepare with allowDownload=true once manifest URL is set";
      }
    }
    // Artifacts without a digest verdict count by being ready. The runner comes in here as well,
    // since its verification does not set "hashed".
    if (!hashed && entry.present && entry.ready) counted = true;
    report.satisfied_artifacts += counted ? 1 : 0;
    report.artifacts.push_back(std::move(entry));
  }
  report.total_artifacts = static_cast<std::uint32_t>(report.artifacts.size());
  // A report without entries is not satisfied; otherwise a selection that matched nothing would
  // look like a complete installation.
  report.all_satisfied =
      report.total_artifacts != 0 && report.total_artifacts == report.satisfied_artifacts;
  return report;
}

}  // namespace nuvra::audio_runtime
