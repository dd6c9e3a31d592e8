// Test support for dictation: a fixture whisper-cli (a static binary, so the runner
// verification accepts it, that hands its arguments to a shell script) installed into a
// private audio runtime folder, and the artifact table that pins the fixture model.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_runtime/models.h"
#include "audio_runtime/whisper_runner/whisper_runner.h"
#include "domain/dictation/transcription.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::dictation::fixture {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Runs dictation transcription against a scripted runner inside the test's own temp folder. SetUp
// points the runtime and TMPDIR variables there, install_runner and install_model fill that
// runtime, and mode writes two files beside the copied script. transcribe then feeds generated
// samples through with the pinned table, after which runs parses the argument log and
// work_dirs_left looks for leftovers. Install before calling transcribe, since it resolves the
// setup afresh on each call.
const fs::path kScript = fs::path(NUVRA_DICTATION_TESTDATA) / "fixture_whisper_cli.sh";

// The built-in table with the fixture model's digest pinned, so an installed fixture model
// counts as satisfied.
class PinnedTable : public audio_runtime::AudioArtifactTableProvider {
 public:
  // Copies the whole built-in catalog, then overwrites the digest of every file in the two whisper
  // entries; other artifacts keep their own digests.
  explicit PinnedTable(const std::string& sha)
      : specs_(audio_runtime::builtin_audio_artifact_catalog().artifacts()) {
    for (auto& spec : specs_) {
      for (auto& file : spec.files) {
        if (spec.id == "whisper-base" || spec.id == "whisper-small") file.sha256 = sha;
      }
    }
  }
  const std::vector<audio_runtime::AudioArtifactSpec>& artifacts() const override { return specs_; }

 private:
  std::vector<audio_runtime::AudioArtifactSpec> specs_;
};

// A repeating ramp of 64 steps: i = 0 gives -9600, i = 32 gives 0 and i = 63 gives 9300. The
// arithmetic is unsigned, so low steps wrap and the narrowing cast brings back the negative value.
inline std::vector<std::int16_t> speech(std::size_t n = 16000) {
  std::vector<std::int16_t> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<std::int16_t>((i % 64) * 300 - 9600);
  return samples;
}

class DictationFixture : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_AUDIO_RUNTIME_DIR", runtime().string());
    env_.set("TMPDIR", (temp_path() / "tmp").string());
    // work_dirs_left iterates this folder, and directory_iterator throws when its path does not
    // exist.
    fs::create_directories(temp_path() / "tmp");
    fs::create_directories(fixture());
  }
  fs::path runtime() const { return temp_path() / "audio"; }
  fs::path fixture() const { return temp_path() / "fixture"; }
  fs::path runner_dir() const { return runtime() / "bin" / "whisper-cpp"; }

  // A static wrapper that runs the script; the sentinel lists it with its digest.
  void install_runner() {
    // copy_file throws if the destination exists, so a test can call install_runner once.
    fs::copy_file(kScript, fixture() / "whisper.sh");
    const fs::path c = fixture() / "wrapper.c";
    // Two slots go to "sh" and the script path, and the loop stops at n = 63 to keep the last slot
    // for the null terminator, so at most 61 arguments are forwarded. 127 is returned only when
    // execv fails.
    write_file(c,
               "#include <unistd.h>\n#include <stdlib.h>\nint main(int argc, char** argv) {\n"
               "  char* args[64]; int n = 0; args[n++] = \"sh\"; args[n++] = \"" +
                   (fixture() / "whisper.sh").string() +
                   "\";\n  for (int i = 1; i < argc && n < 63; ++i) args[n++] = argv[i];\n"
                   "  args[n] = 0; execv(\"/bin/sh\", args); return 127; }\n");
    fs::create_directories(runner_dir());
    const fs::path bin = runner_dir() / "whisper-cli";
    const std::string command = "gcc -static -O1 -o '" + bin.string() + "' '" + c.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The digest has to be taken after the build, because it must match the binary just linked.
    const std::string sha = *sha256_hex_of_file(bin.string());
    write_file(runner_dir() / std::string(audio_runtime::whisper_runner::kRunnerSentinelName),
               R"({"kind":"nuvra-whisper-cpp-runner-ready","schemaVersion":1,"target":"linux-x64",)"
               R"("runner":"whisper-cli","source":{"revision":")" +
                   std::string(40, 'b') + R"(","sha256":")" + std::string(64, 'a') +
                   R"("},"files":[{"path":"whisper-cli","sha256":")" + sha + R"("}]})");
  }
  void install_model(const std::string& rel = "models/whisper/base/ggml-base.bin") {
    // table() hashes this same string; change both together or the installed model no longer
    // matches its pinned digest.
    write_file(runtime() / rel, "fixture ggml weights");
  }
  PinnedTable table() const { return PinnedTable(sha256_hex_of_bytes("fixture ggml weights")); }
  // Both files are written on each call, so leaving out the text replaces an earlier one with
  // nothing.
  void mode(const std::string& m, const std::string& text = "") {
    write_file(fixture() / "mode", m);
    write_file(fixture() / "text", text);
  }
  // The argument lists of the runs made so far.
  std::vector<std::vector<std::string>> runs() const {
    // Starts with one open list, and each end marker opens another. The lines "a", "b", "--end--"
    // give {a, b} and an empty list, which the final pop_back removes. That pop also drops a run
    // with no end marker, and a missing log yields no runs.
    std::vector<std::vector<std::string>> out(1);
    std::ifstream in(fixture() / "runs.log");
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }
  DictationResult transcribe(
      std::string_view language = "en-US", DictationStop stop = [] { return false; }) {
    auto setup = resolve_dictation_whisper();
    // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
    // returns a value.
    EXPECT_TRUE(setup) << setup.error();
    if (!setup) return std::unexpected(setup.error());
    const PinnedTable pinned = table();
    return transcribe_dictation_audio(*setup, speech(), language, dictation_prompt_terms(), stop,
                                      &pinned);
  }
  bool work_dirs_left() const {
    for (const auto& entry : fs::directory_iterator(temp_path() / "tmp")) {
      if (entry.path().filename().string().starts_with("nuvra-dictation-")) return true;
    }
    return false;
  }
};

}  // namespace nuvra::domain::dictation::fixture
