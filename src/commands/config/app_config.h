// The application configuration document: the load with its fixed repair pipeline, sidecars,
// managed projection and media defaults, and the save in the form the gateway reads.
#pragma once

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::config {

// Reads the stored document (or the legacy file when only it exists), repairs it, writes it
// back only when a repair changed it, and returns it as the program sees it. With
// `allow_managed_refresh` false no managed gateway token is read.
Result<boost::json::value> load_app_config(bool allow_managed_refresh);

// Writes a copy of `document` in the gateway's form: projected entries stripped, sidecar data
// moved out, repairs applied; replaced whole through a temporary file.
Status save_app_config(const boost::json::value& document);

// The start-up upgrade step: a load, then the gateway section repair saved when it changed.
Result<bool> repair_gateway_default_config();

}  // namespace nuvra::commands::config
