// The update folder's records in their JSON forms: exact key order, presence rules, the size
// limits, and the candidate key that must stay stable across mirrors.
#include "domain/app_update/update_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

namespace nuvra::domain::app_update {
namespace {

ReleaseIdentity identity() {
  return {"2.9.31", "2.9.30", "windows-x86_64", "https://dl.example/nuvra-2.9.31.exe",
          "untrusted comment: sig\nRWQ"};
}

constexpr std::string_view kIdentityJson =
    R"({"version":"2.9.31","current_version":"2.9.30","target":"windows-x86_64",)"
    R"("url":"https://dl.example/nuvra-2.9.31.exe","signature":"untrusted comment: sig\nRWQ"})";

std::string digest_json(std::uint8_t first) {
  std::string out = "[" + std::to_string(first);
  for (int i = 1; i < 32; ++i) out += "," + std::to_string(i);
  return out + "]";
}

TEST(CandidateKey, LengthPrefixedDigestLeavesTheUrlOut) {
  // Computed independently: SHA-256 over each text as u64 little-endian length then bytes.
  const std::string expected = "88064b909284561ae9449b2805c26662efcd40eac5d6054c79b3d3cda281c547";
  EXPECT_EQ(candidate_key(identity()), expected);
  ReleaseIdentity mirror = identity();
  mirror.url = "https://cn.example/nuvra.exe";
  EXPECT_EQ(candidate_key(mirror), expected);
  // The length prefix keeps a shifted boundary from colliding.
  ReleaseIdentity shifted = identity();
  shifted.version = "2.9.312";
  shifted.current_version = ".9.30";
  EXPECT_NE(candidate_key(shifted), expected);
}

TEST(CandidateKey, StateKeyByInstallationKind) {
  AppSelfUpdateInfo found;
  found.update_available = true;
  found.latest_version = "v3.0.0";
  AppSelfUpdateInfo nothing;
  AppSelfUpdateInfo no_version;
  no_version.update_available = true;
  EXPECT_EQ(state_candidate_key(identity(), found), candidate_key(identity()));
  EXPECT_EQ(state_candidate_key(std::nullopt, found), "portable:v3.0.0");
  EXPECT_EQ(state_candidate_key(std::nullopt, no_version), "portable:");
  EXPECT_EQ(state_candidate_key(std::nullopt, nothing), std::nullopt);
  EXPECT_EQ(state_candidate_key(std::nullopt, std::nullopt), std::nullopt);
}

TEST(Checkpoint, WritesCompactInOrderAndReadsBack) {
  Checkpoint checkpoint;
  checkpoint.identity = identity();
  checkpoint.size = 4194304;
  for (std::uint8_t i = 0; i < 32; ++i) checkpoint.sha256[i] = i;
  checkpoint.sha256[0] = 255;
  auto text = checkpoint_text(checkpoint);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, R"({"schema_version":1,"identity":)" + std::string(kIdentityJson) +
                       R"(,"size":4194304,"sha256":)" + digest_json(255) +
                       R"(,"total":null,"etag":null})");
  checkpoint.total = 67108864;
  checkpoint.etag = "\"abc\"";
  auto back = read_checkpoint(*checkpoint_text(checkpoint));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, checkpoint);
}

TEST(Checkpoint, UnreadableForms) {
  const std::string id(kIdentityJson);
  const std::string good_digest = digest_json(0);
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"missing size",
       R"({"schema_version":1,"identity":)" + id + R"(,"sha256":)" + good_digest + "}"},
      {"negative size",
       R"({"schema_version":1,"identity":)" + id + R"(,"size":-1,"sha256":)" + good_digest + "}"},
      {"fractional size",
       R"({"schema_version":1,"identity":)" + id + R"(,"size":1.5,"sha256":)" + good_digest + "}"},
      {"digest too short",
       R"({"schema_version":1,"identity":)" + id + R"(,"size":1,"sha256":[1,2,3]})"},
      {"digest byte 256", R"({"schema_version":1,"identity":)" + id + R"(,"size":1,"sha256":)" +
                              digest_json(0).replace(1, 1, "256") + "}"},
      {"hex digest", R"({"schema_version":1,"identity":)" + id + R"(,"size":1,"sha256":"00ff"})"},
      {"duplicate key", R"({"schema_version":1,"size":1,"identity":)" + id +
                            R"(,"size":2,"sha256":)" + good_digest + "}"},
      {"identity without signature",
       R"({"schema_version":1,"identity":{"version":"1","current_version":"1","target":"t",)"
       R"("url":"u"},"size":1,"sha256":)" +
           good_digest + "}"},
      {"schema 2",
       R"({"schema_version":2,"identity":)" + id + R"(,"size":1,"sha256":)" + good_digest + "}"},
      {"over 16 KiB", R"({"schema_version":1,"identity":)" + id + R"(,"size":1,"sha256":)" +
                          good_digest + R"(,"pad":")" + std::string(16384, 'x') + "\"}"},
  };
  for (const Case& c : cases) EXPECT_FALSE(read_checkpoint(c.text)) << c.name;
  // Unknown keys and null optionals are fine.
  auto ok = read_checkpoint(R"({"schema_version":1,"extra":[1],"identity":)" + id +
                            R"(,"size":1,"sha256":)" + good_digest + R"(,"total":null})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->total, std::nullopt);
}

TEST(Checkpoint, WriterRefusesOverTheLimit) {
  Checkpoint checkpoint;
  checkpoint.identity = identity();
  checkpoint.identity.signature = std::string(16384, 's');
  auto text = checkpoint_text(checkpoint);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "Partial update metadata too large");
}

