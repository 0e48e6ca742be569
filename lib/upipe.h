// Unnamed pipes, child programs and the pipe streams over them.
//
// UPipePair owns both ends of a new pipe, neither inherited by children,
// until dontCloseRead()/dontCloseWrite() hands an end to its next owner.
//
// spid() starts the program named by the first word of a command string,
// with all the words as its arguments, and returns at once. A name that
// ends in a dot and three characters ("prog.exe", "a.cmd") is started as it
// is; any other name is started as name.COM when such a file is found, else
// as name.EXE. The file is looked up in the current directory, then along
// PATH; a directory that cannot be searched holds no file. The child
// inherits the environment and the inheritable handles. It is never waited
// for: wait for its id yourself (waitchild) if it must not linger as a
// zombie after it ends. Throws IAccessError "Can not spawn." with errno as
// its id (ENOENT: no such program; an empty command is refused so).
//
// The pipe streams: ufromchildstream reads what the child writes to its
// standard output, utochildstream writes the child's standard input,
// uitochildstream does both. The size constructor only creates the pipes
// (`size` bytes of pipe buffer each) and attaches the buffer; the child's
// ends stay open, owned by the stream, for the caller to pass on. The
// command constructor then starts `command` with the child's ends as its
// standard handles; when it returns, the parent holds only its own ends, so
// reading sees the end of the data when the child has closed its output, and
// the child sees the end of its input when the stream is destroyed. The
// child gets its ends on its standard handles in the start itself: the
// parent's own standard handles never change, so other threads may use them
// meanwhile. Starts hold the process-wide critical section, so none overlaps
// a redirection (RedirectHFile). When the parent's own standard input or
// output (whichever the child gets on its pipe) is not open, the start is
// refused with IAccessError "Can not dup" and the system's error number. A
// failed start leaves no end open.
//
// Failures come out of the stream operations as the buffer's IAccessError
// ("Can not read.", "Can not write." -- a child that stopped reading never
// raises SIGPIPE). The stream's destructor writes pending output and closes
// the ends. A failure there cannot leave a stream destructor: it ends the
// program through std::terminate (the library's handler prints the text and
// exits with status 1). Output that a failed write left pending is tried
// again there, so a stream whose write has failed ends the program when it is
// destroyed, unless another exception is unwinding. A pending cancellation of
// the thread never acts in the closes: the ends are closed, and the thread
// meets it at its next cancellation point. It does act in that last write,
// which ends the program too (the destructor is noexcept).
#ifndef SEQIO_UPIPE_H
#define SEQIO_UPIPE_H

#include <iostream>

#include "doscalls.h"
#include "handdev.h"
#include "ibase.h"
#include "istring.h"
#include "spawnplat.h"

class UPipePair {
public:
    // Bits that must be zero in a handle state that is set.
    enum : ULONG { mbz = FHSTATE_MBZ };

    // Throws IAccessError "Can not create unnamed pipes." with the system's
    // error number; then no end is left open.
    explicit UPipePair(ULONG size);
    // Closes the ends not handed over; failures are not reported, and a
    // pending cancellation of the thread waits for its next cancellation
    // point.
    virtual ~UPipePair();

    HFILE readHand() const noexcept { return readP; }
    HFILE writeHand() const noexcept { return writeP; }
    // The end belongs to someone else from now on, for good.
    void dontCloseRead() noexcept { dcread = 1; }
    void dontCloseWrite() noexcept { dcwrite = 1; }

    // Make any handle non-inheritable or inheritable; throw IAccessError
    // "Can not get FHState" or "Can not set FHState" with the system's code.
    static void noinherit(ULONG file);
    static void inherit(ULONG file);

    UPipePair() = delete;
    UPipePair(const UPipePair&) = delete;
    UPipePair& operator=(const UPipePair&) = delete;

private:
    HFILE readP;
    HFILE writeP;
    IBoolean dcread;
    IBoolean dcwrite;
};

// A null-terminated argument vector of the words of a string, owning its
// copies.
class PPvec {
public:
    PPvec(const IString& str);
    ~PPvec();
    operator char**() const noexcept { return list; }

    PPvec() = delete;
    PPvec(const PPvec&) = delete;
    PPvec& operator=(const PPvec&) = delete;

private:
    unsigned int count;
    char** list;
};

IProcessId spid(const IString& str);

class ufromchildstream : public std::istream {
public:
    explicit ufromchildstream(ULONG size);
    ufromchildstream(const char* command, ULONG size);
    ~ufromchildstream() noexcept override;

    void init(readHandBuf* b);
    // The write end of the pipe: the child's standard output. Closed in the
    // parent once the command constructor has returned.
    HFILE other_output_handle() const noexcept { return ipair.writeHand(); }

    readHandBuf* rdbuf() noexcept { return &buf; }
    readHandBuf* operator->() noexcept { return &buf; }
    operator IProcessId() const noexcept { return id; }

    // The classic getline: a long line is cut without failing.
    std::istream& getline(char* s, int n, char delim = '\n') {
        return classic_getline(*this, buf, s, n, delim);
    }

    ufromchildstream() = delete;
    ufromchildstream(const ufromchildstream&) = delete;
    ufromchildstream& operator=(const ufromchildstream&) = delete;

private:
    UPipePair ipair;
    readHandBuf buf;
    IProcessId id;
};

class utochildstream : public std::ostream {
public:
    explicit utochildstream(ULONG size);
    utochildstream(const char* command, ULONG size);
    ~utochildstream() noexcept override;

    void init(writeHandBuf* b);
    // The read end of the pipe: the child's standard input. Closed in the
    // parent once the command constructor has returned.
    HFILE other_input_handle() const noexcept { return opair.readHand(); }

    writeHandBuf* rdbuf() noexcept { return &buf; }
    writeHandBuf* operator->() noexcept { return &buf; }
    operator IProcessId() const noexcept { return id; }

    // The classic write: a short write sets failbit and eofbit.
    std::ostream& write(const char* s, std::streamsize n) { return classic_write(*this, s, n); }

    utochildstream() = delete;
    utochildstream(const utochildstream&) = delete;
    utochildstream& operator=(const utochildstream&) = delete;

private:
    UPipePair opair;
    writeHandBuf buf;
    IProcessId id;
};

class uitochildstream : public std::iostream {
public:
    explicit uitochildstream(ULONG size);
    uitochildstream(const char* command, ULONG size);
    ~uitochildstream() noexcept override;

    void init(rwHandBuf* b);
    HFILE other_output_handle() const noexcept { return ipair.writeHand(); }
    HFILE other_input_handle() const noexcept { return opair.readHand(); }

    rwHandBuf* rdbuf() noexcept { return &buf; }
    rwHandBuf* operator->() noexcept { return &buf; }
    operator IProcessId() const noexcept { return id; }

    std::istream& getline(char* s, int n, char delim = '\n') {
        return classic_getline(*this, buf, s, n, delim);
    }
    std::ostream& write(const char* s, std::streamsize n) { return classic_write(*this, s, n); }

    uitochildstream() = delete;
    uitochildstream(const uitochildstream&) = delete;
    uitochildstream& operator=(const uitochildstream&) = delete;

private:
    UPipePair ipair;
    UPipePair opair;
    rwHandBuf buf;
    IProcessId id;
};

#endif
