#include "smtp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "threadcancel.h"

namespace {

bool splits_line(const char* arg) { return arg && std::strpbrk(arg, "\r\n"); }

int len(const char* s) { return static_cast<int>(std::strlen(s)); }

// A descriptor this module opened, closed however the body ends. A pending
// cancellation of the thread waits for its next cancellation point: acting
// in the close, it would leave the descriptor open, or end the process, the
// destructor being noexcept.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        const cancellation_disabled hold;
        if (fd_ > 0) ::close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The module's own refusals follow the library's throw convention: the site
// recorded and the exception logged before it is thrown.
template <class E>
[[noreturn]] void refuse(E refused, const char* signature, unsigned long line) {
    exception_pass_on(refused, __FILE_NAME__, signature, line);
    throw refused;
}

// A message file that failed: what was done, its name, the system's reason;
// the error number is the id.
template <class E>
[[noreturn]] void refuse_file(const char* what, const char* name, int err, unsigned long line) {
    const std::string text = std::string(what) + name + ": " + std::strerror(err);
    refuse(E(text.c_str(), static_cast<unsigned long>(err)), "smtp::smtpbuf::data(const char*)",
           line);
}

// One block of a message body; -1 with errno set when the read failed.
ssize_t read_block(int fd, char* block, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, block, size);
        if (n == -1 && errno == EINTR) continue;  // a signal must not cut the body short
        return n;
    }
}

}  // namespace

smtp::smtpbuf::smtpbuf(std::ostream* out, int proto)
    : protocol::protocolbuf(protocol::tcp, proto), o(out) {}

smtp::smtpbuf::~smtpbuf() noexcept(false) {}

const char* smtp::smtpbuf::bindname() const { return "smtp"; }
void smtp::smtpbuf::serve_clients(int) {}
const char* smtp::smtpbuf::rfc_name() const { return "smtp"; }
const char* smtp::smtpbuf::rfc_doc() const { return "rfc821"; }

const char* smtp::smtpbuf::reply_code() const { return replycode; }

// ---- commands and replies ----

void smtp::smtpbuf::send_cmd(const char* cmd, const char* s, const char* p) {
    // A line end inside an argument would end the command early and let the
    // rest be taken as further commands; refused before anything is put.
    if (splits_line(s) || splits_line(p))
        refuse(IInvalidParameter("SMTP command argument holds a line end"),
               "smtp::smtpbuf::send_cmd(const char*,const char*,const char*)", __LINE__);
    xsputn(cmd, len(cmd));
    if (s) xsputn(s, len(s));
    if (p) xsputn(p, len(p));
    xsputn("\r\n", 2);
    sync();  // the whole line at once
    if (o) get_response();
}

void smtp::smtpbuf::get_response() {
    bool first = true;     // the reply's first line
    bool midLine = false;  // inside a line longer than the get region
    bool more = false;     // the current line is not the reply's last
    for (;;) {
        int n = line_ahead();
        // A reply the server can no longer send is no reply: without this
        // a closed connection would pass for an accepted command.
        if (n == 0) SOCKERR_THROW(10057, "smtp::smtpbuf::get_response()");
        const bool whole = n > 0;
        if (!whole) n = -n;
        if (first) {
            // The code is the first line's three digits; a line that does
            // not begin with three leaves no code.
            const char* const line = gptr();
            int k = 0;
            while (k < 3 && k < n && line[k] >= '0' && line[k] <= '9') ++k;
            if (k == 3) {
                std::memcpy(replycode, line, 3);
                replycode[3] = ' ';
            } else {
                replycode[0] = '\0';
            }
            first = false;
        }
        if (!midLine) more = n >= 4 && gptr()[3] == '-';
        o->write(gptr(), n);
        gbump(n);
        midLine = !whole;
        if (whole && !more) return;
    }
}

void smtp::smtpbuf::helo() {
    if (o) get_response();  // the greeting
    send_cmd("HELO ", localhost(), nullptr);
}

void smtp::smtpbuf::mail(const char* reverse_path) { send_cmd("MAIL FROM:<", reverse_path, ">"); }

void smtp::smtpbuf::rcpt(const char* forward_path) {
    if (forward_path) send_cmd("RCPT TO:<", forward_path, ">");
}

