// Material set revisions against a real data directory: saves, loads with their integrity
// checks, the refusals of a draft, and what an interrupted save leaves behind.
#include "domain/image_materials/material_set_store.h"
#include "domain/image_materials/candidate_acceptance.h"

#include <gtest/gtest.h>

#include "utils/image_codec/rgba_codec.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/image_materials/material_test_fixture.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/capture_images.h"
#include "utils/hash.h"

namespace nuvra::domain::image_materials {
namespace {

namespace fs = std::filesystem;

// Fixture for the tests that need a database and a project folder. The base class supplies db_,
// project_ and project_dir_; the helpers here write source pictures, build drafts from their paths
// and pass them to save_image_material_revision. A typical test saves a first revision with
// draft(), then derives a follow-up with next_of(), since a further save has to name the set and
// the revision it builds on.
class MaterialSetStoreTest : public MaterialProjectTest {
 protected:
  void SetUp() override {
    MaterialProjectTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so this one has to
    // stop by itself before it uses a project_dir_ that may not be set.
    if (HasFatalFailure()) return;
    pictures_ = project_dir_.parent_path() / "pictures";
    fs::create_directories(pictures_);
  }

  // Writes the bytes under pictures_ and gives back the path that a draft carries. The temporary
  // stream closes at the end of its statement, so the file is complete before a save reads it.
  // Using a name twice in one test overwrites the earlier file.
  std::string picture(std::string name, const std::string& bytes) {
    const fs::path path = pictures_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // A draft of a new set: id and expected_revision stay empty. Pictures get the client keys
  // "key-0", "key-1" and so on, in the order of `paths`. The title and purposes carry outer blanks
  // on purpose, so that a saved set shows whether they were trimmed.
  MaterialSetDraft draft(std::vector<std::string> paths) {
    MaterialSetDraft d;
    d.kind = "custom";
    d.title = "  Shelf  ";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      d.images.push_back({"key-" + std::to_string(i), paths[i], " purpose ", std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt});
    }
    return d;
  }
  Result<SavedMaterialSet> save(const MaterialSetDraft& d,
                                const std::optional<MaterialSetOperation>& op = std::nullopt) {
    return save_image_material_revision(db_, project_, project_dir_, d, op);
  }
  // The next revision of `set`: every picture kept, plus `added` ones.
  MaterialSetDraft next_of(const ImageMaterialSet& set, std::vector<std::string> added = {}) {
    MaterialSetDraft d;
    d.id = set.id;
    // The save compares this with the set's current revision and refuses a mismatch as a conflict.
    // A draft made from revision 1 is therefore no longer accepted once revision 2 exists.
    d.expected_revision = set.revision;
    d.kind = kind_text(set.kind);
    d.title = set.title;
    d.cover_reference_id = set.cover_reference_id;
    // Kept pictures have no client key; the reference id in the seventh place marks them as kept.
    // The initialisers go by position, so a field inserted into MaterialImageDraft would shift
    // them. Description, brand kit and profile are not carried over, so the next revision gets the
    // draft's defaults for them.
    for (const auto& image : set.images) {
      d.images.push_back({std::nullopt, image.path, image.purpose, image.role, std::nullopt,
                          std::nullopt, image.id});
    }
    // Added pictures are numbered apart from the kept ones: the first is "new-0" wherever it lands
    // in the image list. An operation has to name them by these keys.
    for (std::size_t i = 0; i < added.size(); ++i) {
      d.images.push_back({"new-" + std::to_string(i), added[i], "", std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt});
    }
    return d;
  }

