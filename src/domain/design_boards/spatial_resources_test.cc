// Spatial resources: SPZ4 and legacy SPZ structure with their exact failures, PNG and GLB
// limits, records, import once per content and reading back; spatial manifests and how the
// scene library and the available-revision read see them.
#include "domain/design_boards/spatial_resources.h"

#include <fstream>
#include <functional>
#include <thread>
#include <variant>

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include "domain/design_boards/board_test_fixture.h"
#include "domain/design_boards/previs_test_files.h"
#include "domain/design_boards/scene_asset_files.h"
#include "domain/design_boards/scene_selections.h"
#include "domain/design_boards/scene_spatial_save.h"
#include "domain/design_boards/spatial_scene_manifest.h"
#include "domain/design_boards/spatial_test_files.h"
#include "utils/hash.h"

namespace nuvra::domain::design_boards {
namespace {

namespace fs = std::filesystem;
using namespace design_boards::testing;

// Builds splat, image and model bytes in memory, mostly breaking one rule at a time, and pins the
// exact error text each gives. The store fixture writes such bytes outside the project, imports
// them and passes the returned records on to the load and verify checks. The manifest fixture
// builds on it: its setup imports a visual, a collider and a cover, and the manifests refer to
// those records, so resources exist before any manifest does. Revisions then reach disk and index
// either by hand or through the save call, and the library, recovery and replay tests read them
// back.
void put_le32(std::string& s, std::uint32_t v) {
  // Low byte goes first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string gzip_of(const std::string& raw) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // One Z_FINISH call completes the stream only if the output has room for the worst case, so the
  // buffer starts at the bound and is cut to the real length afterwards.
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string legacy_raw(std::uint32_t version, std::uint32_t points, std::uint8_t degree,
                       std::uint8_t flags = 0) {
  // The header comes to 16 bytes: 4 of magic, 4 of version, 4 of point count and 4 single bytes.
  // The version and flags are written as given, so a test can ask for values the reader refuses.
  std::string b = "NGSP";
  put_le32(b, version);
  put_le32(b, points);
  b.push_back(static_cast<char>(degree));
  b.push_back(12);
  b.push_back(static_cast<char>(flags));
  b.push_back(0);
  return b;
}

std::string legacy(std::uint32_t version, std::uint32_t points, std::uint8_t degree,
                   std::int64_t extra = 0) {
  // The result is used unchecked, so version, points and degree must be ones that spz_stream_sizes
  // accepts. Headers that break those limits are built from legacy_raw directly.
  auto sizes = spz_stream_sizes(points, degree, version);
  std::uint64_t total = 0;
  for (auto s : *sizes) total += s;
  // A negative extra wraps in the unsigned sum and still shortens the body: 10 points at degree 1
  // in version 3 need 290 bytes, so -1 gives 289 and 1 gives 291.
  return gzip_of(legacy_raw(version, points, degree) + std::string(total + extra, 'z'));
}

TEST(SpatialResourceBytes, SpzAndPngChecksInTheirOrder) {
  // Version 3, 10 points, degree 1: 90 + 10 + 30 + 30 + 40 + 90 decoded bytes after the header.
  auto sizes = spz_stream_sizes(10, 1, 3);
  ASSERT_TRUE(sizes);
  // Degree 1 adds the sixth stream, here 9 bytes per point; at degree 0 there are only five.
  EXPECT_EQ(*sizes, (std::vector<std::uint64_t>{90, 10, 30, 30, 40, 90}));
  // Version 1 packs the first stream into 6 bytes per point instead of 9 and the fifth into 3
  // instead of 4, so sizes must be asked for with the file's own version.
  EXPECT_EQ(*spz_stream_sizes(10, 0, 1), (std::vector<std::uint64_t>{60, 10, 30, 30, 30}));
  // The point limit keeps even degree 4 inside the decoded budget.
  EXPECT_TRUE(spz_stream_sizes(2'500'000, 4, 4));

  std::string bad_zstd = spz4({});
  // The header takes 32 bytes and five table entries take 16 each, so the streams start at byte
  // 112 and this flips bits in byte 118. Header and table stay valid, which leaves the
  // decompressor to find the damage.
  bad_zstd[32 + 16 * 5 + 6] ^= 0x5A;  // inside the first stream's frame
  std::string truncated_table = spz4({.stream_count = 6}).substr(0, 40);
  // Each text names the first check that fails, so the table also fixes the order of checks.
  // Cutting at 60 bytes, for instance, keeps the 32-byte header but ends inside the second table
  // entry, which spans bytes 48 to 64.
  const struct {
    std::string bytes;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {spz4({}), nullptr},
      {spz4({.degree = 2}), nullptr},
      {legacy(3, 10, 1), nullptr},
      {legacy(1, 7, 0), nullptr},
      {"N", "Unsupported SPZ encoding"},
      {"hello", "Unsupported SPZ encoding"},
      {"NGSP" + std::string(10, '\0'), "Unsupported SPZ4 header or extensions"},
      {spz4({.header_size = 48}), "Unsupported SPZ4 header or extensions"},
      {spz4({.stream_count = 6}), "Invalid SPZ4 stream count"},
      {spz4({.points = 0}), "SPZ point count or harmonic degree exceeds budget"},
      {spz4({.points = 2'500'001}), "SPZ point count or harmonic degree exceeds budget"},
      {spz4({}).substr(0, 60), "Truncated SPZ4 table"},
      {spz4({.wrong_decoded = 1}), "Invalid SPZ4 stream size"},
      {spz4({}).substr(0, spz4({}).size() - 3), "Truncated SPZ4 stream"},
      {bad_zstd, "Invalid SPZ4 stream"},
      {spz4({.short_stream = 1}), "SPZ4 decoded stream length mismatch"},
      {spz4({.trailing = "x"}), "SPZ4 trailing data"},
      {gzip_of("NGSP"), "Truncated legacy SPZ header"},
      {gzip_of(legacy_raw(4, 10, 0)), "Unsupported legacy SPZ header or extensions"},
      {gzip_of(legacy_raw(3, 10, 0, 1)), "Unsupported legacy SPZ header or extensions"},
      {gzip_of(legacy_raw(3, 10, 5)), "SPZ point count or harmonic degree exceeds budget"},
      {legacy(3, 10, 1, 1), "Legacy SPZ decoded length mismatch"},
      {legacy(3, 10, 1, -1), "Legacy SPZ decoded length mismatch"},
      {legacy(3, 10, 1).substr(0, 30), "Invalid legacy SPZ stream"},
  };
  for (const auto& c : cases) {
    auto r = validate_spatial_resource_bytes(c.bytes, "spz");
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      // ASSERT ends the test at the first wrongly accepted case, because calling error() below
      // needs a failed result.
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  (void)truncated_table;

  // 4096 is the widest image accepted, and 4097 in the list below is the first one refused.
  EXPECT_TRUE(validate_spatial_resource_bytes(png_of_size(4096, 1), "png"));
  for (const std::string& bad :
       {png_of_size(4097, 1), std::string("\x89PNG\r\n\x1a\n", 8), jpeg_of_size(8, 8)}) {
    auto r = validate_spatial_resource_bytes(bad, "png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid spatial PNG");
  }
  EXPECT_TRUE(validate_spatial_resource_bytes(triangle_glb(), "glb"));
  auto glb = validate_spatial_resource_bytes("glTF", "glb");
  ASSERT_FALSE(glb);
  // The expected text is taken from the inspector itself, so the test demands that its error comes
  // through unchanged without fixing the wording here.
  EXPECT_EQ(glb.error().text(), inspect_glb_model("glTF").error().text());
  auto other = validate_spatial_resource_bytes("x", "ply");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Unsupported spatial resource format");
}

TEST(SpatialResourceRecord, PathDigestFormatAndSizeRules) {
  const std::string d(64, 'a');
  // The path must be the folder, the digest and the format as extension, so a change to the digest
  // or format alone also breaks the path.
  const SceneSpatialResourceV2 good{d, "Materials/Scenes/Resources/" + d + ".spz", "spz", 5};
  EXPECT_TRUE(validate_spatial_resource_record(good, "spz"));
  // Hands out a changed copy, so each case starts from the valid record and the changes do not add
  // up.
  auto with = [&](auto change) {
    SceneSpatialResourceV2 r = good;
    change(r);
    return r;
  };
  const SceneSpatialResourceV2 bad[] = {
      with([&](auto& r) { r.relative_path = "Materials\\Scenes\\Resources\\" + d + ".spz"; }),
      with([&](auto& r) { r.relative_path = "Materials/Scenes/Other/" + d + ".spz"; }),
      with([&](auto& r) { r.digest = std::string(64, 'A'); }),
      with([](auto& r) { r.bytes = 0; }),
      with([](auto& r) { r.bytes = kSpatialSpzByteLimit + 1; }),
      with([&](auto& r) {
        // Format and path agree with each other here; the record fails because the caller expects
        // a splat.
        r.format = "glb";
        r.relative_path = "Materials/Scenes/Resources/" + d + ".glb";
      }),
  };
  for (const auto& r : bad) {
    auto v = validate_spatial_resource_record(r, "spz");
    ASSERT_FALSE(v) << r.relative_path;
    EXPECT_EQ(v.error().text(), "Invalid spatial resource");
  }
  // One byte over 20 MiB is refused for a model, though the same size lies well within the 64 MiB
  // allowed for splats.
  auto glb = with([&](auto& r) {
    r.format = "glb";
    r.relative_path = "Materials/Scenes/Resources/" + d + ".glb";
    r.bytes = kSpatialGlbPngByteLimit + 1;
  });
  EXPECT_FALSE(validate_spatial_resource_record(glb, "glb"));
}

// A stored task may leave its scale factor out; every other key of it stays required.
TEST(SpatialSourceTaskRecord, TheScaleFactorAloneMayBeLeftOut) {
  auto without = from_json_text<SceneSpatialSourceTaskV2>(
      R"({"providerId":"velkora","taskId":"t","worldId":"w","modelId":"marble-1.1",)"
      R"("coordinateFrame":"worldlabs_spz_opencv","groundPlaneOffset":0.5})");
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_EQ(without->metric_scale_factor, 0);
  EXPECT_EQ(without->ground_plane_offset, 0.5);
  // Written back, the key is there.
  EXPECT_NE(to_json_text(*without).find("\"metricScaleFactor\":0"), std::string::npos);
  // An empty text means the input is accepted. The five-element array is reported as length 6
  // because the sixth value, the scale factor, may be missing, and the seventh is the first one
  // whose absence is an error.
  const std::pair<const char*, const char*> cases[] = {
      {R"(["velkora","t","w","marble-1.1","worldlabs_spz_opencv",2.5,0.5])", ""},
      {R"(["velkora","t","w","marble-1.1","worldlabs_spz_opencv"])",
       "invalid length 6, expected struct SceneSpatialSourceTaskV2 with 7 elements"},
      {R"({"providerId":"velkora","taskId":"t","worldId":"w","modelId":"m",)"
       R"("coordinateFrame":"f","metricScaleFactor":2})",
       "missing field `groundPlaneOffset`"},
  };
  for (const auto& [text, error] : cases) {
    auto read = from_json_text<SceneSpatialSourceTaskV2>(text);
    if (*error == '\0') {
      EXPECT_TRUE(read) << text << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read) << text;
      // The text is searched for rather than compared whole, so the parser may put other words
      // around it.
      EXPECT_NE(read.error().text().find(error), std::string::npos) << read.error().text();
    }
  }
}

// Gives each test a project folder plus a place outside it to import from, and helpers that import
// and count what was stored.
class SpatialStoreTest : public BoardProjectTest {
 protected:
  std::string source(const std::string& name, const std::string& bytes) {
    // Picked files sit beside the project folder, so they never count as stored files. Using a
    // name twice overwrites the earlier file.
    const fs::path p = project_dir_.parent_path() / "picked" / name;
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of this statement, so the bytes are written out before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  SceneSpatialResourceV2 imported(const std::string& name, const std::string& bytes,
                                  const char* format) {
    auto r = import_spatial_resource(project_dir_, source(name, bytes), format);
    EXPECT_TRUE(r) << r.error().text();
    // A failed import is recorded without stopping the test, and the empty record returned keeps
    // the caller from reading a missing value.
    return r ? *r : SceneSpatialResourceV2{};
  }
  // Counts every entry, temporary files included, which is how leftovers show up. The folder must
  // already exist, as the iterator throws otherwise, so import something first.
  std::size_t files_in_store() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         fs::directory_iterator(project_dir_ / "Materials" / "Scenes" / "Resources"))
      ++n;
    return n;
  }
};

TEST_F(SpatialStoreTest, ImportsOncePerContentAndReadsBack) {
  const std::string splat = spz4({.points = 20});
  const auto first = imported("a.spz", splat, "spz");
  EXPECT_EQ(first.digest, sha256_hex_of_bytes(splat));
  EXPECT_EQ(first.relative_path, "Materials/Scenes/Resources/" + first.digest + ".spz");
  EXPECT_EQ(first.bytes, splat.size());
  // Fixes the stored JSON exactly, including the key order and the relativePath spelling.
  EXPECT_EQ(to_json_text(first), R"({"digest":")" + first.digest + R"(","relativePath":")" +
                                     first.relative_path + R"(","format":"spz","bytes":)" +
                                     std::to_string(splat.size()) + "}");
  // The source name plays no part in the record: other name, same bytes, same result.
  EXPECT_EQ(imported("again.spz", splat, "spz"), first);
  EXPECT_EQ(files_in_store(), 1u);
  auto back = load_spatial_resource(project_dir_, first);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, splat);

  // Takes any result type by value. A failed ASSERT leaves only this lambda, so the refusals after
  // it still run.
  const auto refusal = [&](auto r, const char* text) {
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), text);
  };
  refusal(import_spatial_resource(project_dir_, source("x.ply", "x"), "ply"),
          "Unsupported spatial resource format");
  refusal(import_spatial_resource(project_dir_, project_dir_ / "missing.spz", "spz"),
          "Spatial source unavailable");
  // Over the GLB limit before any byte is read.
  refusal(import_spatial_resource(project_dir_,
                                  source("big.glb", std::string(30 * 1024 * 1024, 'g')), "glb"),
          "Scene file exceeds budget or is not a regular file");
  refusal(import_spatial_resource(project_dir_, source("bad.spz", splat + "x"), "spz"),
          "SPZ4 trailing data");
  EXPECT_EQ(files_in_store(), 1u);  // no temporary left behind

  // A stored file changed under its name: reading fails, a new import leaves it alone.
  const fs::path stored = project_dir_ / first.relative_path;
  // The replacement is itself a valid splat, so only the comparison with the recorded size and
  // digest can reveal the change.
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << spz4({.points = 21});
  refusal(load_spatial_resource(project_dir_, first), "Spatial resource size or digest mismatch");
  refusal(import_spatial_resource(project_dir_, source("c.spz", splat), "spz"),
          "Spatial resource size or digest mismatch");
  EXPECT_EQ(files_in_store(), 1u);

  // A link in the store's path is never followed.
  fs::remove(stored);
  // The link leads to the right bytes, so size and digest would match; the refusal has to come
  // from the link itself.
  fs::create_symlink(source("elsewhere.spz", splat), stored);
  EXPECT_FALSE(verify_spatial_resource(project_dir_, first));

  set_read_only(true);
  // The guard returns an error only while read-only mode is on, so its text is fetched after the
  // switch.
  const std::string guard =
      storage::guard_read_only_write("scene_asset.spatial_resource.import").error().text();
  // The link from the step above is still in the store, yet the guard's text is expected, so the
  // read-only check must come before the import looks at the stored file.
  refusal(import_spatial_resource(project_dir_, source("d.spz", splat), "spz"), guard.c_str());
  set_read_only(false);
}

