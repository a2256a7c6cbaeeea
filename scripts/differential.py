#!/usr/bin/env python3
"""A differential check of the helper's reading of packages against Python's
zipfile, a second careful reader.

Packages built here are mutated (bytes flipped, records moved, fields
overwritten, extra blocks added, flags set, names changed, the end records
rearranged) and each mutant is run through the built helper and read with
zipfile. Every run of the helper that ends with 0 must have staged exactly
the files zipfile reads, names and bytes, the names taken through the
helper's documented reading (README, "Entry names"): the Unicode Path field
when its CRC-32 names the stored bytes, UTF-8 when bit 11 says so or the bytes
are UTF-8, otherwise code page 437; '/' and '\\' both separate; "" and "."
elements name nothing; folders are compared as Windows compares names
(case ignored). Names the name policy skips are not staged; a name it
refuses, or an entry zipfile cannot read, must not end in 0. A mutant that
zipfile reads and the helper refuses is fine.

Two classes that the extraction itself must refuse are counted apart, and
fail as every other: exit 0 for entries that reach one file (the same name as
Windows compares names twice, or manifest.dat) and for folder entries that
hold data or do not read whole.

  scripts/differential.py [--helper PATH] [--seconds S | --count N] [--seed N]
                          [--jobs N] [--keep DIR]

Exits 1 when a mutant fails; each failing mutant is kept in --keep (default:
beside the helper, differential-failures/) with a line saying why.
"""

import argparse
import concurrent.futures
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib

FATAL_EXIT = 1603 % 256  # what a POSIX parent sees of 1603
CONTENT_VERSION = "5.2.0.42"
MANIFEST_DAT = b'{"SupportedClientVersions": ["10.7.3.0"]}\n'
MANIFEST_JSON = b'{"product_version": "10.7.3.12"}\n'

# The version needed to extract says which features a reader must know; it
# is no reading of the package's bytes, and the helper (as minizip) does not
# look at it. zipfile refuses versions above 6.3; here it reads them all.
zipfile.MAX_EXTRACT_VERSION = 0xFFFF

# ---- The name policy, as the README gives it -----------------------------------

DEVICES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}
DEVICES |= {prefix + digit for prefix in ("COM", "LPT") for digit in "0123456789\u00b9\u00b2\u00b3"}
RESERVED = set('<>:"|?*')


def decode_name(raw, utf8_flag):
    """(text with '\\' separators, decodes) as the helper decodes a name."""
    encoding = "cp437"
    if utf8_flag:
        encoding = "utf-8"
    else:
        try:
            raw.decode("utf-8")
            encoding = "utf-8"
        except UnicodeDecodeError:
            pass
    try:
        text, decodes = raw.decode(encoding), True
    except UnicodeDecodeError:
        text, decodes = raw.decode("cp437"), False
    return text.replace("/", "\\"), decodes


def judge(raw, utf8_flag):
    """'extract', 'skip' or 'refuse', row by row as the policy's table."""
    text, decodes = decode_name(raw, utf8_flag)
    elements = text.split("\\")
    if not decodes:
        return "refuse"
    if (not text or "\0" in text or text[0] == "\\"
            or (len(text) >= 2 and text[1] == ":" and text[0].isascii() and text[0].isalpha())
            or ".." in elements):
        return "skip"
    if RESERVED & set(text) or any("\x01" <= c <= "\x1f" for c in text):
        return "refuse"
    for element in elements:
        if element in ("", "."):
            continue
        if element[-1] in ". ":
            return "refuse"
        if element.split(".", 1)[0].rstrip(" ").upper() in DEVICES:
            return "refuse"
    return "extract"


def fold(text):
    """As Windows compares names: each UTF-16 unit upper-cased on its own."""
    out = []
    for c in text:
        upper = c.upper()
        out.append(upper if len(upper) == 1 and ord(c) < 0x10000 and ord(upper) < 0x10000 else c)
    return "".join(out)


def unicode_path(extra, stored):
    """The Unicode Path field's name for `stored`, or None; 'bad' when the
    field cannot be honoured (the helper then refuses the archive)."""
    found = []
    at = 0
    while len(extra) - at >= 4:
        block_id, length = struct.unpack_from("<HH", extra, at)
        data = extra[at + 4:at + 4 + length]
        if block_id == 0x7075:
            found.append(data)
        at += 4 + length
    if len(found) > 1:
        return "bad"
    if not found:
        return None
    data = found[0]
    if len(data) < 5:
        return "bad"
    if data[0] != 1 or struct.unpack_from("<I", data, 1)[0] != zlib.crc32(stored):
        return None
    try:
        name = data[5:].decode("utf-8")
    except UnicodeDecodeError:
        return "bad"
    return name.encode("utf-8") if name else "bad"


