#include "upipe.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "icritsec.h"
#include "iexception.h"
#include "threadcancel.h"

namespace {

constexpr ULONG settable = ~static_cast<ULONG>(UPipePair::mbz) & 0xFFFFul;

void setInheritance(ULONG file, bool inherited) {
    ULONG state = 0;
    APIRET rc = DosQueryFHState(file, &state);
    if (rc != 0) throw IAccessError("Can not get FHState", rc);
    state &= settable;
    if (inherited)
        state &= ~OPEN_FLAGS_NOINHERIT;
    else
        state |= OPEN_FLAGS_NOINHERIT;
    rc = DosSetFHState(file, state);
    if (rc != 0) throw IAccessError("Can not set FHState", rc);
}

// A name that ends in a dot and three characters names its file already.
bool hasExtension(const IString& name) {
    const unsigned len = name.length();
    return len >= 4 && static_cast<const char*>(name)[len - 4] == '.';
}

}  // namespace

// ---- UPipePair ----

// The ends come out of the one system call that creates them already
// non-inheritable, so no child started meanwhile by another thread can
// inherit them, and a failure leaves nothing open.
UPipePair::UPipePair(ULONG size) : readP(0), writeP(0), dcread(0), dcwrite(0) {
    const APIRET rc = DosCreatePipe(&readP, &writeP, size);
    if (rc != 0) throw IAccessError("Can not create unnamed pipes.", rc);
}

// Not a place for a cancellation to act: the destructor is noexcept, and the
// ends must go. A pending one waits for the thread's next cancellation point.
UPipePair::~UPipePair() {
    const cancellation_disabled hold;
    if (!dcread) DosClose(readP);
    if (!dcwrite) DosClose(writeP);
}

void UPipePair::noinherit(ULONG file) { setInheritance(file, false); }

void UPipePair::inherit(ULONG file) { setInheritance(file, true); }

// ---- child programs ----

PPvec::PPvec(const IString& str) : count(0), list(nullptr) {
    const unsigned int n = str.numWords();
    char** words = new char*[n + 1]();
    for (unsigned int i = 0; i < n; ++i) {
        words[i] = ::strdup(str.word(i + 1));
        if (!words[i]) {
            for (unsigned int j = 0; j < i; ++j) std::free(words[j]);
            delete[] words;
            throw std::bad_alloc();
        }
    }
    count = n;
    list = words;
}

PPvec::~PPvec() {
    if (!list) return;
    for (unsigned int i = 0; i < count; ++i) std::free(list[i]);
    delete[] list;
    list = nullptr;
}

namespace {

// spid, with the child's handles rearranged as `dups` say, in the child
// alone.
IProcessId start(const IString& str, const SpawnDup* dups, std::size_t ndups) {
    // A child started by another thread during a redirection would inherit
    // the redirected handle; no two starts or redirections overlap.
    ICritSec noOtherStart;
    PPvec args(str);
    const IString name = str.word(1);
    // An empty command names no program; searching for ".COM" would start a
    // file of that name with an empty argument vector.
    if (name.length() == 0) throw IAccessError("Can not spawn.", SPAWN_NO_SUCH_FILE);

    int pid;
    int err = 0;
    if (hasExtension(name)) {
        pid = spawnvp(P_NOWAIT, name, args, dups, ndups);
        if (pid == -1) err = errno;
    } else {
        std::string file(name);
        file += ".COM";
        pid = spawnvp(P_NOWAIT, file.c_str(), args, dups, ndups);
        if (pid == -1) err = errno;
        if (pid == -1 && err == SPAWN_NO_SUCH_FILE) {
            file.replace(name.length(), 4, ".EXE");
            pid = spawnvp(P_NOWAIT, file.c_str(), args, dups, ndups);
            if (pid == -1) err = errno;
        }
    }
    if (pid == -1) throw IAccessError("Can not spawn.", static_cast<unsigned long>(err));
    return IProcessId(pid);
}

// The child's end of a pipe, and the standard handle it becomes there.
SpawnDup childEnd(HFILE end, int standard) { return {static_cast<int>(end), standard}; }

// Starts `command` with each child's end on its standard handle. The
// parent's own standard handles are never changed, so another thread that
// uses them meanwhile still reaches its own files. A standard handle the
// parent does not have is refused, as when it had to be saved first.
IProcessId startOnPipes(const char* command, const SpawnDup* ends, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        ULONG state = 0;
        const APIRET rc = DosQueryFHState(static_cast<HFILE>(ends[i].onto), &state);
        if (rc != 0) throw IAccessError("Can not dup", rc);
    }
    return start(IString(command), ends, n);
}

