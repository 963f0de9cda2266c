"""One delivery's pictures, as the workflow's job: RESULTS/NAME/face.png and left.png of its
dataTest.dat, drawn by headmesh picture (no display needed), then pictures.done. A refused
delivery gets none, only pictures.done.

    pictures.py --headmesh PATH --folder RESULTS/NAME
"""

import argparse
import json
import os
import subprocess
import sys

# Each view, at a size that a report's card shows whole.
VIEWS = (("face", "face.png"), ("left", "left.png"))
SIZE = "320x240"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--headmesh", required=True)
    parser.add_argument("--folder", required=True)
    a = parser.parse_args()
    with open(os.path.join(a.folder, "status.json")) as f:
        status = json.load(f)
    done = os.path.join(a.folder, "pictures.done")
    for _, name in VIEWS:
        path = os.path.join(a.folder, name)
        if os.path.exists(path):
            os.remove(path)
    if status.get("status") == "ok":
        for view, name in VIEWS:
            said = subprocess.run([a.headmesh, "picture", os.path.join(a.folder, "dataTest.dat"),
                                   os.path.join(a.folder, name), "--view", view, "--size", SIZE],
                                  capture_output=True, text=True, errors="replace")
            if said.returncode != 0:
                sys.stderr.write(said.stderr)
                sys.exit(said.returncode if 0 < said.returncode < 128 else 1)
    with open(done, "w") as f:
        f.write("")


if __name__ == "__main__":
    main()
