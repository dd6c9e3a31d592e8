// The reference library on a real data directory: pictures checked by decoding them, one row
// and one file per content, tags merged, search and paging, availability, removal, first use.
#include "domain/browser_capture/image_references.h"

#include <gtest/gtest.h>

#include <fstream>

#include <png.h>
#include <boost/json.hpp>

#include "domain/browser_capture/capture_references.h"
#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "testing/capture_images.h"
#include "utils/time.h"
#include "wiring/default_project_test_fixture.h"

namespace nuvra::domain::browser_capture {
namespace {

namespace fs = std::filesystem;
using Kind = ImageCaptureError::Kind;

// A grey PNG of any size, written by the library (large ones compress to little).
std::string gray_png(std::uint32_t width, std::uint32_t height) {
  // The struct must start zeroed with `version` set, because libpng's simplified API checks both
  // before it writes anything.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height, 0x80);
  png_alloc_size_t size = 0;
  // With a null buffer the call writes nothing and only stores the needed byte count in `size`.
  // The second call fills a buffer of that length and sets `size` to the bytes really written, so
  // `out` is cut to it afterwards.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Each test gets a database with one default project, and `root_` holds that project's workspace
// folder. The helpers feed pictures from the temporary folder into the library, so sources and
// stored copies never share a path.
class ImageReferenceLibraryTest : public wiring::DefaultProjectDbTest {
 protected:
  void SetUp() override {
    DefaultProjectDbTest::SetUp();
    // A fatal failure in the base setup returns only from the base method, so without this check
    // the code below would go on with a half-built `db_` and `project_`.
    if (HasFatalFailure()) return;
    auto root = company::project_workspace_dir(db_, project_);
    ASSERT_TRUE(root) << root.error().text();
    root_ = *root;
  }
  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // when the path is returned. Reusing a name overwrites the earlier picture.
  fs::path picture(const std::string& name, const std::string& bytes) {
    const fs::path path = temp_path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The values serve the tests: page and image have different hosts, so `img.example` as the
  // stored host shows that the image address is the one used, and the title carries `%` and `_`
  // for the literal search cases.
  image_materials::ImageMaterialCaptureSource source(std::vector<std::string> tags = {}) const {
    image_materials::ImageMaterialCaptureSource s;
    s.kind = "web";
    s.url = "https://pics.example/page";
    s.title = "Cats 100% real_photos";
    s.image_url = "https://img.example/cat.png";
    s.captured_at = "2026-12-28T00:00:00Z";
    s.tags = std::move(tags);
    return s;
  }
  ImageCaptureResult<StoredReference> store(const std::string& project, const fs::path& root,
                                            const fs::path& file, std::vector<std::string> tags,
                                            std::string note = {},
                                            std::string now = "2026-12-28T01:00:00+00:00") {
    // The store function works inside its caller's transaction, so one is opened here. It is
    // committed only when the store succeeded; a refused picture leaves it uncommitted.
    auto transaction = storage::Transaction::immediate(db_);
    EXPECT_TRUE(transaction);
    auto stored =
        store_reference_image(db_, project, root, file, note, source(std::move(tags)), now);
    if (stored) {
      EXPECT_TRUE(transaction->commit());
    }
    return stored;
  }
  // The workspace is the folder named after the slug under the temporary path. Only the id is
  // returned, so callers build the same path again to reach the project's files.
  std::string make_project(const std::string& slug) {
    auto tenant = company::resolve_local_tenant_context();
    EXPECT_TRUE(tenant);
    auto co = company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    EXPECT_TRUE(co);
    company::NewProject fresh;
    fresh.tenant_id = tenant->tenant_id;
    fresh.company_id = co->id;
    fresh.workspace_root = (temp_path() / slug).string();
    fresh.workspace_mode = "external";
    fresh.slug = slug;
    fresh.name = slug;
    fresh.status = "active";
    fresh.created_by = fresh.updated_by = tenant->owner_user_id;
    auto made = company::create_project(fresh);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }
  std::size_t files_in(const fs::path& root) {
    std::error_code ec;
    std::size_t n = 0;
    // With the error code overload a missing folder gives an end iterator instead of an exception,
    // so a library that was never created counts as 0 files.
    for (const auto& entry : fs::directory_iterator(root / "References" / "Images", ec)) {
      (void)entry;
      ++n;
    }
    return n;
  }

  fs::path root_;
};

TEST_F(ImageReferenceLibraryTest, PicturesAreCheckedByDecodingThem) {
  std::string truncated = testing::png_bytes();
  // A PNG's end chunk takes 12 bytes, so cutting 20 also removes 8 from the chunk before it.
  // Checking only the signature and size would still accept this picture.
  truncated.resize(truncated.size() - 20);  // the header reads, the data stops
  std::string big_file = testing::png_bytes();
  // 20 * 1024 * 1024 = 20,971,520 bytes, the largest size accepted. The table adds one byte to the
  // same content for the first refused size.
  big_file.resize(20'971'520, '\0');  // padding after the end chunk
  struct Case {
    const char* name;
    std::string bytes;
    // Empty means the picture must load, and only then is `extension` compared; a set value is the
    // exact error kind expected.
    std::optional<Kind> refusal;
    const char* extension;
  };
  // The first column is only a label for failure messages. The size limits are tested on both
  // sides: 8000 x 5000 is 40,000,000 pixels and passes, 8000 x 5001 is 40,008,000 and is too large
  // although its file is small.
  const std::vector<Case> cases = {
      {"png", testing::png_bytes(), std::nullopt, "png"},
      {"jpeg", testing::jpeg_bytes(), std::nullopt, "jpg"},
      {"webp", testing::webp_bytes(), std::nullopt, "webp"},
      {"named.jpg", testing::png_bytes(), std::nullopt, "png"},
      {"gif", testing::gif_bytes(), Kind::kImageUnsupported, ""},
      {"svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", Kind::kImageUnsupported, ""},
      {"truncated png", truncated, Kind::kImageUnsupported, ""},
      {"jpeg header only", std::string("\xFF\xD8\xFF\xE0", 4), Kind::kImageUnsupported, ""},
      {"webp header only", testing::webp_bytes().substr(0, 30), Kind::kImageUnsupported, ""},
      {"20 MiB", big_file, std::nullopt, "png"},
      {"20 MiB and a byte", big_file + "x", Kind::kImageTooLarge, ""},
      {"8000 x 5000", gray_png(8000, 5000), std::nullopt, "png"},
      {"8000 x 5001", gray_png(8000, 5001), Kind::kImageTooLarge, ""},
  };
  for (const Case& c : cases) {
    // Every case is written to the same `picture.bin`, so the extension reported can come only
    // from the bytes.
    auto loaded = load_capture_picture(picture("picture.bin", c.bytes));
    if (c.refusal) {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().kind, *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
      EXPECT_EQ(loaded->extension, c.extension) << c.name;
    }
  }
  // A folder instead of a file is answered as an unsupported image, not as a storage error.
  EXPECT_EQ(load_capture_picture(temp_path()).error().kind, Kind::kImageUnsupported);
}

TEST_F(ImageReferenceLibraryTest, OneRowAndOneFilePerContentAndProject) {
  // PNG bytes under a `.jpg` name: the stored file must end in `.png`, following the content and
  // not the source name.
  const fs::path cat = picture("cat.jpg", testing::png_bytes());
  auto first = store(project_, root_, cat, {"cat", "pet"}, "note");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->reused);
  ASSERT_TRUE(first->created_file);
  EXPECT_EQ(first->created_file->filename().string(), first->reference_id + ".png");
  EXPECT_EQ(first->source_host, "img.example");
  EXPECT_TRUE(first->reference_id.starts_with("imgref-"));

  // The second save brings one known tag and one new one, and no note. `pet` is not repeated and
  // `cute` goes to the end. `created_file` stays empty because nothing was written, so a caller
  // cleaning up after a failure cannot remove the first save's file.
  auto again = store(project_, root_, cat, {"pet", "cute"});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->reference_id, first->reference_id);
  EXPECT_FALSE(again->created_file);
  auto read = get_image_reference(db_, first->reference_id);
  // Two checks: the outer result says the query worked, the inner optional that the row exists.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->tags, (std::vector<std::string>{"cat", "pet", "cute"}));
  EXPECT_EQ((*read)->note, "note");  // the first save's note and times stay
  EXPECT_EQ((*read)->mime_type, "image/png");
  EXPECT_EQ((*read)->relative_path, "References/Images/" + first->reference_id + ".png");
  EXPECT_EQ(files_in(root_), 1u);

  // The file went missing: the next save of the content writes it back.
  fs::remove(*first->created_file);
  // The file returns under its old name, so the path already stored in the row stays valid.
  ASSERT_TRUE(store(project_, root_, cat, {}));
  EXPECT_TRUE(fs::exists(*first->created_file));

  // Content is unique per project only: the same bytes in a second project get their own id, row
  // and file.
  const std::string other = make_project("other");
  const fs::path other_root = temp_path() / "other";
  auto elsewhere = store(other, other_root, cat, {});
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->reused);
  EXPECT_NE(elsewhere->reference_id, first->reference_id);
  EXPECT_EQ(files_in(other_root), 1u);

