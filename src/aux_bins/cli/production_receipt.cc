// Receipt records, their constructors and their JSON form.
#include "aux_bins/cli/production_receipt.h"

#include <filesystem>
#include <system_error>

#include <boost/json/array.hpp>

#include "utils/time.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

bj::value optional_text(const std::optional<std::string>& v) {
  return v ? bj::value(bj::string(*v)) : bj::value(nullptr);
}

}  // namespace

Result<ProductionReceiptArtifact> production_receipt_artifact(const std::string& path,
                                                              std::string kind,
                                                              std::optional<std::string> format,
                                                              std::optional<std::string> role) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return fail("production_artifact_unavailable: {}: {}", path, ec.message());
  const fs::file_status st = fs::status(resolved, ec);
  if (ec) return fail("production_artifact_metadata_failed: {}: {}", path, ec.message());
  if (!fs::is_regular_file(st)) return fail("production_artifact_empty: {}", path);
  const std::uintmax_t size = fs::file_size(resolved, ec);
  if (ec) return fail("production_artifact_metadata_failed: {}: {}", path, ec.message());
  if (size == 0) return fail("production_artifact_empty: {}", path);
  return ProductionReceiptArtifact{resolved.string(), static_cast<std::uint64_t>(size),
                                   std::move(kind), std::move(format), std::move(role)};
}

ProductionReceiptCheck passed_receipt_check(std::string id, std::string summary) {
  return {std::move(id), "pass", std::move(summary)};
}

ProductionExecutionReceipt production_execution_receipt(
    std::string pack_id, std::string execution_path, std::string workflow_entry,
    std::string executor_id, std::string adapter, std::string run_id,
    std::vector<ProductionReceiptCheck> checks, std::vector<ProductionReceiptArtifact> artifacts) {
  ProductionExecutionReceipt r;
  r.pack_id = std::move(pack_id);
  r.generated_at = now_rfc3339();
  r.execution_path = std::move(execution_path);
  r.workflow_entry = std::move(workflow_entry);
  r.executor_id = std::move(executor_id);
  r.adapter = std::move(adapter);
  r.run_id = std::move(run_id);
  r.checks = std::move(checks);
  r.artifacts = std::move(artifacts);
  return r;
}

bj::object production_receipt_to_json(const ProductionReceiptCheck& check) {
  return {{"id", check.id}, {"status", check.status}, {"summary", check.summary}};
}

bj::object production_receipt_to_json(const ProductionReceiptArtifact& artifact) {
  return {{"path", artifact.path},
          {"bytes", artifact.bytes},
          {"kind", artifact.kind},
          {"format", optional_text(artifact.format)},
          {"role", optional_text(artifact.role)}};
}

bj::object production_receipt_to_json(const ProductionReceiptRedaction& redaction) {
  return {{"rawInputIncluded", redaction.raw_input_included},
          {"rawAdapterPayloadIncluded", redaction.raw_adapter_payload_included},
          {"artifactBytesIncluded", redaction.artifact_bytes_included}};
}

bj::object production_receipt_to_json(const ProductionExecutionReceipt& receipt) {
  bj::array checks;
  for (const auto& c : receipt.checks) checks.push_back(production_receipt_to_json(c));
  bj::array artifacts;
  for (const auto& a : receipt.artifacts) artifacts.push_back(production_receipt_to_json(a));
  return {{"schemaVersion", receipt.schema_version},
          {"kind", receipt.kind},
          {"packId", receipt.pack_id},
          {"generatedAt", receipt.generated_at},
          {"mode", receipt.mode},
          {"scope", receipt.scope},
          {"status", receipt.status},
          {"executionPath", receipt.execution_path},
          {"workflowEntry", receipt.workflow_entry},
          {"executorId", receipt.executor_id},
          {"adapter", receipt.adapter},
          {"runId", receipt.run_id},
          {"checks", std::move(checks)},
          {"artifacts", std::move(artifacts)},
          {"redaction", production_receipt_to_json(receipt.redaction)}};
}

bj::value production_receipts_to_json(const std::vector<ProductionExecutionReceipt>& all) {
  bj::array out;
  for (const auto& r : all) out.push_back(production_receipt_to_json(r));
  return out;
}

}  // namespace nuvra::aux_bins::cli