# ---- What zipfile reads ----------------------------------------------------------


class Expected:
    """zipfile's reading of a package, through the helper's name rules."""

    def __init__(self):
        self.readable = True    # zipfile reads every entry the helper would stage
        self.why = ""
        self.refused = False    # the name policy refuses a name, or a field cannot be honoured
        self.files = {}         # folded path -> (path, bytes)
        self.collision = None    # a path two entries reach (or manifest.dat)
        self.folder_data = None  # a folder entry that holds data or does not read whole


def without_foreign_locator(package):
    """The package as zipfile should read it: zipfile refuses one whose 20
    bytes before the end record have a Zip64 locator's signature but name
    another disk; the helper (as minizip and Go's reader, and the corpus's
    issue-12449 archive requires) takes such bytes for the end of the
    directory. The signature is masked for zipfile, which then reads the
    rest as the helper does."""
    end = package.rfind(b"PK\x05\x06")
    at = end - 20
    if at >= 0 and package[at:at + 4] == b"PK\x06\x07":
        disk, _, disks = struct.unpack_from("<IQI", package, at + 4)
        if disk != 0 or disks != 1:
            return package[:at] + b"pk\x06\x07" + package[at + 4:]
    return package


def expected_reading(package):
    expected = Expected()
    try:
        archive = zipfile.ZipFile(io.BytesIO(without_foreign_locator(package)))
        infos = archive.infolist()
    except Exception as error:  # zipfile's refusals are of many types
        expected.readable = False
        expected.why = "zipfile refuses the archive: %s: %s" % (type(error).__name__, error)
        return expected
    for info in infos:
        utf8 = bool(info.flag_bits & 0x800)
        raw = info.orig_filename.encode("utf-8" if utf8 else "cp437")
        named = unicode_path(info.extra, raw)
        if named == "bad":
            expected.refused = True
            continue
        if named is not None:
            raw, utf8 = named, True
        is_folder = raw[-1:] in (b"/", b"\\")
        verdict = judge(raw[:-1] if is_folder else raw, utf8)
        if verdict == "refuse":
            expected.refused = True
        if verdict != "extract":
            continue
        try:
            data = archive.read(info)
        except Exception as error:
            if is_folder:
                expected.folder_data = raw
                continue
            expected.readable = False
            expected.why = "zipfile cannot read %r: %s: %s" % (raw, type(error).__name__, error)
            continue
        if is_folder:
            expected.folder_data = expected.folder_data or (raw if data else None)
            continue
        text, _ = decode_name(raw, utf8)
        path = "/".join(e for e in text.split("\\") if e not in ("", "."))
        key = fold(path)
        if key in expected.files or key == fold("manifest.dat"):
            expected.collision = path
        expected.files[key] = (path, data)
    return expected


# ---- Packages and their mutations -------------------------------------------------


def put_entry(zf, name, data, method, flag_bits=0, extra=b""):
    info = zipfile.ZipInfo(name, date_time=(2025, 1, 1, 12, 0, 0))
    info.compress_type = method
    info.flag_bits |= flag_bits
    info.extra = extra
    zf.writestr(info, data)


def base_packages():
    """A handful of sound packages of the shapes the helper meets."""
    packages = []
    rules = b'{"rules": [' + b", ".join(b'"r%d"' % i for i in range(40)) + b"]}\n"

    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zf:
        put_entry(zf, "rules/", b"", zipfile.ZIP_STORED)
        put_entry(zf, "rules/win/", b"", zipfile.ZIP_STORED)
        put_entry(zf, "rules/win/a.json", rules, zipfile.ZIP_DEFLATED)
        put_entry(zf, "rules/b.json", b'{"b": 2}', zipfile.ZIP_STORED)
        put_entry(zf, "top.txt", b"top\n" * 20, zipfile.ZIP_DEFLATED)
    packages.append(out.getvalue())

    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zf:
        put_entry(zf, "caf\u00e9/r\u00e8gle.json", rules, zipfile.ZIP_DEFLATED)  # flagged UTF-8
        put_entry(zf, "plain.txt", b"plain", zipfile.ZIP_STORED)
        stored = "F\u00f6rst.txt".encode("cp437")
        put_entry(zf, stored.decode("cp437"), b"cp437 name", zipfile.ZIP_STORED)
        unicode_field = struct.pack("<HHBI", 0x7075, 5 + len("\u00f6\u00e4.json".encode()),
                                    1, zlib.crc32(b"oa.json")) + "\u00f6\u00e4.json".encode()
        put_entry(zf, "oa.json", b"named by its Unicode Path field", zipfile.ZIP_STORED,
                  extra=unicode_field)
    packages.append(out.getvalue())

    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zf:
        with zf.open(zipfile.ZipInfo("big/zip64.bin", (2025, 1, 1, 0, 0, 0)), "w",
                     force_zip64=True) as entry:
            entry.write(bytes(range(256)) * 8)
        put_entry(zf, "big/after.txt", b"after", zipfile.ZIP_DEFLATED)
    packages.append(out.getvalue())

    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zf:
        put_entry(zf, "one.json", b"{}", zipfile.ZIP_STORED)
        zf.comment = b"an archive comment"
    packages.append(b"#!stub before the archive\n" + out.getvalue())
    return packages


