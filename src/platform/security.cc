/*
 * Expresses Windows accounts and access lists in terms of POSIX users, groups and mode bits. An
 * SDDL text is parsed by security_descriptor_from_sddl; set_protected_dacl then has protection_of
 * reduce the result to an owner, a group and a mode, and applies them to an open entry. Account
 * SIDs made here carry the uid as their last number, which is how uid_of_account_sid gets back to
 * a POSIX account. Separately, ThreadImpersonation switches the calling thread's file-system
 * identity for as long as the object lives.
 */
#include "platform/security.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "platform/environment.h"
#include "utils/hash.h"

namespace nuvra::platform {

namespace {

// Bits of a Windows access mask: the generic rights sit in the top four bits, the file rights in
// the low ones. bits_of accepts either form.
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kGenericExecute = 0x20000000;
constexpr std::uint32_t kFileReadData = 0x1;
constexpr std::uint32_t kFileWriteData = 0x2;
constexpr std::uint32_t kFileExecute = 0x20;

// The three middle sub-authorities: the first words of the machine id's SHA-256.
std::string machine_domain() {
  std::string id;
  std::ifstream in("/etc/machine-id");
  std::getline(in, id);
  // Without a readable machine id a fixed text is hashed, so the SIDs stay the same from run to
  // run.
  const auto digest = sha256_digest(id.empty() ? std::string_view("nuvra") : id);
  std::uint32_t words[3];
  for (int i = 0; i < 3; ++i) {
    // Four digest bytes make one word, highest byte first: 01 02 03 04 gives 0x01020304, or
    // 16909060.
    words[i] = (std::uint32_t{digest[i * 4]} << 24) | (std::uint32_t{digest[i * 4 + 1]} << 16) |
               (std::uint32_t{digest[i * 4 + 2]} << 8) | std::uint32_t{digest[i * 4 + 3]};
  }
  return fmt::format("{}-{}-{}", words[0], words[1], words[2]);
}

// Reads the rights field either as a hex number or as a run of two-letter codes that are combined:
// "GRGW" gives 0x80000000 | 0x40000000 = 0xC0000000. An empty field is a mask of 0, and one
// unknown code rejects the whole field.
std::optional<std::uint32_t> parse_rights(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    // One to eight hex digits are allowed after the prefix, so the shifts below cannot push bits
    // out of 32.
    if (text.size() < 3 || text.size() > 10) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text.substr(2)) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
  }
  if (text.size() % 2 != 0) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view code = text.substr(i, 2);
    if (code == "GA") {
      v |= kGenericAll;
    } else if (code == "GR") {
      v |= kGenericRead;
    } else if (code == "GW") {
      v |= kGenericWrite;
    } else if (code == "GX") {
      v |= kGenericExecute;
    } else if (code == "FA") {
      // The file codes are whole masks. What matters later is that FA and FR contain
      // kFileReadData, FA and FW contain kFileWriteData, and FA and FX contain kFileExecute.
      v |= 0x1F01FF;
    } else if (code == "FR") {
      v |= 0x120089;
    } else if (code == "FW") {
      v |= 0x120116;
    } else if (code == "FX") {
      v |= 0x1200A0;
    } else if (code == "NW") {
      // The three N codes are the policy bits of an integrity label. For a label the parser keeps
      // only the SID, so they do not reach the file mode.
      v |= 0x1;
    } else if (code == "NR") {
      v |= 0x2;
    } else if (code == "NX") {
      v |= 0x4;
    } else {
      return std::nullopt;
    }
  }
  return v;
}

bool valid_sid_text(std::string_view sid) {
  // SDDL's short names for SYSTEM, the administrators, the medium integrity level, everyone and
  // the owner's rights.
  if (sid == "SY" || sid == "BA" || sid == "ME" || sid == "WD" || sid == "OW") return true;
  if (!sid.starts_with("S-1-")) return false;
  for (char c : sid.substr(4)) {
    if (!(c == '-' || (c >= '0' && c <= '9'))) return false;
  }
  return sid.size() > 4 && sid.back() != '-';
}

