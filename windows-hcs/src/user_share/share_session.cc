/*
 * Serves a folder to one guest over a Hyper-V socket, speaking the Linux dialect of 9P.
 * run_user_share_session accepts a guest and closes the listener; serve_share_connection then
 * reads a frame, passes it to dispatch_9p_request and writes the reply before it reads the next.
 * The handlers share a ShareSession with the root, the agreed message size and a table from the
 * guest's fid numbers to nodes, open files and listings. A version request must come first, then
 * an attach that puts the root in the table. Paths are resolved by the confined-node functions,
 * and reads and writes use the descriptors those opened.
 */
#include "user_share/share_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "platform/io_error.h"
#include "user_share/wire.h"
#include "utils/hash.h"

namespace nuvra::sandbox_vm {

namespace {

namespace pl = platform;

// Linux error numbers as the guest expects them in an error reply, written out so that they do not
// depend on the host's headers.
constexpr std::uint32_t kEnoent = 2;
constexpr std::uint32_t kEio = 5;
constexpr std::uint32_t kEbadf = 9;
constexpr std::uint32_t kEacces = 13;
constexpr std::uint32_t kEexist = 17;
constexpr std::uint32_t kEinval = 22;
constexpr std::uint32_t kEmfile = 24;
constexpr std::uint32_t kEfbig = 27;
constexpr std::uint32_t kEopnotsupp = 95;

// The fid value that stands for "none"; attach requires it in the authentication field.
constexpr std::uint32_t kNoFid = 0xFFFFFFFF;
// Open flags with the values Linux uses on the wire.
constexpr std::uint32_t kOCreat = 0x40, kOExcl = 0x80, kOTrunc = 0x200, kOAppend = 0x400;
// Reported as both owner and group of every node, and the only id a setattr may name.
constexpr std::uint32_t kGuestId = 10001;

// Request types of the protocol. A reply carries its request's type plus one, which is why the
// numbers are even.
enum : std::uint8_t {
  kTstatfs = 8,
  kTlopen = 12,
  kTlcreate = 14,
  kTgetattr = 24,
  kTsetattr = 26,
  kTreaddir = 40,
  kTfsync = 50,
  kTmkdir = 72,
  kTrenameat = 74,
  kTunlinkat = 76,
  kTversion = 100,
  kTattach = 104,
  kTflush = 108,
  kTwalk = 110,
  kTread = 116,
  kTwrite = 118,
  kTclunk = 120,
};

using Reply = std::expected<std::string, std::uint32_t>;
std::unexpected<std::uint32_t> err(std::uint32_t e) { return std::unexpected(e); }

// Reads a body field by field; any short read, overlong string or bad UTF-8 marks it bad.
struct Body {
  std::string_view data;
  std::size_t pos = 0;
  // Once false it stays false and later reads give zero or empty. A handler can therefore read all
  // its fields and test done() once before it uses them.
  bool ok = true;

  template <class T>
  T num() {
    T v = 0;
    // pos never passes data.size(), so the subtraction cannot wrap.
    if (!ok || data.size() - pos < sizeof(T)) {
      ok = false;
      return 0;
    }
    // Little-endian whatever the host's order: bytes 34 12 give 0x1234.
    for (std::size_t k = 0; k < sizeof(T); ++k)
      v |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(data[pos + k])) << (8 * k));
    pos += sizeof(T);
    return v;
  }
  std::string_view str() {
    const auto len = num<std::uint16_t>();
    if (!ok || data.size() - pos < len) {
      ok = false;
      return {};
    }
    std::string_view s = data.substr(pos, len);
    pos += len;
    if (!is_utf8(s)) ok = false;
    return s;
  }
  std::string_view bytes(std::size_t n) {
    if (!ok || data.size() - pos < n) {
      ok = false;
      return {};
    }
    std::string_view s = data.substr(pos, n);
    pos += n;
    return s;
  }
  // Bytes left over after the last field make a request bad as well, not only missing ones.
  bool done() const { return ok && pos == data.size(); }

