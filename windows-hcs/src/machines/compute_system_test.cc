// The VM document against one written out by hand, its variants and failures, RuntimeId forms,
// and the compute system's life under injected HRESULTs and a boot file swapped after it was
// verified.
#include "machines/compute_system.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "sandbox_fixture.h"
#include "utils/json_writer.h"

namespace nuvra::sandbox_vm {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Only the paths that reappear in the expected documents are set. No image is loaded, so this
// value serves for building text and not for start_compute_system, which proves the boot files
// unchanged.
BootAttachments fake_boot() {
  BootAttachments boot;
  boot.kernel_path = "/img/kernel";
  boot.initrd_path = "/img/initrd";
  boot.root_disk_path = "/img/root-disk.vhdx";
  return boot;
}

// An all-zero id keeps the pipe name in the expected text fixed, since the name ends in the
// machine's id.
Uuid zero_id() { return Uuid{}; }

// A per-run machine without egress or the desktop image gets 1 processor, 1024 MB and two disks.
// The user's SID appears only in the descriptor of the share's socket service.
TEST(VmDocument, PerRunMachineMatchesTheHandWrittenDocument) {
  auto doc = build_vm_document(fake_boot(), zero_id(), "S-1-5-21-1", "/run/scratch.vhdx", false,
                               false, std::nullopt);
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  // The comparison is by bytes, so member order counts: within each object the names stand in
  // alphabetical order. The port and the service id are one number, as 15640 is 0x3d18 and the
  // service is 00003d18-facb-11e6-bd58-64006a7986d3. The raw string keeps the JSON escapes, so the
  // doubled backslashes stand for a name starting with \\.\pipe\.
  const std::string expected =
      R"j({"Owner":"NuvraSandboxVMService","SchemaVersion":{"Major":2,"Minor":1},)j"
      R"j("ShouldTerminateOnLastHandleClosed":true,"VirtualMachine":{"Chipset":)j"
      R"j({"LinuxKernelDirect":{"InitRdPath":"/img/initrd","KernelCmdLine":)j"
      R"j("console=ttyS0 rdinit=/nuvra-init nuvra.platform=hyperv nuvra.new_scratch=1 )j"
      R"j(nuvra.plan9_port=15640","KernelFilePath":"/img/kernel"}},"ComputeTopology":)j"
      R"j({"Memory":{"SizeInMB":1024},"Processor":{"Count":1}},"Devices":{"ComPorts":)j"
      R"j({"0":{"NamedPipe":"\\\\.\\pipe\\nuvra-boot-00000000-0000-0000-0000-000000000000"}},)j"
      R"j("HvSocket":{"HvSocketConfig":{"ServiceTable":{"00003d18-facb-11e6-bd58-64006a7986d3":)j"
      R"j({"AllowWildcardBinds":false,"BindSecurityDescriptor":"D:P(A;;FA;;;S-1-5-21-1)"}}}},)j"
      R"j("Scsi":{"f8b3781a-1e82-4818-a1c3-63d806ec15bb":{"Attachments":{"0":{"Path":)j"
      R"j("/img/root-disk.vhdx","ReadOnly":true,"Type":"VirtualDisk"},"1":{"Path":)j"
      R"j("/run/scratch.vhdx","ReadOnly":false,"Type":"VirtualDisk"}}}}}}})j";
  EXPECT_EQ(json::write(*doc), expected);
  // The same inputs give the same bytes.
  auto again = build_vm_document(fake_boot(), zero_id(), "S-1-5-21-1", "/run/scratch.vhdx", false,
                                 false, std::nullopt);
  EXPECT_EQ(json::write(*again), expected);
}

