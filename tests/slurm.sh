#!/usr/bin/env bash
# The workflow on a real one-node Slurm, made for the purpose and taken down after, against a
# local run of the same deliveries: meshes byte for byte, records and summaries equal except
# for times and paths. As root; not part of the test command (it installs slurm-wlm and munge
# and starts daemons). Prints a line per step and a verdict; the daemons write to a log of
# their own, which a failed run keeps and names.
#   tests/slurm.sh [HEADMESH]     (default: build/headmesh/headmesh)
# Never touches /etc/slurm or an existing munge key: the configuration lives in a temporary
# folder (SLURM_CONF), and munged runs with a key and sockets of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
headmesh=$(realpath "${1:-$root/build/headmesh/headmesh}")
[ "$(id -u)" = 0 ] || { echo "tests/slurm.sh: run as root" >&2; exit 2; }
began=$(date +%s)
step() { echo "slurm test: $*"; }

step "installing slurm-wlm, munge and snakemake where missing"
missing=()
for p in slurm-wlm munge snakemake python3-pydicom python3-nibabel; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    # apt's own chatter (debconf's notes) only when the install fails.
    apt_log=$(mktemp)
    { apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
        >"$apt_log" 2>&1 || { cat "$apt_log" >&2; exit 1; }
    rm -f "$apt_log"
fi

work=$(mktemp -d /tmp/headmesh-slurm-XXXXXX)
chmod 755 "$work"
logs=$work/daemons.log
pids=()
cleanup() {
    status=$?
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ "$status" != 0 ]; then
        kept=$(mktemp -d /tmp/headmesh-slurm-logs-XXXXXX)
        cp -r "$logs" "$work/slurm/log" "$work"/*.txt "$kept"/ 2>/dev/null || true
        echo "slurm test: the daemons' logs and the workflow's output are in $kept"
    fi
    rm -rf "$work"
    [ "$status" = 0 ] && echo "slurm test: passed in $(( $(date +%s) - began )) s" ||
        echo "slurm test: FAILED (status $status) after $(( $(date +%s) - began )) s"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "starting munged with a key of its own"
mkdir -p "$work/munge" && chown munge: "$work/munge" 2>/dev/null || true
dd if=/dev/urandom bs=1 count=1024 of="$work/munge/munge.key" status=none
chown munge: "$work/munge/munge.key" && chmod 400 "$work/munge/munge.key"
socket=$work/munge/munge.socket
runuser -u munge -- munged --foreground --key-file "$work/munge/munge.key" \
    --socket "$socket" --pid-file "$work/munge/munged.pid" --seed-file "$work/munge/seed" \
    --log-file "$work/munge/munged.log" >>"$logs" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done

step "writing slurm.conf for this machine into $work/slurm"
node=$(hostname -s)
cpus=$(nproc)
memory=$(( $(awk '/MemTotal/ { print int($2 / 1024) }' /proc/meminfo) * 9 / 10 ))
mkdir -p "$work/slurm/state" "$work/slurm/spool" "$work/slurm/log"
export SLURM_CONF=$work/slurm/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=headmesh-test
SlurmctldHost=$node
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/slurm/state
SlurmdSpoolDir=$work/slurm/spool
SlurmctldPidFile=$work/slurm/slurmctld.pid
SlurmdPidFile=$work/slurm/slurmd.pid
SlurmctldLogFile=$work/slurm/log/slurmctld.log
SlurmdLogFile=$work/slurm/log/slurmd.log
SlurmctldPort=16817
SlurmdPort=16818
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ReturnToService=2
# Without an accounting daemon, Snakemake reads each job's end from squeue and sacct's view of
# the controller: keep ended jobs there long enough.
MinJobAge=600
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=$node CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF

step "starting slurmctld and slurmd"
slurmctld -D -f "$SLURM_CONF" >>"$logs" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" >>"$logs" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    sinfo -h -o %T 2>/dev/null | grep -q idle && break
    sleep 0.2
done
sinfo -h -o "%P %T %c %m" 2>>"$logs" | grep -q idle || { echo "the node never became idle" >&2; exit 1; }
step "node $node idle: $(sinfo -h -o '%c CPUs, %m MB')"

step "writing deliveries: two NIfTI heads, an MR series as a folder and as a ZIP, a damaged NIfTI"
in=$work/in
mkdir -p "$in"
for layout in nifti-sform nifti-qform; do
    mkdir "$work/$layout"
    # The whole output, then its first line: head would end the writer early, and pipefail
    # would report it.
    path=$(/usr/bin/python3 "$root/tests/phantom.py" "$layout" "$work/$layout")
    path=${path%%$'\n'*}
    cp "$path" "$in/$layout.${path#*.}"
done
/usr/bin/python3 "$root/tests/deliveries.py" multiecho "$in/series" >/dev/null
(cd "$in/series" && /usr/bin/python3 -m zipfile -c "$in/series-zip.zip" *)
head -c 200 "$in/nifti-sform.nii" >"$in/damaged.nii"

run() { # FOLDER [snakemake options]: one run of the workflow from FOLDER into FOLDER/out
    local folder=$1
    shift
    mkdir -p "$folder"
    (cd "$folder" && snakemake --snakefile "$root/workflow/Snakefile" --keep-going \
        --rerun-incomplete --config deliveries="$in" results="$folder/out" \
        headmesh="$headmesh" formats="dat stl" "$@") >"$folder.txt" 2>&1 ||
        { cat "$folder.txt" >&2; return 1; }
}
step "running the workflow locally"
run "$work/local" --cores 2
step "running the workflow on Slurm, deliveries in groups of 3"
# Snakemake guesses the account with sacct, by USER, and goes on without one when this
# cluster, which keeps no accounts, gives none (a given one it would check with sacctmgr,
# which needs slurmdbd). It reads each job's end from scontrol, within MinJobAge.
export USER=${USER:-root}
run "$work/cluster" --slurm --jobs 4 --cores 2 --group-components scans=3 \
    --default-resources slurm_partition=test
submitted=$(grep -c "Submitted batch job\|Job .* has been submitted" "$work/cluster.txt" || true)
step "slurm ran $submitted batch jobs"
[ "$submitted" -ge 2 ] || { cat "$work/cluster.txt" >&2; exit 1; }

step "comparing the results"
compare() { # the record or status, without what depends on the run: times and paths
    /usr/bin/python3 -c "
import json, sys
d = json.load(open(sys.argv[1]))
for key in ('seconds', 'command', 'output'):
    d.pop(key, None)
print(json.dumps(d, sort_keys=True))" "$1"
}
for name in nifti-sform nifti-qform series series-zip damaged; do
    for file in dataTest.dat head.stl; do
        [ -e "$work/local/out/$name/$file" ] || continue
        cmp -s "$work/local/out/$name/$file" "$work/cluster/out/$name/$file" ||
            { echo "$name/$file differs" >&2; exit 1; }
    done
    for file in dataTest.dat.json head.stl.json status.json; do
        [ -e "$work/local/out/$name/$file" ] || continue
        [ "$(compare "$work/local/out/$name/$file")" = "$(compare "$work/cluster/out/$name/$file")" ] ||
            { echo "$name/$file differs" >&2; exit 1; }
    done
done
cut -f1-6 "$work/local/out/summary.tsv" >"$work/local.tsv"
cut -f1-6 "$work/cluster/out/summary.tsv" >"$work/cluster.tsv"
diff "$work/local.tsv" "$work/cluster.tsv" >&2 || exit 1
grep -qP '^damaged\trefused\t' "$work/cluster/out/summary.tsv" || exit 1
step "meshes equal byte for byte, records and summaries equal but for times; damaged refused"
