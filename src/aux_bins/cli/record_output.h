// Printing a typed record whose keys keep their declared order in JSON (free values are
// printed sorted); the text form renders the same value.
#pragma once

#include <ostream>
#include <string_view>

#include "aux_bins/cli/output.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::aux_bins::cli {

template <class Record>
int emit_declared_record(const OutputContext& ctx, std::string_view title,
                         const Result<Record>& record) {
  if (!record) return report_cli_error(ctx, "command_failed", record.error().text());
  if (ctx.json) {
    *ctx.out << to_json_text(*record, json::Style::kPretty) << "\n" << std::flush;
    return 0;
  }
  return emit_command_result(ctx, title, to_json_value(*record));
}

}  // namespace nuvra::aux_bins::cli
