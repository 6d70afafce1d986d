"""Packs each directory of a generated tree into one ZIP archive (deflated, by
Python's zipfile), side by side in one directory, and lists the infected
members as ARCHIVE/MEMBER in OUT.infected."""
import os
import sys
import zipfile

tree, out = sys.argv[1], sys.argv[2]
infected = {line.strip() for line in open(tree + ".infected") if line.strip()}
os.makedirs(out, exist_ok=True)
members = archives = 0
listed = []
for here, _, names in sorted(os.walk(tree)):
    names = sorted(n for n in names)
    if not names:
        continue
    relative = os.path.relpath(here, tree)
    archive = ("ROOT" if relative == "." else relative.replace("/", "_")) + ".ZIP"
    with zipfile.ZipFile(os.path.join(out, archive), "w", zipfile.ZIP_DEFLATED) as z:
        for name in names:
            z.write(os.path.join(here, name), name)
            members += 1
            path = name if relative == "." else f"{relative}/{name}"
            if path in infected:
                listed.append(f"{archive}/{name}")
    archives += 1
open(out + ".infected", "w").write("".join(line + "\n" for line in listed))
print(f"archives: {archives} archives, {members} members, {len(listed)} infected")