// Written out by hand: egress's service sorts before the share's, and the machine's own
// topology and home disk replace the desktop image's.
TEST(VmDocument, PersistentMachineWithEgressMatchesTheHandWrittenDocument) {
  // The two flags, both set here, add nuvra.new_scratch=1 and nuvra.new_home=1 to the command
  // line. 6 and 8192 become the processor count and the memory in MB, where the desktop image
  // alone would give 2 and 4096.
  const PersistentMachineBoot machine{"/m/home.vhdx", true, true, 6, 8192};
  auto doc = build_vm_document(fake_boot(), zero_id(), "S-1-5-21-7", "/m/system.vhdx", true, true,
                               machine);
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  // The port comes before nuvra.new_scratch=1 here, while a per-run machine has them the other way
  // round. Egress's service may be bound by SY, the local system account, and the share's by the
  // user's SID.
  const std::string expected =
      R"j({"Owner":"NuvraSandboxVMService","SchemaVersion":{"Major":2,"Minor":1},)j"
      R"j("ShouldTerminateOnLastHandleClosed":true,"VirtualMachine":{"Chipset":)j"
      R"j({"LinuxKernelDirect":{"InitRdPath":"/img/initrd","KernelCmdLine":)j"
      R"j("console=ttyS0 rdinit=/nuvra-init nuvra.platform=hyperv nuvra.machine=persistent )j"
      R"j(nuvra.plan9_port=15640 nuvra.new_scratch=1 nuvra.new_home=1",)j"
      R"j("KernelFilePath":"/img/kernel"}},"ComputeTopology":)j"
      R"j({"Memory":{"SizeInMB":8192},"Processor":{"Count":6}},"Devices":{"ComPorts":)j"
      R"j({"0":{"NamedPipe":"\\\\.\\pipe\\nuvra-boot-00000000-0000-0000-0000-000000000000"}},)j"
      R"j("HvSocket":{"HvSocketConfig":{"ServiceTable":{"00000fd5-facb-11e6-bd58-64006a7986d3":)j"
      R"j({"AllowWildcardBinds":false,"BindSecurityDescriptor":"D:P(A;;FA;;;SY)"},)j"
      R"j("00003d18-facb-11e6-bd58-64006a7986d3":)j"
      R"j({"AllowWildcardBinds":false,"BindSecurityDescriptor":"D:P(A;;FA;;;S-1-5-21-7)"}}}},)j"
      R"j("Scsi":{"f8b3781a-1e82-4818-a1c3-63d806ec15bb":{"Attachments":{"0":{"Path":)j"
      R"j("/img/root-disk.vhdx","ReadOnly":true,"Type":"VirtualDisk"},"1":{"Path":)j"
      R"j("/m/system.vhdx","ReadOnly":false,"Type":"VirtualDisk"},"2":{"Path":)j"
      R"j("/m/home.vhdx","ReadOnly":false,"Type":"VirtualDisk"}}}}}}})j";
  EXPECT_EQ(json::write(*doc), expected);
}

// Checks just the parts of the document that depend on the inputs, so a change to a fixed part
// shows up in the two handwritten documents instead.
TEST(VmDocument, Variants) {
  const PersistentMachineBoot machine{"/m/home.vhdx", false, false, 6, 8192};
  // Differs from the machine above only in the two flags, which must show up in the command line
  // and nowhere else that is checked here.
  const PersistentMachineBoot fresh{"/m/home.vhdx", true, true, 6, 8192};
  const std::string base = "console=ttyS0 rdinit=/nuvra-init nuvra.platform=hyperv ";
  const struct {
    const char* name;
    bool egress;
    bool desktop;
    // From here on the columns after this one hold what the document must contain; the ones up to
    // it are the inputs.
    std::optional<PersistentMachineBoot> persistent;
    std::uint64_t cpus, memory;
    std::string command_line;
    bool home, egress_service;
  } cases[] = {
      {"egress", true, false, std::nullopt, 1, 1024,
       base + "nuvra.new_scratch=1 nuvra.plan9_port=15640", false, true},
      {"desktop", false, true, std::nullopt, 2, 4096,
       base + "nuvra.new_scratch=1 nuvra.plan9_port=15640", false, false},
      {"persistent", false, true, machine, 6, 8192,
       base + "nuvra.machine=persistent nuvra.plan9_port=15640", true, false},
      {"persistent new disks", true, true, fresh, 6, 8192,
       base +
           "nuvra.machine=persistent nuvra.plan9_port=15640 nuvra.new_scratch=1 nuvra.new_home=1",
       true, true},
  };
  for (const auto& c : cases) {
    auto doc = build_vm_document(fake_boot(), zero_id(), "S-1", "/s.vhdx", c.egress, c.desktop,
                                 c.persistent);
    ASSERT_TRUE(doc.has_value()) << c.name;
    // Held as a value so that the lookups can be chained. A missing member makes at() throw, which
    // fails the test rather than comparing against null.
    const bj::value v = *doc;
    const auto& vm = v.at("VirtualMachine");
    EXPECT_EQ(vm.at("Chipset").at("LinuxKernelDirect").at("KernelCmdLine"), c.command_line.c_str())
        << c.name;
    // to_number accepts a signed or an unsigned integer, so the check does not depend on which of
    // the two the builder stored.
    EXPECT_EQ(vm.at("ComputeTopology").at("Processor").at("Count").to_number<std::uint64_t>(),
              c.cpus)
        << c.name;
    EXPECT_EQ(vm.at("ComputeTopology").at("Memory").at("SizeInMB").to_number<std::uint64_t>(),
              c.memory)
        << c.name;
    const auto& slots =
        vm.at("Devices").at("Scsi").at(kScsiController).at("Attachments").as_object();
    // Slot 2 belongs to the home disk and must be absent without a persistent machine, even when
    // the desktop image is used.
    EXPECT_EQ(slots.contains("2"), c.home) << c.name;
    const auto& services =
        vm.at("Devices").at("HvSocket").at("HvSocketConfig").at("ServiceTable").as_object();
    // The share's service is required in every variant; egress's appears only when egress is
    // enabled.
    EXPECT_TRUE(services.contains(kWorkspaceShareService)) << c.name;
    EXPECT_EQ(services.contains(kGuestEgressService), c.egress_service) << c.name;
    if (c.egress_service) {
      // Objects compare equal whatever the order of their members. The outer parentheses keep the
      // commas inside the braces from being taken as macro argument separators.
      EXPECT_EQ(services.at(kGuestEgressService),
                (bj::object{{"AllowWildcardBinds", false},
                            {"BindSecurityDescriptor", "D:P(A;;FA;;;SY)"}}));
    }
  }
}

