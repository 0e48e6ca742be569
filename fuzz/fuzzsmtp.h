// An SMTP buffer over a socket pair instead of a TCP connection, for the SMTP
// fuzz targets: the buffer makes its own socket, which is swapped for the
// pair's end (the buffer then owns and closes that end).
#ifndef SEQIO_FUZZ_FUZZSMTP_H
#define SEQIO_FUZZ_FUZZSMTP_H

#include "smtp.h"

class PairSmtpBuf : public smtp::smtpbuf {
public:
    PairSmtpBuf(std::ostream* out, int fd) : smtp::smtpbuf(out, 0) {
        ::close(sock);
        sock = fd;
    }
};

// The smtp stream over a buffer owned elsewhere.
class PairSmtp : public smtp {
public:
    explicit PairSmtp(smtp::smtpbuf* b) { init(b); }
};

#endif
