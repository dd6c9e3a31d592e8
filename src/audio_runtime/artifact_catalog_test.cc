// The built-in artifact catalog as the artifact checks and dictation read it: its order, its
// sizes against the files they are made of, and the specs that are not downloaded file by file.
#include <numeric>

#include <gtest/gtest.h>

#include "audio_runtime/models.h"

namespace nuvra::audio_runtime {
namespace {

using Kind = AudioRuntimeArtifactKind;

struct Expected {
  std::string id;
  std::string path;
  Kind kind;
  std::uint64_t size;
  std::vector<std::string> files;
  std::string licence;
};

TEST(BuiltinAudioArtifactCatalog, TheNineSpecsInTheirOrderWithTheirFiles) {
  const std::vector<Expected> expected = {
      {"python-venv", "python", Kind::kPythonVenv, 1258291200, {}, ""},
      {"sidecar", "sidecar", Kind::kSidecar, 5242880, {}, ""},
      {"sensevoice-small",
       "models/sensevoice-small",
       Kind::kAsrModel,
       239549735,
       {"model.int8.onnx", "tokens.txt"},
       "Apache-2.0"},
      {"cosyvoice2", "models/cosyvoice2", Kind::kTtsModel, 2097152000, {}, ""},
      {"kokoro-82m-v1",
       "models/kokoro-82m-v1",
       Kind::kTtsModel,
       120575669,
       {"kokoro-v1.0.int8.onnx", "voices-v1.0.bin"},
       "Apache-2.0"},
      {"kokoro-82m-v1.1-zh",
       "models/kokoro-82m-v1.1-zh",
       Kind::kTtsModel,
       176285027,
       {"model.int8.onnx", "voices.bin", "lexicon-us-en.txt", "lexicon-zh.txt", "tokens.txt",
        "date-zh.fst", "number-zh.fst", "phone-zh.fst"},
       "Apache-2.0"},
      {"whisper-cpp-runner",
       "bin/whisper-cpp",
       Kind::kNativeRunner,
       18874368,
       {"whisper-cli"},
       "MIT"},
      {"whisper-base", "models/whisper/base", Kind::kAsrModel, 147964211, {"ggml-base.bin"}, "MIT"},
      {"whisper-small",
       "models/whisper/small",
       Kind::kAsrModel,
       487601967,
       {"ggml-small.bin"},
       "MIT"},
  };
  const std::vector<AudioArtifactSpec> specs = builtin_audio_artifact_catalog().artifacts();
  ASSERT_EQ(specs.size(), expected.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const AudioArtifactSpec& spec = specs[i];
    const Expected& want = expected[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(spec.id, want.id);
    EXPECT_EQ(spec.target, want.path);
    EXPECT_EQ(spec.kind, want.kind);
    EXPECT_EQ(spec.approximate_size, want.size);
    EXPECT_FALSE(spec.url);
    EXPECT_FALSE(spec.sha256);
    EXPECT_FALSE(spec.description.empty());
    std::vector<std::string> names;
    std::uint64_t total = 0;
    for (const AudioArtifactFile& file : spec.files) {
      names.push_back(file.relpath);
      ASSERT_TRUE(file.size);
      total += *file.size;
      EXPECT_EQ(file.license, want.licence);
      EXPECT_TRUE(file.url.starts_with("https://")) << file.url;
      EXPECT_TRUE(file.url.ends_with("/" + file.relpath)) << file.url;
    }
    EXPECT_EQ(names, want.files);
    // The base Whisper model is the one artifact whose size is not its files' sum.
    if (!spec.files.empty()) {
      EXPECT_EQ(total == want.size, want.id != "whisper-base") << total;
    }
  }
  EXPECT_EQ(specs[7].files[0].size, 147951465u);
}

// The list is constant data: every call hands out the same one, not a fresh copy.
TEST(BuiltinAudioArtifactCatalog, EveryCallAnswersTheSameList) {
  const auto& first = builtin_audio_artifact_catalog().artifacts();
  const auto& second = builtin_audio_artifact_catalog().artifacts();
  EXPECT_EQ(&first, &second);
  ASSERT_EQ(first.size(), 9u);
  // The two Whisper models come from one pinned repository revision.
  const std::string base = first[7].files[0].url;
  const std::string small = first[8].files[0].url;
  EXPECT_EQ(base.substr(0, base.rfind('/')), small.substr(0, small.rfind('/')));
}

}  // namespace
}  // namespace nuvra::audio_runtime
