"""Draws the benchmark figures of bench/results/*.md as SVG pictures beside
bench/RESULTS.md: the time of each contender in each case, and the cost per
file of each contender as the tree grows from 20,000 to 1,000,000 files.

Run by bench/run after each report; needs Debian's python3-matplotlib."""
import os
import re
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402

results = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "results")
# Files in each tree that bench/run makes, by section.
tree_files = {"small": 20_000, "default": 200_000, "large": 1_000_000}
order = ["small", "default", "large", "image", "cold", "slow", "archives", "mixed"]

# A contender's short name, from the label its table row gives.
short = [
    ("ARJ collection: `arj t`", "arj t"), ("ARJ collection: klaricom", "klaricom, ARJ"),
    ("ARJ collection: ClamAV", "ClamAV, ARJ"), ("LZH collection: lhasa", "lhasa t"),
    ("LZH collection: klaricom", "klaricom, LZH"), ("LZH collection: ClamAV", "ClamAV, LZH"),
    ("archive_floor`, one thread", "archive floor, 1 thread"),
    ("archive_floor --threads 32", "archive floor, 32 threads"),
    ("best parallel floor", "floor of the parts"),
    ("walk floor", "find"), ("one thread", "floor, 1 thread"), ("--threads 32", "floor, 32 threads"),
    ("unzip", "unzip -t"), ("--jobs 1", "klaricom --jobs 1"), ("--jobs 8", "klaricom --jobs 8"), ("--report-only", "klaricom --report-only"),
    ("healing", "klaricom heal"), ("FAT32 image", "klaricom, FAT32 image"), ("klaricom over", "klaricom"),
    ("YARA", "YARA"), ("ClamAV", "ClamAV"),
]


def name_of(label):
    for key, name in short:
        if key in label:
            return name
    return label[:24]


def medians(section):
    """contender -> median seconds, from the table of contenders of a section."""
    found = {}
    path = os.path.join(results, section + ".md")
    if not os.path.exists(path):
        return found
    inside = False
    for line in open(path):
        if line.startswith("| contender"):
            inside = True
            continue
        if inside and not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if inside and len(cells) >= 2 and re.fullmatch(r"[\d.]+", cells[1]):
            found.setdefault(name_of(cells[0]), float(cells[1]))
    return found


sections = {section: medians(section) for section in order}
sections = {section: values for section, values in sections.items() if values}
contenders = []
for values in sections.values():
    for name in values:
        if name not in contenders:
            contenders.append(name)
colours = {name: plt.cm.tab20(i % 20) for i, name in enumerate(contenders)}

# Time of each contender, one group of bars per case, on a log scale: the
# peers take a hundred times longer than the floors.
figure, axes = plt.subplots(figsize=(11, 5.5))
width = 0.8 / max(len(contenders), 1)
for i, name in enumerate(contenders):
    xs = [j + i * width for j, values in enumerate(sections.values()) if name in values]
    ys = [values[name] for values in sections.values() if name in values]
    axes.bar(xs, ys, width, label=name, color=colours[name])
axes.set_xticks([j + 0.4 - width / 2 for j in range(len(sections))])
axes.set_xticklabels(list(sections))
axes.set_yscale("log")
axes.set_ylabel("median wall time, s (log scale)")
axes.set_title("Time of each contender in each benchmark case")
axes.legend(fontsize="small", ncol=2)
axes.grid(axis="y", which="both", alpha=0.3)
figure.tight_layout()
figure.savefig(os.path.join(os.path.dirname(results), "times.svg"), metadata={"Date": None})
plt.close(figure)

# Cost per file as the tree grows: a line that stays flat scales linearly.
figure, axes = plt.subplots(figsize=(8, 5))
for name in contenders:
    points = [(tree_files[s], sections[s][name] / tree_files[s] * 1e6)
              for s in tree_files if s in sections and name in sections[s]]
    if len(points) >= 2:
        axes.plot([p[0] for p in points], [p[1] for p in points], marker="o", label=name,
                  color=colours[name])
axes.set_xscale("log")
axes.set_yscale("log")
axes.set_xlabel("files in the tree (log scale)")
axes.set_ylabel("µs per file (log scale)")
axes.set_title("Cost per file as the tree grows")
axes.yaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
axes.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
axes.legend(fontsize="small")
axes.grid(which="both", alpha=0.3)
figure.tight_layout()
figure.savefig(os.path.join(os.path.dirname(results), "per_file.svg"), metadata={"Date": None})
plt.close(figure)
