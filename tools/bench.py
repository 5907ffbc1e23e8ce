#!/usr/bin/env python3
"""Sequencer's boot-order pass on generated machines: variable reads and writes per option,
LocateProtocol and ConnectController calls and the pass's instruction count, per boot.

  python3 tools/bench.py BUILD_DIR [--sizes 25,100,400] [--boots 2]

BUILD_DIR is a host build without sanitizers (make bench builds one). A machine of N options has
60% short-form hard-drive options (one disk each, an ESP with the default boot file), 30% options
with the full path of a whole disk (one disk each) and 10% network options (one NIC each), all in
BootOrder; it runs once without and once with a platform inventory of its N devices. Instruction
counts come from valgrind's callgrind, collected inside RunBootOrderPass only: the driver's code
and everything it calls while the pass runs (the emulated services, their pool and the C library
under them), not the building of the machine. A figure of boot k is the run of k boots less the
run of k - 1 boots. "created" counts the Boot#### variables stored after a boot that were not
stored before it, and "writes/new" is the boot's SetVariable calls per created option. Last, the
reads and writes of the fast path (boot 2 of machines/default.json).
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import re
import uuid

GLOBAL_GUID = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
OPTION_NAME = re.compile(r"^Boot[0-9A-Fa-f]{4}$")


def option_names(variables):
    return {v["name"].upper() for v in variables
            if OPTION_NAME.match(v["name"]) and v.get("guid", GLOBAL_GUID).upper() == GLOBAL_GUID}


def node(t, s, body):
    return bytes([t, s]) + struct.pack('<H', 4 + len(body)) + body


END = bytes([0x7F, 0xFF, 4, 0])
PCI_ROOT = node(2, 1, struct.pack('<II', 0x0A0341D0, 0))


def pci(dev, fn):
    return node(1, 1, bytes([fn, dev]))


def sata(port):
    return node(3, 0x12, struct.pack('<HHH', port, 0xFFFF, 0))


def mac(address):
    return node(3, 11, address + bytes(26) + bytes([1]))


def ipv4():
    return node(3, 12, bytes(23))


def hard_drive(guid, start, blocks):
    return node(4, 1, struct.pack('<IQQ', 1, start, blocks) + uuid.UUID(guid).bytes_le + bytes([2, 2]))


def part_guid(i):
    return str(uuid.UUID(int=(0x5A510000 << 96) | i))


ESP_BLOCKS = 4096
FIRST_LBA = 2048  # partitions start on the first 1 MiB boundary


def machine(n, inventory):
    short = n * 6 // 10
    full = n * 3 // 10
    net = n - short - full
    disks, nets, pcis, options, devices = [], [], [], [], []
    for i in range(short + full):
        is_short = i < short
        disk = {"id": "d%d" % i, "bus": "sata", "port": i, "scheme": "gpt",
                "model": "ZQ Disk %d" % i, "serial": "ZQD%05d" % i}
        if is_short:
            disk["partitions"] = [{"type": "esp", "blocks": ESP_BLOCKS, "guid": part_guid(i),
                                   "files": {"\\EFI\\BOOT\\BOOTX64.EFI": {"pe": {"machine": "x64", "subsystem": 10}}}}]
            path = hard_drive(part_guid(i), FIRST_LBA, ESP_BLOCKS) + END
        else:
            disk["partitions"] = [{"type": "basic", "blocks": 2048}]
            path = PCI_ROOT + pci(0x1F, 2) + sata(i) + END
        disks.append(disk)
        options.append(("Disk %d" % i, path))
        devices.append({"key": i + 1, "device": disk["id"], "name": "Disk %d" % i, "sort_key": i + 1,
                        "class": "fixed", "enabled": True, "managed": True, "category": "HDD:SATA",
                        "slot": i + 1})
    for j in range(net):
        dev, fn = j // 8, j % 8
        address = bytes([0x52, 0x54, 0x00, 0x10, j >> 8, j & 0xFF])
        pcis.append({"id": "n%d.pci" % j, "device": dev, "function": fn, "class": [2, 0, 0]})
        nets.append({"id": "n%d" % j, "controller": "n%d.pci" % j, "mac": ":".join("%02x" % b for b in address),
                     "ipv4": True})
        options.append(("Network %d" % j, PCI_ROOT + pci(dev, fn) + mac(address) + ipv4() + END))
        devices.append({"key": short + full + j + 1, "device": "n%d" % j, "name": "Network %d" % j,
                        "sort_key": short + full + j + 1, "class": 0, "enabled": True, "managed": True,
                        "category": "NETWORK IPV4:EMBEDDED", "slot": j + 1})
    variables = [{"name": "Boot%04X" % k, "load_option": {"attributes": 1, "description": d,
                                                         "file_path_hex": p.hex(), "trailer": False}}
                 for k, (d, p) in enumerate(options)]
    variables.append({"name": "BootOrder", "u16": list(range(len(options)))})
    variables.append({"name": "ZQ_BootOptions", "guid": "vendor", "data": "010001000101"})
    platform = {"disks": disks, "network": nets, "pci": pcis}
    if inventory:
        platform["inventory"] = {"uefi": devices, "legacy": [], "protected": []}
    return {"drivers": ["Sequencer"], "platform": platform, "variables": variables}


def run(bootsim, path, boots, extra=()):
    return subprocess.run([bootsim, "run", path, "--boots", str(boots), "--drivers", "Sequencer"] + list(extra),
                          capture_output=True, text=True)


def counts(bootsim, path, boots, want_json=True):
    """Variable counters of each boot (when asked), and LocateProtocol / ConnectController calls
    of all boots. The trace of a large machine runs to millions of lines: it is counted as it
    streams, never held."""
    per_boot = None
    if want_json:
        j = run(bootsim, path, boots, ["--json"])
        if j.returncode != 0:
            sys.exit("bench: bootsim failed on %s: %s" % (path, j.stderr.strip()))
        with open(path) as f:
            before = option_names(json.load(f).get("variables", []))
        per_boot = []
        for b in json.loads(j.stdout)["boots"]:
            after = option_names(b["variables"])
            c = dict(b["counters"])
            c["created"] = len(after - before)
            per_boot.append(c)
            before = after
    locate = connect = 0
    p = subprocess.Popen([bootsim, "run", path, "--boots", str(boots), "--drivers", "Sequencer", "--trace"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in p.stdout:
        if line.startswith("LocateProtocol("):
            locate += 1
        elif line.startswith("ConnectController("):
            connect += 1
    p.wait()
    return per_boot, locate, connect


def instructions(bootsim, path, boots, workdir):
    out = os.path.join(workdir, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                    "--toggle-collect=*RunBootOrderPass*", bootsim, "run", path, "--boots", str(boots),
                    "--drivers", "Sequencer"], capture_output=True, text=True, check=True)
    total = 0
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1])
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--sizes", default="25,100,400")
    ap.add_argument("--boots", type=int, default=2)
    ap.add_argument("--no-callgrind", action="store_true")
    a = ap.parse_args()
    bootsim = os.path.join(a.build, "bootsim")
    sizes = [int(s) for s in a.sizes.split(",")]
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for inventory in (False, True):
            for n in sizes:
                path = os.path.join(work, "n%d%s.json" % (n, "i" if inventory else ""))
                with open(path, "w") as f:
                    json.dump(machine(n, inventory), f)
                prev_locate = prev_connect = prev_ir = 0
                per_boot, _, _ = counts(bootsim, path, a.boots)
                for b in range(1, a.boots + 1):
                    _, locate, connect = counts(bootsim, path, b, want_json=False)
                    ir = 0 if a.no_callgrind else instructions(bootsim, path, b, work)
                    c = per_boot[b - 1]
                    rows.append({"n": n, "inventory": inventory, "boot": b,
                                 "reads": c["get_variable"] / n, "writes": c["set_variable"] / n,
                                 "set_variable": c["set_variable"], "created": c["created"],
                                 "locate": locate - prev_locate, "connect": connect - prev_connect,
                                 "ir": ir - prev_ir})
                    prev_locate, prev_connect, prev_ir = locate, connect, ir
    print("%-5s %-9s %-4s %10s %10s %8s %8s %10s %10s %10s %14s" % (
        "N", "inventory", "boot", "reads/opt", "writes/opt", "writes", "created", "writes/new", "Locate", "Connect",
        "instructions"))
    for r in rows:
        per_new = "%.2f" % (r["set_variable"] / r["created"]) if r["created"] else "-"
        print("%-5d %-9s %-4d %10.2f %10.2f %8d %8d %10s %10d %10d %14d" % (
            r["n"], "yes" if r["inventory"] else "no", r["boot"], r["reads"], r["writes"], r["set_variable"],
            r["created"], per_new, r["locate"], r["connect"], r["ir"]))
    # The fast path: boot 2 of the default machine (its first boot is the full one).
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "machines", "default.json")
    fast, _, _ = counts(bootsim, default, 2)
    print()
    print("fast path (boot 2 of machines/default.json): %d GetVariable, %d SetVariable" % (
        fast[1]["get_variable"], fast[1]["set_variable"]))
    print()
    print("ratios (LocateProtocol, ConnectController, instructions):")
    for inventory in (False, True):
        for b in range(1, a.boots + 1):
            by_n = {r["n"]: r for r in rows if r["inventory"] == inventory and r["boot"] == b}
            for lo, hi in ((25, 100), (100, 400)):
                if lo in by_n and hi in by_n:
                    q = lambda k: (by_n[hi][k] / by_n[lo][k]) if by_n[lo][k] else float("nan")
                    print("  inventory %-3s boot %d  %d/%d: %6.2f %6.2f %6.2f" % (
                        "yes" if inventory else "no", b, hi, lo, q("locate"), q("connect"), q("ir")))


if __name__ == "__main__":
    main()
