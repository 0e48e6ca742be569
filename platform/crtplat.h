// Runtime-library functions the programs were written against that glibc
// lacks, or has in another form, and the programs' check of their standard
// streams.
//   rand15()   the classic 15-bit rand: 0..32767, never seeded, so every run
//              draws the same sequence (glibc's rand goes up to 2^31-1)
//   memicmp()  compares n bytes without regard to the case of letters
//   check_std_streams_at_exit()
//              makes lost standard output and unreadable standard input
//              end a program with a message and status 1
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

// Registers a check that runs when the program ends by returning from main
// or through exit(): standard output is flushed, and when any of it could
// not be written (a full disk, a closed descriptor) or standard input could
// not be read (a directory, an I/O error: the runtime reports both like the
// end of the input), a line naming the program (as invoked) and the stream
// goes to the error stream and the status becomes 1; what the program wrote
// to its other streams (a log file) is written all the same. Call it once,
// at the start of main.
void check_std_streams_at_exit() noexcept;

// A port number given on a command line, read as atoi reads it (leading
// white space and a sign are taken, digits up to the first other character
// count, text that is not a number is 0), or -1 when that number lies
// outside 0..65535, one too large for an int included: such a port would
// otherwise wrap around into another. `text` must not be null.
int port_number(const char* text) noexcept;

#endif
