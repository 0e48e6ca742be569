#!/usr/bin/python3
"""Writes bench/RESULTS.md from the JSON files of one scripts/bench run.

usage: report.py RESULTS_DIR OUTPUT_MD

RESULTS_DIR holds main.json, growth_*.json, echo.json (absent when the echo
case was skipped, with echo-skipped.txt saying why), strace-*.txt and
machine.txt. Every figure is the median of the repeated runs; a ratio is
seqio over the peer as speed (the peer's time over seqio's), so above 1 means
seqio is faster.
"""
import glob
import json
import math
import os
import re
import sys


def medians(path):
    """name -> median entry (real_time in ms, counters) of one JSON file."""
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            name = b["run_name"].split("/iterations:")[0]
            out.setdefault(name, {"error": b.get("error_message", "failed")})
            continue
        if b.get("run_type") != "aggregate":
            continue
        name = b["run_name"].split("/iterations:")[0]
        out[name] = b
    return out


def ms(entry):
    return entry["real_time"] if "real_time" in entry else None


def fmt(x, digits=2):
    return "n/a" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.{digits}f}"


def verdict(ratio, goal):
    if ratio is None:
        return "not measured"
    return "met" if ratio >= goal else f"missed by {fmt((goal - ratio) / goal * 100, 0)}%"


