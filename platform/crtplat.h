// Runtime-library functions the programs were written against that glibc
// lacks, or has in another form.
//   rand15()   the classic 15-bit rand: 0..32767, never seeded, so every run
//              draws the same sequence (glibc's rand goes up to 2^31-1)
//   memicmp()  compares n bytes without regard to the case of letters
#ifndef SEQIO_PLATFORM_CRTPLAT_H
#define SEQIO_PLATFORM_CRTPLAT_H

#include <cstddef>

inline constexpr int RAND15_MAX = 32767;

// The next value, 0..RAND15_MAX. One sequence per process; not for
// concurrent use.
int rand15() noexcept;

// <0, 0 or >0 as the first n bytes of a compare below, equal to or above
// those of b, letters of either case counting as lower case.
int memicmp(const void* a, const void* b, std::size_t n) noexcept;

#endif
