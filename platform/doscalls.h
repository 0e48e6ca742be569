// The handle calls of the control program, played on Linux descriptors.
//
//   HFILE, APIRET            a descriptor number; errno as the return code,
//                            0 for success
//   DosRead, DosWrite        one read(2) / write(2); the count moved goes to
//                            *actual. End of input is a 0-byte read; an empty
//                            non-blocking pipe answers ERROR_NO_DATA
//   DosClose                 close(2)
//   DosCreatePipe            pipe2(O_CLOEXEC): both ends are created not
//                            inherited and never on the standard handle
//                            numbers 0, 1, 2; the pipe buffer is set to
//                            `size` bytes where the kernel allows (it rounds
//                            up to a page)
//   DosQueryFHState,         the handle state; only bit 0x80, "not
//   DosSetFHState            inherited", has a meaning here: FD_CLOEXEC
//   DosDupHandle             dup2(2) onto *target, or a new number
//                            (F_DUPFD_CLOEXEC) when *target is NEW_HANDLE
//   DosSleep                 suspends the calling thread for a number of
//                            milliseconds
//
// None of them throws; none changes the process's signal handling. DosRead,
// DosWrite, DosClose and DosSleep wait in the system, where a thread can be
// cancelled: its unwinding then passes out of them, so they are not
// noexcept.
#ifndef SEQIO_PLATFORM_DOSCALLS_H
#define SEQIO_PLATFORM_DOSCALLS_H

#include <cerrno>

typedef unsigned long ULONG;
typedef ULONG HFILE;
typedef ULONG APIRET;

// Codes the callers test for. Linux signals the end of a file with a 0-byte
// read, so ERROR_HANDLE_EOF never comes from DosRead here; it keeps its
// number because read(2) never fails with errno 38 (ENOSYS) on an open handle.
inline constexpr APIRET ERROR_HANDLE_EOF = 38;
inline constexpr APIRET ERROR_NO_DATA = 232;
// The per-process and the system-wide descriptor limits both mean "no handle
// left".
inline bool is_too_many_open_files(APIRET rc) noexcept { return rc == EMFILE || rc == ENFILE; }

// The value of *target that asks DosDupHandle for a new handle number.
inline constexpr HFILE NEW_HANDLE = 0xFFFFFFFFul;

// Handle state bits: 0x80 "not inherited"; every bit of FHSTATE_MBZ must be
// zero in a state handed to DosSetFHState.
inline constexpr ULONG OPEN_FLAGS_NOINHERIT = 0x80;
inline constexpr ULONG FHSTATE_MBZ = 0xFFFF0F7F;

// Reads at most `length` bytes with one system read (an interrupted read is
// restarted: it moved nothing).
APIRET DosRead(HFILE file, void* buffer, ULONG length, ULONG* actual);

// Writes at most `length` bytes with one system write. A reader that has gone
// makes it fail with EPIPE: SIGPIPE is held off on the calling thread for the
// write and a SIGPIPE the write raised is consumed; the thread's signal mask
// is restored before it returns.
APIRET DosWrite(HFILE file, const void* buffer, ULONG length, ULONG* actual);

// The descriptor is released even when the system reports an error; an
// interrupted close counts as done.
APIRET DosClose(HFILE file);

APIRET DosCreatePipe(HFILE* readEnd, HFILE* writeEnd, ULONG size) noexcept;

APIRET DosQueryFHState(HFILE file, ULONG* state) noexcept;
APIRET DosSetFHState(HFILE file, ULONG state) noexcept;

APIRET DosDupHandle(HFILE source, HFILE* target) noexcept;

APIRET DosSleep(ULONG ms);

// Test support: the call of kind `which` after the next `skip` ones fails
// with `rc` without doing anything. One fault is armed at a time.
enum DosFault { dosfault_none, dosfault_close, dosfault_setstate, dosfault_dup };
void DosInjectFault(DosFault which, unsigned skip, APIRET rc) noexcept;

// Test support: while an observer is set, every DosSleep first reports its
// length to it, on the sleeping thread. Null removes it.
void DosObserveSleep(void (*observer)(ULONG ms)) noexcept;

#endif
