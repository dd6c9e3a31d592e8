// A character set's anchors confirmed as the window asks for them: the receipt, the new
// revision read back with its lock, the repeat answered from the receipt, and the refusals
// the user sees; the library's listings of the set and its removal; a set saved from the
// window with its profile, and the drafts it refuses; an earlier reference table taken in;
// the website proposals' refusals.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/browser_capture/capture_references.h"
#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/image_materials/material_set_store.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "testing/capture_images.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/json_keys.h"
#include "utils/image_codec/rgba_codec.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace im = domain::image_materials;

// Fixture for a desktop that runs as its own process on the test's data folder. make_character
// writes straight to that folder's database from the test process, so it has to run before
// start_desktop; from then on the tests talk to the desktop through ok and refused. project_ and
// set_ carry the ids from the first step to the second.
class ImageLibraryChannelTest : public testing::DesktopChannelTest {
 protected:
  ImageLibraryChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // A character set with a portrait, a full body and an outfit picture, saved before the
  // desktop starts.
  void make_character() {
    // The rows are written from this process rather than through the desktop, so the migrations
    // must be registered here before the database is opened.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // No project is named, so this is the project the desktop also answers for when a listing is
    // sent without a projectId; the summaries test relies on that.
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto dir = domain::company::project_workspace_dir(*db, project_);
    ASSERT_TRUE(dir) << dir.error().text();
    const fs::path png = temp_path() / "mira.png";
    testing::write_file(png, testing::png_bytes());
    im::MaterialSetDraft d;
    d.kind = "character";
    d.title = "Mira";
    // The order matters: the tests take images[0] as the portrait, images[1] as the full body and
    // images[2] as the outfit. All three share one file, yet each becomes a picture with its own
    // id and role.
    for (const char* role : {"portrait", "full_body", "outfit"}) {
      d.images.push_back({std::nullopt, png.string(), role, std::string(role), std::nullopt,
                          std::nullopt, std::nullopt});
    }
    // A draft without an earlier revision is stored as revision 1, which is why the first accepted
    // change in each test answers revision 2.
    auto saved = im::save_image_material_revision(*db, project_, *dir, d, std::nullopt);
    ASSERT_TRUE(saved) << saved.error().text();
    set_ = saved->set;
  }
  // Builds the arguments of a confirmation. The expected revision comes from set_, which stays at
  // revision 1, so once a confirmation has made revision 2 the same helper produces a stale
  // request unless its operation id already has a receipt.
  bj::value input(std::string operation, std::string portrait, std::string full_body) const {
    return bj::object{{"input", bj::object{{"operationId", operation},
                                           {"projectId", project_},
                                           {"setId", set_.id},
                                           {"expectedRevision", set_.revision},
                                           {"portraitReferenceId", portrait},
                                           {"fullBodyReferenceId", full_body}}}};
  }

  // Set by make_character and empty in the tests that do not call it.
  std::string project_;
  // The set as it was first saved. It is not refreshed after the desktop changes the set, so its
  // revision and image ids are those of revision 1.
  im::ImageMaterialSet set_;
};

