// The 9P share against a real workspace folder: requests dispatched one by one with their
// errno answers, framing over a socket pair, and an outside client (diod's diodcat and diodls)
// through a TCP bridge.
#include "user_share/share_session.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/hyperv_socket.h"
#include "platform/stream_socket.h"
#include "sandbox_fixture.h"

namespace nuvra::sandbox_vm {
namespace {

namespace fs = std::filesystem;

// Request bodies, little-endian.
struct Msg {
  // The body without the 7-byte frame header. The writers below return the same object, so a
  // request is one chained expression, with its fields in wire order.
  std::string b;
  Msg& u8(std::uint8_t v) { return put(v, 1); }
  Msg& u16(std::uint16_t v) { return put(v, 2); }
  Msg& u32(std::uint32_t v) { return put(v, 4); }
  Msg& u64(std::uint64_t v) { return put(v, 8); }
  // A 9P string is a 16-bit byte count followed by the bytes, with no terminator.
  Msg& s(std::string_view t) {
    u16(static_cast<std::uint16_t>(t.size()));
    b.append(t);
    return *this;
  }
  // Writes the low `n` bytes of `v`, lowest first: put(0x0201, 2) appends 01 02. `n` must stay at
  // 8 or below, since a shift by 64 bits or more is undefined.
  Msg& put(std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) b.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    return *this;
  }
};

// The inverse of Msg::put for reading replies. Each char goes through unsigned char first, as a
// signed 0x80 would otherwise spread ones over the higher bytes. The index is unchecked, so `s`
// must hold at least `at + n` bytes.
std::uint64_t le(std::string_view s, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int k = 0; k < n; ++k)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + static_cast<std::size_t>(k)]))
         << (8 * k);
  return v;
}

// The afid that means "no authentication fid". An attach with another value gets EACCES, as
// VersionAndAttachRules shows.
constexpr std::uint32_t kNoFid = 0xFFFFFFFF;
// Request types. The enum is unscoped with a byte as its base, so the names pass straight to
// call() and `Tread + 1` gives the type of the matching reply.
enum : std::uint8_t {
  Tstatfs = 8,
  Tlopen = 12,
  Tlcreate = 14,
  Tgetattr = 24,
  Tsetattr = 26,
  Treaddir = 40,
  Tmkdir = 72,
  Trenameat = 74,
  Tunlinkat = 76,
  Tversion = 100,
  Tattach = 104,
  Twalk = 110,
  Tread = 116,
  Twrite = 118,
  Tclunk = 120,
  Tsymlink = 16,
};

// Gives each test a fresh workspace with one file and one empty folder, a sibling folder outside
// it as a target for escapes, and a session that has not yet negotiated a version. Tests use
// call() and error_of() to reach the dispatcher without a socket or frame header, or serve `root`
// over a connection.
class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run at the same time out of each
    // other's folders.
    base = fs::path(::testing::TempDir()) /
           ("share-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so an earlier run that ended early may have left a folder of this
    // name.
    fs::remove_all(base);
    work = base / "work";
    fs::create_directories(work / "dir");
    fs::create_directories(base / "outside");
    std::ofstream(work / "hello.txt") << "hello world";
    std::ofstream(base / "outside" / "secret") << "secret";
    auto r = open_confined_root(work.string());
    ASSERT_TRUE(r.has_value());
    root = *r;
    session = std::make_unique<ShareSession>(root);
  }
  void TearDown() override {
    // The session goes first with the I/O handles its fids may hold, then the root, and only then
    // the folder. The error_code overload keeps a failed removal from throwing out of the
    // teardown.
    session.reset();
    root.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  std::expected<std::string, std::uint32_t> call(std::uint8_t type, const Msg& m) {
    return dispatch_9p_request(*session, type, m.b);
  }
  // Folds the outcome into one number: 0 for success, else the errno. Expecting 0u therefore means
  // that the request was accepted.
  std::uint32_t error_of(std::uint8_t type, const Msg& m) {
    auto r = call(type, m);
    return r ? 0 : r.error();
  }
  // Brings the session to the state most requests need: version first, because an attach before it
  // gets EINVAL, then `fid` bound to the workspace root. A failed ASSERT here leaves only this
  // helper; the calling test runs on.
  void attach(std::uint32_t fid = 1) {
    ASSERT_TRUE(call(Tversion, Msg{}.u32(65536).s("9P2000.L")));
    ASSERT_TRUE(call(Tattach, Msg{}.u32(fid).u32(kNoFid).s("u").s("nuvra-workspace").u32(0)));
  }
  fs::path base, work;
  NodeRef root;
  std::unique_ptr<ShareSession> session;
};