  EXPECT_EQ(store("missing", root_, cat, {}).error().kind, Kind::kProjectInvalid);
}

TEST_F(ImageReferenceLibraryTest, TagsNotesAndStoredPaths) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("t" + std::to_string(i));
  // At 20 tags the list is full and a new one is dropped without an error.
  EXPECT_EQ(merge_reference_tags(twenty, {"new"}), twenty);
  std::vector<std::string> older = twenty;
  for (int i = 20; i < 25; ++i) older.push_back("t" + std::to_string(i));
  // The limit only stops additions: 25 tags already stored all stay, and `new` is not added.
  EXPECT_EQ(merge_reference_tags(older, {"new"}), older);
  // Tags are compared with case, so `A` is new beside `a`, while the second `a` is a duplicate.
  EXPECT_EQ(merge_reference_tags({"a"}, {"A", "a", "b"}),
            (std::vector<std::string>{"a", "A", "b"}));

  // The placeholder is recognised after trimming, so the spaces around it do not turn it into a
  // real note.
  EXPECT_EQ(*normalize_reference_note("  Visual reference "), "");
  EXPECT_EQ(*normalize_reference_note(" kept "), "kept");
  EXPECT_EQ(normalize_reference_note(std::string(2000, 'n'))->size(), 2000u);
  EXPECT_EQ(normalize_reference_note(std::string(2001, 'n')).error().message, "note is too long");

