// Internet-domain addresses, socket buffers and socket streams.
//
// sockinetaddr is a host address and port kept in network byte order in its
// sockaddr_in base; numbers are given in host byte order, and of a port only
// the low 16 bits are kept. A host or service name that does not resolve
// throws sockerr 10049 while the address is built. gethostname() returns text
// in one static buffer or in the resolver's storage, which the next query
// overwrites: not for concurrent use.
//
// sockinetbuf is the sockbuf of family 2 with binding, connecting and
// accepting by number, host name or service name.
//
// The b streams (bisockinet, bosockinet, biosockinet) hold their own buffer
// and close its socket when they are destroyed; the other stream names point
// to a buffer owned elsewhere. A b stream cannot report a failure of its
// final flush or close by an exception (the standard stream bases do not
// allow a throwing destructor): such a failure ends the program with the
// error's text. Flush a b stream before it ends to handle a failure there.
// The same holds for a thread cancelled while a b stream's destructor waits
// in that final flush, and for a flush that fails while a cancelled thread
// unwinds: neither can pass out of a destructor, and the program ends.
#ifndef SEQIO_SOCKINET_H
#define SEQIO_SOCKINET_H

#include "sockstream.h"

class sockinetaddr : public sockAddr, public sockaddr_in {
public:
    sockinetaddr();
    sockinetaddr(unsigned long addr, int port_no);
    sockinetaddr(unsigned long addr, const char* sn, const char* pn);
    sockinetaddr(const char* host_name, int port_no);
    sockinetaddr(const char* hn, const char* sn, const char* pn);
    // The copy always has family 2.
    sockinetaddr(const sockinetaddr& sina);
    sockinetaddr& operator=(const sockinetaddr&) = default;
    ~sockinetaddr() override = default;

    int getport() const;
    // The host's name, "" when none is found; never throws.
    const char* gethostname() const;

    sockaddr_in* addr_in() const {
        return const_cast<sockaddr_in*>(static_cast<const sockaddr_in*>(this));
    }
    operator void*() const override { return addr_in(); }
    int size() const override { return static_cast<int>(sizeof(sockaddr_in)); }
    int family() const override { return sin_family; }
    sockaddr* addr() const override { return reinterpret_cast<sockaddr*>(addr_in()); }

protected:
    void setport(const char* sn, const char* pn);
    void setaddr(const char* host_name);

private:
    static char hostname[64];
};

class sockinetbuf : public sockbuf {
public:
    enum domain { af_inet = AF_INET };

    // Takes over the socket in sd (as accept() returns it).
    sockinetbuf(const sockbuf::sockdesc& sd, int omode);
    // Creates a socket of family 2; throws sockerr when it cannot.
    sockinetbuf(sockbuf::type ty, int proto, int omode);
    ~sockinetbuf() noexcept(false) override;

    sockinetbuf(const sockinetbuf&) = delete;
    sockinetbuf& operator=(const sockinetbuf&) = delete;

    sockinetaddr localaddr() const;
    int localport() const;
    const char* localhost() const;
    sockinetaddr peeraddr() const;
    int peerport() const;
    const char* peerhost() const;

    void bind(sockAddr& sa) override;
    void bind(int port_no);
    void bind(unsigned long addr, int port_no);
    void bind(const char* host_name, int port_no);
    void bind(unsigned long addr, const char* service_name, const char* protocol_name);
    void bind(const char* host_name, const char* service_name, const char* protocol_name);
    // Binds any address to the first port from portno upward that is free.
    void bind_until_success(int portno);

    void connect(sockAddr& sa) override;
    void connect(unsigned long addr, int port_no);
    void connect(const char* host_name, int port_no);
    void connect(unsigned long addr, const char* service_name, const char* protocol_name);
    void connect(const char* host_name, const char* service_name, const char* protocol_name);

    sockdesc accept() override;
    sockdesc accept(sockAddr& sa) override;
    // The arguments select nothing: any pending connection is accepted.
    sockdesc accept(unsigned long addr, int port_no);
    sockdesc accept(const char* host_name, int port_no);

    int tcpnodelay() const;
    int tcpnodelay(bool set) const;
};

// A finished stream holding its own buffer, opened with mode MODE.
template <class BUF, class STREAM, int MODE>
class BISTREAM : public STREAM {
public:
    explicit BISTREAM(const sockbuf::sockdesc& sd) : buf(sd, MODE) { this->init(&buf); }
    BISTREAM(sockbuf::type ty, int proto = 0) : buf(ty, proto, MODE) { this->init(&buf); }
    ~BISTREAM() noexcept override {}  // see the note at the top on a failed close

    BISTREAM(const BISTREAM&) = delete;
    BISTREAM& operator=(const BISTREAM&) = delete;

private:
    BUF buf;
};

typedef DERIOS<sockinetbuf, sockstream> sockinet;
typedef DERBUFMIXIN<sockinetbuf, sockinet, isockstream> isockinet;
typedef DERBUFMIXIN<sockinetbuf, sockinet, osockstream> osockinet;
typedef DERBUFMIXIN<sockinetbuf, sockinet, iosockstream> iosockinet;
typedef BISTREAM<sockinetbuf, isockinet, 1> bisockinet;
typedef BISTREAM<sockinetbuf, osockinet, 2> bosockinet;
typedef BISTREAM<sockinetbuf, iosockinet, 3> biosockinet;

#endif
