// Receipt artifacts from real files (empty, a folder, a relative path, missing) and the JSON
// form of a whole receipt.
#include "aux_bins/cli/production_receipt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "testing/test_environment.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace fs = std::filesystem;

class ProductionReceiptTest : public testing::TestEnvironment {};

TEST_F(ProductionReceiptTest, ArtifactRefusalsQuoteThePathAsGiven) {
  const fs::path dir = work_root() / "out";
  fs::create_directories(dir);
  std::ofstream(dir / "empty.xlsx");
  std::ofstream(dir / "book.xlsx") << "PK0123";
  struct Case {
    std::string path;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {(dir / "empty.xlsx").string(),
       "production_artifact_empty: " + (dir / "empty.xlsx").string()},
      {dir.string(), "production_artifact_empty: " + dir.string()},
      {(dir / "gone.xlsx").string(),
       "production_artifact_unavailable: " + (dir / "gone.xlsx").string() + ": "},
  };
  for (const auto& c : cases) {
    auto a = production_receipt_artifact(c.path, "file", std::nullopt, std::nullopt);
    ASSERT_FALSE(a) << c.path;
    EXPECT_TRUE(a.error().text().starts_with(c.error_prefix)) << a.error().text();
  }
  // A relative path is recorded in its canonical, absolute form.
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  auto relative = production_receipt_artifact("./../out/book.xlsx", "file", "xlsx", std::nullopt);
  fs::current_path(before);
  ASSERT_TRUE(relative) << relative.error().text();
  EXPECT_EQ(relative->path, fs::canonical(dir / "book.xlsx").string());
  EXPECT_EQ(relative->bytes, 6u);
  EXPECT_EQ(json::write(production_receipt_to_json(*relative)),
            R"({"bytes":6,"format":"xlsx","kind":"file","path":")" + relative->path +
                R"(","role":null})");
}

TEST_F(ProductionReceiptTest, ReceiptJsonKeysAndFixedValues) {
  const auto r = production_execution_receipt("spreadsheet", "bridge", "spreadsheet.create", "ex",
                                              "ad", "run-1", {}, {});
  const std::string text = json::write(production_receipt_to_json(r));
  EXPECT_EQ(text, R"({"adapter":"ad","artifacts":[],"checks":[],"executionPath":"bridge",)"
                  R"("executorId":"ex","generatedAt":")" +
                      r.generated_at +
                      R"(","kind":"nuvra.domain_pack.production_execution_receipt",)"
                      R"("mode":"live","packId":"spreadsheet","redaction":{)"
                      R"("artifactBytesIncluded":false,"rawAdapterPayloadIncluded":false,)"
                      R"("rawInputIncluded":false},"runId":"run-1","schemaVersion":1,)"
                      R"("scope":"release","status":"pass","workflowEntry":"spreadsheet.create"})");
  EXPECT_TRUE(r.generated_at.ends_with("+00:00")) << r.generated_at;
  EXPECT_TRUE(parse_rfc3339(r.generated_at).has_value());
  EXPECT_EQ(json::write(production_receipt_to_json(passed_receipt_check("a_b", "Done."))),
            R"({"id":"a_b","status":"pass","summary":"Done."})");
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