TEST_F(ShareTest, VersionAndAttachRules) {
  // No version has been agreed yet, so even a well-formed attach is EINVAL (22).
  EXPECT_EQ(error_of(Tattach, Msg{}.u32(1).u32(kNoFid).s("").s("nuvra-workspace").u32(0)), 22u);
  EXPECT_EQ(error_of(Tversion, Msg{}.u32(65536).s("9P2000.u")), 22u);
  // One byte below 4,096 is refused, while a size that is too large is lowered: the 1,000,000
  // asked for next comes back as 65,536.
  EXPECT_EQ(error_of(Tversion, Msg{}.u32(4095).s("9P2000.L")), 22u);
  auto v = call(Tversion, Msg{}.u32(1'000'000).s("9P2000.L"));
  ASSERT_TRUE(v);
  EXPECT_EQ(le(*v, 0, 4), 65536u);
  EXPECT_EQ(error_of(Tattach, Msg{}.u32(1).u32(0).s("").s("nuvra-workspace").u32(0)), 13u);
  EXPECT_EQ(error_of(Tattach, Msg{}.u32(1).u32(kNoFid).s("").s("other").u32(0)), 13u);
  // The final 32-bit user id is left out, so the body ends early and gives EINVAL, not the EACCES
  // (13) of a wrong afid or name.
  EXPECT_EQ(error_of(Tattach, Msg{}.u32(1).u32(kNoFid).s("").s("nuvra-workspace")), 22u);
  EXPECT_EQ(error_of(Tattach, Msg{}.u32(1).u32(kNoFid).s("").s("nuvra-workspace").u32(0)), 0u);
  // Fid 1 is taken by the attach just before, and a second attach does not replace it.
  EXPECT_EQ(error_of(Tattach, Msg{}.u32(1).u32(kNoFid).s("").s("nuvra-workspace").u32(0)), 22u);
  // The empty body does not turn this into EINVAL: an unsupported type is EOPNOTSUPP (95) whatever
  // it carries.
  EXPECT_EQ(error_of(Tsymlink, Msg{}), 95u);
  EXPECT_EQ(error_of(200, Msg{}), 95u);
  // A later version drops every fid.
  ASSERT_TRUE(call(Tversion, Msg{}.u32(8192).s("9P2000.L")));
  EXPECT_EQ(error_of(Tclunk, Msg{}.u32(1)), 9u);
  EXPECT_EQ(session->msize, 8192u);
}

TEST_F(ShareTest, WalkRules) {
  attach();
  fs::create_symlink(base / "outside" / "secret", work / "link");
  std::ofstream(work / "pair-a") << "a";
  // Both names now lead to one file with a link count of 2. The walk refuses such a file, as its
  // other name could lie outside the workspace.
  fs::create_hard_link(work / "pair-a", work / "twice");
  // Each walk starts at the root. In "missing second" the folder is found, yet the whole walk
  // fails with ENOENT instead of reporting the part that worked. In "through a file" the answer is
  // EACCES, not ENOTDIR.
  const struct {
    const char* name;
    std::vector<std::string> names;
    std::uint32_t error;
  } cases[] = {
      {"file", {"hello.txt"}, 0},
      {"dot dot", {".."}, 13},
      {"link", {"link"}, 13},
      {"hard link", {"twice"}, 13},
      {"missing second", {"dir", "nope"}, 2},
      {"through a file", {"hello.txt", "x"}, 13},
      {"slash in name", {"dir/../hello.txt"}, 13},
  };
  std::uint32_t next = 10;
  for (const auto& c : cases) {
    Msg m;
    m.u32(1).u32(next).u16(static_cast<std::uint16_t>(c.names.size()));
    for (const auto& n : c.names) m.s(n);
    EXPECT_EQ(error_of(Twalk, m), c.error) << c.name;
    // A failed walk makes no fid.
    EXPECT_EQ(session->fids.contains(next), c.error == 0) << c.name;
    // Moves on after failures too, so no case can meet a fid left by an earlier one and fail with
    // EINVAL for that reason.
    ++next;
  }
  // One name more than the 16 that 9P allows in a walk. `dir` has no child called `dir`, so EINVAL
  // rather than ENOENT shows that the count is checked before names are looked up.
  Msg seventeen;
  seventeen.u32(1).u32(50).u16(17);
  for (int k = 0; k < 17; ++k) seventeen.s("dir");
  EXPECT_EQ(error_of(Twalk, seventeen), 22u);
  EXPECT_EQ(error_of(Twalk, Msg{}.u32(99).u32(51).u16(0)), 9u);
  EXPECT_EQ(error_of(Twalk, Msg{}.u32(1).u32(52).u16(0).u8(0)), 22u);  // trailing byte
  // An opened fid cannot walk.
  ASSERT_TRUE(call(Tlopen, Msg{}.u32(1).u32(0)));
  EXPECT_EQ(error_of(Twalk, Msg{}.u32(1).u32(53).u16(0)), 9u);
}

