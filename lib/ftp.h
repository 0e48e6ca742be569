// The FTP client (RFC 959), active mode.
//
// ftp::ftpbuf is the control connection: each command operation writes one
// command line, flushes it (dropping any stale reply data still buffered),
// reads the whole reply and returns the reply's first digit as a character
// (ftp::replycodea). Every reply line is copied unchanged, CR LF included,
// to the echo stream given at construction (null: replies are read and
// dropped). Negative replies are returned, not thrown; socket failures throw
// sockerr. The transfer operations open a data listener on the first free
// port from 10000, announce it with "PORT", and block until the server has
// connected and the transfer is over; a data connection from any address
// but the control connection's peer is closed unread, and the wait goes on.
// A refusal that comes on the control connection instead of the data
// connection (a server that cannot connect: 425, 426, 451 after its 150),
// or the end of the control connection, ends the wait: that reply is the
// transfer's final one (rca_error), and nothing is accepted. Another
// preliminary reply is read and the wait goes on; a positive one is left
// for after the data, whose connection it says was made.
//
// A command argument holding CR or LF is refused: nothing is sent and the
// operation returns rca_error, so outside text cannot add commands.
//
// bftp is the stream to use: it holds its ftp::ftpbuf, and the commands are
// reached through its operator->().
#ifndef SEQIO_FTP_H
#define SEQIO_FTP_H

#include <iostream>

#include "protocol.h"

class ftp : public protocol {
public:
    enum reptype : unsigned char {
        rt_ascii_nonprint = 0,
        rt_ascii_telnet = 1,
        rt_ascii_asa = 2,
        rt_ebcdic_nonprint = 3,
        rt_ebcdic_telnet = 4,
        rt_ebcdic_asa = 5,
        rt_image = 6,
        rt_local = 7
    };
    enum filestru : unsigned char { fs_file = 0, fs_record = 1, fs_page = 2 };
    enum transmode : unsigned char { tm_stream = 0, tm_block = 1, tm_comp = 2 };
    // The first digit of a reply, as its character.
    enum replycodea : unsigned char {
        rca_posprelim = '1',
        rca_poscomp = '2',
        rca_posinter = '3',
        rca_error = '4',
        rca_negtranscomp = '4',
        rca_negpermcomp = '5'
    };
    // The second digit of a reply, as its character.
    enum replycodeb : unsigned char {
        rcb_syntax = '0',
        rcb_info = '1',
        rcb_conn = '2',
        rcb_auth = '3',
        rcb_unspec = '4',
        rcb_filesys = '5'
    };

    class ftpbuf : public protocol::protocolbuf {
    public:
        // A new TCP socket; replies go to out (not owned; may be null).
        ftpbuf(std::ostream* out, int proto);
        // Over an existing connection, which the buffer then owns.
        ftpbuf(const sockbuf::sockdesc& sd, std::ostream* out);
        ~ftpbuf() noexcept(false) override;

        ftpbuf(const ftpbuf&) = delete;
        ftpbuf& operator=(const ftpbuf&) = delete;

        const char* bindname() const override;
        // Does nothing: an FTP buffer never serves.
        void serve_clients(int portno) override;
        const char* rfc_name() const override;
        const char* rfc_doc() const override;

        // Reads one whole reply (all lines of a multi-line one), echoing each
        // line, and returns its first digit. A reply read whole before the
        // server closed the connection keeps its digit; when the connection
        // ends before a reply is complete, the result is rca_error, and from
        // then on every command returns rca_error at once, sending nothing:
        // no reply can come any more.
        replycodea get_response();
        // The code of the last reply read ("230 "), "" before the first.
        const char* reply_code() const;

        replycodea help();
        replycodea noop();
        replycodea quit();
        replycodea abort();
        replycodea user(const char* name);
        // Null sends "PASS" without argument.
        replycodea passwd(const char* pw);
        replycodea acct(const char* account);
        replycodea cd(const char* dir);
        replycodea pwd();
        replycodea system();
        replycodea status();
        // Sends "PASV" with portno as "high,low"; the reply is not parsed.
        replycodea server_port(int portno);
        replycodea rep_type(reptype rt);
        replycodea file_stru(filestru fs);
        replycodea trans_mode(transmode tm);
        replycodea allocate(int numbytes);
        replycodea restart(int marker);
        // "RNFR", then "RNTO" only when the first was not refused; a null
        // path sends nothing and returns rca_error.
        replycodea rename(const char* rpath, const char* newrpath);
        replycodea rmfile(const char* rpath);
        replycodea rmdir(const char* rpath);
        replycodea mkdir(const char* rpath);

        // "PORT" with sa's address and port; address 0 stands for the first
        // address of the local host's name (sockerr 10049 when it has none).
        replycodea useraddr(sockinetaddr sa);
        // The same for a named host (sockerr 10049 when it does not resolve).
        replycodea useraddr(const char* hostname, int portno);

        // "LIST" ("NLST" when justnames is non-zero) of rpath (null: none);
        // the listing goes to the echo stream. Without one, no data
        // connection is accepted.
        replycodea list(const char* rpath, int justnames);
        // "RETR" rpath into the local file lpath (null: named like rpath),
        // created or truncated first. A null rpath only lists the current
        // directory and returns that listing's digit.
        replycodea getfile(const char* rpath, const char* lpath);
        // "STOR" the local file lpath as rpath (null: as lpath).
        replycodea putfile(const char* lpath, const char* rpath);
        // "STOU" the local file lpath, with lpath as the argument.
        replycodea putfile(const char* lpath);
        // "APPE" the local file lpath to rpath (null: to lpath).
        replycodea append(const char* lpath, const char* rpath);

    private:
        replycodea send_cmd(const char* cmd, const char* arg);
        replycodea ftpdata(int portno, std::istream* i, std::ostream* o, const char* cmd,
                           const char* arg);

        // Part of the layout; no operation sets them.
        [[maybe_unused]] char* usr = nullptr;
        [[maybe_unused]] char* password = nullptr;
        [[maybe_unused]] char* account = nullptr;
        [[maybe_unused]] char cwd[80] = {};
        [[maybe_unused]] char parentdir[80] = {};
        [[maybe_unused]] ftp::filestru fs = fs_file;
        [[maybe_unused]] ftp::transmode tm = tm_stream;
        sockinetaddr udata;
        [[maybe_unused]] int serverportno = 0;

        char replycode[5] = {};
        std::ostream* o;
        bool ended = false;  // the server has closed the control connection
    };

    void init(ftpbuf* fb);
    ftpbuf* rdbuf() { return ftpbp; }
    ftpbuf* operator->() { return rdbuf(); }

protected:
    ftp() = default;

    ftpbuf* ftpbp = nullptr;
};

// The argument texts of "TYPE", "STRU" and "MODE", by enumerator value.
extern const char reptype[8][8];
extern const char filestru[3][8];
extern const char transmode[3][8];

// The FTP stream holding its own buffer. Destroying it writes out pending
// output and closes the control connection.
template <class BUF, class STREAM>
class BFPSTREAM : public STREAM {
public:
    BFPSTREAM(std::ostream* out, int proto) : buf(out, proto) { this->init(&buf); }
    ~BFPSTREAM() noexcept override {}

    BFPSTREAM() = delete;
    BFPSTREAM(const BFPSTREAM&) = delete;
    BFPSTREAM& operator=(const BFPSTREAM&) = delete;

private:
    BUF buf;
};

typedef BFPSTREAM<ftp::ftpbuf, ftp> bftp;

#endif
