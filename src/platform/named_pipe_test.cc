// The pipe, Hyper-V socket, security descriptor and service manager stand-ins as their callers
// see them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/host_compute.h"
#include "platform/hyperv_socket.h"
#include "platform/io_error.h"
#include "platform/named_pipe.h"
#include "platform/security.h"
#include "platform/service_manager.h"
#include "testing/test_environment.h"

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;

class PipeStandinTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_STANDIN_ROOT", standin_root().string());
    env_.unset("XDG_RUNTIME_DIR");
  }
  // SYSTEM comes first and the current user second. create_first skips the SYSTEM entry, finds the
  // caller's own uid and therefore needs no chown, which lets the tests run without root.
  SecurityDescriptor owner_descriptor() {
    return security_descriptor_from_sddl("D:P(A;;GA;;;SY)(A;;0x00100083;;;" + current_user_sid() +
                                         ")S:(ML;;NW;;;ME)")
        .value();
  }
};

// Checks both forms of the mapping, the plain name and the digest, and the two places the run
// folder can be. No server is needed, as pipe_socket_path only computes a path and creates the run
// folder.
TEST_F(PipeStandinTest, NamesMapToSocketsUnderTheRunFolder) {
  auto path = pipe_socket_path("\\\\.\\pipe\\Example-1");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, standin_root() / "run" / "pipes" / "Example-1.sock");
  // A slash would make the name span folders, and the second name lacks the pipe prefix; both give
  // the same error.
  EXPECT_EQ(pipe_socket_path("\\\\.\\pipe\\a/b").error().os_code(), win32::kInvalidName);
  EXPECT_EQ(pipe_socket_path("pipe-name").error().os_code(), win32::kInvalidName);
  // A name too long for a socket path is served under its digest, the same for every opener.
  const std::string long_name = "\\\\.\\pipe\\" + std::string(120, 'x');
  // 120 characters and `.sock` come to 125 bytes, beyond the 107 a socket path can hold whatever
  // the root is, so the digest form is certain.
  auto long_path = pipe_socket_path(long_name);
  ASSERT_TRUE(long_path.has_value());
  EXPECT_EQ(long_path->parent_path(), standin_root() / "run" / "pipes");
  EXPECT_TRUE(long_path->filename().string().starts_with("h-")) << *long_path;
  EXPECT_LT(long_path->native().size(), sizeof(sockaddr_un{}.sun_path));
  EXPECT_EQ(pipe_socket_path(long_name).value(), *long_path);
  // The digest covers the whole name, so one more character at the end has to give another socket.
  EXPECT_NE(pipe_socket_path(long_name + "y").value(), *long_path);
  // A run folder too deep for even the digest is refused.
  env_.set("XDG_RUNTIME_DIR", (temp_path() / std::string(100, 'd')).string());
  // The folder name of 100 bytes, `/nuvra/pipes/` with 13 and the digest file name with 39 make
  // 152 bytes even before the temporary path is counted.
  auto too_long = pipe_socket_path(long_name);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().os_code(), win32::kFilenameExcedRange);
  env_.set("XDG_RUNTIME_DIR", (temp_path() / "xdg").string());
  EXPECT_EQ(pipe_socket_path("\\\\.\\pipe\\p").value(),
            temp_path() / "xdg" / "nuvra" / "pipes" / "p.sock");
  // The mode is set on the `nuvra` folder itself; its parent `xdg` is created on the way and keeps
  // the default mode.
  EXPECT_EQ(fs::status(temp_path() / "xdg" / "nuvra").permissions(), fs::perms::owner_all);
}

