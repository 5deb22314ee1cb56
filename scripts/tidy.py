#!/usr/bin/env python3
"""Runs clang-tidy over the given sources in parallel and prints what it finds; exits 1 if it
finds anything. A source that a run found clean is not checked again while its preprocessed text
(comments kept), its compile command, the configurations that apply to it, the tools and the
installed packages stay the same: those verdicts live outside the clone, in
$XDG_CACHE_HOME/tavolen/clang-tidy.

usage: tidy.py -p <folder of compile_commands.json> [-j jobs] source..."""

import argparse
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys
import time
from pathlib import Path

TIDY = "clang-tidy-22"
# Verdicts not used for this long are dropped.
KEEP_SECONDS = 30 * 24 * 3600


def tool_output(*command):
    return subprocess.run(command, capture_output=True, check=False).stdout


def preprocess_command(entry):
    """The entry's compile command turned into clang's preprocessing of the source to stdout."""
    arguments = entry.get("arguments") or shlex.split(entry["command"])
    result = ["clang++"]
    skip = False
    for argument in arguments[1:]:
        if skip:
            skip = False
        elif argument in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
        elif argument not in ("-c", "-MD", "-MMD"):
            result.append(argument)
    return result + ["-E", "-C", "-P", "-w"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-p", dest="database", required=True)
    parser.add_argument("-j", dest="jobs", type=int, default=os.cpu_count())
    parser.add_argument("sources", nargs="*")
    options = parser.parse_args()

    root = str(Path.cwd())
    database = Path(options.database)
    entries = {}
    for entry in json.loads((database / "compile_commands.json").read_text()):
        entries[str(Path(entry["directory"], entry["file"]).resolve())] = entry

    cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "tavolen" / "clang-tidy"
    cache.mkdir(parents=True, exist_ok=True)
    now = time.time()
    for verdict in cache.iterdir():
        if now - verdict.stat().st_mtime > KEEP_SECONDS:
            verdict.unlink(missing_ok=True)

    # Whatever the verdict of every source depends on. The clone's own path is left out, so that
    # a new clone of the same sources finds the verdicts of the last.
    common = hashlib.sha256()
    common.update(tool_output(TIDY, "--version"))
    common.update(tool_output("clang++", "--version"))
    common.update(tool_output("dpkg-query", "-W"))

    def configurations(source):
        """The .clang-tidy files from the source's folder up to the clone's, which clang-tidy
        merges."""
        digest = hashlib.sha256()
        folder = Path(source).resolve().parent
        while True:
            configuration = folder / ".clang-tidy"
            if configuration.is_file():
                digest.update(os.path.relpath(folder, root).encode() + b"\0")
                digest.update(configuration.read_bytes())
            if str(folder) == root or folder == folder.parent:
                return digest.digest()
            folder = folder.parent

    def check(source):
        entry = entries.get(str(Path(source).resolve()))
        key = None
        if entry is not None:
            text = subprocess.run(preprocess_command(entry), cwd=entry["directory"],
                                  capture_output=True, check=False)
            if text.returncode == 0:
                digest = common.copy()
                digest.update(configurations(source))
                digest.update(json.dumps(entry.get("arguments") or entry["command"])
                              .replace(root, "@").encode())
                digest.update(text.stdout.replace(root.encode(), b"@"))
                key = cache / digest.hexdigest()
                if key.exists():
                    os.utime(key)
                    return source, 0, b"", True
        run = subprocess.run([TIDY, "-quiet", "-p", str(database), source],
                             capture_output=True, check=False)
        output = run.stdout + run.stderr
        found = run.returncode != 0 or b"warning:" in output or b"error:" in output
        if not found and key is not None:
            key.touch()
        return source, int(found), output, False

    failed = 0
    reused = 0
    with concurrent.futures.ThreadPoolExecutor(max(1, options.jobs)) as pool:
        for source, found, output, was_reused in pool.map(check, options.sources):
            failed += found
            reused += was_reused
            if found:
                sys.stdout.write(f"== {source}\n")
                sys.stdout.write(output.decode(errors="replace"))
            sys.stdout.flush()
    print(f"clang-tidy: {len(options.sources)} sources, {reused} unchanged since a clean run, "
          f"{failed} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
