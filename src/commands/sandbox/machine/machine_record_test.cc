// The machine file's record: its snapshots default to none, its sizing is left out when none
// was chosen, and the errors a damaged file reads with.
#include "commands/sandbox/machine/vm_machine.h"

#include <gtest/gtest.h>

#include "testing/record_cases.h"

namespace nuvra::commands::sandbox {
namespace {

// Holds the JSON form of MachineRecord from three sides: a table of inputs paired with the error
// each must give, a repeated key, and text that is read and then written again. An empty error
// string in the table means the input must be accepted. Both an object and a five-element array
// read as a record, and an unknown key such as "x" is passed over. Nested snapshots and sizing
// report their own missing fields.
TEST(MachineRecordForm, ReadsAndWritesTheMachineFile) {
  nuvra::testing::expect_record_cases<MachineRecord>({
      {R"({"schemaVersion":1,"createdAt":"t","imageIdentity":"img"})", ""},
      {R"({"schemaVersion":1,"createdAt":"t","imageIdentity":"img","performance":null,"x":1})", ""},
      {R"({"schemaVersion":1,"createdAt":"t","imageIdentity":"img","snapshots":[{"id":"s",)"
       R"("createdAt":"u","imageIdentity":"img"}],"performance":{"cpuCount":4,"memoryMib":8192}})",
       ""},
      {R"([1,"t","img",[],null])", ""},
      {R"([1,"t","img"])", "invalid length 4, expected struct MachineRecord with 5 elements"},
      {R"([1,"t"])", "invalid length 2, expected struct MachineRecord with 5 elements"},
      {R"({"schemaVersion":1,"createdAt":"t"})", "missing field `imageIdentity`"},
      {R"({"schemaVersion":1,"createdAt":"t","imageIdentity":"img","performance":{"cpuCount":4}})",
       "missing field `memoryMib`"},
      {R"({"schemaVersion":1,"createdAt":"t","imageIdentity":"img","snapshots":[{"id":"s",)"
       R"("createdAt":"u"}]})",
       "missing field `imageIdentity`"},
      {R"({"schemaVersion":-1,"createdAt":"t","imageIdentity":"img"})",
       "invalid value: integer `-1`, expected u32"},
  });
  // Only the first 31 characters are compared, which is the exact length of the expected text, so
  // whatever follows it in the error is left open.
  EXPECT_EQ(from_json_text<MachineRecord>(
                R"({"schemaVersion":1,"schemaVersion":1,"createdAt":"t","imageIdentity":"img"})")
                .error()
                .text()
                .substr(0, 31),
            "duplicate field `schemaVersion`");
  // `again` differs from `text` where writing settles the form: keys come out in the record's
  // order, absent snapshots become [] and a null performance is dropped.
  struct Written {
    std::string text;
    std::string again;
  } cases[] = {
      {R"({"schemaVersion":1,"createdAt":"t","imageIdentity":"img","performance":null})",
       R"({"schemaVersion":1,"createdAt":"t","imageIdentity":"img","snapshots":[]})"},
      {R"({"performance":{"memoryMib":2048,"cpuCount":2},"imageIdentity":"i","createdAt":"t",)"
       R"("schemaVersion":3})",
       R"({"schemaVersion":3,"createdAt":"t","imageIdentity":"i","snapshots":[],)"
       R"("performance":{"cpuCount":2,"memoryMib":2048}})"},
  };
  for (const Written& c : cases) {
    auto read = from_json_text<MachineRecord>(c.text);
    // Stops the test here on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(to_json_text(*read), c.again);
  }
  // With no sizing chosen, the indented style has to leave out "performance" as well.
  MachineRecord pretty{1, "t", "img", {{"s", "u", "img"}}, std::nullopt};
  EXPECT_EQ(to_json_text(pretty, json::Style::kPretty),
            "{\n  \"schemaVersion\": 1,\n  \"createdAt\": \"t\",\n  \"imageIdentity\": \"img\",\n"
            "  \"snapshots\": [\n    {\n      \"id\": \"s\",\n      \"createdAt\": \"u\",\n"
            "      \"imageIdentity\": \"img\"\n    }\n  ]\n}");
}

}  // namespace
}  // namespace nuvra::commands::sandbox