// Walks one instance through its life in a single thread: no server, listening, connected,
// disconnected and connected again. That works without a second thread because the kernel
// completes a client's connect as soon as the listener has room in its queue, before the server
// accepts.
TEST_F(PipeStandinTest, OneInstanceOneClientAtATime) {
  const std::string name = "\\\\.\\pipe\\One";
  // No socket file exists yet, so the lstat in open_pipe fails and its ENOENT comes back as the
  // Windows code.
  EXPECT_EQ(open_pipe(name).error().os_code(), win32::kFileNotFound);
  auto server = PipeInstance::create_first(name, owner_descriptor());
  ASSERT_TRUE(server.has_value()) << server.error().display();
  EXPECT_EQ(fs::status(pipe_socket_path(name).value()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // The refusal works inside one process too: flock belongs to the open file description, and the
  // second create_first opens the owner file anew.
  auto second_server = PipeInstance::create_first(name, owner_descriptor());
  ASSERT_FALSE(second_server.has_value());
  EXPECT_EQ(second_server.error().os_code(), win32::kAccessDenied);

  auto client = open_pipe(name);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  ASSERT_TRUE(server->connect().value());
  // Both ends live in this process, so each sees the test's own pid as its peer.
  EXPECT_EQ(server->client_process_id().value(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(pipe_server_process_id(*client).value(), static_cast<std::uint32_t>(::getpid()));

  // The server took the exclusive busy lock in connect, so this client's shared lock fails at once
  // and it never reaches the socket.
  auto busy = open_pipe(name);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().os_code(), win32::kPipeBusy);
  EXPECT_EQ(busy.error().display(), "All pipe instances are busy. (os error 231)");

  ASSERT_TRUE(client->write_all("abc").has_value());
  char got[3];
  ASSERT_TRUE(server->client().read_exact(got, 3).has_value());
  EXPECT_EQ(std::string(got, 3), "abc");
  // The bytes went from client to server only, so nothing is waiting on the client's side.
  EXPECT_EQ(client->available().value(), 0u);

  ASSERT_TRUE(server->disconnect().has_value());
  EXPECT_EQ(server->disconnect().error().os_code(), win32::kPipeNotConnected);
  char c;
  // A read of 0 bytes is the end of the stream, which the client sees because the server shut the
  // socket down.
  EXPECT_EQ(client->read_some(&c, 1).value(), 0u);
  auto next = open_pipe(name);
  ASSERT_TRUE(next.has_value()) << next.error().display();
  // The same instance takes the next client; disconnect released the busy lock and left the
  // listening socket open.
  ASSERT_TRUE(server->connect().value());
}

// Covers the two things that may lie at the path without our owner lock: a dead file, which is
// deleted, and a listening socket, which is respected.
TEST_F(PipeStandinTest, AStaleFileIsReplacedAndALiveSquatterRefused) {
  const std::string name = "\\\\.\\pipe\\Stale";
  const fs::path path = pipe_socket_path(name).value();
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "left over";
  // The instance is a temporary and ends with this statement, which removes its socket and
  // releases the owner lock. The second half of the test depends on that, or the refusal would
  // come from the lock and not from the probe.
  ASSERT_TRUE(PipeInstance::create_first(name, owner_descriptor()).has_value());

  const int squatter = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ::unlink(path.c_str());
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is what makes the squatter live. A socket that is only bound refuses connections,
  // and create_first would take it for a stale file.
  ASSERT_EQ(::listen(squatter, 1), 0);
  auto refused = PipeInstance::create_first(name, owner_descriptor());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_code(), win32::kAccessDenied);
  ::close(squatter);
}

// Each way a wait can end has its own error kind. The order matters: the peer must stay open for
// the time-out and the interrupt, since a closed one would end the reads with end of file.
TEST_F(PipeStandinTest, WaitsEndWithTheirKinds) {
  auto pair = stream_socket_pair().value();
  char c;
  auto timed_out = pair.first.read_some(&c, 1, deadline_after(std::chrono::milliseconds(20)));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), IoErrorKind::kTimedOut);
  EXPECT_EQ(timed_out.error().display(), "timed out");
  WakeEvent stop;
  // The event is set before the read starts, so the read without a deadline below returns at once
  // and the test cannot hang.
  stop.set();
  auto interrupted = pair.first.read_some(&c, 1, std::nullopt, stop.handle());
  EXPECT_EQ(interrupted.error().kind(), IoErrorKind::kInterrupted);
  pair.second.close();
  auto eof = pair.first.read_exact(&c, 1);
  EXPECT_EQ(eof.error().kind(), IoErrorKind::kUnexpectedEof);
  EXPECT_EQ(eof.error().kind_description(), "unexpected end of file");
  // The peer is closed, so the write has no reader left and reports a broken pipe, where the read
  // above reported end of file.
  auto broken = pair.first.write_all("x");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind_description(), "broken pipe");
}