TEST(VmDocument, Failures) {
  const PersistentMachineBoot machine{"/m/home.vhdx", false, false, 6, 8192};
  // The byte 0xff cannot occur in UTF-8, so this path has no valid form as JSON text.
  const fs::path bad_utf8 = std::string("/s\xff.vhdx");
  // The second case breaks two rules at once, a bad scratch path and no desktop image, and so
  // fixes the order: the scratch path is judged first. The third has the desktop image, so that
  // only the home disk path can fail.
  const struct {
    fs::path scratch;
    bool desktop;
    std::optional<PersistentMachineBoot> persistent;
    const char* message;
  } cases[] = {
      {"/s.vhdx", false, machine, "persistent machine requires the desktop image"},
      {bad_utf8, false, machine, "invalid scratch path"},
      {"/s.vhdx", true, PersistentMachineBoot{bad_utf8, false, false, 1, 1},
       "invalid home disk path"},
  };
  for (const auto& c : cases) {
    auto doc =
        build_vm_document(fake_boot(), zero_id(), "S-1", c.scratch, false, c.desktop, c.persistent);
    ASSERT_FALSE(doc.has_value()) << c.message;
    EXPECT_EQ(doc.error().display(), c.message);
  }
}

class ComputeSystemTest : public ::testing::Test {
 protected:
  // Adds an image to the store and remembers its directory, so a test can swap one of its files or
  // load the same image again. Starting a machine uses up the returned attachments, so each start
  // needs its own call.
  IoResult<BootAttachments> image() {
    const std::string digest = env.add_image();
    image_dir = env.store() / "images" / "x86_64" / digest;
    return load_boot_attachments(image_dir.string(), 1);
  }
  // The inputs a session passes for a per-run machine without egress.
  struct VmInputs {
    Uuid run_id;
    std::string owner_sid;
    fs::path boot_disk;
  };
  static IoResult<RunningVm> start(BootAttachments boot, const VmInputs& s) {
    return create_and_start_vm(std::move(boot), s.run_id, s.owner_sid, s.boot_disk, false, false,
                               std::nullopt);
  }
  // Each call draws a new run id, so a check that no system is left cannot meet one from an
  // earlier case.
  VmInputs settings() {
    VmInputs s;
    s.run_id = Uuid::random_v4();
    s.owner_sid = env.owner_sid();
    s.boot_disk = env.root() / "scratch.vhdx";
    // Filler bytes, not a real disk. The temporary stream is closed at the end of the statement,
    // so the file is complete before a machine is started on it.
    std::ofstream(s.boot_disk) << std::string(4096, 's');
    return s;
  }
  testing::SandboxEnvironment env;
  // Empty until image() has run.
  fs::path image_dir;
};

