"""Writes bench/RESULTS.md from one run of bench/run: one section per tree size."""
import json
import os
import platform
import re
import sys
import time

size, tree, work, results = sys.argv[1:5]
sections_dir = os.path.join(os.path.dirname(results), "results")
os.makedirs(sections_dir, exist_ok=True)


def load(name):
    path = os.path.join(work, name + ".json")
    if not os.path.exists(path):
        return None
    result = json.load(open(path))["results"][0]
    rss_path = os.path.join(work, name + ".rss")
    rss = open(rss_path).read().split()[-1] if os.path.exists(rss_path) else "0"
    result["rss_kib"] = int(rss) if rss.isdigit() else 0
    steal_path = os.path.join(work, name + ".steal")
    result["steal"] = None
    if os.path.exists(steal_path):
        total0, steal0, total1, steal1 = (int(x) for x in open(steal_path).read().split())
        if total1 > total0:
            result["steal"] = (steal1 - steal0) / (total1 - total0)
    return result


def cpu():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


files = dirs = com = com_large = 0
for here, subdirs, names in os.walk(tree):
    dirs += len(subdirs)
    for name in names:
        files += 1
        if name.lower().endswith(".com"):
            com += 1
            if os.path.getsize(os.path.join(here, name)) > 1701:
                com_large += 1
infected = sum(1 for line in open(tree + ".infected") if line.strip())
mixed_title = ""
if size == "mixed":
    parts = json.load(open(tree + ".json"))
    files, com, com_large = parts["files"], parts["com"], parts["com_large"]
    mixed_title = ("mixed (" + ", ".join(f"{count:,} {what}" for what, count in parts["parts"].items())
                   + f"; {files:,} files)")
if size == "archives":
    import zipfile
    members = com = com_large = 0
    for name in os.listdir(tree):
        with zipfile.ZipFile(os.path.join(tree, name)) as z:
            for info in z.infolist():
                members += 1
                if info.filename.lower().endswith(".com"):
                    com += 1
                    com_large += info.file_size > 1701

contenders = [(name, load(name))
              for name in ("find", "floor", "floor32", "afloor", "afloor32", "mfloor", "unzip",
                           "klaricom", "jobs1", "report", "heal", "image", "image_report", "chd", "chdman_verify",
                           "yara", "clamav", "arjt", "arj", "arj_clamav", "lhat", "lzh", "lzh_clamav")]
contenders = [(name, result) for name, result in contenders if result]
by_name = dict(contenders)
short_reference = {"find": "find", "afloor32": "archive floor ×32", "mfloor": "floor of parts",
                   "unzip": "unzip"}
reference = next(name for name in ("find", "afloor32", "mfloor", "unzip") if name in by_name)
floor = by_name[reference]["median"]
ours = by_name["klaricom"]["median"]

