/*
 * Checks the record predicates against small JSON literals and, for the web media lookup, against
 * real files in a temporary folder. The fixture prepares a project path and the digest of one
 * fixed content; each of its tests writes the files it needs. The other tests walk tables of cases
 * and print the failing input. Many cases sit right beside a matching one, so a failure points at
 * the rule that changed.
 */
#include "domain/shared_helpers/record_predicates.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/video_editor/web_media/web_media_types.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::domain::shared_helpers {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;

// The result is dereferenced without a check, so each literal has to be valid JSON.
bj::value parsed(std::string_view text) { return *json::parse(text); }

// Keeps the names, the content and its digest in step, so a test can change one part of an item
// and leave the rest valid.
class WebMediaFileTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Made canonical first: if the temporary folder were itself reached through a link, the lookup
    // would refuse even the good items.
    project_ = fs::canonical(temp_path()) / "project";
    digest_ = sha256_hex_bytes(content_);
  }
  fs::path web_file(std::string_view digits, std::string_view ext) const {
    return project_ / "Artifacts" / "web" / (std::string(digits) + "." + std::string(ext));
  }
  // The uri is passed in and not derived from the hash, so that a case can let the two disagree.
  bj::value item(std::string_view hash, std::string_view mime, std::string_view kind,
                 const std::string& uri) const {
    return bj::object{{"hash", hash}, {"mimeType", mime}, {"kind", kind}, {"uri", uri}};
  }

  fs::path project_;
  // The lookup hashes the bytes and does not decode them, so any content will do under any
  // extension.
  std::string content_ = "not really a png, but hashed all the same";
  std::string digest_;
};

// Two items resolve, one image and one video; the table after them holds the refusals.
TEST_F(WebMediaFileTest, OnlyTheVerifiedFileOfTheItemResolves) {
  nuvra::testing::write_file(web_file(digest_, "png"), content_);
  nuvra::testing::write_file(web_file(digest_, "mov"), content_);
  std::string upper = digest_;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case name gets a real file with the right content, so that case reaches the digest
  // comparison and fails on letter case, not on a missing file.
  nuvra::testing::write_file(web_file(upper, "png"), content_);
  // Well-formed digits with an existing file behind them, so the content's digest is what refuses
  // this case.
  const std::string wrong = std::string(64, 'a');
  nuvra::testing::write_file(web_file(wrong, "png"), content_);
  const std::string png = web_file(digest_, "png").string();

  EXPECT_EQ(resolve_web_media_file(project_, item("sha256:" + digest_, "image/png", "image", png)),
            web_file(digest_, "png"));
  EXPECT_EQ(resolve_web_media_file(project_, item("sha256:" + digest_, "video/quicktime", "video",
                                                  web_file(digest_, "mov").string())),
            web_file(digest_, "mov"));

  struct Case {
    const char* why;
    bj::value item;
  };
  // Leads to the same file on disk, but its text holds an extra "." step, so the comparison with
  // the uri fails.
  const std::string other_form =
      (project_ / "Artifacts" / "." / "web" / (digest_ + ".png")).string();
  // In the first row `substr(1)` leaves 63 of the 64 digits, which makes the hash 70 characters
  // long and not 71. The row with "g" keeps the right length, so it gets as far as the digit test.
  const Case cases[] = {
      {"63 digits", item("sha256:" + digest_.substr(1), "image/png", "image", png)},
      {"no prefix", item("sha512:" + digest_, "image/png", "image", png)},
      {"not hex", item("sha256:" + std::string(63, 'a') + "g", "image/png", "image", png)},
      {"upper-case digits never verify",
       item("sha256:" + upper, "image/png", "image", web_file(upper, "png").string())},
      {"the content hashes otherwise",
       item("sha256:" + wrong, "image/png", "image", web_file(wrong, "png").string())},
      {"the uri names the file another way",
       item("sha256:" + digest_, "image/png", "image", other_form)},
      {"the uri is relative",
       item("sha256:" + digest_, "image/png", "image", "Artifacts/web/" + digest_ + ".png")},
      {"kind and type disagree", item("sha256:" + digest_, "image/png", "video", png)},
      {"unknown type", item("sha256:" + digest_, "image/bmp", "image", png)},
      {"no file",
       item("sha256:" + digest_, "image/gif", "image", web_file(digest_, "gif").string())},
      {"not an object", bj::value("sha256:" + digest_)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_web_media_file(project_, c.item), std::nullopt) << c.why;
  }
}

