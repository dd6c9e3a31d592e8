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
        testing::FakeModelServer::two_provider_config(first_, second_, "k"));
  }
  testing::FakeModelServer first_, second_;
};

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
