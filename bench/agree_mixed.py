"""Checks that klaricom finds every infected file of the mixed collection,
wherever it lies (host directory, archive, floppy, hard-disk or CD image),
and says which of the collection's files that hold one ClamAV reports.

    agree_mixed.py OUT WORK

reads WORK/mixed-klaricom.out and WORK/mixed-clamav.out."""
import os
import sys

out, work = sys.argv[1], sys.argv[2]
expected = {line.strip().lower() for line in open(out + ".infected") if line.strip()}
found, directory = set(), ""
with open(os.path.join(work, "mixed-klaricom.out"), encoding="utf-8", errors="replace") as lines:
    for line in lines:
        line = line.rstrip("\r\n")
        if line.startswith("C:\\"):
            directory = line[3:].replace("\\", "/").lower()
        elif "<--- A `1701 VIRUS'." in line:
            found.add(f"{directory}/{line[:20].strip().lower()}")


def holder(path):
    """The file of the collection that holds an infected file: itself on a host directory."""
    parts = path.split("/")
    return path if parts[0] == "host" else "/".join(parts[:2])


holders = {holder(path) for path in expected}
clamav = set()
for line in open(os.path.join(work, "mixed-clamav.out")):
    if line.rstrip().endswith(" FOUND"):
        clamav.add(os.path.relpath(line.rsplit(": ", 1)[0], out).lower())
print(f"agreement: klaricom reports {len(found)} of {len(expected)} infected files "
      f"({len(expected - found)} missed, {len(found - expected)} extra)")
for kind in sorted({path.split("/", 1)[0] for path in holders}):
    mine = {path for path in holders if path.startswith(kind + "/")}
    print(f"agreement: ClamAV reports {len(mine & clamav)} of the {len(mine)} {kind.upper()} files "
          "that hold an infected one")
if found != expected:
    sys.exit("agreement: klaricom disagrees with the generator")
