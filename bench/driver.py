#!/usr/bin/python3
"""Runs the benchmark programs for scripts/bench and keeps what they measure.

usage: driver.py main  BUILD_BENCH_DIR RESULTS_DIR [--rounds N] [--pin CPU]
       driver.py echo  BUILD_BENCH_DIR RESULTS_DIR [--rounds N] [--pin CPU]

`main` runs, into RESULTS_DIR:
  main.json           the timed rounds of the line, request/reply, bulk and
                      pipe cases (every side of a group once per round)
  growth-*.json       seqio alone at 1, 10 and 100 MiB, each in a process of
                      its own
  syscalls.json       system calls per operation of every side, from two
                      runs under `strace -f -c` of different sizes (the
                      difference, so that set-up and tear-down cancel out)
  instructions.json   user-space instructions per line and per exchange (both
                      ends), the same way from two runs under callgrind
`echo` (run inside the private network namespace, with inetd started and
its pid in INETD_PID) writes echo.json and echo-syscalls.json; the system
calls there are the server's alone: strace attaches to the server process.

With --pin every program runs on that one CPU (taskset), both sides of a
case included.
"""
import concurrent.futures
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

# Per operation of the system-call and instruction tables: the case's unit
# times this many units.
OPS = {
    "lines": (128, "8 KiB of lines (128 lines of 64 bytes)"),
    "reqrep": (1, "request/reply exchange"),
    "bulk": (1, "64 KiB of bulk"),
    "fromchild": (1, "64 KiB from a child through a pipe"),
    "tochild": (1, "64 KiB to a child through a pipe"),
    "echo": (1, "1 KiB through the echo server"),
}

# Units of the two counting runs (small, large) per group kind.
COUNT_UNITS = {
    "lines": (16000, 32000),
    "reqrep": (1000, 2000),
    "bulk": (128, 256),
    "fromchild": (64, 128),
    "tochild": (64, 128),
}
# Asio's default stream waits for the delayed acknowledgement on every TCP
# exchange (about 40 ms): fewer exchanges for it.
SLOW = {"reqrep/tcp/boost_asio": (10, 20)}
INSTR_UNITS = {"lines": (20000, 40000), "reqrep": (1000, 2000)}
# How often each count is repeated; the median is kept. Over TCP the number
# of receives follows how the kernel happens to split the stream.
COUNT_REPEATS = 3


def prefix(pin):
    return ["taskset", "-c", str(pin)] if pin is not None else []


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def cases(prog, regex):
    out = subprocess.run([prog, "--list", "--filter", regex], check=True,
                         capture_output=True, text=True).stdout
    return [ln.strip() for ln in out.splitlines() if ln.strip()]


def strace_counts(path):
    """syscall -> calls, from the summary of `strace -c`."""
    calls = {}
    for ln in open(path):
        f = ln.split()
        if len(f) in (5, 6) and re.fullmatch(r"[\d.]+", f[0]) and f[-1] != "total":
            calls[f[-1]] = int(f[3])
    return calls


def per_op(small, large, units, scale):
    du = (units[1] - units[0]) / scale
    names = set(small) | set(large)
    return {n: (large.get(n, 0) - small.get(n, 0)) / du for n in sorted(names)}


def kind_of(group):
    return group.split("/")[0]


def median_counts(samples):
    names = set().union(*samples)
    return {n: statistics.median(s.get(n, 0) for s in samples) for n in sorted(names)}


def count_syscalls(prog, name, rdir, pin):
    group, side = name.rsplit("/", 1)
    kind = kind_of(group)
    units = SLOW.get(name, COUNT_UNITS[kind])
    samples = []
    for rep in range(COUNT_REPEATS):
        got = []
        for u in units:
            out = os.path.join(rdir, "strace", name.replace("/", "_") + f"-{u}-{rep}.txt")
            run(prefix(pin) + ["strace", "-f", "-c", "-o", out, prog, "--filter", f"^{name}$",
                               "--units", str(u), "--deadline", "600"],
                stdout=subprocess.DEVNULL)
            got.append(strace_counts(out))
        samples.append(per_op(got[0], got[1], units, OPS[kind][0]))
    return median_counts(samples)


def callgrind_total(path):
    for ln in open(path):
        if ln.startswith("totals:") or ln.startswith("summary:"):
            return int(ln.split()[1])
    raise RuntimeError(f"no totals in {path}")