// Both halves keep hash, type, uri and content right, so the canonical path is all that can refuse
// the item.
TEST_F(WebMediaFileTest, ALinkOnTheWayIsRefused) {
  nuvra::testing::write_file(web_file(digest_, "png"), content_);
  const fs::path linked = fs::canonical(temp_path()) / "linked";
  fs::create_directory_symlink(project_, linked);
  // The uri is spelled through the link, just as the lookup builds it from `linked`; the canonical
  // path goes through "project" and differs in that component.
  const fs::path via_link = linked / "Artifacts" / "web" / (digest_ + ".png");
  EXPECT_EQ(resolve_web_media_file(
                linked, item("sha256:" + digest_, "image/png", "image", via_link.string())),
            std::nullopt);
  // A file that is itself a link to the real one is refused too.
  const std::string copy_digest = digest_;
  // The content moves to "real.png" and a link takes its old name, so reading it would still give
  // the right digest; the canonical path ends in "real.png".
  fs::rename(web_file(digest_, "png"), project_ / "real.png");
  fs::create_symlink(project_ / "real.png", web_file(digest_, "png"));
  EXPECT_EQ(resolve_web_media_file(project_, item("sha256:" + copy_digest, "image/png", "image",
                                                  web_file(digest_, "png").string())),
            std::nullopt);
}

// Covers the type row, the asset reference, the reference input and the two id readers, with
// missing members on either side.
TEST(RecordPredicatesTest, MembersCompareAsJsonValuesWithMissingAsNull) {
  const video_editor::web_media::WebMediaType mov{"video", "mov", "video/quicktime"};
  EXPECT_TRUE(
      web_media_type_row_matches(parsed(R"({"mimeType":"video/quicktime","kind":"video"})"), mov));
  // Without "kind" there is no match even though the type is right.
  EXPECT_FALSE(web_media_type_row_matches(parsed(R"({"mimeType":"video/quicktime"})"), mov));

  struct Case {
    const char* candidate;
    const char* target;
    bool matches;
  };
  // A null id and a missing one are the same here, and an array has no members, so its id is null
  // too; the number 1 and the text "1" differ.
  const Case asset_refs[] = {
      {R"({})", R"({})", true},
      {R"({"id":null})", R"({})", true},
      {R"({"id":"a1"})", R"({"assetRef":"a1"})", true},
      {R"({"id":"a1"})", R"({})", false},
      {R"({"id":1})", R"({"assetRef":"1"})", false},
      {R"([])", R"({"assetRef":"a"})", false},
  };
  for (const Case& c : asset_refs) {
    EXPECT_EQ(item_id_matches_asset_ref(parsed(c.candidate), parsed(c.target)), c.matches)
        << c.candidate << " " << c.target;
  }
  // The second row matches because all three pairs are null on both sides. In the fifth the target
  // has a "sourceJobId" and the candidate none, so null meets "j". The last has its keys outside
  // "metadata", where they are not looked for.
  const Case references[] = {
      {R"({"metadata":{"referenceOnly":true,"inputRole":"style","sourceJobId":"j","sourceArtifactId":"x"}})",
       R"({"role":"style","sourceJobId":"j","sourceArtifactId":"x"})", true},
      {R"({"metadata":{"referenceOnly":true}})", R"({})", true},
      {R"({"metadata":{"referenceOnly":"true"}})", R"({})", false},
      {R"({"metadata":{"inputRole":"style"}})", R"({"role":"style"})", false},
      {R"({"metadata":{"referenceOnly":true,"inputRole":"style"}})",
       R"({"role":"style","sourceJobId":"j"})", false},
      {R"({"referenceOnly":true,"inputRole":"style"})", R"({"role":"style"})", false},
  };
  for (const Case& c : references) {
    EXPECT_EQ(reference_input_matches(parsed(c.candidate), parsed(c.target)), c.matches)
        << c.candidate << " " << c.target;
  }

  // The view points into the temporary value, which lives until the comparison is done; keeping
  // the view in a variable would leave it dangling.
  EXPECT_EQ(beat_id_of(parsed(R"({"beatId":"b-2"})")), "b-2");
  EXPECT_EQ(beat_id_of(parsed(R"({"beatId":2})")), std::nullopt);
  EXPECT_EQ(workflow_id_of(parsed(R"({"workflowId":"wf"})")), "wf");
  EXPECT_EQ(workflow_id_of(parsed(R"(["workflowId"])")), std::nullopt);
}

