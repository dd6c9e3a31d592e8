// The records of manifest.json as read and written: defaults of absent keys, what is left out
// on writing, the refusals with their texts, and the indented form the digest is taken over.
#include "domain/image_materials/material_set_records.h"

#include <gtest/gtest.h>

#include "testing/record_cases.h"

namespace nuvra::domain::image_materials {
namespace {

// Pins the JSON form of the material set records by reading short texts and comparing what is
// written back or how the reader refuses them. This helper builds the smallest set object that
// reads, and its argument is spliced in before the closing brace, so it must start with a comma
// unless it is empty. Cases thus add or repeat a member without restating the others. The
// MaterialSetRecords tests cover the set and its parts, the MaterialOperationRecords tests the
// marker and the receipt, whose readers refuse unknown members.
std::string set_json(std::string_view members) {
  return R"({"id":"material-1","projectId":"p","title":"T","description":"",)"
         R"("revision":1,"images":[],"manifestPath":"manifest.json","updatedAt":"u")" +
         std::string(members) + "}";
}

// Both forms: the page fields and the operation may be left off the end of an array, the kind
// and the capture time may not; what is none or empty is left out on writing.
TEST(MaterialSetRecords, CaptureSourceFormsAndWrittenKeys) {
  // An array that is too short is reported by the index of the first required element it lacks,
  // not by its own length. For ["web"] the three page fields at 1 to 3 fall back to their defaults
  // and the capture time at 4 does not, so the text says 4.
  const std::string with7 = "struct ImageMaterialCaptureSource with 7 elements";
  // A null is accepted for url because that member is optional. It is refused for tags, whose
  // default covers an absent key but not a null one.
  testing::expect_record_cases<ImageMaterialCaptureSource>({
      {R"({"kind":"web","capturedAt":"t"})", ""},
      {R"({"kind":"web","capturedAt":"t","url":null,"tags":[],"extra":{"a":[1]}})", ""},
      {R"({"kind":"web","capturedAt":"t","tags":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":"web"})", "missing field `capturedAt`"},
      {R"({"url":"u"})", "missing field `kind`"},
      {R"(["web","u","T","i","t",[],"op"])", ""},
      {R"(["web",null,null,null,"t"])", ""},
      {R"(["web",null,null,null,"t",["a"]])", ""},
      {R"([])", "invalid length 0, expected " + with7},
      {R"(["web"])", "invalid length 4, expected " + with7},
      {R"(["web","u"])", "invalid length 4, expected " + with7},
      {R"(["web",null,null,null])", "invalid length 4, expected " + with7},
      {R"(["web",null,null,null,"t",[],null,1])", "invalid length 8, expected fewer elements in array",
       "trailing characters"},
      {R"(7)", "invalid type: integer `7`, expected struct ImageMaterialCaptureSource"},
  });
  // Each pair shows that writing does not depend on the form read: an array and an object with
  // shuffled keys both come out as an object in table order, without the members that are none or
  // empty.
  const struct {
    const char* text;
    const char* written;
  } writes[] = {
      {R"({"kind":"web","capturedAt":"t","url":null,"tags":[]})",
       R"({"kind":"web","capturedAt":"t"})"},
      {R"(["clipboard","u",null,"i","t",["a","b"]])",
       R"({"kind":"clipboard","url":"u","imageUrl":"i","capturedAt":"t","tags":["a","b"]})"},
      {R"({"operationId":"op","capturedAt":"t","kind":"web","title":"T"})",
       R"({"kind":"web","title":"T","capturedAt":"t","operationId":"op"})"},
  };
  // A repeated member is refused rather than overwritten. Column 20 is the closing quote of the
  // second "kind": the first pair and its comma fill columns 2 to 14, and the second key fills 15
  // to 20.
  EXPECT_EQ(from_json_text<ImageMaterialCaptureSource>(R"({"kind":"web","kind":"x","capturedAt":"t"})")
                .error()
                .text(),
            "duplicate field `kind` at line 1 column 20");
  for (const auto& w : writes) {
    auto read = from_json_text<ImageMaterialCaptureSource>(w.text);
    ASSERT_TRUE(read) << w.text << ": " << read.error().text();
    EXPECT_EQ(to_json_text(*read), w.written) << w.text;
  }
}

TEST(MaterialSetRecords, AbsentAndNullKeysReadAsTheirDefaultsAndAreLeftOut) {
  // The mapping is given with "b" before "a" to show that it is written in key order, which
  // follows from std::map and keeps the manifest's bytes independent of insertion order.
  auto set = from_json_text<ImageMaterialSet>(
      set_json(R"(,"clientKeyMapping":{"b":"ref-2","a":"ref-1"},"coverReferenceId":null,)"
               R"("brandKit":null,"profile":null,"anchorLock":null)"));
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->kind, ImageMaterialKind::kProduct);
  EXPECT_EQ(to_json_text(*set),
            R"({"clientKeyMapping":{"a":"ref-1","b":"ref-2"},"id":"material-1","projectId":"p",)"
            R"("kind":"product","title":"T","description":"","revision":1,"images":[],)"
            R"("manifestPath":"manifest.json","updatedAt":"u"})");
  // An absent mapping reads as empty but is still written as {}, because its field has a default
  // and no omit rule.
  auto bare = from_json_text<ImageMaterialSet>(set_json(""));
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_TRUE(to_json_text(*bare).starts_with(R"({"clientKeyMapping":{},"id")"));

