#!/usr/bin/env python3
"""Runs clang-tidy over the given sources in parallel and prints what it finds; exits 1 if it
finds anything. A source that a run found clean is not checked again while its preprocessed text
(comments kept), its compile command, its configuration, the tools and the installed packages
stay the same: those verdicts live outside the clone, in $XDG_CACHE_HOME/tavolen/clang-tidy.

With --batches, a source that the build in that folder compiles inside a unity batch is checked
through the batch, once for all the batch's sources: the headers are read once, not once for each
source. Only where clang-tidy gives the batch the source's configuration and that runs no static
analyzer, which looks only at the functions of the file it is given. Of the checks here, those of
unused using and namespace alias declarations look only there too: in a batch they see none.

usage: tidy.py -p <folder of compile_commands.json> [-j jobs] [--batches <build folder>] source..."""

import argparse
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TIDY = "clang-tidy-22"
# Verdicts not used for this long are dropped.
KEEP_SECONDS = 30 * 24 * 3600
# Options of GCC's that clang does not know.
GCC_ONLY = ("-fcoroutines", "-Wno-subobject-linkage")


def tool_output(*command):
    return subprocess.run(command, capture_output=True, check=False).stdout


def for_clang(entry):
    """The compile command `entry` without the options only GCC knows."""
    arguments = entry.get("arguments") or shlex.split(entry["command"])
    return {"directory": entry["directory"], "file": entry["file"],
            "arguments": [argument for argument in arguments if argument not in GCC_ONLY]}


def preprocess_command(entry):
    """The entry's compile command turned into clang's preprocessing of the source to stdout."""
    result = ["clang++"]
    skip = False
    for argument in entry["arguments"][1:]:
        if skip:
            skip = False
        elif argument in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
        elif argument not in ("-c", "-MD", "-MMD"):
            result.append(argument)
    return result + ["-E", "-C", "-P", "-w"]


def unity_batches(build):
    """Each source that the build in folder `build` compiles in a unity batch: the batch's path
    and compile command."""
    batches = {}
    for entry in json.loads((Path(build) / "compile_commands.json").read_text()):
        batch = Path(entry["directory"], entry["file"]).resolve()
        if batch.parent.name != "Unity" or not batch.name.startswith("unity_"):
            continue
        for line in batch.read_text().splitlines():
            if line.startswith('#include "') and line.endswith('"'):
                source = (batch.parent / line[len('#include "'):-1]).resolve()
                batches[str(source)] = (str(batch), for_clang(entry))
    return batches


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-p", dest="database", required=True)
    parser.add_argument("-j", dest="jobs", type=int, default=os.cpu_count())
    parser.add_argument("--batches", dest="build")
    parser.add_argument("sources", nargs="*")
    options = parser.parse_args()

    root = str(Path.cwd())
    commands = [for_clang(entry) for entry in
                json.loads((Path(options.database) / "compile_commands.json").read_text())]
    entries = {str(Path(entry["directory"], entry["file"]).resolve()): entry
               for entry in commands}
    batches = unity_batches(options.build) if options.build else {}

    configurations = {}

    def configuration_of(path):
        """The .clang-tidy files that decide the configuration clang-tidy takes for `path`: their
        paths from the clone's folder, and their text."""
        folder = Path(path).resolve().parent
        if folder not in configurations:
            found = b""
            for above in (folder, *folder.parents):
                candidate = above / ".clang-tidy"
                if candidate.is_file():
                    found += os.path.relpath(candidate, root).encode() + b"\0"
                    found += candidate.read_bytes() + b"\0"
            configurations[folder] = found
        return configurations[folder]

    analyzing = {}

    def analyzes(path):
        """Whether clang-tidy runs the static analyzer on `path`."""
        configuration = configuration_of(path)
        if configuration not in analyzing:
            analyzing[configuration] = b"clang-analyzer-" in tool_output(
                TIDY, "--list-checks", path, "--")
        return analyzing[configuration]

    # What clang-tidy is run on: sources, and batches in their place.
    units = []
    for source in options.sources:
        resolved = str(Path(source).resolve())
        unit = (source, entries.get(resolved), False)
        if resolved in batches:
            batch, entry = batches[resolved]
            if configuration_of(batch) == configuration_of(source) and not analyzes(source):
                unit = (batch, entry, True)
        if unit[0] not in (known[0] for known in units):
            units.append(unit)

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

    database = tempfile.TemporaryDirectory(prefix="tavolen-tidy-")
    (Path(database.name) / "compile_commands.json").write_text(
        json.dumps(commands + [entry for _, entry, is_batch in units if is_batch]))

    def check(unit):
        path, entry, is_batch = unit
        key = None
        if entry is not None:
            text = subprocess.run(preprocess_command(entry), cwd=entry["directory"],
                                  capture_output=True, check=False)
            if text.returncode == 0:
                digest = common.copy()
                digest.update(configuration_of(path))
                digest.update(json.dumps(entry["arguments"]).replace(root, "@").encode())
                digest.update(text.stdout.replace(root.encode(), b"@"))
                key = cache / digest.hexdigest()
                if key.exists():
                    os.utime(key)
                    return path, 0, b"", True
        command = [TIDY, "-quiet", "-p", database.name, path]
        if is_batch:
            # A batch is nothing but the #include lines of its sources.
            command.insert(1, "--checks=-bugprone-suspicious-include")
        run = subprocess.run(command, capture_output=True, check=False)
        output = run.stdout + run.stderr
        found = run.returncode != 0 or b"warning:" in output or b"error:" in output
        if not found and key is not None:
            key.touch()
        return path, int(found), output, False

    failed = 0
    reused = 0
    with database, concurrent.futures.ThreadPoolExecutor(max(1, options.jobs)) as pool:
        for path, found, output, was_reused in pool.map(check, units):
            failed += found
            reused += was_reused
            if found:
                sys.stdout.write(f"== {path}\n")
                sys.stdout.write(output.decode(errors="replace"))
            sys.stdout.flush()
    print(f"clang-tidy: {len(options.sources)} sources in {len(units)} runs, {reused} unchanged "
          f"since a clean run, {failed} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