  fs::path pictures_;
};

TEST_F(MaterialSetStoreTest, SavesANewSetAndLoadsItBack) {
  auto d = draft({picture("a.png", testing::png_bytes()), picture("b.jpg", testing::jpeg_bytes())});
  d.cover_client_key = "key-1";
  auto saved = save(d);
  ASSERT_TRUE(saved) << saved.error().text();
  const ImageMaterialSet& set = saved->set;
  // The prefix "material-" takes 9 characters, which leaves 32 for the generated part.
  EXPECT_EQ(set.id.size(), 41u);
  EXPECT_TRUE(set.id.starts_with("material-"));
  EXPECT_EQ(set.revision, 1u);
  EXPECT_EQ(set.title, "Shelf");
  ASSERT_EQ(set.images.size(), 2u);
  EXPECT_EQ(set.images[0].purpose, "purpose");
  EXPECT_TRUE(set.images[0].available);
  EXPECT_TRUE(set.images[1].path.ends_with(".jpg"));
  // A PNG is stored byte for byte, so the digest of the source bytes is also the digest of the
  // saved file.
  EXPECT_EQ(set.images[0].sha256, sha256_hex_of_bytes(testing::png_bytes()));
  // Ids exist only after the save, so a new picture is chosen as cover by its client key. Here
  // "key-1" maps to the second picture's id, and the cover has to come out as that same id.
  EXPECT_EQ(set.client_key_mapping.at("key-1"), set.images[1].id);
  EXPECT_EQ(set.cover_reference_id, set.images[1].id);
  const fs::path dir = *project_materials_images_dir(project_dir_, set.id, 1);
  // The stored path has its links resolved. The expected one goes through canonical too, or the
  // comparison would fail where the test directory is reached through a link.
  EXPECT_EQ(fs::path(set.manifest_path), fs::canonical(dir / "manifest.json"));
  // The marker file serves a save in progress. Once the rows are committed it must be gone,
  // because a marker left in a folder is what lets a later save treat that folder as an
  // interrupted one.
  EXPECT_FALSE(fs::exists(dir / ".nuvra-material-operation.json"));
  // The query selects the image_count column rather than counting rows, so 2 means that the
  // summary records two pictures.
  EXPECT_EQ(count("SELECT image_count FROM image_material_set_summaries"), 2);
  EXPECT_EQ(storage::first_column_text(db_,
                                       "SELECT source_counts_json FROM "
                                       "image_material_set_summaries"),
            "{\"imported\":2}");
  // No staging folder is left beside the revision.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(MaterialSetStoreTest, NextRevisionsRenewIdsAndCheckTheBase) {
  auto first = save(draft({picture("a.png", testing::png_bytes())}));
  ASSERT_TRUE(first) << first.error().text();
  auto d = next_of(first->set, {picture("w.webp", testing::webp_bytes())});
  // The cover is asked for by its id in revision 1. Kept pictures get new ids in revision 2, so
  // the save has to translate the request, and the cover is compared below with the new id of the
  // same picture.
  d.cover_reference_id = first->set.images[0].id;
  // The operation names only the picture it adds, "new-0". The kept picture must stay out of the
  // receipt's added_reference_ids, and the capture source has to reach the picture with the
  // matching client key.
  MaterialSetOperation op{"op-1", std::string(64, 'a'), {"new-0"}, {}, {}};
  op.capture_sources["new-0"] = {"web",        "https://x.example/",   std::nullopt,
                                 std::nullopt, "2026-12-28T00:00:00Z", {},
                                 std::nullopt};
  auto second = save(d, op);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->set.revision, 2u);
  ASSERT_EQ(second->set.images.size(), 2u);
  EXPECT_NE(second->set.images[0].id, first->set.images[0].id);
  EXPECT_EQ(second->set.cover_reference_id, second->set.images[0].id);
  ASSERT_TRUE(second->set.images[1].capture_source);
  EXPECT_EQ(second->set.images[1].capture_source->url, "https://x.example/");
  ASSERT_TRUE(second->receipt);
  EXPECT_EQ(second->receipt->added_reference_ids,
            std::vector<std::string>{second->set.images[1].id});
  // The stored receipt is compared as text, so the row must hold the same serialisation as the
  // receipt handed back to the caller.
  EXPECT_EQ(storage::first_column_text(db_,
                                       "SELECT receipt_json FROM "
                                       "image_material_candidate_acceptances"),
            to_json_text(*second->receipt));
  // The first revision still loads by number; the latest is the second.
  auto latest = load_latest_image_material_revision(db_, project_, project_dir_, first->set.id);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->revision, 2u);