TEST_F(ImageLibraryChannelTest, ConfirmsTheAnchorsAndAnswersTheRepeatFromItsReceipt) {
  make_character();
  // An ASSERT inside make_character leaves only that helper, so the test has to stop itself here;
  // otherwise it would go on to index the images of an empty set_.
  if (HasFatalFailure()) return;
  start_desktop();
  const std::string portrait = set_.images[0].id;
  const std::string full_body = set_.images[1].id;
  const std::string outfit = set_.images[2].id;

  // The outfit exists in the set but has the wrong role for a portrait anchor. This refusal and
  // the next use op-1, and op-1 still succeeds afterwards, so a refused request does not use up
  // its operation id.
  EXPECT_EQ(refused("confirm_character_anchors", input("op-1", outfit, full_body)),
            "The portrait anchor is not a portrait image in this revision");
  EXPECT_EQ(refused("confirm_character_anchors", input("op-1", portrait, portrait)),
            "Choose two different images for the portrait and full-body anchors");

  // The confirmation makes a new revision, 1 to 2, although it adds no picture: the list of added
  // references is empty and only the lock is new.
  const bj::value receipt = ok("confirm_character_anchors", input("op-1", portrait, full_body));
  ASSERT_TRUE(receipt.is_object()) << bj::serialize(receipt);
  EXPECT_EQ(receipt.at("operationId"), "op-1");
  EXPECT_EQ(receipt.at("setId"), bj::value(set_.id));
  EXPECT_EQ(receipt.at("revision"), 2);
  EXPECT_EQ(receipt.at("addedReferenceIds"), bj::array());
  EXPECT_EQ(receipt.at("requestDigest").as_string().size(), 64u);

  const bj::value latest = ok("get_latest_image_material_revision",
                              bj::object{{"projectId", project_}, {"setId", set_.id}});
  ASSERT_TRUE(latest.is_object()) << bj::serialize(latest);
  EXPECT_EQ(latest.at("revision"), 2);
  const auto& lock = latest.at("anchorLock");
  EXPECT_EQ(lock.at("source"), "confirmed_existing");
  // The lock is compared with the image ids of the revision just read, not with those in set_, so
  // the check holds whether or not a new revision gives its pictures new ids.
  EXPECT_EQ(lock.at("portraitReferenceId"), latest.at("images").at(0).at("id"));
  EXPECT_EQ(lock.at("fullBodyReferenceId"), latest.at("images").at(1).at("id"));
  EXPECT_EQ(lock.at("confirmedAt"), latest.at("updatedAt"));

  // A retry of the same request is the same receipt; the same id for another is refused.
  EXPECT_EQ(ok("confirm_character_anchors", input("op-1", portrait, full_body)), receipt);
  // With the anchors swapped the request would also fail on the roles and on the stale revision.
  // The text shows that reuse of the operation id is decided before either of them.
  EXPECT_EQ(refused("confirm_character_anchors", input("op-1", full_body, portrait)),
            "Character anchor operation id was already used for a different request");
  // Revision 1 is no longer the current one.
  EXPECT_EQ(refused("confirm_character_anchors", input("op-2", portrait, full_body)),
            "Material revision conflict; reload before saving");
  // The request is complete and has one key too many. Its expected revision is stale as well, but
  // the refusal names the key, so the record is decoded before the revision is compared.
  bj::value extra = input("op-3", portrait, full_body);
  extra.at("input").as_object()["note"] = "x";
  EXPECT_NE(refused("confirm_character_anchors", extra).find("note"), std::string::npos);
  // Still 2: none of the refused requests above, nor the repeat of op-1, made another revision.
  EXPECT_EQ(ok("get_latest_image_material_revision",
               bj::object{{"projectId", project_}, {"setId", set_.id}})
                .at("revision"),
            2);

  // An outfit of revision 1 taken again as a pose: revision 3 keeps the lock.
  const bj::value candidate{
      {"input", bj::object{{"operationId", "op-pose"},
                           {"projectId", project_},
                           {"setId", set_.id},
                           {"expectedRevision", 2},
                           {"source", bj::object{{"kind", "material_revision_evidence"},
                                                 {"setId", set_.id},
                                                 {"revision", 1},
                                                 {"referenceId", outfit}}},
                           {"clientKey", "pose-1"},
                           {"targetRole", "pose"},
                           {"mode", "append"},
                           {"replaceReferenceIds", bj::array()}}}};
  const bj::value accepted = ok("accept_image_material_candidate", candidate);
  ASSERT_TRUE(accepted.is_object()) << bj::serialize(accepted);
  EXPECT_EQ(accepted.at("revision"), 3);
  // The repeat still expects revision 2 while the set is now at 3. It gets the first answer
  // instead of a conflict, because a known operation id with the same request is answered from its
  // receipt.
  EXPECT_EQ(ok("accept_image_material_candidate", candidate), accepted);
  const bj::value third = ok("get_latest_image_material_revision",
                             bj::object{{"projectId", project_}, {"setId", set_.id}});
  // Three pictures and the appended pose. The outfit stays, since the candidate was appended with
  // an empty list of references to replace.
  EXPECT_EQ(third.at("images").as_array().size(), 4u);
  EXPECT_EQ(third.at("anchorLock").at("portraitReferenceId"), third.at("images").at(0).at("id"));
  // The correct clientKey is still present, so what is refused is the unknown extra key and not a
  // missing one. Key names are matched by case.
  bj::value misspelt = candidate;
  misspelt.at("input").as_object()["clientkey"] = "x";
  EXPECT_NE(refused("accept_image_material_candidate", misspelt).find("clientkey"),
            std::string::npos);
}

TEST_F(ImageLibraryChannelTest, TheLibraryListsSummarisesAndRemovesTheSet) {
  make_character();
  if (HasFatalFailure()) return;
  start_desktop();
  // Brings the set to revision 2 with locked anchors, the state that the summary and the two
  // removals below count on.
  ok("confirm_character_anchors", input("op-1", set_.images[0].id, set_.images[1].id));

  const bj::value page = ok("list_image_material_set_summaries", bj::object{{"limit", 5}});
  ASSERT_TRUE(page.is_object()) << bj::serialize(page);
  EXPECT_EQ(page.at("projectId"), bj::value(project_));
  // One set fits within the limit of 5, so there is no further page and the cursor is null.
  EXPECT_EQ(page.at("nextCursor"), nullptr);
  ASSERT_EQ(page.at("items").as_array().size(), 1u);
  const auto& item = page.at("items").at(0);
  EXPECT_EQ(item.at("anchorLocked"), true);
  EXPECT_EQ(item.at("revision"), 2);
  // Boost.JSON compares objects without regard to the order of their keys, so this checks the
  // counts only; the order needs the separate key lists below.
  EXPECT_EQ(item.at("roleCounts"), (bj::object{{"full_body", 1}, {"outfit", 1}, {"portrait", 1}}));
  // Answers are records: their keys come in the records' own order, not sorted.
  const auto keys = [](const bj::value& record, std::size_t count) {
    std::vector<std::string> out;
    for (const auto& member : record.as_object()) {
      // Only the first count keys are compared, so a record may have more keys after them. A
      // record with fewer gives a shorter list and fails the comparison.
      if (out.size() == count) break;
      out.emplace_back(member.key());
    }
    return out;
  };
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys(page, 6), (Keys{"projectId", "projectName", "projectDirectory", "items",
                                 "nextCursor", "warnings"}));
  EXPECT_EQ(keys(item, 6), (Keys{"id", "projectId", "revision", "title", "description", "kind"}));
  const bj::value sets = ok("list_image_material_sets", bj::object{{"projectId", project_}});
  EXPECT_EQ(keys(sets, 5),
            (Keys{"projectId", "projectName", "projectDirectory", "sets", "warnings"}));
  ASSERT_EQ(sets.at("sets").as_array().size(), 1u);
  EXPECT_EQ(sets.at("sets").at(0).at("images").at(0).at("available"), true);
  EXPECT_EQ(refused("list_image_material_sets", bj::object{{"projectId", "project-none"}}),
            "Project not found");

  auto removal = [&](std::uint32_t revision) {
    return bj::object{
        {"input",
         bj::object{{"projectId", project_}, {"setId", set_.id}, {"expectedRevision", revision}}}};
  };
  // Revision 1 was current until the confirmation at the top of the test, so this is a removal
  // from a window that has not reloaded. The set must survive it for the next call to succeed.
  EXPECT_EQ(refused("delete_image_material_set", removal(1)),
            "Material revision conflict; reload before deleting");
  const bj::value removed = ok("delete_image_material_set", removal(2));
  EXPECT_EQ(keys(removed, 3), (Keys{"setId", "revision", "removedAt"}));
  EXPECT_EQ(removed.at("setId"), bj::value(set_.id));
  EXPECT_EQ(removed.at("revision"), 2);
  EXPECT_EQ(ok("list_image_material_set_summaries", bj::object{}).at("items"), bj::array());
  EXPECT_EQ(ok("list_image_material_sets", bj::object{}).at("sets"), bj::array());
  // A removed set is gone for direct reads by id too, not just from the two listings.
  EXPECT_EQ(refused("get_latest_image_material_revision",
                    bj::object{{"projectId", project_}, {"setId", set_.id}}),
            "Material set not found in this project");
}

