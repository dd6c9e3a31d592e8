/*
 * Carries a complete Python program as text and builds the command line that runs it to extract an
 * archive in a guest. The program copies the archive to a private temporary file, checks the whole
 * entry list, writes the entries into a staging directory and then renames that directory to the
 * destination in one step. The C++ side only passes three strings through; checking them is left
 * to the program. Success is one JSON line on standard output with exit status 0, and failure is a
 * short code on standard error with status 1.
 */
#include "domain/command_runs/archive_task.h"

namespace nuvra::domain::command_runs {

// Entry paths, types, declared sizes and collisions are settled before write_entries creates
// anything, and written bytes are counted again against each declared size. Tar data is passed
// over twice, first to record offsets and then to copy, which works because both passes read the
// same snapshot. Staging must already exist, be empty and grant nothing to group or others; only
// after those checks does the task own it and remove it on failure. BUDGET and MAX_ENTRIES equal
// the listing's 512 MiB and 10,000 entries, so change them together. The Python text must not
// contain the sequence that closes this raw string.
const std::string_view kGuestArchiveTask = R"task(# Fixed Nuvra archive task. Production dispatch is guest VM only; no shell/eval.
# The workspace destination parent must exist. A unique sibling staging directory
# is atomically published without replacement. Catchable failures remove staging;
# SIGKILL/VM loss can leave .nuvra-archive-v1-* in the workspace for inspection.
# No automatic sweep is permitted: a later task does not own previous staging.
import errno, gzip, json, os, re, signal, stat, struct, sys, tempfile, unicodedata, zipfile

BUDGET = 512 * 1024 * 1024
PIECE = 64 * 1024
MAX_ENTRIES = 10000
META_ONE = 64 * 1024
META_ALL = 1024 * 1024
PAX_KEYS = {"path", "size", "mtime", "atime", "ctime", "uid", "gid", "uname", "gname",
            "charset", "comment"}
DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class Refusal(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


class Interrupted(BaseException):
    pass


def interrupted(signum, frame):
    raise Interrupted()


def components(text, code):
    raw = text.encode("utf-8", "surrogateescape")
    if not 1 <= len(raw) <= 4096 or any(c in text for c in "\\:\0"):
        raise Refusal(code)
    parts = text.split("/")
    if len(parts) > 64:
        raise Refusal(code)
    for part in parts:
        if part in ("", ".", "..") or len(part.encode("utf-8", "surrogateescape")) > 255:
            raise Refusal(code)
    return parts


def archive_kind(name):
    lower = name.lower()
    if lower.endswith(".zip"):
        return "zip"
    if lower.endswith(".tgz") or lower.endswith(".tar.gz"):
        return "tgz"
    if lower.endswith(".tar"):
        return "tar"
    raise Refusal("archive_format_not_supported")


def open_dirs(parts, code):
    fd = os.open(".", DIR_FLAGS)
    for part in parts:
        try:
            nxt = os.open(part, DIR_FLAGS, dir_fd=fd)
        except OSError:
            os.close(fd)
            raise Refusal(code)
        os.close(fd)
        fd = nxt
    return fd


def snapshot(parts):
    parent = open_dirs(parts[:-1], "archive_workspace_path_denied")
    try:
        try:
            # Non-blocking, so a FIFO in the archive's place is refused instead of waited on.
            src = os.open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                          dir_fd=parent)
        except OSError as e:
            if e.errno in (errno.ELOOP, errno.EISDIR, errno.ENXIO):
                raise Refusal("archive_source_type_denied")
            raise Refusal("archive_workspace_path_denied")
    finally:
        os.close(parent)
    try:
        before = os.fstat(src)
        if not stat.S_ISREG(before.st_mode):
            raise Refusal("archive_source_type_denied")
        if before.st_size > BUDGET:
            raise Refusal("archive_input_budget_exceeded")
        copy = tempfile.TemporaryFile()
        total = 0
        while True:
            piece = os.read(src, PIECE)
            if not piece:
                break
            total += len(piece)
            if total > BUDGET:
                raise Refusal("archive_source_changed")
            copy.write(piece)
        after = os.fstat(src)
        if (total != before.st_size or after.st_size != before.st_size or
                after.st_mtime_ns != before.st_mtime_ns or after.st_ctime_ns != before.st_ctime_ns):
            raise Refusal("archive_source_changed")
        copy.seek(0)
        return copy, total
    finally:
        os.close(src)


class Entries:
    def __init__(self):
        self.items = []
        self.keys = {}
        self.dirs = {}
        self.declared = 0