TEST_F(SpatialStoreTest, ALargeValidSplatIsAccepted) {
  // 30 MiB of splat file: incompressible stream content keeps the file large.
  std::string noise(24ull * 1024 * 1024, '\0');
  // A fixed start value gives the same noise on every run. It must not be zero, because shifting
  // and xoring zero yields only zeros.
  std::uint64_t x = 88172645463325252ull;
  for (auto& ch : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  std::string b = "NGSP";
  const std::uint32_t n = 1'600'000;  // 9n + n + 3n + 3n + 4n = 32 MB decoded
  put_le32(b, 4);
  put_le32(b, n);
  // The length is passed explicitly because the text starts with a zero byte and would otherwise
  // be taken as empty.
  b += std::string("\0\x0c\0\x05", 4);
  // The value equals the header's full length, 4 + 4 + 4 + 4 + 4 + 12 bytes, which is where the
  // table begins.
  put_le32(b, 32);
  b.append(12, '\0');
  auto sizes = *spz_stream_sizes(n, 0, 4);
  std::vector<std::string> streams;
  std::size_t used = 0;
  for (auto s : sizes) {
    std::string raw(s, '\0');
    // Noise is spread until it runs out: the first three streams use 20,800,000 of its 25,165,824
    // bytes, the fourth gets the remaining 4,365,824 followed by zeros, and the fifth is all
    // zeros.
    const std::size_t take = std::min<std::size_t>(s, noise.size() - used);
    std::copy_n(noise.begin() + used, take, raw.begin());
    used += take;
    streams.push_back(zstd_of(raw));
  }
  // The table precedes the streams but holds their compressed sizes, so all of them are compressed
  // first. Each entry is the compressed size and then the decoded size, in the same order as the
  // streams.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    put_le64(b, streams[i].size());
    put_le64(b, sizes[i]);
  }
  for (auto& s : streams) b += s;
  // Being above the 20 MiB allowed for models and covers, an accepted file shows that splats get
  // their own larger limit.
  ASSERT_GT(b.size(), 20u * 1024 * 1024);
  const auto r = imported("large.spz", b, "spz");
  EXPECT_EQ(r.bytes, b.size());
  EXPECT_TRUE(verify_spatial_resource(project_dir_, r));
}