// Before any default project exists, both listings answer empty for the default workspace.
TEST_F(ImageLibraryChannelTest, ListingsBeforeTheDefaultProjectAnswerForTheDefaultWorkspace) {
  // make_character is left out on purpose: it would resolve a project, and these cases need a data
  // folder that has none yet. A projectId that is absent, null or blank must then give the same
  // answer.
  start_desktop();
  const struct {
    const char* command;
    bj::value args;
    const char* list;
  } cases[] = {
      {"list_image_material_sets", bj::object{}, "sets"},
      {"list_image_material_sets", bj::object{{"projectId", nullptr}}, "sets"},
      {"list_image_material_sets", bj::object{{"projectId", "  "}}, "sets"},
      {"list_image_material_set_summaries", bj::object{}, "items"},
  };
  for (const auto& c : cases) {
    // The calls run in a shared loop, so a failure inside ok would not say which case it belongs
    // to; the trace adds the command and its arguments.
    SCOPED_TRACE(std::string(c.command) + " " + bj::serialize(c.args));
    const bj::value listed = ok(c.command, c.args);
    ASSERT_TRUE(listed.is_object());
    EXPECT_EQ(listed.at("projectId"), "default-workspace");
    EXPECT_EQ(listed.at("projectName"), "Default Workspace");
    // Only the last part of the path is compared, because the folders above it belong to the
    // test's own data directory.
    EXPECT_EQ(fs::path(std::string(listed.at("projectDirectory").as_string())).filename(),
              "default-workspace");
    EXPECT_EQ(listed.at(c.list), bj::array());
    EXPECT_EQ(listed.at("warnings"), bj::array());
  }
}

