// The settings file's and the tool cache registry's records: defaults, the keys left out, the
// two enumerations and the errors a damaged file reads with.
#include <gtest/gtest.h>

#include "domain/sandbox/settings.h"
#include "domain/sandbox/tool_caches.h"
#include "testing/record_cases.h"

namespace nuvra::sandbox {
namespace {

// Each case pairs a JSON text with the error it reads with, empty when it reads well. Reading
// checks form, not ranges: 5 minutes passes here, though validate_sandbox_settings accepts only
// 10, 30 or 60. A record may also come as an array of its fields in order, which is why the last
// case complains about length.
TEST(SandboxSettingsForm, DefaultsEnumerationsAndErrors) {
  nuvra::testing::expect_record_cases<SandboxSettings>({
      {R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":5})", ""},
      {R"({"schemaVersion":1,"defaultNetwork":"allowlist","maxCommandMinutes":5,)"
       R"("userHosts":["a.example"],"keepToolCache":false,"desktopIdleMinutes":1,)"
       R"("desktopMaxHours":2,"desktopResolution":"720p","storageRoot":"/vm",)"
       R"("previousStorageRoots":["/old"]})",
       ""},
      {R"({"schemaVersion":1,"defaultNetwork":"open","maxCommandMinutes":5})",
       "unknown variant `open`, expected `allowlist` or `none`"},
      {R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":5,)"
       R"("desktopResolution":"4k"})",
       "unknown variant `4k`, expected `1080p` or `720p`"},
      {R"({"schemaVersion":1,"defaultNetwork":"none"})", "missing field `maxCommandMinutes`"},
      {R"({"schemaVersion":1,"maxCommandMinutes":5})", "missing field `defaultNetwork`"},
      {R"([1,"none"])", "invalid length 2, expected struct SandboxSettings with 11 elements"},
  });
  auto minimal = from_json_text<SandboxSettings>(
      R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":5})");
  ASSERT_TRUE(minimal);
  // Defaults are written out in full, while the storage folders that were never set leave no key
  // behind.
  EXPECT_EQ(to_json_text(*minimal),
            R"({"schemaVersion":1,"defaultNetwork":"none","maxCommandMinutes":5,"userHosts":[],)"
            R"("keepToolCache":true,"desktopIdleMinutes":30,"desktopMaxHours":8,)"
            R"("desktopResolution":"1080p"})");
}

// An unknown key is ignored, and the array form works here too: the outer array is the record and
// its single element is the list of roots. An empty list is fine, but a missing or null one is an
// error.
TEST(ToolCacheIndexForm, RootsAreRequired) {
  nuvra::testing::expect_record_cases<Index>({
      {R"({"roots":["/p/one"]})", ""},
      {R"({"roots":[],"other":1})", ""},
      {R"([["/a","/b"]])", ""},
      {"{}", "missing field `roots`"},
      {R"({"roots":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"roots":null})", "invalid type: null, expected a sequence"},
  });
  EXPECT_EQ(to_json_text(Index{{"/p/one"}}, json::Style::kPretty),
            "{\n  \"roots\": [\n    \"/p/one\"\n  ]\n}");
}

}  // namespace
}  // namespace nuvra::sandbox