// One "(...)" entry: type;flags;rights;object;inherit object;sid.
std::optional<AccessEntry> parse_entry(std::string_view body, bool label) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last field is stored too. "A;;FA;;;SY" gives
  // the six fields A, empty, FA, empty, empty, SY.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == ';') {
      parts.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 6) return std::nullopt;
  AccessEntry entry;
  if (label) {
    if (parts[0] != "ML") return std::nullopt;
  } else if (parts[0] == "A") {
    entry.allow = true;
  } else if (parts[0] == "D") {
    entry.allow = false;
  } else {
    return std::nullopt;
  }
  entry.flags = std::string(parts[1]);
  auto rights = parse_rights(parts[2]);
  // The two object fields belong to entry types not handled here, so they must be empty.
  if (!rights || !parts[3].empty() || !parts[4].empty() || !valid_sid_text(parts[5]))
    return std::nullopt;
  entry.mask = *rights;
  entry.sid = std::string(parts[5]);
  return entry;
}

// Gives the read, write and execute bits of one mode digit. Execute is granted on folders only,
// where it means entering them: GA gives 7 for a folder and 6 for a file.
std::uint32_t bits_of(std::uint32_t mask, bool is_folder) {
  std::uint32_t bits = 0;
  if (mask & (kGenericAll | kGenericRead | kFileReadData)) bits |= 4;
  if (mask & (kGenericAll | kGenericWrite | kFileWriteData)) bits |= 2;
  if (is_folder && (mask & (kGenericAll | kGenericExecute | kFileExecute))) bits |= 1;
  return bits;
}

}  // namespace

std::string account_sid_of_uid(std::uint32_t uid) {
  // Computed once, on first use; a later change of the machine id is not seen by a running
  // process.
  static const std::string domain = machine_domain();
  return fmt::format("S-1-5-21-{}-{}", domain, uid);
}

std::string current_user_sid() { return account_sid_of_uid(::geteuid()); }

std::optional<std::uint32_t> uid_of_account_sid(std::string_view sid) {
  if (!sid.starts_with("S-1-5-21-")) return std::nullopt;
  const std::size_t dash = sid.rfind('-');
  std::string_view last = sid.substr(dash + 1);
  // Ten digits are enough for any 32-bit number and cannot overflow the 64-bit sum; the range
  // check after the loop refuses values such as 9999999999.
  if (last.empty() || last.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : last) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t primary_group_of_uid(std::uint32_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_gid;
  // With no account entry, or when the lookup fails, the group is assumed to have the same number
  // as the user.
  return uid;
}

IoResult<bool> current_token_elevated() {
  return env_text("NUVRA_STANDIN_ELEVATED").value_or("") == "1";
}

// Reads sections such as "D:P(A;;FA;;;SY)(A;;FR;;;S-1-5-21-1-2-3-1000)", where a letter and a
// colon are followed by flags and then by entries in brackets. Only D and S are accepted, so a
// text with an owner or group section is invalid. Empty text is valid and gives a descriptor
// without a DACL.
IoResult<SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl) {
  const auto invalid = [] { return io_fail(IoError::os(win32::kInvalidParameter)); };
  SecurityDescriptor sd;
  std::size_t i = 0;
  while (i < sddl.size()) {
    if (i + 1 >= sddl.size() || sddl[i + 1] != ':') return invalid();
    const char section = sddl[i];
    if (section != 'D' && section != 'S') return invalid();
    i += 2;
    std::size_t flags_end = sddl.find('(', i);
    // The flags are whatever stands before the first bracket, or the rest of the text when there
    // is none.
    std::string_view flags =
        sddl.substr(i, flags_end == std::string_view::npos ? sddl.size() - i : flags_end - i);
    if (section == 'D') {
      sd.has_dacl = true;
      sd.dacl_protected = flags.find('P') != std::string_view::npos;
    }
    i += flags.size();
    while (i < sddl.size() && sddl[i] == '(') {
      const std::size_t close = sddl.find(')', i);
      if (close == std::string_view::npos) return invalid();
      auto entry = parse_entry(sddl.substr(i + 1, close - i - 1), section == 'S');
      if (!entry) return invalid();
      if (section == 'D') {
        sd.dacl.push_back(std::move(*entry));
      } else {
        // Only the label's level is kept; with several labels the last one stays.
        sd.integrity_label = entry->sid;
      }
      i = close + 1;
    }
  }
  return sd;
}