// Plays both sides of a listener hand-over in one process: the descriptor and its record travel
// over a socket pair, and the receiver then accepts a guest on what it got.
TEST_F(PipeStandinTest, HyperVListenersAreHandedOverWithTheirRecord) {
  const HvSocketAddress address{"0e0a37a9-4d2e-4e3b-9a53-1e7bd4f5a8c1",
                                "00000fd5-facb-11e6-bd58-64006a7986d3"};
  EXPECT_EQ(hv_connect(address, std::chrono::milliseconds(100)).error().os_code(),
            win32::kWsaConnectionRefused);
  auto listener = HvListener::bind_listen(address, 32);
  ASSERT_TRUE(listener.has_value()) << listener.error().display();
  // The target is the test's own process, as it is also the receiver.
  auto duplicated = duplicate_socket_for_process(*listener, static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(duplicated.has_value());
  auto pair = stream_socket_pair().value();
  ASSERT_TRUE(
      pair.first.send_with_handle(duplicated->protocol_info, duplicated->handle).has_value());
  ::close(duplicated->handle);
  // The sender's duplicate is closed by now. A descriptor in flight holds its own reference to the
  // socket, so the receiver still gets a working one under a new number.
  auto received = pair.second.receive_with_handle(kProtocolInfoSize).value();
  auto fields = read_protocol_info(received.first);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->family, 34);
  EXPECT_EQ(fields->type, 1);
  EXPECT_EQ(fields->protocol, 1);
  ASSERT_NE(received.second, kNoHandle);
  // The received descriptor is the listener itself.
  auto guest = hv_connect(address, std::chrono::milliseconds(1000));
  ASSERT_TRUE(guest.has_value());
  // The guest connected to the address bound by `listener`; that it can be accepted here shows
  // that both descriptors share one queue.
  const int accepted = ::accept(received.second, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(received.second);
  // Process id 0 is refused as a target.
  EXPECT_EQ(duplicate_socket_for_process(*listener, 0).error().os_code(),
            win32::kWsaInvalidArgument);
}

// The addresses of an ended VM go with it, also a listener's it never closed (a killed guest's),
// and it no longer answers; another VM's addresses, and ids that are no GUID, are left alone.
TEST_F(PipeStandinTest, AnEndedVmTakesItsAddressesWithIt) {
  const HvSocketAddress ended{"0e0a37a9-4d2e-4e3b-9a53-1e7bd4f5a8c1",
                              "00000fd2-facb-11e6-bd58-64006a7986d3"};
  // Same service id as above but another VM, so only the VM part of the address can tell the two
  // apart.
  const HvSocketAddress other{"1f1b48ba-5e3f-4f4c-8b64-2f8ce5f6b9d2",
                              "00000fd2-facb-11e6-bd58-64006a7986d3"};
  const fs::path ended_file = hvsock_path(ended).value();
  const fs::path other_file = hvsock_path(other).value();
  {
    auto left = HvListener::bind_listen(ended, 1);
    ASSERT_TRUE(left.has_value()) << left.error().display();
    ASSERT_TRUE(fs::exists(ended_file));
    // Neither text is a GUID. Joined to a path, the first would climb out of its folder and the
    // second would name the folder itself, so taking them as they come could delete the addresses
    // of every VM.
    remove_vm_addresses("../hvsock");
    remove_vm_addresses("");
    EXPECT_TRUE(fs::exists(ended_file));
    auto kept = HvListener::bind_listen(other, 1);
    ASSERT_TRUE(kept.has_value());
    // The id is given in upper case while the address was bound in lower case: both spell the same
    // GUID and must hit the same folder.
    remove_vm_addresses("0E0A37A9-4D2E-4E3B-9A53-1E7BD4F5A8C1");
    // The VM's whole folder goes, although `left` is still open and listening. The refused connect
    // below shows that a listener without its address can no longer be reached.
    EXPECT_FALSE(fs::exists(ended_file.parent_path()));
    EXPECT_TRUE(fs::exists(other_file));
    EXPECT_EQ(hv_connect(ended, std::chrono::milliseconds(100)).error().os_code(),
              win32::kWsaConnectionRefused);
    EXPECT_TRUE(hv_connect(other, std::chrono::milliseconds(1000)).has_value());
  }
}

// A listener's address appears only once it listens, in place of one a gone process left,
// and the name it was bound under is not left beside it.
TEST_F(PipeStandinTest, AListenerTakesOverALeftAddress) {
  const HvSocketAddress address{"2a2c59cb-6f40-4a5d-9c75-3a9df6a7cae3",
                                "00000fd5-facb-11e6-bd58-64006a7986d3"};
  const fs::path file = hvsock_path(address).value();
  { std::ofstream(file) << "left"; }
  // The path holds a plain file at this point, so a bind straight onto it would fail with the
  // address in use.
  auto listener = HvListener::bind_listen(address, 1);
  ASSERT_TRUE(listener.has_value()) << listener.error().display();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    names.push_back(e.path().filename().string());
  // Exactly one entry may be in the folder: the address. A temporary name left over from binding
  // would show up as a second one.
  EXPECT_EQ(names, std::vector<std::string>{file.filename().string()});
  EXPECT_TRUE(hv_connect(address, std::chrono::milliseconds(1000)).has_value());
  listener->close();
  // Closing the listener takes its address away too, unlike the killed process the leftover stood
  // for.
  EXPECT_FALSE(fs::exists(file));
}

// The last number of an account SID is the uid, so `S-1-5-21-1-2-3-1001` gives 1001 whatever the
// numbers before it are. SYSTEM's SID has no such form and yields no uid.
TEST(SecurityStandin, AccountSidsNameTheirUid) {
  const std::string sid = current_user_sid();
  EXPECT_TRUE(sid.starts_with("S-1-5-21-"));
  EXPECT_EQ(uid_of_account_sid(sid), ::geteuid());
  EXPECT_EQ(uid_of_account_sid("S-1-5-21-1-2-3-1001"), 1001u);
  EXPECT_EQ(uid_of_account_sid("S-1-5-18"), std::nullopt);
}

// Shows how an access list is folded into Unix owner, group and mode bits, and which malformed
// texts the parser turns down.
TEST(SecurityStandin, DaclsBecomeOwnerGroupAndMode) {
  auto file =
      security_descriptor_from_sddl("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GR;;;S-1-5-21-1-2-3-4242)");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->dacl_protected);
  const FileProtection p = protection_of(*file, false);
  // Full access for SYSTEM and Administrators becomes the owner's 6, the read right of the account
  // becomes the group's 4, and others get 0. A file gets no execute bit even from full access.
  EXPECT_EQ(p.mode, 0640u);
  EXPECT_EQ(p.owner_uid, ::geteuid());
  // The account is reached through its primary group, as the file's owner stays the running user.
  EXPECT_EQ(p.group_gid, primary_group_of_uid(4242));
  auto folder = security_descriptor_from_sddl(
      "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;GRGX;;;S-1-5-21-1-2-3-4242)");
  // For a folder, full access includes search and gives 7; read with execute gives the group 5.
  EXPECT_EQ(protection_of(*folder, true).mode, 0750u);
  auto pipe = security_descriptor_from_sddl(
      "D:P(A;;GA;;;SY)(A;;0x00100083;;;S-1-5-21-1-2-3-1001)S:(ML;;NW;;;ME)");
  ASSERT_TRUE(pipe.has_value());
  // The label comes from the `S:` part and is kept apart from the access entries.
  EXPECT_EQ(pipe->integrity_label, std::optional<std::string>("ME"));
  EXPECT_EQ(pipe->dacl[1].mask, 0x00100083u);
  // In turn: an unknown right, an unknown section letter, an entry with five fields where six are
  // needed, and a trustee that is neither an alias nor a SID.
  for (const char* bad :
       {"D:P(A;;ZZ;;;SY)", "X:(A;;GA;;;SY)", "D:P(A;;GA;;SY)", "D:(A;;GA;;;nobody)"}) {
    auto refused = security_descriptor_from_sddl(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().os_code(), win32::kInvalidParameter);
  }
}

