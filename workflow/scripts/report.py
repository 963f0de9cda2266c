"""The cohort's report: OUT/report.html, one page that a browser opens from the disk, with a
card per delivery (its pictures, its figures, the histogram of its scan with the iso-value
marked), refusals first and marked; sortable by any figure, filterable by status. No network,
no framework: the pictures are the files beside it (NAME/face.png, NAME/left.png).

    report.py OUT            (what the summary rule does, from OUT/*/status.json)
"""

import glob
import html
import json
import math
import os
import sys
import urllib.parse

# The figures a card shows and the page sorts by: key in status.json, label, unit.
FIGURES = (("triangles", "triangles", ""), ("enclosed_volume_ml", "enclosed volume", "ml"),
           ("shells", "shells", ""), ("iso_value", "iso-value", ""),
           ("seconds", "seconds", "s"))

STYLE = """
body { font: 14px/1.4 system-ui, sans-serif; margin: 1em 2em; color: #222; background: #fafafa; }
header { display: flex; flex-wrap: wrap; gap: 1em; align-items: baseline; }
h1 { font-size: 1.4em; margin: 0 1em 0 0; }
#cards { display: grid; grid-template-columns: repeat(auto-fill, minmax(330px, 1fr)); gap: 1em;
         margin-top: 1em; }
.card { background: #fff; border: 1px solid #ccc; border-radius: 6px; padding: 0.6em; }
.card[data-status="refused"] { border: 2px solid #c0141b; background: #fff3f3; }
.card h2 { font-size: 1.05em; margin: 0 0 0.3em; overflow-wrap: anywhere; }
.status { font-weight: bold; }
.card[data-status="refused"] .status, .message { color: #c0141b; }
.pictures { display: flex; gap: 4px; }
.pictures img { width: 50%; height: auto; background: #000; }
dl { display: grid; grid-template-columns: auto 1fr; gap: 0 0.8em; margin: 0.4em 0; }
dt { color: #666; } dd { margin: 0; }
svg { display: block; width: 100%; height: 50px; }
.range { display: flex; justify-content: space-between; color: #666; font-size: 0.85em; }
@media print {
  body { background: #fff; margin: 0; } header select, header label { display: none; }
  #cards { grid-template-columns: repeat(2, 1fr); } .card { break-inside: avoid; }
}
"""

SCRIPT = """
const cards = Array.from(document.querySelectorAll('.card'));
const list = document.getElementById('cards');
function order() {
  const key = document.getElementById('sort').value;
  const shown = document.getElementById('filter').value;
  const value = c => key === 'name' ? c.dataset.name : parseFloat(c.dataset[key]);
  cards.sort((a, b) => {
    const refused = (b.dataset.status === 'refused') - (a.dataset.status === 'refused');
    if (refused) return refused;
    const x = value(a), y = value(b);
    if (key === 'name') return x < y ? -1 : x > y ? 1 : 0;
    if (isNaN(x) || isNaN(y)) return isNaN(x) - isNaN(y);
    return y - x;
  });
  for (const c of cards) {
    c.hidden = shown !== 'all' && c.dataset.status !== shown;
    list.appendChild(c);
  }
}
document.getElementById('sort').addEventListener('change', order);
document.getElementById('filter').addEventListener('change', order);
order();
"""


def dataset_key(key):
    """A figure's attribute name: data-enclosed-volume-ml for enclosed_volume_ml."""
    return key.replace("_", "-")


def script_key(key):
    """The same as the page's script reads it: dataset.enclosedVolumeMl."""
    first, *rest = key.split("_")
    return first + "".join(word.capitalize() for word in rest)


def number(value):
    try:
        x = float(value)
    except (TypeError, ValueError):
        return None
    return x if math.isfinite(x) else None


