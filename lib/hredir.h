// Redirection of one handle number onto the file of another.
//
// For the lifetime of a RedirectHFile the target handle number (standard
// input 0 or standard output 1 in the system's use) refers to the source's
// file, is inherited by children and has the source's other flags; the
// destructor gives the target back its own file and its own flags. The
// source is closed when `closesrc` is true, else made non-inheritable; with
// `restore` the destructor re-creates the source handle number on the
// source's file with its own inheritance flag.
//
// Exclusion: the process-wide critical section (ICritSec) is held from the
// first step of the constructor to the last of the destructor, so no other
// redirection or child start of this library overlaps. Other threads that
// use the target handle meanwhile are not held back: they would reach the
// source's file. Redirections of one thread nest; destroy them in reverse.
//
// Throws: IInvalidParameter "bad source handle" when the source is not open;
// IOutOfSystemResource "out of handles" when no handle is left to keep the
// target's file; IAccessError ("Can not dup", "Can not set FHState",
// "Can not duplicate handle.", "Can not close src handle", and from the
// destructor "Can not dup handle.", "Can not set FHState", "Can not close
// saved handle") with the system's error number. A constructor that throws
// leaves every handle as it found it; the
// destructor puts the target back and releases its copy even when a step
// fails, and throws only when no other exception is unwinding.
#ifndef SEQIO_HREDIR_H
#define SEQIO_HREDIR_H

#include "doscalls.h"
#include "ibase.h"
#include "icritsec.h"

class RedirectHFile {
public:
    // Bits that must be zero in a handle state that is set.
    enum : ULONG { mbz = FHSTATE_MBZ };

    RedirectHFile(HFILE target, HFILE source, IBoolean restore, IBoolean closesrc);
    ~RedirectHFile() noexcept(false);

    RedirectHFile() = delete;
    RedirectHFile(const RedirectHFile&) = delete;
    RedirectHFile& operator=(const RedirectHFile&) = delete;

private:
    void undo(bool redirected) noexcept;

    ICritSec lock_out_other_threads;
    IBoolean restore_after;
    HFILE tar;
    HFILE src;
    ULONG src_mode;
    APIRET savrc;
    ULONG sav_mode;
    HFILE saved_target;
};

#endif