// Fails first the create and then the start. In the second round a system already exists when the
// error comes, so its absence afterwards shows that the failing start gave up its handle.
TEST_F(ComputeSystemTest, HresultFailuresAreReportedAndLeaveNoSystem) {
  for (const char* call : {"HcsCreateComputeSystem", "HcsStartComputeSystem"}) {
    auto boot = image();
    ASSERT_TRUE(boot.has_value()) << boot.error().display();
    fs::create_directories(env.standin() / "hcs");
    // Writes, for example, {"HcsStartComputeSystem":"0x80370102"}. The directory has to exist
    // first, as opening the stream does not create it.
    std::ofstream(env.standin() / "hcs" / "faults.json") << "{\"" << call << "\":\"0x80370102\"}";
    const VmInputs s = settings();
    auto vm = start(std::move(*boot), s);
    // Removed before the checks, so the lookup of the system runs without an injected fault.
    fs::remove(env.standin() / "hcs" / "faults.json");
    ASSERT_FALSE(vm.has_value()) << call;
    EXPECT_EQ(vm.error().display(), "HCS HRESULT 0x80370102") << call;
    EXPECT_FALSE(platform::hcs::compute_system_exists(s.run_id.text())) << call;
  }
}

// The copy has the same bytes, so comparing contents would not notice the swap; the refusal rests
// on the path now leading to another file than the one that was loaded.
TEST_F(ComputeSystemTest, ABootFileSwappedAfterVerificationStopsTheCreate) {
  auto boot = image();
  ASSERT_TRUE(boot.has_value());
  const fs::path kernel = image_dir / "image" / "kernel";
  // The lambda's scope closes the reader before the file is renamed.
  const std::string bytes = [&] {
    std::ifstream in(kernel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // Renaming and creating anew gives the path a different file, whereas overwriting would have
  // kept the same one.
  fs::rename(kernel, image_dir / "kernel.old");
  std::ofstream(kernel, std::ios::binary) << bytes;  // same bytes, another file
  const VmInputs s = settings();
  auto vm = start(std::move(*boot), s);
  ASSERT_FALSE(vm.has_value());
  EXPECT_EQ(vm.error().display(), "HCS input object changed");
  EXPECT_FALSE(platform::hcs::compute_system_exists(s.run_id.text()));
}

// The whole life of a machine: the query borrows the running machine, while termination takes it
// over, so vm must not be used after that call.
TEST_F(ComputeSystemTest, StartQueryAndTerminate) {
  auto boot = image();
  ASSERT_TRUE(boot.has_value());
  const VmInputs s = settings();
  auto vm = start(std::move(*boot), s);
  ASSERT_TRUE(vm.has_value()) << vm.error().display();
  auto runtime = query_compute_system_runtime_id(*vm);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  // The compute service was handed exactly the document built for these inputs.
  std::ifstream written(env.standin() / "hcs" / "systems" / (s.run_id.text() + ".document.json"));
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(written)), {});
  // The first attachments were moved into the start, so the same image is loaded again to get the
  // same paths for the comparison.
  auto again = load_boot_attachments(image_dir.string(), 1);
  ASSERT_TRUE(again.has_value());
  auto doc =
      build_vm_document(*again, s.run_id, s.owner_sid, s.boot_disk, false, false, std::nullopt);
  EXPECT_EQ(text, json::write(*doc));
  EXPECT_TRUE(terminate_compute_system(std::move(*vm)).has_value());
  EXPECT_FALSE(platform::hcs::compute_system_exists(s.run_id.text()));
}

