"""Makes a mixed collection from a generated tree, as a collection of old
software lies on a disk: each directory of the tree becomes, in turn, a host
directory, a ZIP, LZH or ARJ archive, a floppy image, a CD image, or a
directory of one partitioned hard-disk image. Names become 8.3 (D0012,
F003.COM), so that every path reads the same in every kind.

    make_mixed.py TREE OUT

writes OUT/, OUT.infected (the infected files as the DOS view names them,
one a line), OUT.json (what it holds) and OUT.src/ (the files of the images,
as host directories, for the floor of their part)."""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

tree, out = sys.argv[1], os.path.abspath(sys.argv[2])
infected = {line.strip() for line in open(tree + ".infected") if line.strip()}
kinds = ["HOST", "ZIP", "LZH", "ARJ", "FLOPPY", "ISO", "HD"]
for path in (out, out + ".src"):
    shutil.rmtree(path, ignore_errors=True)
for kind in kinds:
    os.makedirs(os.path.join(out, kind))
    os.makedirs(os.path.join(out + ".src", kind))

directories = [(here, sorted(names)) for here, _, names in sorted(os.walk(tree)) if names]
listed = []
files = com = com_large = 0
jobs = []
for index, (here, names) in enumerate(directories):
    kind = kinds[index % len(kinds)]
    folder = f"D{index:04d}"
    source = os.path.join(out + ".src", kind, folder)
    os.makedirs(source)
    relative = os.path.relpath(here, tree)
    for number, name in enumerate(names):
        extension = ".COM" if name.lower().endswith(".com") else ".DAT"
        short = f"F{number:03d}{extension}"
        shutil.copyfile(os.path.join(here, name), os.path.join(source, short))
        files += 1
        if extension == ".COM":
            com += 1
            com_large += os.path.getsize(os.path.join(source, short)) > 1701
        if (name if relative == "." else f"{relative}/{name}") in infected:
            where = {"HOST": f"HOST/{folder}", "ZIP": f"ZIP/{folder}.ZIP", "LZH": f"LZH/{folder}.LZH",
                     "ARJ": f"ARJ/{folder}.ARJ", "FLOPPY": f"FLOPPY/{folder}.IMG",
                     "ISO": f"ISO/{folder}.ISO", "HD": f"HD/DISK.IMG/{folder}"}[kind]
            listed.append(f"{where}/{short}")
    jobs.append((kind, folder, source))


def run(*command, cwd=None):
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def fat_image(path, source, kilobytes):
    run("mkfs.fat", "-C", path, str(kilobytes))
    names = [os.path.join(source, name) for name in sorted(os.listdir(source))]
    if names:
        subprocess.run(["mcopy", "-s", "-i", path, *names, "::/"], check=True,
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def size_of(source):
    return sum(os.path.getsize(os.path.join(here, name))
               for here, _, names in os.walk(source) for name in names)


def make(kind, folder, source):
    names = sorted(os.listdir(source))
    if kind == "HOST":
        shutil.copytree(source, os.path.join(out, "HOST", folder))
    elif kind == "ZIP":
        with zipfile.ZipFile(os.path.join(out, "ZIP", folder + ".ZIP"), "w", zipfile.ZIP_DEFLATED) as z:
            for name in names:
                z.write(os.path.join(source, name), name)
    elif kind in ("LZH", "ARJ"):
        # Each archiver writes a temporary file of one name beside its archive.
        with tempfile.TemporaryDirectory(dir=out) as alone:
            made = os.path.join(alone, f"{folder}.{kind}")
            if kind == "ARJ":
                run("arj", "a", "-y", made, *names, cwd=source)
            else:
                run("jlha", "a", made, *names, cwd=source)
            os.rename(made, os.path.join(out, kind, f"{folder}.{kind}"))
    elif kind == "FLOPPY":
        # A 1.44 MB floppy where the files fit, a 2.88 MB one or a superfloppy where not.
        need = size_of(source) * 5 // 4 // 1024 + 64
        kilobytes = 1440 if need <= 1440 else 2880 if need <= 2880 else need
        fat_image(os.path.join(out, "FLOPPY", folder + ".IMG"), source, kilobytes)
    elif kind == "ISO":
        run("genisoimage", "-quiet", "-o", os.path.join(out, "ISO", folder + ".ISO"), source)


with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
    for done in [pool.submit(make, *job) for job in jobs if job[0] != "HD"]:
        done.result()

# One hard disk: an MBR with one FAT32 partition from 1 MiB on (the drive's
# root, as klaricom shows a disk of one partition), holding every directory
# given to it.
hd_source = os.path.join(out + ".src", "HD")
partition = os.path.join(out, "HD", "PART.IMG")
kilobytes = max(size_of(hd_source) * 5 // 4 // 1024 + 8192, 65536)
run("mkfs.fat", "-F", "32", "-C", partition, str(kilobytes))
folders = [os.path.join(hd_source, name) for name in sorted(os.listdir(hd_source))]
if folders:
    subprocess.run(["mcopy", "-s", "-i", partition, *folders, "::/"], check=True,
                   env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
disk = os.path.join(out, "HD", "DISK.IMG")
with open(disk, "wb") as whole:
    whole.write(bytes(1024 * 1024))
    with open(partition, "rb") as part:
        shutil.copyfileobj(part, whole, 1 << 20)
os.remove(partition)
subprocess.run(["sfdisk", "--quiet", disk], input=b"start=2048, type=c\n", check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

parts = {"host directories": 0, "ZIP archives": 0, "LZH archives": 0, "ARJ archives": 0,
         "floppy images": 0, "CD images": 0, "directories on a hard-disk image": 0}
for kind, _, _ in jobs:
    parts[{"HOST": "host directories", "ZIP": "ZIP archives", "LZH": "LZH archives",
           "ARJ": "ARJ archives", "FLOPPY": "floppy images", "ISO": "CD images",
           "HD": "directories on a hard-disk image"}[kind]] += 1
open(out + ".infected", "w").write("".join(line + "\n" for line in listed))
json.dump({"files": files, "com": com, "com_large": com_large, "parts": parts}, open(out + ".json", "w"))
print("mixed: " + ", ".join(f"{count} {what}" for what, count in parts.items())
      + f"; {files} files, {len(listed)} infected")