// Thirty sets paged 24 at a time by the cursor each page answers; the limit clamped, bad limits
// and cursors refused, a set without a chosen cover summarised without its id; reads and
// deletions refuse what they cannot find, a repeated deletion and read-only mode included.
TEST_F(ImageLibraryChannelTest, SummariesPageByCursorAndTheReadsRefuseWhatIsMissing) {
  make_character();
  if (HasFatalFailure()) return;
  {
    // The inner block closes this process's connection before the desktop starts and opens the
    // same database.
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto dir = domain::company::project_workspace_dir(*db, project_);
    ASSERT_TRUE(dir) << dir.error().text();
    const fs::path png = temp_path() / "box.png";
    testing::write_file(png, testing::png_bytes());
    // These 29 products and the one character make thirty sets. With 24 to a page that gives a
    // full first page and 30 - 24 = 6 on the second.
    for (int i = 0; i < 29; ++i) {
      im::MaterialSetDraft d;
      d.kind = "product";
      d.title = "Box " + std::to_string(i);
      d.images.push_back({std::nullopt, png.string(), "front", std::string("front"),
                          std::nullopt, std::nullopt, std::nullopt});
      auto saved = im::save_image_material_revision(*db, project_, *dir, d, std::nullopt);
      ASSERT_TRUE(saved) << saved.error().text();
    }
  }
  start_desktop();
  const auto page = [&](bj::object args) {
    return ok("list_image_material_set_summaries", std::move(args));
  };
  const bj::value first = page(bj::object{});
  ASSERT_EQ(first.at("items").as_array().size(), 24u) << bj::serialize(first);
  ASSERT_TRUE(first.at("nextCursor").is_string());
  const bj::value second = page(bj::object{{"cursor", first.at("nextCursor")}});
  EXPECT_EQ(second.at("items").as_array().size(), 6u);
  EXPECT_EQ(second.at("nextCursor"), nullptr);
  std::vector<std::string> ids;
  for (const auto* p : {&first, &second}) {
    for (const auto& item : p->at("items").as_array()) ids.emplace_back(item.at("id").as_string());
  }
  std::sort(ids.begin(), ids.end());
  // std::unique returns the end only if no neighbours in the sorted list are equal, so no set is
  // on both pages. It does not shrink the vector, so the size check that follows still counts the
  // ids of both pages and shows that none was lost.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(ids.size(), 30u);
  // No cover was chosen: the key is left out (the summary still shows the first picture).
  const bj::object& summary = first.at("items").at(0).as_object();
  EXPECT_FALSE(summary.contains("coverReferenceId")) << bj::serialize(summary);
  // A limit of 0 is raised to 1 instead of being refused or giving an empty page.
  EXPECT_EQ(page(bj::object{{"limit", 0}}).at("items").as_array().size(), 1u);
  // 500 is accepted and is enough for all thirty sets; the case does not show what the upper bound
  // is, only that it is at least 30.
  EXPECT_EQ(page(bj::object{{"limit", 500}}).at("items").as_array().size(), 30u);
  // A cursor of spaces counts as no cursor, so the answer is the first page again.
  EXPECT_EQ(page(bj::object{{"cursor", "   "}, {"limit", 2}}).at("items"),
            page(bj::object{{"limit", 2}}).at("items"));
  // Values that are not a 32-bit unsigned integer are refused rather than clamped: a negative, a
  // fraction, 4294967296, which is one above the largest such number, and a number written as
  // text.
  for (const bj::value& limit :
       {bj::value(-1), bj::value(2.5), bj::value(4294967296), bj::value("5")}) {
    EXPECT_TRUE(refused("list_image_material_set_summaries", bj::object{{"limit", limit}})
                    .starts_with("invalid args `limit` for command "
                                 "`list_image_material_set_summaries`"))
        << limit;
  }
  // One cursor is not JSON at all; the other is valid JSON with only a part of what a cursor
  // holds. Both get the same refusal.
  for (const char* cursor : {"next please", R"({"updatedAt":"2026-01-01T00:00:00Z"})"}) {
    EXPECT_EQ(refused("list_image_material_set_summaries", bj::object{{"cursor", cursor}}),
              "Invalid material summary cursor");
  }

  const bj::object read{{"projectId", project_}, {"setId", set_.id}, {"revision", 1}};
  // Revision must be a number: neither its text form nor null is converted, and the refusal comes
  // from reading the arguments.
  for (const bj::value& revision : {bj::value("1"), bj::value(nullptr)}) {
    bj::object args = read;
    args["revision"] = revision;
    EXPECT_TRUE(refused("get_image_material_revision", args)
                    .starts_with("invalid args `revision` for command "
                                 "`get_image_material_revision`"));
  }
  bj::object blank = read;
  blank["projectId"] = "";
  // A blank projectId is refused here, whereas the set listing takes a blank one as the default
  // workspace.
  EXPECT_EQ(refused("get_image_material_revision", blank), "Project not found");
  EXPECT_EQ(ok("get_image_material_revision", read).at("revision"), 1);
  // The set id is checked before the revision, then the revision, then the index.
  const struct {
    const char* set_id;
    std::int64_t revision;
    const char* refusal;
  } reads[] = {
      {"a/b", 0, "Invalid material set id"},
      {"a/b", 1, "Invalid material set id"},
      {"", 0, "Invalid material set id"},
      {"", 1, "Invalid material set id"},
      {"kept-set", 0, "Invalid material revision"},
      {"kept-set", 1, "Material revision not found in this project"},
  };
  // The rows with two faults fix the order of the checks. For example \"a/b\" with revision 0 is
  // wrong twice and answers for the set id, and only a well-formed id with revision 0 reaches the
  // revision's own refusal.
  for (const auto& r : reads) {
    bj::object args = read;
    args["setId"] = r.set_id;
    args["revision"] = r.revision;
    EXPECT_EQ(refused("get_image_material_revision", args), r.refusal)
        << r.set_id << " " << r.revision;
  }

  // The additional reason key is accepted, unlike the unknown keys in a confirmation, since the
  // same object deletes the set further down.
  const bj::object removal{
      {"input", bj::object{{"projectId", project_}, {"setId", set_.id}, {"expectedRevision", 1},
                           {"reason", "ignored"}}}};
  // The mode file is changed while the desktop runs, and the next call already follows it, so the
  // mode is not fixed at the start.
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  EXPECT_TRUE(refused("delete_image_material_set", removal).ends_with("image_material_set.delete"));
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":false})");
  // The set is still at revision 1, because this test never confirmed its anchors. That the
  // removal now works also shows that the refused one changed nothing.
  EXPECT_EQ(ok("delete_image_material_set", removal).at("revision"), 1);
  // There is no operation id here and so no receipt: a second removal finds no set and is refused.
  EXPECT_EQ(refused("delete_image_material_set", removal),
            "Material set not found in this project");
  EXPECT_EQ(page(bj::object{{"limit", 100}}).at("items").as_array().size(), 29u);
}

