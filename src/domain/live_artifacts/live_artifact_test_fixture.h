// Test support for the live artifact store: a data directory and work root of the test's own
// with every app.db step registered, creating artifacts, reading their files and rows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <zip.h>

#include <map>

#include <boost/json.hpp>

#include "domain/live_artifacts/inputs.h"
#include "domain/live_artifacts/model.h"
#include "domain/live_artifacts/store.h"
#include "storage/app_db_test_fixture.h"
#include "storage/migrations.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::live_artifacts {

// The entries of a zip archive and their bytes; empty when it does not open.
inline std::map<std::string, std::string> read_zip_entries(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    std::string bytes(st.size, '\0');
    zip_fread(f, bytes.data(), st.size);
    zip_fclose(f);
    out[st.name] = bytes;
  }
  zip_close(z);
  return out;
}

class LiveArtifactTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  // An html_template_v1 artifact (or of the given format) titled "Report".
  LiveArtifactRecord create(std::string id, std::string_view format = "html_template_v1",
                            std::string kind = "live_document") {
    LiveArtifactCreateInput input;
    input.artifact_id = std::move(id);
    input.kind = std::move(kind);
    input.title = "Report";
    input.document_format = std::string(format);
    if (format == "markdown") {
      input.data_json = boost::json::object{{"markdown", "# Report\n\nBody"}};
    }
    auto created = create_live_artifact(input);
    EXPECT_TRUE(created) << created.error().text();
    return created ? *created : LiveArtifactRecord{};
  }

  std::filesystem::path folder_of(const LiveArtifactRecord& r) {
    return std::filesystem::path(*r.manifest_path).parent_path();
  }

  boost::json::value read_json(const std::filesystem::path& path) {
    auto v = json::parse(nuvra::testing::read_file(path));
    EXPECT_TRUE(v) << path;
    return v ? *v : boost::json::value();
  }

  std::string scalar(std::string_view sql) { return storage::first_column_text(sql); }

  void exec(std::string_view sql) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->exec(sql));
  }
};

}  // namespace nuvra::domain::live_artifacts
