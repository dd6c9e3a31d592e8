// The work pack registry: every installed package version is kept once, unchangeable, as a
// package file under "components/work-packs", listed by one "registry.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/template_registry_records.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "storage/file_lock.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::work_pack {

// The registry's file and record forms are the workflow domain's, shared with the template
// registry (template_registry_records.h).
using domain::workflow::WorkPackPackageRegistryFile;
using domain::workflow::WorkPackPackageRegistryRecord;

struct WorkPackPackageInstallInput {
  boost::json::value package;
  std::optional<std::string> source;
  std::optional<std::string> source_ref;
  // Accepted and never used: the registry sets the trust level itself.
  std::optional<std::string> trust;
  std::optional<std::string> hub_receipt_id;
};
NUVRA_RECORD(WorkPackPackageInstallInput, "WorkPackPackageInstallInput",
             field("package", &T::package), field("source", &T::source),
             field("sourceRef", &T::source_ref), field("trust", &T::trust),
             field("hubReceiptId", &T::hub_receipt_id))

struct WorkPackInstallResult {
  WorkPackPackageRegistryRecord record;
  bool installed = false;
  bool idempotent = false;
};
NUVRA_RECORD(WorkPackInstallResult, "WorkPackInstallResult", field("record", &T::record),
             field("installed", &T::installed), field("idempotent", &T::idempotent))

// "<data>/components/work-packs".
std::filesystem::path work_pack_root();

// The trimmed text when it is 1 to 160 bytes of ASCII letters, digits, "-", "." and "_" and
// not "." or ".."; else "<label> 包含不安全字符".
Result<std::string> validate_package_path_segment(std::string_view text, std::string_view label);

// An absent registry reads as schema version 1 without records.
Result<WorkPackPackageRegistryFile> read_work_pack_registry();
// Pretty JSON through a uniquely named temporary file and a rename.
Status write_work_pack_registry(const WorkPackPackageRegistryFile& file);
Status write_work_pack_file_atomically(const std::filesystem::path& target, std::string_view bytes);
// "sha256:" and the hex digest of the compact JSON text, keys ascending.
Result<std::string> work_pack_package_digest(const boost::json::value& package);

// Held by every writer from its registry read to its registry write. A lock file, not only a
// mutex: the desktop program and `tavrel` run the same bodies on one data directory.
Result<storage::FileLock> lock_work_pack_registry();

// The four command bodies.
Result<std::vector<WorkPackPackageRegistryRecord>> list_work_packs();
Result<boost::json::value> get_work_pack(std::string_view package_id, std::string_view version);
Result<WorkPackInstallResult> install_work_pack(const WorkPackPackageInstallInput& input);
Result<WorkPackPackageRegistryRecord> uninstall_work_pack(std::string_view package_id,
                                                          std::string_view version, bool force);

Status register_work_pack_commands(invoke::CommandTable& table);
// The family "work_pack": `work_pack_registry_list`, `work_pack_registry_get`,
// `work_pack_registry_install` and `work_pack_registry_uninstall`; no managed state.
invoke::CommandFamily work_pack_command_family();

}  // namespace nuvra::commands::work_pack
