// The extension's file transfer routes: every download or upload it reports passes the
// download policy and is kept in the bridge state; the list gives them back newest first.
#pragma once

#include <string>

#include "aux_bins/tavrel/http_request.h"
#include "aux_bins/tavrel/http_responses.h"

namespace nuvra::tavrel {

std::string list_extension_file_transfers(const HttpRequest& request, const Headers& cors);
std::string report_extension_file_transfer(const HttpRequest& request, const Headers& cors);

}  // namespace nuvra::tavrel