def annotate(path):
    """function -> instructions, from callgrind_annotate (exclusive counts)."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", path],
                         check=True, capture_output=True, text=True).stdout
    funcs = {}
    for ln in out.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(\S.*?)(?: \[[^\]]*\])?$", ln)
        if m and "PROGRAM TOTALS" not in ln:
            fn = m.group(2).split(":", 1)[1] if ":" in m.group(2) else m.group(2)
            funcs[fn] = funcs.get(fn, 0) + int(m.group(1).replace(",", ""))
    return funcs


def breakdown(name, rdir, top=12):
    """Where the instructions of one unit go: the functions' difference
    between the two runs, per unit, largest first."""
    group, side = name.rsplit("/", 1)
    units = SLOW.get(name, INSTR_UNITS[kind_of(group)])
    a, b = (annotate(os.path.join(rdir, "callgrind", name.replace("/", "_") + f"-{u}.out"))
            for u in units)
    per = {f: (b.get(f, 0) - a.get(f, 0)) / (units[1] - units[0]) for f in set(a) | set(b)}
    return sorted(([f, v] for f, v in per.items() if v >= 0.5), key=lambda x: -x[1])[:top]


def count_instructions(prog, name, rdir):
    group, side = name.rsplit("/", 1)
    kind = kind_of(group)
    units = SLOW.get(name, INSTR_UNITS[kind])
    totals = []
    for u in units:
        out = os.path.join(rdir, "callgrind", name.replace("/", "_") + f"-{u}.out")
        run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, prog,
             "--filter", f"^{name}$", "--units", str(u), "--deadline", "600"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        totals.append(callgrind_total(out))
    return (totals[1] - totals[0]) / (units[1] - units[0])


def main_phase(bdir, rdir, rounds, pin):
    prog = os.path.join(bdir, "seqio_bench")
    for d in ("strace", "callgrind"):
        os.makedirs(os.path.join(rdir, d), exist_ok=True)
    timed = "^(lines|reqrep|bulk|fromchild|tochild|syscall)/"
    counted = "^(lines|reqrep|bulk|fromchild|tochild)/"
    print(f"bench: timed cases, {rounds} rounds", flush=True)
    t0 = time.time()
    run(prefix(pin) + [prog, "--filter", timed, "--rounds", str(rounds),
                       "--out", os.path.join(rdir, "main.json")])
    print(f"bench: timed cases took {time.time() - t0:.0f} s", flush=True)

    print("bench: growth, each size in a process of its own", flush=True)
    for g in ("growth_lines", "growth_bulk"):
        for mib in (1, 10, 100):
            run(prefix(pin) + [prog, "--filter", f"^{g}/{mib}/", "--rounds", "5",
                               "--out", os.path.join(rdir, f"{g}-{mib}.json")])

    print("bench: system calls per operation (strace)", flush=True)
    sys_counts = {n: count_syscalls(prog, n, rdir, pin) for n in cases(prog, counted)}
    with open(os.path.join(rdir, "syscalls.json"), "w") as f:
        json.dump(sys_counts, f, indent=1)

    print("bench: user-space instructions (callgrind)", flush=True)
    names = cases(prog, "^(lines|reqrep)/")
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        instr = dict(zip(names, pool.map(lambda n: count_instructions(prog, n, rdir), names)))
    with open(os.path.join(rdir, "instructions.json"), "w") as f:
        json.dump(instr, f, indent=1)
    where = {n: breakdown(n, rdir) for n in ("lines/tcp/seqio", "reqrep/tcp/seqio")}
    with open(os.path.join(rdir, "instructions-breakdown.json"), "w") as f:
        json.dump(where, f, indent=1)


def echo_phase(bdir, rdir, rounds, pin):
    prog = os.path.join(bdir, "seqio_bench_echo")
    os.makedirs(os.path.join(rdir, "strace"), exist_ok=True)
    # Five rounds are plenty for cases this long (64 clients moving 16 MiB each).
    rounds = min(rounds, 5)
    print(f"bench: echo server, {rounds} rounds", flush=True)
    run(prefix(pin) + [prog, "--rounds", str(rounds), "--out", os.path.join(rdir, "echo.json")])

    print("bench: system calls of the echo servers (strace, attached to the server)", flush=True)
    env = dict(os.environ, SEQIO_BENCH_EXTERNAL_SERVERS="1")
    units = (1024, 2048)
    counts = {}
    for server in ("seqio", "bound_raw", "inetd"):
        proc = None
        if server == "inetd":
            pid = int(os.environ["INETD_PID"])
        else:
            proc = subprocess.Popen(prefix(pin) + [prog, "serve", "seqio" if server == "seqio" else "bound"])
            pid = proc.pid
            time.sleep(0.5)
        got = []
        for u in units:
            out = os.path.join(rdir, "strace", f"echo_{server}-{u}.txt")
            tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(pid)],
                                      stderr=subprocess.DEVNULL)
            time.sleep(1.0)  # strace attaches to every thread before it reports
            run(prefix(pin) + [prog, "--filter", f"^echo_throughput/1/{server}$", "--units", str(u)],
                env=env, stdout=subprocess.DEVNULL)
            time.sleep(0.3)
            tracer.send_signal(signal.SIGINT)
            tracer.wait()
            got.append(strace_counts(out))
        counts[f"echo/{server}"] = per_op(got[0], got[1], units, 1)
        if proc:
            proc.terminate()
            proc.wait()
    with open(os.path.join(rdir, "echo-syscalls.json"), "w") as f:
        json.dump(counts, f, indent=1)


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("main", "echo"):
        sys.exit(__doc__)
    phase, bdir, rdir = sys.argv[1:4]
    rounds, pin = 11, None
    args = sys.argv[4:]
    while args:
        if args[0] == "--rounds" and len(args) > 1:
            rounds = int(args[1])
        elif args[0] == "--pin" and len(args) > 1:
            pin = int(args[1])
        else:
            sys.exit(__doc__)
        args = args[2:]
    (main_phase if phase == "main" else echo_phase)(bdir, rdir, rounds, pin)


if __name__ == "__main__":
    main()
