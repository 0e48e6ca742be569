#include "upipe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "hredir.h"
#include "icritsec.h"
#include "iexception.h"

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

UPipePair::~UPipePair() {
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

IProcessId spid(const IString& str) {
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
        pid = spawnvp(P_NOWAIT, name, args);
        if (pid == -1) err = errno;
    } else {
        std::string file(name);
        file += ".COM";
        pid = spawnvp(P_NOWAIT, file.c_str(), args);
        if (pid == -1) err = errno;
        if (pid == -1 && err == SPAWN_NO_SUCH_FILE) {
            file.replace(name.length(), 4, ".EXE");
            pid = spawnvp(P_NOWAIT, file.c_str(), args);
            if (pid == -1) err = errno;
        }
    }
    if (pid == -1) throw IAccessError("Can not spawn.", static_cast<unsigned long>(err));
    return IProcessId(pid);
}

// ---- pipe streams ----
//
// The size constructors create the pairs and hand the parent's ends to the
// buffer. The command constructors then put the child's end of each pipe on
// a standard handle for the start: the redirection closes the end's own
// number, so the pair gives it up at once, and the child inherits that
// standard handle and no other end. When the redirection ends, the child's
// end is referred to by the child alone. Should the start fail, the
// redirection is undone first as the constructor unwinds, then the buffer
// and the pairs close what they hold.

ufromchildstream::ufromchildstream(ULONG size)
    : std::istream(nullptr), ipair(size), buf(ipair.readHand()), id(0) {
    init(&buf);
}

ufromchildstream::ufromchildstream(const char* command, ULONG size) : ufromchildstream(size) {
    RedirectHFile output(1, other_output_handle(), false, true);
    ipair.dontCloseWrite();
    id = spid(IString(command));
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
    RedirectHFile input(0, other_input_handle(), false, true);
    opair.dontCloseRead();
    id = spid(IString(command));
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
    RedirectHFile output(1, other_output_handle(), false, true);
    ipair.dontCloseWrite();
    RedirectHFile input(0, other_input_handle(), false, true);
    opair.dontCloseRead();
    id = spid(IString(command));
}

uitochildstream::~uitochildstream() noexcept {}

void uitochildstream::init(rwHandBuf* b) {
    ipair.dontCloseRead();
    opair.dontCloseWrite();
    std::ios::init(b ? b->face() : nullptr);
    classic_attached(*this);
}