TEST(SecurityStandin, ImpersonationIsThreadLocalAndRestored) {
  const std::uint32_t own = current_thread_fsuid();
  {
    // Taking on one's own ids needs no privilege, so this half runs for every user.
    auto scope = ThreadImpersonation::begin(::geteuid(), ::getegid());
    ASSERT_TRUE(scope.has_value());
    EXPECT_EQ(current_thread_fsuid(), ::geteuid());
  }
  EXPECT_EQ(current_thread_fsuid(), own);
  // Switching to a foreign uid needs root, so the rest is left out for other users.
  if (::geteuid() == 0) {
    // A thread started earlier keeps its own identity.
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;
    // Starts at 1 so that the 0 expected at the end can only come from the other thread's own
    // reading.
    std::uint32_t other_thread = 1;
    std::thread other([&] {
      // Stage 1 says that the main thread is impersonating, stage 2 that this thread has read its
      // identity. The wait gives up the mutex, which lets the main thread move the stage on.
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return stage == 1; });
      other_thread = current_thread_fsuid();
      stage = 2;
      cv.notify_all();
    });
    {
      auto scope = ThreadImpersonation::begin(4242, 4242);
      ASSERT_TRUE(scope.has_value());
      EXPECT_EQ(current_thread_fsuid(), 4242u);
      std::unique_lock lock(m);
      stage = 1;
      cv.notify_all();
      // Keeps the scope alive until the other thread has looked; leaving earlier would restore the
      // identity and prove nothing.
      cv.wait(lock, [&] { return stage == 2; });
    }
    other.join();
    // This branch runs as root, so an untouched thread still has uid 0.
    EXPECT_EQ(other_thread, 0u);
  }
  EXPECT_EQ(current_thread_fsuid(), own);
}

