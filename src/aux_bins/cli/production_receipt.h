// The production execution receipt of a domain pack run: what ran, which checks passed and
// which files came out, by canonical path and size only. A receipt cannot express a failure:
// the run that fails produces none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::aux_bins::cli {

struct ProductionReceiptCheck {
  std::string id;
  std::string status = "pass";
  std::string summary;
};

struct ProductionReceiptArtifact {
  std::string path;  // canonical
  std::uint64_t bytes = 0;
  std::string kind;
  std::optional<std::string> format;
  std::optional<std::string> role;
};

struct ProductionReceiptRedaction {
  bool raw_input_included = false;
  bool raw_adapter_payload_included = false;
  bool artifact_bytes_included = false;
};

struct ProductionExecutionReceipt {
  std::uint32_t schema_version = 1;
  std::string kind = "nuvra.domain_pack.production_execution_receipt";
  std::string pack_id;
  std::string generated_at;
  std::string mode = "live";
  std::string scope = "release";
  std::string status = "pass";
  std::string execution_path;
  std::string workflow_entry;
  std::string executor_id;
  std::string adapter;
  std::string run_id;
  std::vector<ProductionReceiptCheck> checks;
  std::vector<ProductionReceiptArtifact> artifacts;
  ProductionReceiptRedaction redaction;
};

// A non-empty regular file at its canonical path; "production_artifact_unavailable: ",
// "production_artifact_metadata_failed: " or "production_artifact_empty: " with the path as
// given otherwise.
Result<ProductionReceiptArtifact> production_receipt_artifact(const std::string& path,
                                                              std::string kind,
                                                              std::optional<std::string> format,
                                                              std::optional<std::string> role);
ProductionReceiptCheck passed_receipt_check(std::string id, std::string summary);
// Stamped with the current UTC time.
ProductionExecutionReceipt production_execution_receipt(
    std::string pack_id, std::string execution_path, std::string workflow_entry,
    std::string executor_id, std::string adapter, std::string run_id,
    std::vector<ProductionReceiptCheck> checks, std::vector<ProductionReceiptArtifact> artifacts);

boost::json::object production_receipt_to_json(const ProductionReceiptCheck& check);
boost::json::object production_receipt_to_json(const ProductionReceiptArtifact& artifact);
boost::json::object production_receipt_to_json(const ProductionReceiptRedaction& redaction);
boost::json::object production_receipt_to_json(const ProductionExecutionReceipt& receipt);
boost::json::value production_receipts_to_json(const std::vector<ProductionExecutionReceipt>& all);

}  // namespace nuvra::aux_bins::cli