// Reduces the allow entries to POSIX rights. For a file with FA for SY and FR for an account
// ending in 1000, the first adds 6 << 6 (0600), the second adds 4 << 3 (0040), and the group
// becomes the primary group of uid 1000. No entry adds bits for other users.
FileProtection protection_of(const SecurityDescriptor& sd, bool is_folder) {
  FileProtection p;
  p.owner_uid = ::geteuid();
  p.group_gid = ::getegid();
  for (const auto& entry : sd.dacl) {
    if (!entry.allow) continue;
    const std::uint32_t bits = bits_of(entry.mask, is_folder);
    if (entry.sid == "SY" || entry.sid == "BA") {
      p.mode |= bits << 6;
      continue;
    }
    // An account's rights are its group's, also when it is the service's own account: the
    // owner bits stand for SYSTEM and the administrators.
    auto uid = uid_of_account_sid(entry.sid);
    // Names such as WD or OW lead to no uid and so add nothing.
    if (!uid) continue;
    p.group_gid = primary_group_of_uid(*uid);
    p.mode |= bits << 3;
  }
  return p;
}

IoStatus set_protected_dacl(NativeHandle entry, const SecurityDescriptor& sd, bool is_folder) {
  // A descriptor without a D section says nothing about access, so it is refused before anything
  // on the entry changes.
  if (!sd.has_dacl) return io_fail_kind(IoErrorKind::kInvalidData);
  const FileProtection p = protection_of(sd, is_folder);
  // Ownership comes before the mode: the other way round, the old group would briefly hold the new
  // group's rights. If the chmod then fails, the new owner and group stay in place.
  if (::fchownat(entry, "", p.owner_uid, p.group_gid, AT_EMPTY_PATH) != 0)
    return io_fail_errno(errno);
  // The descriptor may be a path handle; the magic link reaches its inode.
  const std::string self = fmt::format("/proc/self/fd/{}", entry);
  if (::chmod(self.c_str(), p.mode) != 0) return io_fail_errno(errno);
  return io_ok();
}

std::uint32_t current_thread_fsuid() {
  // setfsuid returns the previous id whether or not it succeeds. -1 is not a valid id, so this
  // call changes nothing and only reads.
  return static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1)));
}

// Takes on the given ids for file access on the calling thread alone. The two calls report no
// error of their own, so both ids are read back and compared.
IoResult<ThreadImpersonation> ThreadImpersonation::begin(std::uint32_t uid, std::uint32_t gid) {
  ::setfsgid(gid);
  ::setfsuid(uid);
  const bool took = current_thread_fsuid() == uid &&
                    static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
  ThreadImpersonation scope;
  // Set before the result is judged, so that a switch that took only one of the two ids is also
  // undone.
  scope.active_ = true;
  if (!took) return io_fail(IoError::os(win32::kCannotImpersonate));  // scope restores
  return scope;
}

// Returns to the process's effective ids, not to those in force when begin was called, so leaving
// a nested scope also ends the outer one's identity. It must run on the thread that called begin,
// because these ids belong to the thread.
ThreadImpersonation::~ThreadImpersonation() {
  if (!active_) return;
  ::setfsuid(::geteuid());
  ::setfsgid(::getegid());
  // A thread may never go on with another account's identity.
  if (current_thread_fsuid() != ::geteuid() ||
      static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1))) != ::getegid())
    std::abort();
}

}  // namespace nuvra::platform
