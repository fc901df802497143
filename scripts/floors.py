#!/usr/bin/env python3
"""Prints the include edges between the folders of uploader/ and fails when
one runs up the floors or two folders include each other.

The floors, lowest first; a folder may include only itself and folders
below it. cli/ is the top and nobody includes it."""
import os
import re
import sys

FLOORS = ["common", "platform", "state", "site", "discovery", "records", "manifest", "installation", "service",
          "control", "cli"]


def edges(root):
    found = {}
    include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')
    for folder in sorted(os.listdir(root)):
        path = os.path.join(root, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith((".cpp", ".h", ".h.in", ".mm")):
                continue
            with open(os.path.join(path, name), encoding="utf-8") as source:
                for line in source:
                    match = include.match(line)
                    if match and match.group(1) != folder and os.path.isdir(os.path.join(root, match.group(1))):
                        found.setdefault((folder, match.group(1)), []).append(name)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "uploader")
    found = edges(root)
    faults = []
    for folder in sorted(os.listdir(root)):
        if os.path.isdir(os.path.join(root, folder)) and folder not in FLOORS:
            faults.append(f"{folder}/ has no floor: add it to the list in {os.path.basename(__file__)}")
    for (source, target), files in sorted(found.items()):
        print(f"{source} -> {target} ({', '.join(sorted(set(files)))})")
        if source in FLOORS and target in FLOORS and FLOORS.index(target) > FLOORS.index(source):
            faults.append(f"{source} -> {target} runs up the floors")
        if (target, source) in found and source < target:
            faults.append(f"{source} <-> {target} is a loop")
    for fault in faults:
        print("fault:", fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