    def add(self, name, is_dir, size):
        if name.endswith("/"):
            name = name[:-1]
        parts = components(name, "archive_entry_path_denied")
        if len(self.items) >= MAX_ENTRIES:
            raise Refusal("archive_entry_budget_exceeded")
        if size < 0 or (is_dir and size != 0):
            raise Refusal("archive_invalid")
        self.declared += size
        if self.declared > BUDGET:
            raise Refusal("archive_size_budget_exceeded")
        fold = [unicodedata.normalize("NFC", p).casefold() for p in parts]
        key = "/".join(fold)
        if key in self.keys:
            raise Refusal("archive_entry_collision")
        for depth in range(1, len(parts)):
            implied = "/".join(fold[:depth])
            spelled = "/".join(parts[:depth])
            if self.keys.get(implied) is False or self.dirs.setdefault(implied, spelled) != spelled:
                raise Refusal("archive_entry_collision")
        if not is_dir and key in self.dirs:
            raise Refusal("archive_entry_collision")
        if is_dir and self.dirs.setdefault(key, "/".join(parts)) != "/".join(parts):
            raise Refusal("archive_entry_collision")
        self.keys[key] = is_dir
        self.items.append((parts, is_dir, size))


def read_zip_directory(snap, size):
    tail_len = min(size, 65557)
    snap.seek(size - tail_len)
    tail = snap.read(tail_len)
    at = tail.rfind(b"PK\x05\x06")
    if at < 0 or len(tail) - at < 22:
        raise Refusal("archive_invalid")
    disk, cd_disk, on_disk, total, cd_size, cd_offset, comment = struct.unpack(
        "<HHHHIIH", tail[at + 4:at + 22])
    eocd = size - tail_len + at
    if (disk != 0 or cd_disk != 0 or on_disk != total or at + 22 + comment != len(tail) or
            0xFFFF in (on_disk, total) or 0xFFFFFFFF in (cd_size, cd_offset) or
            cd_size > 32 * 1024 * 1024 or cd_offset + cd_size != eocd):
        raise Refusal("archive_invalid")
    if eocd >= 20:
        snap.seek(eocd - 20)
        if snap.read(4) == b"PK\x06\x07":
            raise Refusal("archive_invalid")
    snap.seek(cd_offset)
    directory = snap.read(cd_size)
    records = []
    pos = 0
    while pos < len(directory):
        if directory[pos:pos + 4] != b"PK\x01\x02" or pos + 46 > len(directory):
            raise Refusal("archive_invalid")
        (flags, method, csize, usize, name_len, extra_len, comment_len,
         external) = struct.unpack("<4xHH8xIIHHH4xI4x", directory[pos + 4:pos + 46])
        end = pos + 46 + name_len + extra_len + comment_len
        if end > len(directory) or 0xFFFFFFFF in (csize, usize):
            raise Refusal("archive_invalid")
        extra = directory[pos + 46 + name_len:pos + 46 + name_len + extra_len]
        x = 0
        while x + 4 <= len(extra):
            tag, length = struct.unpack("<HH", extra[x:x + 4])
            if tag == 0x0001:
                raise Refusal("archive_invalid")
            x += 4 + length
        records.append((directory[pos + 46:pos + 46 + name_len], flags, method, usize, external))
        pos = end
    if len(records) != total:
        raise Refusal("archive_invalid")
    return records


def register_zip(snap, size, entries):
    records = read_zip_directory(snap, size)
    snap.seek(0)
    try:
        archive = zipfile.ZipFile(snap)
        infos = archive.infolist()
    except (zipfile.BadZipFile, zipfile.LargeZipFile, ValueError, EOFError):
        raise Refusal("archive_invalid")
    if len(infos) != len(records):
        raise Refusal("archive_invalid")
    for info, (raw, flags, method, usize, external) in zip(infos, records):
        try:
            decoded = raw.decode("utf-8" if flags & 0x800 else "ascii")
        except UnicodeDecodeError:
            raise Refusal("archive_invalid")
        if decoded != info.filename or decoded != info.orig_filename:
            raise Refusal("archive_invalid")
        if flags & 0x1:
            raise Refusal("archive_encrypted_denied")
        kind = stat.S_IFMT(external >> 16)
        if kind not in (0, stat.S_IFREG, stat.S_IFDIR):
            raise Refusal("archive_entry_type_denied")
        if method not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
            raise Refusal("archive_compression_denied")
        entries.add(decoded, info.is_dir(), usize)
    def content(index):
        return archive.open(infos[index])
    return content


def octal(field):
    text = field.rstrip(b"\0 ").lstrip(b" ")
    if not text or not all(48 <= c <= 55 for c in text):
        raise Refusal("archive_invalid")
    return int(text, 8)


def pax_records(data, is_global):
    found = {}
    pos = 0
    while pos < len(data):
        space = data.find(b" ", pos)
        if space <= pos or not data[pos:space].isdigit():
            raise Refusal("archive_invalid")
        length = int(data[pos:space])
        record = data[pos:pos + length]
        if length <= space - pos + 1 or len(record) != length or not record.endswith(b"\n"):
            raise Refusal("archive_invalid")
        key, sep, value = record[space - pos + 1:-1].partition(b"=")
        try:
            key = key.decode("utf-8")
            value = value.decode("utf-8")
        except UnicodeDecodeError:
            raise Refusal("archive_invalid")
        if not sep or not key or key in found:
            raise Refusal("archive_invalid")
        if key not in PAX_KEYS or (is_global and key in ("path", "size")):
            raise Refusal("archive_entry_type_denied")
        if key == "size" and not (1 <= len(value) <= 12 and value.isascii() and value.isdigit()):
            raise Refusal("archive_invalid")
        found[key] = value
        pos += length
    return found


def register_tar(stream, entries):
    offsets = []
    meta_count = 0
    meta_bytes = 0
    pending = None
    position = 0

