// The runner folder inspection, its binary parsers and the probe run.
#include "audio_runtime/whisper_runner/whisper_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/process.h"
#include "utils/hash.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::audio_runtime::whisper_runner {

namespace fs = std::filesystem;

namespace {

// Error codes that the parsers share. Where more detail is known it follows the code after a
// colon, as in "runner-dependencies-unverified: expected PE", so a caller comparing codes has to
// match the prefix and not the whole string.
constexpr std::string_view kUnverified = "runner-dependencies-unverified";
constexpr std::string_view kMismatch = "runner-architecture-mismatch";
// Largest accepted sentinel in bytes. A document of exactly 1048576 bytes passes and one byte more
// is refused.
constexpr std::size_t kSentinelLimit = 1048576;
// Applies to each pipe alone and again to both outputs joined. Two streams of 600000 bytes each
// pass their own check and fail together.
constexpr std::size_t kProbeOutputLimit = 1048576;

// The sentinel document.
struct RunnerSource {
  std::string revision;
  std::string sha256;
};
NUVRA_RECORD(RunnerSource, "Source", field("revision", &T::revision), field("sha256", &T::sha256));
struct RunnerManifestFile {
  std::string path;
  std::string sha256;
};
NUVRA_RECORD(RunnerManifestFile, "ManifestFile", field("path", &T::path),
             field("sha256", &T::sha256));
// Parsed form of the sentinel. The zero default of schema_version cannot pass the inspection,
// which requires 1.
struct RunnerManifest {
  std::string kind;
  std::uint32_t schema_version = 0;
  std::string target;
  std::string runner;
  RunnerSource source;
  std::vector<RunnerManifestFile> files;
};
NUVRA_RECORD(RunnerManifest, "Manifest", field("kind", &T::kind),
             field("schemaVersion", &T::schema_version), field("target", &T::target),
             field("runner", &T::runner), field("source", &T::source), field("files", &T::files));

enum class Format { kPe, kElf, kMachO };
// Expectations for one target. The cpu value is passed on to the Mach-O parser, while the PE and
// ELF checks compare against constants of their own, so a new architecture for those formats needs
// a change in the parser as well.
struct TargetInfo {
  Format format;
  std::uint32_t cpu;
  std::string_view runner;
};

// Matches the exact target strings, and an unknown one gives nullopt. The runner names are bare
// file names, and since the manifest must list the runner under that name, the runner sits
// directly in the root folder. The path rules for @executable_path depend on this.
std::optional<TargetInfo> target_info(std::string_view target) {
  if (target == "windows-x64") return TargetInfo{Format::kPe, 0x8664, "whisper-cli.exe"};
  if (target == "linux-x64") return TargetInfo{Format::kElf, 62, "whisper-cli"};
  if (target == "macos-x86_64") return TargetInfo{Format::kMachO, 0x01000007, "whisper-cli"};
  if (target == "macos-aarch64") return TargetInfo{Format::kMachO, 0x0100000C, "whisper-cli"};
  return std::nullopt;
}

// Loops because read may return fewer bytes than asked for. An interrupted call is retried, while
// end of file before n bytes counts as failure, so a true result means the whole buffer is filled.
bool read_exact(int fd, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Assembles the value byte by byte, so neither host byte order nor pointer alignment matters: the
// bytes 64 86 become 0x8664. The caller must already have checked that sizeof(T) bytes are
// readable at p.
template <class T>
T le(const unsigned char* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

// Accepts lower-case hex of exactly the given length. A text made up of zeros is refused too, so a
// zero-filled placeholder does not count as a pin.
bool pinned_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  const bool hex = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  return hex && text.find_first_not_of('0') != std::string_view::npos;
}

// Demands a path that is already in normal form: relative, with no empty, "." or ".." segment.
// "lib/a" passes, while "lib//a", "lib/" and "./a" fail. The normal form lets manifest paths serve
// directly as lookup keys for normalize_bundle_path results and be compared with canonical paths
// as text.
bool manifest_path_valid(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // The explicit length 3 is needed because the set contains a NUL. Built from the plain literal,
  // the view would stop before it and NUL bytes would be let through.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // For the last segment slash is npos, so the count is far larger than the rest of the path,
    // and substr clamps it to the end.
    const std::string_view segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Keeps empty segments, so "a//b" gives "a", "", "b", and an empty path gives one empty segment.
// Callers rely on seeing these to skip or refuse them. The views point into the argument, which
// must outlive the result.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Looks at the entry itself without following it, so a dangling link is still reported as a link.
bool is_link(const fs::path& path, bool& exists, std::error_code& error) {
  const auto status = fs::symlink_status(path, error);
  exists = !error && fs::exists(status);
  return !error && fs::is_symlink(status);
}

// Compares whole components and not characters, so "/opt/run" does not contain "/opt/runner".
// Nothing is resolved here, which means both paths must already be canonical for the answer to
// hold.
bool within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Walks the path one component at a time and refuses a climb above root or any symlink on the way.
// For "a/../../b" the depth goes 1, 0 and then fails. A component that does not exist is accepted
// here, and callers that need the file find that out when they canonicalize.
Status check_path_within_root(const fs::path& root, std::string_view relative,
                              std::string_view code) {
  if (relative.empty()) return ok();
  if (relative.front() == '/' ||
      relative.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return fail(std::string(code));
  }
  fs::path walked = root;
  std::size_t depth = 0;
  for (std::string_view segment : segments(relative)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (depth == 0) return fail(std::string(code));
      // Dropping the last component as text matches the real parent directory because each
      // component added so far was checked not to be a link.
      walked = walked.parent_path();
      --depth;
      continue;
    }
    walked /= std::string(segment);
    ++depth;
    std::error_code error;
    bool exists = false;
    const bool link = is_link(walked, exists, error);
    if (error && error != std::errc::no_such_file_or_directory) return fail(std::string(code));
    if (link) return fail("{}: runner-file-symlink", code);
  }
  return ok();
}

// Resolves "." and ".." purely as text, so "bin/../lib/x" becomes "lib/x", the spelling used in
// the manifest. Climbing above the start gives nullopt, and a path that cancels out, like "a/..",
// gives "." for the root itself.
std::optional<std::string> normalize_bundle_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> kept;
  for (std::string_view segment : segments(path)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  if (kept.empty()) return std::string(".");
  std::string out;
  for (std::string_view segment : kept) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// Turns a Mach-O load string into a path relative to the root. "@loader_path/../lib/x" used by
// "bin/tool" becomes "bin/../lib/x", still not normalized. @executable_path maps straight to the
// root because the runner lives there. Other forms, including absolute paths and a bare "@rpath/",
// give nullopt, so @rpath has to be expanded beforehand.
std::optional<std::string> resolve_loader_relative_path(std::string_view load,
                                                        std::string_view referencing) {
  constexpr std::string_view kLoader = "@loader_path/";
  constexpr std::string_view kExecutable = "@executable_path/";
  if (load.starts_with(kLoader)) {
    const std::string_view rest = load.substr(kLoader.size());
    const std::size_t slash = referencing.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return std::string(rest);
    return std::string(referencing.substr(0, slash)) + "/" + std::string(rest);
  }
  if (load.starts_with(kExecutable)) return std::string(load.substr(kExecutable.size()));
  return std::nullopt;
}

// Returns the canonical path of a non-empty regular file under root. The root must be canonical
// itself, since containment is decided by comparing components. The code argument lets each caller
// report the failure in its own terms.
Result<fs::path> resolve_runner_file(const fs::path& root, std::string_view relative,
                                     std::string_view code) {
  NUVRA_TRY(check_path_within_root(root, relative, code));
  std::error_code error;
  const fs::path canonical = fs::canonical(root / std::string(relative), error);
  if (error) return fail(std::string(code));
  if (!within(root, canonical)) return fail("{}: runner-path-outside-root", code);
  const auto status = fs::symlink_status(canonical, error);
  if (error) return fail(std::string(code));
  // The size call sets error while the condition is being evaluated, so error has to be tested
  // after it, as the last operand.
  if (!fs::is_regular_file(status) || fs::file_size(canonical, error) == 0 || error) {
    return fail(std::string(code));
  }
  return canonical;
}

// Owns the descriptor and closes it on each return path. It must not be copied, because both
// copies would close the same number.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Rounds the modification time down to 100 ns steps, so a nanosecond part of 123456789 is stored
// as 123456700. Fingerprints compare equal only if they were built with the same rounding.
RunnerFileFingerprint fingerprint_of(const fs::path& path, const std::string& digest,
                                     const struct stat& st) {
  const std::int64_t ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + (st.st_mtim.tv_nsec / 100) * 100;
  return RunnerFileFingerprint{path, digest, static_cast<std::uint64_t>(st.st_size), ns};
}

// Stats the descriptor again after its content was read and compares size and time with the values
// taken before. Path and digest are the same on both sides, so a difference means the file changed
// in between. It must therefore run after the hashing and parsing it is meant to cover.
Result<RunnerFileFingerprint> fingerprint_open_file(int fd, const fs::path& path,
                                                    const std::string& digest,
                                                    const struct stat& opened) {
  RunnerFileFingerprint first = fingerprint_of(path, digest, opened);
  struct stat again;
  if (::fstat(fd, &again) != 0 || fingerprint_of(path, digest, again) != first) {
    return fail(std::string("runner-changed-during-inspection"));
  }
  return first;
}

Result<std::string> hash_fd(int fd) {
  auto digest = sha256_hex_of_fd(fd);
  if (!digest) return fail(std::string("runner-checksum-invalid"));
  return digest;
}

// What the first pass learned about one manifest file, kept so that the dependency checks can run
// once the whole manifest is known.
struct Remembered {
  fs::path canonical;
  std::vector<std::string> libraries;
  std::vector<std::string> rpaths;
};

// Accepts a fixed set of system DLL names, and otherwise needs a manifest entry in the folder of
// runner_path. The caller passes the runner's path even for imports of another DLL, so those are
// looked up beside the runner too. An import "GGML.DLL" is lowered to "ggml.dll" before matching.
Status check_pe_dependency(std::string name, std::string_view runner_path,
                           const std::vector<RunnerManifestFile>& files) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::set<std::string, std::less<>> kSystem = {
      "kernel32.dll", "ntdll.dll", "advapi32.dll", "user32.dll",
      "shell32.dll",  "ole32.dll", "ws2_32.dll"};
  if (kSystem.contains(name)) return ok();
  if (name.empty() || name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    return fail(std::string("runner-dependency-not-bundled"));
  }
  const std::size_t slash = runner_path.rfind('/');
  const std::string expected = slash == std::string_view::npos
                                   ? name
                                   : std::string(runner_path.substr(0, slash)) + "/" + name;
  for (const auto& file : files) {
    std::string lower = file.path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == expected) return ok();
  }
  return fail(std::string("runner-dependency-not-bundled"));
}

// Accepts a library under the two system prefixes or one that leads to a file already inspected.
// Other names go through three steps: expand @rpath, resolve against the referencing file,
// normalize. With rpath "@loader_path/lib" in "whisper-cli", "@rpath/libx.dylib" becomes
// "@loader_path/lib/libx.dylib" and then "lib/libx.dylib", which must be a key in remembered.
Status check_posix_library(const fs::path& root, const std::string& manifest_path,
                           const Remembered& file, const std::string& library,
                           const std::map<std::string, Remembered>& remembered) {
  constexpr std::string_view kNotBundled = "runner-dependency-not-bundled";
  for (std::string_view prefix : {"/usr/lib/", "/System/Library/Frameworks/"}) {
    if (library.starts_with(prefix)) {
      const auto parts = segments(std::string_view(library).substr(1));
      // A prefix match alone is not enough: "/usr/lib/../x" starts correctly but leaves the
      // folder. Such a path falls through and is then refused as not bundled, since it is
      // absolute.
      if (std::none_of(parts.begin(), parts.end(),
                       [](auto s) { return s.empty() || s == "." || s == ".."; })) {
        return ok();
      }
    }
  }
  std::string load = library;
  if (library.starts_with("@rpath/")) {
    if (file.rpaths.empty()) return fail(std::string(kNotBundled));
    // Taking the first rpath is unambiguous because check_rpath has already refused files with
    // more than one. The 7 is the length of "@rpath/".
    load = file.rpaths.front() + "/" + library.substr(7);
  }
  auto resolved = resolve_loader_relative_path(load, manifest_path);
  if (!resolved) return fail(std::string(kNotBundled));
  NUVRA_TRY(check_path_within_root(root, *resolved, kNotBundled));
  auto normalized = normalize_bundle_path(*resolved);
  if (!normalized) return fail(std::string(kNotBundled));
  auto it = remembered.find(*normalized);
  if (it == remembered.end()) return fail(std::string(kNotBundled));
  std::error_code error;
  const fs::path canonical = fs::canonical(root / *normalized, error);
  // Confirms that the path on disk still leads to the very file that was hashed and parsed, and
  // not merely to something with the same manifest name.
  if (error || !within(root, canonical) || canonical != it->second.canonical) {
    return fail(std::string("runner-dependency-missing-or-external"));
  }
  return ok();
}

// Allows at most one rpath, which must stay inside the root. With several, the loader's choice
// would depend on search order. This has to run before check_posix_library for the same file.
Status check_rpath(const fs::path& root, const std::string& manifest_path, const Remembered& file) {
  constexpr std::string_view kEscape = "runner-rpath-escape";
  if (file.rpaths.size() > 1) return fail(std::string("runner-rpath-ambiguous"));
  if (file.rpaths.empty()) return ok();
  auto resolved = resolve_loader_relative_path(file.rpaths.front(), manifest_path);
  if (!resolved) return fail(std::string(kEscape));
  NUVRA_TRY(check_path_within_root(root, *resolved, kEscape));
  auto normalized = normalize_bundle_path(*resolved);
  if (!normalized) return fail(std::string(kEscape));
  std::error_code error;
  const fs::path canonical = fs::canonical(root / *normalized, error);
  if (error) {
    // A folder that does not exist cannot lead outside the root, so it is not an escape.
    if (error == std::errc::no_such_file_or_directory) return ok();
    return fail(std::string(kEscape));
  }
  if (!within(root, canonical)) return fail(std::string(kEscape));
  return ok();
}

}  // namespace

