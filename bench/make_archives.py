"""Packs each directory of a generated tree into one archive, side by side in
one directory, and lists the infected members as ARCHIVE/MEMBER in
OUT.infected.

    make_archives.py TREE OUT [zip|arj|lzh]

ZIP archives are deflated by Python's zipfile, ARJ archives made by `arj a`
(its default method), LZH archives by jlha (-lh5-, stored where that does not
pay)."""
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import zipfile

tree, out = sys.argv[1], os.path.abspath(sys.argv[2])
kind = sys.argv[3] if len(sys.argv) > 3 else "zip"
infected = {line.strip() for line in open(tree + ".infected") if line.strip()}
os.makedirs(out, exist_ok=True)


def pack(here, names, archive):
    path = os.path.join(out, archive)
    if kind == "zip":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for name in names:
                z.write(os.path.join(here, name), name)
        return
    # Each archiver writes its own temporary file beside the archive, under
    # one name for all of them: every archive is made in a directory of its own.
    with tempfile.TemporaryDirectory(dir=out) as alone:
        made = os.path.join(alone, archive)
        if kind == "arj":
            subprocess.run(["arj", "a", "-y", made, *names], cwd=here, check=True,
                           stdout=subprocess.DEVNULL)
        else:
            subprocess.run(["jlha", "a", made, *names], cwd=here, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.rename(made, path)


members = 0
listed, work = [], []
for here, _, names in sorted(os.walk(tree)):
    names = sorted(names)
    if not names:
        continue
    relative = os.path.relpath(here, tree)
    archive = ("ROOT" if relative == "." else relative.replace("/", "_")) + "." + kind.upper()
    work.append((here, names, archive))
    members += len(names)
    for name in names:
        if (name if relative == "." else f"{relative}/{name}") in infected:
            listed.append(f"{archive}/{name}")
with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
    for done in [pool.submit(pack, *job) for job in work]:
        done.result()
open(out + ".infected", "w").write("".join(line + "\n" for line in listed))
print(f"archives: {len(work)} {kind.upper()} archives, {members} members, {len(listed)} infected")
