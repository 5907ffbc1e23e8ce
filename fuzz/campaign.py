#!/usr/bin/env python3
"""Long fuzzing campaign: every target for a budget of CPU time (not wall time), a few at a time.

Each target runs niced from its own corpus directory <out>/<name>/corpus (seeded from fuzz/seeds and
any further directories given with --extra-corpus) until the process has used --cpu seconds of CPU
(user + system, read from /proc/<pid>/stat), then it is interrupted and its final figures recorded.
A crash, a broken check, a timeout or an out-of-memory ends the target's run early: its input is kept
in <out>/<name>/artifacts/ and the target is marked "finding". The state is kept per target, so the
campaign can be stopped (SIGTERM: every fuzzer is told to stop and its CPU time counted) and started
again; a target marked "finding" runs again, for the rest of its budget, after its "status" file is
removed. Targets run in the queue's order; one that stopped or used a smaller budget continues
from its corpus when the budget grows. The queue file (one target name a line) is read again whenever a slot frees, so targets can
be added or moved to the front while the campaign runs.

  fuzz/campaign.py --bin build/fuzz-campaign/bin --out build/fuzz-campaign --queue queue.txt \\
      [--cpu 1800] [--slots 6] [--stop-at HH:MM (UTC)]
Summary: <out>/summary.tsv (target, CPU seconds, executions, cov, ft, status).
"""
import argparse, datetime, os, re, signal, subprocess, sys, time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime
    except (OSError, IndexError, ValueError):
        return None


def read(path, default=""):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return default


def write(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(str(text) + "\n")
    os.replace(path + ".tmp", path)


def figures(tdir):
    """Executions summed over the target's runs; cov/ft from the last status line of the last run."""
    execs, cov, ft = 0, "", ""
    runs = sorted((p for p in os.listdir(tdir) if re.fullmatch(r"log\.\d+", p)), key=lambda p: int(p[4:]))
    for p in runs:
        text = read(os.path.join(tdir, p))
        m = re.findall(r"stat::number_of_executed_units:\s*(\d+)", text)
        if m:
            execs += int(m[-1])
        else:
            m = re.findall(r"^#(\d+)\s", text, re.M)
            execs += int(m[-1]) if m else 0
        m = re.findall(r"cov: (\d+) ft: (\d+)", text)
        if m:
            cov, ft = m[-1]
    return execs, cov, ft


class Run:
    def __init__(self, name, args):
        self.name = name
        self.dir = os.path.join(args.out, name)
        corpus = os.path.join(self.dir, "corpus")
        artifacts = os.path.join(self.dir, "artifacts")
        os.makedirs(corpus, exist_ok=True)
        os.makedirs(artifacts, exist_ok=True)
        self.used_before = float(read(os.path.join(self.dir, "cpu_used"), "0"))
        self.budget = budget(args)
        n = 1
        while os.path.exists(os.path.join(self.dir, f"log.{n}")):
            n += 1
        dirs = [corpus]
        for extra in [os.path.join(args.seeds, name)] + [os.path.join(e, name) for e in args.extra_corpus]:
            if os.path.isdir(extra):
                dirs.append(extra)
        cmd = ["nice", "-n", "19", os.path.join(args.bin, "fuzz_" + name), *dirs,
               "-rss_limit_mb=1024", "-timeout=10", "-max_total_time=1000000", "-print_final_stats=1",
               f"-artifact_prefix={artifacts}/"]
        self.log = open(os.path.join(self.dir, f"log.{n}"), "w")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT)
        self.interrupted = False
        self.cpu = 0.0
        write(os.path.join(self.dir, "status"), "running")

    def poll(self, args):
        self.budget = budget(args)
        c = cpu_seconds(self.proc.pid)
        if c is not None:
            self.cpu = c
        if not self.interrupted and self.used_before + self.cpu >= self.budget:
            self.interrupt()
        return self.proc.poll()

    def interrupt(self):
        if not self.interrupted:
            self.interrupted = True
            self.proc.send_signal(signal.SIGUSR1)  # libFuzzer: stop and print the final figures

    def finish(self, rc, stopped_early):
        self.log.close()
        write(os.path.join(self.dir, "cpu_used"), f"{self.used_before + self.cpu:.1f}")
        if self.interrupted and rc in (0, 72, -signal.SIGINT):
            status = "stopped" if stopped_early else "done"
        else:
            status = f"finding rc={rc}"
        write(os.path.join(self.dir, "status"), status)
        return status


def budget(args):
    """CPU seconds per target: --cpu, or the number in --cpu-file when it exists (it may be changed
    while the campaign runs: a first pass with a small budget for every target, then more)."""
    if args.cpu_file:
        try:
            return float(read(args.cpu_file))
        except ValueError:
            pass
    return args.cpu


def summary(args):
    lines = ["target\tcpu_s\texecutions\tcov\tft\tstatus"]
    for name in sorted(os.listdir(args.out)):
        tdir = os.path.join(args.out, name)
        if not os.path.isdir(os.path.join(tdir, "corpus")):
            continue
        execs, cov, ft = figures(tdir)
        lines.append(f"{name}\t{read(os.path.join(tdir, 'cpu_used'), '0')}\t{execs}\t{cov}\t{ft}\t"
                     f"{read(os.path.join(tdir, 'status'), 'pending')}")
    write(os.path.join(args.out, "summary.tsv"), "\n".join(lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--queue", required=True)
    ap.add_argument("--seeds", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds"))
    ap.add_argument("--extra-corpus", action="append", default=[])
    ap.add_argument("--cpu", type=float, default=1800)
    ap.add_argument("--cpu-file")
    ap.add_argument("--slots", type=int, default=6)
    ap.add_argument("--stop-at", help="UTC HH:MM: interrupt everything then")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    stop_at = None
    if args.stop_at:
        now = datetime.datetime.now(datetime.timezone.utc)
        h, m = map(int, args.stop_at.split(":"))
        stop_at = now.replace(hour=h, minute=m, second=0, microsecond=0)
        if stop_at < now:
            stop_at += datetime.timedelta(days=1)

    stopping = False

    def on_term(*_):
        nonlocal stopping
        stopping = True
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)

    running = {}
    while True:
        if stop_at and datetime.datetime.now(datetime.timezone.utc) >= stop_at:
            stopping = True
        if not stopping and len(running) < args.slots:
            for name in read(args.queue).split():
                if len(running) >= args.slots:
                    break
                tdir = os.path.join(args.out, name)
                # A target runs again until its budget is used, unless it has a finding.
                if name in running or read(os.path.join(tdir, "status")).startswith("finding"):
                    continue
                if float(read(os.path.join(tdir, "cpu_used"), "0")) >= budget(args) - 5:
                    continue
                if not os.access(os.path.join(args.bin, "fuzz_" + name), os.X_OK):
                    continue
                running[name] = Run(name, args)
                print(f"{time.strftime('%H:%M:%S')} start {name}", flush=True)
        for name, r in list(running.items()):
            if stopping:
                r.interrupt()
            rc = r.poll(args)
            if rc is not None:
                status = r.finish(rc, stopping)
                del running[name]
                print(f"{time.strftime('%H:%M:%S')} {name}: {status} ({r.used_before + r.cpu:.0f} s CPU)", flush=True)
                summary(args)
        if stopping and not running:
            break
        time.sleep(5)
    summary(args)


if __name__ == "__main__":
    sys.exit(main())