TEST_F(ImageLibraryChannelTest, TheWindowSavesASetWithItsProfileAndItsNextRevision) {
  const fs::path front = temp_path() / "front.png";
  testing::write_file(front, testing::png_bytes());
  start_desktop();
  auto save = [&](bj::object input) { return bj::object{{"input", std::move(input)}}; };
  // The input is untidy on purpose: spaces around the title and the price, a link without a
  // scheme, and the profile key product_link in snake case. The checks after the save expect the
  // tidied forms.
  bj::object draft{
      {"kind", "product"},
      {"title", "  Lamp "},
      {"description", ""},
      {"coverClientKey", "a"},
      {"profile",
       bj::object{{"kind", "product"}, {"product_link", "lamps.example.com"}, {"price", " 20 "}}},
      {"images",
       bj::array{bj::object{
           {"clientKey", "a"}, {"path", front.string()}, {"purpose", "Front"}, {"role", "hero"}}}}};
  const bj::value saved = ok("save_image_material_set", save(draft));
  ASSERT_TRUE(saved.is_object()) << bj::serialize(saved);
  EXPECT_EQ(saved.at("title"), "Lamp");
  EXPECT_EQ(saved.at("revision"), 1);
  // The bare host lamps.example.com gets the https scheme and a closing slash, and is answered
  // under productLink.
  EXPECT_EQ(saved.at("profile").at("productLink"), "https://lamps.example.com/");
  EXPECT_EQ(saved.at("profile").at("price"), "20");
  const auto& image = saved.at("images").at(0);
  EXPECT_EQ(image.at("role"), "hero");
  // The draft can name its cover only by the window's own key \"a\", as the picture has no id
  // before the save. The answer turns that key into the new id and gives the mapping, so the
  // window can do the same.
  EXPECT_EQ(saved.at("coverReferenceId"), image.at("id"));
  EXPECT_EQ(saved.at("clientKeyMapping").at("a"), image.at("id"));

  // The next revision keeps the picture by its id; the summary follows it.
  bj::object next{{"id", saved.at("id")},
                  {"expectedRevision", 1},
                  {"kind", "product"},
                  {"title", "Lamp"},
                  {"description", "Brass"},
                  {"coverReferenceId", image.at("id")},
                  {"images", bj::array{bj::object{{"path", image.at("path")},
                                                  {"purpose", "Front"},
                                                  {"role", "front"},
                                                  {"existingReferenceId", image.at("id")}}}}};
  const bj::value second = ok("save_image_material_set", save(next));
  EXPECT_EQ(second.at("revision"), 2);
  EXPECT_EQ(second.at("coverReferenceId"), second.at("images").at(0).at("id"));
  // The counts follow the latest revision alone: the picture was hero in revision 1 and front in
  // revision 2, and hero no longer appears.
  EXPECT_EQ(
      ok("list_image_material_set_summaries", bj::object{}).at("items").at(0).at("roleCounts"),
      (bj::object{{"front", 1}}));
  // The same save sent again is a conflict and not a repeat, because it has no operation id and
  // still expects revision 1.
  EXPECT_EQ(refused("save_image_material_set", save(next)),
            "Material revision conflict; reload before saving");

  struct Case {
    const char* key;
    bj::value value;
    std::string error;
  } cases[] = {
      {"kind", "poster", "unknown variant `poster`"},
      {"projectId", "project-other", "Failed to read project"},
      {"profile", bj::object{{"kind", "character"}},
       "Material profile kind does not match the material set"},
      {"images",
       bj::array{bj::object{
           {"clientKey", "a"}, {"path", front.string()}, {"purpose", ""}, {"role", "portrait"}}},
       "Invalid Product material image role"},
      {"images",
       bj::array{bj::object{{"clientKey", "a"},
                            {"path", front.string()},
                            {"purpose", ""},
                            {"websiteImageUrl", "http://lamps.example.com/a.png"}}},
       "Website image must be a public HTTPS image"},
      // A kept picture that is not in the baseline is refused before anything is downloaded.
      {"images",
       bj::array{bj::object{{"clientKey", "a"},
                            {"path", "https://lamps.example.com/a.png"},
                            {"purpose", ""},
                            {"websiteImageUrl", "https://lamps.example.com/a.png"},
                            {"existingReferenceId", "ref-x"}}},
       "Existing reference was not found in the baseline revision"},
  };
  // Each case replaces one key of a draft that was accepted above, so the refusal can only come
  // from that key. The replaced images keep the client key \"a\", which the draft's coverClientKey
  // still points to.
  for (const Case& c : cases) {
    bj::object bad = draft;
    bad[c.key] = c.value;
    const std::string error = refused("save_image_material_set", save(bad));
    EXPECT_NE(error.find(c.error), std::string::npos) << c.key << ": " << error;
  }
  // The drafts have no set id, so one that was stored by mistake would appear as a second set.
  EXPECT_EQ(ok("list_image_material_sets", bj::object{}).at("sets").as_array().size(), 1u)
      << "no refused draft left a set";
}