  struct Case {
    const char* relative;
    bool resolves;
  };
  // Only a plain name directly in the folder resolves. An empty name, either kind of slash in the
  // name, a name holding `..` even without a separator, and a folder spelled in another case all
  // give no path.
  for (const Case& c : std::vector<Case>{{"References/Images/a.png", true},
                                         {"References/Images/", false},
                                         {"References/Images/x/a.png", false},
                                         {"References/Images/x\\a.png", false},
                                         {"References/Images/..png", false},
                                         {"References/Other/a.png", false},
                                         {"references/Images/a.png", false}}) {
    auto file = resolve_reference_file(root_, c.relative);
    EXPECT_EQ(file.has_value(), c.resolves) << c.relative;
    if (file) {
      EXPECT_EQ(*file, root_ / "References" / "Images" / "a.png");
    }
  }
}

TEST_F(ImageReferenceLibraryTest, ALinkedFolderIsRefused) {
  const fs::path elsewhere = temp_path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The root has to exist before the link can be placed in it. The link takes the upper level,
  // `References`, so following it would create `Images` outside the project.
  fs::create_directories(root_);
  fs::create_directory_symlink(elsewhere, root_ / "References");
  EXPECT_EQ(ensure_reference_folder(root_).error().text(),
            "reference folder is not a plain directory");
  auto stored = store(project_, root_, picture("a.png", testing::png_bytes()), {});
  ASSERT_FALSE(stored);
  // The folder's refusal reaches the caller as a storage error with its message unchanged, and the
  // linked target stays empty.
  EXPECT_EQ(stored.error().kind, Kind::kStorage);
  EXPECT_EQ(stored.error().message, "reference folder is not a plain directory");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ImageReferenceLibraryTest, SearchPagingAndArchivedProjects) {
  // Three pictures at three times; the search runs over title, note, tags and host.
  const std::vector<std::string> pictures = {testing::png_bytes(), testing::jpeg_bytes(),
                                             testing::webp_bytes()};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // Three formats give three contents and so three rows; equal bytes would be merged into one.
    // The hour in `now` rises with `i`, which makes the newest-first order `ids[2]`, `ids[1]`,
    // `ids[0]`. Only the middle picture has a note, holding `%`, `_` and a backslash.
    auto stored = store(project_, root_, picture("p" + std::to_string(i), pictures[i]),
                        {"tag" + std::to_string(i)}, i == 1 ? "50% off_sale \\ here" : "",
                        "2026-12-28T0" + std::to_string(i) + ":00:00+00:00");
    ASSERT_TRUE(stored) << stored.error().message;
    ids.push_back(stored->reference_id);
  }
  struct Case {
    std::optional<std::string> query;
    std::vector<std::string> expected;  // newest first
  };
  // A blank query filters nothing, and letter case is ignored. `0% off` finds only the note `50%
  // off_sale`, since the shared title goes on as `0% real`. `%_` as a wildcard pattern would match
  // every row, but no text holds those two characters side by side, so it finds none.
  const std::vector<Case> cases = {
      {std::nullopt, {ids[2], ids[1], ids[0]}},
      {"   ", {ids[2], ids[1], ids[0]}},
      {"tag1", {ids[1]}},
      {"TAG2", {ids[2]}},
      {"IMG.example", {ids[2], ids[1], ids[0]}},
      {"100%", {ids[2], ids[1], ids[0]}},  // the title holds it for all
      {"0% off", {ids[1]}},
      {"off_sale", {ids[1]}},
      {"f_s", {ids[1]}},
      {"%_", {}},  // literal, not wildcards
      {"\\ h", {ids[1]}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    auto page = list_image_references(db_, project_, c.query, 60, 0);
    ASSERT_TRUE(page) << page.error().message;
    std::vector<std::string> got;
    for (const ImageReference& r : page->items) got.push_back(r.id);
    EXPECT_EQ(got, c.expected) << c.query.value_or("(none)");
    EXPECT_EQ(page->total, c.expected.size()) << c.query.value_or("(none)");
  }
  // A limit of 0 is raised to 1. The total still counts all 3 matches, not the rows on the page.
  auto one = list_image_references(db_, std::nullopt, std::nullopt, 0, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->items.size(), 1u);
  EXPECT_EQ(one->total, 3u);
  // A limit of 500 is lowered without an error, and offset 2 skips the two newest rows, leaving
  // the oldest.
  auto offset = list_image_references(db_, std::nullopt, std::nullopt, 500, 2);
  ASSERT_TRUE(offset);
  ASSERT_EQ(offset->items.size(), 1u);
  EXPECT_EQ(offset->items[0].id, ids[0]);

  // An archived project's references are neither listed nor counted, even when asked for.
  const std::string other = make_project("archived");
  // These are the bytes of the first picture again, but in another project they add a row, so the
  // total goes from 3 to 4.
  ASSERT_TRUE(store(other, temp_path() / "archived", picture("o", testing::png_bytes()), {}));
  EXPECT_EQ(list_image_references(db_, std::nullopt, std::nullopt, 60, 0)->total, 4u);
  exec("UPDATE projects SET archived_at = 't' WHERE id = '" + other + "'");
  EXPECT_EQ(list_image_references(db_, std::nullopt, std::nullopt, 60, 0)->total, 3u);
  // Naming the archived project is a successful call with an empty page, not an error.
  auto archived = list_image_references(db_, other, std::nullopt, 60, 0);
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->total, 0u);
  EXPECT_TRUE(archived->items.empty());
}

