// What the spreadsheet domain pack declares to its callers: identity, capability names, the
// input keys it reads, its time budget and its six operations with their schema fragments.
#pragma once

#include <boost/json/object.hpp>

namespace nuvra::commands::workflow {

// The output schema shared by the operations that write a file (edit, chart_add, export);
// a new object on every call.
boost::json::object spreadsheet_output_schema();

// The pack's manifest, built anew from constants on every call.
boost::json::object spreadsheet_domain_pack_manifest();

}  // namespace nuvra::commands::workflow
