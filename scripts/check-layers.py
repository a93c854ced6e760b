#!/usr/bin/env python3
"""The include graph of the tree, checked against its layers.

Every git-tracked C and C++ file's #include "..." and #include <...> that names a file of the
tree is an arrow from the including file's folder to the included file's folder. Each folder
has a layer (LAYERS below, lowest first, matching the maps in CONTRIBUTING.md and
emulator/CMakeLists.txt); an arrow may stay in its folder, go to a folder beside it (the same
layer) or go down, never up, and never across into another stack. Among folders the arrows
must form no cycle, nor among files.

  scripts/check-layers.py            check; exit 1 with each arrow up and each cycle
  scripts/check-layers.py --graph    also print the arrows between folders, by layer
"""

import os
import re
import subprocess
import sys
from collections import defaultdict

# Lowest first, each layer in a stack. An arrow may go to its own layer or one below it, in its
# own stack or into the shared one; the tests and fuzzers may include from every layer below
# them. The programs and the emulated secure world are two stacks that meet only in what they
# share: the GlobalPlatform headers and the TAs' contracts (the command headers, and the
# properties a host reads from user_ta_header_defines.h); a TA's own sources are a stack of
# their own, so no host includes them. A folder (or file) is the longest entry that prefixes a
# path; a file in none fails the check, so that a new folder gets its place here and in the
# maps.
SHARED, ANY = "shared", "any"
LAYERS = [
    ("base", SHARED, ["base"]),
    ("GlobalPlatform headers", SHARED, ["emulator/include"]),
    ("TA contracts", SHARED, ["ta/counter/include", "ta/sealing/include", "ta/counter/user_ta_header_defines.h",
                              "ta/sealing/user_ta_header_defines.h"]),
    ("TAs", "TAs", ["ta/counter", "ta/sealing"]),
    ("TEE access layer, process conventions", "programs", ["tee", "common"]),
    ("programs", "programs", ["keystow", "bumpcheck"]),
    ("emulator: paths, wire protocol, storage", "emulator", ["emulator/paths", "emulator/protocol",
                                                             "emulator/storage"]),
    ("emulator: TEE Client API library", "emulator", ["emulator/client"]),
    ("emulator: Internal Core API", "emulator", ["emulator/internal_api"]),
    ("emulator: TA host", "emulator", ["emulator/ta_host"]),
    ("emulator: migration", "emulator", ["emulator/migration"]),
    ("emulator: daemon", "emulator", ["emulator/daemon"]),
    ("tools and benchmarks", "tools", ["tools", "bench", "optee-machine"]),
    ("test support", "tests", ["tests/support"]),
    ("tests and fuzzers", ANY, ["tests", "fuzz"]),
]

SOURCES = ("*.c", "*.h", "*.cpp", "*.hpp", "*.inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def layer_of_folder():
    table = {}
    for rank, (_, _, folders) in enumerate(LAYERS):
        for folder in folders:
            table[folder] = rank
    return table


def folder_of(path, folders):
    best = None
    for folder in folders:
        if (path == folder or path.startswith(folder + "/")) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def resolve(includer, name, files, by_suffix, folder_rank):
    """The tree's file that `name` names from `includer`: the one beside it if there is one,
    else of the files whose path ends with `name` the one in the lowest layer. Which of several
    a compiler takes depends on the including target's include directories (each TA's build
    gives it its own user_ta_header_defines.h, as a test's probe TA does); the lowest stands
    for them all. A header name the tree holds twice is best avoided for that reason."""
    beside = os.path.normpath(os.path.join(os.path.dirname(includer), name))
    if beside in files:
        return beside
    candidates = by_suffix.get(os.path.normpath(name), [])
    if not candidates:
        return None
    return min(candidates, key=lambda path: (folder_rank(path), path))


def find_cycle(graph):
    """One cycle of `graph` (node -> set of nodes) as a list of nodes, or None."""
    WHITE, GREY, BLACK = 0, 1, 2
    colour = defaultdict(int)
    stack = []

    def visit(node):
        colour[node] = GREY
        stack.append(node)
        for succ in sorted(graph.get(node, ())):
            if colour[succ] == GREY:
                return stack[stack.index(succ):] + [succ]
            if colour[succ] == WHITE:
                found = visit(succ)
                if found:
                    return found
        stack.pop()
        colour[node] = BLACK
        return None

    for node in sorted(graph):
        if colour[node] == WHITE:
            found = visit(node)
            if found:
                return found
    return None


def main(argv):
    show_graph = "--graph" in argv[1:]
    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True, text=True,
                          check=True, cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    listed = subprocess.run(["git", "ls-files", "-z", "--", *SOURCES], capture_output=True, check=True,
                            cwd=root).stdout.decode().split("\0")
    files = {path for path in listed if path and os.path.exists(os.path.join(root, path))}

    ranks = layer_of_folder()
    folders = list(ranks)
    problems = []
    unplaced = sorted(path for path in files if folder_of(path, folders) is None)
    for path in unplaced:
        problems.append(f"{path}: in no folder of the layer table (scripts/check-layers.py)")
    placed = files.difference(unplaced)

    def folder_rank(path):
        return ranks[folder_of(path, folders)]

    by_suffix = defaultdict(list)
    for path in placed:
        parts = path.split("/")
        for start in range(len(parts)):
            by_suffix["/".join(parts[start:])].append(path)

    file_graph = defaultdict(set)
    folder_graph = defaultdict(set)
    arrows = defaultdict(list)  # (from folder, to folder) -> the includes that make the arrow
    for path in sorted(placed):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            text = source.read()
        for _, name in INCLUDE.findall(text):
            target = resolve(path, name, placed, by_suffix, folder_rank)
            if target is None or target == path:
                continue
            file_graph[path].add(target)
            source_folder, target_folder = folder_of(path, folders), folder_of(target, folders)
            if source_folder != target_folder:
                folder_graph[source_folder].add(target_folder)
                arrows[(source_folder, target_folder)].append(f"{path} includes {target}")

    def allowed(source_folder, target_folder):
        source, target = LAYERS[ranks[source_folder]], LAYERS[ranks[target_folder]]
        if ranks[target_folder] > ranks[source_folder]:
            return False
        return source[1] == ANY or target[1] in (source[1], SHARED)

    for (source_folder, target_folder), includes in sorted(arrows.items()):
        if not allowed(source_folder, target_folder):
            source, target = LAYERS[ranks[source_folder]], LAYERS[ranks[target_folder]]
            across = source[1] != ANY and target[1] not in (source[1], SHARED)
            where = "another stack" if across else "a higher layer"
            problems.append(f"{source_folder} ({source[0]}) includes from {target_folder} ({target[0]}), {where}:")
            problems.extend(f"  {include}" for include in includes)

    for graph, what in ((folder_graph, "folders"), (file_graph, "files")):
        cycle = find_cycle(graph)
        if cycle:
            problems.append(f"a cycle of {what}: " + " -> ".join(cycle))

    if show_graph:
        for rank, (name, stack, layer_folders) in enumerate(LAYERS):
            print(f"{rank} {name} ({stack})")
            for folder in layer_folders:
                below = sorted(folder_graph.get(folder, ()), key=lambda f: (ranks[f], f))
                print(f"    {folder} -> {', '.join(below) if below else '(nothing)'}")

    if problems:
        print("the include graph does not keep to its layers:", file=sys.stderr)
        for problem in problems:
            print(f"  {problem}", file=sys.stderr)
        return 1
    print(f"the includes of {len(placed)} files keep to their {len(LAYERS)} layers, with no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
