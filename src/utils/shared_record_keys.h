// The JSON keys of records and value sets that several subsystems exchange (company records,
// knowledge and vector-store inputs, media offers, template packs, the workflow template
// registry, the plugin lockfile's top level and a few small records): the keys in the order
// they are written, and whether a reader refuses keys it does not know. A subsystem that builds
// one of these records takes its key set from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "utils/error.h"
#include "utils/json_writer.h"

namespace nuvra {

enum class UnknownKeys { kSkip, kRefuse };

struct SharedRecordKeys {
  std::string_view name;
  UnknownKeys unknown;
  std::vector<std::string_view> keys;
};

const std::vector<SharedRecordKeys>& shared_record_key_tables();
const SharedRecordKeys* shared_record_keys(std::string_view name);

// A refusing table refuses the first unknown key with the record reader's own text
// ("unknown field `k`, expected one of `a`, `b`, ..."); a skipping one accepts every object.
Status check_record_keys(const SharedRecordKeys& table, const boost::json::object& object);
// A refusing reader also takes a field by its position in the table (0 for the first); a
// position past the end is refused with "... field index 0 <= i < N".
Result<std::string_view> shared_record_field_at(const SharedRecordKeys& table, std::uint64_t index);
// The object's known members in the table's order (unknown ones left out).
std::string write_in_key_order(const SharedRecordKeys& table, const boost::json::object& object,
                               json::Style style = json::Style::kCompact);

struct SharedValueSet {
  std::string_view name;
  std::vector<std::string_view> values;
  // Readers refuse any other text ("unknown variant `x`, expected ...").
  bool refuses_others;
};
const std::vector<SharedValueSet>& shared_value_sets();
// The value itself when the set holds it; the reader's refusal otherwise (a set that does not
// refuse answers the text unchanged).
Result<std::string> read_shared_value(std::string_view set_name, std::string_view text);

}  // namespace nuvra
