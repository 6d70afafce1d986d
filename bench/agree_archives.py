"""Checks that klaricom finds every infected archive member, and ClamAV every
archive that holds one; says what YARA, which does not open archives, finds.

    agree_archives.py OUT WORK [TAG]

reads WORK/TAGklaricom.out, WORK/TAGclamav.out and, without a tag,
WORK/yara.out."""
import os
import sys

out, work = sys.argv[1], sys.argv[2]
tag = sys.argv[3] if len(sys.argv) > 3 else ""
expected = {line.strip().lower() for line in open(out + ".infected") if line.strip()}
archives = {path.split("/", 1)[0] for path in expected}
found, directory = set(), ""
with open(os.path.join(work, tag + "klaricom.out"), encoding="utf-8", errors="replace") as lines:
    for line in lines:
        line = line.rstrip("\r\n")
        if line.startswith("C:\\"):
            directory = line[3:].replace("\\", "/").lower()
        elif "<--- A `1701 VIRUS'." in line:
            found.add(f"{directory}/{line[:20].strip().lower()}")
clamav = set()
for line in open(os.path.join(work, tag + "clamav.out")):
    if line.rstrip().endswith(" FOUND"):
        clamav.add(os.path.basename(line.rsplit(": ", 1)[0]).lower())
print(f"agreement: {tag or 'zip-'}klaricom reports {len(found)} of {len(expected)} infected members "
      f"({len(expected - found)} missed, {len(found - expected)} extra)")
print(f"agreement: {tag or 'zip-'}ClamAV reports {len(clamav)} of {len(archives)} archives with an infected member "
      f"({len(archives - clamav)} missed, {len(clamav - archives)} extra)")
if not tag:
    yara = sum(1 for line in open(os.path.join(work, "yara.out")) if line.startswith("virus1701 "))
    print(f"agreement: YARA reports {yara} files (it does not look inside archives)")
if found != expected or clamav != archives:
    sys.exit("agreement: the contenders disagree with the generator")