class Package:
    """A package taken apart into its records, to change and put together."""

    def __init__(self, data):
        end = data.rfind(b"PK\x05\x06")
        count, size, offset = struct.unpack_from("<HII", data, end + 10)
        self.comment = data[end + 20:]  # its length, the comment and what follows
        directory_end = end
        self.zip64 = end >= 76 and data[end - 20:end - 16] == b"PK\x06\x07"
        if self.zip64:
            directory_end = end - 76
            count, _, size, offset = struct.unpack_from("<QQQQ", data, directory_end + 24)
        shift = directory_end - size - offset
        self.prefix = data[:shift]
        self.records = []
        at = directory_end - size
        for _ in range(count):
            fields = list(struct.unpack_from("<4s6H3I5H2I", data, at))
            name_size, extra_size, comment_size = fields[10:13]
            body = data[at + 46:at + 46 + name_size + extra_size + comment_size]
            record = {"fields": fields, "name": body[:name_size],
                      "extra": body[name_size:name_size + extra_size],
                      "comment": body[name_size + extra_size:]}
            local_at = fields[16] + shift
            if fields[16] == 0xFFFFFFFF:
                local_at = self._zip64_offset(record["extra"], fields) + shift
            local = list(struct.unpack_from("<4s5H3I2H", data, local_at))
            record["local"] = local
            record["local_name"] = data[local_at + 30:local_at + 30 + local[9]]
            data_at = local_at + 30 + local[9] + local[10]
            record["local_extra"] = data[local_at + 30 + local[9]:data_at]
            compressed = fields[8] if fields[8] != 0xFFFFFFFF else self._zip64_size(record)
            record["data"] = data[data_at:data_at + compressed]
            self.records.append(record)
            at += 46 + len(body)

    @staticmethod
    def _zip64_values(extra):
        at = 0
        while len(extra) - at >= 4:
            block_id, length = struct.unpack_from("<HH", extra, at)
            if block_id == 1:
                return [v[0] for v in struct.iter_unpack("<Q", extra[at + 4:at + 4 + length - length % 8])]
            at += 4 + length
        return []

    def _zip64_offset(self, extra, fields):
        values = self._zip64_values(extra)
        skip = (fields[9] == 0xFFFFFFFF) + (fields[8] == 0xFFFFFFFF)
        return values[skip]

    def _zip64_size(self, record):
        values = self._zip64_values(record["extra"])
        return values[1 if record["fields"][9] == 0xFFFFFFFF else 0]

    def build(self, fix_offsets=True):
        out = bytearray(self.prefix)
        offsets = []
        for record in self.records:
            offsets.append(len(out) - len(self.prefix))
            local = list(record["local"])
            local[9], local[10] = len(record["local_name"]), len(record["local_extra"])
            out += struct.pack("<4s5H3I2H", *local) + record["local_name"] + record["local_extra"]
            out += record["data"]
        directory = len(out) - len(self.prefix)
        for record, offset in zip(self.records, offsets):
            fields = list(record["fields"])
            fields[10:13] = [len(record["name"]), len(record["extra"]), len(record["comment"])]
            if fix_offsets and fields[16] != 0xFFFFFFFF:
                fields[16] = offset
            out += struct.pack("<4s6H3I5H2I", *fields) + record["name"] + record["extra"]
            out += record["comment"]
        size = len(out) - len(self.prefix) - directory
        count = len(self.records)
        if self.zip64:
            at = len(out) - len(self.prefix)
            out += struct.pack("<4sQ2H2I4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, count, count,
                               size, directory)
            out += struct.pack("<4sIQI", b"PK\x06\x07", 0, at, 1)
            out += struct.pack("<4s4H2I", b"PK\x05\x06", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                               0xFFFFFFFF)
        else:
            out += struct.pack("<4s4H2I", b"PK\x05\x06", 0, 0, count, count, size, directory)
        out += self.comment
        return bytes(out)


