// The echo protocol (RFC 862), client and server.
//
// echo::echobuf serves: given to the protocol framework's server loop
// (serve_clients), it sends back every byte each client sends, on a thread
// per client, until that client closes its side; then it closes the
// connection. A failure on one connection ends only that client's thread.
//
// The client side is the stream: becho holds its echo::echobuf, connects
// through operator->() and exchanges text with ordinary stream input and
// output.
#ifndef SEQIO_ECHO_H
#define SEQIO_ECHO_H

#include "protocol.h"

class echo : public protocol {
public:
    class echobuf : public protocol::protocolbuf {
    public:
        // A new socket whose type follows pname.
        echobuf(protocol::p_name pname, int proto);
        // Over an existing connection, which the buffer then owns.
        echobuf(const sockbuf::sockdesc& sd, protocol::p_name pname);
        ~echobuf() noexcept(false) override;

        echobuf(const echobuf&) = delete;
        echobuf& operator=(const echobuf&) = delete;

        const char* bindname() const override;
        // Echoes one client on the calling thread and closes its connection;
        // leaves this (listening) buffer alone.
        void serve_client_on_thread(sockbuf::sockdesc client_sock) override;
        const char* rfc_name() const override;
        const char* rfc_doc() const override;
    };

    echo(const echo&) = delete;
    echo& operator=(const echo&) = delete;

    void init(echobuf* sb);
    echobuf* rdbuf() { return echobp; }
    echobuf* operator->() { return rdbuf(); }

protected:
    echo() = default;

private:
    echobuf* echobp = nullptr;
};

typedef BPSTREAM<echo::echobuf, echo> becho;

#endif
