// The framework of the line-oriented Internet protocols.
//
// protocol::protocolbuf is an Internet socket buffer dedicated to one
// protocol: it knows the transport the protocol runs over, connects to the
// protocol's service by its name, and can serve clients, each on a thread of
// its own. The concrete protocols derive from it and name their service
// (rfc_name) and defining document (rfc_doc).
//
// protocol is the bidirectional stream over such a buffer; it never owns the
// buffer. BPSTREAM is the form of a protocol stream that holds its own buffer
// and closes its socket when destroyed.
//
// Failures are sockerr exceptions (see sockstream.h): 10043 for connecting a
// buffer that has no transport, 10049 for a host or service name that does
// not resolve, the system's number for a failed call.
#ifndef SEQIO_PROTOCOL_H
#define SEQIO_PROTOCOL_H

#include <iostream>

#include "ithread.h"
#include "sockinet.h"

class protocol : public sockstream, public std::iostream {
public:
    // The transport; its value is also the socket type the buffer creates.
    enum p_name : unsigned char { nil = 0, tcp = 1, udp = 2 };

    class protocolbuf : public sockinetbuf {
    public:
        // The function a client thread of the server loop runs: it serves the
        // accepted connection through the listening buffer's protocol.
        class ProtocolThreadFn : public IThreadFn {
        public:
            ProtocolThreadFn(protocolbuf& pb, sockbuf::sockdesc client_sock);
            ~ProtocolThreadFn() override;
            void run() override;

        private:
            protocolbuf& pb;
            sockbuf::sockdesc client_sock;
        };

        // A new socket of type pname (nil creates none: throws sockerr),
        // protocol number proto (0: the type's default), input and output.
        protocolbuf(p_name pname, int proto);
        // Takes over an accepted connection.
        protocolbuf(const sockbuf::sockdesc& sd, p_name pname);
        // Writes out pending output, then closes the socket.
        ~protocolbuf() noexcept(false) override;

        protocolbuf(const protocolbuf&) = delete;
        protocolbuf& operator=(const protocolbuf&) = delete;

        // "tcp", "udp", or "" for nil; never null.
        const char* protocol_name() const;

        // Connect to the service rfc_name() on this host, on the host at addr
        // (host byte order), or on the named host; or to an explicit port,
        // without any service lookup. Each blocks until connected and throws
        // sockerr 10043 at once on a buffer without transport.
        void connect();
        void connect(unsigned long addr);
        void connect(const char* host);
        void connect(const char* host, int portno);

        // The service the server loop binds for a negative port.
        virtual const char* bindname() const;
        // Serves clients (through serve_clients_on_thread) unless the
        // protocol is a client only.
        virtual void serve_clients(int portno);
        // The server loop, on the calling thread: binds any local address
        // (portno < 0: the bindname() service; 0..1024: a port the system
        // chooses, printed as "Host: " and "Port: " lines on standard output;
        // above 1024: that port), listens, then accepts for ever, serving each
        // connection on a new thread through serve_client_on_thread. An
        // accept that fails because the client went first (10053), a signal
        // came (10004), or descriptors or memory ran short for a while
        // (10024, 10023, 10055, 10012; the loop then pauses, up to a second)
        // is tried again. Returns only by an exception (a failed bind or
        // listen, or any other accept failure); the client threads run on,
        // so this buffer must outlive them.
        virtual void serve_clients_on_thread(int portno);
        // Serves one accepted connection, on that connection's own thread,
        // with this listening buffer as the object. An override takes over
        // the descriptor (builds a buffer of its own from it) and leaves this
        // buffer's state alone. The base serves nothing: it closes the
        // connection unread.
        virtual void serve_client_on_thread(sockbuf::sockdesc client_sock);
        virtual const char* rfc_name() const = 0;
        virtual const char* rfc_doc() const = 0;

    protected:
        // For the reply readers of the derived protocols. Makes the get area
        // hold, from gptr(), a whole line ended by CR LF, reading more from
        // the connection as needed while keeping what is buffered; blocks
        // until then. Returns the line's length, CR LF included; 0 when the
        // connection ended first (a partial line stays buffered); or, for a
        // line longer than the get region, minus the length of the piece at
        // gptr() that can be taken now (the rest of the line follows).
        int line_ahead();

    private:
        void bind(sockAddr& sa) override;
        void connect(sockAddr& sa) override;
        // Moves the buffered input to the start of the get region.
        void gather_input();

        p_name pn;
    };

    protocol(const protocol&) = delete;
    protocol& operator=(const protocol&) = delete;
    ~protocol() override;

    // The classic getline: a line longer than n-1 characters is cut without
    // failing, and the next call gets the rest.
    std::istream& getline(char* s, int n, char delim = '\n') {
        if (pbp) return classic_getline(*this, *pbp, s, n, delim);
        return classic_getline(*this, s, n, delim);
    }
    // The classic write: fewer bytes taken than n sets failbit and eofbit.
    std::ostream& write(const char* s, std::streamsize n) { return classic_write(*this, s, n); }

protected:
    // Attaches nothing: the derived stream calls init(). (Only libstdc++ gives
    // std::iostream a default constructor.)
    protocol() : std::iostream(nullptr) {}
    void init(protocolbuf* buf);
    protocolbuf* rdbuf() { return pbp; }
    protocolbuf* operator->() { return rdbuf(); }

private:
    protocolbuf* pbp = nullptr;
};

// A protocol stream holding its own buffer. BUF needs a constructor from
// (protocol::p_name, int); STREAM derives from protocol, with a protected
// default constructor and a public init(BUF*). Destroying it writes out
// pending output and closes the socket; a failure there cannot leave a
// stream's destructor and ends the program with the error's text.
template <class BUF, class STREAM>
class BPSTREAM : public STREAM {
public:
    BPSTREAM(protocol::p_name pname, int proto) : buf(pname, proto) { this->init(&buf); }
    // Over an accepted connection.
    BPSTREAM(const sockbuf::sockdesc& sd, protocol::p_name pname) : buf(sd, pname) {
        this->init(&buf);
    }
    ~BPSTREAM() noexcept override {}

    BPSTREAM() = delete;
    BPSTREAM(const BPSTREAM&) = delete;
    BPSTREAM& operator=(const BPSTREAM&) = delete;

private:
    BUF buf;
};

#endif
