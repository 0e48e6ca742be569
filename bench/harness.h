// The benchmark runner shared by the benchmark programs.
//
// A case belongs to a group (one comparison, e.g. "lines/tcp") and names its
// side in it (e.g. "seqio", "bound_raw", "poco"). A run of a case moves a
// number of units (lines, exchanges, blocks, KiB) and reports its time.
// The runner makes rounds: in each round every side of a group runs once,
// one after the other, in an order that turns with the round, so that the
// runs of one round form a pair (seqio against each other side) taken under
// the same conditions. The driver (bench/driver.py) makes ratios of pairs.
//
//   PROGRAM [--filter REGEX] [--rounds N] [--units N] [--deadline S]
//           [--out FILE] [--list]
//
// --filter picks the cases whose "group/side" it matches (ECMAScript, a
// partial match); --units replaces the number of units of every case picked,
// for the counting runs; --deadline bounds the cases that stop early on a
// peer that stalls (seconds, default 2). A program may add modes of its own
// (bench::addMode), chosen by the first argument.
#ifndef SEQIO_BENCH_HARNESS_H
#define SEQIO_BENCH_HARNESS_H

#include <functional>
#include <map>
#include <string>

namespace bench {

struct Measure {
    double seconds = 0;                   // what the comparison is made on, per unit
    long units = 0;                       // units actually moved (fewer when a run stopped early)
    std::map<std::string, double> extra;  // reported beside it
};

using CaseFn = std::function<Measure(long units)>;

void addCase(const std::string& group, const std::string& side, long units, CaseFn fn);

// A mode of the program other than running cases: `PROGRAM name ARG...`.
void addMode(const std::string& name, std::function<int(int argc, char** argv)> fn);

// The time a case that can stall may take before it stops early.
double deadlineSeconds();

}  // namespace bench

#endif