  // The two source ids are absent here and come back as explicit nulls, unlike the role or the
  // website address, whose fields are left out when none. The empty tags of the nested capture
  // source are dropped as well, so the omit rules hold inside a picture too.
  auto reference = from_json_text<ImageMaterialReference>(
      R"({"id":"r","path":"r.png","purpose":"","available":true,"captureSource":)"
      R"({"kind":"web","capturedAt":"t","tags":[]}})");
  ASSERT_TRUE(reference) << reference.error().text();
  EXPECT_EQ(to_json_text(*reference),
            R"({"id":"r","path":"r.png","purpose":"","sourceArtifactId":null,)"
            R"("sourceJobId":null,"captureSource":{"kind":"web","capturedAt":"t"},)"
            R"("available":true})");

  // The manifest has no schemaVersion and reads as version 1, one of the two versions the store
  // accepts.
  auto manifest = decode_material_manifest(R"({"set":)" + set_json("") + R"(,"sha256":[]})");
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->schema_version, 1u);
}

TEST(MaterialSetRecords, RefusalsNameTheKeyOrTheAcceptedValues) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // the text before " at line ..."
  };
  // These texts go through the set's reader, so a refusal deep inside a kit, profile or lock must
  // surface unchanged as the set's own error. The repeated title works because set_json has
  // already written one, and the last case is spelled out in full because the helper fixes images
  // to an empty list.
  const Case cases[] = {
      {"unknown kind", set_json(R"(,"kind":"scene")"),
       "unknown variant `scene`, expected one of `brand`, `character`, `product`, `custom`"},
      {"brand kit with a stranger", set_json(R"(,"brandKit":{"logo":"x"})"),
       "unknown field `logo`"},
      {"profile with a stranger", set_json(R"(,"profile":{"kind":"product","sku":"1"})"),
       "unknown field `sku`, expected one of `productLink`"},
      {"brand link's kit with a stranger",
       set_json(R"(,"profile":{"kind":"product","brand":{"setId":"b","revision":1,)"
                R"("brandKit":{"slogan":"x"}}})"),
       "unknown field `slogan`"},
      {"profile of a brand", set_json(R"(,"profile":{"kind":"brand"})"),
       "unknown variant `brand`, expected one of `product`, `character`"},
      {"anchor source",
       set_json(R"(,"anchorLock":{"portraitReferenceId":"a",)"
                R"("fullBodyReferenceId":"b","confirmedAt":"t",)"
                R"("operationId":"o","source":"confirmed"})"),
       "unknown variant `confirmed`, expected one of `generated`, `confirmed_existing`"},
      {"repeated key", set_json(R"(,"title":"again")"), "duplicate field `title`"},
      {"picture without availability",
       R"({"id":"s","projectId":"p","title":"T","description":"","revision":1,)"
       R"("images":[{"id":"r","path":"r.png","purpose":""}],"manifestPath":"m","updatedAt":"u"})",
       "missing field `available`"},
  };
  // The message is compared by its start and the position by its presence, so a case does not have
  // to count columns.
  for (const Case& c : cases) {
    auto read = from_json_text<ImageMaterialSet>(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().text().starts_with(c.error)) << c.name << ": " << read.error().text();
    EXPECT_NE(read.error().text().find(" at line 1 column "), std::string::npos) << c.name;
  }
  // Just the refusal is checked here, since these texts break more than one rule: the set is an
  // empty object in both, and the second has no digest list either.
  for (const char* text :
       {R"({"schemaVersion":-1,"set":{},"sha256":[]})", R"({"schemaVersion":2,"set":{}})"}) {
    EXPECT_FALSE(decode_material_manifest(text)) << text;
  }
  // The digest list has no default. A manifest without it is refused instead of being read as one
  // with no digests.
  auto no_digests = decode_material_manifest(R"({"set":)" + set_json("") + "}");
  ASSERT_FALSE(no_digests);
  EXPECT_TRUE(no_digests.error().text().starts_with("missing field `sha256`"))
      << no_digests.error().text();
}

