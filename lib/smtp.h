// The SMTP client (RFC 821).
//
// smtp::smtpbuf writes SMTP commands and message bodies onto a TCP connection.
// With an echo stream, each command then reads its whole reply and copies it
// there unchanged, CR LF included; without one nothing is read, and the
// replies wait in the connection, in order, for the caller to read through
// the smtp stream. Every command is sent whatever the server answered
// before; reply_code() tells the caller what the last reply said. The one
// reply the client acts on is the answer to "DATA" in a whole message: with
// an echo stream, the body goes out only after a go-ahead (3yz), since a
// server that refused "DATA" would take the body's lines for commands.
// Without an echo stream nothing is read, so nothing is known of that
// answer: the body goes out whatever it was.
// Socket failures throw sockerr; so does a reply that cannot come because
// the server has closed the connection (10057).
//
// A command argument holding CR or LF would let outside text add commands:
// it is refused with IInvalidParameter before anything is sent.
//
// bsmtp is the stream to use: it holds its smtp::smtpbuf, and the commands
// are reached through its operator->().
#ifndef SEQIO_SMTP_H
#define SEQIO_SMTP_H

#include <iostream>

#include "protocol.h"

class smtp : public protocol {
public:
    class smtpbuf : public protocol::protocolbuf {
    public:
        // A new TCP socket; replies go to out (not owned; may be null).
        smtpbuf(std::ostream* out, int proto);
        ~smtpbuf() noexcept(false) override;

        smtpbuf(const smtpbuf&) = delete;
        smtpbuf& operator=(const smtpbuf&) = delete;

        const char* bindname() const override;
        // Does nothing: an SMTP buffer never serves.
        void serve_clients(int portno) override;
        const char* rfc_name() const override;
        const char* rfc_doc() const override;

        // Reads the greeting (with an echo stream), then "HELO" with the host
        // name of the connection's local address.
        void helo();
        // "MAIL FROM:<reverse_path>"; null sends "MAIL FROM:<>".
        void mail(const char* reverse_path);
        // "RCPT TO:<forward_path>"; null sends nothing.
        void rcpt(const char* forward_path);
        void data();
        void rset();
        void quit();
        // "HELP " and s ("HELP " alone for null); vrfy and expn alike.
        void help(const char* s);
        void turn();
        void noop();
        void vrfy(const char* s);
        void expn(const char* s);

        // The code of the last reply read ("250 "), "" before the first
        // and after a reply that does not begin with three digits; without
        // an echo stream no reply is read. A whole message reads
        // the answer to "DATA" and, after a go-ahead, the answer to the
        // message: the code is the last of them.
        const char* reply_code() const;

        // Puts len bytes of message text into the output, its first byte
        // beginning a line: an LF becomes CR LF (an LF after a CR is put
        // alone), a period beginning a line is doubled. Flushes nothing.
        void send_buf(const char* buf, int len);
        // A whole message: "DATA"; then, after a go-ahead (3yz) or without
        // an echo stream, the body, the end of the data and the answer to
        // the message (with an echo stream). The end of the data is "."
        // CR LF after a body that ends with its line end or is empty, else
        // CR LF "." CR LF: the message is the text, with no line added.
        // False when "DATA" got no go-ahead: nothing of the body was sent,
        // and reply_code() is the answer to "DATA".
        bool data(const char* buf, int len);
        // The same with the body read from the named file, or from standard
        // input for a null name. A named file that cannot be opened throws
        // IAccessError, and a body that cannot be read at all throws
        // IDeviceError, both before anything is sent (the name and the
        // system's reason in the text, its error number as the id). A read
        // that fails later throws IDeviceError too, with the end of the data
        // not written: the server drops the message when the connection
        // closes.
        bool data(const char* filename);

    private:
        // Where the body encoding stands; carried across the blocks of a body.
        struct bodypos {
            bool lineStart = true;
            bool afterCR = false;
        };

        void send_cmd(const char* cmd, const char* s, const char* p);
        void get_response();
        void encode(const char* buf, int len, bodypos& pos);
        // Sends "DATA": true when the body may follow.
        bool go_ahead();
        // The end of the data after a body that stopped at pos, and the
        // answer to the message.
        void end_data(const bodypos& pos);

        std::ostream* o;
        char replycode[5] = {};
    };

    void init(smtpbuf* sb);
    smtpbuf* rdbuf() { return smtpbp; }
    smtpbuf* operator->() { return rdbuf(); }

    // Reads one reply line into buf (the LF removed, a CR before it kept;
    // at most len-1 characters). Returns 1 when more lines of the same reply
    // follow (len of 8 or more and a '-' fourth character), else 0.
    int get_response(char* buf, int len);

protected:
    smtp() = default;

    smtpbuf* smtpbp = nullptr;
};

// Reads one whole reply from s and writes its lines to o, each ended by endl.
std::ostream& operator<<(std::ostream& o, smtp& s);

// The SMTP stream holding its own buffer. Destroying it writes out pending
// output and closes the connection.
template <class BUF, class STREAM>
class BSMTPSTREAM : public STREAM {
public:
    BSMTPSTREAM(std::ostream* out, int proto) : buf(out, proto) { this->init(&buf); }
    ~BSMTPSTREAM() noexcept override {}

    BSMTPSTREAM() = delete;
    BSMTPSTREAM(const BSMTPSTREAM&) = delete;
    BSMTPSTREAM& operator=(const BSMTPSTREAM&) = delete;

private:
    BUF buf;
};

typedef BSMTPSTREAM<smtp::smtpbuf, smtp> bsmtp;

#endif
