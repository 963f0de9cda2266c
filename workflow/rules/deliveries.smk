# The deliveries of an archive, the options each gets, and the summary of their results.

import csv
import json
import os
import shlex
import subprocess
import sys

from snakemake.exceptions import WorkflowError

RESULTS = os.path.abspath(config.get("results", "results"))
# On PATH by default; a path is taken from the folder Snakemake runs in.
HEADMESH = str(config.get("headmesh", "headmesh"))
if "/" in HEADMESH:
    HEADMESH = os.path.abspath(HEADMESH)
FORMATS = " ".join(str(config.get("formats", "dat")).split())
TISSUE = str(config.get("tissue", ""))
PICTURES = str(config.get("pictures", "yes")).lower() not in ("no", "false", "0", "off")
PYTHON = sys.executable

sys.path.insert(0, os.path.join(workflow.basedir, "scripts"))
from report import write_report  # noqa: E402

# What names a delivery: a folder by its whole name (DICOM folders are often named by UIDs,
# with dots), a file by its name less one of these extensions. MetaImage data files and hidden
# entries are not deliveries.
EXTENSIONS = (".nii.gz", ".nii", ".mha", ".mhd", ".inr", ".zip")
DATA_FILES = (".raw", ".zraw")
SUMMARY_COLUMNS = ("name", "status", "message", "series_instance_uid", "triangles",
                   "enclosed_volume_ml", "seconds")

for format in FORMATS.split():
    if format not in ("dat", "stl", "ply", "obj", "3mf"):
        raise WorkflowError(f"formats: {format!r} is not one of dat, stl, ply, obj, 3mf")
if TISSUE not in ("", "bone", "skin"):
    raise WorkflowError(f"tissue: {TISSUE!r} is not bone or skin")


def headmesh_version():
    try:
        said = subprocess.run([HEADMESH, "--version"], capture_output=True, text=True,
                              check=True).stdout.split()
    except (OSError, subprocess.CalledProcessError) as e:
        raise WorkflowError(f"headmesh={HEADMESH}: cannot run it ({e}); install headmesh or "
                            "give its path as headmesh=PATH")
    return said[-1] if said else "unknown"


def name_of(entry, folder):
    if os.path.isdir(os.path.join(folder, entry)):
        return entry
    lower = entry.lower()
    for extension in EXTENSIONS:
        if lower.endswith(extension) and len(entry) > len(extension):
            return entry[: -len(extension)]
    return None


def from_folder(folder):
    found, skipped = {}, []
    for entry in sorted(os.listdir(folder)):
        if entry.startswith(".") or entry.lower().endswith(DATA_FILES):
            continue
        name = name_of(entry, folder)
        if name is None:
            skipped.append(entry)
            continue
        found.setdefault(name, []).append(os.path.join(folder, entry))
    if skipped:
        print(f"deliveries: not a delivery, skipped: {', '.join(skipped)}", file=sys.stderr)
    return found


def from_manifest(path):
    found = {}
    base = os.path.dirname(os.path.abspath(path))
    with open(path, newline="") as f:
        for number, row in enumerate(csv.reader(f, delimiter="\t"), 1):
            if not row or row[0].startswith("#") or (number == 1 and row[0] == "path"):
                continue
            where = os.path.join(base, row[0])
            name = row[1] if len(row) > 1 and row[1] else name_of(os.path.basename(where.rstrip("/")), os.path.dirname(where)) or os.path.basename(where)
            if "/" in name or name.startswith("."):
                raise WorkflowError(f"{path}:{number}: the name {name!r} cannot be a folder's")
            found.setdefault(name, []).append(
                {"path": where, "series": row[2] if len(row) > 2 else "",
                 "tissue": row[3] if len(row) > 3 else ""})
    return found


def find_deliveries(where):
    if os.path.isfile(where) and where.endswith(".tsv"):
        found = from_manifest(where)
    elif os.path.isdir(where):
        found = {n: [{"path": p, "series": "", "tissue": ""} for p in paths]
                 for n, paths in from_folder(where).items()}
    else:
        raise WorkflowError(f"deliveries={where}: neither a folder nor a .tsv manifest")
    twice = {n: e for n, e in found.items() if len(e) > 1}
    if twice:
        lines = "; ".join(f"{n}: " + ", ".join(os.path.basename(e["path"]) for e in entries)
                          for n, entries in sorted(twice.items()))
        raise WorkflowError(f"two deliveries would share a name, and so a result folder: "
                            f"{lines}; rename one")
    return {n: entries[0] for n, entries in found.items()}


def delivery_options(name):
    d = DELIVERIES[name]
    options = []
    if d["series"]:
        options += ["--series", d["series"]]
    if d["tissue"] or TISSUE:
        options += ["--tissue", d["tissue"] or TISSUE]
    return " ".join(shlex.quote(o) for o in options)


def write_summary(statuses, output):
    rows = []
    for path in statuses:
        with open(path) as f:
            status = json.load(f)
        rows.append([str(status.get(c, "")) for c in SUMMARY_COLUMNS])
    rows.sort()
    partial = output + ".part"
    with open(partial, "w", newline="") as f:
        writer = csv.writer(f, delimiter="\t", lineterminator="\n")
        writer.writerow(SUMMARY_COLUMNS)
        writer.writerows([[v.replace("\t", " ").replace("\n", " ") for v in row] for row in rows])
    os.replace(partial, output)


if "deliveries" not in config:
    raise WorkflowError("give the deliveries: --config deliveries=FOLDER_OR_MANIFEST results=OUT")
DELIVERIES = find_deliveries(os.path.abspath(config["deliveries"]))
HEADMESH_VERSION = headmesh_version()