TEST_F(ShareTest, OpenReadWriteAndCreate) {
  attach();
  ASSERT_TRUE(call(Twalk, Msg{}.u32(1).u32(2).u16(1).s("hello.txt")));
  // 0x40 and 0x80 are Linux O_CREAT and O_EXCL. Creation belongs to Tlcreate, so an open that
  // carries them is EINVAL.
  EXPECT_EQ(error_of(Tlopen, Msg{}.u32(2).u32(0x40 | 0x80)), 22u);
  // The low two bits hold the access mode: 0 read, 1 write, 2 both. 3 is none of these. Neither
  // refused open marks the fid as opened, since the next one succeeds.
  EXPECT_EQ(error_of(Tlopen, Msg{}.u32(2).u32(3)), 22u);
  ASSERT_TRUE(call(Tlopen, Msg{}.u32(2).u32(2)));
  EXPECT_EQ(error_of(Tlopen, Msg{}.u32(2).u32(0)), 22u);
  // "hello world" has 11 bytes, so a read of 100 from offset 6 returns 5. The reply starts with a
  // 4-byte count, which substr(4) skips.
  auto read = call(Tread, Msg{}.u32(2).u64(6).u32(100));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->substr(4), "world");
  // Reading beyond the end is a normal reply with count 0, which is how a 9P client learns of the
  // end of a file.
  auto past = call(Tread, Msg{}.u32(2).u64(100).u32(100));
  ASSERT_TRUE(past);
  EXPECT_EQ(le(*past, 0, 4), 0u);
  // The last byte would end at 2^63, one more than a signed 64-bit file offset can hold, hence
  // EFBIG (27).
  EXPECT_EQ(error_of(Twrite, Msg{}.u32(2).u64((1ull << 63) - 1).u32(1).u8('x')), 27u);
  EXPECT_EQ(error_of(Twrite, Msg{}.u32(2).u64(0).u32(3).u8('x')), 22u);  // short data
  // Lowest byte first, the number is 4a 45 4c 4c 4f, "JELLO". Five bytes at offset 0 replace
  // "hello" and leave the rest, so the write does not truncate.
  ASSERT_TRUE(call(Twrite, Msg{}.u32(2).u64(0).u32(5).put(0x4f4c4c454a, 5)));
  std::ifstream in(work / "hello.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "JELLO world");
  EXPECT_EQ(error_of(Tread, Msg{}.u32(77).u64(0)), 9u);  // unknown fid before the short body

  // Create in the root; an existing name; on the fid of a file.
  ASSERT_TRUE(call(Twalk, Msg{}.u32(1).u32(3).u16(0)));
  EXPECT_EQ(error_of(Tlcreate, Msg{}.u32(3).s("hello.txt").u32(2).u32(0644).u32(0)), 17u);
  // 0120000 is the symbolic link type in a Linux mode. Tlcreate accepts the regular file type,
  // 0100000, or no type bits at all, as the calls around this one show.
  EXPECT_EQ(error_of(Tlcreate, Msg{}.u32(3).s("x").u32(2).u32(0120777).u32(0)), 22u);
  ASSERT_TRUE(call(Tlcreate, Msg{}.u32(3).s("new.txt").u32(2).u32(0100644).u32(0)));
  // No Tlopen comes before this: the create has left fid 3 open for writing on new.txt.
  ASSERT_TRUE(call(Twrite, Msg{}.u32(3).u64(0).u32(2).u8('o').u8('k')));
  EXPECT_TRUE(fs::exists(work / "new.txt"));
  ASSERT_TRUE(call(Twalk, Msg{}.u32(1).u32(4).u16(1).s("new.txt")));
  EXPECT_EQ(error_of(Tlcreate, Msg{}.u32(4).s("y").u32(2).u32(0644).u32(0)), 13u);
  EXPECT_EQ(error_of(Tmkdir, Msg{}.u32(4).s("y").u32(0755).u32(0)), 13u);
  EXPECT_EQ(error_of(Tmkdir, Msg{}.u32(1).s("dir").u32(0755).u32(0)), 17u);
  ASSERT_TRUE(call(Tmkdir, Msg{}.u32(1).s("made").u32(040755).u32(0)));
  EXPECT_TRUE(fs::is_directory(work / "made"));

  // A directory opened for writing is refused.
  ASSERT_TRUE(call(Twalk, Msg{}.u32(1).u32(5).u16(1).s("dir")));
  EXPECT_EQ(error_of(Tlopen, Msg{}.u32(5).u32(1)), 13u);
  // Fid 2 is open, but on a file, so it has no listing to read and gives EBADF.
  EXPECT_EQ(error_of(Treaddir, Msg{}.u32(2).u64(0).u32(1000)), 9u);
}