TEST(CacheHeader, SizeBoundsAndOrder) {
  Header header{identity(), 1, {}};
  auto text = cache_header_text(header);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            R"({"identity":)" + std::string(kIdentityJson) + R"(,"size":1,"sha256":[)" +
                std::string("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0") +
                "]}");
  struct Case {
    std::uint64_t size;
    bool readable;
  };
  for (const Case c :
       {Case{0, false}, Case{1, true}, Case{2147483648ULL, true}, Case{2147483649ULL, false}}) {
    header.size = c.size;
    EXPECT_EQ(static_cast<bool>(read_cache_header(*cache_header_text(header))), c.readable)
        << c.size;
  }
}

TEST(PortableManifest, RequiredAndOptionalKeys) {
  auto full = from_json_text<PortableReleaseManifest>(
      R"({"version":"v2.9.31","notes":"n","notes_localized":{"en":"x"},"pub_date":"2026-12-01",)"
      R"("file":"Nuvra-portable.zip","sha":"ignored"})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->version, "v2.9.31");
  ASSERT_TRUE(full->notes_localized);
  EXPECT_EQ(full->notes_localized->text, R"({"en":"x"})");
  auto bare = from_json_text<PortableReleaseManifest>(
      R"({"version":"2.9.31","notes":null,"file":"a.zip"})");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->notes, std::nullopt);
  EXPECT_EQ(bare->pub_date, std::nullopt);
  EXPECT_FALSE(from_json_text<PortableReleaseManifest>(R"({"version":"2.9.31"})"));
  EXPECT_FALSE(from_json_text<PortableReleaseManifest>(R"({"file":"a.zip"})"));
  EXPECT_FALSE(from_json_text<PortableReleaseManifest>(R"({"version":3,"file":"a.zip"})"));
}

TEST(ProgressEvent, StartedAndProgressForms) {
  EXPECT_EQ(to_json_text(download_started_event("2.9.31")),
            R"({"phase":"started","version":"2.9.31","downloadedBytes":0,"totalBytes":null,)"
            R"("chunkBytes":null,"percent":0.0,"message":"Downloading update package..."})");
  AppSelfUpdateProgressEvent progress{
      "progress",  "2.9.31", 10, std::nullopt, 10, std::numeric_limits<double>::infinity(),
      std::nullopt};
  EXPECT_EQ(to_json_text(progress),
            R"({"phase":"progress","version":"2.9.31","downloadedBytes":10,"totalBytes":null,)"
            R"("chunkBytes":10,"percent":null,"message":null})");
}

TEST(UpdateInfoJson, LocalizedNotesAbsentEmptyAndSorted) {
  constexpr std::string_view kHead =
      R"({"configured":true,"updateAvailable":false,"currentVersion":"2.9.30","latestVersion":null,)"
      R"("downloadUrl":null,"releaseNotes":null,)";
  constexpr std::string_view kTail =
      R"("releaseDate":null,"error":null,"updateSource":null,"portableMode":false,)"
      R"("installSupported":true,"actionHint":null})";
  struct Case {
    std::optional<std::map<std::string, std::string>> notes;
    std::string_view middle;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {std::map<std::string, std::string>{}, R"("releaseNotesLocalized":{},)"},
      {std::map<std::string, std::string>{{"zh", "修复"}, {"en", "fix \"q\""}},
       R"("releaseNotesLocalized":{"en":"fix \"q\"","zh":"修复"},)"},
  };
  for (const Case& c : cases) {
    AppSelfUpdateInfo info;
    info.configured = true;
    info.current_version = "2.9.30";
    info.install_supported = true;
    info.release_notes_localized = c.notes;
    const std::string text = to_json_text(info);
    EXPECT_EQ(text, std::string(kHead) + std::string(c.middle) + std::string(kTail));
    auto back = from_json_text<AppSelfUpdateInfo>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, info);
  }
}

TEST(UpdateDownloadJson, FirstPhaseAndMissingTotal) {
  AppSelfUpdateDownload download;
  download.downloaded_bytes = 4294967296ULL;
  download.percent = 50.0;
  EXPECT_EQ(to_json_text(download),
            R"({"phase":"idle","version":null,"downloadedBytes":4294967296,"totalBytes":null,)"
            R"("percent":50.0,"error":null})");
  download.phase = AppSelfUpdatePhase::kFailed;
  download.percent = std::numeric_limits<double>::quiet_NaN();
  download.error = "disk full";
  EXPECT_EQ(to_json_text(download),
            R"({"phase":"failed","version":null,"downloadedBytes":4294967296,"totalBytes":null,)"
            R"("percent":null,"error":"disk full"})");
}

TEST(InstallResultAndArguments, JsonForms) {
  EXPECT_EQ(to_json_text(AppSelfUpdateInstallResult{true, "Already on the latest version.", false,
                                                    std::nullopt, false}),
            R"({"success":true,"message":"Already on the latest version.",)"
            R"("restartRequired":false,"error":null,"portableMode":false})");
  EXPECT_EQ(*from_json_text<AppSelfUpdateCheckReason>(R"("online")"),
            AppSelfUpdateCheckReason::kOnline);
  EXPECT_EQ(*from_json_text<AppSelfUpdateNoticeAction>(R"("later")"),
            AppSelfUpdateNoticeAction::kLater);
  EXPECT_FALSE(from_json_text<AppSelfUpdateCheckReason>(R"("Manual")"));
  EXPECT_FALSE(from_json_text<AppSelfUpdateNoticeAction>(R"("dismissed")"));
}

}  // namespace
}  // namespace nuvra::domain::app_update