labels = {
    "find": "walk floor: `find -iname '*.com' -size +1701c`",
    "floor": "check floor: `bench/floor`, one thread",
    "floor32": "check floor: `bench/floor --threads 32`",
    "klaricom": {"archives": "ZIP collection: klaricom",
                 "mixed": "klaricom over the collection as drive C"}.get(size, "klaricom over the tree as drive C")
    + (", --report-only" if size in ("cold", "slow", "archives", "mixed") else "")
    + f", {min(os.cpu_count(), 16)} workers (the default)",
    "unzip": "Info-ZIP `unzip -tqq`, once per archive",
    "afloor": "archive floor: `bench/archive_floor`, one thread",
    "afloor32": "archive floor: `bench/archive_floor --threads 32`",
    "mfloor": "the best parallel floor of each part, one after the other",
    "arjt": "ARJ collection: `arj t`, once per archive",
    "arj": "ARJ collection: klaricom, --report-only",
    "arj_clamav": "ARJ collection: ClamAV `clamscan -r`",
    "lhat": "LZH collection: lhasa `lhasa t`, once per archive",
    "lzh": "LZH collection: klaricom, --report-only",
    "lzh_clamav": "LZH collection: ClamAV `clamscan -r`",
    "heal": "klaricom healing every infected " + ("file" if size == "mixed" else "member")
            + " (a fresh copy each run)",
    "jobs1": "the same with `--jobs 1`: the walk alone",
    "report": "klaricom with `--report-only`, which reads as the floors do",
    "image": "klaricom over the same files in a FAT32 image",
    "image_report": "klaricom with `--report-only` over the FAT32 image",
    "chd": "klaricom with `--report-only` over the FAT32 image as a CHD (chdman's codecs)",
    "chdman_verify": "`chdman verify` of the CHD, which unpacks and checks every hunk",
    "yara": ("ZIP collection: " if size == "archives" else "") + "YARA `-r`, one rule",
    "clamav": ("ZIP collection: " if size == "archives" else "") + "ClamAV `clamscan -r`, one .ndb signature",
}
lines = [
    f"## Tree: {size} ({files:,} files, {dirs:,} directories)" if size not in ("archives", "mixed") else
    f"## Tree: archives ({files:,} archives holding {members:,} members, as ZIP, ARJ and LZH)"
    if size == "archives" else
    f"## Tree: {mixed_title}",
    "",
    f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {cpu()}, "
    f"{os.cpu_count()} cores, Linux {platform.release()}; "
    + {"cold": "the page cache dropped before every run",
       "slow": "the tree served by `bench/slow_share` (libfuse3), 0.5 ms before every answer, "
               "nothing cached by the kernel"}.get(size, "warm cache")
    + ", one untimed warm-up each.",
    f"{com:,} COM files ({com_large:,} longer than 1701 bytes), {infected} infected; "
    + ("every heal runs on a fresh copy of the collection, made outside the timing. The programs "
       "deflate about two to one, as real ones do." if size in ("archives", "mixed") else
       "the infected samples are put back before every timed run of klaricom, outside the timing."),
    *({"archives": ["The archive floor maps each ZIP archive, walks its central directory and inflates "
                    "each COM member, comparing its CRC-32 with the directory's, and does nothing else; "
                    "the ARJ and LZH collections hold the same members."],
       "mixed": ["The floor of the parts runs, one after the other: `bench/floor --threads 32` over "
                 "the host directories and over the files of the floppy, hard-disk and CD images as "
                 "host directories, `bench/archive_floor --threads 32` over the ZIP archives, and "
                 "`lhasa t` and `arj t`, 32 at once, over the LZH and ARJ archives (which unpack "
                 "every member, not only the COM programs)."]}.get(size, [])),
    "The steal column is the share of the machine's CPU time that its host took while the "
    "contender ran: on a shared virtual machine, threads that wait for a CPU show there.",
    "",
    f"| contender | median s | mean ± sd s | min–max s | runs | vs. {short_reference[reference]} | klaricom faster by | peak RSS MiB | steal |",
    "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
]
for name, r in contenders:
    against = {"arj_clamav": "arj", "lzh_clamav": "lzh"}.get(name, "klaricom")
    speedup = (r["median"] / by_name[against]["median"]
               if name in ("yara", "clamav", "arj_clamav", "lzh_clamav") and against in by_name else None)
    stolen = "—" if r["steal"] is None else f"{100 * r['steal']:.0f}%"
    lines.append(
        f"| {labels[name]} | {r['median']:.3f} | {r['mean']:.3f} ± {r['stddev'] or 0:.3f} | "
        f"{r['min']:.3f}–{r['max']:.3f} | {len(r['times'])} | {r['median'] / floor:.2f}× | "
        f"{f'{speedup:.1f}×' if speedup else '—'} | {r['rss_kib'] / 1024:.1f} | {stolen} |")

calls = {}
for line in open(os.path.join(work, "strace.txt")):
    match = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
    if match:
        calls[match.group(2)] = int(match.group(1))
lines += ["", f"System calls of one klaricom run (`strace -c -f`), per COM file longer than 1701 bytes:", "",
          "| call | count | per COM file |", "| --- | ---: | ---: |"]
for name in ("openat", "pread64", "close", "newfstatat", "getdents64", "fdatasync", "ftruncate"):
    if name in calls:
        lines.append(f"| {name} | {calls[name]:,} | {calls[name] / max(com_large, 1):.2f} |")

lines += ["", "Targets:", ""]


def target(text, ratio, met):
    lines.append(f"- {text}: {ratio}, {'met' if met else 'not met'}.")


def median(name):
    return by_name[name]["median"] if name in by_name else None


rss = by_name["klaricom"]["rss_kib"] / 1024
rss_file = os.path.join(sections_dir, "rss.json")
rss_seen = json.load(open(rss_file)) if os.path.exists(rss_file) else {}
rss_seen[size] = rss
json.dump(rss_seen, open(rss_file, "w"))
if size == "archives":
    if "afloor32" in by_name:
        threaded = by_name["afloor32"]["median"]
        target("ZIP: klaricom (--report-only) within 1.5× the 32-thread archive floor",
               f"{ours / threaded:.2f}×", ours <= 1.5 * threaded)
    if "jobs1" in by_name:
        alone = by_name["jobs1"]["median"]
        target("ZIP: klaricom (--report-only) at least 2× faster than with --jobs 1",
               f"{alone / ours:.2f}×", alone >= 2 * ours)
    if "clamav" in by_name:
        speedup = by_name["clamav"]["median"] / ours
        target("ZIP: klaricom at least 60× faster than ClamAV", f"{speedup:.1f}×", speedup >= 60)
    for name, label in (("afloor", "the one-thread archive floor"), ("unzip", "unzip -t of every archive")):
        if name in by_name:
            lines.append(f"- ZIP: klaricom against {label}: {ours / by_name[name]['median']:.2f}× its time.")
    for kind, test, label in (("arj", "arjt", "arj t"), ("lzh", "lhat", "lhasa t")):
        if kind in by_name and test in by_name:
            mine = by_name[kind]["median"]
            lines.append(f"- {kind.upper()}: klaricom against {label} of every archive: "
                         f"{mine / by_name[test]['median']:.2f}× its time"
                         + (f"; {by_name[kind + '_clamav']['median'] / mine:.1f}× faster than ClamAV"
                            if kind + "_clamav" in by_name else "") + ".")
    lines.append("- YARA does not open archives, so it finds none of the infected members; "
                 "ClamAV reports each archive that holds one, and repairs none.")
