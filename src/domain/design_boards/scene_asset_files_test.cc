// The file side of scene assets on a real project folder: the resolver's refusals, bounded
// reads, create-new writes, the recovery of leftovers only when their marker proves them, the
// owner check of indexed manifests and the resource budget of a revision.
#include "domain/design_boards/scene_asset_files.h"

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/design_boards/board_test_fixture.h"
#include "domain/design_boards/previs_asset_store.h"
#include "domain/design_boards/previs_test_files.h"
#include "domain/design_boards/scene_asset_store.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace design_boards::testing;

// Binary mode keeps the bytes exact, so the result can be hashed or written back unchanged. A file
// that cannot be opened simply reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncation makes each write replace the whole content. The stream is a temporary that closes at
// the end of the statement, so the bytes can be read back on the next line.
void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Adds to the board fixture a folder outside the project and helpers that build on each other:
// stored_picture puts a file in the store, image_of wraps its reference in a representation,
// published_leftover commits that as a revision, and forget_index drops the rows while the files
// stay.
class SceneAssetFilesTest : public BoardProjectTest {
 protected:
  void SetUp() override {
    BoardProjectTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be looked
    // for here before project_dir_ is used.
    if (HasFatalFailure()) return;
    // A sibling of the project folder that really exists, so a path leading here is refused for
    // leaving the project and not for being absent.
    outside_ = project_dir_.parent_path() / "outside";
    fs::create_directories(outside_);
  }

  // A background picture in the previs asset store; `padding` bytes after its end make each
  // one a different, larger file.
  PrevisAssetRef stored_picture(std::size_t padding = 0, char fill = 'p') {
    std::string png = png_of_size(64, 32);
    png.append(padding, fill);
    // Hashed after the padding is added, because the digest names the stored file. Equal arguments
    // therefore give an equal reference, and another fill letter gives another resource.
    const std::string digest = sha256_hex_of_bytes(png);
    PrevisAssetRef ref{digest, "Design/Previs/Assets/" + digest + ".png", "background"};
    // The ASSERT macros return without a value, so helpers that return something use EXPECT and
    // carry on.
    EXPECT_TRUE(store_previs_asset_file(project_dir_, ref, png));
    return ref;
  }
  // Width and height repeat the 64 by 32 picture drawn by stored_picture; change both together.
  // The source ids stay unset, so a test that needs a source sets it afterwards.
  static SceneRepresentationV1 image_of(const PrevisAssetRef& ref, std::string id) {
    SceneRepresentationV1 r;
    r.kind = "image";
    r.id = std::move(id);
    r.label = "Front";
    r.resource = ref;
    r.width = 64;
    r.height = 32;
    return r;
  }
  // Saves revision 1 of "harbour" and forgets its index rows: the folder an interrupted save
  // leaves after its rename. Returns the folder.
  fs::path published_leftover() {
    // The index rows are still in place on return. The recovery test relies on that to see an
    // indexed revision refused, and calls forget_index itself to reach the interrupted state.
    const SaveSceneAssetInput in{project_, "harbour", "op-1", 0, "Harbour", "",
                                 {image_of(stored_picture(), "front")}, std::nullopt};
    auto saved = commit_scene_asset_revision(db_, project_, project_dir_, in);
    EXPECT_TRUE(saved) << saved.error().text();
    return revision_dir(1);
  }
  // Spelled out by hand instead of through project_scene_materials_dir, so a changed folder layout
  // shows up as failing tests.
  fs::path revision_dir(std::uint32_t revision) const {
    return project_dir_ / "Materials" / "Scenes" / "harbour" / "revisions" /
           std::to_string(revision);
  }
  // Parses the marker that the save itself wrote, which gives tests a matching expectation to
  // start from. An unreadable one fails the test and yields an empty marker, so the helper can
  // still return.
  OperationMarker marker_in(const fs::path& dir) const {
    auto marker = from_json_text<OperationMarker>(read_all(dir / kSceneMarkerName));
    EXPECT_TRUE(marker);
    return marker ? *marker : OperationMarker{};
  }
  void forget_index() {
    ASSERT_TRUE(
        db_.exec("DELETE FROM project_scene_asset_revisions; DELETE FROM project_scene_assets"));
  }

  fs::path outside_;
};

