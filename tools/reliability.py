#!/usr/bin/env python3
"""Fault sweeps: for every machine, a power loss after each store-changing write of the first boot
and a failure at each of its allocations (once, and from there on), each followed by three more
boots, checked against a fault-free run of the same machine.

For every injection point the run must hold:
  survived  bootsim ran every boot to its end (no crash, no sanitizer report, no misuse of the
            services), and after the next boot `BootOrder` and both vendor lists name only stored
            options, every option the machine started with that a fault-free run keeps still
            exists (with its original or its fault-free content), a failed allocation that left
            the store other than a fault-free boot does reported an error status code, and the
            faulty boot ends with no more pool blocks allocated than the fault-free one;
  equal     the non-volatile store after the next full boot (the first later boot that installs
            the full-boot marker; the last boot when none does) is one the fault-free run has after
            one of its full boots, and after the last boot it equals the fault-free run's after its
            last or its last but one boot (a machine that takes two full boots to settle, or whose
            store goes through a cycle of two boots, may lag one boot behind after a fault). A
            Boot#### that no variable names (no order, list, BootNext or backup) is compared by
            its content: the recovery launch stores its options so, under the lowest free number,
            and a launch a fault skipped changes the numbers the later launches get.

    tools/reliability.py [--bootsim build/host/bootsim] [--jobs 3] [--max-points N]
                         [--kinds power-loss,allocation-once,allocation-from]
                         [--details FILE] [MACHINE.json ...]

Without machine files it sweeps every machine file under machines/. --max-points N takes at most
N evenly spaced points of each kind per machine (0, the default, takes all). --kinds sweeps only
the kinds it names, comma-separated (default: all three). Prints one table row per machine and
kind and how long the sweep took; exits 1 when any point fails a check (the failures are listed
in the details file, default build/reliability/failures.txt).

The points of all machines and kinds share one queue of --jobs bootsim runs (the fault-free runs
first), so that no job waits for the slowest point of a machine. The sanitizers record no
allocation stacks in the sweep's runs (the same faults are found, at about half the cost); a point
that ends with a sanitizer report is run once more with them, for the details file.
"""
import argparse
import concurrent.futures
import copy
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GLOBAL = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
VENDOR = "FB3B9ECE-4ABA-4933-B49D-B4D67D892351"
MARKER = "FULL_BOOT_MARKER_PROTOCOL"
BOOTS_AFTER = 3
EFI_ERROR_CODE = 0x2

KINDS = [
    ("power loss", "--power-loss-after-writes", "store_changing_writes"),
    ("allocation (once)", "--fail-allocation", "allocations"),
    ("allocation (from)", "--fail-allocations-from", "allocations"),
]
# The names --kinds takes, in the order of KINDS.
KIND_NAMES = ["power-loss", "allocation-once", "allocation-from"]


# Sanitizer reports without allocation and free stacks: recording a stack for every allocation
# is most of the sanitizers' cost in a boot, and the reports' first lines (what, where) stay.
SWEEP_ASAN_OPTIONS = "malloc_context_size=0"


def sweep_environment():
    env = dict(os.environ)
    own = env.get("ASAN_OPTIONS", "")
    if "malloc_context_size" not in own:
        env["ASAN_OPTIONS"] = SWEEP_ASAN_OPTIONS + (":" + own if own else "")
    return env


SWEEP_ENV = sweep_environment()


def run_bootsim(bootsim, machine, boots, extra=(), env=None):
    """Runs bootsim --json; returns (boots list or None, error text)."""
    try:
        p = subprocess.run([bootsim, "run", machine, "--json", "--boots", str(boots), *extra],
                           capture_output=True, text=True, timeout=120, env=SWEEP_ENV if env is None else env)
    except subprocess.TimeoutExpired:
        return None, "timed out after 120 s"
    if p.returncode != 0:
        lines = p.stderr.strip().splitlines() or ["(no message)"]
        report = [l for l in lines if "ERROR: AddressSanitizer" in l or "runtime error:" in l
                  or "ERROR: LeakSanitizer" in l]
        return None, "exit %d: %s" % (p.returncode, " | ".join(report[:1] + lines[-3:]))
    try:
        return json.loads(p.stdout)["boots"], ""
    except (ValueError, KeyError) as e:
        return None, "unreadable JSON: %s" % e