  struct Case {
    std::optional<std::string> id;
    std::optional<std::uint32_t> expected;
    std::string error;
  };
  // The set is at revision 2 by now. An existing id without an expected revision conflicts just
  // like the outdated revision 1, so leaving the number out is no way to overwrite. A number
  // without an id points at a set that does not exist, and the blank in "bad id" breaks the id
  // rule.
  for (const Case& c : std::vector<Case>{
           {first->set.id, std::nullopt, "Material revision conflict; reload before saving"},
           {first->set.id, 1, "Material revision conflict; reload before saving"},
           {std::nullopt, 5, "Material revision no longer exists"},
           {"bad id", std::nullopt, "Invalid material set id"},
       }) {
    auto stale = draft({picture("c.png", testing::png_bytes())});
    stale.id = c.id;
    stale.expected_revision = c.expected;
    auto refused = save(stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.error);
  }
}

TEST_F(MaterialSetStoreTest, DraftRefusals) {
  const std::string png = picture("a.png", testing::png_bytes());
  struct Case {
    std::string name;
    std::function<void(MaterialSetDraft&)> change;
    std::string error;
  };
  const std::string limits =
      "Material title is required (160 characters maximum); description limit is 8000";
  // Each case spoils one thing in an otherwise valid draft, so the message shows which check
  // answered. The 21 pictures are copies of one and thus repeat its client key as well; the
  // expected message is the one about the count, so the count is checked before the keys.
  for (const Case& c : std::vector<Case>{
           {"blank title", [](auto& d) { d.title = "  "; }, limits},
           {"long title", [](auto& d) { d.title = std::string(161, 't'); }, limits},
           {"no pictures", [](auto& d) { d.images.clear(); },
            "Material sets require 1 to 20 images; brand kits may be saved without image "
            "references"},
           {"21 pictures", [&](auto& d) { d.images.resize(21, d.images[0]); },
            "Material sets require 1 to 20 images; brand kits may be saved without image "
            "references"},
           {"repeated key", [](auto& d) { d.images.push_back(d.images[0]); },
            "Draft client keys must be nonempty, bounded and unique"},
           {"both covers",
            [](auto& d) {
              d.cover_client_key = "key-0";
              d.cover_reference_id = "ref-x";
            },
            "Choose one cover identity"},
           {"relative path", [](auto& d) { d.images[0].path = "a.png"; },
            "Reference image requires an absolute local path"},
           {"gif", [&](auto& d) { d.images[0].path = picture("g.gif", "GIF89a\x01\0\x01\0"); },
            "Only PNG, JPEG and WebP reference images are supported"},
           {"unknown kept picture", [](auto& d) { d.images[0].existing_reference_id = "ref-x"; },
            "Existing reference was not found in the baseline revision"},
           // The kept picture is refused before its website address is looked at.
           {"unknown kept website picture",
            [](auto& d) {
              // Kind, path and address are set together so that the draft is a plausible website
              // picture and the unknown reference id is what gets it refused.
              d.kind = "product";
              d.images[0].existing_reference_id = "ref-x";
              d.images[0].path = "https://shop.example/a.png";
              d.images[0].website_image_url = "https://shop.example/a.png";
            },
            "Existing reference was not found in the baseline revision"},
       }) {
    auto d = draft({png});
    c.change(d);
    auto refused = save(d);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), c.error) << c.name;
  }
  // No refused draft may leave a set behind; one count after the loop covers all the cases,
  // because they share the same database.
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_material_sets"), 0);
}