// Runs a table of paths under one good root, then tries two other roots: one reached through a
// link, and one that does not exist.
TEST_F(SceneAssetFilesTest, TheResolverWalksPlainNamesInsideTheProject) {
  fs::create_directories(project_dir_ / "Materials");
  // The link leads to an existing folder, so following it would work; only its being a link can
  // cause the refusal.
  fs::create_directory_symlink(outside_, project_dir_ / "Materials" / "linked");
  // "Materials/../../outside" climbs out of Materials, then out of the project, and lands on the
  // existing outside_ folder, so the parent step itself has to be what is refused.
  const struct {
    const char* name;
    fs::path path;
    bool create;
    const char* error;  // nullptr: resolves; a text ending in ": " is a prefix
  } cases[] = {
      {"missing levels are made", project_dir_ / "Materials/Scenes/harbour/revisions", true,
       nullptr},
      {"missing without creation", project_dir_ / "Materials/Nothing/here", false,
       "Scene path unavailable: "},
      {"a parent step", project_dir_ / "Materials/../../outside", true, "Invalid scene path"},
      {"another folder", outside_ / "x", true, "Scene path escapes project"},
      {"a link below the root", project_dir_ / "Materials/linked/x", true,
       "Scene path cannot be a symbolic link"},
  };
  for (const auto& c : cases) {
    auto got = resolve_scene_path(project_dir_, c.path, c.create);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      // The answer is built on the canonical root, so the expected path must be too; otherwise the
      // test would fail wherever the temporary folder is itself reached through a link.
      EXPECT_EQ(*got, fs::canonical(project_dir_) / fs::relative(c.path, project_dir_)) << c.name;
      EXPECT_TRUE(fs::is_directory(*got)) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    const std::string text = got.error().text();
    // For a prefix, some text must also follow the colon, so a message that lost its cause fails.
    // The wording of the cause is left open.
    if (std::string_view(c.error).ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.error) && text.size() > std::string_view(c.error).size())
          << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.name;
    }
  }
  // "Another folder" and the link case both asked for creation and both point at this same path,
  // so a resolver that made folders before refusing would be caught here.
  EXPECT_FALSE(fs::exists(outside_ / "x"));

  // The root itself may be reached through a link: it is made canonical first.
  const fs::path alias = project_dir_.parent_path() / "alias";
  fs::create_directory_symlink(project_dir_, alias);
  // Creation is off, yet this resolves, because the first case of the table already made
  // Materials/Scenes.
  auto through = resolve_scene_path(alias, alias / "Materials" / "Scenes", false);
  ASSERT_TRUE(through) << through.error().text();
  EXPECT_EQ(*through, fs::canonical(project_dir_) / "Materials" / "Scenes");

  // Creation covers the levels below the root only: a missing project root is refused even when
  // the flag is on.
  auto gone = resolve_scene_path(project_dir_ / "missing", project_dir_ / "missing" / "a", true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "Scene project root unavailable");
}

TEST_F(SceneAssetFilesTest, ReadsKeepTheirBudgetAndWritesNeverReplace) {
  const fs::path file = project_dir_ / "bytes.bin";
  write_all(file, std::string(100, 'b'));
  fs::create_symlink(file, project_dir_ / "link.bin");
  fs::create_directory(project_dir_ / "folder");
  // The 100-byte file shows that the budget is inclusive: 100 passes and 99 fails. The link's
  // target would fit its budget of 100, so that row can only fail because it is a link.
  const struct {
    fs::path path;
    std::uint64_t budget;
    const char* error;
  } cases[] = {
      {file, 100, nullptr},
      {file, 99, "Scene file exceeds budget or is not a regular file"},
      {project_dir_ / "link.bin", 100, "Scene file exceeds budget or is not a regular file"},
      {project_dir_ / "folder", 100, "Scene file exceeds budget or is not a regular file"},
      {project_dir_ / "absent.bin", 100, "Scene file unavailable"},
  };
  for (const auto& c : cases) {
    auto got = read_scene_file_bounded(c.path, c.budget);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, std::string(100, 'b'));
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().text(), c.error) << c.path;
    }
  }

  ASSERT_TRUE(write_new_scene_file(project_dir_ / "new.bin", "fresh"));
  EXPECT_EQ(read_all(project_dir_ / "new.bin"), "fresh");
  EXPECT_FALSE(write_new_scene_file(file, "other"));
  // The failure alone would not reveal a writer that empties the file before refusing, so the old
  // bytes are checked as well.
  EXPECT_EQ(read_all(file), std::string(100, 'b'));
}

