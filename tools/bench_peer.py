#!/usr/bin/env python3
"""The platform's own boot manager (the peer) beside Sequencer: variable reads and writes per option
on machines of N disks, boots 1-3.

  python3 tools/bench_peer.py BUILD_DIR [--sizes 1,4,8,16] [--efi EFI_DIR]

The peer: OVMF under QEMU with no driver of ours, its variable calls counted by
ZqVmVariableCounter.efi (vm/drivers/) from the counter's start (a Driver#### option) to
ReadyToBoot, through the VM scenario peer-bench (the ESP disk on SATA port 0 and N - 1 NVMe disks,
each with an ESP and a QEMU boot index; boot 0 clears the boot options, so that boot 1 is the
firmware's first boot on these disks). Sequencer: bootsim (BUILD_DIR/bootsim) on the same machine
described as OVMF boots it, with an inventory record per disk and the firmware's boot manager on,
from an empty store. "options" is the length of BootOrder at the end of the boot, "created" the
Boot#### that the boot added (for bootsim, those of the firmware's boot manager not counted).

Skips with a message (exit 0) when QEMU, OVMF or the firmware images are missing. A benchmark is
no test: the targets are printed as met or missed, nothing fails on them.
"""
import argparse
import collections
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GLOBAL = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
BOOT_OPTION = re.compile(r"^Boot[0-9A-F]{4}$")


def vm_missing(efi):
    why = subprocess.run(["bash", "-c", 'source "%s/vm/lib.sh"; vm_missing_prerequisites' % ROOT],
                         capture_output=True, text=True).stdout.strip()
    if why:
        return why
    for image in ("ZqVmHarness.efi", "ZqVmVariableCounter.efi"):
        if not os.path.exists(os.path.join(efi, image)):
            return "%s not built (make efi)" % image
    return ""


# ---- The peer in the VM ------------------------------------------------------------------

def peer_boot(report):
    """Counter totals, per-name counts and the store's boot options of one boot's report."""
    total, names, order, options = None, {}, [], set()
    for line in open(report, errors="replace"):
        f = line.split()
        if len(f) < 3 or f[0] != "ZQVM":
            continue
        if f[1] == "PEER" and f[2] == "TOTAL":
            total = [int(x) for x in f[3:7]]
        elif f[1] == "PEER" and f[2] == "VAR" and len(f) >= 7:
            names[f[4].replace("%0020", " ")] = (int(f[5]), int(f[6]))
        elif f[1] == "VAR" and len(f) >= 6 and f[2] == GLOBAL:
            if f[3] == "BootOrder":
                data = bytes.fromhex(f[5]) if f[5] != "-" else b""
                order = [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data) - 1, 2)]
            elif BOOT_OPTION.match(f[3]):
                options.add(f[3])
    if total is None:
        sys.exit("bench: no counter report in %s" % report)
    return {"reads": total[0], "next": total[1], "writes": total[2], "deletes": total[3],
            "options": len(order), "stored": options, "names": names}


