// Unix-domain addresses, socket buffers and socket streams.
//
// sockunixaddr names a socket by a path in the file system, kept in its
// public sockaddr_un base. A path holds at most 107 characters (sun_path
// has room for them and the NUL): a longer one is refused while the address
// is built, with sockerr 10063 ("File name too long"). size() is the whole
// record, 110 bytes, whatever the path.
//
// sockunixbuf is the sockbuf of family 1, bound and connected by path. Bind
// creates the path; nothing in the library removes it, neither closing nor
// destroying the buffer: binding the same path again fails (sockerr 10048)
// until its owner unlinks it. An empty path names no file and is refused by
// bind and connect with sockerr 10022. Every other failure is the sockerr of
// the socket call (10002 for a path that does not exist, 10061 for a path
// with nobody listening).
//
// The b streams (bisockunix, bosockunix, biosockunix) hold their own buffer,
// built with the open mode the caller passes (1 input, 2 output, 3 both),
// whatever the stream's kind; they close its socket when destroyed. The
// other stream names point to a buffer owned elsewhere. As with the Internet
// b streams, a failed close cannot leave the stream's destructor as an
// exception: it ends the program with the error's text.
#ifndef SEQIO_SOCKUNIX_H
#define SEQIO_SOCKUNIX_H

#include "sockstream.h"

class sockunixaddr : public sockAddr, public sockaddr_un {
public:
    // Throws sockerr 10063 when path has more than 107 characters; a null
    // path is the empty one.
    sockunixaddr(const char* path);
    // The copy always has family 1.
    sockunixaddr(const sockunixaddr& suna);
    sockunixaddr& operator=(const sockunixaddr&) = default;
    ~sockunixaddr() override = default;

    sockaddr_un* addr_un() const {
        return const_cast<sockaddr_un*>(static_cast<const sockaddr_un*>(this));
    }
    operator void*() const override { return addr_un(); }
    int size() const override { return static_cast<int>(sizeof(sockaddr_un)); }
    int family() const override { return static_cast<short>(sun_family); }
    sockaddr* addr() const override { return reinterpret_cast<sockaddr*>(addr_un()); }
};

class sockunixbuf : public sockbuf {
public:
    enum domain { af_unix = AF_UNIX };

    // Takes over the socket in sd (as accept() returns it).
    sockunixbuf(const sockbuf::sockdesc& sd, int omode);
    // Creates a socket of family 1; throws sockerr when it cannot.
    sockunixbuf(sockbuf::type ty, int proto, int omode);
    ~sockunixbuf() noexcept(false) override;

    sockunixbuf(const sockunixbuf&) = delete;
    sockunixbuf& operator=(const sockunixbuf&) = delete;

    void bind(sockAddr& sa) override;
    void bind(const char* path);
    void connect(sockAddr& sa) override;
    void connect(const char* path);
};

// A finished stream holding its own buffer, opened with the caller's mode;
// MODE only tells the instances apart.
template <class BUF, class STREAM, int MODE>
class BUSTREAM : public STREAM {
public:
    BUSTREAM(const sockbuf::sockdesc& sd, int omode) : buf(sd, omode) { this->init(&buf); }
    BUSTREAM(sockbuf::type ty, int proto, int omode) : buf(ty, proto, omode) { this->init(&buf); }
    ~BUSTREAM() noexcept override {}  // see the note at the top on a failed close

    BUSTREAM() = delete;
    BUSTREAM(const BUSTREAM&) = delete;
    BUSTREAM& operator=(const BUSTREAM&) = delete;

private:
    BUF buf;
};

typedef DERIOS<sockunixbuf, sockstream> sockunix;
typedef DERBUFMIXIN<sockunixbuf, sockunix, isockstream> isockunix;
typedef DERBUFMIXIN<sockunixbuf, sockunix, osockstream> osockunix;
typedef DERBUFMIXIN<sockunixbuf, sockunix, iosockstream> iosockunix;
typedef BUSTREAM<sockunixbuf, isockunix, 1> bisockunix;
typedef BUSTREAM<sockunixbuf, osockunix, 2> bosockunix;
typedef BUSTREAM<sockunixbuf, iosockunix, 3> biosockunix;

#endif
