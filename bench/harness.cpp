/*
 * Keeps the cases and modes that the benchmark programs add, then runs them from main. Main first
 * hands control to a mode whose name is the first argument. Otherwise it parses the options, picks
 * the cases whose "group/side" matches the filter, and runs every picked side of each group once
 * per round, rotating the starting side each round. Each run becomes one JSON object, and the
 * array of them goes to stdout or to the --out file.
 */
#include "harness.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <regex>
#include <vector>

namespace bench {
namespace {

struct Case {
    std::string group, side;
    long units;
    CaseFn fn;
};

// A function-local static is built on first use, so a case added from another file's static
// initializer does not depend on the order in which files are initialized.
std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

std::map<std::string, std::function<int(int, char**)>>& modes() {
    static std::map<std::string, std::function<int(int, char**)>> all;
    return all;
}

// Starts at 2 seconds and is replaced by --deadline. Cases read it through deadlineSeconds().
double deadline = 2.0;

// Names and texts here are ours or exception texts: escape what JSON needs.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        // Control characters are not escaped but replaced by a space, so "a\nb" comes out as "a
        // b".
        if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string number(double v) {
    // JSON has no NaN or infinity. %.9g keeps nine significant digits, so 0.000123456789012 prints
    // as 0.000123456789.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

struct Options {
    std::string filter = ".*", out;
    int rounds = 1;
    long units = 0;
    bool list = false;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A flag given as the last argument has no value and falls through to the usage message.
        const bool hasValue = i + 1 < argc;
        if (a == "--list") {
            o.list = true;
        } else if (a == "--filter" && hasValue) {
            o.filter = argv[++i];
        } else if (a == "--rounds" && hasValue) {
            o.rounds = std::atoi(argv[++i]);
        } else if (a == "--units" && hasValue) {
            o.units = std::atol(argv[++i]);
        } else if (a == "--deadline" && hasValue) {
            deadline = std::atof(argv[++i]);
        } else if (a == "--out" && hasValue) {
            o.out = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--filter REGEX] [--rounds N] [--units N] [--deadline S] "
                         "[--out FILE] [--list]\n",
                         argv[0]);
            return false;
        }
    }
    // A --rounds of zero or less, including text that atoi reads as 0, makes the parse fail.
    return o.rounds > 0;
}

// The groups in the order they were added, each with its sides picked.
std::vector<std::vector<const Case*>> pick(const std::string& filter) {
    // A malformed pattern throws std::regex_error here.
    const std::regex re(filter);
    std::vector<std::vector<const Case*>> groups;
    std::map<std::string, size_t> index;
    for (const Case& c : cases()) {
        if (!std::regex_search(c.group + "/" + c.side, re)) continue;
        // Groups keep the order of their first matching case, and sides within a group keep the
        // order in which they were added.
        const auto [it, fresh] = index.emplace(c.group, groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(&c);
    }
    return groups;
}

}  // namespace

void addCase(const std::string& group, const std::string& side, long units, CaseFn fn) {
    cases().push_back({group, side, units, std::move(fn)});
}

void addMode(const std::string& name, std::function<int(int, char**)> fn) {
    modes()[name] = std::move(fn);
}

double deadlineSeconds() { return deadline; }

}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    if (argc > 1) {
        const auto mode = modes().find(argv[1]);
        // The mode gets the arguments shifted by one, so its argv[0] is the mode name.
        if (mode != modes().end()) return mode->second(argc - 1, argv + 1);
    }
    Options o;
    if (!parse(argc, argv, o)) return 2;
    const auto groups = pick(o.filter);
    if (o.list) {
        for (const auto& g : groups)
            for (const Case* c : g) std::printf("%s/%s\n", c->group.c_str(), c->side.c_str());
        return 0;
    }
    std::string runs;
    for (int round = 0; round < o.rounds; ++round) {
        for (const auto& g : groups) {
            // Each side leads in turn, so no side always runs right after
            // the same neighbour.
            for (size_t k = 0; k < g.size(); ++k) {
                // With three sides, round 0 runs 0,1,2, round 1 runs 1,2,0 and round 2 runs 2,0,1.
                const Case& c = *g[(k + static_cast<size_t>(round)) % g.size()];
                std::string entry = "{\"group\": " + quoted(c.group) +
                                    ", \"side\": " + quoted(c.side) +
                                    ", \"round\": " + std::to_string(round);
                try {
                    // A --units of zero or less keeps each case's own count.
                    const Measure m = c.fn(o.units > 0 ? o.units : c.units);
                    entry += ", \"seconds\": " + number(m.seconds) +
                             ", \"units\": " + std::to_string(m.units);
                    for (const auto& [k2, v] : m.extra)
                        entry += ", " + quoted(k2) + ": " + number(v);
                } catch (const std::exception& e) {
                    // A failing case records its message in its own entry, and the remaining cases
                    // still run.
                    entry += ", \"error\": " + quoted(e.what());
                    std::fprintf(stderr, "%s/%s: %s\n", c.group.c_str(), c.side.c_str(), e.what());
                }
                runs += (runs.empty() ? "  " : ",\n  ") + entry + "}";
            }
        }
    }
    const std::string json = "[\n" + runs + "\n]\n";
    if (o.out.empty()) {
        std::fputs(json.c_str(), stdout);
        return 0;
    }
    FILE* f = std::fopen(o.out.c_str(), "w");
    if (!f) {
        std::perror(o.out.c_str());
        return 1;
    }
    const bool written = std::fputs(json.c_str(), f) != EOF;
    // The close is checked too, because buffered output may fail only when it is flushed at close.
    if (std::fclose(f) != 0 || !written) {
        std::perror(o.out.c_str());
        return 1;
    }
    return 0;
}