    def block():
        nonlocal position
        data = stream.read(512)
        if len(data) != 512:
            raise Refusal("archive_invalid")
        position += 512
        return data

    def body(size):
        data = stream.read(size)
        if len(data) != size:
            raise Refusal("archive_invalid")
        skip = (-size) % 512
        if skip and len(stream.read(skip)) != skip:
            raise Refusal("archive_invalid")
        return data

    while True:
        header = block()
        if header == b"\0" * 512:
            if block() != b"\0" * 512 or pending is not None:
                raise Refusal("archive_invalid")
            padding = stream.read(META_ALL + 1)
            if len(padding) > META_ALL or padding.strip(b"\0"):
                raise Refusal("archive_invalid")
            break
        checksum = octal(header[148:156])
        if checksum != sum(header[:148]) + 256 + sum(header[156:]):
            raise Refusal("archive_invalid")
        flag = header[156:157]
        size = octal(header[124:136])
        if flag in (b"x", b"g", b"L"):
            meta_count += 1
            meta_bytes += size
            if size > META_ONE or meta_bytes > META_ALL or meta_count > MAX_ENTRIES:
                raise Refusal("archive_metadata_budget_exceeded")
            data = body(size)
            position += size + (-size) % 512
            if flag == b"g":
                pax_records(data, True)
                continue
            if pending is not None:
                raise Refusal("archive_invalid")
            if flag == b"x":
                pending = pax_records(data, False)
            else:
                try:
                    pending = {"path": data.split(b"\0", 1)[0].decode("utf-8")}
                except UnicodeDecodeError:
                    raise Refusal("archive_invalid")
            continue
        if flag not in (b"0", b"\0", b"5"):
            raise Refusal("archive_entry_type_denied")
        try:
            name = header[0:100].split(b"\0", 1)[0].decode("utf-8")
            prefix = header[345:500].split(b"\0", 1)[0].decode("utf-8")
        except UnicodeDecodeError:
            raise Refusal("archive_invalid")
        if header[257:262] == b"ustar" and prefix:
            name = prefix + "/" + name
        if pending is not None:
            name = pending.get("path", name)
            if "size" in pending:
                size = int(pending["size"])
        pending = None
        is_dir = flag == b"5"
        entries.add(name, is_dir, size)
        offsets.append(position)
        if size:
            body(size)
            position += size + (-size) % 512
    return offsets


def tar_content(stream, offsets, sizes):
    # Entries are written in archive order, so the one stream only ever moves forward.
    def content(index):
        stream.seek(offsets[index])
        return Limited(stream, sizes[index])
    return content


class Limited:
    def __init__(self, stream, size):
        self.stream = stream
        self.left = size