def nv_store(boot):
    return {(v["guid"], v["name"]): (v["attributes"], v["data"])
            for v in boot["variables"] if v["attributes"] & 1}


def option_numbers(hexdata):
    data = bytes.fromhex(hexdata)
    return [data[i] | data[i + 1] << 8 for i in range(0, len(data) - 1, 2)]


def list_entries(hexdata):
    data = bytes.fromhex(hexdata)
    if len(data) != 104:
        return []
    count = min(data[0] | data[1] << 8, 25)
    return [data[27 + 2 * i] | data[28 + 2 * i] << 8 for i in range(count)]


def is_boot_option(guid, name):
    return guid == GLOBAL and len(name) == 8 and name.startswith("Boot") and all(
        c in "0123456789ABCDEFabcdef" for c in name[4:])


def referenced_options(store):
    """The Boot#### numbers that a variable of the store names: BootOrder, BootNext, the vendor
    lists, and the options that have a backup."""
    refs = set()
    for key, (_, data) in store.items():
        guid, name = key
        if guid == GLOBAL and name in ("BootOrder", "BootNext"):
            refs.update(option_numbers(data))
        elif guid == VENDOR and name in ("ZQ_UefiBootOrder", "ZQ_LegacyBootOrder"):
            refs.update(list_entries(data))
        elif len(name) == 12 and name.startswith("Boot") and all(c in "0123456789abcdefABCDEF" for c in name[4:]):
            refs.add(int(name[4:], 16))
    return refs


def comparable(store):
    """The store as the equal check compares it: a Boot#### that no variable names (the recovery
    launch stores its options so) counts by its content, whatever its number. Its number is named
    by nothing that outlives the boot that stored it, and depends on which launches ran before."""
    refs = referenced_options(store)
    out = {}
    unlisted = []
    for key, value in store.items():
        if is_boot_option(*key) and int(key[1][4:], 16) not in refs:
            unlisted.append(value)
        else:
            out[key] = value
    if unlisted:
        out[("", "unlisted Boot#### contents")] = tuple(sorted(unlisted))
    return out


def final_states(stores):
    """The states (as comparable() gives them) a run may end in to equal the fault-free run whose
    boots left `stores`: its last, or its one before. A faulty run may lag a boot behind, and on a
    machine whose store goes through a cycle by design (a launch that forces a reset and finishes
    in the boot after it) that lag never closes."""
    out = [comparable(stores[-1])]
    if len(stores) > 1 and comparable(stores[-2]) != out[0]:
        out.append(comparable(stores[-2]))
    return out


def dangling_references(boot):
    """Names of the order variables that name a Boot#### that is not stored, with the number."""
    store = {(v["guid"], v["name"]): v["data"] for v in boot["variables"]}
    problems = []
    refs = []
    if (GLOBAL, "BootOrder") in store:
        refs.append(("BootOrder", option_numbers(store[(GLOBAL, "BootOrder")])))
    for name in ("ZQ_UefiBootOrder", "ZQ_LegacyBootOrder"):
        if (VENDOR, name) in store:
            refs.append((name, list_entries(store[(VENDOR, name)])))
    for name, numbers in refs:
        for n in numbers:
            if (GLOBAL, "Boot%04X" % n) not in store:
                problems.append("%s names Boot%04X, which is not stored" % (name, n))
    return problems


def error_codes(boot):
    return sum(1 for c in boot["status_codes"] if c["type"] & 0xFF == EFI_ERROR_CODE)


def reported_to_caller(faulty, ref):
    """TRUE when the faulty boot handed a failure back to its caller that the fault-free boot did
    not: a driver whose entry point returned an error (the dispatcher sees it), or a service call of
    the platform (sign-in, recovery launch, ...) that returned another status than Success where the
    fault-free boot's call did not."""
    ref_drivers = {d["name"]: d["status"] for d in ref["drivers"]}
    for d in faulty["drivers"]:
        if d["status"] != "Success" and ref_drivers.get(d["name"]) == "Success":
            return True
    ref_calls = ref.get("service_calls", [])
    for i, c in enumerate(faulty.get("service_calls", [])):
        before = ref_calls[i]["status"] if i < len(ref_calls) else None
        if c["status"] != "Success" and c["status"] != before:
            return True
    return False