def run_peer(n, efi, workdir):
    out = os.path.join(workdir, "vm-%d" % n)
    env = dict(os.environ, PEER_BENCH="1", PEER_DISKS=str(n), VM_OUT=out, EFI_DIR=efi)
    r = subprocess.run(["bash", os.path.join(ROOT, "vm", "run-scenario.sh"), "peer-bench"], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("bench: the peer-bench VM run failed for N = %d:\n%s%s" % (n, r.stdout, r.stderr))
    boots, before = [], set()
    for b in (1, 2, 3):
        p = peer_boot(os.path.join(out, "peer-bench", "report-%d.txt" % b))
        p["created"] = len(p["stored"] - before)
        before = p["stored"]
        boots.append(p)
    return boots


# ---- Sequencer in bootsim ----------------------------------------------------------------

def part_guid(i):
    return str(uuid.UUID(int=(0x5A510000 << 96) | (0xBE << 64) | i)).upper()


def machine(n):
    """The peer-bench machine as OVMF boots it: SATA port 0 and NVMe disks on PCI slots 1.."""
    esp_files = {"\\EFI\\BOOT\\BOOTX64.EFI": {"pe": {"machine": "x64", "subsystem": 10}}}
    disks = [{"id": "disk0", "bus": "sata", "port": 0, "model": "QEMU HARDDISK", "serial": "QM00001",
              "blocks": 131072, "scheme": "gpt",
              "partitions": [{"type": "esp", "start": 2048, "blocks": 98304, "guid": part_guid(0),
                              "files": esp_files}]}]
    pcis = []
    for i in range(1, n):
        pcis.append({"id": "nvme%d.pci" % i, "device": i, "function": 0, "class": [1, 8, 2]})
        disks.append({"id": "nvme%d" % i, "bus": "nvme", "controller": "nvme%d.pci" % i, "namespace": 1,
                      "eui": "0000000000000000", "model": "QEMU NVMe Ctrl", "serial": "ZQNVME%d" % (i + 1),
                      "blocks": 65536, "scheme": "gpt",
                      "partitions": [{"type": "esp", "start": 2048, "blocks": 49152, "guid": part_guid(i),
                                      "files": {"\\EFI\\ZQ\\LOADER.EFI": {"pe": {"machine": "x64",
                                                                                  "subsystem": 10}}}}]})
    inventory = [{"key": i + 1, "device": d["id"], "name": "Disk %d" % i, "sort_key": i + 1, "class": "fixed",
                  "enabled": True, "managed": True, "category": "HDD:SATA" if i == 0 else "HDD:NVME",
                  "slot": i + 1} for i, d in enumerate(disks)]
    return {"drivers": ["Sequencer"], "cmos": {"upper": {"EB": "FF"}},
            "platform": {"disks": disks, "pci": pcis,
                         "firmware_boot_manager": {"boot_priority": [d["id"] for d in disks]},
                         "inventory": {"uefi": inventory, "legacy": [], "protected": []}}}


def firmware_created(boot):
    for call in boot.get("service_calls", []):
        if call.get("operation") == "firmware_boot_manager":
            m = re.search(r"created ((?:Boot[0-9A-F]{4} ?)+)", call.get("status", ""))
            return set(m.group(1).split()) if m else set()
    return set()


def firmware_store(n, bootsim, workdir):
    """The variables the firmware's boot manager leaves after one boot of the machine with no
    driver: the store a pass finds in its first boot when the firmware enumerates before it."""
    m = machine(n)
    m["drivers"] = []
    path = os.path.join(workdir, "firmware-%d.json" % n)
    with open(path, "w") as f:
        json.dump(m, f)
    r = subprocess.run([bootsim, "run", path, "--boots", "1", "--json"], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("bench: bootsim failed on %s: %s" % (path, r.stderr.strip()))
    return [{"name": v["name"], "guid": v["guid"], "attributes": v["attributes"], "data": v["data"]}
            for v in json.loads(r.stdout)["boots"][0]["variables"] if v["attributes"] & 1]


def run_sequencer(n, bootsim, workdir, firmware_first=False):
    """Sequencer's three boots: from an empty store, or (firmware_first) from the store the
    firmware's boot manager leaves when it enumerates the disks before the pass, as OVMF does
    before it starts a boot option."""
    path = os.path.join(workdir, "machine-%d%s.json" % (n, "-fw" if firmware_first else ""))
    m = machine(n)
    before = set()
    if firmware_first:
        m["variables"] = firmware_store(n, bootsim, workdir)
        before = {v["name"] for v in m["variables"] if v["guid"].upper() == GLOBAL and BOOT_OPTION.match(v["name"])}
    with open(path, "w") as f:
        json.dump(m, f)
    r = subprocess.run([bootsim, "run", path, "--boots", "3", "--drivers", "Sequencer", "--json"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("bench: bootsim failed on %s: %s" % (path, r.stderr.strip()))
    boots = []
    for b in json.loads(r.stdout)["boots"]:
        stored = {v["name"] for v in b["variables"] if v["guid"].upper() == GLOBAL and BOOT_OPTION.match(v["name"])}
        order = next((v["data"] for v in b["variables"] if v["guid"].upper() == GLOBAL and v["name"] == "BootOrder"), "")
        boots.append({"reads": b["counters"]["get_variable"], "writes": b["counters"]["set_variable"],
                      "options": len(order) // 4, "created": len(stored - before - firmware_created(b))})
        before = stored
    return boots, path


def call_counts(bootsim, path, boot, call):
    """Calls of one variable service (GetVariable, SetVariable) per variable name in the given boot
    of a bootsim run (from --trace: the run of `boot` boots less the run of boot - 1); for
    SetVariable the deletes are counted as "<name> (delete)"; Boot#### and their backups are counted
    together."""
    pattern = re.compile(r'%s\(L"([^"]*)", [^,]*(?:, (0x[0-9A-Fa-f]+), (\d+))?' % call)

    def counts(boots):
        total = collections.Counter()
        if boots == 0:
            return total
        p = subprocess.run([bootsim, "run", path, "--boots", str(boots), "--drivers", "Sequencer", "--trace"],
                           capture_output=True, text=True)
        for line in (p.stdout + p.stderr).splitlines():
            m = pattern.match(line)
            if m:
                deleted = call == "SetVariable" and m.group(3) == "0"
                # Options and their backups by kind: one line each instead of one per number.
                name = re.sub(r"^Boot[0-9A-Fa-f]{8}$", "Boot######## (backup)", m.group(1))
                name = re.sub(r"^Boot[0-9A-F]{4}$", "Boot####", name)
                total[name + (" (delete)" if deleted else "")] += 1
        return total

    return counts(boot) - counts(boot - 1)


# ---- The table ---------------------------------------------------------------------------

def per(a, b):
    return a / b if b else 0.0


def report(rows, sizes, bootsim):
    """The table of one run order and the three targets."""
    print("%3s %4s | %7s %6s %8s %6s %7s | %7s %6s %8s %6s %7s | %6s %6s" %
          ("N", "boot", "options", "reads", "reads/op", "writes", "created",
           "options", "reads", "reads/op", "writes", "created", "ratio", "r/disk"))
    for n, b, p, s, _ in rows:
        pr, sr = per(p["reads"], p["options"]), per(s["reads"], s["options"])
        print("%3d %4d | %7d %6d %8.1f %6d %7d | %7d %6d %8.1f %6d %7d | %6.2f %6.2f" %
              (n, b, p["options"], p["reads"], pr, p["writes"], p["created"],
               s["options"], s["reads"], sr, s["writes"], s["created"], per(sr, pr), per(s["reads"], p["reads"])))
    print("(peer: calls from the counter's start to ReadyToBoot; ratio: Sequencer's reads per option over the"
          " peer's; r/disk: the same per disk, i.e. Sequencer's reads over the peer's, which options that"
          " pile up in BootOrder do not flatter)")
    print()

    reads_missed = [(n, b) for n, b, p, s, _ in rows
                    if per(s["reads"], s["options"]) > 0.5 * per(p["reads"], p["options"])]
    print("target: at most half the peer's reads per option in every row: %s" %
          ("met" if not reads_missed else "MISSED in %s" % ", ".join("N=%d boot %d" % r for r in reads_missed)))
    first_missed = []
    for n, b, p, s, _ in rows:
        if b != 1:
            continue
        # Every disk has its option after boot 1 (made by the pass, or the firmware's own that it
        # found), for no more writes per disk than the peer's per option it created.
        if s["options"] < n:
            first_missed.append("N=%d: %d options in BootOrder after boot 1" % (n, s["options"]))
        elif per(s["writes"], n) > per(p["writes"], p["created"]):
            first_missed.append("N=%d: %.1f writes per disk against the peer's %.1f per created option" %
                                (n, per(s["writes"], n), per(p["writes"], p["created"])))
    print("target: every disk's option there after boot 1, writes per disk at most the peer's per created"
          " option in boot 1: %s" % ("met" if not first_missed else "MISSED (%s)" % "; ".join(first_missed)))
    later = [(n, b, s["writes"]) for n, b, p, s, _ in rows if b > 1 and s["writes"] != 0]
    print("target: 0 writes in boots 2 and 3: %s" %
          ("met" if not later else "MISSED in %s" % ", ".join("N=%d boot %d (%d)" % r for r in later)))

    def breakdown(n, b, call, what):
        path = next(r[4] for r in rows if r[0] == n and r[1] == b)
        counts = call_counts(bootsim, path, b, call)
        print()
        print("where Sequencer's %s go, N=%d boot %d (bootsim --trace, %s calls per name):" % (what, n, b, call))
        for name, count in counts.most_common(12):
            print("  %5d  %s" % (count, name))

    if reads_missed:
        n, b = reads_missed[-1]
        breakdown(n, b, "GetVariable", "reads")
        peer_row = next(r[2] for r in rows if r[0] == n and r[1] == b)
        top = sorted(peer_row["names"].items(), key=lambda kv: -kv[1][0])[:6]
        print("  the peer's in the same row: %s" % ", ".join("%s %d" % (k, v[0]) for k, v in top))
    if first_missed:
        breakdown(sizes[-1], 1, "SetVariable", "writes")
    if later:
        n, b, _ = later[-1]
        breakdown(n, b, "SetVariable", "writes")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--sizes", default="1,4,8,16")
    ap.add_argument("--efi", default=os.path.join(ROOT, "build", "efi"))
    a = ap.parse_args()
    efi = os.path.abspath(a.efi)
    why = vm_missing(efi)
    if why:
        print("bench (peer): skipped: %s" % why)
        return 0
    bootsim = os.path.join(a.build, "bootsim")
    sizes = [int(s) for s in a.sizes.split(",")]

    rows = {False: [], True: []}
    with tempfile.TemporaryDirectory() as work:
        for n in sizes:
            print("bench (peer): N = %d disks: OVMF under QEMU ..." % n, flush=True)
            peer = run_peer(n, efi, work)
            for order in (False, True):
                seq, path = run_sequencer(n, bootsim, work, firmware_first=order)
                for b in range(3):
                    rows[order].append((n, b + 1, peer[b], seq[b], path))
        for order in (False, True):
            print()
            print("The firmware's own boot manager (peer, OVMF) and Sequencer (bootsim, firmware boot manager on, %s)" %
                  ("from the store it leaves when it enumerates the disks before the pass, as OVMF does before it"
                   " starts a boot option" if order else "from an empty store: it runs after the pass in every boot"))
            report(rows[order], sizes, bootsim)
    return 0


if __name__ == "__main__":
    sys.exit(main())