TEST_F(PipeStandinTest, TokensAreElevatedOnlyWhenTheSettingSaysSo) {
  env_.unset("NUVRA_STANDIN_ELEVATED");
  EXPECT_EQ(current_token_elevated().value(), false);
  env_.set("NUVRA_STANDIN_ELEVATED", "1");
  EXPECT_EQ(current_token_elevated().value(), true);
}

TEST_F(PipeStandinTest, ServiceStatusReportsAreReadBack) {
  EXPECT_EQ(query_service_status("NoSuchService").error().os_code(), win32::kServiceDoesNotExist);
  ServiceStatus running;
  running.current_state = kServiceRunning;
  running.controls_accepted = kServiceAcceptStop | kServiceAcceptShutdown;
  ASSERT_TRUE(set_service_status({"Example"}, running).has_value());
  auto status = query_service_status("Example").value();
  EXPECT_EQ(status.current_state, kServiceRunning);
  EXPECT_EQ(status.process_id, static_cast<std::uint32_t>(::getpid()));
  // Both accepted controls come back as one mask, whose two bits add up to 5.
  EXPECT_EQ(status.controls_accepted, 5u);
  env_.unset("NUVRA_STANDIN_SERVICE");
  // Without the setting the process does not count as started by the service manager, so the
  // dispatcher refuses.
  auto refused = run_service_dispatcher("Example", [] {});
  EXPECT_EQ(refused.error().os_code(), win32::kFailedServiceControllerConnect);
}

