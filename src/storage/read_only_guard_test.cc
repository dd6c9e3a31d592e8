// The read-only check over the state mode file, and the guard's refusal text.
#include "storage/read_only_guard.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/test_environment.h"

namespace nuvra::storage {
namespace {

// Writes different contents to the mode file and checks that the read-only test and the write
// guard agree on each. Only a well-formed file whose readOnly is the boolean true may block a
// write; whatever else is found lets it through. The single tests cover a changed file, a folder
// in the file's place and the guard leaving the disk untouched.
class ReadOnlyGuardTest : public testing::TestEnvironment {
 protected:
  // The stream is a temporary, so it is flushed and closed when the statement ends and the next
  // check reads the full text. Opening it also discards the earlier content.
  void write_state_file(std::string_view text) {
    std::filesystem::create_directories(state_system_mode_path().parent_path());
    std::ofstream(state_system_mode_path(), std::ios::binary) << text;
  }
};

struct CheckCase {
  std::string label;
  std::optional<std::string> file;  // none: no file at all
  bool read_only;
};

class ReadOnlyCheck : public ReadOnlyGuardTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ReadOnlyCheck, ReadsTheStateFile) {
  const CheckCase& c = GetParam();
  if (c.file) write_state_file(*c.file);
  EXPECT_EQ(system_mode_is_read_only(), c.read_only);
  Status guard = guard_read_only_write("operations.link_document");
  // A refusal is a failed Status, so its negation has to equal the expected mode.
  EXPECT_EQ(!guard, c.read_only);
  if (!guard) {
    EXPECT_EQ(guard.error().text(), "当前处于只读模式，已阻止写操作: operations.link_document");
  }
}

// The repeated key is rejected although both values are true, while unknown keys are ignored. The
// labels become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOnlyCheck,
    ::testing::Values(
        CheckCase{"missing", std::nullopt, false},
        CheckCase{"read_only_true", R"({"readOnly": true, "dangerUnlockUntil": null})", true},
        CheckCase{"only_read_only", R"({"readOnly":true})", true},
        CheckCase{"read_only_false", R"({"readOnly":false,"dangerUnlockUntil":"soon"})", false},
        CheckCase{"true_as_string", R"({"readOnly":"true"})", false},
        CheckCase{"without_read_only", R"({"dangerUnlockUntil":null})", false},
        CheckCase{"empty", "", false}, CheckCase{"truncated", "{\n  \"readOnly\": tr", false},
        CheckCase{"extra_keys", R"({"zeta":[1,{"x":2}],"readOnly":true,"alpha":"a"})", true},
        CheckCase{"repeated_key", R"({"readOnly":true,"readOnly":true})", false},
        CheckCase{"not_utf8", "{\"readOnly\":true,\"dangerUnlockUntil\":\"\xff\"}", false},
        CheckCase{"not_utf8_in_an_extra_member", "{\"readOnly\": true, \"x\": \"\xff\xfe\"}",
                  false},
        CheckCase{"trailing_garbage", R"({"readOnly":true} x)", false}),
    [](const auto& info) { return info.param.label; });

// The second write must be seen at once, which a cached mode would miss.
TEST_F(ReadOnlyGuardTest, ChangesTakeEffectAtTheNextCheck) {
  write_state_file(R"({"readOnly":true})");
  EXPECT_FALSE(guard_read_only_write("config.save"));
  write_state_file(R"({"readOnly":false})");
  EXPECT_TRUE(guard_read_only_write("config.save"));
}

TEST_F(ReadOnlyGuardTest, AFolderInPlaceOfTheFileCountsAsNotReadOnly) {
  std::filesystem::create_directories(state_system_mode_path());
  EXPECT_FALSE(system_mode_is_read_only());
}

// write_state_file is not called here because it would create the data folder whose absence is
// checked.
TEST_F(ReadOnlyGuardTest, GuardWritesNothing) {
  EXPECT_TRUE(guard_read_only_write("config.save"));
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

}  // namespace
}  // namespace nuvra::storage
