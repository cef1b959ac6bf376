#!/usr/bin/env python3
"""libvnlkivo.so defines exactly the names of its version script, as plain C symbols."""
import re
import subprocess
import sys


def script_names(path):
    text = re.sub(r"/\*.*?\*/", "", open(path).read(), flags=re.S)
    glob = re.search(r"global:(.*?)local:", text, re.S).group(1)
    return {n.strip() for n in glob.split(";") if n.strip()}


def defined_names(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            names.add(parts[-1].split("@")[0])
    return names


def main():
    lib, script = sys.argv[1], sys.argv[2]
    want = script_names(script)
    have = defined_names(lib)
    ok = True
    mangled = sorted(n for n in have if n.startswith("_Z"))
    if mangled:
        print("C++-mangled exports:", mangled)
        ok = False
    if have != want:
        print("exported but not in the script:", sorted(have - want))
        print("in the script but not exported:", sorted(want - have))
        ok = False
    print("%d names exported" % len(have))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