def histogram_svg(status):
    """The scan's histogram, counts on a logarithmic scale, with the iso-value as a red line."""
    h = status.get("histogram") or {}
    counts, lo, hi = h.get("counts") or [], number(h.get("from")), number(h.get("to"))
    if not counts or lo is None or hi is None or hi <= lo:
        return ""
    top = max(math.log1p(c) for c in counts) or 1
    width = 100.0 / len(counts)
    bars = "".join(
        f'<rect x="{i * width:.3f}" y="{40 * (1 - math.log1p(c) / top):.3f}" '
        f'width="{width:.3f}" height="{40 * math.log1p(c) / top:.3f}" fill="#777"/>'
        for i, c in enumerate(counts) if c > 0)
    iso = number(status.get("iso_value"))
    mark = ""
    if iso is not None and lo <= iso <= hi:
        x = 100 * (iso - lo) / (hi - lo)
        mark = f'<line x1="{x:.3f}" x2="{x:.3f}" y1="0" y2="40" stroke="#c0141b" stroke-width="0.8"/>'
    label = html.escape(f"values {lo:g} to {hi:g}; iso-value {iso:g}" if iso is not None else "")
    return (f'<svg viewBox="0 0 100 40" preserveAspectRatio="none" role="img" '
            f'aria-label="{label}"><title>{label}</title>{bars}{mark}</svg>'
            f'<div class="range"><span>{lo:g}</span><span>{hi:g}</span></div>')


def card(status, pictures):
    name = str(status.get("name", ""))
    ok = status.get("status") == "ok"
    attributes = {"status": "ok" if ok else "refused", "name": name}
    for key, _, _ in FIGURES:
        value = number(status.get(key))
        attributes[key] = "" if value is None else f"{value:g}"
    data = " ".join(f'data-{dataset_key(k)}="{html.escape(v)}"' for k, v in attributes.items())
    parts = [f'<article class="card" {data}>', f"<h2>{html.escape(name)}</h2>",
             f'<div class="status">{"ok" if ok else "refused"}</div>']
    if not ok:
        parts.append(f'<p class="message">{html.escape(str(status.get("message", "")))}</p>')
    if ok and pictures:
        folder = urllib.parse.quote(name)
        parts.append(f'<div class="pictures"><img src="{folder}/face.png" alt="{html.escape(name)}, '
                     f'the face"><img src="{folder}/left.png" alt="{html.escape(name)}, the left '
                     "side\"></div>")
    rows = []
    series = " ".join(str(status.get(k, "")) for k in ("series_number", "modality") if status.get(k))
    if status.get("series_description"):
        series += f' "{status["series_description"]}"'
    if series:
        rows.append(("series", series))
    if ok and status.get("iso_value_from"):
        rows.append(("iso from", str(status["iso_value_from"]).replace("_", " ")))
    for key, label, unit in FIGURES:
        if attributes[key]:
            rows.append((label, f"{attributes[key]} {unit}".strip()))
    parts.append("<dl>" + "".join(f"<dt>{html.escape(k)}</dt><dd>{html.escape(v)}</dd>"
                                  for k, v in rows) + "</dl>")
    if ok:
        parts.append(histogram_svg(status))
    parts.append("</article>")
    return "\n".join(parts)


def write_report(status_paths, output, pictures=True):
    statuses = []
    for path in status_paths:
        with open(path) as f:
            statuses.append(json.load(f))
    statuses.sort(key=lambda s: (s.get("status") == "ok", str(s.get("name", ""))))
    refused = sum(s.get("status") != "ok" for s in statuses)
    options = '<option value="name">name</option>' + "".join(
        f'<option value="{script_key(k)}">{html.escape(label)}</option>'
        for k, label, _ in FIGURES)
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>headmesh: {len(statuses)} deliveries</title>
<style>{STYLE}</style></head>
<body><header><h1>headmesh: {len(statuses)} deliveries, {refused} refused</h1>
<label>sort by <select id="sort">{options}</select></label>
<label>show <select id="filter"><option value="all">all</option><option value="ok">ok</option>
<option value="refused">refused</option></select></label></header>
<main id="cards">
{chr(10).join(card(s, pictures) for s in statuses)}
</main>
<script>{SCRIPT}</script>
</body></html>
"""
    partial = output + ".part"
    with open(partial, "w") as f:
        f.write(page)
    os.replace(partial, output)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: report.py OUT")
    out = sys.argv[1]
    write_report(sorted(glob.glob(os.path.join(out, "*", "status.json"))),
                 os.path.join(out, "report.html"),
                 pictures=any(glob.glob(os.path.join(out, "*", "face.png"))))