// An importer killed anywhere leaves no partial file under a final name, and the next import of
// the same content succeeds with one file.
TEST_F(SpatialStoreTest, ImportersKilledMidImportLeaveNoPartialFile) {
  const fs::path store = project_dir_ / "Materials" / "Scenes" / "Resources";
  for (int round = 0; round < 30; ++round) {
    // A different point count each round gives new content and so a new digest; with the same
    // bytes, later rounds would find the file already stored.
    const std::string splat = spz4({.points = static_cast<std::uint32_t>(2000 + round)});
    const std::string from = source("kill-" + std::to_string(round) + ".spz", splat);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit so that it neither returns into the test runner nor runs the
    // parent's exit handlers.
    if (child == 0) ::_exit(import_spatial_resource(project_dir_, from, "spz") ? 0 : 1);
    // The delay runs from 0 to 1350 microseconds in steps of 150, three times over the 30 rounds,
    // so the kill lands at different stages of the import.
    std::this_thread::sleep_for(std::chrono::microseconds(150 * (round % 10)));
    ::kill(child, SIGKILL);
    // Waiting for the child means nothing is still writing when the folder is scanned. A child
    // that had already finished keeps its process id until this wait, so the kill cannot hit
    // another process.
    int status = 0;
    ::waitpid(child, &status, 0);
    // A final name only ever holds the whole file.
    std::error_code ec;
    // An early kill may come before the folder exists; with the error code the loop is then empty
    // instead of throwing.
    for (const auto& e : fs::directory_iterator(store, ec)) {
      const std::string name = e.path().filename().string();
      // A killed importer cannot tidy up, so temporary files may remain and are passed over.
      if (name.rfind(".tmp", 0) == 0) continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(name, sha256_hex_of_bytes(bytes) + ".spz") << round;
    }
    auto again = import_spatial_resource(project_dir_, from, "spz");
    ASSERT_TRUE(again) << round << ": " << again.error().text();
    EXPECT_TRUE(verify_spatial_resource(project_dir_, *again));
  }
}

