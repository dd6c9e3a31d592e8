// Verification of a pinned whisper-cli runner folder: the ready sentinel, every listed file's
// place and digest, binary format and loaded libraries, fingerprints before and after, a
// repeated inspection, and a bounded probe run. Failures are "runner-" codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "utils/error.h"

namespace nuvra::audio_runtime::whisper_runner {

inline constexpr std::string_view kRunnerSentinelName = ".nuvra-whisper-cpp-runner-ready.json";

// The runner target of this build: the static ELF row ("linux-x64"), since a PE runner
// cannot run here.
std::string_view host_runner_target();
// "whisper-cli.exe" for windows-x64, else "whisper-cli"; empty for an unknown target.
std::string_view runner_file_name(std::string_view target);

struct RunnerFileFingerprint {
  std::filesystem::path path;
  std::string sha256;
  std::uint64_t size = 0;
  std::int64_t last_write_ns = 0;  // 100 ns resolution
  friend bool operator==(const RunnerFileFingerprint&, const RunnerFileFingerprint&) = default;
};

struct WhisperRunnerInspection {
  std::filesystem::path root;
  std::vector<std::filesystem::path> files;
  std::vector<RunnerFileFingerprint> fingerprints;
};

// The binary parsers over an open file descriptor positioned anywhere; `size` from fstat.
struct MachOLinks {
  std::vector<std::string> libraries;
  std::vector<std::string> rpaths;
};
Result<std::vector<std::string>> parse_pe_imports(int fd, std::uint64_t size);
Result<MachOLinks> parse_macho_load_commands(int fd, std::uint64_t size,
                                             std::uint32_t expected_cpu);
Status check_static_elf(int fd, std::uint64_t size);

Result<WhisperRunnerInspection> inspect_whisper_runner(const std::filesystem::path& root,
                                                       std::string_view target);
Status reinspect_whisper_runner(const std::filesystem::path& root, std::string_view target,
                                const WhisperRunnerInspection& previous);
Result<WhisperRunnerInspection> verify_whisper_runner_files(const std::filesystem::path& root,
                                                            std::string_view target);
// The runner check of a folder for this build's target; empty or the runner code.
Status verify_whisper_runner_dir(const std::filesystem::path& root);

struct RunnerProbeOutput {
  std::string output;
  std::int32_t exit_code = 0;
};
Result<RunnerProbeOutput> probe_whisper_runner(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const std::filesystem::path& cwd,
                                               std::chrono::nanoseconds timeout);

}  // namespace nuvra::audio_runtime::whisper_runner
