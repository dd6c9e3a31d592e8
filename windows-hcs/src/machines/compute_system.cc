/*
 * Builds the JSON document that describes a Linux VM to the Windows Host Compute Service (HCS),
 * then creates, starts, queries and terminates that VM. The document begins as a base layout that
 * later steps partly overwrite, so the order of those steps decides the result. Requests to HCS
 * are asynchronous: a call only submits the work, and a wait on its operation gives the outcome. A
 * successful start returns a RunningVm that owns the boot attachments and the system handle, and
 * termination consumes it.
 */
#include "machines/compute_system.h"

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "session_transport/transport.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::sandbox_vm {

namespace bj = boost::json;
namespace hcs = platform::hcs;

namespace {

std::unexpected<IoError> hcs_error(hcs::HResult hr) {
  return refuse(fmt::format("HCS HRESULT {}", hcs::hresult_text(hr)));
}

// Shared prefix of the kernel command lines. Later steps format a whole new line from it instead
// of appending, so a flag set by an earlier step is lost unless it is added again.
constexpr std::string_view kBaseCommandLine =
    "console=ttyS0 rdinit=/nuvra-init nuvra.platform=hyperv";
// SDDL for a protected DACL, which inherits nothing, with a single entry that grants full access
// to the SYSTEM account.
constexpr std::string_view kSystemOnlyDescriptor = "D:P(A;;FA;;;SY)";

bj::object disk(std::string_view path, bool read_only) {
  return bj::object{{"Path", path}, {"ReadOnly", read_only}, {"Type", "VirtualDisk"}};
}

// The object at `path` below `root`, made where it is missing.
bj::object& at(bj::object& root, std::initializer_list<std::string_view> path) {
  bj::object* o = &root;
  for (std::string_view key : path) {
    bj::value& v = (*o)[key];
    // A key that operator[] has just inserted holds null, so this covers the missing case, and it
    // also replaces any scalar or array in the way.
    if (!v.is_object()) v = bj::object{};
    o = &v.as_object();
  }
  return *o;
}

// The narrow form of a path need not be UTF-8, which JSON text must be, so other encodings give
// nullopt and the caller refuses.
std::optional<std::string> utf8_path(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

void apply_scratch_and_share(bj::object& doc, std::string_view user_sid, std::string_view scratch) {
  at(doc, {"VirtualMachine", "Chipset", "LinuxKernelDirect"})["KernelCmdLine"] =
      fmt::format("{} nuvra.new_scratch=1 nuvra.plan9_port=15640", kBaseCommandLine);
  at(doc, {"VirtualMachine", "Devices", "Scsi", kScsiController, "Attachments"})["1"] =
      disk(scratch, false);
  bj::object services;
  services[kWorkspaceShareService] =
      bj::object{{"AllowWildcardBinds", false},
                 {"BindSecurityDescriptor", fmt::format("D:P(A;;FA;;;{})", user_sid)}};
  // Assigns the whole table, dropping entries already there. Services other than the workspace
  // share must be added after this step.
  at(doc, {"VirtualMachine", "Devices", "HvSocket", "HvSocketConfig"})["ServiceTable"] =
      std::move(services);
}

void apply_desktop_topology(bj::object& doc) {
  bj::object& topology = at(doc, {"VirtualMachine", "ComputeTopology"});
  at(topology, {"Memory"})["SizeInMB"] = 4096;
  at(topology, {"Processor"})["Count"] = 2;
}

// Must run after apply_scratch_and_share, whose command line always carries nuvra.new_scratch=1.
// Replacing that line lets an existing scratch disk go unflagged: with new_scratch false and
// new_home true, the base is followed by nuvra.machine=persistent nuvra.plan9_port=15640
// nuvra.new_home=1.
void apply_persistent_machine(bj::object& doc, std::string_view home, bool new_scratch,
                              bool new_home, std::uint64_t cpu_count, std::uint64_t memory_mib) {
  std::string line =
      fmt::format("{} nuvra.machine=persistent nuvra.plan9_port=15640", kBaseCommandLine);
  if (new_scratch) line += " nuvra.new_scratch=1";
  if (new_home) line += " nuvra.new_home=1";
  at(doc, {"VirtualMachine", "Chipset", "LinuxKernelDirect"})["KernelCmdLine"] = line;
  // Replaces the topology object as a whole, so the desktop sizes of 4096 MB and 2 processors give
  // way to the caller's numbers.
  at(doc, {"VirtualMachine"})["ComputeTopology"] =
      bj::object{{"Memory", bj::object{{"SizeInMB", memory_mib}}},
                 {"Processor", bj::object{{"Count", cpu_count}}}};
  // Slot 2 follows the read-only root disk in slot 0 and the writable scratch disk in slot 1.
  at(doc, {"VirtualMachine", "Devices", "Scsi", kScsiController, "Attachments"})["2"] =
      disk(home, false);
}

}  // namespace

IoResult<bj::object> build_vm_document(const BootAttachments& boot, const Uuid& vm_id,
                                       std::string_view user_sid,
                                       const std::filesystem::path& scratch_path,
                                       bool egress_enabled, bool desktop_image,
                                       const std::optional<PersistentMachineBoot>& persistent) {
  bj::object doc;
  doc["Owner"] = kServiceName;
  doc["SchemaVersion"] = bj::object{{"Major", 2}, {"Minor", 1}};
  // Ties the VM's life to its handles: HCS ends it once the last one closes, so the handle kept in
  // RunningVm must outlive any use of the VM.
  doc["ShouldTerminateOnLastHandleClosed"] = true;
  bj::object& kernel = at(doc, {"VirtualMachine", "Chipset", "LinuxKernelDirect"});
  kernel["InitRdPath"] = boot.initrd_path;
  kernel["KernelCmdLine"] = kBaseCommandLine;
  kernel["KernelFilePath"] = boot.kernel_path;
  at(doc, {"VirtualMachine", "ComputeTopology", "Memory"})["SizeInMB"] = 1024;
  at(doc, {"VirtualMachine", "ComputeTopology", "Processor"})["Count"] = 1;
  // The first serial port is ttyS0 in the guest, the console named on the command line. The VM id
  // in the pipe name keeps VMs apart.
  at(doc, {"VirtualMachine", "Devices", "ComPorts", "0"})["NamedPipe"] =
      R"(\\.\pipe\nuvra-boot-)" + vm_id.text();
  at(doc, {"VirtualMachine", "Devices", "HvSocket", "HvSocketConfig"});
  at(doc, {"VirtualMachine", "Devices", "Scsi", kScsiController, "Attachments"})["0"] =
      disk(boot.root_disk_path, true);

  const auto scratch = utf8_path(scratch_path);
  if (!scratch) return refuse("invalid scratch path");
  apply_scratch_and_share(doc, user_sid, *scratch);
  if (desktop_image) {
    apply_desktop_topology(doc);
    if (persistent) {
      const auto home = utf8_path(persistent->home_disk_path);
      if (!home) return refuse("invalid home disk path");
      apply_persistent_machine(doc, *home, persistent->new_scratch, persistent->new_home,
                               persistent->cpu_count, persistent->memory_mib);
    }
  } else if (persistent) {
    return refuse("persistent machine requires the desktop image");
  }
  // Comes after apply_scratch_and_share because that step replaces ServiceTable. Here at()
  // descends into the existing table, so the workspace share entry stays beside this one.
  if (egress_enabled) {
    at(doc, {"VirtualMachine", "Devices", "HvSocket", "HvSocketConfig",
             "ServiceTable"})[kGuestEgressService] = bj::object{
        {"AllowWildcardBinds", false}, {"BindSecurityDescriptor", kSystemOnlyDescriptor}};
  }
  return doc;
}

IoResult<RunningVm> create_and_start_vm(BootAttachments boot, const Uuid& vm_id,
                                        std::string_view user_sid,
                                        const std::filesystem::path& scratch_path,
                                        bool egress_enabled, bool desktop_image,
                                        const std::optional<PersistentMachineBoot>& persistent) {
  // The document is built while boot is still intact; only afterwards is boot moved into the
  // start.
  NUVRA_TRY_LET(bj::object document, build_vm_document(boot, vm_id, user_sid, scratch_path,
                                                       egress_enabled, desktop_image, persistent));
  return start_compute_system(std::move(boot), vm_id, json::write(document));
}

IoResult<RunningVm> start_compute_system(BootAttachments boot, const Uuid& vm_id,
                                         std::string document) {
  NUVRA_TRY_LET(auto verified, check_boot_inputs_unchanged(boot));
  static_cast<void>(verified);
  const std::string id = vm_id.text();
  // Whatever HCS wrote is closed on every failure below, the operation before it.
  hcs::ComputeSystemHandle system;
  {
    hcs::OperationHandle create;
    if (hcs::failed(hcs::create_operation(create)) || !create)
      return refuse("HcsCreateOperation failed");
    if (auto hr = hcs::create_compute_system(id, document, *create, system); hcs::failed(hr)) {
      hcs::close_operation(std::move(create));
      hcs::close_compute_system(std::move(system));
      return hcs_error(hr);
    }
    // Success from the create call means only that HCS accepted the request. The real result
    // arrives here, within 30 seconds, and a failed wait cancels the operation before both handles
    // are closed.
    if (auto hr = hcs::wait_for_operation_result(*create, 30'000, nullptr); hcs::failed(hr)) {
      hcs::cancel_operation(*create);
      hcs::close_operation(std::move(create));
      hcs::close_compute_system(std::move(system));
      return hcs_error(hr);
    }
  }
  if (!system) return refuse("missing compute system");
  {
    hcs::OperationHandle start;
    if (hcs::failed(hcs::create_operation(start)) || !start) {
      hcs::close_compute_system(std::move(system));
      return refuse("HcsCreateOperation failed");
    }
    if (auto hr = hcs::start_compute_system(*system, *start, ""); hcs::failed(hr)) {
      hcs::close_operation(std::move(start));
      hcs::close_compute_system(std::move(system));
      return hcs_error(hr);
    }
    if (auto hr = hcs::wait_for_operation_result(*start, 30'000, nullptr); hcs::failed(hr)) {
      hcs::cancel_operation(*start);
      hcs::close_operation(std::move(start));
      hcs::close_compute_system(std::move(system));
      return hcs_error(hr);
    }
  }
  RunningVm vm{std::move(boot), std::move(system), vm_id};
  // Repeats the check made before creation, to catch boot inputs that changed while the VM was
  // being created and started. It reads vm.boot because boot has been moved from.
  if (auto unchanged = check_boot_inputs_unchanged(vm.boot); !unchanged) {
    auto terminated = terminate_compute_system(std::move(vm));
    // A failed termination takes precedence over the changed input as the reported error.
    if (!terminated) return std::unexpected(terminated.error());
    return std::unexpected(unchanged.error());
  }
  return vm;
}

IoResult<Uuid> query_compute_system_runtime_id(RunningVm& vm) {
  hcs::OperationHandle operation;
  if (hcs::failed(hcs::create_operation(operation)) || !operation)
    return refuse("missing HCS operation");
  if (auto hr = hcs::get_compute_system_properties(*vm.system, *operation, ""); hcs::failed(hr))
    return hcs_error(hr);
  std::string answer;
  if (auto hr = hcs::wait_for_operation_result(*operation, 10'000, &answer); hcs::failed(hr))
    return hcs_error(hr);
  auto parsed = json::parse(answer);
  if (!parsed)
    return platform::io_fail(
        IoError::with_message(IoErrorKind::kInvalidData, parsed.error().text()));
  const bj::value* id =
      parsed->is_object() ? parsed->as_object().if_contains("RuntimeId") : nullptr;
  // An answer that is not an object, a missing key, a value that is not a string and text that is
  // not a UUID all end as nullopt, and so share one refusal. Malformed JSON was already reported
  // as kInvalidData.
  auto runtime_id = id && id->is_string() ? parse_uuid_text(id->as_string()) : std::nullopt;
  if (!runtime_id) return refuse("HCS did not return RuntimeId");
  return *runtime_id;
}

// Takes the VM by value, so the handle is closed whether or not termination succeeds and the
// caller cannot retry with it. The boot attachments stay alive until after the wait for the exit.
IoStatus terminate_compute_system(RunningVm vm) {
  IoStatus outcome = platform::io_ok();
  {
    hcs::OperationHandle operation;
    if (hcs::failed(hcs::create_operation(operation)) || !operation) {
      outcome = refuse("HcsCreateOperation failed");
    } else if (auto hr = hcs::terminate_compute_system(*vm.system, *operation, "");
               hcs::failed(hr)) {
      outcome = hcs_error(hr);
    } else if (auto waited = hcs::wait_for_operation_result(*operation, 30'000, nullptr);
               hcs::failed(waited)) {
      hcs::cancel_operation(*operation);
      outcome = hcs_error(waited);
    }
  }
  // The operation is closed before the wait for the exit.
  if (outcome) {
    // A completed terminate operation and the exit of the system are separate events, so the exit
    // gets its own wait of up to 30 seconds. It is skipped after an earlier failure, which keeps
    // the first error.
    if (auto exited = hcs::wait_for_compute_system_exit(*vm.system, 30'000, nullptr);
        hcs::failed(exited))
      outcome = hcs_error(exited);
  }
  hcs::close_compute_system(std::move(vm.system));
  return outcome;
}

}  // namespace nuvra::sandbox_vm