// The runtime id comes from the properties document and nowhere else.
TEST_F(ComputeSystemTest, TheRuntimeIdQuery) {
  // One machine serves all the cases, because the faults touch only the properties query and leave
  // the system running.
  auto boot = image();
  ASSERT_TRUE(boot.has_value());
  const VmInputs s = settings();
  auto vm = start(std::move(*boot), s);
  ASSERT_TRUE(vm.has_value()) << vm.error().display();
  // Upper case and in braces, to show that the id is parsed and not passed through: its text comes
  // back in lower case without braces.
  const std::string braced = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";
  // With no expected text, kOther marks the case that must succeed, and kInvalidData a failure of
  // which only the kind is checked. Cut-off JSON is thus told apart from a well-formed document
  // that holds no usable id: none at all, a number, a text that is no UUID, or an array in place
  // of the object.
  const struct {
    std::string fault;
    const char* expected;  // nothing: the braced id
    IoErrorKind kind;
  } cases[] = {
      {"no-runtime-id", "HCS did not return RuntimeId", IoErrorKind::kOther},
      {"document:{\"RuntimeId\":5}", "HCS did not return RuntimeId", IoErrorKind::kOther},
      {"document:{\"RuntimeId\":\"machine-1\"}", "HCS did not return RuntimeId",
       IoErrorKind::kOther},
      {"document:[\"0123abcd-4567-89ef-0123-456789abcdef\"]", "HCS did not return RuntimeId",
       IoErrorKind::kOther},
      {"document:{\"RuntimeId\":", nullptr, IoErrorKind::kInvalidData},
      {"0x80370110", "HCS HRESULT 0x80370110", IoErrorKind::kOther},
      {"document:{\"RuntimeId\":\"" + braced + "\"}", nullptr, IoErrorKind::kOther},
  };
  fs::create_directories(env.standin() / "hcs");
  for (const auto& c : cases) {
    bj::object faults{{"HcsGetComputeSystemProperties", c.fault}};
    std::ofstream(env.standin() / "hcs" / "faults.json", std::ios::trunc) << json::write(faults);
    auto id = query_compute_system_runtime_id(*vm);
    // This combination is the success marker of the table, not an error kind to compare.
    if (!c.expected && c.kind == IoErrorKind::kOther) {
      ASSERT_TRUE(id.has_value()) << c.fault;
      EXPECT_EQ(id->text(), "0123abcd-4567-89ef-0123-456789abcdef");
      continue;
    }
    ASSERT_FALSE(id.has_value()) << c.fault;
    EXPECT_EQ(id.error().kind(), c.kind) << c.fault;
    if (c.expected) {
      EXPECT_EQ(id.error().display(), c.expected) << c.fault;
    }
  }
  // The fault is lifted first, so the termination runs against an undisturbed service.
  fs::remove(env.standin() / "hcs" / "faults.json");
  EXPECT_TRUE(terminate_compute_system(std::move(*vm)).has_value());
}

// Each failing step of a create, a start or a termination reports its HRESULT or its own text;
// a create or start that fails leaves no compute system.
TEST_F(ComputeSystemTest, EveryFailingStepLeavesNoSystem) {
  // The two exit codes differ in the top bit, which marks an HRESULT as a failure: 0x000005b4 has
  // it clear and counts as success, 0x800705b4 has it set and is reported. A failed
  // HcsCreateOperation is reported by its own text, without the number.
  const struct {
    const char* call;
    const char* value;
    bool during_terminate;
    const char* expected;
  } cases[] = {
      {"HcsCreateOperation", "0x8007000e", false, "HcsCreateOperation failed"},
      {"HcsWaitForOperationResult", "0x80070102", false, "HCS HRESULT 0x80070102"},
      {"HcsTerminateComputeSystem", "0x80370105", true, "HCS HRESULT 0x80370105"},
      {"HcsWaitForComputeSystemExit", "0x000005b4", true, nullptr},
      {"HcsWaitForComputeSystemExit", "0x800705b4", true, "HCS HRESULT 0x800705b4"},
      {"HcsCreateOperation", "0x8007000e", true, "HcsCreateOperation failed"},
  };
  fs::create_directories(env.standin() / "hcs");
  for (const auto& c : cases) {
    const std::string name = std::string(c.call) + " " + c.value;
    auto boot = image();
    ASSERT_TRUE(boot.has_value()) << name;
    const VmInputs s = settings();
    // Called before the start for create and start faults, but after it for termination faults,
    // since the machine must come up undisturbed before its end can fail.
    const auto inject = [&] {
      std::ofstream(env.standin() / "hcs" / "faults.json", std::ios::trunc)
          << json::write(bj::object{{c.call, c.value}});
    };
    IoStatus outcome = platform::io_ok();
    if (!c.during_terminate) {
      inject();
      auto vm = start(std::move(*boot), s);
      ASSERT_FALSE(vm.has_value()) << name;
      // Carries the error over into a status, so both branches share the checks below.
      outcome = std::unexpected(vm.error());
    } else {
      auto vm = start(std::move(*boot), s);
      ASSERT_TRUE(vm.has_value()) << name;
      inject();
      outcome = terminate_compute_system(std::move(*vm));
    }
    fs::remove(env.standin() / "hcs" / "faults.json");
    if (c.expected) {
      ASSERT_FALSE(outcome.has_value()) << name;
      EXPECT_EQ(outcome.error().display(), c.expected) << name;
    } else {
      EXPECT_TRUE(outcome.has_value()) << name;  // a success code is no failure
    }
    // A failed termination still closes the handle; the machine then ends on its own, later.
    if (!c.during_terminate || !c.expected) {
      EXPECT_FALSE(platform::hcs::compute_system_exists(s.run_id.text())) << name;
    }
  }
}

}  // namespace
}  // namespace nuvra::sandbox_vm