TEST_F(ImageLibraryChannelTest, ASheetIsPreviewedAndItsCropsAccepted) {
  make_character();
  if (HasFatalFailure()) return;
  // A generated turnaround sheet: five dark figures on white, the output of a ready image job.
  image_codec::RgbaImage sheet{1000, 1024, std::vector<std::uint8_t>(1000 * 1024 * 4, 255)};
  // Each figure stands in the middle of a cell 200 pixels wide: 60 white, 80 dark, 60 white. It
  // covers rows 212 to 811, which leaves 212 white rows above and below.
  for (std::uint32_t c = 0; c < 5; ++c) {
    for (std::uint32_t y = 212; y < 812; ++y) {
      for (std::uint32_t x = c * 200 + 60; x < c * 200 + 140; ++x) {
        std::uint8_t* p = &sheet.pixels[(static_cast<std::size_t>(y) * 1000 + x) * 4];
        // Only the three colour bytes change; the alpha byte keeps the 255 that the whole sheet
        // was filled with.
        p[0] = p[1] = p[2] = 40;
      }
    }
  }
  auto png = image_codec::encode_png(sheet);
  ASSERT_TRUE(png);
  const fs::path output = temp_path() / "sheet.png";
  testing::write_file(output, std::string(png->begin(), png->end()));
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // The job is inserted as a finished row, so no image has to be generated. Its id, artifact id
    // and absolutePath are the same values that the source record below sends.
    auto s = db->prepare(
        "INSERT INTO media_jobs(id,capability_id,kind,status,display_state,prompt,project_id,"
        "artifact_id,storage_json,metadata_json,created_at,updated_at) VALUES('job-sheet',"
        "'image.generate','image','ready','ready','p',?1,'art-sheet',?2,'{}','t','t')");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, project_));
    ASSERT_TRUE(s->bind_text(2, bj::serialize(bj::object{{"absolutePath", output.string()}})));
    ASSERT_TRUE(s->run());
  }
  start_desktop();
  const bj::object source{{"kind", "direct_job_output"},
                          {"jobId", "job-sheet"},
                          {"artifactId", "art-sheet"},
                          {"path", output.string()}};
  const bj::value preview = ok("preview_character_sheet_grid",
                               bj::object{{"input", bj::object{{"projectId", project_},
                                                               {"source", source},
                                                               {"layout", "turnaround_five"}}}});
  ASSERT_TRUE(preview.is_object()) << bj::serialize(preview);
  ASSERT_EQ(preview.at("crops").as_array().size(), 5u);
  // The fifth cell begins at 4 * 200 = 800 and its crop at 804, 4 pixels inside the cell. The
  // first crop likewise ends at 196 instead of 200, as its stored purpose shows further down.
  EXPECT_EQ(preview.at("crops").at(4).at("x"), 804);
  EXPECT_EQ(testing::keys_of(preview),
            (std::vector<std::string>{"layout", "sourceWidth", "sourceHeight", "crops",
                                      "validationDigest"}));
  EXPECT_EQ(testing::keys_of(preview.at("crops").at(0)),
            (std::vector<std::string>{"index", "row", "column", "x", "y", "width", "height"}));
  // The layout is a single row, so the row is 0 throughout and the column equals the index; all of
  // them count from zero.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(preview.at("crops").at(i).at("index"), i);
    EXPECT_EQ(preview.at("crops").at(i).at("row"), 0);
    EXPECT_EQ(preview.at("crops").at(i).at("column"), i);
  }
  // The record is read before anything is looked up: a missing or extra key names the argument.
  const std::string arguments =
      "invalid args `input` for command `preview_character_sheet_grid`";
  EXPECT_TRUE(refused("preview_character_sheet_grid", bj::object{}).starts_with(arguments));
  EXPECT_TRUE(refused("preview_character_sheet_grid",
                      bj::object{{"input", bj::object{{"projectId", "nowhere"},
                                                      {"source", source},
                                                      {"layout", "turnaround_five"},
                                                      {"extra", 1}}}})
                  .starts_with(arguments));
  // The same unknown project without the extra key now gets as far as the lookup, which shows that
  // the refusal before it came from decoding the record.
  EXPECT_EQ(refused("preview_character_sheet_grid",
                    bj::object{{"input", bj::object{{"projectId", "nowhere"},
                                                    {"source", source},
                                                    {"layout", "turnaround_five"}}}}),
            "Project not found");
  // The digest from the preview ties the acceptance to the crops the user saw; the last refusals
  // of this test replace it to show what a mismatch does.
  bj::object accept{{"operationId", "sheet-op"},
                    {"projectId", project_},
                    {"setId", set_.id},
                    {"expectedRevision", set_.revision},
                    {"source", source},
                    {"layout", "turnaround_five"},
                    {"validationDigest", preview.at("validationDigest")},
                    {"targetRole", "turnaround"},
                    {"clientKeyPrefix", "turn"}};
  const bj::value receipt = ok("accept_character_sheet_crops", bj::object{{"input", accept}});
  ASSERT_TRUE(receipt.is_object()) << bj::serialize(receipt);
  EXPECT_EQ(receipt.at("revision"), 2);
  EXPECT_EQ(receipt.at("addedReferenceIds").as_array().size(), 5u);
  // The set has moved on to revision 2 and the request still expects 1, but the known operation id
  // brings back the first receipt and no second set of five crops.
  EXPECT_EQ(ok("accept_character_sheet_crops", bj::object{{"input", accept}}), receipt);
  const bj::value latest = ok("get_latest_image_material_revision",
                              bj::object{{"projectId", project_}, {"setId", set_.id}});
  // The character's own three pictures come first, so index 3 is the first crop. The text counts
  // cells from 1, while the preview counts them from 0.
  EXPECT_EQ(latest.at("images").at(3).at("purpose"),
            "Auto-cropped turnaround cell 1 from [0,0,196,1024] [tag:front]");

  // The operation id and the expected revision are renewed together with the wrong digest;
  // otherwise the request would be refused as a reused id or a stale revision before it could show
  // the digest check.
  accept["validationDigest"] = std::string(64, '0');
  accept["operationId"] = "sheet-op-2";
  accept["expectedRevision"] = 2;
  EXPECT_EQ(refused("accept_character_sheet_crops", bj::object{{"input", accept}}),
            "Character sheet changed after crop preview; preview it again");
  bj::object misspelt = accept;
  misspelt["layuot"] = "x";
  EXPECT_NE(refused("accept_character_sheet_crops", bj::object{{"input", misspelt}}).find("layuot"),
            std::string::npos);
  // A whole record is decoded before the body runs; the body's read-only guard then refuses.
  fs::create_directories(storage::state_system_mode_path().parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next call. The request sent then still has the wrong digest, and the guard's text shows that
  // the guard runs before the digest is compared.
  std::ofstream(storage::state_system_mode_path()) << R"({"readOnly":true})";
  EXPECT_EQ(refused("accept_character_sheet_crops", bj::object{{"input", accept}}),
            std::string(storage::kReadOnlyRefusal) + "character_sheet_crops.accept");
}

