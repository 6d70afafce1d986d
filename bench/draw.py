"""Draws the benchmark figures of bench/results/*.md as SVG pictures beside
bench/RESULTS.md: the time of each contender in each case, and the cost per
file of each contender as the tree grows from 20,000 to 1,000,000 files.

A run with --quick measures no peers: their figures from the case's last run
that did are kept in bench/results/figures.json and drawn hatched, with the
date they were measured, so that no picture loses a peer or mixes dates
without saying so.

Run by bench/run after each report; needs Debian's python3-matplotlib."""
import json
import os
import re
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.patches  # noqa: E402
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


def read_section(section):
    """(when it was measured, contender -> median seconds) of a section's table."""
    found = {}
    measured = None
    path = os.path.join(results, section + ".md")
    if not os.path.exists(path):
        return measured, found
    inside = False
    for line in open(path):
        when = re.match(r"Measured (\d{4}-\d\d-\d\d)", line)
        if when and measured is None:
            measured = when.group(1)
        if line.startswith("| contender"):
            inside = True
            continue
        if inside and not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if inside and len(cells) >= 2 and re.fullmatch(r"[\d.]+", cells[1]):
            found.setdefault(name_of(cells[0]), float(cells[1]))
    return measured or "undated", found


# Each section's figures, with those of its earlier runs that this run left
# out (the peers of a --quick run) taken from what was kept of them.
kept_path = os.path.join(results, "figures.json")
kept = json.load(open(kept_path)) if os.path.exists(kept_path) else {}
sections, dates, earlier = {}, {}, set()  # earlier: (section, contender) from an earlier run
for section in order:
    measured, values = read_section(section)
    if not values:
        continue
    before = kept.get(section, {})
    for name, figure in before.items():
        if name not in values:
            values[name] = figure["median"]
            earlier.add((section, name))
    kept[section] = {name: before[name] if (section, name) in earlier else
                     {"median": median, "measured": measured} for name, median in values.items()}
    sections[section] = values
    dates[section] = measured
with open(kept_path, "w") as out:
    json.dump(kept, out, indent=1, sort_keys=True)
    out.write("\n")

contenders = []
for values in sections.values():
    for name in values:
        if name not in contenders:
            contenders.append(name)
colours = {name: plt.cm.tab20(i % 20) for i, name in enumerate(contenders)}
all_dates = sorted(set(dates.values()) | {kept[s][n]["measured"] for s, n in earlier})
span = all_dates[0] if len(all_dates) == 1 else f"{all_dates[0]} to {all_dates[-1]}"

# Time of each contender, one group of bars per case, on a log scale: the
# peers take a hundred times longer than the floors. The legend stands
# beside the axes, where no bar can lie under it.
figure, axes = plt.subplots(figsize=(13, 5.5))
width = 0.8 / max(len(contenders), 1)
for i, name in enumerate(contenders):
    for j, (section, values) in enumerate(sections.items()):
        if name not in values:
            continue
        old = (section, name) in earlier
        axes.bar(j + i * width, values[name], width, color=colours[name],
                 hatch="//" if old else None, edgecolor="black" if old else colours[name],
                 linewidth=0.4)
axes.set_xticks([j + 0.4 - width / 2 for j in range(len(sections))])
axes.set_xticklabels([f"{section}\n{dates[section]}" for section in sections])
axes.set_yscale("log")
axes.set_ylabel("median wall time, s (log scale)")
axes.set_title(f"Time of each contender in each benchmark case (measured {span})")
handles = [matplotlib.patches.Patch(color=colours[name], label=name) for name in contenders]
if earlier:
    handles.append(matplotlib.patches.Patch(
        facecolor="white", edgecolor="black", hatch="//",
        label="hatched: from an earlier run of the case\n" + ", ".join(
            sorted({f"{s} {kept[s][n]['measured']}" for s, n in earlier}))))
axes.legend(handles=handles, fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1))
axes.grid(axis="y", which="both", alpha=0.3)
figure.tight_layout()
figure.savefig(os.path.join(os.path.dirname(results), "times.svg"), metadata={"Date": None})
plt.close(figure)

# Cost per file as the tree grows: a line that stays flat scales linearly.
# Each axis is labelled at 1, 2 and 5 of every power of ten it spans, and
# the x axis at the trees' own sizes.
figure, axes = plt.subplots(figsize=(10, 5))
for name in contenders:
    points = [(tree_files[s], sections[s][name] / tree_files[s] * 1e6, (s, name) in earlier)
              for s in tree_files if s in sections and name in sections[s]]
    if len(points) >= 2:
        axes.plot([p[0] for p in points], [p[1] for p in points], label=name, color=colours[name])
        for x, y, old in points:
            axes.plot(x, y, marker="o", color=colours[name], markerfacecolor="white" if old else None)
axes.set_xscale("log")
axes.set_yscale("log")
axes.set_xlabel("files in the tree (log scale)")
axes.set_ylabel("µs per file (log scale)")
dated = ", ".join(f"{s} {dates[s]}" for s in tree_files if s in sections)
axes.set_title(f"Cost per file as the tree grows ({dated}; hollow: from an earlier run)"
               if earlier else f"Cost per file as the tree grows ({dated})", fontsize="medium")
axes.set_xticks([tree_files[s] for s in tree_files if s in sections])
axes.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda x, _: f"{x:,.0f}"))
axes.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
axes.yaxis.set_major_locator(matplotlib.ticker.LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
axes.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda y, _: f"{y:g}"))
axes.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
axes.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1))
axes.grid(which="both", alpha=0.3)
figure.tight_layout()
figure.savefig(os.path.join(os.path.dirname(results), "per_file.svg"), metadata={"Date": None})
plt.close(figure)
