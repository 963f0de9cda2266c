"""One delivery through headmesh, as the workflow's job: RESULTS/NAME/dataTest.dat, its record,
each other format asked for, headmesh.log, and last status.json, the row of the summary.

    convert.py --headmesh PATH --name NAME --input PATH --results OUT --formats "dat stl"
               [--series N] [--tissue bone|skin]

headmesh's exit status 1 (the input is refused) is a result: status "refused" with its message,
and this job ends with 0. Any other failure ends the job with headmesh's status, so the workflow
fails it and a later run retries it. Stopped by a signal, the job stops headmesh (which removes
its temporary file) and removes its own partial files. The delivery's path is never written:
it may name the patient; messages name the delivery by NAME.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

REFUSED = 1
running = None
partial_files = []


def stop(signum, _frame):
    """Ends headmesh first, so that it removes its temporary file, then our partial files."""
    if running and running.poll() is None:
        running.send_signal(signal.SIGTERM)
        try:
            running.wait(timeout=30)
        except subprocess.TimeoutExpired:
            running.kill()
    for path in partial_files:
        if os.path.exists(path):
            os.remove(path)
    os._exit(128 + signum)


def run(command, log, delivery, name):
    """headmesh's exit status, its standard error appended to the log with the delivery's path
    replaced by NAME."""
    global running
    running = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, errors="replace")
    out, err = running.communicate()
    status = running.returncode
    running = None
    said = (err + out).replace(delivery, name)
    log.write("$ headmesh " + " ".join(a.replace(delivery, name) for a in command[1:]) + "\n")
    log.write(said + f"exit status {status}\n")
    log.flush()
    return status, said


def main():
    parser = argparse.ArgumentParser()
    for option in ("--headmesh", "--name", "--input", "--results", "--formats"):
        parser.add_argument(option, required=True)
    parser.add_argument("--series", default="")
    parser.add_argument("--tissue", default="")
    a = parser.parse_args()
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop)
    folder = os.path.join(a.results, a.name)
    os.makedirs(folder, exist_ok=True)
    status_path = os.path.join(folder, "status.json")
    log_path = os.path.join(folder, "headmesh.log")
    partial_files.extend([log_path + ".part", status_path + ".part"])
    options = (["--series", a.series] if a.series else []) + \
              (["--tissue", a.tissue] if a.tissue else [])
    formats = a.formats.split()
    outputs = ["dataTest.dat"] + [f"head.{f}" for f in formats if f != "dat"]
    # An earlier run's results go first: a refusal must not stand beside an old mesh.
    for output in outputs + ["status.json", "headmesh.log"]:
        for path in (os.path.join(folder, output), os.path.join(folder, output + ".json")):
            if os.path.exists(path):
                os.remove(path)
    began = time.monotonic()
    result = {"name": a.name, "status": "ok", "message": "", "series_instance_uid": "",
              "triangles": "", "enclosed_volume_ml": "", "seconds": ""}
    with open(log_path + ".part", "w") as log:
        for output in outputs:
            command = [a.headmesh, "volume", a.input, os.path.join(folder, output)] + options
            status, said = run(command, log, a.input, a.name)
            if status == REFUSED:
                lines = [line for line in said.splitlines() if line.startswith("headmesh: ")]
                result["status"] = "refused"
                result["message"] = lines[-1][len("headmesh: "):] if lines else said.strip()
                break
            if status != 0:
                sys.stderr.write(said)
                log.close()
                os.replace(log_path + ".part", log_path)
                sys.exit(status if 0 < status < 128 else 1)
    os.replace(log_path + ".part", log_path)
    if result["status"] == "ok":
        with open(os.path.join(folder, "dataTest.dat.json")) as f:
            record = json.load(f)
        stack = record.get("dicom_stack", {})
        result["series_instance_uid"] = stack.get("series_instance_uid", "")
        result["triangles"] = record["triangles"]
        result["enclosed_volume_ml"] = record["enclosed_volume_ml"]
        # For the report: what was read, where the surface lies, how many shells it has.
        for key in ("series_number", "series_description", "modality"):
            if stack.get(key):
                result[key] = stack[key]
        for key in ("iso_value", "iso_value_from", "histogram"):
            if key in record:
                result[key] = record[key]
        result["shells"] = len(record.get("shells_ml", []))
    result["seconds"] = round(time.monotonic() - began, 2)
    with open(status_path + ".part", "w") as f:
        json.dump(result, f, indent=2)
        f.write("\n")
    os.replace(status_path + ".part", status_path)


if __name__ == "__main__":
    main()