elif size == "mixed":
    if "mfloor" in by_name:
        target("klaricom (--report-only) within 1.5× the best parallel floor of its parts",
               f"{ours / floor:.2f}×", ours <= 1.5 * floor)
    if "jobs1" in by_name:
        lines.append(f"- against --jobs 1: klaricom takes {ours / by_name['jobs1']['median']:.2f}× its time.")
    if "clamav" in by_name:
        lines.append(f"- {by_name['clamav']['median'] / ours:.1f}× faster than ClamAV, which opens the "
                     "archives and CD images but not the FAT images.")
else:
    target("klaricom within 1.3× the walk floor (find)", f"{ours / floor:.2f}×", ours <= 1.3 * floor)
sequential, threaded = median("floor"), median("floor32")
reading = median("report")
if size in ("default", "small", "image", "large") and sequential and reading:
    target("warm: klaricom (--report-only) within 1.0× the sequential check floor",
           f"{reading / sequential:.2f}×", reading <= sequential)
    if threaded:
        lines.append(f"- against the 32-thread check floor: klaricom (--report-only) takes "
                     f"{reading / threaded:.2f}× its time.")
if size == "cold" and sequential and threaded:
    target("cold: klaricom within 1.3× the 32-thread check floor", f"{ours / threaded:.2f}×",
           ours <= 1.3 * threaded)
    target("cold: klaricom faster than the sequential check floor", f"{ours / sequential:.2f}×",
           ours < sequential)
if size == "slow" and sequential and threaded:
    target("slow share: klaricom within 1.5× the 32-thread check floor", f"{ours / threaded:.2f}×",
           ours <= 1.5 * threaded)
    target("slow share: klaricom at least 8× faster than the sequential check floor",
           f"{sequential / ours:.1f}×", sequential >= 8 * ours)
if size not in ("cold", "slow", "default", "small", "image", "large"):
    for name, label in (("floor", "the sequential check floor"), ("floor32", "the 32-thread check floor")):
        if name in by_name:
            lines.append(f"- against {label}: klaricom takes {ours / by_name[name]['median']:.2f}× its time.")
if size not in ("archives", "mixed"):
    for name, factor in (("yara", 30 if size == "default" else 20), ("clamav", 150 if size == "default" else 50)):
        if name in by_name:
            speedup = by_name[name]["median"] / ours
            target(f"at least {factor}× faster than {name}", f"{speedup:.1f}×", speedup >= factor)
same = os.path.join(work, "transcripts.txt")
if os.path.exists(same):
    lines.append("- the transcripts and healed files of the default jobs byte for byte those of --jobs 1 ("
                 + "; ".join(line.strip() for line in open(same) if line.strip())
                 + "): met (the bench stops where they are not).")
renames = os.path.join(work, "renames.txt")
if os.path.exists(renames):
    count, visits, heals = (int(x) for x in open(renames).read().split())
    target(f"{heals} heals in a floppy image inside a ZIP: one rename of the archive per visit of "
           "the image", f"{count} renames over {visits} visit", count <= visits)
ceiling = 64 if size in ("archives", "mixed") else 16
target(f"peak RSS at most {ceiling} MiB", f"{rss:.1f} MiB", rss <= ceiling)
if size == "large" and "default" in rss_seen:
    ratio = rss / rss_seen["default"]
    target("peak RSS on 1,000,000 files within 1.2× that on 200,000", f"{ratio:.2f}×", ratio <= 1.2)
if "image" in by_name:
    ratio = by_name["image"]["median"] / ours
    target("the FAT32 image within 2× the host directory", f"{ratio:.2f}×", ratio <= 2)
lines.append("")
open(os.path.join(sections_dir, size + ".md"), "w").write("\n".join(lines))

order = ["small", "default", "large", "image", "cold", "slow", "archives", "mixed", "bounds"]
with open(results, "w") as out:
    out.write("# Benchmark results\n\nWritten by `bench/run`; do not edit by hand, but for the last section, `bench/results/bounds.md`. "
              "Each section is the latest run of its tree size.\n\n"
              "![Median time of each contender in each case](times.svg)\n\n"
              "![Cost per file as the tree grows](per_file.svg)\n\n")
    for name in order:
        path = os.path.join(sections_dir, name + ".md")
        if os.path.exists(path):
            out.write(open(path).read() + "\n")