TEST_F(ImageLibraryChannelTest, TheReferenceLibraryListsMarksAndRemovesPictures) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  // Three pictures captured one after the other (newest first in the list).
  std::vector<std::string> ids;
  const std::vector<std::string> pictures = {testing::png_bytes(), testing::jpeg_bytes(),
                                             testing::webp_bytes()};
  // The files are named p0 to p2 without an extension, so the image/webp expected of the newest
  // one cannot come from its name.
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const fs::path file = temp_path() / ("p" + std::to_string(i));
    testing::write_file(file, pictures[i]);
    im::ImageMaterialCaptureSource source;
    source.kind = "web";
    source.url = "https://pics.example/page";
    // Only the middle picture has \"lamp\" in its title, which makes ids[1] the single match of
    // the searches below.
    source.title = i == 1 ? "Red lamp" : "Blue chair";
    source.captured_at = "2026-12-28T00:00:00Z";
    auto saved = domain::browser_capture::capture_reference_image(
        *project, "op-" + std::to_string(i), "", source, file);
    ASSERT_TRUE(saved) << saved.error().message;
    ids.push_back(saved->reference_id);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct creation times
  }
  start_desktop();

  const bj::value page = ok("image_reference_list", bj::object{{"projectId", *project}});
  ASSERT_TRUE(page.is_object()) << bj::serialize(page);
  EXPECT_EQ(page.at("total"), 3);
  ASSERT_EQ(page.at("items").as_array().size(), 3u);
  const auto& newest = page.at("items").at(0).as_object();
  EXPECT_EQ(newest.at("id"), bj::value(ids[2]));
  EXPECT_EQ(newest.at("available"), true);
  EXPECT_TRUE(fs::exists(std::string(newest.at("path").as_string())));
  EXPECT_EQ(newest.at("mimeType"), "image/webp");
  EXPECT_EQ(newest.at("firstUsedAt"), nullptr);
  std::vector<std::string> keys;
  for (const auto& member : newest) keys.emplace_back(member.key());
  std::ranges::sort(keys);  // the channel writes keys sorted
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "byteSize", "capturedAt", "createdAt",
                                            "firstUsedAt", "height", "id", "imageUrl", "mimeType",
                                            "note", "path", "projectId", "sourceHost", "sourceKind",
                                            "sourceTitle", "sourceUrl", "tags", "width"}));

  // A search with a focus outside it: the focus first, the total unchanged; not on page two.
  const bj::value found =
      ok("image_reference_list", bj::object{{"query", "lamp"}, {"limit", 1}, {"focusId", ids[0]}});
  // The focused picture comes on top of the limit: one match within the limit of 1 and the focus
  // make two items, while total counts only the match.
  ASSERT_EQ(found.at("items").as_array().size(), 2u) << bj::serialize(found);
  EXPECT_EQ(found.at("items").at(0).at("id"), bj::value(ids[0]));
  EXPECT_EQ(found.at("items").at(1).at("id"), bj::value(ids[1]));
  EXPECT_EQ(found.at("total"), 1);
  // Here the focus is itself the match, and it must not be listed twice.
  EXPECT_EQ(ok("image_reference_list", bj::object{{"query", "lamp"}, {"focusId", ids[1]}})
                .at("items")
                .as_array()
                .size(),
            1u);
  // The limit of 0 is raised to 1, and because the offset is past the first page the focus is not
  // added; if it were, there would be two items.
  EXPECT_EQ(ok("image_reference_list", bj::object{{"limit", 0}, {"offset", 1}, {"focusId", ids[0]}})
                .at("items")
                .as_array()
                .size(),
            1u);

  EXPECT_EQ(ok("image_reference_mark_used", bj::object{{"id", ids[1]}}), nullptr);
  const bj::value used = ok("image_reference_list", bj::object{{"query", "lamp"}});
  const bj::value first_use = used.at("items").at(0).at("firstUsedAt");
  ASSERT_TRUE(first_use.is_string()) << bj::serialize(used);
  // Marking is repeatable and keeps the time of the first use, so the second call must leave
  // firstUsedAt as it was.
  EXPECT_EQ(ok("image_reference_mark_used", bj::object{{"id", ids[1]}}), nullptr);
  EXPECT_EQ(
      ok("image_reference_list", bj::object{{"query", "lamp"}}).at("items").at(0).at("firstUsedAt"),
      first_use);

  // The path is taken from the page read earlier, as the list no longer gives it once the picture
  // is deleted. The deletion has to remove the file as well as the row.
  const fs::path file(std::string(newest.at("path").as_string()));
  EXPECT_EQ(ok("image_reference_delete", bj::object{{"id", ids[2]}}), nullptr);
  EXPECT_FALSE(fs::exists(file));
  // Deleting a picture that is already gone, or one that never existed, answers null like a real
  // deletion, unlike the removal of a material set.
  EXPECT_EQ(ok("image_reference_delete", bj::object{{"id", ids[2]}}), nullptr);
  EXPECT_EQ(ok("image_reference_delete", bj::object{{"id", "imgref-none"}}), nullptr);
  EXPECT_EQ(ok("image_reference_list", bj::object{}).at("total"), 2);

  // Read-only: the list still answers; the changes are refused with the guard's text.
  fs::create_directories(storage::state_system_mode_path().parent_path());
  std::ofstream(storage::state_system_mode_path()) << R"({"readOnly":true})";
  EXPECT_EQ(ok("image_reference_list", bj::object{}).at("total"), 2);
  EXPECT_EQ(refused("image_reference_delete", bj::object{{"id", ids[0]}}),
            std::string(storage::kReadOnlyRefusal) + "image.reference.delete");
  EXPECT_EQ(refused("image_reference_mark_used", bj::object{{"id", ids[0]}}),
            std::string(storage::kReadOnlyRefusal) + "image.reference.mark_used");
}