  static bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      std::size_t len = b < 0x80         ? 1
                        : (b >> 5) == 6  ? 2
                        : (b >> 4) == 14 ? 3
                        : (b >> 3) == 30 ? 4
                                         : 0;
      // A stray continuation byte gets length 0, and a sequence cut off by the end of the string
      // is refused before its bytes are read.
      if (len == 0 || i + len > s.size()) return false;
      std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
      for (std::size_t k = 1; k < len; ++k) {
        const auto n = static_cast<unsigned char>(s[i + k]);
        if ((n & 0xC0) != 0x80) return false;
        c = (c << 6) | (n & 0x3F);
      }
      // The smallest code point allowed for each length, which refuses overlong forms: C0 80
      // decodes to 0, below 0x80. Surrogates and values above 0x10FFFF are refused too.
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
      i += len;
    }
    return true;
  }
};

using Out = ninep::Writer;

std::string qid(const ConfinedNode& node) {
  std::string out;
  write_qid(out, node.volume_serial, node.file_id, node.is_directory);
  return out;
}

// Gives a pointer into the session's table, or null for an unknown fid. It must not be used after
// that fid is erased or the table is cleared.
FidEntry* find(ShareSession& s, std::uint32_t fid) {
  auto it = s.fids.find(fid);
  return it == s.fids.end() ? nullptr : &it->second;
}

// An errno of 0 becomes EIO, since an error reply with number 0 would name no error.
std::uint32_t io_errno(int e) { return e > 0 ? static_cast<std::uint32_t>(e) : kEio; }