def random_bytes(rng, count):
    return bytes(rng.randrange(256) for _ in range(count))


NAMES = [b"../evil.json", b"..\\evil.json", b"/abs.json", b"C:x.json", b"a:b", b"ab:c",
         b"CON", b"com0.txt", b"LPT\xfd", "COM\u00b9".encode(), b"CONIN$", b"x.", b"x ",
         b"a?b", b"tab\tname", b"", b"\x00evil", b"RULES/B.JSON", b"manifest.dat",
         b"MANIFEST.DAT", b"rules\\b.json", b"rules//b.json", b"./top.txt", b"F\x94rst.txt",
         "F\u00f6rst.txt".encode(), b"\xff\xfe", b"dir/", b"top.txt/", b"rules/win/a.json"]


def mutate_name(rng, name):
    choice = rng.randrange(6)
    if choice == 0:
        return rng.choice(NAMES)
    if choice == 1:
        return name.swapcase() if name.isascii() else name.upper()
    if choice == 2 and name:
        at = rng.randrange(len(name))
        return name[:at] + bytes([rng.choice(b"/\\.:\x00 \x82\xfd")]) + name[at + 1:]
    if choice == 3:
        return name.replace(b"/", b"\\")
    if choice == 4 and name:
        return name[:rng.randrange(len(name))]
    return b"../" * rng.randrange(1, 3) + name


def extra_block(rng, record):
    kind = rng.randrange(5)
    if kind == 0:  # a Zip64 block of some length
        return struct.pack("<HH", 1, 8 * rng.randrange(4)) + random_bytes(rng, 8 * rng.randrange(4))
    if kind == 1:  # a Unicode Path block naming the stored bytes
        name = rng.choice(NAMES + ["n\u00e9w.json".encode()])
        return struct.pack("<HHBI", 0x7075, 5 + len(name), rng.choice([1, 1, 2]),
                           zlib.crc32(record["name"]) ^ rng.choice([0, 0, 1])) + name
    if kind == 2:  # a block that runs past the area
        return struct.pack("<HH", rng.randrange(65536), rng.randrange(4, 64))
    if kind == 3:  # a remainder too short for a block
        return random_bytes(rng, rng.randrange(1, 4))
    return struct.pack("<HH", 0x5455, 5) + random_bytes(rng, 5)


def mutate_record(rng, package):
    if not package.records:
        return
    record = rng.choice(package.records)
    change = rng.randrange(10)
    if change == 0:
        record["name"] = mutate_name(rng, record["name"])
        record["local_name"] = record["name"]
    elif change == 1:
        record["name"] = mutate_name(rng, record["name"])  # the record only
    elif change == 2:
        record["local_name"] = mutate_name(rng, record["local_name"])  # the local header only
    elif change == 3:
        bit = 1 << rng.choice([0, 1, 2, 3, 5, 6, 11, 12, 13, 15])
        where = rng.randrange(3)
        if where != 1:
            record["fields"][3] ^= bit
        if where != 0:
            record["local"][2] ^= bit
    elif change == 4:
        block = extra_block(rng, record)
        if rng.randrange(2):
            record["extra"] += block
        else:
            record["local_extra"] += block
    elif change == 5:
        method = rng.choice([0, 8, 12, 99])
        if rng.randrange(2):
            record["fields"][4] = method
        else:
            record["local"][3] = method
    elif change == 6:  # sizes: compressed, uncompressed, in one header or both
        index = rng.choice([8, 9])
        value = rng.choice([0, 1, record["fields"][index] + 1, record["fields"][index] - 1,
                            0xFFFFFFFF])
        if rng.randrange(3):
            record["fields"][index] = value & 0xFFFFFFFF
        if rng.randrange(3):
            record["local"][index - 1] = value & 0xFFFFFFFF
    elif change == 7:  # records moved: swapped, repeated, dropped
        i, j = rng.randrange(len(package.records)), rng.randrange(len(package.records))
        action = rng.randrange(3)
        if action == 0:
            package.records[i], package.records[j] = package.records[j], package.records[i]
        elif action == 1:
            package.records.insert(j, {k: (list(v) if isinstance(v, list) else v)
                                       for k, v in package.records[i].items()})
        else:
            del package.records[i]
    elif change == 8:
        record["data"] += random_bytes(rng, rng.randrange(1, 8))
        if rng.randrange(2):
            record["fields"][8] = len(record["data"])
            record["local"][7] = len(record["data"])
    else:
        record["comment"] = rng.choice([b"PK\x06\x07" + random_bytes(rng, 16), b"PK\x05\x06",
                                        struct.pack("<QQ", 5, 5), random_bytes(rng, 8)])