// A reference table as the library's earlier steps left it (a note could be NULL, any source
// kind was stored): the desktop rebuilds it with every picture, a text note and a web or
// clipboard source, and from then on the table itself refuses other kinds.
TEST_F(ImageLibraryChannelTest, AnEarlierReferenceTableKeepsItsPicturesUnderTheLibrarysRules) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  std::vector<storage::Migration> earlier;
  // The list is copied without the one migration that tightens the table, and copied before the
  // reset, which clears the registered list it is read from.
  for (const storage::Migration& m : storage::app_migrations()) {
    if (m.id != "0084_image_references_rules_v1") earlier.push_back(m);
  }
  storage::reset_app_migrations_for_testing();
  ASSERT_TRUE(storage::register_app_migrations(earlier));
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  {
    // With the shortened list in force the table still has its earlier rules, so a NULL note and
    // the kinds upload and paste can be stored. The block closes the connection before the desktop
    // opens the database.
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec(
        "INSERT INTO image_references (id, project_id, relative_path, sha256, mime_type, width, "
        "height, byte_size, note, source_kind, source_url, tags_json, captured_at, created_at) "
        "VALUES ('imgref-web', '" +
        *project +
        "', 'References/Images/imgref-web.png', 'a', 'image/png', 2, 3, 4, NULL, 'upload', "
        "'https://pics.example/a', '[]', '2026-12-28T00:00:00Z', '2026-12-28T00:00:01Z'), "
        "('imgref-clip', '" +
        *project +
        "', 'References/Images/imgref-clip.png', 'b', 'image/png', 1, 1, 1, 'kept', 'paste', "
        "NULL, '[]', '2026-12-28T00:00:00Z', '2026-12-28T00:00:02Z')"));
  }
  // Registration belongs to the whole test process, so the shortened list is cleared here and does
  // not stay behind for later tests.
  storage::reset_app_migrations_for_testing();
  start_desktop();

  const bj::value page = ok("image_reference_list", bj::object{{"projectId", *project}});
  ASSERT_TRUE(page.is_object()) << bj::serialize(page);
  ASSERT_EQ(page.at("items").as_array().size(), 2u) << bj::serialize(page);
  // The clipboard row was created one second after the web row, and the list gives the newest
  // first. The rebuild therefore has to keep the creation times.
  EXPECT_EQ(page.at("items").at(0).at("id"), "imgref-clip");
  EXPECT_EQ(page.at("items").at(0).at("sourceKind"), "clipboard");
  EXPECT_EQ(page.at("items").at(0).at("note"), "kept");
  EXPECT_EQ(page.at("items").at(1).at("id"), "imgref-web");
  // This row was stored as upload with an address and comes back as web; the one stored as paste,
  // without an address, comes back as clipboard.
  EXPECT_EQ(page.at("items").at(1).at("sourceKind"), "web");
  EXPECT_EQ(page.at("items").at(1).at("width"), 2);

  // A connection of the test's own to the file the desktop uses, to check the stored rows and the
  // table's definition and not only what the channel answers.
  auto raw = storage::Connection::open(storage_plane::app_db_path());
  ASSERT_TRUE(raw) << raw.error().text();
  const auto count = [&](const std::string& sql) {
    auto s = raw->prepare(sql);
    EXPECT_TRUE(s) << s.error().text();
    // A query that fails or gives no row counts as -1, which matches neither the 0 nor the 1
    // expected below, so a broken query cannot pass as a result.
    if (!s || *s->step() != storage::StepResult::kRow) return std::int64_t{-1};
    return s->column_int64(0);
  };
  EXPECT_EQ(count("SELECT count(*) FROM image_references WHERE note IS NULL"), 0);
  // SQLite reports 1 in the notnull column for a field declared NOT NULL. The name is quoted
  // because NOTNULL is also an SQLite operator.
  EXPECT_EQ(count("SELECT \"notnull\" FROM pragma_table_info('image_references') "
                  "WHERE name = 'note'"),
            1);
  Status other_kind = raw->exec(
      "INSERT INTO image_references (id, project_id, relative_path, sha256, mime_type, width, "
      "height, byte_size, source_kind, captured_at, created_at) VALUES ('imgref-x', 'p', 'r', "
      "'x', 'image/png', 1, 1, 1, 'upload', 't', 't')");
  ASSERT_FALSE(other_kind);
  // The insert leaves out the note too, so the text is checked to be sure that the source kind was
  // refused and not a missing note.
  EXPECT_NE(other_kind.error().text().find("CHECK constraint failed"), std::string::npos)
      << other_kind.error().text();
}

// The website proposals answer through the channel even in read-only mode, since they store
// nothing; addresses that are not public websites are refused before any request is sent.
TEST_F(ImageLibraryChannelTest, WebsiteProposalsRefuseAddressesThatAreNotPublic) {
  fs::create_directories(storage::state_system_mode_path().parent_path());
  std::ofstream(storage::state_system_mode_path()) << R"({"readOnly":true})";
  start_desktop();
  struct Case {
    const char* command;
    const char* website;
    const char* error;
  };
  // Three refusals are told apart: a wrong scheme or port, a host name that is local, in any case
  // of letters, and a literal address that is private or loopback. The hosts without a scheme get
  // past the HTTPS check, so a bare name is an accepted form.
  for (const Case& c : std::vector<Case>{
           {"inspect_brand_website", "http://brand.example.com",
            "Enter a valid public HTTPS website"},
           {"inspect_brand_website", "https://brand.example.com:8443/",
            "Enter a valid public HTTPS website"},
           {"inspect_brand_website", "LocalHost", "The website must be publicly reachable"},
           {"inspect_product_website", "shop.local/p/1", "The website must be publicly reachable"},
           {"inspect_product_website", "10.1.2.3", "The website must resolve to a public address"},
           {"inspect_product_website", "[::1]", "The website must resolve to a public address"},
       }) {
    EXPECT_EQ(refused(c.command, bj::object{{"website", c.website}}), c.error)
        << c.command << " " << c.website;
  }
  // Without the argument the refusal comes from reading the arguments and names website, before
  // any address is judged.
  EXPECT_TRUE(refused("inspect_product_website", bj::object{})
                  .starts_with("invalid args `website` for command `inspect_product_website`"));
}

}  // namespace
}  // namespace nuvra