    def read(self, n):
        data = self.stream.read(min(n, self.left))
        self.left -= len(data)
        return data

    def close(self):
        pass


def ensure_dirs(root, parts):
    fd = os.dup(root)
    for part in parts:
        try:
            os.mkdir(part, 0o700, dir_fd=fd)
        except FileExistsError:
            pass
        try:
            nxt = os.open(part, DIR_FLAGS, dir_fd=fd)
        finally:
            os.close(fd)
        fd = nxt
    return fd


def write_entries(staging, entries, content):
    written = 0
    for index, (parts, is_dir, size) in enumerate(entries.items):
        if is_dir:
            os.close(ensure_dirs(staging, parts))
            continue
        parent = ensure_dirs(staging, parts[:-1])
        try:
            out = os.open(parts[-1], os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW |
                          os.O_CLOEXEC, 0o600, dir_fd=parent)
        finally:
            os.close(parent)
        source = content(index)
        try:
            own = 0
            while True:
                piece = source.read(PIECE)
                if not piece:
                    break
                own += len(piece)
                written += len(piece)
                if own > size:
                    raise Refusal("archive_invalid")
                if written > BUDGET:
                    raise Refusal("archive_size_budget_exceeded")
                view = memoryview(piece)
                while view:
                    view = view[os.write(out, view):]
            if own != size:
                raise Refusal("archive_invalid")
        finally:
            source.close()
            os.close(out)
    return written


def remove_tree(parent, name):
    fd = os.open(name, DIR_FLAGS, dir_fd=parent)
    try:
        for entry in os.listdir(fd):
            info = os.stat(entry, dir_fd=fd, follow_symlinks=False)
            if stat.S_ISDIR(info.st_mode):
                remove_tree(fd, entry)
            else:
                os.unlink(entry, dir_fd=fd)
    finally:
        os.close(fd)
    os.rmdir(name, dir_fd=parent)


def publish(parent, staging, destination):
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    try:
        renameat2 = libc.renameat2
    except AttributeError:
        raise Refusal("archive_atomic_publish_unavailable")
    if renameat2(parent, staging.encode(), parent, destination.encode(), 1) != 0:
        if ctypes.get_errno() == errno.EEXIST:
            raise Refusal("archive_destination_exists")
        if ctypes.get_errno() in (errno.ENOSYS, errno.EINVAL):
            raise Refusal("archive_atomic_publish_unavailable")
        raise Refusal("archive_atomic_publish_failed")


def run(args):
    if len(args) != 3:
        raise Refusal("archive_arguments_invalid")
    archive_path, destination, staging_name = args
    source = components(archive_path, "archive_workspace_path_denied")
    target = components(destination, "archive_workspace_path_denied")
    kind = archive_kind(source[-1])
    if not re.fullmatch(r"\.nuvra-archive-v1-[0-9a-f]{32}", staging_name):
        raise Refusal("archive_staging_invalid")
    parent = open_dirs(target[:-1], "archive_workspace_path_denied")
    staging = None
    owned = False
    try:
        try:
            os.stat(target[-1], dir_fd=parent, follow_symlinks=False)
            raise Refusal("archive_destination_exists")
        except FileNotFoundError:
            pass
        snap, size = snapshot(source)
        try:
            staging = os.open(staging_name, DIR_FLAGS, dir_fd=parent)
        except OSError:
            raise Refusal("archive_staging_invalid")
        info = os.fstat(staging)
        if info.st_mode & 0o077 or os.listdir(staging):
            raise Refusal("archive_staging_invalid")
        owned = True
        entries = Entries()
        if kind == "zip":
            content = register_zip(snap, size, entries)
        else:
            def opener():
                snap.seek(0)
                return gzip.GzipFile(fileobj=snap, mode="rb") if kind == "tgz" else snap
            try:
                offsets = register_tar(opener(), entries)
            except (OSError, EOFError, gzip.BadGzipFile):
                raise Refusal("archive_invalid")
            content = tar_content(opener(), offsets, [e[2] for e in entries.items])
        try:
            written = write_entries(staging, entries, content)
        except (zipfile.BadZipFile, OSError, EOFError) as e:
            if isinstance(e, OSError) and e.errno == errno.ENOSPC:
                raise
            raise Refusal("archive_invalid")
        os.close(staging)
        staging = None
        publish(parent, staging_name, target[-1])
        owned = False
        print(json.dumps({"schemaVersion": 1, "kind": "archive.extract", "status": "completed",
                          "destination": "/".join(target), "entryCount": len(entries.items),
                          "uncompressedBytes": written}))
    except BaseException:
        if staging is not None:
            os.close(staging)
        if owned:
            try:
                remove_tree(parent, staging_name)
            except OSError:
                raise Refusal("archive_staging_cleanup_failed")
        raise
    finally:
        os.close(parent)


def main():
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)
    try:
        run(sys.argv[1:])
    except Refusal as refusal:
        sys.stderr.write(refusal.code + "\n")
        sys.exit(1)
    except Interrupted:
        sys.stderr.write("archive_interrupted\n")
        sys.exit(1)
    except BaseException:
        sys.stderr.write("archive_invalid\n")
        sys.exit(1)
    sys.exit(0)


main()
)task";

// The process must start in the workspace, because the program opens paths relative to ".". Both
// paths must be relative, with at most 64 components and no backslash, colon, "." or "..". staging
// is a bare name, not a path: ".nuvra-archive-v1-" plus 32 lower-case hex digits, looked up in the
// destination's parent. For destination "out/data" the caller must therefore have created that
// directory under "out". Nothing is checked here; a bad value shows up as an error code from the
// program.
std::vector<std::string> guest_archive_task_argv(std::string_view archive_path,
                                                 std::string_view destination,
                                                 std::string_view staging) {
  // Each element reaches the process as one argument, so paths with spaces or quotes need no
  // escaping. -I runs Python in isolated mode, which ignores PYTHON* variables and keeps the
  // current directory off the import path; otherwise a workspace file named json.py could replace
  // the standard module. With -c, sys.argv[0] is "-c" and the three values follow as sys.argv[1:],
  // the order in which run() unpacks them. The whole program travels as a single argument, so it
  // has to stay below the system's limit for one argument.
  return {"/usr/bin/env",
          "python",
          "-I",
          "-c",
          std::string(kGuestArchiveTask),
          std::string(archive_path),
          std::string(destination),
          std::string(staging)};
}

}  // namespace nuvra::domain::command_runs