std::string_view host_runner_target() { return "linux-x64"; }

// Returns an empty view for an unknown target. Otherwise the view refers to a string literal and
// stays valid for the life of the program.
std::string_view runner_file_name(std::string_view target) {
  auto info = target_info(target);
  return info ? info->runner : std::string_view();
}

// Reads the whole file into memory and returns the DLL names from the normal and delay-load import
// tables. Offsets in the file are untrusted, so each one passes through fits or map before it is
// used. A directory that is absent contributes no names, while one that is malformed fails the
// whole parse.
Result<std::vector<std::string>> parse_pe_imports(int fd, std::uint64_t size) {
  auto unverified = [] { return fail(std::string(kUnverified)); };
  if (size > 536870912 || ::lseek(fd, 0, SEEK_SET) != 0) return unverified();
  std::vector<unsigned char> data(size);
  if (size > 0 && !read_exact(fd, data.data(), size)) return unverified();
  const unsigned char* b = data.data();
  // Written as a subtraction so that a huge length cannot wrap around. With size 100, fits(98, 4)
  // compares 4 with 2 and fails.
  auto fits = [size](std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
  };
  if (size < 2 || b[0] != 'M' || b[1] != 'Z') return fail("{}: expected PE", kUnverified);
  if (!fits(0x3C, 4)) return unverified();
  const std::uint64_t pe = le<std::uint32_t>(b + 0x3C);
  if (!fits(pe, 4) || std::memcmp(b + pe, "PE\0\0", 4) != 0) {
    return fail("{}: expected PE", kUnverified);
  }
  if (!fits(pe, 24)) return unverified();
  if (le<std::uint16_t>(b + pe + 4) != 0x8664) return fail(std::string(kMismatch));
  const std::uint16_t sections = le<std::uint16_t>(b + pe + 6);
  const std::uint16_t optional_size = le<std::uint16_t>(b + pe + 20);
  const std::uint64_t opt = pe + 24;
  // The minimum of 112 bytes guarantees that the directory count read at offset 108 lies inside
  // the optional header.
  if (sections > 96 || optional_size < 112 || !fits(opt, optional_size)) return unverified();
  if (le<std::uint16_t>(b + opt) != 0x20B) return unverified();
  const std::uint32_t rva_count = le<std::uint32_t>(b + opt + 108);
  const std::uint64_t table = opt + optional_size;
  if (!fits(table, 40ull * sections)) return unverified();
  // Translates a virtual address to a file offset through the section table. A section with va
  // 0x1000, raw size 0x200 and raw offset 0x400 maps 0x1010 to 0x410. Only the raw size is
  // considered, since memory beyond it has no bytes in the file.
  auto map = [&](std::uint32_t rva) -> std::optional<std::uint64_t> {
    for (std::uint16_t i = 0; i < sections; ++i) {
      const unsigned char* s = b + table + 40ull * i;
      const std::uint32_t va = le<std::uint32_t>(s + 12);
      const std::uint32_t raw_size = le<std::uint32_t>(s + 16);
      const std::uint32_t raw = le<std::uint32_t>(s + 20);
      if (va <= rva && rva < static_cast<std::uint64_t>(va) + raw_size) {
        const std::uint64_t offset = static_cast<std::uint64_t>(raw) + (rva - va);
        if (offset < size) return offset;
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
  std::vector<std::string> names;
  // Each row holds the directory index, the size of one descriptor, the position of the name
  // address in it and the delay flag. Both tables can then share one loop.
  for (const auto& [index, stride, name_at, delay] :
       {std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bool>{1, 20, 12, false},
        {13, 32, 4, true}}) {
    // Directory entries take 8 bytes from offset 112, so entry 1 needs a header of at least 128
    // bytes and entry 13 one of 224. A shorter header or a smaller count means the table is
    // absent.
    if (index >= rva_count || optional_size < 120 + 8 * index) continue;
    const std::uint32_t rva = le<std::uint32_t>(b + opt + 112 + 8 * index);
    if (rva == 0) continue;
    auto offset = map(rva);
    if (!offset) return unverified();
    std::size_t named = 0;
    for (std::uint64_t at = *offset;; at += stride) {
      if (!fits(at, stride)) return unverified();
      // A descriptor of zero bytes ends the table. Without one the loop runs into the bounds check
      // above and the file is refused, so a truncated table cannot pass as a short list.
      if (std::all_of(b + at, b + at + stride, [](unsigned char c) { return c == 0; })) break;
      // The low bit marks the addresses of a delay descriptor as relative ones. With it clear, map
      // would interpret the name field wrongly.
      if (delay && (le<std::uint32_t>(b + at) & 1u) == 0) return unverified();
      auto name_offset = map(le<std::uint32_t>(b + at + name_at));
      if (!name_offset) return unverified();
      // The window of 256 bytes includes the terminator, so the longest accepted name has 255
      // characters. Reaching the limit without a NUL is a failure, and so is an empty name.
      const std::uint64_t limit = std::min<std::uint64_t>(size, *name_offset + 256);
      const unsigned char* end = std::find(b + *name_offset, b + limit, 0);
      if (end == b + limit || end == b + *name_offset) return unverified();
      std::string name(reinterpret_cast<const char*>(b + *name_offset),
                       reinterpret_cast<const char*>(end));
      if (std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) {
        return unverified();
      }
      // Bounds the work per table: 4095 names are accepted and the next one fails.
      if (++named >= 4096) return unverified();
      names.push_back(std::move(name));
    }
  }
  return names;
}

// Collects library names and rpaths from the load commands of a thin 64-bit little-endian Mach-O
// file. Only the header and the command area are read. The commands must fill that area exactly,
// so no bytes are left over that this walk did not account for.
Result<MachOLinks> parse_macho_load_commands(int fd, std::uint64_t size,
                                             std::uint32_t expected_cpu) {
  auto unverified = [] { return fail(std::string(kUnverified)); };
  unsigned char header[32];
  if (::lseek(fd, 0, SEEK_SET) != 0 || !read_exact(fd, header, sizeof header)) {
    return unverified();
  }
  if (le<std::uint32_t>(header) != 0xFEEDFACF) {
    return fail("{}: expected thin Mach-O 64", kUnverified);
  }
  if (le<std::uint32_t>(header + 4) != expected_cpu) return fail(std::string(kMismatch));
  const std::uint32_t ncmds = le<std::uint32_t>(header + 16);
  const std::uint32_t sizeofcmds = le<std::uint32_t>(header + 20);
  if (ncmds > 4096 || sizeofcmds > 16777216 || 32ull + sizeofcmds > size) return unverified();
  std::vector<unsigned char> cmds(sizeofcmds);
  if (sizeofcmds > 0 && !read_exact(fd, cmds.data(), sizeofcmds)) return unverified();
  MachOLinks links;
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    if (at + 8 > sizeofcmds) return unverified();
    const std::uint32_t cmd = le<std::uint32_t>(cmds.data() + at);
    const std::uint32_t cmdsize = le<std::uint32_t>(cmds.data() + at + 4);
    // The lower bound keeps the walk moving, since a size of zero would never advance it. The
    // upper bound keeps the command inside the buffer.
    if (cmdsize < 8 || cmdsize > sizeofcmds - at) return unverified();
    const bool library =
        cmd == 0xC || cmd == 0x20 || cmd == 0x80000018 || cmd == 0x8000001F || cmd == 0x80000023;
    const bool rpath = cmd == 0x8000001C;
    if (cmd == 0x27) return unverified();
    if (library || rpath) {
      // Size of the fixed fields before the string. An offset below it would make the name overlap
      // those fields.
      const std::uint32_t minimum = library ? 24 : 12;
      if (cmdsize < minimum) return unverified();
      const std::uint32_t offset = le<std::uint32_t>(cmds.data() + at + 8);
      if (offset < minimum || offset >= cmdsize) return unverified();
      const unsigned char* begin = cmds.data() + at + offset;
      const unsigned char* end = cmds.data() + at + cmdsize;
      // The string must end within its own command. With cmdsize 56 and offset 24, a NUL has to
      // appear in bytes 24 to 55, otherwise the name would run into the next command.
      const unsigned char* nul = std::find(begin, end, 0);
      if (nul == end) return unverified();
      std::string name(reinterpret_cast<const char*>(begin), reinterpret_cast<const char*>(nul));
      // A name the loader could read differently from us is not a name we can vouch for.
      if (!is_valid_utf8(name)) return unverified();
      (library ? links.libraries : links.rpaths).push_back(std::move(name));
    }
    at += cmdsize;
  }
  if (at != sizeofcmds) return unverified();
  return links;
}

// Accepts an ELF file that needs no loader: a dynamic or interpreter segment is refused, so there
// are no libraries to check later. It also requires consistent load segments and an entry point
// inside one of them.
Status check_static_elf(int fd, std::uint64_t size) {
  auto unverified = [] { return fail(std::string(kUnverified)); };
  unsigned char h[64];
  if (::lseek(fd, 0, SEEK_SET) != 0 || !read_exact(fd, h, sizeof h)) return unverified();
  if (std::memcmp(h,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      h[4] != 2 || h[5] != 1 || h[6] != 1) {
    return fail("{}: expected ELF64 little-endian", kUnverified);
  }
  if (le<std::uint16_t>(h + 18) != 62) return fail(std::string(kMismatch));
  const std::uint16_t type = le<std::uint16_t>(h + 16);
  const std::uint32_t version = le<std::uint32_t>(h + 20);
  const std::uint64_t entry = le<std::uint64_t>(h + 24);
  const std::uint64_t phoff = le<std::uint64_t>(h + 32);
  const std::uint16_t ehsize = le<std::uint16_t>(h + 52);
  const std::uint16_t phentsize = le<std::uint16_t>(h + 54);
  const std::uint16_t phnum = le<std::uint16_t>(h + 56);
  // The table length is compared by subtraction after phoff is known to be within size. With at
  // most 1170 entries of 56 bytes the table takes no more than 65520 bytes.
  if (type != 2 || version != 1 || ehsize != 64 || phentsize != 56 || phoff < 64 || entry == 0 ||
      phnum < 1 || phnum > 1170 || phoff > size || 56ull * phnum > size - phoff) {
    return unverified();
  }
  if (::lseek(fd, static_cast<off_t>(phoff), SEEK_SET) != static_cast<off_t>(phoff)) {
    return unverified();
  }
  bool entry_ok = false;
  for (std::uint16_t i = 0; i < phnum; ++i) {
    unsigned char p[56];
    // Entries are read one after the other from the position set above, so nothing in this loop
    // may move the descriptor.
    if (!read_exact(fd, p, sizeof p)) return unverified();
    const std::uint32_t kind = le<std::uint32_t>(p);
    if (kind == 2 || kind == 3) return fail("{}: expected static ELF", kUnverified);
    if (kind != 1) continue;
    const std::uint32_t flags = le<std::uint32_t>(p + 4);
    const std::uint64_t offset = le<std::uint64_t>(p + 8);
    const std::uint64_t vaddr = le<std::uint64_t>(p + 16);
    const std::uint64_t filesz = le<std::uint64_t>(p + 32);
    const std::uint64_t memsz = le<std::uint64_t>(p + 40);
    const std::uint64_t align = le<std::uint64_t>(p + 48);
    // Ensures that vaddr + memsz cannot overflow, which the entry test below relies on. File
    // offset and address must also agree within a 4096-byte page: offset 0x1234 fits vaddr
    // 0x401234, as both leave 0x234.
    if (memsz < filesz || offset > size || filesz > size - offset || vaddr > UINT64_MAX - memsz ||
        offset % 4096 != vaddr % 4096) {
      return unverified();
    }
    // Alignments 0 and 1 impose nothing. Larger ones must be a power of two, which the bit test
    // checks: 8 & 7 is 0, while 12 & 11 is 8.
    if (align > 1 && ((align & (align - 1)) != 0 || offset % align != vaddr % align)) {
      return unverified();
    }
    // Uses filesz and not memsz, because an entry in the zero-filled tail would point at memory
    // with no code from the file.
    if ((flags & 1u) != 0 && vaddr <= entry && entry < vaddr + filesz) entry_ok = true;
  }
  if (!entry_ok) return fail("{}: no file-backed executable entry point", kUnverified);
  return ok();
}

// Checks the root folder, then the sentinel, then each listed file, and last the links between
// files. Each file is opened once, and its hash, parse and fingerprint come from that one
// descriptor. The result lists files in manifest order, with the sentinel's fingerprint ahead of
// theirs.
Result<WhisperRunnerInspection> inspect_whisper_runner(const fs::path& root_in,
                                                       std::string_view target) {
  auto info = target_info(target);
  if (!info) return fail(std::string("runner-target-unsupported"));
  // Dropping "." and empty components also removes a trailing slash, which would otherwise make
  // filename() empty and defeat the nested-layout test below.
  fs::path rebuilt;
  for (const auto& component : root_in) {
    if (component == "..") return fail(std::string("runner-root-path-invalid"));
    if (component == "." || component.empty()) continue;
    rebuilt /= component;
  }
  const bool nested =
      rebuilt.filename() == "whisper-cpp" && rebuilt.parent_path().filename() == "bin";
  // In the nested layout the two parents are checked as well: for "/opt/app/bin/whisper-cpp" these
  // are whisper-cpp, bin and app. Otherwise just the folder itself is checked. This must happen
  // before canonical, which would resolve the links and hide them.
  fs::path level = rebuilt;
  for (int i = 0; i < (nested ? 3 : 1); ++i) {
    std::error_code error;
    const auto status = fs::symlink_status(level, error);
    if (error || !fs::exists(status)) return fail(std::string("runner-missing-or-empty"));
    if (fs::is_symlink(status)) return fail(std::string("runner-root-symlink"));
    if (!fs::is_directory(status)) return fail(std::string("runner-missing-or-empty"));
    level = level.parent_path();
  }
  std::error_code error;
  const fs::path root = fs::canonical(rebuilt, error);
  if (error) return fail(std::string("runner-missing-or-empty"));

  WhisperRunnerInspection inspection;
  inspection.root = root;
  constexpr std::string_view kSentinel = "runner-sentinel-invalid";
  NUVRA_TRY_LET(const fs::path sentinel, resolve_runner_file(root, kRunnerSentinelName, kSentinel));
  RunnerManifest manifest;
  {
    OpenFile file{::open(sentinel.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st;
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return fail(std::string(kSentinel));
    std::string bytes;
    std::vector<char> buffer(65536);
    // Stops once the limit is exceeded, so an oversized file costs at most one extra buffer of
    // reading.
    while (bytes.size() <= kSentinelLimit) {
      const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(std::string(kSentinel));
      if (got == 0) break;
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    if (bytes.size() > kSentinelLimit) return fail(std::string(kSentinel));
    // The digest is computed from the same bytes that are parsed below, so the fingerprint
    // describes exactly the document that was used.
    NUVRA_TRY_LET(auto fingerprint,
                  fingerprint_open_file(file.fd, sentinel, sha256_hex_of_bytes(bytes), st));
    inspection.fingerprints.push_back(std::move(fingerprint));
    auto parsed = from_json_text<RunnerManifest>(bytes);
    if (!parsed || parsed->kind != "nuvra-whisper-cpp-runner-ready" ||
        parsed->schema_version != 1 || parsed->target != target || parsed->runner != info->runner) {
      return fail(std::string(kSentinel));
    }
    manifest = std::move(*parsed);
  }
  if (!pinned_hex(manifest.source.sha256, 64) || !pinned_hex(manifest.source.revision, 40)) {
    return fail(std::string("runner-source-unpinned"));
  }
  if (manifest.files.empty() ||
      std::none_of(manifest.files.begin(), manifest.files.end(),
                   [&](const auto& f) { return f.path == manifest.runner; })) {
    return fail(std::string("runner-file-manifest-missing"));
  }
  // The paths are validated as a whole before any listed file is opened. Duplicates are refused
  // because remembered keeps one entry per path.
  std::set<std::string> seen;
  for (const auto& file : manifest.files) {
    if (!manifest_path_valid(file.path) || !seen.insert(file.path).second) {
      return fail(std::string("runner-file-path-invalid"));
    }
  }

  std::map<std::string, Remembered> remembered;
  for (const auto& file : manifest.files) {
    const std::string code = file.path == manifest.runner ? "runner-missing-or-empty"
                                                          : "runner-dependency-missing-or-external";
    NUVRA_TRY_LET(const fs::path canonical, resolve_runner_file(root, file.path, code));
    // Manifest paths are in normal form, so any difference here means that a link was resolved on
    // the way.
    if (canonical != root / file.path) return fail(std::string("runner-file-symlink"));
    // O_NOFOLLOW makes the open fail if the last component has become a link since the path was
    // resolved.
    OpenFile open{::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    struct stat st;
    if (open.fd < 0 || ::fstat(open.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
      return fail(code);
    }
    NUVRA_TRY_LET(const std::string digest, hash_fd(open.fd));
    if (!pinned_hex(file.sha256, 64) || file.sha256 != digest) {
      return fail(std::string("runner-checksum-invalid"));
    }
    if (::lseek(open.fd, 0, SEEK_SET) != 0) return fail(std::string(kUnverified));
    Remembered entry{canonical, {}, {}};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The format comes from the target and not from the file, so each listed file has to be a
    // binary of that format. A text file in the manifest would fail the inspection.
    switch (info->format) {
      case Format::kPe: {
        NUVRA_TRY_ASSIGN(entry.libraries, parse_pe_imports(open.fd, size));
        break;
      }
      case Format::kElf:
        NUVRA_TRY(check_static_elf(open.fd, size));
        break;
      case Format::kMachO: {
        NUVRA_TRY_LET(auto links, parse_macho_load_commands(open.fd, size, info->cpu));
        entry.libraries = std::move(links.libraries);
        entry.rpaths = std::move(links.rpaths);
        break;
      }
    }
    NUVRA_TRY_LET(auto fingerprint, fingerprint_open_file(open.fd, canonical, digest, st));
    inspection.fingerprints.push_back(std::move(fingerprint));
    inspection.files.push_back(canonical);
    remembered.emplace(file.path, std::move(entry));
  }
  // A second pass, because a file may depend on one that comes later in the manifest. All of them
  // have to be in remembered before a lookup can be trusted to fail.
  for (const auto& [path, file] : remembered) {
    if (info->format == Format::kMachO) NUVRA_TRY(check_rpath(root, path, file));
    for (const std::string& library : file.libraries) {
      if (info->format == Format::kPe) {
        NUVRA_TRY(check_pe_dependency(library, manifest.runner, manifest.files));
      } else {
        NUVRA_TRY(check_posix_library(root, path, file, library, remembered));
      }
    }
  }
  return inspection;
}

// Repeats the full inspection and compares it with an earlier result. The lists are compared in
// order, so even a reordered manifest counts as a change, besides altering the sentinel's own
// digest. A failed second run is reported as a change too, whatever its own error was.
Status reinspect_whisper_runner(const fs::path& root, std::string_view target,
                                const WhisperRunnerInspection& previous) {
  auto again = inspect_whisper_runner(root, target);
  if (!again || again->root != previous.root || again->files != previous.files ||
      again->fingerprints != previous.fingerprints) {
    return fail(std::string("runner-changed-during-inspection"));
  }
  return ok();
}

Result<WhisperRunnerInspection> verify_whisper_runner_files(const fs::path& root,
                                                            std::string_view target) {
  NUVRA_TRY_LET(auto inspection, inspect_whisper_runner(root, target));
  NUVRA_TRY(reinspect_whisper_runner(root, target, inspection));
  return inspection;
}

// Checks against the fixed host target, so the folder has to hold a linux-x64 runner.
Status verify_whisper_runner_dir(const fs::path& root) {
  NUVRA_TRY_LET([[maybe_unused]] auto inspection,
                verify_whisper_runner_files(root, host_runner_target()));
  return ok();
}

// Runs the program with a reduced environment and returns its exit code and output. One deadline
// covers both waiting for the exit and collecting the output. Once the child is spawned, each
// return goes through finish.
Result<RunnerProbeOutput> probe_whisper_runner(const fs::path& program,
                                               const std::vector<std::string>& args,
                                               const fs::path& cwd,
                                               std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  const char* system_root_env = std::getenv("SystemRoot");
  const std::string system_root = system_root_env ? system_root_env : "C:\\Windows";
  platform::SpawnRequest request;
  request.program = program.string();
  request.args = args;
  request.cwd = cwd;
  request.clear_env = true;
  request.env["SystemRoot"] = system_root;
  request.env["PATH"] = (fs::path(system_root) / "System32").string();
  request.capture_output = true;
  auto spawned = platform::spawn_process(request);
  if (!spawned) return fail(std::string("runner-probe-spawn-failed"));
  std::unique_ptr<platform::ChildProcess> child = std::move(*spawned);

  // Each pipe is drained on its own thread, which posts its bytes or its error once.
  struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Result<std::string>> messages;
  };
  // Shared ownership is required: the reader threads are detached and may still be running after a
  // timeout has returned from this function.
  auto channel = std::make_shared<Channel>();
  // Takes over the descriptor and closes it. It posts exactly one message, a value or an error,
  // which is why the collector below waits for two.
  auto reader = [channel](int fd) {
    std::string bytes;
    std::optional<std::string> problem;
    std::vector<char> buffer(65536);
    while (true) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        problem = "runner-probe-io-failed";
        break;
      }
      if (got == 0) break;
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
      if (bytes.size() > kProbeOutputLimit) {
        problem = "runner-probe-output-limit";
        break;
      }
    }
    ::close(fd);
    std::lock_guard lock(channel->mutex);
    channel->messages.push_back(problem ? Result<std::string>(fail(*problem))
                                        : Result<std::string>(std::move(bytes)));
    channel->ready.notify_all();
  };
  const int out = child->take_stdout();
  const int err = child->take_stderr();
  // Kills and reaps the child before handing back the verdict, also on success. The results of
  // both calls are ignored so that they cannot replace the verdict.
  auto finish = [&child](Result<RunnerProbeOutput> verdict) {
    (void)child->kill();
    (void)child->wait();
    return verdict;
  };
  // With only one pipe available no reader will take it over, so it is closed here.
  if (out < 0 || err < 0) {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    return finish(fail(std::string("runner-probe-io-failed")));
  }
  // Both pipes are drained while the child runs. Otherwise a child that fills a pipe would block
  // on writing and never exit.
  std::thread(reader, out).detach();
  std::thread(reader, err).detach();
  std::optional<platform::ExitStatus> exited;
  while (true) {
    auto polled = child->try_wait();
    if (!polled) return finish(fail(std::string("runner-probe-wait-failed")));
    if (*polled) {
      exited = **polled;
      break;
    }
    if (Clock::now() >= deadline) return finish(fail(std::string("runner-probe-timeout")));
    // Polling in 10 ms steps keeps the deadline effective. Reader errors are not looked at until
    // the child has exited, so a child that keeps running ends as a timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RunnerProbeOutput result;
  // Becomes -1 when the exit status carries no code.
  result.exit_code = exited->code.value_or(-1);
  for (int received = 0; received < 2; ++received) {
    std::unique_lock lock(channel->mutex);
    // A pipe can stay open after the exit if another process inherited it, so this wait needs the
    // deadline too. A message that is already queued is still taken after the deadline, because
    // the predicate decides.
    if (!channel->ready.wait_until(lock, deadline, [&] { return !channel->messages.empty(); })) {
      return finish(fail(std::string("runner-probe-timeout")));
    }
    Result<std::string> message = std::move(channel->messages.front());
    channel->messages.pop_front();
    lock.unlock();
    if (!message) return finish(fail(message.error()));
    // Appends in the order in which the readers finish, so standard error may come before standard
    // output. The two are never interleaved.
    result.output += *message;
    if (result.output.size() > kProbeOutputLimit) {
      return finish(fail(std::string("runner-probe-output-limit")));
    }
  }
  return finish(std::move(result));
}

}  // namespace nuvra::audio_runtime::whisper_runner