// Once the child runs, its end is the child's alone. The close releases the
// number even when it reports a failure, and the child has started: nothing
// is left to undo, so a failure is not reported. Nor does a cancellation act
// here: the pair no longer owns the end, so unwinding from this close would
// leave it open in the parent for good.
void leaveToChild(HFILE end) {
    const cancellation_disabled hold;
    DosClose(end);
}

}  // namespace

IProcessId spid(const IString& str) { return start(str, nullptr, 0); }

// ---- pipe streams ----
//
// The size constructors create the pairs and hand the parent's ends to the
// buffer. The command constructors then start the child with the child's end
// of each pipe as its standard handle; the ends are not inherited, so the
// child holds each on that handle alone. Once it runs, the parent closes the
// child's ends and the pairs give them up. Should the start fail, the buffer
// and the pairs close what they hold as the constructor unwinds.

ufromchildstream::ufromchildstream(ULONG size)
    : std::istream(nullptr), ipair(size), buf(ipair.readHand()), id(0) {
    init(&buf);
}

ufromchildstream::ufromchildstream(const char* command, ULONG size) : ufromchildstream(size) {
    const SpawnDup ends[] = {childEnd(other_output_handle(), 1)};
    id = startOnPipes(command, ends, 1);
    ipair.dontCloseWrite();
    leaveToChild(other_output_handle());
}

// A failure of the buffer's destructor cannot leave here: it ends the
// program (see the header).
ufromchildstream::~ufromchildstream() noexcept {}

void ufromchildstream::init(readHandBuf* b) {
    ipair.dontCloseRead();
    std::ios::init(b ? b->face() : nullptr);
    classic_attached(*this);
}

utochildstream::utochildstream(ULONG size)
    : std::ostream(nullptr), opair(size), buf(opair.writeHand()), id(0) {
    init(&buf);
}

utochildstream::utochildstream(const char* command, ULONG size) : utochildstream(size) {
    const SpawnDup ends[] = {childEnd(other_input_handle(), 0)};
    id = startOnPipes(command, ends, 1);
    opair.dontCloseRead();
    leaveToChild(other_input_handle());
}

utochildstream::~utochildstream() noexcept {}

void utochildstream::init(writeHandBuf* b) {
    opair.dontCloseWrite();
    std::ios::init(b ? b->face() : nullptr);
    classic_attached(*this);
}

uitochildstream::uitochildstream(ULONG size)
    : std::iostream(nullptr),
      ipair(size),
      opair(size),
      buf(ipair.readHand(), opair.writeHand()),
      id(0) {
    init(&buf);
}

uitochildstream::uitochildstream(const char* command, ULONG size) : uitochildstream(size) {
    // Standard output first, then standard input.
    const SpawnDup ends[] = {childEnd(other_output_handle(), 1), childEnd(other_input_handle(), 0)};
    id = startOnPipes(command, ends, 2);
    ipair.dontCloseWrite();
    leaveToChild(other_output_handle());
    opair.dontCloseRead();
    leaveToChild(other_input_handle());
}

uitochildstream::~uitochildstream() noexcept {}

void uitochildstream::init(rwHandBuf* b) {
    ipair.dontCloseRead();
    opair.dontCloseWrite();
    std::ios::init(b ? b->face() : nullptr);
    classic_attached(*this);
}
