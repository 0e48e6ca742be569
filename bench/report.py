#!/usr/bin/python3
"""Writes bench/RESULTS.md from the files of one scripts/bench run.

usage: report.py RESULTS_DIR OUTPUT_MD

RESULTS_DIR holds what bench/driver.py wrote (main.json, growth-*.json,
syscalls.json, instructions.json, echo.json and echo-syscalls.json, or
echo-skipped.txt saying why the echo case did not run) and machine.txt.

Every ratio is the median, over the rounds, of the ratio of one round: the
other side's time per unit over seqio's in that round (seqio's speed over the
other's: above 1 seqio is faster). For the bound this is seqio's speed as a
fraction of the bound's. The interquartile range of those per-round ratios
is given beside it.
"""
import json
import math
import os
import re
import statistics
import sys

BOUND_GOAL = 0.97
LABELS = {
    "seqio": "seqio",
    "bound_streambuf": "bound, minimal `std::streambuf`",
    "bound_raw": "bound, plain `memchr`/`memcpy`",
    "boost_asio": "boost_asio, default (`unitbuf` set: a send per `<<`)",
    "boost_asio_nounitbuf": "boost_asio, `unitbuf` cleared",
    "boost_asio_nodelay": "boost_asio, default, with `TCP_NODELAY`",
    "poco": "poco",
    "stdio_filebuf": "stdio_filebuf pair",
    "raw_socket": "raw `send`/`recv` loop",
    "popen": "`popen` + `fread`/`fwrite`",
    "inetd": "inetd's internal echo",
}


def short_name(fn):
    """A function's name without the template arguments the reader can do
    without."""
    for long, short in (("std::basic_ostream<char, std::char_traits<char> >", "std::ostream"),
                        ("std::basic_istream<char, std::char_traits<char> >", "std::istream"),
                        ("std::char_traits<char>", "traits")):
        fn = fn.replace(long, short)
    fn = re.sub(r"BISTREAM<.*", "BISTREAM<...>", fn)
    return fn if len(fn) <= 110 else fn[:107] + "..."


def label(side):
    return LABELS.get(side, side)


def load(path, default):
    if not os.path.exists(path):
        return default
    with open(path) as f:
        return json.load(f)


def fmt(x, digits=2):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "n/a"
    return f"{x:,.{digits}f}"


def quartiles(xs):
    if len(xs) < 2:
        return xs[0], xs[0]
    q = statistics.quantiles(xs, n=4, method="inclusive")
    return q[0], q[2]


class Runs:
    """The rounds of one JSON file: (group, side) -> {round: run}."""

    def __init__(self, runs):
        self.by = {}
        self.errors = {}
        for r in runs:
            key = (r["group"], r["side"])
            if "error" in r:
                self.errors[key] = r["error"]
                continue
            self.by.setdefault(key, {})[r["round"]] = r

    def per_unit(self, group, side):
        return {k: r["seconds"] / r["units"] for k, r in self.by.get((group, side), {}).items()}

    def median(self, group, side, field=None):
        rs = self.by.get((group, side))
        if not rs:
            return None
        if field:
            return statistics.median(r[field] for r in rs.values() if field in r)
        return statistics.median(r["seconds"] / r["units"] for r in rs.values())

    def ratio(self, group, side, ref="seqio"):
        """Median and quartiles of other/ref over the rounds both ran."""
        a, b = self.per_unit(group, ref), self.per_unit(group, side)
        xs = sorted(b[k] / a[k] for k in a.keys() & b.keys() if a[k] > 0)
        if not xs:
            return None
        lo, hi = quartiles(xs)
        return statistics.median(xs), lo, hi

    def missing(self, group, side):
        return self.errors.get((group, side), "not run")

    def cut_short(self, group, side):
        rs = self.by.get((group, side), {})
        short = [r for r in rs.values() if r["units"] < r.get("requested", r["units"])]
        if short:
            return f" (stopped at the deadline: {int(statistics.median(r['units'] for r in short))} exchanges)"
        return ""


def verdict(r, goal):
    if goal is None:
        return ""
    if r is None:
        return "not measured"
    if r[0] >= goal:
        return "met"
    short = (goal - r[0]) / goal * 100
    return f"missed by {fmt(short, 1 if short < 1 else 0)}%"


def ratio_cell(r):
    return "n/a" if r is None else f"{fmt(r[0])} [{fmt(r[1])}–{fmt(r[2])}]"