def next_full_boot(boots):
    for j in range(1, len(boots)):
        if MARKER in boots[j]["protocols"]:
            return j
    return len(boots) - 1


class Machine:
    def __init__(self, bootsim, path):
        self.path = path
        self.name = os.path.relpath(path, ROOT) if path.startswith(ROOT) else path
        self.reference, err = run_bootsim(bootsim, path, 1 + BOOTS_AFTER)
        if self.reference is None:
            raise RuntimeError("%s: fault-free run failed: %s" % (self.name, err))
        self.reference_stores = [nv_store(r) for r in self.reference]
        self.initial = self.initial_store(bootsim)
        self.kept_options = {k: v for k, v in self.initial.items() if is_boot_option(*k)
                             and k in self.reference_stores[1]}
        self.own_dangling = set(dangling_references(self.reference[1]))
        self.full_states = [self.reference_stores[i] for i, r in enumerate(self.reference)
                            if MARKER in r["protocols"]]
        if not self.full_states:  # a machine that never boots fully: any of its settled states
            self.full_states = list(self.reference_stores)
        self.comparable_full = [comparable(st) for st in self.full_states]
        self.final_states = final_states(self.reference_stores)

    def fault_free_contents(self, key):
        """The contents the fault-free run gives the variable in any of its boots: a machine that
        takes more than one boot to settle passes through each of them, and a faulty run that lost
        a boot's work is one boot behind."""
        return [s[key] for s in self.reference_stores if key in s]

    def initial_store(self, bootsim):
        """The store the first boot starts with: the same machine with no moments in its boot."""
        with open(self.path) as f:
            doc = json.load(f)
        doc = copy.deepcopy(doc)
        doc["moments"] = [[]]
        with tempfile.NamedTemporaryFile("w", suffix=".json", dir=os.path.dirname(self.path) or ".",
                                         prefix=".reliability-", delete=False) as t:
            json.dump(doc, t)
            temp = t.name
        try:
            boots, err = run_bootsim(bootsim, temp, 1)
        finally:
            os.unlink(temp)
        if boots is None:
            raise RuntimeError("%s: reading the initial store failed: %s" % (self.name, err))
        return nv_store(boots[0])

    def points(self, counter, max_points):
        total = self.reference[0]["counters"][counter]
        if max_points <= 0 or total <= max_points:
            return list(range(1, total + 1))
        return sorted({1 + (i * (total - 1)) // (max_points - 1) for i in range(max_points)})

    def check(self, bootsim, kind, option, k):
        """Returns (survived, equal, problems)."""
        boots, err = run_bootsim(bootsim, self.path, 1 + BOOTS_AFTER, (option, str(k)))
        if boots is None:
            if "Sanitizer" in err or "runtime error" in err:
                # The same run with the caller's sanitizer options, for a report with its stacks.
                _, full = run_bootsim(bootsim, self.path, 1 + BOOTS_AFTER, (option, str(k)), env=os.environ)
                err = full or err
            return False, False, [err]
        stores = [nv_store(b) for b in boots]
        problems = []
        for b, boot in enumerate(boots):
            for m in boot.get("service_misuse", []):
                problems.append("boot %d: misuse of the services: %s" % (b + 1, m))
        after = boots[1]
        # Only what the fault left: a machine may start with dangling entries of its own.
        problems += ["after the next boot: " + p for p in dangling_references(after) if p not in self.own_dangling]
        stored = stores[1]
        for key, data in self.kept_options.items():
            if key not in stored:
                problems.append("after the next boot: %s, present before the fault, is gone" % key[1])
            elif stored[key] != data and stored[key] not in self.fault_free_contents(key):
                problems.append("after the next boot: %s changed to content no fault-free run gives" % key[1])
        faulty, ref = boots[0], self.reference[0]
        if kind != "power loss":
            if (stores[0] != self.reference_stores[0] and error_codes(faulty) <= error_codes(ref)
                    and not reported_to_caller(faulty, ref)):
                problems.append("boot 1 left the store other than a fault-free boot without an error status code"
                                " or an error status returned to the caller")
            if faulty["counters"]["pool_blocks_at_end"] > ref["counters"]["pool_blocks_at_end"]:
                problems.append("boot 1 ends with %d pool blocks allocated, the fault-free boot with %d" % (
                    faulty["counters"]["pool_blocks_at_end"], ref["counters"]["pool_blocks_at_end"]))
        # A machine may take more than one full boot to settle; the faulty run may lag a boot behind.
        j = next_full_boot(boots)
        equal = comparable(stores[j]) in self.comparable_full and comparable(stores[-1]) in self.final_states
        if not equal:
            a, r = stores[-1], self.reference_stores[-1]
            if comparable(a) in self.final_states:
                a, r = stores[j], self.reference_stores[j]
            diff = sorted({k[1] for k in set(a) ^ set(r)} | {k[1] for k in set(a) & set(r) if a[k] != r[k]})
            problems.append("store after boot %d differs from the fault-free run's in: %s" % (
                j + 1 if a is not stores[-1] else len(boots), ", ".join(diff)))
        return not [p for p in problems if not p.startswith("store after")], equal, problems


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("machines", nargs="*")
    ap.add_argument("--bootsim", default=os.path.join(ROOT, "build", "host", "bootsim"))
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--max-points", type=int, default=0)
    ap.add_argument("--kinds", default=",".join(KIND_NAMES),
                    help="comma-separated kinds to sweep: %s (default: all)" % ", ".join(KIND_NAMES))
    ap.add_argument("--details", default=os.path.join(ROOT, "build", "reliability", "failures.txt"))
    args = ap.parse_args()
    wanted = [k.strip() for k in args.kinds.split(",") if k.strip()]
    unknown = [k for k in wanted if k not in KIND_NAMES]
    if unknown or not wanted:
        ap.error("--kinds: unknown kind %s (known: %s)" % (", ".join(unknown) or "(none given)",
                                                           ", ".join(KIND_NAMES)))
    kinds = [kind for name, kind in zip(KIND_NAMES, KINDS) if name in wanted]
    paths = args.machines
    if not paths:
        for d, _, files in os.walk(os.path.join(ROOT, "machines")):
            paths += [os.path.join(d, f) for f in files if f.endswith(".json")]
        paths.sort()

    os.makedirs(os.path.dirname(os.path.abspath(args.details)), exist_ok=True)
    failures = []
    rows = []
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool, \
            open(args.details, "w") as details:
        machines = list(pool.map(lambda p: Machine(args.bootsim, os.path.abspath(p)), paths))
        # Every point of every machine and kind in one queue; the results are read in order, and
        # each row is printed (and its failures written) as soon as its points are done.
        plan = []
        for m in machines:
            for kind, option, counter in kinds:
                pts = m.points(counter, args.max_points)
                futures = [pool.submit(m.check, args.bootsim, kind, option, k) for k in pts]
                plan.append((m, kind, option, counter, pts, futures))
        width = max([len(m.name) for m in machines] + [7])
        print("%-*s  %-17s  %6s  %6s  %8s  %6s" % (width, "machine", "injection", "points", "swept", "survived",
                                                      "equal"), flush=True)
        for m, kind, option, counter, pts, futures in plan:
            results = [(k, f.result()) for k, f in zip(pts, futures)]
            survived = sum(1 for _, (s, _, _) in results if s)
            equal = sum(1 for _, (_, e, _) in results if e)
            total = m.reference[0]["counters"][counter]
            rows.append((m.name, kind, total, len(pts), survived, equal))
            print("%-*s  %-17s  %6d  %6d  %8s  %6s" % (width, m.name, kind, total, len(pts),
                                                       "%d" % survived + ("" if survived == len(pts) else " !"),
                                                       "%d" % equal + ("" if equal == len(pts) else " !")),
                  flush=True)
            for k, (s, e, problems) in results:
                if problems:
                    failures.append("%s %s %d: %s" % (m.name, option, k, "; ".join(problems)))
                    details.write(failures[-1] + "\n")
            details.flush()
    elapsed = time.monotonic() - started

    swept = sum(r[3] for r in rows)
    print("%d injection points on %d machines in %.0f s with --jobs %d (%.2f s a point and job)" % (
        swept, len(paths), elapsed, args.jobs, elapsed * max(1, args.jobs) / max(1, swept)))
    if failures:
        print("%d injection points failed a check; see %s" % (len(failures), args.details))
        return 1
    print("every injection point survived and converged")
    return 0


if __name__ == "__main__":
    sys.exit(main())
