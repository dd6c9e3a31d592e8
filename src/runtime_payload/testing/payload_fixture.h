// Test support: small runtime payloads built on the spot (tar.gz or zip archives of fake
// runtimes whose node.exe is a shell script) with their index, for in-process and process tests.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra::runtime_payload::testing {

using nuvra::testing::read_file;

// A process that lives while the test runs, to hold a lock "alive".
struct LiveProcess {
  pid_t pid = -1;
  LiveProcess() {
    pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~LiveProcess() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
};

// The id of a process that has ended.
inline pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

struct FixtureEntry {
  enum class Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string content;  // file content, or the link target
  int mode = 0644;
  Kind kind = Kind::kFile;
};

inline FixtureEntry file(std::string name, std::string content, int mode = 0644) {
  return {std::move(name), std::move(content), mode, FixtureEntry::Kind::kFile};
}
inline FixtureEntry dir(std::string name, int mode = 0755) {
  return {std::move(name), {}, mode, FixtureEntry::Kind::kDir};
}
inline FixtureEntry symlink(std::string name, std::string target) {
  return {std::move(name), std::move(target), 0777, FixtureEntry::Kind::kSymlink};
}

// Writes the entries as they are (names unchecked, so escaping ones can be made).
inline void write_archive(const std::filesystem::path& path, const std::string& format,
                          const std::vector<FixtureEntry>& entries) {
  archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const FixtureEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case FixtureEntry::Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case FixtureEntry::Kind::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case FixtureEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case FixtureEntry::Kind::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_write_header(a, entry);
    if (e.kind == FixtureEntry::Kind::kFile && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A Node runtime whose node.exe prints `node_output` and exits with `node_exit`, with the
// OpenClaw package when `with_openclaw`.
inline std::vector<FixtureEntry> node_payload(bool with_openclaw = true, int node_exit = 0,
                                              const std::string& node_output = "v24.16.0") {
  std::vector<FixtureEntry> entries = {
      dir("node-runtime"),
      file("node-runtime/node.exe",
           "#!/bin/sh\necho " + node_output + "\nexit " + std::to_string(node_exit) + "\n", 0755),
  };
  if (with_openclaw) {
    entries.push_back(file("runtime/node_modules/openclaw/package.json",
                           "{\"name\":\"openclaw\",\"version\":\"2026.1.0\"}"));
    entries.push_back(file("runtime/node_modules/openclaw/openclaw.mjs", "// entry\n"));
  }
  return entries;
}

// The bytes of a static x86-64 program built from the C `source` with gcc in `dir`; empty when
// it cannot be built.
inline std::string static_program_bytes(const std::filesystem::path& dir,
                                        const std::string& source) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path c = dir / "runner.c";
  const std::filesystem::path out = dir / "runner";
  std::ofstream(c) << source;
  const std::string command = "gcc -static -o '" + out.string() + "' '" + c.string() + "' 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return read_file(out);
}

// A whisper runner bundle for this machine in audio_runtime/bin/whisper-cpp: the runner
// "whisper-cli" with `runner` as its bytes, and the ready sentinel that pins it.
inline std::vector<FixtureEntry> whisper_runner_payload(const std::string& runner) {
  const std::string folder = "audio_runtime/bin/whisper-cpp/";
  return {
      dir("audio_runtime"),
      file(folder + "whisper-cli", runner, 0755),
      file(folder + ".nuvra-whisper-cpp-runner-ready.json",
           R"({"kind":"nuvra-whisper-cpp-runner-ready","schemaVersion":1,"target":"linux-x64",)"
           R"("runner":"whisper-cli","source":{"revision":")" +
               std::string(40, 'b') + R"(","sha256":")" + std::string(64, 'a') +
               R"("},"files":[{"path":"whisper-cli","sha256":")" + sha256_hex_of_bytes(runner) +
               R"("}]})"),
  };
}

struct FixtureIndex {
  std::string payload_version = "2026.12.1";
  std::string target = "windows-x64";
  std::string format = "tar.gz";
  std::string archive_file;  // default: payload-<target>.<format>
  bool with_openclaw = true;
  std::string extra_asset_members;  // appended inside the asset object, e.g. ",\"coreTools\":{}"
};

// Writes <source>/manifest.json and the archive it names; returns the archive path.
inline std::filesystem::path write_payload_source(const std::filesystem::path& source,
                                                  const FixtureIndex& index,
                                                  const std::vector<FixtureEntry>& entries) {
  std::filesystem::create_directories(source);
  const std::string archive_file = index.archive_file.empty()
                                       ? "payload-" + index.target + "." + index.format
                                       : index.archive_file;
  const std::filesystem::path archive = source / archive_file;
  if (index.format == "tar.gz" || index.format == "zip") {
    write_archive(archive, index.format, entries);
  } else {
    std::ofstream(archive) << "an archive of another kind";
  }
  std::ofstream(source / "manifest.json")
      << "{\"kind\":\"nuvra-runtime-payload-index\",\"version\":1,\"payloadVersion\":\""
      << index.payload_version << "\",\"appVersion\":\"0.1.0\",\"builtAt\":\"2026-12-01\","
      << "\"targets\":{\"" << index.target << "\":{\"archiveFile\":\"" << archive_file
      << "\",\"archiveFormat\":\"" << index.format << "\",\"archiveSize\":1,"
      << "\"nodeVersion\":\"24.16.0\""
      << (index.with_openclaw ? ",\"openclawVersion\":\"2026.1.0\"" : "")
      << index.extra_asset_members << "}}}";
  return archive;
}

}  // namespace nuvra::runtime_payload::testing
