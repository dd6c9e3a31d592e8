// Captured pictures into material sets: replays and conflicts by operation id, the choice of the
// target set as sets fill up, and the titles new sets get.
#include "domain/browser_capture/capture_materials.h"

#include "domain/browser_capture/capture_references.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/image_materials/material_set_store.h"
#include "testing/capture_images.h"
#include "wiring/default_project_test_fixture.h"

namespace nuvra::domain::browser_capture {
namespace {

namespace fs = std::filesystem;
namespace im = image_materials;

// Gives each test a default project, its workspace directory and one upload file that the requests
// point to. Tests vary the picture by rewriting that file, not by changing the path.
class CaptureMaterialTest : public wiring::DefaultProjectDbTest {
 protected:
  void SetUp() override {
    DefaultProjectDbTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so the failure is
    // checked here before the database and project are used.
    if (HasFatalFailure()) return;
    auto dir = company::project_workspace_dir(db_, project_);
    ASSERT_TRUE(dir) << dir.error().text();
    project_dir_ = *dir;
    upload_ = project_dir_.parent_path() / "image.bin";
    write_upload(testing::png_bytes());
  }
  // Truncates, so a shorter picture leaves no tail of a longer one behind.
  void write_upload(const std::string& bytes) {
    std::ofstream(upload_, std::ios::binary | std::ios::trunc) << bytes;
  }
  ImageCaptureRequest request(std::string op, std::optional<std::string> set_id = std::nullopt) {
    ImageCaptureRequest r;
    r.operation_id = std::move(op);
    // Derived from the operation id, so two requests built with the same id hash alike and count
    // as a repeat.
    r.upload_id = "upload-" + r.operation_id;
    r.picture = upload_;
    // The page and image hosts differ, to show which one is stored, and the three tags should come
    // down to the single "a" after trimming and dropping blanks and duplicates.
    r.source = {"web",
                "https://pics.example/page",
                "Page",
                "https://cdn.example/p.png",
                "2026-12-28T00:00:00Z",
                {"a", " a ", ""},
                std::nullopt};
    r.set_id = std::move(set_id);
    return r;
  }
  ImageCaptureResult<MaterialCaptureResult> capture(const ImageCaptureRequest& r) {
    return capture_image_into_material_set(db_, project_, project_dir_, r);
  }
  // A failed load is recorded as a test failure and gives 0, so the missing set is never
  // dereferenced.
  std::size_t pictures_of(const std::string& set_id) {
    auto set = im::load_latest_image_material_revision(db_, project_, project_dir_, set_id);
    EXPECT_TRUE(set) << set.error().text();
    return set ? set->images.size() : 0;
  }

