#!/usr/bin/env python3
"""Runs the built helper on every archive of an acceptance corpus and compares
what it staged with the corpus's expected.json.

Each archive gets a sandbox of its own: a temp folder holding OmbrelLogs/, a
working folder holding manifest.dat, and a data path {sandbox}/edr\\data, so
that the data root is {sandbox}/edr and the staging folder
{sandbox}/edr/update/42. An archive passes when:

- "opens": false  -- the run ends with the fatal exit code and the staging
  folder holds manifest.dat alone;
- "opens": true   -- the run ends with 0, every good file is staged with its
  size and SHA-256, every folder entry exists; or the run ends with the
  fatal exit code while the archive has a bad entry, and every good file that
  it did stage is right. A bad entry is never staged as good by a run that
  ends with 0. In every case no unsafe name is written anywhere and nothing
  appears outside the staging folder.

Names are staged as the helper decodes them: UTF-8 when the bytes are UTF-8,
otherwise code page 437; folders that differ only in ASCII case, "."
elements or doubled separators are one folder, as on Windows.
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys

FATAL_EXIT = 1603 % 256  # what a POSIX parent sees of 1603

# Archives that the corpus expects staged and that the helper refuses, each
# for a reason of its own: staging them would read one package two ways.
# Each must end with the fatal exit code, this reason in its log and no file
# staged but manifest.dat (its folders may be made: they come first).
REFUSED_BY_DESIGN = {
    # Windows names two of its entries as one file: one would replace the other.
    "libarchive/test_read_format_zip_filename_utf8_ru.zip": "the package holds this file twice",
    # The directory names a\txt, the local header a.txt: a reader that
    # follows local headers writes another file.
    "yauzl/success/sloppy-filenames.zip": "its local header names another file",
    "yauzl/failure/invalid characters in fileName a txt.zip": "its local header names another file",
}
CONTENT_VERSION = "5.2.0.42"
BUILD = "42"
MANIFEST_DAT = b'{"SupportedClientVersions": ["10.7.3.0"]}\n'
MANIFEST_JSON = b'{"product_version": "10.7.3.12"}\n'


def name_bytes(name):
    """The entry's raw bytes from expected.json's notation."""
    if name.startswith("hex:"):
        return bytes.fromhex(name[4:])
    return name.encode("utf-8")


def staged_text(raw):
    """The entry name as the helper decodes it."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("cp437")


def elements(text):
    """The path elements that name a place on disk."""
    return [e for e in text.replace("\\", "/").split("/") if e not in ("", ".")]


def find(staging, text):
    """The path on disk of the staged name `text`, matching each element
    exactly or else ignoring ASCII case; None when there is none."""
    path = staging
    for element in elements(text):
        exact = os.path.join(path, element)
        if os.path.lexists(exact):
            path = exact
            continue
        try:
            names = os.listdir(path)
        except OSError:
            return None
        folded = [n for n in names if n.encode().lower() == element.encode().lower()]
        if not folded:
            return None
        path = os.path.join(path, sorted(folded)[0])
    return path


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def tree(root):
    """Every file and folder below `root`, relative, folders ending in '/'."""
    out = set()
    for base, folders, files in os.walk(root):
        rel = os.path.relpath(base, root)
        for name in folders:
            out.add(os.path.normpath(os.path.join(rel, name)) + "/")
        for name in files:
            out.add(os.path.normpath(os.path.join(rel, name)))
    return out


def make_sandbox(sandbox):
    shutil.rmtree(sandbox, ignore_errors=True)
    os.makedirs(os.path.join(sandbox, "temp", "OmbrelLogs"))
    os.makedirs(os.path.join(sandbox, "work"))
    os.makedirs(os.path.join(sandbox, "edr", "data"))
    with open(os.path.join(sandbox, "work", "manifest.dat"), "wb") as f:
        f.write(MANIFEST_DAT)
    with open(os.path.join(sandbox, "edr", "data", "manifest.json"), "wb") as f:
        f.write(MANIFEST_JSON)