// Unix seconds and nanoseconds of a time, 0 and 0 before 1970.
std::pair<std::uint64_t, std::uint64_t> unix_time(std::int64_t ns) {
  // Without this, -1 ns would leave a remainder of -1, which turns into a huge unsigned number of
  // nanoseconds.
  if (ns < 0) return {0, 0};
  return {static_cast<std::uint64_t>(ns / 1'000'000'000),
          static_cast<std::uint64_t>(ns % 1'000'000'000)};
}

// A time the guest gives, as nanoseconds since 1970, when Windows could hold it.
std::optional<std::int64_t> given_time(std::uint64_t sec, std::uint64_t nsec) {
  if (nsec > 999'999'999) return std::nullopt;
  // Windows counts 100 ns steps from 1601, and the constant is the distance from there to 1970.
  // The sums use 128 bits because the guest's 64-bit seconds times 10^9 would overflow.
  const __int128 windows = static_cast<__int128>(sec) * 10'000'000 + nsec / 100 +
                           static_cast<__int128>(116'444'736'000'000'000);
  if (windows > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  const __int128 ns = static_cast<__int128>(sec) * 1'000'000'000 + nsec;
  // This limit is the tighter one: 9,223,372,036 s with 854,775,807 ns is the last time accepted.
  if (ns > static_cast<__int128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(ns);
}

Reply t_version(ShareSession& s, Body& b) {
  const auto msize = b.num<std::uint32_t>();
  const auto version = b.str();
  if (!b.done() || version != kShareVersion || msize < 4'096) return err(kEinval);
  // A new version request starts the session over: fids, open files and listings are dropped. A
  // refused one has returned by now and changes nothing.
  s.fids.clear();
  s.negotiated = true;
  // The smaller of both sides' sizes; replies and later requests are held to it.
  s.msize = std::min(msize, kShareDefaultMsize);
  return Out{}.n(s.msize, 4).str(kShareVersion).data;
}

Reply t_attach(ShareSession& s, Body& b) {
  const auto fid = b.num<std::uint32_t>();
  const auto afid = b.num<std::uint32_t>();
  // The user name and the numeric id after the attach name are read only to move past them; they
  // do not affect access.
  b.str();
  const auto aname = b.str();
  b.num<std::uint32_t>();
  if (!b.done()) return err(kEinval);
  // There is no authentication exchange, so a request that names an authentication fid is refused.
  if (afid != kNoFid || aname != kShareAttachName) return err(kEacces);
  if (auto e = insert_fid(s, fid, s.root)) return err(e);
  return qid(*s.root);
}

Reply t_walk(ShareSession& s, Body& b) {
  const auto fid = b.num<std::uint32_t>();
  const auto newfid = b.num<std::uint32_t>();
  const auto count = b.num<std::uint16_t>();
  if (!b.ok) return err(kEinval);
  if (count > 16) return err(kEinval);
  FidEntry* entry = find(s, fid);
  // A fid that is open for I/O or holds a listing cannot be walked from.
  if (!entry || entry->io || entry->listing) return err(kEbadf);
  // Steps move this copy, so a failure at any name leaves both fids as they were. A count of 0
  // takes no step and simply gives newfid the same node.
  NodeRef node = entry->node;
  Out out;
  out.n(count, 2);
  for (std::uint16_t k = 0; k < count; ++k) {
    const auto name = b.str();
    if (!b.ok) return err(kEinval);
    auto next = lookup_confined_child(node, name);
    if (!next) return err(errno_for_error(next.error()));
    node = *next;
    out.raw(qid(*node));
  }
  if (!b.done()) return err(kEinval);
  // Walking a fid onto itself changes its entry in place, because insert_fid refuses a number
  // already in use.
  if (newfid == fid) {
    entry->node = node;
  } else if (auto e = insert_fid(s, newfid, node)) {
    return err(e);
  }
  return out.data;
}

Reply t_lopen(ShareSession& s, Body& b) {
  const auto fid = b.num<std::uint32_t>();
  const auto flags = b.num<std::uint32_t>();
  if (!b.done()) return err(kEinval);
  FidEntry* entry = find(s, fid);
  if (!entry) return err(kEbadf);
  // The low two bits are the access mode: 0 reads, 1 writes, 2 does both, and 3 is refused. Hence
  // access != 1 means readable and access != 0 writable.
  const std::uint32_t access = flags & 3;
  if (entry->io || entry->listing || ((flags & kOCreat) && (flags & kOExcl)) || access == 3)
    return err(kEinval);
  if (entry->node->is_directory) {
    // 0x203 is the access bits plus truncate, so a directory can be opened for reading only.
    if (flags & 0x203) return err(kEacces);
    const std::size_t used = cached_entry_count(s);
    // The listing is taken once, at open, and kept with the fid, so readdir offsets stay valid as
    // indexes while the folder changes. Its limit is what the session's other listings leave of
    // the shared budget, or 0 when that is used up.
    auto listing = read_confined_directory(
        entry->node, used >= kShareListingBudget ? 0 : kShareListingBudget - used);
    if (!listing) return err(errno_for_error(listing.error()));
    entry->listing = std::move(*listing);
  } else {
    auto io = open_confined_file_io(entry->node, access != 1, access != 0, (flags & kOTrunc) != 0,
                                    (flags & kOAppend) != 0);
    if (!io) return err(errno_for_error(io.error()));
    entry->io = std::move(*io);
  }
  // The trailing 0 is the preferred I/O size; zero leaves the guest to derive it from the message
  // size.
  return Out{}.raw(qid(*entry->node)).n(0, 4).data;
}

Reply t_lcreate(ShareSession& s, Body& b) {
  const auto fid = b.num<std::uint32_t>();
  const auto name = b.str();
  const auto flags = b.num<std::uint32_t>();
  const auto mode = b.num<std::uint32_t>();
  // The group id is read to reach the end of the body and is not applied.
  b.num<std::uint32_t>();
  if (!b.done()) return err(kEinval);
  FidEntry* entry = find(s, fid);
  if (!entry) return err(kEbadf);
  const std::uint32_t access = flags & 3;
  // 0x81FF is the regular-file type plus the nine permission bits; a mode with any other bit is
  // refused.
  if (entry->io || entry->listing || access == 3 || (mode & ~0x81FFu) != 0) return err(kEinval);
  auto created =
      create_confined_file(entry->node, name, access != 1, access != 0, (flags & kOAppend) != 0);
  if (!created) return err(errno_for_error(created.error()));
  // The fid named the folder until now; from here it names the new file, already open. The guest
  // needs another fid to reach the folder again.
  entry->node = created->node;
  entry->io = std::move(created->io);
  return Out{}.raw(qid(*entry->node)).n(0, 4).data;
}

Reply t_read(ShareSession& s, Body& b) {
  FidEntry* entry = find(s, b.num<std::uint32_t>());
  // Unknown fids are told apart only while the body is good. With a short body, entry may be null
  // here, but done() is then false and the handler returns before it is used; other handlers
  // follow the same order.
  if (b.ok && !entry) return err(kEbadf);
  const auto offset = b.num<std::uint64_t>();
  auto count = b.num<std::uint32_t>();
  if (!b.done()) return err(kEinval);
  if (!entry->io) return err(kEbadf);
  // 11 bytes are the 7-byte frame header and the 4-byte count, so a full read still fits one
  // message.
  count = std::min(count, s.msize - 11);
  // The reply is count[4] and the bytes, read straight into place.
  std::string reply(4 + std::size_t{count}, '\0');
  // Such an offset cannot be passed to pread, so the reply is a count of 0, which a reader takes
  // as the end of the file.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    reply.resize(4);
    return reply;
  }
  ssize_t n;
  do {
    n = ::pread(entry->io->fd(), reply.data() + 4, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return err(io_errno(errno));
  // A short read shrinks the reply to the bytes received, and the count in front is filled in
  // afterwards to match.
  reply.resize(4 + static_cast<std::size_t>(n));
  for (int k = 0; k < 4; ++k)
    reply[static_cast<std::size_t>(k)] = static_cast<char>((n >> (8 * k)) & 0xFF);
  return reply;
}

Reply t_write(ShareSession& s, Body& b) {
  FidEntry* entry = find(s, b.num<std::uint32_t>());
  if (b.ok && !entry) return err(kEbadf);
  const auto offset = b.num<std::uint64_t>();
  const auto count = b.num<std::uint32_t>();
  const auto data = b.bytes(count);
  if (!b.done()) return err(kEinval);
  if (!entry->io) return err(kEbadf);
  // Keeps offset plus count within 2^63 - 1. The limit is reduced by count instead of adding count
  // to offset, which could wrap.
  if (offset > (std::uint64_t{1} << 63) - 1 - count) return err(kEfbig);
  ssize_t n;
  do {
    n = ::pwrite(entry->io->fd(), data.data(), data.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return err(io_errno(errno));
  // The count may be less than was sent; the guest learns how much was written and can send the
  // rest.
  return Out{}.n(static_cast<std::uint32_t>(n), 4).data;
}

Reply t_readdir(ShareSession& s, Body& b) {
  FidEntry* entry = find(s, b.num<std::uint32_t>());
  if (b.ok && !entry) return err(kEbadf);
  const auto offset = b.num<std::uint64_t>();
  const auto count = b.num<std::uint32_t>();
  if (!b.done()) return err(kEinval);
  if (!entry->listing) return err(kEbadf);
  const auto& listing = *entry->listing;
  // An offset equal to the size is allowed and gives an empty reply, the sign that the listing is
  // finished.
  if (offset > listing.size()) return err(kEinval);
  const std::size_t budget = std::min<std::size_t>(s.msize - 11, count);
  Out data;
  for (std::size_t k = offset; k < listing.size(); ++k) {
    const auto& e = listing[k];
    // 24 bytes are the fixed part of an entry: qid 13, offset 8, type 1, name length 2. The name
    // "a.txt" thus takes 29. An entry that does not fit is left whole for the next request.
    if (data.data.size() + 24 + e.name.size() > budget) break;
    write_qid(data.data, e.volume_serial, e.file_id, e.is_directory);
    // k + 1 is the offset at which the guest resumes after this entry. Types 4 and 8 are the Linux
    // directory-entry values for a folder and a regular file.
    data.n(k + 1, 8).n(e.is_directory ? 4 : 8, 1).str(e.name);
  }
  return Out{}.n(static_cast<std::uint32_t>(data.data.size()), 4).raw(data.data).data;
}

Reply t_getattr(ShareSession& s, Body& b) {
  FidEntry* entry = find(s, b.num<std::uint32_t>());
  if (b.ok && !entry) return err(kEbadf);
  // The guest's mask of wanted attributes is read and ignored; the reply has one fixed set, and
  // its own mask says which fields count.
  b.num<std::uint64_t>();
  if (!b.done()) return err(kEinval);
  auto meta = confined_node_metadata(entry->node);
  if (!meta) return err(errno_for_error(meta.error()));
  const bool dir = entry->node->is_directory;
  const std::uint64_t size = dir ? 0 : meta->size;
  const auto [asec, ansec] = unix_time(meta->accessed_ns);
  const auto [msec, mnsec] = unix_time(meta->written_ns);
  Out o;
  o.n(0x77F, 8).raw(qid(*entry->node));
  // Permissions are the same for every folder and every file, whatever the host holds; setattr
  // accepts exactly these values.
  o.n(dir ? 040777 : 0100666, 4).n(kGuestId, 4).n(kGuestId, 4);
  o.n(1, 8).n(0, 8).n(size, 8).n(4096, 8);
  // 512-byte blocks, rounded up: 513 bytes give (513 + 511) / 512 = 2.
  o.n((size + 511) / 512, 8);
  o.n(asec, 8).n(ansec, 8).n(msec, 8).n(mnsec, 8);
  for (int k = 0; k < 6; ++k) o.n(0, 8);
  return o.data;
}

Reply t_setattr(ShareSession& s, Body& b) {
  FidEntry* entry = find(s, b.num<std::uint32_t>());
  if (b.ok && !entry) return err(kEbadf);
  const auto valid = b.num<std::uint32_t>();
  const auto mode = b.num<std::uint32_t>();
  const auto uid = b.num<std::uint32_t>();
  const auto gid = b.num<std::uint32_t>();
  const auto size = b.num<std::uint64_t>();
  const auto atime_sec = b.num<std::uint64_t>();
  const auto atime_nsec = b.num<std::uint64_t>();
  const auto mtime_sec = b.num<std::uint64_t>();
  const auto mtime_nsec = b.num<std::uint64_t>();
  if (!b.done()) return err(kEinval);
  if (valid > 0x1FF) return err(kEopnotsupp);
  const bool dir = entry->node->is_directory;
  // Modes and ids are not stored, so a change is accepted only when it asks for the value getattr
  // already reports. A chmod of a file to 0644 is refused.
  if ((valid & 0x1) && (mode & 07777) != (dir ? 0777u : 0666u)) return err(kEopnotsupp);
  if ((valid & 0x2) && uid != kGuestId) return err(kEopnotsupp);
  if ((valid & 0x4) && gid != kGuestId) return err(kEopnotsupp);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::optional<std::int64_t> atime, mtime;
  // 0x10 asks for a new access time and 0x80 says that the guest supplies it; without 0x80 the
  // host's clock is used. 0x20 and 0x100 do the same for the write time.
  if (valid & 0x10) {
    atime = now;
    if (valid & 0x80) {
      atime = given_time(atime_sec, atime_nsec);
      if (!atime) return err(kEinval);
    }
  }
  if (valid & 0x20) {
    mtime = now;
    if (valid & 0x100) {
      mtime = given_time(mtime_sec, mtime_nsec);
      if (!mtime) return err(kEinval);
    }
  }
  // The length comes before the times, since changing it can move the write time and would undo
  // one just set. All checks on modes, ids and given times lie above, so a refusal there leaves
  // the node untouched.
  if (valid & 0x8) {
    if (dir) return err(kEacces);
    auto io = open_confined_file_io(entry->node, false, true, false, false);
    if (!io) return err(errno_for_error(io.error()));
    if (auto r = io->set_length(size); !r) return err(errno_for_error(r.error()));
  }
  if (atime || mtime) {
    if (auto r = set_confined_node_times(entry->node, atime, mtime); !r)
      return err(errno_for_error(r.error()));
  }
  return std::string();
}

Reply t_statfs(ShareSession& s, Body& b) {
  FidEntry* entry = find(s, b.num<std::uint32_t>());
  if (b.ok && !entry) return err(kEbadf);
  if (!b.done()) return err(kEinval);
  // The figures are for the root's volume; the fid only has to exist.
  auto space = confined_volume_space(s.root);
  if (!space) return err(errno_for_error(space.error()));
  Out o;
  o.n(0x01021997, 4).n(4096, 4);
  o.n(space->total / 4096, 8).n(space->free / 4096, 8).n(space->available / 4096, 8);
  o.n(0, 8).n(0, 8).n(s.root->volume_serial, 8);
  o.n(255, 4);
  return o.data;
}

Reply t_fsync(ShareSession& s, Body& b) {
  const auto fid = b.num<std::uint32_t>();
  // The data-only flag is read but makes no difference: flush() is called either way.
  b.num<std::uint32_t>();
  if (!b.done()) return err(kEinval);
  FidEntry* entry = find(s, fid);
  if (!entry || !entry->io) return err(kEbadf);
  if (auto r = entry->io->flush(); !r) return err(errno_for_error(r.error()));
  return std::string();
}

Reply t_mkdir(ShareSession& s, Body& b) {
  FidEntry* entry = find(s, b.num<std::uint32_t>());
  if (b.ok && !entry) return err(kEbadf);
  const auto name = b.str();
  const auto mode = b.num<std::uint32_t>();
  b.num<std::uint32_t>();
  // 0x41FF is the folder type plus the nine permission bits. The mode is checked but not passed
  // on.
  if (!b.done() || (mode & ~0x41FFu) != 0) return err(kEinval);
  auto made = create_confined_directory(entry->node, name);
  if (!made) return err(errno_for_error(made.error()));
  return qid(**made);
}

Reply t_renameat(ShareSession& s, Body& b) {
  FidEntry* from = find(s, b.num<std::uint32_t>());
  if (b.ok && !from) return err(kEbadf);
  const auto from_name = b.str();
  // Nothing is added to or removed from the table between the two lookups, so the first pointer
  // still holds.
  FidEntry* to = find(s, b.num<std::uint32_t>());
  if (b.ok && !to) return err(kEbadf);
  const auto to_name = b.str();
  if (!b.done()) return err(kEinval);
  if (auto r = rename_confined_entry(from->node, from_name, to->node, to_name); !r)
    return err(errno_for_error(r.error()));
  return std::string();
}

Reply t_unlinkat(ShareSession& s, Body& b) {
  FidEntry* entry = find(s, b.num<std::uint32_t>());
  if (b.ok && !entry) return err(kEbadf);
  const auto name = b.str();
  const auto flags = b.num<std::uint32_t>();
  if (!b.done()) return err(kEinval);
  // The flag that asks for a folder's removal is refused like any other; this request deletes
  // files only.
  if (flags != 0) return err(kEopnotsupp);
  if (auto r = delete_confined_file(entry->node, name); !r) return err(errno_for_error(r.error()));
  return std::string();
}

Reply t_clunk(ShareSession& s, Body& b) {
  const auto fid = b.num<std::uint32_t>();
  if (!b.done()) return err(kEinval);
  // Erasing the entry destroys its open file and listing, which also frees that listing's share of
  // the budget.
  if (s.fids.erase(fid) == 0) return err(kEbadf);
  return std::string();
}

// The frame's header and its body in one gather send when the socket takes them at once, so
// a large read reply is not copied behind its header; whatever that send leaves (a full
// socket, an error) goes through write_all, which waits and reports as every other write.
IoStatus write_frame(pl::StreamSocket& socket, std::string_view head, std::string_view body) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t sent;
  do {
    // MSG_NOSIGNAL makes a vanished guest an error return instead of a SIGPIPE that could end the
    // process.
    sent = ::sendmsg(socket.handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  // With a 7-byte header and 5 bytes sent, the last 2 go first and then the whole body. With 107
  // sent, the body continues at byte 100.
  if (done < head.size()) {
    NUVRA_TRY(socket.write_all(head.substr(done)));
    done = head.size();
  }
  if (done - head.size() == body.size()) return pl::io_ok();
  return socket.write_all(body.substr(done - head.size()));
}

}  // namespace

// Appends 13 bytes: type, a version that is always 0, and 8 bytes that identify the file. Those
// are the start of a SHA-256 over volume serial and file id, 24 bytes in all, so the same file
// gets the same identity by whichever path it is reached.
void write_qid(std::string& buffer, std::uint64_t volume_serial,
               const std::array<std::uint8_t, 16>& file_id, bool is_directory) {
  std::string input;
  for (int k = 0; k < 8; ++k) input.push_back(static_cast<char>((volume_serial >> (8 * k)) & 0xFF));
  input.append(reinterpret_cast<const char*>(file_id.data()), file_id.size());
  const Sha256Digest digest = sha256_digest(std::string_view(input));
  buffer.push_back(static_cast<char>(is_directory ? 0x80 : 0x00));
  buffer.append(4, '\0');
  buffer.append(reinterpret_cast<const char*>(digest.data()), 8);
}

// Returns 0 on success and otherwise the error number for the reply. A fid in use is refused,
// never replaced, so an open file is not lost by reusing its number.
std::uint32_t insert_fid(ShareSession& s, std::uint32_t fid, NodeRef node) {
  if (s.fids.size() >= kShareMaxFids) return kEmfile;
  if (s.fids.contains(fid)) return kEinval;
  s.fids.emplace(fid, FidEntry{std::nullopt, std::nullopt, std::move(node)});
  return 0;
}

std::uint32_t errno_for_error(const IoError& error) {
  switch (error.kind()) {
    case IoErrorKind::kNotFound:
      return kEnoent;
    case IoErrorKind::kPermissionDenied:
      return kEacces;
    case IoErrorKind::kAlreadyExists:
      return kEexist;
    // Whatever has no closer match reaches the guest as a plain I/O error.
    default:
      return kEio;
  }
}

// Counted afresh from the table, so dropping a fid needs no separate bookkeeping.
std::size_t cached_entry_count(const ShareSession& session) {
  std::size_t n = 0;
  for (const auto& [fid, entry] : session.fids)
    if (entry.listing) n += entry.listing->size();
  return n;
}

std::expected<std::string, std::uint32_t> dispatch_9p_request(ShareSession& session,
                                                              std::uint8_t type,
                                                              std::string_view body) {
  Body b{body};
  if (type == kTversion) return t_version(session, b);
  // Until a version has been agreed there is no message size to build replies by, so other
  // requests are refused.
  if (!session.negotiated) return err(kEinval);
  switch (type) {
    case kTattach:
      return t_attach(session, b);
    case kTwalk:
      return t_walk(session, b);
    case kTlopen:
      return t_lopen(session, b);
    case kTlcreate:
      return t_lcreate(session, b);
    case kTread:
      return t_read(session, b);
    case kTwrite:
      return t_write(session, b);
    case kTreaddir:
      return t_readdir(session, b);
    case kTgetattr:
      return t_getattr(session, b);
    case kTsetattr:
      return t_setattr(session, b);
    case kTstatfs:
      return t_statfs(session, b);
    case kTfsync:
      return t_fsync(session, b);
    case kTmkdir:
      return t_mkdir(session, b);
    case kTrenameat:
      return t_renameat(session, b);
    case kTunlinkat:
      return t_unlinkat(session, b);
    case kTclunk:
      return t_clunk(session, b);
    case kTflush:
      // Requests are answered one at a time, so by the time a flush is read the request it names
      // has had its reply; its tag is read and ignored.
      b.num<std::uint16_t>();
      if (!b.done()) return err(kEinval);
      return std::string();
    default:
      return err(kEopnotsupp);
  }
}

IoResult<pl::HvListener> open_share_listener(const Uuid& vm_id) {
  return pl::HvListener::bind_listen({vm_id.text(), std::string(kWorkspaceShareService)}, 1);
}

IoStatus run_user_share_session(pl::HvListener listener, NodeRef root,
                                const std::atomic<bool>& stop,
                                std::chrono::milliseconds max_duration) {
  constexpr std::uint32_t kWsaWouldBlock = 10035;
  const auto accept_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  std::optional<pl::StreamSocket> guest;
  while (!guest) {
    // Being stopped before a guest arrives is a normal end, not an error.
    if (stop.load()) return pl::io_ok();
    NUVRA_TRY_LET(std::optional<pl::StreamSocket> accepted, listener.try_accept());
    if (accepted) {
      guest = std::move(*accepted);
      break;
    }
    // After 150 s without a guest the result is the error a non-blocking accept gives when nobody
    // is waiting.
    if (std::chrono::steady_clock::now() >= accept_deadline)
      return pl::io_fail(IoError::os(kWsaWouldBlock));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // The guest cannot come back: the listener is gone once it has connected.
  listener.close();
  return serve_share_connection(std::move(*guest), std::move(root), stop, max_duration);
}

IoStatus serve_share_connection(pl::StreamSocket socket, NodeRef root,
                                const std::atomic<bool>& stop,
                                std::chrono::milliseconds max_duration) {
  socket.set_receive_timeout(std::chrono::seconds(15));
  socket.set_send_timeout(std::chrono::seconds(5));
  // Room for a whole reply in the socket, so that one send hands over a full read.
  const int buffer = 4 * static_cast<int>(kShareDefaultMsize);
  (void)::setsockopt(socket.handle(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  const auto deadline = std::chrono::steady_clock::now() + max_duration + std::chrono::seconds(90);
  ShareSession session(std::move(root));
  std::uint64_t rounds = 0;
  for (;;) {
    // Rounds count poll timeouts as well as requests, so the limit covers an idle session too.
    if (rounds >= 1'000'000) return pl::io_fail_other("share request limit");
    if (std::chrono::steady_clock::now() > deadline)
      return pl::io_fail_other("share session timed out");
    if (stop.load()) return pl::io_ok();
    pollfd p{socket.handle(), POLLIN, 0};
    // The 200 ms limit is what lets an idle session look at stop and the deadline again.
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return pl::io_fail_errno(errno);
    }
    ++rounds;
    if (ready == 0) continue;

    char header[7];
    // One byte is read alone so that a close or timeout between frames is told from one inside a
    // frame. Between frames the session ends quietly or goes on; once a frame has begun, a failed
    // read ends it with an error.
    auto first = socket.read_some(header, 1);
    if (!first) {
      const auto& e = first.error();
      // A guest gone with a reply unread resets the connection; the stand-in's socket reports
      // that reset (ECONNRESET) as the broken pipe a receive cannot otherwise give.
      if (e.kind() == IoErrorKind::kConnectionAborted ||
          e.kind() == IoErrorKind::kConnectionReset || e.kind() == IoErrorKind::kBrokenPipe)
        return pl::io_ok();
      if (e.kind() == IoErrorKind::kTimedOut || e.kind() == IoErrorKind::kWouldBlock) {
        if (stop.load()) return pl::io_ok();
        continue;
      }
      return std::unexpected(e);
    }
    if (*first == 0) return pl::io_ok();
    NUVRA_TRY(socket.read_exact(header + 1, 6));
    const std::uint32_t size = ninep::read_le32(header);
    // The size counts its own 7-byte header, so less than 7 would make the subtraction below wrap.
    // The upper bound is tested before the body is allocated.
    if (size < 7 || size > session.msize) return pl::io_fail_other("invalid 9P frame");
    std::string body(size - 7, '\0');
    NUVRA_TRY(socket.read_exact(body.data(), body.size()));
    const auto type = static_cast<std::uint8_t>(header[4]);

    auto reply = dispatch_9p_request(session, type, body);
    std::uint8_t reply_type = static_cast<std::uint8_t>(type + 1);
    std::string reply_body;
    if (reply) {
      reply_body = std::move(*reply);
    } else {
      // Type 7 is the protocol's error reply, and its body is just the 4-byte error number.
      reply_type = 7;
      reply_body = Out{}.n(reply.error(), 4).data;
      // A missing name is an everyday answer and is not logged. Other failures are written once
      // per pair of type and error, up to a limit, so a guest that repeats a request cannot flood
      // the log.
      if (reply.error() != kEnoent && session.error_log.size() < kShareErrorLogLimit &&
          session.error_log.emplace(type, reply.error()).second) {
        const std::string line =
            fmt::format("9p request {} returned errno {}\n", type, reply.error());
        [[maybe_unused]] const auto written = ::write(2, line.data(), line.size());
      }
    }
    if (reply_body.size() + 7 > session.msize) return pl::io_fail_other("oversized reply");
    Out frame;
    frame.n(static_cast<std::uint32_t>(reply_body.size() + 7), 4)
        .n(reply_type, 1)
        .raw(std::string_view(header + 5, 2));
    NUVRA_TRY(write_frame(socket, frame.data, reply_body));
  }
}

}  // namespace nuvra::sandbox_vm