  fs::path project_dir_;
  fs::path upload_;
};

// The repeat must return the same set, title and reference with replayed set, and leave one
// picture and one index row behind.
TEST_F(CaptureMaterialTest, OneOperationAddsOnePictureOnce) {
  auto first = capture(request("cap-1"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(first->set_title, "网页收集");
  EXPECT_TRUE(first->reference_id.starts_with("ref-"));
  auto again = capture(request("cap-1"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->set_id, first->set_id);
  EXPECT_EQ(again->set_title, first->set_title);
  EXPECT_EQ(again->reference_id, first->reference_id);
  EXPECT_EQ(pictures_of(first->set_id), 1u);
  // The request holds both pics.example and cdn.example; the image's host wins over the page's.
  EXPECT_EQ(count("SELECT COUNT(*) FROM browser_capture_images WHERE owner_kind = "
                  "'image_material' AND source_host = 'cdn.example'"),
            1);
  auto set = im::load_latest_image_material_revision(db_, project_, project_dir_, first->set_id);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->images[0].purpose, "Visual reference");
  ASSERT_TRUE(set->images[0].capture_source);
  EXPECT_EQ(set->images[0].capture_source->tags, std::vector<std::string>{"a"});

  // The same operation id for anything else is a conflict, and nothing is written.
  auto other_purpose = request("cap-1");
  other_purpose.purpose = "Shoes";
  // Names the very set the first capture ended up in and is still a conflict, because the digest
  // covers the set asked for, which was none, and not the set chosen.
  auto other_set = request("cap-1", first->set_id);
  auto other_upload = request("cap-1");
  // The picture file is unchanged here; a different upload id alone makes it another request.
  other_upload.upload_id = "upload-cap-2";
  for (const auto& r : {other_purpose, other_set, other_upload}) {
    auto conflict = capture(r);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind, ImageCaptureError::Kind::kOperationConflict);
  }
  EXPECT_EQ(pictures_of(first->set_id), 1u);
}

TEST_F(CaptureMaterialTest, RefusalsBeforeAnythingIsWritten) {
  using K = ImageCaptureError::Kind;
  struct Case {
    std::string name;
    std::function<void(ImageCaptureRequest&)> change;
    K kind;
    std::string message;
  };
  // Each case spoils one part of an otherwise good request. An empty message means that the error
  // kind is the whole answer.
  for (const Case& c : std::vector<Case>{
           {"operation id", [](auto& r) { r.operation_id = "a/b"; }, K::kInvalid,
            "operationId is invalid"},
           {"long purpose", [](auto& r) { r.purpose = std::string(2001, 'p'); }, K::kInvalid,
            "purpose is too long"},
           {"time", [](auto& r) { r.source.captured_at = "yesterday"; }, K::kInvalid,
            "capturedAt must be an RFC 3339 time"},
           {"page", [](auto& r) { r.source.url = "file:///etc/passwd"; }, K::kSourceBlocked, ""},
           {"gif", [this](auto&) { write_upload("GIF89a\x01\0\x01\0"); }, K::kImageUnsupported, ""},
           {"too large",
            [this](auto&) {
              // One byte over the limit: the passing capture at the end of this test pads the same
              // picture with one zero less.
              write_upload(testing::png_bytes() + std::string(kCaptureImageLimit - 67, '\0'));
            },
            K::kImageTooLarge, ""},
           {"missing set", [](auto& r) { r.set_id = "material-none"; }, K::kMaterialSetInvalid, ""},
       }) {
    // Puts the good picture back before each case, as the picture cases overwrite the shared file.
    // It must precede the change, or it would undo it.
    write_upload(testing::png_bytes());
    auto r = request("cap-x");
    c.change(r);
    auto refused = capture(r);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, c.kind) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
  }
  // Every refusal used the id "cap-x" and none created a set, not even the unknown set id, which
  // is refused after the picture has been loaded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_material_sets"), 0);
  // Exactly 20 MiB passes.
  write_upload(testing::png_bytes() + std::string(kCaptureImageLimit - 68, '\0'));
  EXPECT_TRUE(capture(request("cap-big")));
}

TEST_F(CaptureMaterialTest, FullSetsArePassedOverAndNewSetsGetFreeTitles) {
  auto first = capture(request("fill-0"));
  ASSERT_TRUE(first) << first.error().message;
  // Together with fill-0 this makes 20 captures, and all of them must land in the first set.
  for (int i = 1; i < 20; ++i) {
    auto next = capture(request("fill-" + std::to_string(i)));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->set_id, first->set_id) << i;  // 19 pictures still take one more
  }
  EXPECT_EQ(pictures_of(first->set_id), 20u);
  // The full set is passed over: a new set, its title the default with the first free number.
  auto overflow = capture(request("fill-20"));
  ASSERT_TRUE(overflow) << overflow.error().message;
  EXPECT_NE(overflow->set_id, first->set_id);
  EXPECT_EQ(overflow->set_title, "网页收集 2");
  // Named explicitly, the full set leads to a new set titled from its own title.
  auto named = capture(request("fill-21", first->set_id));
  ASSERT_TRUE(named) << named.error().message;
  // Both "网页收集" and "网页收集 2" are in use by now, so the full set's own title leads to number 3.
  EXPECT_EQ(named->set_title, "网页收集 3");
  // An archived set can no longer be named.
  exec("UPDATE image_material_sets SET archived_at = '2026-12-28T00:00:00+00:00' WHERE id = '" +
       overflow->set_id + "'");
  // The set has one picture and plenty of room, so its archived state is what causes the refusal.
  auto archived = capture(request("fill-22", overflow->set_id));
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().kind, ImageCaptureError::Kind::kMaterialSetInvalid);
}