// The order matters: the refusal of an indexed revision needs the rows, the table of damaged
// folders needs them gone, and the successful recovery comes last because it deletes the folder.
TEST_F(SceneAssetFilesTest, RecoveryRemovesOnlyWhatItsMarkerProves) {
  const fs::path dir = published_leftover();
  // Marker and manifest are captured before anything is changed. Restoring these exact bytes makes
  // the manifest match the digest in its marker again.
  const OperationMarker expected = marker_in(dir);
  const std::string marker_text = read_all(dir / kSceneMarkerName);
  const std::string manifest_text = read_all(dir / kSceneManifestName);

  // The marker fits the folder here, so the index rows alone cause the refusal.
  auto indexed = recover_scene_directory(db_, project_dir_, dir, expected);
  ASSERT_FALSE(indexed);
  EXPECT_EQ(indexed.error().text(), "Cannot recover an indexed scene revision");
  forget_index();

  // Rebuilds the folder from nothing, so an extra file or folder left by one case cannot decide
  // the next.
  auto restore = [&] {
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_all(dir / kSceneMarkerName, marker_text);
    write_all(dir / kSceneManifestName, manifest_text);
  };
  // Starts from the captured text and not from the file on disk, so changes never add up. The
  // manifest is left as it is.
  auto with_marker = [&](std::function<void(bj::object&)> change) {
    bj::value m = bj::parse(marker_text);
    change(m.as_object());
    write_all(dir / kSceneMarkerName, json::write(m));
  };
  // Each row breaks one thing, either what the caller claims or what lies on disk. The single
  // space added to the manifest leaves its JSON meaning the same but changes its digest, which
  // shows that the bytes are proved and not the content.
  const struct {
    const char* name;
    std::function<void(OperationMarker&)> expect;  // changes to the caller's marker
    std::function<void()> damage;                  // changes to the folder
    const char* error;
  } cases[] = {
      {"a marker that does not read", [](auto&) {},
       [&] { write_all(dir / kSceneMarkerName, "{\"schemaVersion\":1"); },
       "Scene staging has no valid ownership marker"},
      {"a marker of an unknown schema", [](auto&) {},
       [&] { with_marker([](bj::object& m) { m["schemaVersion"] = 3; }); },
       "Unsupported scene staging schema"},
      {"another operation", [](auto& m) { m.operation_id = "op-2"; }, [] {},
       "Scene staging ownership or operation mismatch"},
      {"another request", [](auto& m) { m.request_sha256 = std::string(64, '0'); }, [] {},
       "Scene staging ownership or operation mismatch"},
      {"a manifest that no longer hashes to its marker", [](auto&) {},
       [&] { write_all(dir / kSceneManifestName, manifest_text + " "); },
       "Scene staging ownership or operation mismatch"},
      {"an extra file", [](auto&) {}, [&] { write_all(dir / "extra.txt", "x"); },
       "Scene staging contains unexpected files; recovery refused"},
      {"an extra folder", [](auto&) {}, [&] { fs::create_directory(dir / "sub"); },
       "Scene staging contains unexpected files; recovery refused"},
  };
  for (const auto& c : cases) {
    restore();
    // Must come after restore, which would undo the damage.
    c.damage();
    OperationMarker caller = expected;
    c.expect(caller);
    auto got = recover_scene_directory(db_, project_dir_, dir, caller);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    EXPECT_TRUE(fs::exists(dir / kSceneManifestName)) << c.name << ": the folder stays";
  }

  // A retry builds a manifest with a new time, so the caller's manifest digest is not compared.
  restore();
  OperationMarker retry = expected;
  retry.manifest_sha256 = std::string(64, 'f');
  ASSERT_TRUE(recover_scene_directory(db_, project_dir_, dir, retry));
  EXPECT_FALSE(fs::exists(dir));
  // A folder that is already gone counts as success, so recovery can be repeated without checking
  // for the folder first.
  EXPECT_TRUE(recover_scene_directory(db_, project_dir_, dir, retry)) << "nothing to recover";
}