TEST(MaterialSaveChecks, BaselineReferencesAndCoversMatchIdsExactly) {
  ImageMaterialSet baseline;
  baseline.images.push_back({"ref-a", "a.png", "", std::nullopt, std::nullopt, std::nullopt});
  baseline.images.push_back({"ref-B", "b.png", "", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_NE(find_baseline_reference(baseline, "ref-B"), nullptr);
  EXPECT_EQ(find_baseline_reference(baseline, "ref-B")->path, "b.png");
  // Near misses: another letter case, a blank before, a blank after, and the empty id. Matching
  // without case or after trimming would find a picture for one of the first three.
  for (std::string_view miss : {"ref-b", " ref-a", "ref-a ", ""}) {
    EXPECT_EQ(find_baseline_reference(baseline, miss), nullptr) << "'" << miss << "'";
  }

  const std::map<std::string, std::string> retained{{"ref-a", "ref-new-a"}};
  // `accepted` is separate from `cover` because an empty cover can be a success: no request is
  // accepted and gives no cover, while an id that was not retained is an error.
  const struct {
    std::optional<std::string> requested;
    std::optional<std::string> cover;  // when accepted
    bool accepted;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {"ref-a", "ref-new-a", true},
      {"REF-A", std::nullopt, false},
      {"ref-B", std::nullopt, false},  // in the baseline, but dropped by the save
  };
  for (const auto& c : cases) {
    auto got = resolve_cover_reference(c.requested, retained);
    if (c.accepted) {
      ASSERT_TRUE(got) << c.requested.value_or("none");
      EXPECT_EQ(*got, c.cover);
    } else {
      ASSERT_FALSE(got) << *c.requested;
      EXPECT_EQ(got.error().text(), "Cover reference was not retained from the baseline revision");
    }
  }
  EXPECT_TRUE(resolve_cover_reference(std::nullopt, {}));
}

// A cover the save drops from the baseline ends the save before it touches any folder.
TEST(MaterialSaveChecks, UnreplacedReferencesAreKeptByTheirIds) {
  // This picture has every kind of detail filled in, including a digest and available = false. A
  // draft has no place for the digest, capture source or availability, and a picture marked
  // unavailable must be kept like the others.
  ImageMaterialReference portrait;
  portrait.id = "ref-a";
  portrait.path = "/p/ref-a.png";
  portrait.purpose = "Portrait";
  portrait.role = "portrait";
  portrait.source_artifact_id = "art-1";
  portrait.source_job_id = "job-1";
  portrait.website_image_url = "https://example.com/a.png";
  portrait.capture_source = ImageMaterialCaptureSource{};
  portrait.sha256 = std::string(64, 'a');
  portrait.available = false;
  ImageMaterialReference loose;
  loose.id = "ref-b";
  loose.path = "/p/ref-b.png";
  loose.purpose = "Anything";
  ImageMaterialReference full_body = portrait;
  full_body.id = "ref-c";
  full_body.role = "full_body";
  const std::vector<ImageMaterialReference> references{portrait, loose, full_body};

  // Runs the step function to its end. The function shortens `rest` through the reference, so the
  // loop ends only if each call moves past the picture it returns, and an empty `rest` shows that
  // skipped pictures at the end were consumed too.
  const auto kept = [&](const std::set<std::string>& replaced) {
    std::span<const ImageMaterialReference> rest(references);
    std::vector<MaterialImageDraft> out;
    while (auto image = keep_unreplaced_material_references(rest, replaced)) out.push_back(*image);
    EXPECT_TRUE(rest.empty());
    return out;
  };
  const auto ids = [](const std::vector<MaterialImageDraft>& images) {
    std::vector<std::string> out;
    for (const auto& image : images) out.push_back(image.existing_reference_id.value_or("<none>"));
    return out;
  };
  // With ref-a, ref-c and ref-x replaced, the first call passes over ref-a and gives ref-b; the
  // second passes over ref-c and gives nothing. The unknown ref-x has no effect. The last case
  // shows that ids differing in letter case or by a trailing blank replace nothing.
  const struct {
    std::set<std::string> replaced;
    std::vector<std::string> kept;
  } cases[] = {
      {{}, {"ref-a", "ref-b", "ref-c"}},
      {{"ref-b"}, {"ref-a", "ref-c"}},
      {{"ref-a", "ref-c", "ref-x"}, {"ref-b"}},
      {{"ref-a", "ref-b", "ref-c"}, {}},
      {{"REF-A", "ref-a "}, {"ref-a", "ref-b", "ref-c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(kept(c.replaced)), c.kept);

  const auto all = kept({});
  ASSERT_EQ(all.size(), 3u);
  for (const auto& image : all) EXPECT_FALSE(image.client_key);
  EXPECT_EQ(all[0].path, "/p/ref-a.png");
  EXPECT_EQ(all[0].purpose, "Portrait");
  EXPECT_EQ(all[0].role, "portrait");
  EXPECT_EQ(all[0].source_artifact_id, "art-1");
  EXPECT_EQ(all[0].source_job_id, "job-1");
  EXPECT_EQ(all[0].website_image_url, "https://example.com/a.png");
  EXPECT_EQ(all[1].purpose, "Anything");
  EXPECT_FALSE(all[1].role);
  EXPECT_FALSE(all[1].source_artifact_id);
  EXPECT_FALSE(all[1].source_job_id);
  EXPECT_FALSE(all[1].website_image_url);
  EXPECT_EQ(all[2].role, "full_body");

  // An already empty list has to answer nothing on the first call, without reading an element.
  std::span<const ImageMaterialReference> none;
  EXPECT_FALSE(keep_unreplaced_material_references(none, {}));
}

TEST_F(MaterialSetStoreTest, ADroppedCoverEndsTheSaveBeforeAnyFile) {
  auto first = save(draft({picture("a.png", testing::png_bytes()),
                           picture("b.png", testing::png_bytes())}));
  ASSERT_TRUE(first) << first.error().text();
  const fs::path revisions =
      project_materials_images_dir(project_dir_, first->set.id, 1)->parent_path();
  // Directory iteration has no set order, so the names are sorted to make two listings comparable.
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(revisions)) {
      names.push_back(e.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  };
  // A folder that is nobody's at the next revision's place: a save that got as far as claiming
  // that place would stop at it with another message.
  fs::create_directory(revisions / "2");
  const auto before = listing();

  // Picks the second picture, which pop_back then removes from the draft. Its id is still valid in
  // the baseline, so the refusal rests on the picture not being kept.
  const std::string dropped = first->set.images[1].id;
  auto d = next_of(first->set);
  d.images.pop_back();
  std::string other_case = first->set.images[0].id;
  // std::toupper is undefined for negative values other than EOF, and char may be signed, hence
  // the cast to unsigned char first.
  for (char& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& cover : {dropped, other_case}) {
    d.cover_reference_id = cover;
    auto refused = save(d);
    ASSERT_FALSE(refused) << cover;
    EXPECT_EQ(refused.error().text(), "Cover reference was not retained from the baseline revision");
    EXPECT_EQ(listing(), before) << cover;
  }
  // The placeholder occupies revision 2's place, so it has to go before a save can succeed. The
  // refused draft is then used again with only its cover changed.
  fs::remove(revisions / "2");
  d.cover_reference_id = first->set.images[0].id;
  auto kept = save(d);
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_EQ(kept->set.images.size(), 1u);
  EXPECT_EQ(kept->set.cover_reference_id, kept->set.images[0].id);

  d = next_of(kept->set);
  d.cover_reference_id.reset();
  // This is the set's third revision, yet the count of summary rows below is 1: the table holds
  // one row for the set, not one per revision.
  auto coverless = save(d);
  ASSERT_TRUE(coverless) << coverless.error().text();
  EXPECT_FALSE(coverless->set.cover_reference_id);
  // A set without a brand kit has no brand preview: the column stays NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_material_set_summaries WHERE brand_preview_json IS "
                  "NULL"),
            1);
}

TEST(MaterialSaveChecks, AcceptanceNeedsItsCommittedReceiptAndBrandPreviewsTheirForm) {
  // A default result has no receipt, as after a save without an operation. For an acceptance that
  // is an error, even though the save itself may have gone through.
  SavedMaterialSet without;
  auto missing = require_acceptance_receipt(without);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Candidate acceptance receipt was not committed");
  SavedMaterialSet with{{}, AcceptImageMaterialCandidateReceipt{"op", "d", "s", 2, {}, {}, {}}};
  auto present = require_acceptance_receipt(with);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->operation_id, "op");

  // Without a preview there is no text at all, which is what leaves the column NULL. Within a
  // preview a missing colour drops its key, while the font count is written even when it is 0.
  EXPECT_EQ(encode_brand_preview(std::nullopt), std::nullopt);
  EXPECT_EQ(encode_brand_preview(ImageMaterialBrandSummaryPreview{std::nullopt, 2}),
            R"({"fontCount":2})");
  EXPECT_EQ(encode_brand_preview(ImageMaterialBrandSummaryPreview{"#102030", 0}),
            R"({"primaryColor":"#102030","fontCount":0})");
}

TEST_F(MaterialSetStoreTest, LimitsCountTheTrimmedTexts) {
  auto d = draft({picture("a.png", testing::png_bytes())});
  // Untrimmed, the description has 8003 characters and the purpose 2003, both over their limits.
  // They pass only because the lengths are taken after trimming.
  d.description = "  " + std::string(8000, 'd') + "\n";
  d.images[0].purpose = "\t" + std::string(2000, 'p') + "  ";
  auto saved = save(d);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->set.description, std::string(8000, 'd'));
  EXPECT_EQ(saved->set.images[0].purpose, std::string(2000, 'p'));
  d.description = std::string(8001, 'd');
  EXPECT_EQ(save(d).error().text(),
            "Material title is required (160 characters maximum); description limit is 8000");
  // The description has to be within its limit again, or its error would be the one reported
  // instead of the purpose's.
  d.description.clear();
  d.images[0].purpose = std::string(2001, 'p');
  EXPECT_EQ(save(d).error().text(), "Image purpose limit is 2000 characters");
}

// A second save of the same revision while the first waits for the write lock: it is refused
// and leaves the first one's staging folder alone, so the first still commits.
TEST_F(MaterialSetStoreTest, ASaveInFlightKeepsItsStagingFolder) {
  auto first = save(draft({picture("a.png", testing::png_bytes())}));
  ASSERT_TRUE(first) << first.error().text();
  const MaterialSetDraft next = next_of(first->set);
  const fs::path revisions =
      project_materials_images_dir(project_dir_, first->set.id, 1)->parent_path();
  // SQLite lets one connection write at a time. While this one holds an immediate transaction, a
  // save can stage its files but has to wait at its own immediate transaction, which holds it at
  // the point this test needs.
  auto blocker = storage::open_app_database();
  ASSERT_TRUE(blocker) << blocker.error().text();
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE"));

  // Written by the writer thread and read here only after join(), so it needs no lock.
  std::optional<Result<SavedMaterialSet>> waiting;
  // The thread opens its own connection, because db_ is used for the second save at the same time.
  std::thread writer([&] {
    auto own = storage::open_app_database();
    if (!own) {
      waiting.emplace(fail(own.error()));
      return;
    }
    waiting.emplace(save_image_material_revision(*own, project_, project_dir_, next, std::nullopt));
  });
  // A staging folder counts only once it contains the marker, so the test does not go on while the
  // first save is still at an earlier step. The error code keeps a folder that cannot be opened
  // from throwing.
  auto staged = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(revisions, ec)) {
      if (entry.path().filename().string().starts_with(".import-") &&
          fs::exists(entry.path() / ".nuvra-material-operation.json")) {
        return true;
      }
    }
    return false;
  };
  bool seen = false;
  // Waits up to 500 times 10 ms, about five seconds, and stops as soon as the staging folder
  // shows.
  for (int i = 0; i < 500 && !(seen = staged()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Result<SavedMaterialSet> second = fail("not run");
  if (seen) second = save(next);
  // Looked at while the lock is still held. After the rollback the first save moves its staging
  // folder away itself, and the answer would mean nothing.
  const bool still_staged = staged();
  ASSERT_TRUE(blocker->exec("ROLLBACK"));
  writer.join();

  // Results are checked only after the join: a failed ASSERT leaves the function, and destroying a
  // thread that is still joinable ends the whole process.
  ASSERT_TRUE(seen) << "the first save never reached its commit";
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Material revision is being written");
  EXPECT_TRUE(still_staged);
  ASSERT_TRUE(waiting && *waiting) << (waiting ? waiting->error().text() : "no result");
  EXPECT_EQ((*waiting)->set.revision, 2u);
}

TEST(ReferenceImageBytesTest, PicturesAreKnownByContentAndDecodedWhole) {
  // A PNG whose header says 8000 x 5001: refused before a pixel is decoded.
  const std::string oversized =
      std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0d", 12) +
      std::string(
          "\x49\x48\x44\x52\x00\x00\x1f\x40\x00\x00\x13\x89\x08\x00\x00\x00\x00"
          "\xd2\xdd\xd7\x20",
          21) +
      std::string("\0\0\0\0IDAT\x35\xaf\x06\x1e\0\0\0\0IEND\xae\x42\x60\x82", 24);
  std::string truncated = testing::png_bytes();
  // A PNG ends with a 12-byte IEND chunk, so cutting 20 bytes also takes 8 from the chunk before
  // it. The header stays intact, so the fault shows only when the pixels are decoded.
  truncated.resize(truncated.size() - 20);
  struct Case {
    const char* name;
    std::string bytes;
    std::string result;  // the extension, or the refusal
  };
  // 8000 x 5001 is 40,008,000 pixels, just over the limit of 40,000,000. The last case is one byte
  // over 20 MiB and no picture at all; it gets the size message, so the size is checked before the
  // content. A GIF is recognised but not accepted, while "hello" is not recognised as a picture.
  for (const Case& c : std::vector<Case>{
           {"png", testing::png_bytes(), "png"},
           {"jpeg", testing::jpeg_bytes(), "jpg"},
           {"webp", testing::webp_bytes(), "webp"},
           {"gif", testing::gif_bytes(), "Only PNG, JPEG and WebP reference images are supported"},
           {"text", "hello", "Invalid reference image"},
           {"8000 x 5001", oversized, "Reference image exceeds 40 megapixels"},
           {"png data cut short", truncated,
            "Corrupt reference image: the picture's data does not decode"},
           {"jpeg without a frame", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10),
            "Invalid reference image: the picture's header does not read"},
           {"21 MiB", std::string(20 * 1024 * 1024 + 1, 'x'),
            "Reference image must be a file of at most 20 MB"},
       }) {
    auto checked = validate_reference_image_bytes(c.bytes);
    EXPECT_EQ(checked ? checked->extension : checked.error().text(), c.result) << c.name;
  }
}

TEST_F(MaterialSetStoreTest, SvgLogosAreCheckedAndDrawnAsPng) {
  // Decodes the drawn PNG to learn its real size. A failed decode gives 0 x 0, which matches none
  // of the expected sizes.
  auto drawn_size = [](const ReferenceImageFile& file) {
    std::vector<std::uint8_t> bytes(file.bytes.begin(), file.bytes.end());
    auto image = image_codec::decode_rgba(bytes, [](auto, auto) { return true; });
    return image ? std::pair(image->width, image->height) : std::pair(0u, 0u);
  };
  // The longest side is scaled to 1024: 100 x 50 times 10.24 gives 1024 x 512.
  const std::string wide = R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50">)"
                           R"(<rect width="100" height="50" fill="#c00"/></svg>)";
  auto png = rasterize_svg_logo(wide);
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->extension, "png");
  EXPECT_EQ(drawn_size(*png), std::pair(1024u, 512u));
  // This drawing has no width or height, so its size comes from the viewBox. Scaling 4000 x 1 by
  // 0.256 would give a height of 0.256; the result still has to be one pixel high.
  auto line = rasterize_svg_logo(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4000 1"><rect width="4000" )"
      R"(height="1"/></svg>)");
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(drawn_size(*line), std::pair(1024u, 1u));

  struct Case {
    const char* name;
    std::string svg;
    std::string error;
  };
  // The mixed-case ONLOAD and Script show that the check ignores letter case. The oversized logo
  // has 1,000,011 bytes: a million blanks plus 11 for the tags.
  for (const Case& c : std::vector<Case>{
           {"an event handler", R"svg(<svg xmlns="http://www.w3.org/2000/svg" ONLOAD="x()"/>)svg",
            "SVG logo contains unsupported active content"},
           {"a script", R"(<SVG><Script>x()</Script></SVG>)",
            "SVG logo contains unsupported active content"},
           {"no svg element", "<html></html>", "SVG logo contains unsupported active content"},
           {"not UTF-8", "<svg>\xff</svg>", "Invalid SVG logo"},
           {"over 1 MB", "<svg>" + std::string(1'000'000, ' ') + "</svg>",
            "SVG logo must be a file of at most 1 MB"},
           {"no size", R"(<svg xmlns="http://www.w3.org/2000/svg"/>)",
            "SVG logo has no drawable size"},
       }) {
    auto drawn = rasterize_svg_logo(c.svg);
    ASSERT_FALSE(drawn) << c.name;
    EXPECT_EQ(drawn.error().text(), c.error) << c.name;
  }

  // A local file named .SVG is drawn; the saved revision holds the PNG.
  const std::string logo = picture("LOGO.SVG", wide);
  auto prepared = prepare_local_material_image(logo);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->extension, "png");
  // A directory is not a plain file and gets the same message as a file that is too large.
  EXPECT_EQ(prepare_local_material_image(project_dir_.parent_path()).error().text(),
            "Reference image must be a file of at most 20 MB");
  auto saved = save(draft({logo}));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(saved->set.images[0].path.ends_with(".png")) << saved->set.images[0].path;
}