TEST_F(ShareTest, ReaddirSnapshotsAndPages) {
  attach();
  // Made before the folder is opened. The listing must leave it out, in line with the walk that
  // refuses links.
  fs::create_symlink(base / "outside", work / "escape");
  ASSERT_TRUE(call(Tlopen, Msg{}.u32(1).u32(0)));
  auto all = call(Treaddir, Msg{}.u32(1).u64(0).u32(8192));
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  std::string_view data = std::string_view(*all).substr(4);
  std::uint64_t last_offset = 0;
  // An entry is a 13-byte qid, an 8-byte offset, a type byte, a 2-byte name length and the name.
  // The offset is thus at 13, the length at 22 and the name at 24; "dir" takes 27 bytes.
  for (std::size_t at = 0; at < data.size();) {
    last_offset = le(data, at + 13, 8);
    const auto len = le(data, at + 22, 2);
    names.emplace_back(data.substr(at + 24, len));
    at += 24 + len;
  }
  // Sorted because the order of entries in a folder is not fixed. The exact comparison also shows
  // that "." and ".." are not listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "hello.txt"}));
  // An entry's offset is the position to resume from after it. With two entries the last is 2:
  // asking from 2 gives an empty reply, the end, while 3 lies beyond the listing and is EINVAL.
  EXPECT_EQ(last_offset, 2u);
  auto end = call(Treaddir, Msg{}.u32(1).u64(2).u32(8192));
  ASSERT_TRUE(end);
  EXPECT_EQ(le(*end, 0, 4), 0u);
  EXPECT_EQ(error_of(Treaddir, Msg{}.u32(1).u64(3).u32(8192)), 22u);
  // 24 bytes hold the fixed part of an entry but no name. Entries are never cut, so the reply is
  // empty instead of an error.
  auto tiny = call(Treaddir, Msg{}.u32(1).u64(0).u32(24));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(le(*tiny, 0, 4), 0u);
}

