#include "hredir.h"

#include <exception>

#include "iexception.h"
#include "threadcancel.h"

namespace {

// The state bits a handle state may carry when it is set.
constexpr ULONG settable = ~static_cast<ULONG>(RedirectHFile::mbz) & 0xFFFFul;

// The closes here are steps of a change that must be finished or undone
// whole: a cancellation acting in one would unwind past the undoing (a
// standard handle left on the pipe, the saved copy open), or end the process
// in the noexcept undo. A pending one waits for the thread's next
// cancellation point.
APIRET closeNow(HFILE file) {
    const cancellation_disabled hold;
    return DosClose(file);
}

}  // namespace

RedirectHFile::RedirectHFile(HFILE target, HFILE source, IBoolean restore, IBoolean closesrc)
    : restore_after(restore),
      tar(target),
      src(source),
      src_mode(0),
      savrc(0),
      sav_mode(0),
      saved_target(NEW_HANDLE) {
    // Everything below runs inside the critical section the first member
    // entered; if construction fails, that member leaves it again.
    APIRET rc = DosQueryFHState(src, &src_mode);
    if (rc != 0) throw IInvalidParameter("bad source handle", rc);

    // A failure here shows again in the duplication just below.
    savrc = DosQueryFHState(tar, &sav_mode);

    // The copy keeps the target's own file open while the target number
    // refers to the source's; no child may inherit it.
    rc = DosDupHandle(tar, &saved_target);
    if (rc != 0) {
        if (is_too_many_open_files(rc)) throw IOutOfSystemResource("out of handles", rc);
        throw IAccessError("Can not dup", rc);
    }
    rc = DosSetFHState(saved_target, (sav_mode & settable) | OPEN_FLAGS_NOINHERIT);
    if (rc != 0) {
        undo(false);
        throw IAccessError("Can not set FHState", rc);
    }

    rc = DosDupHandle(src, &tar);
    if (rc != 0) {
        undo(false);
        throw IAccessError("Can not duplicate handle.", rc);
    }
    rc = DosSetFHState(tar, src_mode & settable & ~OPEN_FLAGS_NOINHERIT);
    if (rc != 0) {
        undo(true);
        throw IAccessError("Can not set FHState", rc);
    }

    if (closesrc) {
        rc = closeNow(src);
        if (rc != 0) {
            undo(true);
            throw IAccessError("Can not close src handle", rc);
        }
    } else {
        rc = DosSetFHState(src, (src_mode & settable) | OPEN_FLAGS_NOINHERIT);
        if (rc != 0) {
            undo(true);
            throw IAccessError("Can not set FHState", rc);
        }
    }
}

// A constructor that fails half-way would otherwise leave the target on the
// source's file (a standard handle lost for good) and the saved copy open.
void RedirectHFile::undo(bool redirected) noexcept {
    if (redirected && DosDupHandle(saved_target, &tar) == 0)
        DosSetFHState(tar, sav_mode & settable);
    closeNow(saved_target);
}

RedirectHFile::~RedirectHFile() noexcept(false) {
    // The first failure is reported; the later steps still run, so the
    // target gets its file back and the saved copy is closed whatever
    // happened before.
    const char* failure = nullptr;
    APIRET failrc = 0;
    auto note = [&](const char* text, APIRET rc) {
        if (rc != 0 && !failure) {
            failure = text;
            failrc = rc;
        }
        return rc == 0;
    };

    if (restore_after && savrc == 0) {
        ULONG current = 0;
        if (DosQueryFHState(tar, &current) == 0) {
            const ULONG mode =
                ((current & ~OPEN_FLAGS_NOINHERIT) | (src_mode & OPEN_FLAGS_NOINHERIT)) & settable;
            HFILE again = src;
            if (note("Can not dup handle.", DosDupHandle(tar, &again)))
                note("Can not set FHState", DosSetFHState(src, mode));
        }
    }
    const bool back = note("Can not dup handle.", DosDupHandle(saved_target, &tar));
    note("Can not close saved handle", closeNow(saved_target));
    if (back) note("Can not set FHState", DosSetFHState(tar, sav_mode & settable));

    // The critical section is left after this body, also when it throws.
    if (failure && std::uncaught_exceptions() == 0) throw IAccessError(failure, failrc);
}