namespace nuvra::sandbox_vm {
namespace {

// The compute service stand-in takes only a whole, well-formed sandbox VM document.
TEST_F(ComputeSystemTest, TheComputeServiceChecksTheWholeDocument) {
  // Starts from a document that is accepted as it stands and breaks one rule per case.
  auto boot = image();
  ASSERT_TRUE(boot.has_value());
  const VmInputs s = settings();
  // Egress is enabled because the wildcard case edits the entry of egress's service, which would
  // otherwise be missing.
  auto built =
      build_vm_document(*boot, s.run_id, s.owner_sid, s.boot_disk, true, false, std::nullopt);
  ASSERT_TRUE(built.has_value());
  // Both helpers return references into the document, so an edit made through them changes the
  // document itself and not a copy.
  auto vm = [](bj::object& d) -> bj::object& { return d["VirtualMachine"].as_object(); };
  auto services = [&](bj::object& d) -> bj::object& {
    return vm(d)["Devices"]
        .as_object()["HvSocket"]
        .as_object()["HvSocketConfig"]
        .as_object()["ServiceTable"]
        .as_object();
  };
  using Edit = std::function<void(bj::object&)>;
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"extra member", [](bj::object& d) { d["StopOnReset"] = true; }},
      {"schema 2.0",
       [](bj::object& d) {
         d["SchemaVersion"] = bj::object{{"Major", 2}, {"Minor", 0}};
       }},
      {"no share service",
       [&](bj::object& d) { services(d).erase(std::string(kWorkspaceShareService)); }},
      {"wildcard binds",
       [&](bj::object& d) {
         services(d)[kGuestEgressService].as_object()["AllowWildcardBinds"] = true;
       }},
      {"another service",
       [&](bj::object& d) { services(d)["00000001-facb-11e6-bd58-64006a7986d3"] = bj::object{}; }},
      {"command line without the share port",
       [&](bj::object& d) {
         // The command line of a per-run machine with just the port left out.
         vm(d)["Chipset"].as_object()["LinuxKernelDirect"].as_object()["KernelCmdLine"] =
             "console=ttyS0 rdinit=/nuvra-init nuvra.platform=hyperv nuvra.new_scratch=1";
       }},
      {"root disk writable",
       [&](bj::object& d) {
         vm(d)["Devices"]
             .as_object()["Scsi"]
             .as_object()[kScsiController]
             .as_object()["Attachments"]
             .as_object()["0"]
             .as_object()["ReadOnly"] = false;
       }},
      {"processor count as text",
       [&](bj::object& d) {
         vm(d)["ComputeTopology"].as_object()["Processor"].as_object()["Count"] = "1";
       }},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so edits do not add up.
    bj::object doc = *built;
    c.edit(doc);
    platform::hcs::OperationHandle op;
    ASSERT_FALSE(platform::hcs::failed(platform::hcs::create_operation(op)));
    platform::hcs::ComputeSystemHandle system;
    const Uuid id = Uuid::random_v4();
    // The refusal must come from the create call itself, as an invalid argument, before anything
    // is started.
    EXPECT_EQ(platform::hcs::create_compute_system(id.text(), json::write(doc), *op, system),
              platform::hcs::kInvalidArgument)
        << c.name;
    // A refused create must leave the handle empty, so there is nothing to close.
    EXPECT_FALSE(system) << c.name;
  }
  // The counterpart to the cases above: the unedited document is accepted, under the run id that
  // its pipe name carries.
  platform::hcs::OperationHandle op;
  ASSERT_FALSE(platform::hcs::failed(platform::hcs::create_operation(op)));
  platform::hcs::ComputeSystemHandle system;
  EXPECT_EQ(platform::hcs::create_compute_system(s.run_id.text(), json::write(*built), *op, system),
            platform::hcs::kOk);
  // This system was created without a RunningVm to own it, so the test gives up the handle itself.
  platform::hcs::close_compute_system(std::move(system));
}

}  // namespace
}  // namespace nuvra::sandbox_vm