// Follows a compute system from creation to its end with the last handle, then the file grants,
// and last an injected fault.
TEST_F(PipeStandinTest, ComputeSystemsAndGrantsAreRecorded) {
  fs::create_directories(temp_path() / "img");
  for (const char* name : {"k", "i", "root.vhdx", "scratch.vhdx"})
    std::ofstream(temp_path() / "img" / name) << name;
  // The document needs full paths of files that exist, so both helpers build on the folder filled
  // above.
  const auto file = [&](const char* name) { return (temp_path() / "img" / name).string(); };
  const auto attached = [&](const char* name, bool read_only) {
    return boost::json::object{
        {"Path", file(name)}, {"ReadOnly", read_only}, {"Type", "VirtualDisk"}};
  };
  // A whole sandbox VM document: anything less is refused.
  const std::string doc = boost::json::serialize(boost::json::object{
      {"Owner", "NuvraSandboxVMService"},
      {"SchemaVersion", {{"Major", 2}, {"Minor", 1}}},
      {"ShouldTerminateOnLastHandleClosed", true},
      {"VirtualMachine",
       {{"Chipset",
         {{"LinuxKernelDirect",
           {{"KernelFilePath", file("k")},
            {"InitRdPath", file("i")},
            {"KernelCmdLine",
             "console=ttyS0 rdinit=/nuvra-init nuvra.platform=hyperv nuvra.plan9_port=15640"}}}}},
        {"ComputeTopology", {{"Memory", {{"SizeInMB", 2048}}}, {"Processor", {{"Count", 2}}}}},
        {"Devices",
         {{"ComPorts", {{"0", {{"NamedPipe", R"(\\.\pipe\nuvra-boot-test)"}}}}},
          {"HvSocket",
           {{"HvSocketConfig",
             {{"ServiceTable",
               {{"00003d18-facb-11e6-bd58-64006a7986d3",
                 {{"AllowWildcardBinds", false},
                  {"BindSecurityDescriptor", "D:P(A;;FA;;;S-1-5-21-1-2-3-1001)"}}}}}}}}},
          {"Scsi",
           {{"f8b3781a-1e82-4818-a1c3-63d806ec15bb",
             {{"Attachments",
               {{"0", attached("root.vhdx", true)},
                {"1", attached("scratch.vhdx", false)}}}}}}}}}}}});
  hcs::OperationHandle op;
  ASSERT_EQ(hcs::create_operation(op), hcs::kOk);
  hcs::ComputeSystemHandle system;
  // An empty document is refused, and the refusal leaves the id free: the next call uses the same
  // id and operation and succeeds.
  ASSERT_EQ(hcs::create_compute_system("5b3b4a3c-0d4e-4f00-9a53-1e7bd4f5a8c1", "{}", *op, system),
            hcs::kInvalidArgument);
  ASSERT_EQ(hcs::create_compute_system("5b3b4a3c-0d4e-4f00-9a53-1e7bd4f5a8c1", doc, *op, system),
            hcs::kOk);
  EXPECT_TRUE(hcs::compute_system_exists("5b3b4a3c-0d4e-4f00-9a53-1e7bd4f5a8c1"));
  // The document asks for termination when the last handle closes, and this is the only one, so
  // opening the id afterwards finds nothing.
  hcs::close_compute_system(std::move(system));
  hcs::ComputeSystemHandle opened;
  EXPECT_EQ(hcs::open_compute_system("5b3b4a3c-0d4e-4f00-9a53-1e7bd4f5a8c1", opened),
            hcs::kSystemNotFound);

  const fs::path disk = temp_path() / "img" / "k";
  // A grant needs an existing file. The ones below are kept per VM and path, and a revoke undoes
  // exactly that pair.
  EXPECT_EQ(hcs::grant_vm_access("vm", temp_path() / "missing"), hcs::kFileNotFound);
  ASSERT_EQ(hcs::grant_vm_access("vm", disk), hcs::kOk);
  EXPECT_TRUE(hcs::vm_access_granted("vm", disk));
  ASSERT_EQ(hcs::revoke_vm_access("vm", disk), hcs::kOk);
  EXPECT_FALSE(hcs::vm_access_granted("vm", disk));

  // The stream is a temporary, so the file is written out and closed before the next call reads
  // it. The key names the function that is to fail and the value is the result it returns.
  std::ofstream(hcs::hcs_standin_dir() / "faults.json")
      << R"({"HcsGetServiceProperties":"0x80370102"})";
  EXPECT_EQ(hcs::hresult_text(hcs::get_service_properties("", nullptr)), "0x80370102");
}

}  // namespace
}  // namespace nuvra::platform
