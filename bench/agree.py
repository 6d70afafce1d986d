"""Checks that klaricom, YARA and ClamAV report the files that the generator infected.

YARA and ClamAV are checked where they ran (bench/run --no-peers runs neither)."""
import os
import sys

tree, work = sys.argv[1], sys.argv[2]


def relative(path):
    return os.path.relpath(path, tree).lower()


expected = {line.strip().lower() for line in open(tree + ".infected") if line.strip()}
found = {"klaricom": set()}
for peer in ("yara", "clamav"):
    if os.path.exists(os.path.join(work, peer + ".out")):
        found[peer] = set()

directory = ""
with open(os.path.join(work, "klaricom.out"), encoding="utf-8", errors="replace") as out:
    for line in out:
        line = line.rstrip("\r\n")
        if line.startswith("C:\\"):
            directory = line[3:].replace("\\", "/").lower()
        elif "<--- A `1701 VIRUS'." in line:
            name = line[:20].strip().lower()
            found["klaricom"].add(f"{directory}/{name}" if directory else name)
if "yara" in found:
    with open(os.path.join(work, "yara.out")) as out:
        for line in out:
            if line.startswith("virus1701 "):
                found["yara"].add(relative(line[len("virus1701 "):].strip()))
if "clamav" in found:
    with open(os.path.join(work, "clamav.out")) as out:
        for line in out:
            if line.rstrip().endswith(" FOUND"):
                found["clamav"].add(relative(line.rsplit(": ", 1)[0]))

ok = True
for name, files in found.items():
    missing, extra = expected - files, files - expected
    print(f"agreement: {name} reports {len(files)} of {len(expected)} infected files"
          f" ({len(missing)} missed, {len(extra)} extra)")
    ok = ok and not missing and not extra
if not ok:
    sys.exit("agreement: the contenders disagree with the generator")