void smtp::smtpbuf::data() { send_cmd("DATA", nullptr, nullptr); }
void smtp::smtpbuf::rset() { send_cmd("RSET", nullptr, nullptr); }
void smtp::smtpbuf::quit() { send_cmd("QUIT", nullptr, nullptr); }
void smtp::smtpbuf::help(const char* s) { send_cmd("HELP ", s, nullptr); }
void smtp::smtpbuf::turn() { send_cmd("TURN", nullptr, nullptr); }
void smtp::smtpbuf::noop() { send_cmd("NOOP", nullptr, nullptr); }
void smtp::smtpbuf::vrfy(const char* s) { send_cmd("VRFY ", s, nullptr); }
void smtp::smtpbuf::expn(const char* s) { send_cmd("EXPN ", s, nullptr); }

// ---- message bodies ----

void smtp::smtpbuf::encode(const char* buf, int n, bodypos& pos) {
    for (int i = 0; i < n; ++i) {
        const char c = buf[i];
        if (c == '\n') {
            // A text with CR LF line ends has its CR put already: another
            // would be a stray CR, which strict servers refuse.
            if (!pos.afterCR) sputc('\r');
            sputc('\n');
            pos.lineStart = true;
            pos.afterCR = false;
            continue;
        }
        // A line of a lone period would end the message early.
        if (c == '.' && pos.lineStart) sputc('.');
        sputc(c);
        pos.lineStart = false;
        pos.afterCR = c == '\r';
    }
}

void smtp::smtpbuf::send_buf(const char* buf, int n) {
    if (!buf || n <= 0) return;
    bodypos pos;
    encode(buf, n, pos);
}

bool smtp::smtpbuf::go_ahead() {
    data();
    // Without an echo stream nothing is read, so nothing is known: the body
    // goes out as it always did.
    return !o || replycode[0] == '3';
}

void smtp::smtpbuf::end_data(const bodypos& pos) {
    // A body that ends with its line end (or is empty) needs only the
    // period line: another CR LF would add an empty line to the message.
    if (pos.lineStart)
        xsputn(".\r\n", 3);
    else
        xsputn("\r\n.\r\n", 5);
    sync();
    if (o) get_response();
}

bool smtp::smtpbuf::data(const char* buf, int n) {
    // Refused, the server would read the body's lines as commands.
    if (!go_ahead()) return false;
    bodypos pos;
    if (buf && n > 0) encode(buf, n, pos);
    end_data(pos);
    return true;
}

bool smtp::smtpbuf::data(const char* filename) {
    // A named file that cannot be opened is refused before "DATA": reading
    // standard input in its place would mail whatever happens to be there.
    int fd = 0;
    if (filename) {
        fd = ::open(filename, O_RDONLY | O_CLOEXEC);
        if (fd == -1)
            refuse_file<IAccessError>("Can not open message file ", filename, errno, __LINE__);
    }
    const OwnedFd owned(fd);
    const char* const what = filename ? "Can not read message file " : "Can not read message from ";
    const char* const name = filename ? filename : "standard input";
    char block[1024];
    // The first block is read before "DATA": a body that cannot be read at
    // all (a directory, say) is no empty message.
    ssize_t n = read_block(fd, block, sizeof block);
    if (n == -1) refuse_file<IDeviceError>(what, name, errno, __LINE__);
    // Refused, the server would read the body's lines as commands.
    if (!go_ahead()) return false;
    // The blocks are one text: a block begins a line only after an LF.
    bodypos pos;
    while (n > 0) {
        encode(block, static_cast<int>(n), pos);
        n = read_block(fd, block, sizeof block);
    }
    // A body cut short must not pass for the whole message: without its end
    // the server drops it when the connection closes.
    if (n == -1) refuse_file<IDeviceError>(what, name, errno, __LINE__);
    end_data(pos);
    return true;
}

// ---- the stream ----

void smtp::init(smtpbuf* sb) {
    smtpbp = sb;
    protocol::init(sb);
}

int smtp::get_response(char* buf, int len) {
    if (!buf || len < 1) return 0;  // no room even for the terminating NUL
    if (len < 8) {
        getline(buf, len, '\n');
        return 0;
    }
    // A short line or a failed read leaves the fourth character cleared:
    // that counts as the reply's last line.
    buf[3] = '\0';
    getline(buf, len, '\n');
    return buf[3] == '-' ? 1 : 0;
}

std::ostream& operator<<(std::ostream& o, smtp& s) {
    char text[1024];
    int more;
    do {
        more = s.get_response(text, sizeof text);
        o << text << std::endl;
    } while (more);
    return o;
}