def main():
    rdir, out_path = sys.argv[1], sys.argv[2]
    main_ = Runs(load(os.path.join(rdir, "main.json"), []))
    sysc = load(os.path.join(rdir, "syscalls.json"), {})
    sysc.update(load(os.path.join(rdir, "echo-syscalls.json"), {}))
    instr = load(os.path.join(rdir, "instructions.json"), {})
    machine = open(os.path.join(rdir, "machine.txt")).read().strip()
    lines = []
    w = lines.append

    w("# Benchmark results")
    w("")
    w("Written by `scripts/bench`; do not edit by hand. " + machine)
    w("")
    w("A ratio is seqio's speed over the other side's: the other side's time per")
    w("unit divided by seqio's, so above 1.00 seqio is faster. Against the bound")
    w("(a program that makes exactly the system calls the library's rules mandate")
    w("for the case, and nothing else) it is seqio's speed as a fraction of the")
    w("bound's. The sides of a case run one after the other in every round, in an")
    w("order that turns with the round; each ratio is the median of the per-round")
    w("ratios, with their interquartile range in brackets.")
    w("")

    # ---- case 1 ----
    w("## 1. Line-oriented traffic")
    w("")
    w("1 million lines of 64 bytes written with `<<` and read with `getline`; then")
    w("request and reply of short lines (one line each way per exchange, flushed")
    w("with `endl`; 20000 exchanges, or fewer when 2 s pass first). Each side owns")
    w("both ends.")
    w("")
    goals_lines = {"bound_streambuf": BOUND_GOAL, "bound_raw": BOUND_GOAL,
                   "boost_asio_nounitbuf": 2.5, "poco": 2.0, "stdio_filebuf": 1.0}
    goals_rr = {"bound_streambuf": BOUND_GOAL, "bound_raw": BOUND_GOAL,
                "boost_asio_nounitbuf": 1.0, "poco": 2.0, "stdio_filebuf": 1.0}
    sides = ["seqio", "bound_streambuf", "bound_raw", "boost_asio", "boost_asio_nounitbuf",
             "boost_asio_nodelay", "poco", "stdio_filebuf"]
    for t in ("tcp", "socketpair"):
        w(f"### over {t}")
        w("")
        w("| side | ns per line | ratio [IQR] | bound's | goal | | µs per exchange | ratio [IQR] | bound's | goal | |")
        w("|---|---:|---:|---:|---:|---|---:|---:|---:|---:|---|")
        lg, rg = f"lines/{t}", f"reqrep/{t}"
        for side in sides:
            ml, mr = main_.median(lg, side), main_.median(rg, side)
            if ml is None and mr is None and (lg, side) not in main_.errors:
                continue
            cells = [label(side)]
            for g, m, scale, goals in ((lg, ml, 1e9, goals_lines), (rg, mr, 1e6, goals_rr)):
                shown = fmt(m * scale) + (main_.cut_short(g, side) if g == rg else "") if m else (
                    "" if side == "boost_asio_nodelay" and g == lg else main_.missing(g, side))
                if side == "seqio" or m is None:
                    cells += [shown, "", "", "", ""]
                    continue
                goal = 1.1 if (side, g) == ("stdio_filebuf", "lines/socketpair") else goals.get(side)
                r = main_.ratio(g, side)
                limit = None if side.startswith("bound") else main_.ratio(g, side, ref="bound_raw")
                cells += [shown, ratio_cell(r), fmt(limit[0]) if limit else "",
                          fmt(goal) if goal else "", verdict(r, goal)]
            w("| " + " | ".join(cells) + " |")
        w("")
    w("Per line and per exchange: the median over the rounds. *bound's*: the")
    w("same ratio for the `memchr`/`memcpy` bound in place of seqio (median of")
    w("the paired rounds), the most that the library's system calls leave room")
    w("for against that peer. The default Asio stream moves a tenth of the lines.")
    w("")
    cost = {side: main_.median("syscall/socketpair", side) for side in ("ioctl_siocatmark", "poll_zero")}
    if all(cost.values()):
        w("The cost of one call that the socket device adds to a receive, on this")
        w("machine in this run (a million calls on a socket with nothing to read):")
        w(f"`ioctl(SIOCATMARK)` {fmt(cost['ioctl_siocatmark'] * 1e9, 0)} ns, `poll` with no wait "
          f"{fmt(cost['poll_zero'] * 1e9, 0)} ns. Over the 128 lines of an 8 KiB region the")
        w(f"mark query comes to {fmt(cost['ioctl_siocatmark'] * 1e9 / 128, 1)} ns a line.")
        w("")

    # ---- instructions ----
    w("### User-space instructions")
    w("")
    w("Counted with callgrind (instructions, not time; both ends, the kernel not")
    w("included), as the difference of two runs of different sizes so that")
    w("start-up cancels out. Goals for seqio: at most 300 per line and 1,800 per")
    w("exchange.")
    w("")
    w("| side | per line, tcp | per line, socketpair | per exchange, tcp | per exchange, socketpair |")
    w("|---|---:|---:|---:|---:|")
    for side in sides:
        vals = [instr.get(f"{c}/{t}/{side}") for c in ("lines", "reqrep") for t in ("tcp", "socketpair")]
        if all(v is None for v in vals):
            continue
        w("| " + " | ".join([label(side)] + [fmt(v, 0) for v in vals]) + " |")
    w("")
    for c, goal in (("lines", 300), ("reqrep", 1800)):
        for t in ("tcp", "socketpair"):
            v = instr.get(f"{c}/{t}/seqio")
            what = "per line" if c == "lines" else "per exchange"
            state = "not measured" if v is None else ("met" if v <= goal else f"missed by {fmt(v - goal, 0)}")
            w(f"- seqio {what} over {t}: {fmt(v, 0)} (goal at most {goal:,}): {state}")

    where = load(os.path.join(rdir, "instructions-breakdown.json"), {})
    for name, what in (("lines/tcp/seqio", "a line"), ("reqrep/tcp/seqio", "an exchange")):
        if not where.get(name):
            continue
        w("")
        w(f"Where seqio's instructions of {what} over tcp go (callgrind, exclusive")
        w("counts per unit, the largest functions):")
        w("")
        w("| instructions | function |")
        w("|---:|---|")
        for fn, v in where[name]:
            w(f"| {fmt(v, 1)} | `{short_name(fn)}` |")
    w("")

    # ---- system calls ----
    w("### System calls per operation")
    w("")
    w("Counted with `strace -f -c` in separate runs (both ends, and the child of")
    w("the pipe cases; the server alone for the echo server), as the difference")
    w("of two runs of different sizes, median of three such pairs. Over TCP the")
    w("number of receives follows how the kernel splits the stream, and varies")
    w("from run to run for seqio and the bound alike; the rule per receive (one")
    w("mark query each, a readiness poll after a short one) is what must match.")
    w("")
    syscall_cases = [("reqrep/tcp", "request/reply exchange, tcp"),
                     ("reqrep/socketpair", "request/reply exchange, socketpair"),
                     ("lines/tcp", "8 KiB of lines, tcp"),
                     ("lines/socketpair", "8 KiB of lines, socketpair"),
                     ("bulk/tcp", "64 KiB of bulk, tcp"),
                     ("fromchild", "64 KiB from a child through a pipe"),
                     ("tochild", "64 KiB to a child through a pipe"),
                     ("echo", "1 KiB through the echo server")]
    first = ["ioctl", "recvfrom", "poll", "sendto", "read", "write"]
    for group, title in syscall_cases:
        rows = {k.rsplit("/", 1)[1]: v for k, v in sysc.items() if k.rsplit("/", 1)[0] == group}
        if not rows:
            continue
        # Every call that any side makes at least once in a hundred operations.
        used = {n for c in rows.values() for n, v in c.items() if abs(v) >= 0.01}
        shown = [n for n in first if n in used] + sorted(used - set(first))
        w(f"**{title}**")
        w("")
        w("| side | total | " + " | ".join(f"`{n}`" for n in shown) + " | other |")
        w("|---|---:|" + "---:|" * (len(shown) + 1))
        order = [s for s in sides + ["raw_socket", "popen", "inetd"] if s in rows]
        for side in order:
            c = rows[side]
            total = sum(c.values())
            other = total - sum(c.get(n, 0) for n in shown)
            cells = [fmt(total)] + [fmt(c.get(n, 0)) for n in shown] + [fmt(other)]
            # Set-up noise that did not cancel exactly is not a call.
            cells = ["0.00" if x in ("-0.00", "0.00") else x for x in cells]
            w("| " + " | ".join([label(side)] + cells) + " |")
        w("")
        if "seqio" in rows and "bound_raw" in rows:
            a, b = rows["seqio"], rows["bound_raw"]
            diff = {n: a.get(n, 0) - b.get(n, 0) for n in set(a) | set(b)}
            off = sorted((n, d) for n, d in diff.items() if abs(d) >= 0.05)
            if not off:
                w("seqio and the bound: the same calls.")
            else:
                w("seqio less the bound: " +
                  ", ".join(f"`{n}` {d:+.2f}" for n, d in off) + " per operation.")
            w("")

    # ---- case 2 ----
    w("## 2. Bulk transfer")
    w("")
    w("1 GiB over TCP loopback in 64 KiB `write`/`read` calls on a `biosockinet`")
    w("(regions of 4096 bytes each way), against the bound with the same regions")
    w("and raw `send`/`recv` loops of the same block size.")
    w("")
    w("| side | time (ms) | ratio [IQR] | bound's | goal | |")
    w("|---|---:|---:|---:|---:|---|")
    gib_blocks = 1 << 14

    def block_row(group, side, goal, first=""):
        m = main_.median(group, side)
        r = None if side == "seqio" else main_.ratio(group, side)
        limit = None if side == "seqio" or side.startswith("bound") else main_.ratio(
            group, side, ref="bound_raw")
        w(f"| {first}{label(side)} | {fmt(m * gib_blocks * 1e3) if m else main_.missing(group, side)} "
          f"| {'' if side == 'seqio' else ratio_cell(r)} | {fmt(limit[0]) if limit else ''} "
          f"| {fmt(goal) if goal else ''} | {verdict(r, goal)} |")

    for side, goal in (("seqio", None), ("bound_streambuf", BOUND_GOAL),
                       ("bound_raw", BOUND_GOAL), ("raw_socket", 0.9)):
        block_row("bulk/tcp", side, goal)
    w("")

    # ---- case 3 ----
    w("## 3. Pipe streams")
    w("")
    w("1 GiB through a pipe of 64 KiB to or from a child (the same child program")
    w("for every side) in 64 KiB blocks, until the child has ended.")
    w("")
    w("| direction | side | time (ms) | ratio [IQR] | bound's | goal | |")
    w("|---|---|---:|---:|---:|---:|---|")
    for d, dl in (("fromchild", "`ufromchildstream`"), ("tochild", "`utochildstream`")):
        for side, goal in (("seqio", None), ("bound_streambuf", BOUND_GOAL),
                           ("bound_raw", BOUND_GOAL), ("popen", 0.95)):
            block_row(d, side, goal, first=f"{dl} | ")
    w("")

    # ---- case 4 ----
    w("## 4. Echo server")
    w("")
    echo = Runs(load(os.path.join(rdir, "echo.json"), []))
    skipped = os.path.join(rdir, "echo-skipped.txt")
    if not echo.by:
        why = open(skipped).read().strip() if os.path.exists(skipped) else "no results"
        w(f"Skipped: {why}")
    else:
        w("`serve_clients` of an `echo::echobuf`, the bound (a thread per client making")
        w("the mark query, a receive of at most 1024 bytes and a send of what came) and")
        w("inetd's internal echo service, all on loopback in a private network")
        w("namespace. Throughput: every client echoes 16 MiB at once. Round trip: every")
        w("client makes 1000 round trips of a 64-byte message at once, compared on the")
        w("p99. Ratios are seqio's speed over the other server's.")
        w("")
        w("| clients | server | MiB/s | ratio [IQR] | goal | | p99 (µs) | ratio [IQR] | goal | |")
        w("|---:|---|---:|---:|---:|---|---:|---:|---:|---|")
        for n in (1, 16, 64):
            tg, lg = f"echo_throughput/{n}", f"echo_latency/{n}"
            for side in ("seqio", "bound_raw", "inetd"):
                m = echo.median(tg, side)
                p99 = echo.median(lg, side, "p99_us")
                goal = BOUND_GOAL if side == "bound_raw" else None
                rt = None if side == "seqio" else echo.ratio(tg, side)
                rl = None if side == "seqio" else echo.ratio(lg, side)
                w(f"| {n} | {label(side)} | {fmt(1 / 1024 / m, 0) if m else echo.missing(tg, side)} "
                  f"| {'' if side == 'seqio' else ratio_cell(rt)} | {fmt(goal) if goal else ''} | {verdict(rt, goal)} "
                  f"| {fmt(p99, 1) if p99 else echo.missing(lg, side)} "
                  f"| {'' if side == 'seqio' else ratio_cell(rl)} | {fmt(goal) if goal else ''} | {verdict(rl, goal)} |")
    w("")

    # ---- case 5 ----
    w("## 5. How cost grows")
    w("")
    w("seqio alone, each size in a fresh process (median of 5 runs): time per MiB")
    w("should stay level (time linear in bytes) and the peak resident size flat.")
    w("")
    w("| case | MiB | time (ms) | ms per MiB | peak RSS (KiB) |")
    w("|---|---:|---:|---:|---:|")
    for g in ("growth_lines", "growth_bulk"):
        for mib in (1, 10, 100):
            r = Runs(load(os.path.join(rdir, f"{g}-{mib}.json"), []))
            key = (f"{g}/{mib}", "seqio")
            rs = r.by.get(key)
            if rs:
                t = statistics.median(x["seconds"] for x in rs.values()) * 1e3
                rss = max(x.get("maxrss_kib", 0) for x in rs.values())
                w(f"| {g.split('_')[1]} | {mib} | {fmt(t)} | {fmt(t / mib, 3)} | {int(rss)} |")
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
