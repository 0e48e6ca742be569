#include "crtplat.h"

#include <cctype>

namespace {
// The generator of the C standard's example: state starts at 1, so an
// unseeded program gets the same values every run, on every platform.
unsigned long randState = 1;
}  // namespace

int rand15() noexcept {
    randState = (randState * 1103515245UL + 12345UL) & 0xFFFFFFFFUL;
    return static_cast<int>((randState >> 16) & RAND15_MAX);
}

int memicmp(const void* a, const void* b, std::size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < n; ++i) {
        // The C locale's tolower: only ASCII letters fold.
        const int c = std::tolower(p[i]);
        const int d = std::tolower(q[i]);
        if (c != d) return c - d;
    }
    return 0;
}