TEST(RecordPredicatesTest, RecordIdsMatchAsJsonValuesAndArtifactTitles) {
  struct Case {
    const char* a;
    const char* b;
    bool matches;
  };
  // The row with -1 guards the sign test, since a plain cast to unsigned would make both ids
  // equal. The nested row needs the number rule inside an array, and the swapped keys show that
  // member order is ignored while array order counts.
  const Case cases[] = {
      {R"({})", R"({})", true},  // two records without an id both have null
      {R"([1])", R"({"id":null})", true},
      {R"({"id":"a"})", R"({"id":"a"})", true},
      {R"({"id":"a"})", R"({"id":"A"})", false},
      {R"({"id":1})", R"({"id":1.0})", true},
      {R"({"id":-1})", R"({"id":18446744073709551615})", false},
      {R"({"id":1})", R"({"id":"1"})", false},
      {R"({"id":[1,{"k":2}]})", R"({"id":[1.0,{"k":2}]})", true},
      {R"({"id":[1,2]})", R"({"id":[2,1]})", false},
      {R"({"id":{"a":1,"b":2}})", R"({"id":{"b":2,"a":1}})", true},
      {R"({"id":{"a":1}})", R"({"id":{"a":1,"b":2}})", false},
      {R"({"id":"a"})", R"({})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_ids_match(parsed(c.a), parsed(c.b)), c.matches) << c.a << " " << c.b;
  }
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(artifact_title_pair(parsed(R"({"id":"x","metadata":{"title":"Brief"}})")),
            Pair("x", "Brief"));
  // A title that is no text, one outside "metadata" and a missing id each give none: there is no
  // half-filled pair.
  EXPECT_EQ(artifact_title_pair(parsed(R"({"id":"x","metadata":{"title":7}})")), std::nullopt);
  EXPECT_EQ(artifact_title_pair(parsed(R"({"id":"x","title":"Brief"})")), std::nullopt);
  EXPECT_EQ(artifact_title_pair(parsed(R"({"metadata":{"title":"Brief"}})")), std::nullopt);
}

TEST(RecordPredicatesTest, FirstNonblankStringFieldFallsBackOnlyWhenThePrimaryIsMissing) {
  struct Case {
    const char* value;
    std::optional<std::string> text;
  };
  // A "name" that is a number, null or blank gives none although "title" holds good text; the
  // fallback is used in the rows where "name" is absent.
  const Case cases[] = {
      {R"({"name":"  Sheet 1 ","title":"t"})", "Sheet 1"},
      {R"({"title":" t "})", "t"},
      {R"({"name":3,"title":"t"})", std::nullopt},
      {R"({"name":null,"title":"t"})", std::nullopt},
      {R"({"name":"   ","title":"t"})", std::nullopt},
      {R"({"title":5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("name")", std::nullopt},
  };
  for (const Case& c : cases) {
    // The result owns its text, so it may outlive the parsed temporary; 7 and "row" stand for the
    // caller's values and must come back unchanged.
    auto got = first_nonblank_string_field(parsed(c.value), "name", "title", 7, std::string("row"));
    // Ends the test on a mismatch, so `*c.text` below is not read when it is empty.
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(*got, std::make_tuple(7, std::string("row"), *c.text)) << c.value;
    }
  }
}

TEST(RecordPredicatesTest, AttributesStatusesAndActiveRecords) {
  const std::string_view listed[] = {"href", "src"};
  struct Attr {
    const char* text;
    bool not_listed;
  };
  // An empty quoted value still counts as listed, while a missing quote, a longer name or another
  // letter case does not.
  const Attr attrs[] = {
      {R"(href="x")", false}, {R"(src="")", false},   {"href=x", true}, {R"(hrefs="x")", true},
      {R"(HREF="x")", true},  {R"(class="a")", true}, {"", true},
  };
  for (const Attr& a : attrs) {
    EXPECT_EQ(attribute_name_not_listed(listed, a.text), a.not_listed) << a.text;
  }
  // With no names there is nothing to match, so even a well-formed attribute is not listed.
  EXPECT_TRUE(attribute_name_not_listed({}, R"(href="x")"));

  for (std::string_view s : {"completed", "success", "waiting_approval", "running"}) {
    EXPECT_FALSE(status_is_not_success_or_active(s)) << s;
  }
  // "Running" and "partial_success" show that neither letter case nor a part of a listed status is
  // enough.
  for (std::string_view s : {"failed", "queued", "Running", "", "partial_success"}) {
    EXPECT_TRUE(status_is_not_success_or_active(s)) << s;
  }

  const std::set<std::string, std::less<>> ids{"r1", "r2"};
  // One record meets all three conditions; each of the next lines breaks exactly one of them.
  EXPECT_TRUE(is_listed_active_record(ids, "r1", "active", false));
  EXPECT_FALSE(is_listed_active_record(ids, "r1", "active", true));
  EXPECT_FALSE(is_listed_active_record(ids, "r1", "paused", false));
  EXPECT_FALSE(is_listed_active_record(ids, "r3", "active", false));
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