// Folder 1 is given a manifest that calls itself revision 2, while the index digest is made to
// agree. The digest check then has nothing to object to, and only the comparison of owner and
// revision can refuse it.
TEST_F(SceneAssetFilesTest, AnIndexedManifestMustBeThatRevisionsOwn) {
  published_leftover();
  const fs::path manifest = revision_dir(1) / kSceneManifestName;
  // Shows that the untouched revision loads, so the refusals below come from the edit.
  ASSERT_TRUE(load_scene_manifest_v1(db_, project_, project_dir_, "harbour", 1));
  // The bytes of another revision, with the index digest made to fit them.
  bj::value moved = bj::parse(read_all(manifest));
  moved.as_object()["revision"] = 2;
  // The same string is written and hashed; serializing it a second time in another style would
  // give a digest that does not fit the file.
  const std::string text = json::write(moved, json::Style::kPretty);
  write_all(manifest, text);
  ASSERT_TRUE(db_.exec("UPDATE project_scene_asset_revisions SET manifest_sha256='" +
                       sha256_hex_of_bytes(text) + "'"));
  auto v1 = load_scene_manifest_v1(db_, project_, project_dir_, "harbour", 1);
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().text(), "Scene manifest owner or revision mismatch");
  // These bytes are still a valid version-1 manifest, so the owner mismatch is the answer here and
  // not a failure to read them as a spatial one.
  auto any = load_scene_manifest(db_, project_, project_dir_, "harbour", 1);
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().text(), "Scene manifest owner or revision mismatch");

  // Revision 2 has no index row, although the manifest in folder 1 now names it: the index decides
  // what exists, not the files.
  auto unindexed = read_indexed_scene_manifest(db_, project_, project_dir_, "harbour", 2);
  ASSERT_FALSE(unindexed);
  EXPECT_EQ(unindexed.error().text(), "Scene revision is not indexed in this project");
}

// Resources shared by several representations count once towards a revision's 128 MiB.
TEST_F(SceneAssetFilesTest, TheRevisionBudgetCountsEachResourceOnce) {
  // 19.5 MiB, which also stays under the 20 MiB allowed for a single resource. Six make 117 MiB
  // and seven make 136.5 MiB.
  constexpr std::size_t kLarge = 19 * 1024 * 1024 + 512 * 1024;  // six stay below 128 MiB
  std::vector<SceneRepresentationV1> reps;
  for (int i = 0; i < 6; ++i) {
    // The fill letters 'a' to 'f' give six different digests; with one letter for all, the six
    // would be a single resource.
    reps.push_back(image_of(stored_picture(kLarge, static_cast<char>('a' + i)),
                            "view-" + std::to_string(i)));
  }
  // Counted per representation, these two would bring the total to 156 MiB and fail. Counted per
  // resource it stays at 117 MiB.
  reps.push_back(image_of(reps[0].resource, "again-0"));
  reps.push_back(image_of(reps[0].resource, "again-1"));
  auto fits = check_scene_resource_budget(project_dir_, reps);
  ASSERT_TRUE(fits) << fits.error().text();

  // A seventh distinct file, 'z', takes the total to 136.5 MiB, past the limit.
  reps.push_back(image_of(stored_picture(kLarge, 'z'), "one-more"));
  auto over = check_scene_resource_budget(project_dir_, reps);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Scene revision resources exceed 128 MiB");

  // A representation whose declared size is not the picture's is refused on its own.
  auto wrong = image_of(reps[0].resource, "wrong");
  // 33 lies within the allowed 1 to 4096, so only a comparison with the decoded picture, 32 high,
  // can find it.
  wrong.height = 33;
  auto refused = check_scene_resource_budget(project_dir_, {wrong});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Scene image dimensions do not match decoded PNG");
}