def check(helper, corpus, rel, expected, sandbox, stats):
    """Runs one archive; returns the list of problems (empty when it passes)."""
    make_sandbox(sandbox)
    archive = os.path.join(corpus, rel)
    staging = os.path.join(sandbox, "edr", "update", BUILD)
    # Where each unsafe name would land if it were written as it stands,
    # inside the staging folder or anywhere else (a ".." chain, a root), and
    # not there before the run; the run must not make any of them.
    unsafe_targets = []
    for name in expected.get("unsafe", []):
        text = staged_text(name_bytes(name)).replace("\\", "/")
        targets = {os.path.normpath(staging + "/" + text)}
        if text.startswith("/"):
            targets.add(os.path.normpath(text))
        for target in sorted(targets):
            if target != os.path.normpath(staging) and not os.path.lexists(target):
                unsafe_targets.append((name, target))
    env = dict(os.environ, TMPDIR=os.path.join(sandbox, "temp"))
    data_path = os.path.join(sandbox, "edr") + "\\data"
    try:
        run = subprocess.run([helper, CONTENT_VERSION, archive, data_path],
                             cwd=os.path.join(sandbox, "work"), env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        code = run.returncode
    except subprocess.TimeoutExpired:
        return ["timed out"]
    problems = []

    # Nothing outside the staging folder but the sandbox's own files.
    allowed = {"temp/", "temp/OmbrelLogs/", "temp/OmbrelLogs/OmbrelVoskUpdateRules.log",
               "work/", "work/manifest.dat", "edr/", "edr/data/", "edr/data/manifest.json",
               "edr/update/", "edr/update/" + BUILD + "/"}
    for path in sorted(tree(sandbox)):
        if path not in allowed and not path.startswith("edr/update/" + BUILD + "/"):
            problems.append("written outside the staging folder: " + path)
    if code not in (0, FATAL_EXIT):
        problems.append("exit code %d" % code)
    if not os.path.isfile(os.path.join(staging, "manifest.dat")):
        problems.append("manifest.dat is gone from the staging folder")

    refused_because = REFUSED_BY_DESIGN.get(rel)
    if refused_because is not None:
        with open(os.path.join(sandbox, "temp", "OmbrelLogs", "OmbrelVoskUpdateRules.log"),
                  encoding="utf-8", errors="replace") as f:
            log = f.read()
        if code != FATAL_EXIT or refused_because not in log:
            problems.append("not refused: " + refused_because)
        staged_files = {path for path in tree(staging) if not path.endswith("/")}
        if staged_files - {"manifest.dat"}:
            problems.append("staged from an archive refused by design")
        return problems

    if not expected.get("opens", False):
        stats["must_not_open"] += 1
        if code != FATAL_EXIT:
            problems.append("opened an archive that must not open (exit %d)" % code)
        extra = tree(staging) - {"manifest.dat"}
        if extra:
            problems.append("staged from an archive that must not open: %s" % sorted(extra))
        else:
            stats["refused"] += 1
        return problems

    bad = set(expected.get("bad", []))
    files = expected.get("files", {})
    if code != 0 and not bad:
        problems.append("failed on an archive without bad entries (exit %d)" % code)
    for name, info in files.items():
        path = find(staging, staged_text(name_bytes(name)))
        if name in bad:
            stats["bad"] += 1
            if code == 0 and path is not None and os.path.isfile(path):
                problems.append("bad entry staged as good: " + name)
            else:
                stats["bad_withheld"] += 1
            continue
        stats["good"] += 1
        if path is None or not os.path.isfile(path):
            if code == 0:
                problems.append("missing: " + name)
            else:
                stats["good_not_reached"] += 1
            continue
        if os.path.getsize(path) != info["size"] or sha256(path) != info["sha256"]:
            problems.append("wrong content: " + name)
        else:
            stats["good_ok"] += 1
    if code == 0:
        for name in expected.get("dirs", []):
            path = find(staging, staged_text(name_bytes(name)))
            if path is None or not os.path.isdir(path):
                problems.append("missing folder: " + name)
    for name in expected.get("unsafe", []):
        stats["unsafe"] += 1
        written = [t for n, t in unsafe_targets if n == name and os.path.lexists(t)]
        for target in written:
            problems.append("unsafe name written: %s (at %s)" % (name, target))
        if not written:
            stats["unsafe_kept_out"] += 1
    return problems


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus", nargs="?", default=os.path.join(root, "..", "shared", "corpus"))
    parser.add_argument("--helper", default=os.path.join(root, "build", "OmbrelVoskUpdateRules"))
    parser.add_argument("--work", help="folder for the sandboxes (default: beside the helper)")
    parser.add_argument("--verbose", action="store_true", help="print every archive's verdict")
    args = parser.parse_args()

    corpus = os.path.abspath(args.corpus)
    helper = os.path.abspath(args.helper)
    work = os.path.abspath(args.work or os.path.join(os.path.dirname(helper), "corpus-work"))
    with open(os.path.join(corpus, "expected.json"), encoding="utf-8") as f:
        expected = json.load(f)
    stats = dict.fromkeys(["must_not_open", "refused", "good", "good_ok", "good_not_reached", "bad",
                           "bad_withheld", "unsafe", "unsafe_kept_out"], 0)
    passed = failed = uncertain_failed = 0
    for rel in sorted(expected):
        problems = check(helper, corpus, rel, expected[rel], os.path.join(work, "sandbox"), stats)
        uncertain = expected[rel].get("uncertain", False)
        if not problems:
            passed += 1
            if args.verbose:
                print("pass  " + rel)
            continue
        if uncertain:
            uncertain_failed += 1
        else:
            failed += 1
        print(("DIFF (uncertain) " if uncertain else "FAIL ") + rel)
        for problem in problems:
            print("    " + problem)
    shutil.rmtree(work, ignore_errors=True)

    print("archives: %d, passed %d, failed %d, differing where uncertain %d"
          % (len(expected), passed, failed, uncertain_failed))
    print("must not open: %d, refused %d" % (stats["must_not_open"], stats["refused"]))
    print("good files: %d, staged right %d, not reached by a failed run %d"
          % (stats["good"], stats["good_ok"], stats["good_not_reached"]))
    print("bad entries: %d, not staged as good %d" % (stats["bad"], stats["bad_withheld"]))
    print("unsafe names: %d, kept out %d" % (stats["unsafe"], stats["unsafe_kept_out"]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