// A spatial revision written the way the spatial save lays it out: resources, folder, index.
class SpatialManifestTest : public SpatialStoreTest {
 protected:
  // Builds a manifest that passes validation, from the records imported in SetUp. Tests change one
  // field of it to reach one rule.
  SceneAssetManifestV2 manifest(std::string asset, std::uint32_t revision) {
    SceneAssetManifestV2 m;
    m.project_id = project_;
    m.asset_id = std::move(asset);
    m.revision = revision;
    m.title = "Harbour world";
    m.created_at = "2026-01-01T00:00:00+00:00";
    SceneSpatialRepresentationV2 r;
    r.id = "world";
    r.label = "World";
    r.coordinate_frame = "y_up_right_handed";
    r.scene_unit = "meters";
    r.scale_evidence = "source_estimate";
    r.visual = visual_;
    r.visual_to_scene = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    r.collider = collider_;
    // A collider needs its own transform: dropping this one while keeping the collider makes the
    // representation invalid.
    r.collider_to_scene = SceneSpatialTransformV2{{0, 1, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    r.entry = {{0, 1.6, 4}, {0, 1.6, 0}};
    m.representations = {r};
    m.cover = cover_;
    m.source_task = SceneSpatialSourceTaskV2{
        "velkora", "task-1", "world-1", "marble-1.1", "worldlabs_spz_opencv", 1.25, -0.5};
    return m;
  }
  // Writes manifest, marker and index rows directly, without the save call, and returns the
  // manifest's digest. The resources must already be in the store for the revision to count as
  // available.
  std::string write_revision(const SceneAssetManifestV2& m) {
    const std::string text = spatial_scene_manifest_text(m);
    const fs::path dir = project_dir_ / "Materials" / "Scenes" / m.asset_id / "revisions" /
                         std::to_string(m.revision);
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json", std::ios::binary) << text;
    // The digest covers the exact bytes written, and the same value goes into the marker and the
    // index row, so the three agree.
    const std::string digest = sha256_hex_of_bytes(text);
    OperationMarker marker{
        2, m.project_id, m.asset_id, m.revision, "op-" + m.asset_id, std::string(64, 'c'), digest};
    std::ofstream(dir / ".scene-operation.json", std::ios::binary) << to_json_text(marker);
    // The first statement points the asset at this revision, replacing an earlier one; the second
    // adds the revision's own row.
    for (const char* sql :
         {"INSERT INTO project_scene_assets (project_id,asset_id,revision,updated_at) VALUES "
          "(?1,?2,?3,?4) ON CONFLICT(project_id,asset_id) DO UPDATE SET revision=excluded.revision",
          "INSERT INTO project_scene_asset_revisions (project_id,asset_id,revision,manifest_sha256,"
          "operation_id,request_sha256,created_at) VALUES (?1,?2,?3,?5,?6,?7,?4)"}) {
      auto s = db_.prepare(sql);
      EXPECT_TRUE(s) << s.error().text();
      EXPECT_TRUE(s->bind_text(1, m.project_id));
      EXPECT_TRUE(s->bind_text(2, m.asset_id));
      EXPECT_TRUE(s->bind_int64(3, m.revision));
      EXPECT_TRUE(s->bind_text(4, m.created_at));
      // Only the second statement has parameters 5 to 7, and binding one that a statement lacks is
      // an error.
      if (std::string_view(sql).find("?7") != std::string_view::npos) {
        EXPECT_TRUE(s->bind_text(5, digest));
        // Adding the revision keeps the indexed operation ids of one asset apart: "op-harbour"
        // becomes "op-harbour1" for revision 1.
        EXPECT_TRUE(s->bind_text(6, marker.operation_id + std::to_string(m.revision)));
        EXPECT_TRUE(s->bind_text(7, marker.request_sha256));
      }
      auto done = s->run();
      EXPECT_TRUE(done) << done.error().text();
    }
    return digest;
  }
  void SetUp() override {
    SpatialStoreTest::SetUp();
    // A fatal failure in the base setup returns only from that function, so it is checked here
    // before the imports use the project folder.
    if (HasFatalFailure()) return;
    visual_ = imported("v.spz", spz4({}), "spz");
    collider_ = imported("c.glb", triangle_glb(), "glb");
    cover_ = imported("cover.png", png_of_size(32, 16), "png");
  }
  SceneSpatialResourceV2 visual_, collider_, cover_;
};

TEST_F(SpatialManifestTest, RulesInTheirOrder) {
  const auto good = manifest("harbour", 1);
  EXPECT_TRUE(validate_spatial_scene_manifest(good));
  auto text = spatial_scene_manifest_text(good);
  auto back = parse_scene_manifest_v2(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, good);
  // Searching backwards from position 0 can match only at the start, so this fixes the first keys
  // and the two-space indent.
  EXPECT_EQ(text.rfind("{\n  \"schemaVersion\": 2,\n  \"kind\": \"scene\",", 0), 0u);

  using Change = std::function<void(SceneAssetManifestV2&)>;
  const struct {
    Change change;
    const char* error;
  } cases[] = {
      {[](auto& m) { m.revision = 0; }, "Unsupported spatial scene manifest"},
      {[](auto& m) { m.representations.push_back(m.representations[0]); },
       "Unsupported spatial scene manifest"},
      {[](auto& m) { m.project_id = " p"; }, "Invalid scene asset project"},
      {[](auto& m) { m.title = "   "; }, "Invalid scene asset text"},
      {[](auto& m) { m.created_at = "2026-01-01"; }, "Invalid scene revision timestamp"},
      {[](auto& m) { m.representations[0].id = "a b"; }, "Invalid scene asset id"},
      {[](auto& m) { m.representations[0].scale_evidence = "unknown"; },
       "Invalid spatial representation"},
      {[](auto& m) { m.representations[0].collider_to_scene.reset(); },
       "Invalid spatial representation"},
      {[](auto& m) { m.representations[0].visual.format = "glb"; }, "Invalid spatial resource"},
      {[](auto& m) {
         // A rotation must have unit length; this one has length 1.01.
         m.representations[0].visual_to_scene.rotation = {0, 0, 0, 1.01};
       },
       "Invalid spatial transform"},
      {[](auto& m) {
         // One zero axis would flatten the scene, so it is refused even though the other two are
         // valid.
         m.representations[0].visual_to_scene.scale = {1, 0, 1};
       },
       "Invalid spatial transform"},
      {[](auto& m) { m.representations[0].entry.target = m.representations[0].entry.position; },
       "Invalid spatial entry"},
      {[&](auto& m) { m.cover = visual_; }, "Invalid spatial resource"},
      {[](auto& m) { m.source_task->world_id = ""; }, "Invalid scene asset id"},
      {[](auto& m) { m.source_task->metric_scale_factor = 1; }, "Invalid spatial source task"},
      {[](auto& m) { m.source_task->model_id = "marble-2"; }, "Invalid spatial source task"},
      {[](auto& m) {
         // All three sizes sit exactly on their limits, which are therefore inclusive. They no
         // longer match the stored files, so validation judges the records alone and leaves the
         // files to the reading calls.
         m.representations[0].visual.bytes = kSpatialSpzByteLimit;
         m.representations[0].collider->bytes = kSpatialGlbPngByteLimit;
         m.cover->bytes = kSpatialGlbPngByteLimit;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    auto m = good;
    c.change(m);
    auto r = validate_spatial_scene_manifest(m);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto broken = parse_scene_manifest_v2("{\"schemaVersion\":2}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text().rfind("Unsupported spatial scene manifest: missing field", 0),
            0u);
  // One byte over the limit, and only spaces: getting the size error rather than a parse error
  // shows that the length is checked first.
  auto big = parse_scene_manifest_v2(std::string(kSceneManifestByteLimit + 1, ' '));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "Scene manifest exceeds 1 MiB");
}

TEST_F(SpatialManifestTest, TheLibraryAndTheRevisionReadSeeSpatialRevisions) {
  const auto m = manifest("harbour", 1);
  const std::string digest = write_revision(m);
  auto loaded = load_available_scene_revision(db_, project_, project_dir_, "harbour", 1);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // std::get throws if the other manifest version was loaded, so this checks the version as well
  // as the content.
  EXPECT_EQ(std::get<SceneAssetManifestV2>(loaded->first), m);
  EXPECT_EQ(loaded->second, digest);

  auto page = list_scene_asset_page(db_, project_, project_dir_, std::nullopt, 24);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->items.size(), 1u);
  const auto& item = page->items[0];
  EXPECT_EQ(item.schema_version, 2);
  EXPECT_EQ(item.availability, "available");
  EXPECT_EQ(item.cover, cover_);
  const auto written = to_json_text(item);
  EXPECT_NE(written.find(R"("representations":[{"kind":"spatial","id":"world","label":"World",)"
                         R"("coordinateFrame":"y_up_right_handed")"),
            std::string::npos)
      << written;
  EXPECT_EQ(written.find("coverRepresentationId"), std::string::npos);
  EXPECT_NE(written.find(R"(,"cover":{"digest":")" + cover_.digest), std::string::npos);

  // A resolved v1 selection refuses a spatial revision.
  SceneAssetSelectionV1 sel{1, project_, "harbour", 1, "world", digest};
  EXPECT_FALSE(resolve_fixed_scene_selection(db_, project_, project_dir_, sel));

  // The collider gone: listed, but unavailable; the revision read refuses it.
  fs::remove(project_dir_ / collider_.relative_path);
  page = list_scene_asset_page(db_, project_, project_dir_, std::nullopt, 24);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].availability, "unavailable");
  auto gone = load_available_scene_revision(db_, project_, project_dir_, "harbour", 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "Scene path unavailable: No such file or directory");

  // A manifest naming another asset than its row: a warning, never an item.
  auto stray = manifest("harbour", 2);
  stray.asset_id = "elsewhere";
  const std::string text = spatial_scene_manifest_text(stray);
  // The revision is first written whole so that its row and folder exist; then only the manifest
  // file is replaced.
  auto moved = manifest("pier", 1);
  write_revision(moved);
  std::ofstream(project_dir_ / "Materials/Scenes/pier/revisions/1/manifest.json",
                std::ios::binary | std::ios::trunc)
      << spatial_scene_manifest_text(manifest("other", 1));
  page = list_scene_asset_page(db_, project_, project_dir_, std::nullopt, 24);
  ASSERT_TRUE(page);
  // The harbour revision with its missing collider is listed as unavailable without a warning, so
  // the one for pier stands alone.
  ASSERT_EQ(page->warnings.size(), 1u);
  EXPECT_EQ(page->warnings[0].asset_id, "pier");
  (void)text;
}

TEST_F(SpatialManifestTest, RecoveryProvesASpatialLeftover) {
  // An unindexed spatial revision folder with its marker: removed only for its own operation.
  const auto m = manifest("dock", 1);
  const std::string text = spatial_scene_manifest_text(m);
  const fs::path dir = project_dir_ / "Materials/Scenes/dock/revisions/1";
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.json", std::ios::binary) << text;
  OperationMarker marker{
      2, project_, "dock", 1, "op-dock", std::string(64, 'c'), sha256_hex_of_bytes(text)};
  std::ofstream(dir / ".scene-operation.json", std::ios::binary) << to_json_text(marker);
  // Only the operation id differs, so the refusal cannot come from the project, the revision or
  // the digest.
  auto other = marker;
  other.operation_id = "op-other";
  // The refused attempt goes first because the successful one deletes the folder; the folder must
  // survive it untouched.
  auto refused = recover_scene_directory(db_, project_dir_, dir, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Scene staging ownership or operation mismatch");
  EXPECT_TRUE(fs::exists(dir));
  auto done = recover_scene_directory(db_, project_dir_, dir, marker);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SpatialManifestTest, SpatialSavesReplayRefuseAndReadBack) {
  const SceneAssetManifestV2 m = manifest("harbour", 1);
  // An expected revision of 0 means the asset does not exist yet. The spaces around the title are
  // trimmed on saving, as the title read back shows.
  SceneSpatialSaveRequest request{project_,           "harbour", "op-h1",           0,
                                  "  Harbour world ", "",        m.representations, m.cover,
                                  m.source_task};
  auto first = save_spatial_scene_revision(db_, project_, project_dir_, request);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->revision, 1u);
  // The request still expects revision 0 although 1 now exists. A known operation id with the same
  // content is answered with the first result before the revision is compared.
  auto replay = save_spatial_scene_revision(db_, project_, project_dir_, request);
  ASSERT_TRUE(replay) << replay.error().text();
  EXPECT_EQ(to_json_text(*replay), to_json_text(*first));

  auto loaded = load_scene_manifest(db_, project_, project_dir_, "harbour", 1);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->second, first->manifest_sha256);
  // get_if gives null for the other version, so a wrong kind fails the check below instead of
  // throwing.
  const auto* v2 = std::get_if<SceneAssetManifestV2>(&loaded->first);
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(v2->title, "Harbour world");
  EXPECT_EQ(v2->representations, m.representations);

  // Each case changes one field of the request already saved. A new operation id turns it into a
  // new save, whose expected revision 0 then conflicts with the stored 1.
  const struct {
    std::function<void(SceneSpatialSaveRequest&)> change;
    const char* error;
  } refusals[] = {
      {[](auto& r) { r.title = "Other"; },
       "Scene operation id already belongs to a different request"},
      {[](auto& r) { r.operation_id = "op-h2"; }, "Scene asset revision conflict"},
      {[&](auto& r) { r.project_id = project_ + "x"; }, "Spatial scene project mismatch"},
      {[](auto& r) { r.operation_id = "op h"; }, "Invalid scene asset id"},
  };
  for (const auto& c : refusals) {
    SceneSpatialSaveRequest changed = request;
    c.change(changed);
    auto refused = save_spatial_scene_revision(db_, project_, project_dir_, changed);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().text(), c.error);
  }
  // The id refused above for a conflict works here, so a refused save does not use up its
  // operation id. Expecting 1, the current revision, yields 2.
  request.operation_id = "op-h2";
  request.expected_revision = 1;
  auto second = save_spatial_scene_revision(db_, project_, project_dir_, request);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->revision, 2u);
}

}  // namespace
}  // namespace nuvra::domain::design_boards
