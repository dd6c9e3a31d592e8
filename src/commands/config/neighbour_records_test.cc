#include "commands/config/neighbour_records.h"

#include <gtest/gtest.h>

#include "commands/config/media_records.h"
#include "domain/browser_extension/browser_task_lease.h"
#include "domain/connectors/auth/auth_records.h"
#include "domain/design_boards/scene_asset_manifest.h"
#include "domain/image_materials/brand_kit_record.h"
#include "domain/image_materials/material_profile.h"
#include "domain/image_materials/material_set_records.h"

namespace nuvra::commands::config {
namespace {

TEST(NeighbourRecords, SmallRecordsWriteIndentedInDeclarationOrder) {
  StorageSafetyTableReport report{"audit_events", 3, 40};
  EXPECT_EQ(write_storage_safety_table_report(report),
            "{\n  \"table\": \"audit_events\",\n  \"archivedRows\": 3,\n  \"deletedRows\": 40\n}");
  EXPECT_EQ(read_storage_safety_table_report(write_storage_safety_table_report(report)), report);
  EXPECT_FALSE(read_storage_safety_table_report(R"({"table":"t","archivedRows":1})"));

  IdCreatedAtRecord record{"r-1", "2026-12-29T09:00:00Z"};
  EXPECT_EQ(write_id_created_at_record(record),
            "{\n  \"id\": \"r-1\",\n  \"createdAt\": \"2026-12-29T09:00:00Z\"\n}");
  EXPECT_EQ(read_id_created_at_record(write_id_created_at_record(record)), record);
}

template <class T>
Status read_as(std::string_view text) {
  auto read = from_json_text<T>(text);
  if (!read) return fail(read.error());
  return {};
}

// Each neighbour's reader either refuses or drops a key it does not know, as its owner stores it.
TEST(NeighbourRecords, UnknownKeyPolicies) {
  struct Case {
    const char* name;
    Status (*read)(std::string_view);
    const char* text;
    bool accepted;
  } cases[] = {
      {"OperationMarker", &read_as<domain::design_boards::OperationMarker>,
       R"({"schemaVersion":1,"projectId":"p","assetId":"a","revision":1,"operationId":"o","requestSha256":"r","manifestSha256":"m","extra":1})",
       false},
      {"MaterialOperationMarker", &read_as<domain::image_materials::MaterialOperationMarker>,
       R"({"schemaVersion":1,"operationId":"o","projectId":"p","setId":"s","revision":1,"manifestSha256":"m","extra":1})",
       false},
      {"ImageMaterialBrandKit", &read_as<domain::image_materials::ImageMaterialBrandKit>,
       R"({"extra":1})", false},
      {"ConnectionAuthState", &read_as<domain::connectors::auth::ConnectionAuthState>,
       R"({"instanceId":"i","connectorId":"c","authKind":"oauth","lifecycleState":"connected","generation":2,"auth":null,"updatedAt":"t","extra":1})",
       true},
      {"BrowserTaskLease", &read_as<domain::browser_extension::BrowserTaskLease>,
       R"({"leaseId":"l","taskId":"t","runId":"r","bridgeSessionId":"b","epoch":"e","active":true,"extra":true})",
       true},
  };
  for (const Case& c : cases) {
    Status got = c.read(c.text);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name << ": " << (got ? "" : got.error().text());
  }
}

TEST(NeighbourRecords, LifecycleStatusRefusesOtherWords) {
  for (const char* word : {"disconnected", "pending", "exchanging", "connected", "refreshing",
                           "token_expired", "error"})
    EXPECT_TRUE(from_json_text<domain::connectors::auth::ConnectionLifecycleState>(
        std::string("\"") + word + "\""))
        << word;
  EXPECT_FALSE(from_json_text<domain::connectors::auth::ConnectionLifecycleState>("\"expired\""));
}

TEST(NeighbourRecords, ProductProfileReadsSnakeCaseSpellings) {
  auto camel = from_json_text<domain::image_materials::ProductMaterialProfile>(
      R"({"sellingPoints":["light"],"shapeAndDimensions":"round"})");
  auto snake = from_json_text<domain::image_materials::ProductMaterialProfile>(
      R"({"selling_points":["light"],"shape_and_dimensions":"round"})");
  ASSERT_TRUE(camel && snake);
  EXPECT_EQ(*camel, *snake);
  EXPECT_FALSE(
      from_json_text<domain::image_materials::ProductMaterialProfile>(R"({"sellingPoint":[]})"));
}

TEST(NeighbourRecords, MediaInputAssetKeysAndArrayForm) {
  auto asset = from_json_text<MediaInputAsset>(
      R"({"kind":"image","id":"a-1","mediaType":"image/png","name":"Front"})");
  ASSERT_TRUE(asset) << asset.error().text();
  EXPECT_EQ(asset->asset_id, "a-1");
  EXPECT_EQ(asset->mime_type, "image/png");
  EXPECT_EQ(asset->label, "Front");
  EXPECT_EQ(
      to_json_text(*asset),
      R"({"kind":"image","role":null,"path":null,"url":null,"id":"a-1","mediaType":"image/png","name":"Front","sourceJobId":null,"sourceArtifactId":null})");
  // Requests written with the older key names still read.
  auto older = from_json_text<MediaInputAsset>(
      R"({"kind":"image","assetId":"a-1","mimeType":"image/png","label":"Front"})");
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, *asset);

  EXPECT_TRUE(from_json_text<MediaInputAsset>(R"({"kind":"video"})"));
  EXPECT_FALSE(from_json_text<MediaInputAsset>(R"({"role":"first_frame"})"));
  auto nine = from_json_text<MediaInputAsset>(
      R"(["image","ref","/p.png",null,"a-1","image/png","P",null,null])");
  ASSERT_TRUE(nine) << nine.error().text();
  EXPECT_EQ(nine->path, "/p.png");
  EXPECT_FALSE(from_json_text<MediaInputAsset>(
      R"(["image","ref","/p.png",null,"a-1","image/png","P",null])"));
}

}  // namespace
}  // namespace nuvra::commands::config