def main():
    rdir, out_path = sys.argv[1], sys.argv[2]
    main_ = medians(os.path.join(rdir, "main.json"))
    machine = open(os.path.join(rdir, "machine.txt")).read().strip()
    lines = []
    w = lines.append

    w("# Benchmark results")
    w("")
    w("Written by `scripts/bench`; do not edit by hand. " + machine)
    w("")
    w("Every figure is the median of repeated runs in one invocation (the runs of")
    w("the cases interleaved at random). A ratio is seqio's speed over the")
    w("peer's (the peer's time divided by seqio's): above 1.00 seqio is faster.")
    w("")

    def cut_short(e):
        if e and e.get("exchanges", 0) < e.get("requested", 0):
            return f" (only {int(e['exchanges'])} exchanges in 2 s)"
        return ""

    def get(name):
        e = main_.get(name)
        return e if e and "error" not in e else None

    def err(name):
        e = main_.get(name)
        return e.get("error") if e and "error" in e else ("not run" if not e else None)

    # ---- case 1 ----
    w("## 1. Line-oriented traffic")
    w("")
    w("1 million lines of 64 bytes written with `<<` and read with `getline`; then")
    w("request and reply of short lines (one line each way per exchange, flushed")
    w("with `endl`; at most 20000 exchanges or 2 s). Each peer owns both ends.")
    w("")
    w("| transport | peer | stream time (ms) | ratio | goal | | exchange (µs) | ratio | goal | |")
    w("|---|---|---:|---:|---:|---|---:|---:|---:|---|")
    goals = {"boost_asio": 4.0, "poco": 2.0, "stdio_filebuf": 1.0}
    for t in ("tcp", "socketpair"):
        s_lines = get(f"lines/{t}/seqio")
        s_rr = get(f"reqrep/{t}/seqio")
        w(f"| {t} | seqio | {fmt(ms(s_lines)) if s_lines else err(f'lines/{t}/seqio')} | | | "
          f"| {fmt(s_rr['us_per_exchange']) if s_rr else err(f'reqrep/{t}/seqio')} | | | |")
        for peer, goal in goals.items():
            p_lines = get(f"lines/{t}/{peer}")
            p_rr = get(f"reqrep/{t}/{peer}")
            r1 = ms(p_lines) / ms(s_lines) if p_lines and s_lines else None
            r2 = p_rr["us_per_exchange"] / s_rr["us_per_exchange"] if p_rr and s_rr else None
            note = cut_short(p_rr)
            w(f"| {t} | {peer} | {fmt(ms(p_lines)) if p_lines else err(f'lines/{t}/{peer}')} "
              f"| {fmt(r1)} | {goal:.1f} | {verdict(r1, goal)} "
              f"| {fmt(p_rr['us_per_exchange']) if p_rr else err(f'reqrep/{t}/{peer}')}{note} "
              f"| {fmt(r2)} | {goal:.1f} | {verdict(r2, goal)} |")

    nd = get("reqrep/tcp/boost_asio_nodelay")
    s_rr = get("reqrep/tcp/seqio")
    if nd and s_rr:
        r = nd["us_per_exchange"] / s_rr["us_per_exchange"]
        w(f"| tcp | boost_asio with TCP_NODELAY | | | | "
          f"| {fmt(nd['us_per_exchange'])}{cut_short(nd)} | {fmt(r)} | 4.0 | {verdict(r, 4.0)} |")
    w("")

    # receive system calls
    w("Receive system calls of seqio's reader for the 1 million lines (64,000,000")
    w("bytes; input-only buffer, get region 8192 bytes), counted with `strace -f -c`")
    w("in a separate run. Goal: at most ceil(bytes / 8192) + 1 = 7814.")
    w("")
    w("| transport | recv calls | goal | | SIOCATMARK and other ioctls | readiness polls |")
    w("|---|---:|---:|---|---:|---:|")
    bound = math.ceil(64000000 / 8192) + 1
    for t in ("tcp", "socketpair"):
        p = os.path.join(rdir, f"strace-lines-{t}.txt")
        calls = {}
        if os.path.exists(p):
            for ln in open(p):
                m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", ln)
                if m:
                    calls[m.group(2)] = int(m.group(1))
        rc = calls.get("recvfrom")
        w(f"| {t} | {rc if rc is not None else 'n/a'} | {bound} | "
          f"{('met' if rc <= bound else f'missed by {rc - bound}') if rc is not None else 'not measured'} "
          f"| {calls.get('ioctl', 'n/a')} | {calls.get('poll', 'n/a')} |")
    w("")

    # ---- case 2 ----
    w("## 2. Bulk transfer")
    w("")
    w("1 GiB over TCP loopback in 64 KiB `write`/`read` calls on a `biosockinet`")
    w("against raw `send`/`recv` loops with the same block size.")
    w("")
    w("| | seqio (ms) | raw (ms) | ratio | goal | |")
    w("|---|---:|---:|---:|---:|---|")
    s, r = get("bulk/tcp/seqio"), get("bulk/tcp/raw")
    ratio = ms(r) / ms(s) if s and r else None
    w(f"| 1 GiB | {fmt(ms(s)) if s else err('bulk/tcp/seqio')} | {fmt(ms(r)) if r else err('bulk/tcp/raw')} "
      f"| {fmt(ratio)} | 0.90 | {verdict(ratio, 0.9)} |")
    w("")

    # ---- case 3 ----
    w("## 3. Pipe streams")
    w("")
    w("1 GiB through a pipe to or from a child (the same child program for both")
    w("sides) in 64 KiB blocks, until the child has ended.")
    w("")
    w("| direction | seqio (ms) | popen (ms) | ratio | goal | |")
    w("|---|---:|---:|---:|---:|---|")
    for d, label in (("fromchild", "`ufromchildstream` vs `popen`+`fread`"),
                     ("tochild", "`utochildstream` vs `popen`+`fwrite`")):
        s, p = get(f"{d}/seqio"), get(f"{d}/popen")
        ratio = ms(p) / ms(s) if s and p else None
        w(f"| {label} | {fmt(ms(s)) if s else err(f'{d}/seqio')} | {fmt(ms(p)) if p else err(f'{d}/popen')} "
          f"| {fmt(ratio)} | 0.95 | {verdict(ratio, 0.95)} |")
    w("")

    # ---- case 4 ----
    w("## 4. Echo server")
    w("")
    echo = medians(os.path.join(rdir, "echo.json"))
    skipped = os.path.join(rdir, "echo-skipped.txt")
    if not echo:
        why = open(skipped).read().strip() if os.path.exists(skipped) else "no results"
        w(f"Skipped: {why}")
    else:
        w("`serve_clients` of an `echo::echobuf` beside inetd's internal echo service,")
        w("both on loopback in a private network namespace. Throughput: every client")
        w("echoes 16 MiB at once. Round trip: every client makes 1000 round trips of a")
        w("64-byte message at once. Ratios are seqio over inetd as speed.")
        w("")
        w("| clients | seqio MiB/s | inetd MiB/s | ratio | seqio p99 (µs) | inetd p99 (µs) | ratio |")
        w("|---:|---:|---:|---:|---:|---:|---:|")
        for n in (1, 16, 64):
            st, it = echo.get(f"echo_throughput/seqio/{n}"), echo.get(f"echo_throughput/inetd/{n}")
            sl, il = echo.get(f"echo_latency/seqio/{n}"), echo.get(f"echo_latency/inetd/{n}")
            ok = lambda e: e and "error" not in e
            mib = lambda e: n * 16 / (ms(e) / 1000) if ok(e) else None
            tr = ms(it) / ms(st) if ok(st) and ok(it) else None
            lr = il["p99_us"] / sl["p99_us"] if ok(sl) and ok(il) else None
            w(f"| {n} | {fmt(mib(st), 0)} | {fmt(mib(it), 0)} | {fmt(tr)} "
              f"| {fmt(sl['p99_us'], 1) if ok(sl) else 'n/a'} | {fmt(il['p99_us'], 1) if ok(il) else 'n/a'} | {fmt(lr)} |")
    w("")

    # ---- case 5 ----
    w("## 5. How cost grows")
    w("")
    w("seqio alone, each size in a fresh process: time per MiB should stay level")
    w("(time linear in bytes) and the peak resident size flat.")
    w("")
    w("| case | MiB | time (ms) | ms per MiB | peak RSS (KiB) |")
    w("|---|---:|---:|---:|---:|")
    for g in ("growth_lines", "growth_bulk"):
        for mib in (1, 10, 100):
            d = medians(os.path.join(rdir, f"{g}-{mib}.json"))
            e = d.get(f"{g}/tcp/seqio/{mib}")
            if e and "error" not in e:
                w(f"| {g.split('_')[1]} | {mib} | {fmt(ms(e))} | {fmt(ms(e) / mib, 3)} "
                  f"| {int(e.get('maxrss_kib', 0))} |")
            else:
                w(f"| {g.split('_')[1]} | {mib} | n/a | n/a | n/a |")
    w("")
    notes = os.path.join(os.path.dirname(out_path), "NOTES.md")
    if os.path.exists(notes):
        w(open(notes).read().rstrip())
        w("")

    with open(out_path, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