TEST_F(ShareTest, AttributesRenameUnlinkAndFids) {
  attach();
  ASSERT_TRUE(call(Twalk, Msg{}.u32(1).u32(2).u16(1).s("hello.txt")));
  auto attr = call(Tgetattr, Msg{}.u32(2).u64(0x7FF));
  ASSERT_TRUE(attr);
  // The reply starts with an 8-byte valid mask and a 13-byte qid, so the mode is at 21. Uid, gid,
  // link count and device number take 24 more bytes after it, which puts the size at 49.
  EXPECT_EQ(le(*attr, 21, 4), 0100666u);
  EXPECT_EQ(le(*attr, 49, 8), 11u);  // size
  // Fills the fixed Tsetattr layout: fid, valid mask, mode, uid, gid, size, then access and
  // modification times as seconds and nanoseconds. Only fields named in `valid` are meant to
  // count.
  auto set = [&](std::uint32_t valid, std::uint32_t mode, std::uint32_t uid) {
    return error_of(
        Tsetattr,
        Msg{}.u32(2).u32(valid).u32(mode).u32(uid).u32(10001).u64(0).u64(0).u64(0).u64(0).u64(0));
  };
  // A mode equal to the one getattr reported is accepted. A different mode, a change of owner
  // (0x2) and a bit above the defined ones (0x200) are all EOPNOTSUPP.
  EXPECT_EQ(set(0x1, 0100666, 0), 0u);
  EXPECT_EQ(set(0x1, 0100644, 0), 95u);
  EXPECT_EQ(set(0x2, 0, 0), 95u);
  EXPECT_EQ(set(0x200, 0, 0), 95u);
  ASSERT_TRUE(call(Tsetattr,
                   Msg{}.u32(2).u32(0x8).u32(0).u32(0).u32(0).u64(5).u64(0).u64(0).u64(0).u64(0)));
  EXPECT_EQ(fs::file_size(work / "hello.txt"), 5u);
  EXPECT_EQ(error_of(Tsetattr,
                     Msg{}.u32(1).u32(0x8).u32(0).u32(0).u32(0).u64(5).u64(0).u64(0).u64(0).u64(0)),
            13u);
  // 0x20 with 0x100 sets the modification time to the given value. Nanoseconds may go up to
  // 999,999,999, so a full billion is EINVAL.
  EXPECT_EQ(error_of(Tsetattr, Msg{}
                                   .u32(2)
                                   .u32(0x20 | 0x100)
                                   .u32(0)
                                   .u32(0)
                                   .u32(0)
                                   .u64(0)
                                   .u64(0)
                                   .u64(0)
                                   .u64(1)
                                   .u64(1'000'000'000)),
            22u);
  ASSERT_TRUE(call(Tstatfs, Msg{}.u32(2)));

  std::ofstream(work / "other.txt") << "other";
  // The target exists and is replaced, as with a POSIX rename.
  ASSERT_TRUE(call(Trenameat, Msg{}.u32(1).s("other.txt").u32(1).s("hello.txt")));
  std::ifstream in(work / "hello.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "other");
  std::ofstream(work / "third.txt") << "3";
  // Linux rename looks at the folders' permissions, not at the target's own mode. The EACCES for a
  // read-only target is therefore a rule of the share.
  fs::permissions(work / "hello.txt", fs::perms::owner_read, fs::perm_options::replace);
  EXPECT_EQ(error_of(Trenameat, Msg{}.u32(1).s("third.txt").u32(1).s("hello.txt")), 13u);
  EXPECT_EQ(error_of(Trenameat, Msg{}.u32(1).s("third.txt").u32(9).s("x")), 9u);
  // 0x200 is AT_REMOVEDIR: removing folders is not supported. Without the flag the call must fail
  // as well, and the folder must still be there afterwards.
  EXPECT_EQ(error_of(Tunlinkat, Msg{}.u32(1).s("dir").u32(0x200)), 95u);
  EXPECT_NE(error_of(Tunlinkat, Msg{}.u32(1).s("dir").u32(0)), 0u);
  EXPECT_TRUE(fs::is_directory(work / "dir"));
  ASSERT_TRUE(call(Tunlinkat, Msg{}.u32(1).s("third.txt").u32(0)));
  EXPECT_FALSE(fs::exists(work / "third.txt"));

  // Fids run out at 2,048.
  for (std::uint32_t fid = 100; session->fids.size() < kShareMaxFids; ++fid)
    ASSERT_TRUE(call(Twalk, Msg{}.u32(1).u32(fid).u16(0)));
  // Fids 1 and 2 already count towards the limit, so the loop stops at fid 2,145 and 99999 is
  // free. EMFILE (24) can only come from the full table.
  EXPECT_EQ(error_of(Twalk, Msg{}.u32(1).u32(99999).u16(0)), 24u);
  ASSERT_TRUE(call(Tclunk, Msg{}.u32(100)));
  EXPECT_EQ(error_of(Tclunk, Msg{}.u32(100)), 9u);
}

// A qid is appended to what the buffer holds; its path stands for the volume and file id only.
TEST_F(ShareTest, QidsAndFidInsertion) {
  const std::array<std::uint8_t, 16> id_a{1, 2, 3};
  const std::array<std::uint8_t, 16> id_b{1, 2, 4};
  std::string buffer = "xy";
  write_qid(buffer, 7, id_a, true);
  // The 2 bytes already there plus 13: a type byte, a 4-byte version and an 8-byte path.
  ASSERT_EQ(buffer.size(), 15u);
  EXPECT_EQ(buffer.substr(0, 2), "xy");
  EXPECT_EQ(static_cast<std::uint8_t>(buffer[2]), 0x80);
  EXPECT_EQ(buffer.substr(3, 4), std::string(4, '\0'));
  const auto path_of = [](std::uint64_t serial, const std::array<std::uint8_t, 16>& id, bool dir) {
    std::string q;
    write_qid(q, serial, id, dir);
    EXPECT_EQ(static_cast<std::uint8_t>(q[0]), dir ? 0x80 : 0x00);
    // Skips the type and version, leaving the path alone to be compared.
    return q.substr(5);
  };
  // The buffer was written for a folder and this one for a file. Equal paths show that the kind of
  // object does not enter the hash; the two checks after it show that the serial and the id do.
  EXPECT_EQ(buffer.substr(7), path_of(7, id_a, false));
  EXPECT_NE(path_of(7, id_a, false), path_of(8, id_a, false));
  EXPECT_NE(path_of(7, id_a, false), path_of(7, id_b, false));

  EXPECT_EQ(insert_fid(*session, 5, root), 0u);
  EXPECT_EQ(insert_fid(*session, 5, root), 22u);
  ASSERT_TRUE(session->fids.contains(5));
  EXPECT_FALSE(session->fids.at(5).io.has_value());
  EXPECT_FALSE(session->fids.at(5).listing.has_value());
  for (std::uint32_t fid = 6; session->fids.size() < kShareMaxFids; ++fid)
    ASSERT_EQ(insert_fid(*session, fid, root), 0u);
  // Fid 5 is present, yet the answer is EMFILE and not EINVAL: the limit is checked before the
  // duplicate.
  EXPECT_EQ(insert_fid(*session, 5, root), 24u);
  EXPECT_EQ(insert_fid(*session, 99999, root), 24u);
}

// Frames over a connected pair: the session ends on a broken frame, on the stop flag and when
// the guest leaves.
TEST_F(ShareTest, SessionEnds) {
  // `size` is passed separately from the body so that a test can announce a length that does not
  // match what it sends.
  auto frame = [](std::uint32_t size, std::uint8_t type, std::string_view body) {
    Msg m;
    m.u32(size).u8(type).u16(1).b.append(body);
    return m.b;
  };
  // 6 is less than the 7-byte header itself, and 65,537 is one above the default msize, which
  // applies until a version is agreed.
  for (const std::uint32_t size : {6u, 65'537u}) {
    auto pair = platform::stream_socket_pair();
    ASSERT_TRUE(pair.has_value());
    std::atomic<bool> stop{false};
    std::thread server([&] {
      auto r = serve_share_connection(std::move(pair->first), root, stop, std::chrono::seconds(5));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "invalid 9P frame");
    });
    // Only the header is sent. The session has to refuse 65,537 from the size field alone; waiting
    // for the body would hold it until its deadline.
    ASSERT_TRUE(pair->second.write_all(frame(size, Tversion, "")).has_value());
    server.join();
  }
  {
    auto pair = platform::stream_socket_pair();
    std::atomic<bool> stop{false};
    IoStatus outcome;
    std::thread server([&] {
      outcome = serve_share_connection(std::move(pair->first), root, stop, std::chrono::seconds(5));
    });
    const std::string version = Msg{}.u32(8192).s("9P2000.L").b;
    ASSERT_TRUE(
        pair->second
            .write_all(frame(static_cast<std::uint32_t>(7 + version.size()), Tversion, version))
            .has_value());
    char reply[7];
    // Waiting for the reply makes sure that the session is in its serving loop when the flag is
    // set, so the test covers a stop in mid-session. The guest's end stays open, so the flag is
    // what ends it.
    ASSERT_TRUE(pair->second.read_exact(reply, 7).has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(reply[4]), 101);
    stop = true;
    server.join();
    EXPECT_TRUE(outcome.has_value());
  }
  {
    auto pair = platform::stream_socket_pair();
    std::atomic<bool> stop{false};
    // Starts as an error, so the success expected below can only come from the session.
    IoStatus outcome = platform::io_fail_other("not run");
    std::thread server([&] {
      outcome = serve_share_connection(std::move(pair->first), root, stop, std::chrono::seconds(5));
    });
    pair->second.close();
    server.join();
    EXPECT_TRUE(outcome.has_value());
  }
}

// Read replies larger than the socket can hold at once: sixteen whole-msize reads asked for
// in one go and then taken slowly, so that the session's sends meet a full socket. Every reply
// arrives whole, in order, with the file's bytes at its offset.
TEST_F(ShareTest, LargeReadRepliesArriveWholeThroughAFullSocket) {
  // A read reply has a 7-byte header and a 4-byte count before the data. 65,536 - 11 = 65,525
  // bytes of data make a frame of exactly msize.
  constexpr std::uint32_t kCount = kShareDefaultMsize - 11;
  constexpr int kReads = 16;
  std::string content;
  for (std::size_t i = 0; i < std::size_t{kCount} * kReads; ++i) {
    // The letters alone would repeat every 26 bytes. The i / 4096 term shifts them in each 4 KiB
    // block, so data taken from a wrong offset is likely to differ.
    content.push_back(static_cast<char>('a' + (i * 7 + i / 4096) % 26));
  }
  std::ofstream(work / "big.bin", std::ios::binary) << content;
  auto pair = platform::stream_socket_pair();
  ASSERT_TRUE(pair.has_value());
  std::atomic<bool> stop{false};
  IoStatus outcome = platform::io_fail_other("not run");
  std::thread server([&] {
    outcome = serve_share_connection(std::move(pair->first), root, stop, std::chrono::seconds(20));
  });
  platform::StreamSocket& guest = pair->second;
  auto request = [](std::uint8_t type, std::uint16_t tag, const Msg& body) {
    Msg m;
    m.u32(static_cast<std::uint32_t>(7 + body.b.size())).u8(type).u16(tag).b.append(body.b);
    return m.b;
  };
  // Reads one frame and returns its type, leaving the rest in `body`. A failed read gives 0, which
  // matches no expected reply type.
  auto reply = [&](std::string& body) {
    char header[7];
    if (!guest.read_exact(header, 7)) return std::uint8_t{0};
    body.assign(le(std::string_view(header, 7), 0, 4) - 7, '\0');
    if (!guest.read_exact(body.data(), body.size())) return std::uint8_t{0};
    return static_cast<std::uint8_t>(header[4]);
  };
  std::string body;
  const Msg opening[] = {Msg{}.u32(kShareDefaultMsize).s("9P2000.L"),
                         Msg{}.u32(1).u32(kNoFid).s("u").s("nuvra-workspace").u32(0),
                         Msg{}.u32(1).u32(2).u16(1).s("big.bin"), Msg{}.u32(2).u32(0)};
  const std::uint8_t types[] = {Tversion, Tattach, Twalk, Tlopen};
  // Sent one at a time, since each request depends on the state left by the one before it.
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(guest.write_all(request(types[k], 1, opening[k])).has_value());
    ASSERT_EQ(reply(body), types[k] + 1) << k;
  }
  // Sixteen requests of 23 bytes make 368 bytes, which go out in one write, while the replies come
  // to 1 MiB. The session thus has far more to send than it has received.
  std::string asked;
  for (int k = 0; k < kReads; ++k) {
    asked += request(Tread, static_cast<std::uint16_t>(k),
                     Msg{}.u32(2).u64(std::uint64_t{kCount} * k).u32(kCount));
  }
  ASSERT_TRUE(guest.write_all(asked).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the session fills the socket
  for (int k = 0; k < kReads; ++k) {
    ASSERT_EQ(reply(body), Tread + 1) << k;
    ASSERT_EQ(le(body, 0, 4), kCount) << k;
    // Compared with the slice for request k, so a reply out of order fails even though the tags
    // are not checked.
    EXPECT_TRUE(body.compare(4, kCount, content, std::size_t{kCount} * k, kCount) == 0) << k;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  server.join();
  EXPECT_TRUE(outcome.has_value());
}

// The session owns its listener: it ends at once when stopped before the guest came, and it
// serves the first guest only; no second guest can connect, also while the first is served.
TEST_F(ShareTest, TheSessionServesOneGuestOfItsListener) {
  testing::SandboxEnvironment env;
  const platform::HvSocketAddress address{"", std::string(kWorkspaceShareService)};
  for (const bool guest_comes : {false, true}) {
    // A new id in each round keeps the second listener's address apart from the first one's.
    const Uuid vm = Uuid::random_v4();
    auto listener = open_share_listener(vm);
    ASSERT_TRUE(listener.has_value()) << listener.error().display();
    // In the first round the flag is set before the session starts. It must then return success at
    // once instead of waiting 150 s for a guest.
    std::atomic<bool> stop{!guest_comes};
    IoStatus outcome = platform::io_fail_other("not run");
    std::thread server([&] {
      outcome = run_user_share_session(std::move(*listener), root, stop, std::chrono::seconds(5));
    });
    const platform::HvSocketAddress at{vm.text(), address.service_id};
    if (guest_comes) {
      auto guest = platform::hv_connect(at, std::chrono::seconds(5));
      ASSERT_TRUE(guest.has_value()) << guest.error().display();
      const std::string version = Msg{}.u32(8192).s("9P2000.L").b;
      Msg frame;
      frame.u32(static_cast<std::uint32_t>(7 + version.size())).u8(Tversion).u16(1).b.append(
          version);
      ASSERT_TRUE(guest->write_all(frame.b).has_value());
      char reply[7];
      ASSERT_TRUE(guest->read_exact(reply, 7).has_value());
      EXPECT_EQ(static_cast<std::uint8_t>(reply[4]), 101);
      // The listener is closed before the guest is served, and the reply just read proves that
      // serving has begun. This connect must therefore fail, with no race.
      EXPECT_FALSE(platform::hv_connect(at, std::chrono::milliseconds(100)).has_value());
      // Gone with the reply's body unread: the connection is reset, still a normal end.
      guest->close();
    }
    server.join();
    EXPECT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_FALSE(platform::hv_connect(at, std::chrono::milliseconds(100)).has_value());
  }
}

// diod's clients begin with a Tauth and go on without authentication only when it fails with
// ENOENT, as diod's servers answer; the share answers EOPNOTSUPP (the guest's kernel client
// never asks), so the bridge answers the Tauth itself and passes every other frame through.
void relay_without_auth(platform::StreamSocket client, platform::StreamSocket share) {
  for (;;) {
    char header[7];
    if (!client.read_exact(header, 7)) return;
    const auto size = static_cast<std::uint32_t>(le(std::string_view(header, 7), 0, 4));
    // Checked before the body is allocated: below 7 the subtraction would wrap to a huge size.
    if (size < 7 || size > 1'000'000) return;
    std::string body(size - 7, '\0');
    if (!client.read_exact(body.data(), body.size())) return;
    if (static_cast<std::uint8_t>(header[4]) == 102) {
      Msg reply;
      // An Rlerror (type 7) of 11 bytes: the header and a 4-byte errno, here 2 for ENOENT. The tag
      // is copied from bytes 5 and 6 of the request so that the client can match the answer.
      reply.u32(11).u8(7).b.append(header + 5, 2);
      reply.u32(2);
      if (!client.write_all(reply.b)) return;
      continue;
    }
    if (!share.write_all(std::string(header, 7) + body)) return;
    char back[7];
    if (!share.read_exact(back, 7)) return;
    std::string rest(static_cast<std::size_t>(le(std::string_view(back, 7), 0, 4)) - 7, '\0');
    if (!share.read_exact(rest.data(), rest.size())) return;
    if (!client.write_all(std::string(back, 7) + rest)) return;
  }
}

// diod's own clients read a file and list the root through a TCP bridge to the share.
TEST_F(ShareTest, OutsideClient) {
  if (::access("/usr/sbin/diodcat", X_OK) != 0 || ::access("/usr/bin/socat", X_OK) != 0)
    GTEST_SKIP() << "diod or socat missing (scripts/packages.txt)";
  const fs::path sock = base / "share.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the server thread and the bridge do, so an early connection waits in
  // the queue.
  ASSERT_EQ(::listen(listener, 4), 0);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    // One session per client run: diodcat and diodls each connect once.
    for (int k = 0; k < 2; ++k) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // Also the way out when a client never connects: the shutdown at the end of the test wakes a
      // blocked accept with an error.
      if (fd < 0) return;
      auto pair = platform::stream_socket_pair();
      if (!pair) return;
      std::thread relay(relay_without_auth, platform::StreamSocket(fd), std::move(pair->second));
      (void)serve_share_connection(std::move(pair->first), root, stop, std::chrono::seconds(20));
      relay.join();
    }
  });
  // Gives a port from 20,000 to 39,999, which makes a clash between parallel test processes
  // unlikely.
  const int port = 20000 + (::getpid() % 20000);
  // `fork` lets socat serve the second client after the first. The trailing `&` returns control to
  // the test, and `$!` records the process id needed to end socat later.
  const std::string bridge = "socat TCP-LISTEN:" + std::to_string(port) +
                             ",bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:" + sock.string() +
                             " & echo $! > " + (base / "socat.pid").string();
  ASSERT_EQ(std::system(bridge.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string server_arg = " -s 127.0.0.1:" + std::to_string(port) + " -a nuvra-workspace ";
  // Error output is merged in, so a message from the client makes the exact comparison fail and
  // shows up in the report.
  auto run = [&](const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  EXPECT_EQ(run("/usr/sbin/diodcat -t 10" + server_arg + "hello.txt"), "hello world");
  const std::string listing = run("/usr/sbin/diodls -t 10" + server_arg);
  EXPECT_NE(listing.find("hello.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("dir"), std::string::npos) << listing;
  std::ifstream pid_file(base / "socat.pid");
  int pid = 0;
  pid_file >> pid;
  // The id stays 0 when the file cannot be read, and kill with 0 would signal the test's own
  // process group.
  if (pid > 0) ::kill(pid, SIGTERM);
  // Set before the listener is shut down, so that both places where the thread can wait, a running
  // session and the accept, are released before the join.
  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
}

}  // namespace
}  // namespace nuvra::sandbox_vm
