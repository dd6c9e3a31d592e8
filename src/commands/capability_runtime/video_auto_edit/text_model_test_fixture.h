// Tests of the text-model commands: two chat-completions providers on fake model servers,
// "first" (sorted before "second", which has a key) and "second".
#pragma once

#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

class TwoTextModelsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    testing::write_file(
        data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
        R"({"models":{"providers":{"first":{"baseUrl":")" + first_.base_url() +
            R"(","models":[{"id":"f-1"}]},"second":{"baseUrl":")" + second_.base_url() +
            R"(","apiKey":"k","models":[{"id":"s-1"}]}}}})");
  }
  testing::FakeModelServer first_, second_;
};

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