def mutate_end(rng, package):
    change = rng.randrange(4)
    if change == 0:
        package.zip64 = not package.zip64
    elif change == 1:  # a locator, an end record or junk in the comment
        package.comment = rng.choice([
            b"\x00\x00", struct.pack("<H", 24) + b"PK\x06\x07" + struct.pack("<IQI", 0, 0, 1) + b"xx",
            struct.pack("<H", 22) + b"PK\x05\x06" + bytes(18), struct.pack("<H", 40)])
    elif change == 2:
        package.comment = struct.pack("<H", 5) + b"12345" + random_bytes(rng, rng.randrange(0, 6))
    else:
        package.prefix += random_bytes(rng, rng.randrange(1, 40))


def mutate_bytes(rng, data):
    data = bytearray(data)
    change = rng.randrange(5)
    if change == 0:  # bytes flipped, mostly in the headers
        for _ in range(rng.randrange(1, 4)):
            signatures = [i for i in range(len(data) - 3) if data[i:i + 2] == b"PK"]
            at = rng.choice(signatures) + rng.randrange(46) if signatures and rng.randrange(4) \
                else rng.randrange(len(data))
            if at < len(data):
                data[at] ^= 1 << rng.randrange(8)
    elif change == 1:
        del data[rng.randrange(len(data)):]
    elif change == 2:  # a field overwritten
        at = rng.randrange(len(data) - 4)
        width = rng.choice([2, 4])
        data[at:at + width] = rng.choice([b"\xff" * width, b"\x00" * width,
                                          random_bytes(rng, width)])
    elif change == 3:  # bytes inserted or removed
        at = rng.randrange(len(data))
        if rng.randrange(2):
            data[at:at] = random_bytes(rng, rng.randrange(1, 8))
        else:
            del data[at:at + rng.randrange(1, 8)]
    else:  # a whole record repeated at another place
        signatures = [i for i in range(len(data) - 3) if data[i:i + 4] in (b"PK\x01\x02", b"PK\x03\x04")]
        if signatures:
            at = rng.choice(signatures)
            chunk = data[at:at + rng.randrange(30, 80)]
            where = rng.randrange(len(data))
            data[where:where] = chunk
    return bytes(data)


def make_mutant(rng, bases):
    package = Package(rng.choice(bases))
    for _ in range(rng.randrange(1, 4)):
        if rng.randrange(4):
            mutate_record(rng, package)
        else:
            mutate_end(rng, package)
    data = package.build(fix_offsets=rng.randrange(8) != 0)
    if rng.randrange(3) == 0:
        data = mutate_bytes(rng, data)
    return data


# ---- Running the helper ------------------------------------------------------------


def staged_files(staging):
    files = {}
    for base, _, names in os.walk(staging):
        for name in names:
            path = os.path.join(base, name)
            relative = os.path.relpath(path, staging).replace(os.sep, "/")
            with open(path, "rb") as f:
                files[fold(relative)] = (relative, f.read())
    return files


def run_helper(helper, package, sandbox):
    shutil.rmtree(sandbox, ignore_errors=True)
    for folder in ("temp/OmbrelLogs", "work", "edr/data"):
        os.makedirs(os.path.join(sandbox, folder))
    with open(os.path.join(sandbox, "work", "manifest.dat"), "wb") as f:
        f.write(MANIFEST_DAT)
    with open(os.path.join(sandbox, "edr", "data", "manifest.json"), "wb") as f:
        f.write(MANIFEST_JSON)
    zip_path = os.path.join(sandbox, "work", "package.zip")
    with open(zip_path, "wb") as f:
        f.write(package)
    env = dict(os.environ, TMPDIR=os.path.join(sandbox, "temp"), OMBREL_EXTRACT_THREADS="1")
    try:
        code = subprocess.run([helper, CONTENT_VERSION, zip_path,
                               os.path.join(sandbox, "edr") + "\\data"],
                              cwd=os.path.join(sandbox, "work"), env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=60).returncode
    except subprocess.TimeoutExpired:
        return "timeout", {}
    staged = staged_files(os.path.join(sandbox, "edr", "update", "42"))
    return code, staged