// A sourced image must carry the bytes of a ready image job of this project; the job id decides
// alone when given, the artifact id only without one, and the output path comes from the
// storage document, else the preview document.
TEST_F(SceneAssetFilesTest, ASourcedImageMustBeTheReadyJobOutputOfThisProject) {
  const std::string bytes = png_of_size(64, 32);
  const fs::path output = outside_ / "job-output.png";
  write_all(output, bytes);
  const std::string at_output = json::write(bj::object{{"absolutePath", output.string()}});
  // An unset optional becomes a NULL column, which is not the same as an empty text.
  struct Job {
    std::string id;
    std::optional<std::string> project, artifact;
    std::string kind, status;
    std::optional<std::string> storage;
    std::string preview;
  };
  // The twins share an artifact id, so a search by artifact alone finds two rows. The rows for
  // another project, no project, a video and a running job each differ from a usable job in the
  // one respect that must get them refused.
  const std::vector<Job> jobs{
      {"job-ready", project_, "art-1", "image", "ready", at_output, "{}"},
      {"job-twin", project_, "art-shared", "image", "ready", at_output, "{}"},
      {"job-twin-2", project_, "art-shared", "image", "ready", at_output, "{}"},
      {"job-preview", project_, "art-p", "image", "ready", std::nullopt, at_output},
      {"job-bad-storage", project_, "art-b", "image", "ready", "not json", at_output},
      {"job-no-path", project_, "art-n", "image", "ready", "{}", "{}"},
      {"job-other", "project-other", "art-o", "image", "ready", at_output, "{}"},
      {"job-orphan", std::nullopt, "art-x", "image", "ready", at_output, "{}"},
      {"job-video", project_, "art-v", "video", "ready", at_output, "{}"},
      {"job-running", project_, "art-r", "image", "running", at_output, "{}"},
  };
  for (const Job& j : jobs) {
    // Capability and display state are the same for all rows, even the video and the running job,
    // so it is kind and status that must decide.
    auto s = db_.prepare(
        "INSERT INTO media_jobs(id,capability_id,kind,status,display_state,prompt,project_id,"
        "artifact_id,storage_json,preview_json,created_at,updated_at) VALUES(?1,'image.generate',"
        "?2,?3,'ready','p',?4,?5,?6,?7,'2026-01-01T00:00:00Z','2026-01-01T00:00:00Z')");
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(s->bind_text(1, j.id));
    ASSERT_TRUE(s->bind_text(2, j.kind));
    ASSERT_TRUE(s->bind_text(3, j.status));
    ASSERT_TRUE(j.project ? s->bind_text(4, *j.project) : s->bind_null(4));
    ASSERT_TRUE(j.artifact ? s->bind_text(5, *j.artifact) : s->bind_null(5));
    ASSERT_TRUE(j.storage ? s->bind_text(6, *j.storage) : s->bind_null(6));
    ASSERT_TRUE(s->bind_text(7, j.preview));
    ASSERT_TRUE(s->run()) << j.id;
  }
  const PrevisAssetRef ref = stored_picture();
  struct Case {
    std::string name;
    std::optional<std::string> job, artifact;
    std::string kind;
    std::string staged;
    std::string error;  // empty: passes
  };
  const std::string mismatch = "Scene source is not a matching ready image in this project";
  // The first two rows stage bytes that match no job and still pass, which shows that nothing is
  // compared without a source. "job-twin" passes although its artifact is shared, because the job
  // id already picks one row; "job-ready" with "art-2" is found by its id and then refused for the
  // artifact.
  const std::vector<Case> cases{
      {"no source, no query", std::nullopt, std::nullopt, "image", "other bytes", ""},
      {"a model never has one", "job-none", "art-1", "model", "other bytes", ""},
      {"the job itself", "job-ready", std::nullopt, "image", bytes, ""},
      {"job and artifact", "job-ready", "art-1", "image", bytes, ""},
      {"artifact alone", std::nullopt, "art-1", "image", bytes, ""},
      {"shared artifact", std::nullopt, "art-shared", "panorama", bytes,
       "Scene source job must resolve uniquely"},
      {"the job id decides", "job-twin", "art-shared", "image", bytes, ""},
      {"unknown job", "job-none", "art-1", "image", bytes,
       "Scene source job must resolve uniquely"},
      {"other artifact", "job-ready", "art-2", "image", bytes, mismatch},
      {"other project", "job-other", std::nullopt, "image", bytes, mismatch},
      {"no project", "job-orphan", std::nullopt, "image", bytes, mismatch},
      {"a video", "job-video", std::nullopt, "image", bytes, mismatch},
      {"still running", "job-running", std::nullopt, "image", bytes, mismatch},
      {"path in the preview", "job-preview", "art-p", "image", bytes, ""},
      {"storage that does not parse", "job-bad-storage", std::nullopt, "image", bytes, ""},
      {"no path", "job-no-path", std::nullopt, "image", bytes,
       "Scene source job output unavailable"},
      {"other bytes", "job-ready", std::nullopt, "image", bytes + "x",
       "Scene resource does not match source job output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneRepresentationV1 r = image_of(ref, "front");
    r.kind = c.kind;
    r.source_job_id = c.job;
    r.source_artifact_id = c.artifact;
    if (c.kind == "model") {
      // Rebuilt from nothing so that no picture fields remain. The job id is kept though no such
      // job exists: a model must pass all the same, in line with scene_source_variant, which
      // reports no source for models.
      r = SceneRepresentationV1{.kind = "model", .id = "m", .resource = ref};
      r.source_job_id = c.job;
    }
    auto checked = verify_scene_source_media_job(db_, project_, r, c.staged);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
  // The job's file is read within the resource budget, its own refusal passed on.
  fs::remove(output);
  SceneRepresentationV1 gone = image_of(ref, "front");
  gone.source_job_id = "job-ready";
  auto missing = verify_scene_source_media_job(db_, project_, gone, bytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Scene file unavailable");
}

}  // namespace
}  // namespace nuvra::domain::design_boards