TEST(MaterialSetRecords, AProductsBrandLinkIsWrittenWhole) {
  // A link that names just a set and a revision reads with an empty title and description and no
  // kit. These are written out rather than omitted; the store fills them from the linked revision
  // when a product is saved.
  auto link = from_json_text<ImageMaterialProductBrand>(R"({"setId":"b","revision":2})");
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(to_json_text(*link),
            R"({"setId":"b","revision":2,"title":"","description":"","brandKit":null})");
  // The link's reader refuses unknown members and lists the accepted ones in table order, so
  // adding a field to the link changes this text.
  auto stranger = from_json_text<ImageMaterialProductBrand>(R"({"setId":"b","revision":2,"x":1})");
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().text().starts_with(
      "unknown field `x`, expected one of `setId`, `revision`, `title`, `description`, "
      "`brandKit`"))
      << stranger.error().text();
}

TEST(MaterialSetRecords, TheManifestIsIndentedByTwoSpaces) {
  // The store hashes the bytes this encoder returns, so spacing, key order and escaping are
  // compared exactly. The title shows that letters outside ASCII are written as they are while
  // quotes are escaped, and the empty mapping and lists stay on one line as {} and [].
  MaterialManifest manifest;
  manifest.schema_version = 2;
  manifest.set.id = "material-1";
  manifest.set.project_id = "p";
  manifest.set.kind = ImageMaterialKind::kCustom;
  manifest.set.title = "Ünïcode \"quoted\"";
  manifest.set.revision = 1;
  manifest.set.updated_at = "u";
  EXPECT_EQ(encode_material_manifest(manifest),
            "{\n"
            "  \"schemaVersion\": 2,\n"
            "  \"set\": {\n"
            "    \"clientKeyMapping\": {},\n"
            "    \"id\": \"material-1\",\n"
            "    \"projectId\": \"p\",\n"
            "    \"kind\": \"custom\",\n"
            "    \"title\": \"Ünïcode \\\"quoted\\\"\",\n"
            "    \"description\": \"\",\n"
            "    \"revision\": 1,\n"
            "    \"images\": [],\n"
            "    \"manifestPath\": \"manifest.json\",\n"
            "    \"updatedAt\": \"u\"\n"
            "  },\n"
            "  \"sha256\": []\n"
            "}");
  // The role is none and must vanish from the text, while the website address after it stays.
  const ImageMaterialSummaryCover cover{"r", "r.png", "logo", std::nullopt, "https://x/"};
  EXPECT_EQ(encode_summary_cover(cover),
            R"({"id":"r","path":"r.png","purpose":"logo","websiteImageUrl":"https://x/"})");
  // Reading the text back gives an equal cover, so an omitted role returns as none.
  EXPECT_EQ(decode_summary_cover(encode_summary_cover(cover)), cover);
}


TEST(MaterialOperationRecords, TheMarkerIsSevenLinesInItsOrder) {
  // The values fill the fields in declaration order, and the 64 letters stand where a SHA-256 in
  // hexadecimal goes.
  const MaterialOperationMarker marker{1, "save-0123456789abcdef0123456789abcdef", "p", "material-1",
                                       3, std::string(64, 'a')};
  EXPECT_EQ(to_json_text(marker, json::Style::kPretty),
            "{\n  \"schemaVersion\": 1,\n  \"operationId\": \"save-0123456789abcdef0123456789abcdef\","
            "\n  \"projectId\": \"p\",\n  \"setId\": \"material-1\",\n  \"revision\": 3,\n"
            "  \"manifestSha256\": \"" + std::string(64, 'a') + "\"\n}");
}

TEST(MaterialOperationRecords, ReadersRefuseUnknownMissingNullAndOutOfRangeMembers) {
  // Both heads stop right after the revision key, so that a case can supply the number itself
  // along with the members that follow it.
  const std::string marker_head =
      R"({"schemaVersion":2,"operationId":"o","projectId":"p","setId":"s","revision":)";
  const std::string receipt_head =
      R"({"operationId":"o","requestDigest":"d","setId":"s","revision":)";
  const std::string receipt_tail =
      R"(,"addedReferenceIds":[],"replacedReferenceIds":[],"clientKeyMapping":{}})";
  // A version other than 1 still reads; the save's check refuses it.
  auto v2 = from_json_text<MaterialOperationMarker>(marker_head + R"(3,"manifestSha256":"h"})");
  ASSERT_TRUE(v2) << v2.error().text();
  EXPECT_EQ(v2->schema_version, 2u);
  struct Case {
    std::string text;
    bool marker;
    std::string names;  // what the refusal must mention
  };
  // The revision is an unsigned 32-bit number: 4294967296 is one more than its largest value, and
  // -1 and 1.5 are no such number at all. In the last case the tail's closing brace is cut off so
  // that a further member fits before it.
  for (const Case& c : std::vector<Case>{
           {marker_head + R"(3,"manifestSha256":"h","extra":1})", true, "extra"},
           {marker_head + R"(3})", true, "manifestSha256"},
           {marker_head + R"(-1,"manifestSha256":"h"})", true, "-1"},
           {marker_head + R"(4294967296,"manifestSha256":"h"})", true, "4294967296"},
           {marker_head + R"(1.5,"manifestSha256":"h"})", true, "1.5"},
           {marker_head + R"(3,"manifestSha256":null})", true, "null"},
           {receipt_head + "-1" + receipt_tail, false, "-1"},
           {receipt_head + "1.5" + receipt_tail, false, "1.5"},
           {receipt_head + R"(1,"addedReferenceIds":[],"replacedReferenceIds":[]})", false,
            "clientKeyMapping"},
           {receipt_head + R"(1,"addedReferenceIds":[],"replacedReferenceIds":[],)"
                           R"("clientKeyMapping":null})",
            false, "null"},
           {receipt_head + "1" + receipt_tail.substr(0, receipt_tail.size() - 1) + R"(,"x":1})",
            false, "x"},
       }) {
    // The two record types give different result types, so each branch reduces its outcome to an
    // optional text. It stays empty when the read succeeds, and the assertion after it then fails
    // with the offending input.
    std::optional<std::string> error;
    if (c.marker) {
      auto read = from_json_text<MaterialOperationMarker>(c.text);
      if (!read) error = read.error().text();
    } else {
      auto read = from_json_text<AcceptImageMaterialCandidateReceipt>(c.text);
      if (!read) error = read.error().text();
    }
    ASSERT_TRUE(error) << c.text;
    EXPECT_NE(error->find(c.names), std::string::npos) << c.text << " -> " << *error;
  }
}

TEST(MaterialOperationRecords, ReceiptMappingIsWrittenByKeyAndARepeatedKeyKeepsItsLastValue) {
  // The id lists keep the order they were given, r2 before r1, while the mapping is sorted by key.
  AcceptImageMaterialCandidateReceipt receipt{"o", "d", "s", 2, {"r2", "r1"}, {}, {}};
  receipt.client_key_mapping = {{"b", "r2"}, {"a", "r1"}};
  EXPECT_EQ(to_json_text(receipt),
            R"({"operationId":"o","requestDigest":"d","setId":"s","revision":2,)"
            R"("addedReferenceIds":["r2","r1"],"replacedReferenceIds":[],)"
            R"("clientKeyMapping":{"a":"r1","b":"r2"}})");
  // Keys inside the mapping are data and not members of the record, so a repeated one is no error
  // here: "k" is first r1, then r2, and r2 remains.
  auto twice = from_json_text<AcceptImageMaterialCandidateReceipt>(
      R"({"operationId":"o","requestDigest":"d","setId":"s","revision":2,"addedReferenceIds":[],)"
      R"("replacedReferenceIds":[],"clientKeyMapping":{"k":"r1","k":"r2"}})");
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(twice->client_key_mapping, (std::map<std::string, std::string>{{"k", "r2"}}));
}

}  // namespace
}  // namespace nuvra::domain::image_materials