TEST_F(MaterialSetStoreTest, LoadsCheckTheManifestAndThePictures) {
  auto saved = save(draft({picture("a.png", testing::png_bytes())}));
  ASSERT_TRUE(saved) << saved.error().text();
  // A changed picture only makes that picture unavailable.
  std::ofstream(saved->set.images[0].path, std::ios::binary | std::ios::app) << "x";
  // The appended byte changes the picture's digest. The load still succeeds, so the rest of the
  // set stays usable and only this picture is marked.
  auto loaded = load_latest_image_material_revision(db_, project_, project_dir_, saved->set.id);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_FALSE(loaded->images[0].available);
  // A changed manifest fails the load.
  std::ofstream(saved->set.manifest_path, std::ios::binary | std::ios::app) << " ";
  // A trailing blank leaves the JSON valid, so it is the comparison with the digest pinned in the
  // database that refuses the manifest, not the parser.
  auto tampered = load_latest_image_material_revision(db_, project_, project_dir_, saved->set.id);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().text(), "Material manifest integrity check failed");
  auto missing = load_latest_image_material_revision(db_, project_, project_dir_, "material-x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Material set not found in this project");
}

TEST_F(MaterialSetStoreTest, AFolderLeftByAnInterruptedSaveIsClearedOnlyWhenItProvesItsOwner) {
  auto first = save(draft({picture("a.png", testing::png_bytes())}));
  ASSERT_TRUE(first) << first.error().text();
  const fs::path dir1 = *project_materials_images_dir(project_dir_, first->set.id, 1);
  const fs::path dir2 = *project_materials_images_dir(project_dir_, first->set.id, 2);
  // A crash between the move and the commit: revision 2's folder with its marker, no rows.
  fs::copy(dir1, dir2, fs::copy_options::recursive);
  std::string manifest;
  {
    // The inner block closes the file before the save below has to clear the folder.
    std::ifstream in(dir2 / "manifest.json", std::ios::binary);
    manifest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Revision 1's folder lost its marker when it was committed, so the copy needs one written by
  // hand. It names this project, set and revision 2, and its digest is taken from the copied
  // manifest, so folder and marker agree and the save may clear the folder and use its place.
  const MaterialOperationMarker marker{
      1, "save-x", project_, first->set.id, 2, sha256_hex_of_bytes(manifest)};
  std::ofstream(dir2 / ".nuvra-material-operation.json") << to_json_text(marker);
  auto second = save(next_of(first->set));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->set.revision, 2u);

  // A leftover whose manifest no longer matches its marker stays and stops the save.
  const fs::path dir3 = *project_materials_images_dir(project_dir_, first->set.id, 3);
  fs::copy(dir1, dir3, fs::copy_options::recursive);
  // The set and revision are right here, but the digest does not belong to the copied manifest.
  // The folder then cannot be proved to be a save's leftover, so it must survive and the save has
  // to give up.
  const MaterialOperationMarker stale{
      1, "save-y", project_, first->set.id, 3, std::string(64, '0')};
  std::ofstream(dir3 / ".nuvra-material-operation.json") << to_json_text(stale);
  auto refused = save(next_of(second->set));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Unindexed material revision ownership marker does not match");
  EXPECT_TRUE(fs::exists(dir3 / "manifest.json"));
}

}  // namespace
}  // namespace nuvra::domain::image_materials