def judge_mutant(helper, package, sandbox):
    """(category, detail) of one mutant."""
    code, staged = run_helper(helper, package, sandbox)
    if code not in (0, FATAL_EXIT):
        return "failure", "the helper ended with %s" % code
    if code != 0:
        return "refused", ""
    expected = expected_reading(package)
    if expected.collision is not None:
        return "collision", "two entries reach %r" % expected.collision
    if expected.folder_data is not None:
        return "folder-data", "folder entry %r" % expected.folder_data
    if not expected.readable:
        return "failure", "exit 0, but " + expected.why
    if expected.refused:
        return "failure", "exit 0 for a package the name policy or the reader refuses"
    manifest = staged.pop(fold("manifest.dat"), (None, None))[1]
    if manifest != MANIFEST_DAT:
        return "failure", "exit 0, and manifest.dat is not the run's copy"
    want = {key: data for key, (_, data) in expected.files.items()}
    got = {key: data for key, (_, data) in staged.items()}
    if want != got:
        missing = sorted(expected.files[k][0] for k in want.keys() - got.keys())
        extra = sorted(staged[k][0] for k in got.keys() - want.keys())
        other = sorted(expected.files[k][0] for k in want.keys() & got.keys() if want[k] != got[k])
        return "failure", "exit 0, staged differs: missing %r, not in the package %r, other bytes %r" % (
            missing, extra, other)
    return "agreed", ""


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--helper", default=os.path.join(root, "build", "OmbrelVoskUpdateRules"))
    parser.add_argument("--seconds", type=float, default=20.0, help="time budget (default 20)")
    parser.add_argument("--count", type=int, help="mutants to run, instead of a time budget")
    parser.add_argument("--seed", type=int, default=1, help="the first mutant's seed (default 1)")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--keep", help="folder for failing mutants")
    args = parser.parse_args()
    helper = os.path.abspath(args.helper)
    keep = os.path.abspath(args.keep or os.path.join(os.path.dirname(helper),
                                                     "differential-failures"))
    work = tempfile.mkdtemp(prefix="differential-", dir=os.path.dirname(helper))
    bases = base_packages()
    counts = {}
    failures = []
    lock = threading.Lock()
    deadline = time.monotonic() + args.seconds

    def one(seed):
        package = make_mutant(random.Random(seed), bases)
        sandbox = os.path.join(work, str(seed))
        category, detail = judge_mutant(helper, package, sandbox)
        shutil.rmtree(sandbox, ignore_errors=True)
        with lock:
            counts[category] = counts.get(category, 0) + 1
            if category in ("failure", "collision", "folder-data"):
                failures.append((seed, category, detail))
                os.makedirs(keep, exist_ok=True)
                with open(os.path.join(keep, "mutant-%d.zip" % seed), "wb") as f:
                    f.write(package)
                with open(os.path.join(keep, "mutant-%d.txt" % seed), "w") as f:
                    f.write(category + ": " + detail + "\n")

    seed = args.seed
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        pending = set()
        while True:
            if args.count is not None and seed >= args.seed + args.count:
                break
            if args.count is None and time.monotonic() >= deadline:
                break
            while len(pending) >= args.jobs * 2:
                done, pending = concurrent.futures.wait(
                    pending, return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    future.result()
            pending.add(pool.submit(one, seed))
            seed += 1
        for future in concurrent.futures.as_completed(pending):
            future.result()
    shutil.rmtree(work, ignore_errors=True)

    total = sum(counts.values())
    print("mutants: %d (seeds %d to %d)" % (total, args.seed, seed - 1))
    print("helper refused: %d; exit 0 and staged what zipfile reads: %d"
          % (counts.get("refused", 0), counts.get("agreed", 0)))
    print("exit 0 where the extraction must refuse: two entries reaching one file %d, "
          "folder entries with data or not whole %d"
          % (counts.get("collision", 0), counts.get("folder-data", 0)))
    for seed, category, detail in failures[:20]:
        print("FAIL seed %d (%s): %s" % (seed, category, detail))
    if failures:
        print("%d failing mutants kept in %s" % (len(failures), keep))
    print("%d passed, %d failed" % (total - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