TEST_F(CaptureMaterialTest, TitlesLoseATrailingNumberAndTakeTheFirstFreeOne) {
  auto first = capture(request("t-0"));
  ASSERT_TRUE(first);
  // Lands in the same set as the first capture, which has room, so a single set exists and the
  // UPDATE without a WHERE clause renames just that one.
  auto second = capture(request("t-1", std::nullopt));
  ASSERT_TRUE(second);
  // Live titles now: "网页收集". Give one set the title "Moodboard" and one "Moodboard 2".
  exec("UPDATE image_material_set_summaries SET title = 'Moodboard'");
  // Saved directly, without a capture operation, to show that titles of sets made by other means
  // are taken into account too.
  auto extra = im::save_image_material_revision(db_, project_, project_dir_,
                                                {std::nullopt,
                                                 std::nullopt,
                                                 "custom",
                                                 "Moodboard 2",
                                                 "",
                                                 std::nullopt,
                                                 std::nullopt,
                                                 {{std::nullopt, upload_.string(), "", std::nullopt,
                                                   std::nullopt, std::nullopt, std::nullopt}},
                                                 std::nullopt,
                                                 std::nullopt},
                                                std::nullopt);
  ASSERT_TRUE(extra) << extra.error().text();
  struct Case {
    std::string wanted;
    std::string title;
  };
  // With "Moodboard" and "Moodboard 2" in use, the first three cases share one base and get 3.
  // "-2" and "x2" are no unsigned numbers, so those titles stay whole and are free. "Fresh 5"
  // loses its number although nobody uses that title.
  for (const Case& c : std::vector<Case>{
           {"Moodboard 2", "Moodboard 3"},
           {"Moodboard +7", "Moodboard 3"},
           {"Moodboard", "Moodboard 3"},
           {"Moodboard -2", "Moodboard -2"},
           {"Moodboard x2", "Moodboard x2"},
           {"42", "42"},
           {"Fresh 5", "Fresh"},
       }) {
    auto title = choose_capture_set_title(db_, project_, c.wanted);
    ASSERT_TRUE(title) << c.wanted;
    EXPECT_EQ(*title, c.title) << c.wanted;
  }
}

TEST(WebCaptureSetTitleTest, TheWordAloneOrWithAWholeNumber) {
  struct Case {
    const char* title;
    bool web;
  };
  // The number may follow directly or after several spaces, with an optional plus, and must fit 32
  // bits: 4294967295 is the largest that passes. Spaces with no number after them, or anything
  // before the word or after the digits, make it another title.
  for (const Case& c : std::vector<Case>{{"网页收集", true},
                                         {"网页收集 2", true},
                                         {"网页收集2", true},
                                         {"网页收集  +3", true},
                                         {"网页收集 4294967295", true},
                                         {"网页收集 4294967296", false},
                                         {"网页收集   ", false},
                                         {"网页收集 two", false},
                                         {"网页收集 -1", false},
                                         {"网页收集 1 ", false},
                                         {"Moodboard 2", false},
                                         {" 网页收集", false}}) {
    EXPECT_EQ(is_web_capture_set_title(c.title), c.web) << c.title;
  }
}

TEST_F(CaptureMaterialTest, WebCaptureSetsMoveIntoTheReferenceLibrary) {
  // Two pictures captured into the web set, the second twice in another operation.
  ASSERT_TRUE(capture(request("ad-1")));
  // Different bytes for the second capture, so the set holds two distinct pictures and two
  // references are expected from it.
  write_upload(testing::jpeg_bytes());
  auto second = capture(request("ad-2"));
  ASSERT_TRUE(second) << second.error().message;
  // A set titled otherwise is left where it is.
  exec("UPDATE image_material_set_summaries SET title = '网页收集 two' WHERE set_id <> '" +
       second->set_id + "'");
  auto projects = list_projects_with_material_captures(db_);
  ASSERT_TRUE(projects) << projects.error().text();
  EXPECT_EQ(*projects, std::vector<std::string>{project_});

  auto adopted = adopt_web_capture_material_sets(db_, project_, project_dir_);
  ASSERT_TRUE(adopted) << adopted.error().text();
  // Counts sets, not pictures: one set was adopted and it yields the two references checked next.
  EXPECT_EQ(*adopted, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_references"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM browser_capture_images WHERE owner_kind = "
                  "'image_reference' AND reference_id = owner_id"),
            2);
  // The tags and host travel with each picture, while the default purpose "Visual reference" does
  // not become a note.
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_references WHERE tags_json = '[\"a\"]' AND "
                  "source_host = 'cdn.example' AND note = ''"),
            2);
  // The emptied set is archived rather than deleted, and the project then drops out of the list of
  // those with material captures.
  EXPECT_EQ(count("SELECT COUNT(*) FROM image_material_sets WHERE archived_at IS NOT NULL"), 1);
  EXPECT_TRUE(list_projects_with_material_captures(db_)->empty());
  // A second run finds nothing; a capture repeated afterwards answers from the reference.
  EXPECT_EQ(*adopt_web_capture_material_sets(db_, project_, project_dir_), 0u);
  // Repeats ad-2 through the reference entry point instead of the material one; the adopted
  // capture must be recognised by its operation id there.
  auto repeat = capture_reference_image(project_, "ad-2", "", request("ad-2").source, upload_);
  ASSERT_TRUE(repeat) << repeat.error().message;
  EXPECT_TRUE(repeat->replayed);
}

}  // namespace
}  // namespace nuvra::domain::browser_capture
