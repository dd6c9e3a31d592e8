// Tests of the image library on a fresh app.db with the default project: its folder, PNG
// pictures written beside it and a small character set.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "domain/company/writable_project.h"
#include "domain/image_materials/material_set_store.h"
#include "testing/capture_images.h"
#include "wiring/default_project_test_fixture.h"

namespace nuvra::domain::image_materials {

class MaterialProjectTest : public wiring::DefaultProjectDbTest {
 protected:
  void SetUp() override {
    DefaultProjectDbTest::SetUp();
    if (HasFatalFailure()) return;
    auto dir = company::project_workspace_dir(db_, project_);
    ASSERT_TRUE(dir) << dir.error().text();
    project_dir_ = *dir;
  }
  // A file of `bytes` (a PNG by default) in a folder beside the project's; its path.
  std::string picture_beside(const std::string& folder, const std::string& name,
                             const std::string& bytes = testing::png_bytes()) const {
    const std::filesystem::path dir = project_dir_.parent_path() / folder;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }

  // A character set "Mira" with a portrait, a full-body and an outfit picture, all `png`.
  void save_character(const std::string& png, ImageMaterialSet& out) {
    MaterialSetDraft d;
    d.kind = "character";
    d.title = "Mira";
    for (const char* role : {"portrait", "full_body", "outfit"}) {
      d.images.push_back({std::string(role), png, role, std::string(role), std::nullopt,
                          std::nullopt, std::nullopt});
    }
    auto saved = save_image_material_revision(db_, project_, project_dir_, d, std::nullopt);
    ASSERT_TRUE(saved) << saved.error().text();
    out = saved->set;
  }
  static const std::string& id_of(const ImageMaterialSet& set, std::string_view role) {
    for (const auto& image : set.images) {
      if (image.role == role) return image.id;
    }
    return set.id;
  }

  std::filesystem::path project_dir_;
};

}  // namespace nuvra::domain::image_materials
