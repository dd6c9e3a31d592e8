// Test support: a default project with its workspace, the registration platform stand-in
// switched on, and set-up helpers for live artifacts, capability runs and deliverables.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/company/deliverables.h"
#include "domain/company/local_tenant.h"
#include "domain/company/records.h"
#include "domain/company/writable_project.h"
#include "domain/video_editor/project_delivery_evidence/admission_test_scene.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "wiring/default_project_test_fixture.h"

namespace nuvra::domain::video_editor::project_delivery_evidence::testing {

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string digest_of(std::string_view bytes) { return "sha256:" + sha256_hex_bytes(bytes); }

class DeliveryEvidenceDbTest : public wiring::DefaultProjectDbTest {
 public:  // tables of cases arrange through these
  void SetUp() override {
    DefaultProjectDbTest::SetUp();
    env_.set("NUVRA_STANDIN_REGISTRATION_PLATFORM", "1");
    auto tenant = company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant) << tenant.error().text();
    tenant_ = *tenant;
    auto root = company::project_workspace_dir(db_, project_);
    ASSERT_TRUE(root) << root.error().text();
    project_record_.id = project_;
    project_record_.tenant_id = tenant->tenant_id;
    project_record_.company_id = storage::first_column_text(
        db_, "SELECT company_id FROM projects WHERE id = '" + project_ + "'");
    project_record_.workspace_root = root->string();
    root_ = *root;
  }

  using DefaultProjectDbTest::exec;
  using DefaultProjectDbTest::project_;

  void artifact(const std::string& id, const std::string& run_id, const std::string& status,
                bool archived) {
    insert_measurement_artifact(db_, project_, id, run_id, status, archived);
  }
  // A video production run whose only event is the producer's, with `payload`.
  void run(const std::string& id, const std::string& status, const boost::json::value& payload) {
    insert_measurement_run(db_, project_, id, status, payload);
  }

  // Evidence of `producer` for `digest`, made by a fresh run behind artifact `artifact_id`.
  void measured(const std::string& artifact_id, const boost::json::value& producer,
                std::string_view digest) {
    const std::string run_id = "run-" + std::to_string(++runs_);
    artifact(artifact_id, run_id, "ready", false);
    run(run_id, "succeeded",
        boost::json::object{{"projectId", project_}, {"outputDigest", digest}, {"producer", producer}});
  }

  company::LocalTenantContext tenant_;
  company::Project project_record_;
  std::filesystem::path root_;
  int runs_ = 0;
};

}  // namespace nuvra::domain::video_editor::project_delivery_evidence::testing