TEST_F(ImageReferenceLibraryTest, AvailabilityRemovalAndFirstUse) {
  auto stored = store(project_, root_, picture("a.png", testing::png_bytes()), {});
  ASSERT_TRUE(stored);
  auto read = get_image_reference(db_, stored->reference_id);
  ASSERT_TRUE(read && *read);
  // A copy is taken because resolving changes the record in place; as read from the store it has
  // no path and is not available.
  ImageReference reference = **read;
  EXPECT_TRUE(reference.path.empty());
  EXPECT_FALSE(reference.available);
  resolve_reference_availability(reference, root_);
  EXPECT_EQ(reference.path, stored->created_file->string());
  EXPECT_TRUE(reference.available);
  // The window's record: keys in this order, the stored relative path not among them.
  const boost::json::value json = to_json_value(reference);
  std::vector<std::string> keys;
  for (const auto& member : json.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "path", "available", "mimeType",
                                            "width", "height", "byteSize", "note", "sourceKind",
                                            "sourceUrl", "sourceTitle", "imageUrl", "sourceHost",
                                            "tags", "capturedAt", "createdAt", "firstUsedAt"}));
  // An optional without a value is written as null; its key is not left out.
  EXPECT_EQ(json.at("firstUsedAt"), nullptr);

  // The copy still has `available` set to true from the resolve above, so the false expected below
  // proves that a path that does not resolve resets it.
  ImageReference escaped = reference;
  escaped.relative_path = "References/Images/../../a.png";
  escaped.path.clear();
  resolve_reference_availability(escaped, root_);
  EXPECT_TRUE(escaped.path.empty());
  EXPECT_FALSE(escaped.available);

  ASSERT_TRUE(mark_image_reference_used(db_, stored->reference_id, "2026-12-28T02:00:00+00:00"));
  // The second call succeeds but keeps the 02:00 time, because only the first use is recorded.
  ASSERT_TRUE(mark_image_reference_used(db_, stored->reference_id, "2026-12-28T03:00:00+00:00"));
  ASSERT_TRUE(mark_image_reference_used(db_, "imgref-none", "2026-12-28T03:00:00+00:00"));
  EXPECT_EQ((*get_image_reference(db_, stored->reference_id))->first_used_at,
            "2026-12-28T02:00:00+00:00");

  ASSERT_TRUE(delete_image_reference(db_, root_, stored->reference_id));
  EXPECT_FALSE(fs::exists(*stored->created_file));
  EXPECT_FALSE(*get_image_reference(db_, stored->reference_id));
  // Deleting again finds neither row nor file and still succeeds, so a caller may repeat a
  // removal.
  EXPECT_TRUE(delete_image_reference(db_, root_, stored->reference_id));
  EXPECT_TRUE(delete_image_reference(db_, root_, "imgref-none"));

  // A file already gone is no error; the row goes.
  auto second = store(project_, root_, picture("b", testing::webp_bytes()), {});
  ASSERT_TRUE(second);
  fs::remove(*second->created_file);
  ImageReference gone = **get_image_reference(db_, second->reference_id);
  resolve_reference_availability(gone, root_);
  EXPECT_FALSE(gone.available);
  EXPECT_TRUE(delete_image_reference(db_, root_, second->reference_id));
  EXPECT_FALSE(*get_image_reference(db_, second->reference_id));

  // A stored path that never resolves: the row goes, nothing else is touched.
  const fs::path outside = root_ / "keep.png";
  std::ofstream(outside) << "x";
  // The row is inserted directly to get values that a normal save would not produce: a path with a
  // further separator, a negative size and tags that are not JSON.
  exec(
      "INSERT INTO image_references (id, project_id, relative_path, sha256, mime_type, width, "
      "height, byte_size, note, source_kind, tags_json, captured_at, created_at) VALUES "
      "('imgref-odd', '" +
      project_ +
      "', 'References/Images/../keep.png', 'x', 'image/png', 1, 1, -5, '', 'clipboard', 'nope', "
      "'t', 't')");
  auto odd = get_image_reference(db_, "imgref-odd");
  ASSERT_TRUE(odd && *odd);
  // The stored -5 reads as 0 instead of wrapping to a huge unsigned number, and the unreadable
  // tags become an empty list, so one odd row can still be read and deleted.
  EXPECT_EQ((*odd)->byte_size, 0u);
  EXPECT_TRUE((*odd)->tags.empty());
  EXPECT_TRUE(delete_image_reference(db_, root_, "imgref-odd"));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(ImageReferenceLibraryTest, CaptureSavesMergeTagsAndKeepTheFirstNote) {
  const fs::path file = picture("c.png", testing::png_bytes());
  // The capture call is given the project id and no connection or root, and no transaction is
  // opened around it here. The two saves use different operation ids, so the second is a new
  // capture of known content and not a repeat of the first.
  auto first = capture_reference_image(project_, "op-a", "Visual reference", source({"a"}), file);
  ASSERT_TRUE(first) << first.error().message;
  auto second = capture_reference_image(project_, "op-b", "later note", source({"b"}), file);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->already_saved);
  auto read = get_image_reference(db_, first->reference_id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->tags, (std::vector<std::string>{"a", "b"}));
  // The placeholder was stored as an empty note, and `later note` does not fill it: a later save
  // leaves the note alone even when it is empty.
  EXPECT_EQ((*read)->note, "");
  // Both captures are recorded under the one reference that owns them, so there are two capture
  // rows although the library holds a single picture.
  EXPECT_EQ(count("SELECT COUNT(*) FROM browser_capture_images WHERE owner_id = '" +
                  first->reference_id + "'"),
            2);
}

}  // namespace
}  // namespace nuvra::domain::browser_capture
