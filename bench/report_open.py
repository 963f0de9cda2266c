"""The report of a cohort of COUNT copies of one head's results (one refused), opened from the
disk in headless Chromium: seconds from asking for the page until it is loaded with every
picture, three rounds, the median.

    report_open.py HEADMESH WORK COUNT
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "workflow", "scripts"))
from report import write_report  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402


def cohort(headmesh, work, count):
    """OUT with COUNT deliveries made from WORK/head.dat and its record."""
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    subprocess.run([headmesh, "picture", os.path.join(work, "head.dat"),
                    os.path.join(work, "left.png"), "--view", "left", "--size", "320x240"],
                   check=True)
    subprocess.run([headmesh, "picture", os.path.join(work, "head.dat"),
                    os.path.join(work, "face.png"), "--view", "face", "--size", "320x240"],
                   check=True)
    with open(os.path.join(work, "head.dat.json")) as f:
        record = json.load(f)
    paths = []
    for k in range(count):
        name = f"sub-{k:03d}"
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        status = {"name": name, "status": "refused" if k == 7 else "ok", "seconds": 1.0 + k % 9,
                  "message": "sub-007: the file ends before its voxels" if k == 7 else ""}
        if k != 7:
            for picture in ("face.png", "left.png"):
                shutil.copy(os.path.join(work, picture), folder)
            status.update(triangles=record["triangles"] - k, shells=1,
                          enclosed_volume_ml=record["enclosed_volume_ml"],
                          iso_value=record["iso_value"], iso_value_from=record["iso_value_from"],
                          histogram=record["histogram"])
        path = os.path.join(folder, "status.json")
        with open(path, "w") as f:
            json.dump(status, f)
        paths.append(path)
    write_report(paths, os.path.join(out, "report.html"))
    return os.path.join(out, "report.html")


def main():
    headmesh, work, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    page = cohort(headmesh, work, count)
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--disable-gpu", "--window-size=1280,900"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    rounds = []
    try:
        for _ in range(3):
            driver.get("about:blank")
            began = time.monotonic()
            driver.get("file://" + page)
            while not driver.execute_script(
                    "return Array.from(document.images).every(i => i.complete)"):
                time.sleep(0.01)
            rounds.append(time.monotonic() - began)
    finally:
        driver.quit()
    print(f"report of {count} deliveries, loaded with every picture in Chromium: "
          f"{statistics.median(rounds):.2f} s (rounds {', '.join(f'{r:.2f}' for r in rounds)})")


if __name__ == "__main__":
    main()
