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

bj::object disk(const std::filesystem::path& path, bool read_only) {
  return bj::object{{"Type", "VirtualDisk"}, {"Path", path.string()}, {"ReadOnly", read_only}};
}

}  // namespace

std::string vm_document(const SignedVolumeImage& image, const VmSettings& s) {
  bj::object attachments;
  attachments["0"] = disk(image.root_disk_path, true);
  attachments["1"] = disk(s.boot_disk, false);
  if (s.home_disk) attachments["2"] = disk(s.home_disk->path, false);
  bj::object services;
  services[std::string(kWorkspaceShareService)] = bj::object{
      {"BindSecurityDescriptor", fmt::format("D:P(A;;FA;;;SY)(A;;FA;;;{})", s.owner_sid)},
      {"ConnectSecurityDescriptor", fmt::format("D:P(A;;FA;;;SY)(A;;FA;;;{})", s.owner_sid)}};
  if (s.egress) {
    services[std::string(kGuestEgressService)] =
        bj::object{{"BindSecurityDescriptor", "D:P(A;;FA;;;SY)"}, {"AllowWildcardBinds", true}};
  }
  const std::uint64_t memory = s.home_disk ? s.home_disk->memory_mib : 4096;
  const std::uint64_t processors = s.home_disk ? s.home_disk->cpu_count : 2;
  bj::object vm{
      {"StopOnReset", true},
      {"Chipset", bj::object{{"LinuxKernelDirect",
                              bj::object{{"KernelFilePath", image.kernel_path.string()},
                                         {"InitRdPath", image.initrd_path.string()},
                                         {"KernelCmdLine", "console=hvc0 quiet panic=-1"}}}}},
      {"ComputeTopology", bj::object{{"Memory", bj::object{{"SizeInMB", memory}}},
                                     {"Processor", bj::object{{"Count", processors}}}}},
      {"Devices",
       bj::object{
           {"Scsi", bj::object{{"0", bj::object{{"Attachments", std::move(attachments)}}}}},
           {"HvSocket", bj::object{{"HvSocketConfig",
                                    bj::object{{"DefaultBindSecurityDescriptor", "D:P(A;;FA;;;SY)"},
                                               {"ServiceTable", std::move(services)}}}}}}}};
  bj::object doc{{"SchemaVersion", bj::object{{"Major", 2}, {"Minor", 1}}},
                 {"Owner", std::string(kServiceName)},
                 {"ShouldTerminateOnLastHandleClosed", true},
                 {"VirtualMachine", std::move(vm)}};
  return json::write(doc);
}

IoResult<RunningVm> create_and_start_vm(SignedVolumeImage image, const VmSettings& settings) {
  if (!is_valid_utf8(settings.boot_disk.string())) return refuse("invalid scratch path");
  if (settings.home_disk) {
    if (!is_valid_utf8(settings.home_disk->path.string())) return refuse("invalid home disk path");
    if (!settings.desktop_store) return refuse("persistent machine requires the desktop image");
  }
  const std::string document = vm_document(image, settings);
  hcs::OperationHandle create;
  if (auto hr = hcs::create_operation(create); hcs::failed(hr)) return hcs_error(hr);
  hcs::ComputeSystemHandle system;
  if (auto hr = hcs::create_compute_system(settings.run_id.text(), document, *create, system);
      hcs::failed(hr))
    return hcs_error(hr);
  if (auto hr = hcs::wait_for_operation_result(*create, 30'000, nullptr); hcs::failed(hr)) {
    hcs::close_compute_system(std::move(system));
    return hcs_error(hr);
  }
  hcs::OperationHandle start;
  if (auto hr = hcs::create_operation(start); hcs::failed(hr)) {
    hcs::close_compute_system(std::move(system));
    return hcs_error(hr);
  }
  auto started = hcs::start_compute_system(*system, *start, "");
  if (!hcs::failed(started)) started = hcs::wait_for_operation_result(*start, 30'000, nullptr);
  if (hcs::failed(started)) {
    hcs::close_compute_system(std::move(system));
    return hcs_error(started);
  }
  return RunningVm{std::move(system), std::move(image), settings.run_id};
}

IoResult<Uuid> query_compute_system_runtime_id(RunningVm& vm) {
  hcs::OperationHandle operation;
  if (hcs::failed(hcs::create_operation(operation)) || !operation)
    return refuse("missing HCS operation");
  if (auto hr =
          hcs::get_compute_system_properties(*vm.system, *operation, R"({"PropertyTypes":[]})");
      hcs::failed(hr))
    return hcs_error(hr);
  std::string answer;
  if (auto hr = hcs::wait_for_operation_result(*operation, 10'000, &answer); hcs::failed(hr))
    return hcs_error(hr);
  auto parsed = json::parse(answer);
  const bj::value* id =
      parsed && parsed->is_object() ? parsed->as_object().if_contains("RuntimeId") : nullptr;
  auto runtime_id = id && id->is_string() ? Uuid::parse(id->as_string()) : std::nullopt;
  if (!runtime_id) return refuse("HCS did not return RuntimeId");
  return *runtime_id;
}

IoStatus terminate_compute_system(RunningVm vm) {
  IoStatus outcome = platform::io_ok();
  hcs::OperationHandle operation;
  if (hcs::failed(hcs::create_operation(operation))) {
    outcome = refuse("HcsCreateOperation failed");
  } else if (auto hr = hcs::terminate_compute_system(*vm.system, *operation, ""); hcs::failed(hr)) {
    outcome = hcs_error(hr);
  } else if (auto waited = hcs::wait_for_operation_result(*operation, 30'000, nullptr);
             hcs::failed(waited)) {
    hcs::cancel_operation(*operation);
    outcome = hcs_error(waited);
  } else if (auto exited = hcs::wait_for_compute_system_exit(*vm.system, 30'000, nullptr);
             hcs::failed(exited)) {
    outcome = hcs_error(exited);
  }
  hcs::close_compute_system(std::move(vm.system));
  return outcome;
}

}  // namespace nuvra::sandbox_vm
