// netlistener: serves two typed exchanges, one connection after the other, on
// a port the system picks and prints.
//
// An exchange: the peer sends a format word ("%d", "%f", "%s", "%c"
// conversions) and one item per conversion; each item is read with formatted
// extraction and echoed here, and the peer gets one type word per conversion
// and "received".
#include <iomanip>
#include <iostream>

#include "crtplat.h"
#include "doscalls.h"
#include "sockinet.h"

namespace {

void regopen(sockbuf& i) { std::cout << "opened " << (i.is_open() ? "yes" : "no") << std::endl; }

// The classic runtime fails an extraction on the input side only, and every
// later extraction fails at once; the standard streams share one state for
// both directions. So the failure is kept here, extraction stops for the rest
// of the exchange, and the stream is cleared before each word of the reply:
// the reply depends on the format word alone.
class exchange {
public:
    explicit exchange(iosockinet& s) : sio(s) {}

    // A failed item holds its zero value: nothing from the request.
    template <class T>
    T take() {
        if (failed) return T{};
        T item{};
        if (!(sio >> item)) {
            failed = true;
            return T{};
        }
        return item;
    }

    // Words are cut at the array's size; the rest of a longer word is what
    // the next extraction reads.
    void take_word(char (&word)[256]) {
        word[0] = '\0';
        if (failed) return;
        if (!(sio >> std::setw(sizeof word) >> word)) {
            failed = true;
            word[0] = '\0';
        }
        // A failed extraction leaves the width set, which would pad the
        // next word of the reply to 256 characters.
        sio.width(0);
    }

    void answer(const char* word) {
        sio.clear();
        sio << word;
    }

private:
    iosockinet& sio;
    bool failed = false;
};

void process_input(iosockinet& sio) {
    exchange ex(sio);
    char buf[256];
    char str[256];

    // A connection that ends before any word leaves the format word empty:
    // the echo is empty and the reply is "received" alone.
    ex.take_word(buf);
    std::cout << buf << "=was read." << std::endl;

    for (const char* p = buf; *p; ++p) {
        if (*p != '%') {
            std::cout << *p;
            continue;
        }
        const char conversion = *++p;
        switch (conversion) {
            case 'd':
                std::cout << ex.take<int>() << ' ';
                ex.answer("INT ");
                break;
            case 'f':
                std::cout << ex.take<double>() << ' ';
                ex.answer("DOUBLE ");
                break;
            case 's':
                ex.take_word(str);
                std::cout << str << ' ';
                ex.answer("STRING ");
                break;
            case 'c': {
                // A character that could not be read echoes as nothing.
                const char c = ex.take<char>();
                if (c) std::cout << c;
                std::cout << ' ';
                ex.answer("CHAR ");
                break;
            }
            case '%':
                std::cout << "% ";
                break;
            case '\0':
                std::cout << '%';
                --p;  // the loop's step lands on the terminating zero
                break;
            default:
                std::cout << '%' << conversion;
                break;
        }
    }

    ex.answer("received");
    sio << std::endl;
    std::cout << std::endl;
}

}  // namespace

int main() {
    guard_std_streams();
    sockinetbuf sin(sockbuf::sock_stream, 0, 3);
    sin.bind(0);
    std::cout << "localhost = " << sin.localhost() << std::endl;
    std::cout << "localport = " << sin.localport() << std::endl;
    sin.listen(5);
    std::cout << "listen completes." << std::endl;
    regopen(sin);

    {
        biosockinet s(sin.accept());
        std::cout << "accept completes." << std::endl;
        regopen(*s.rdbuf());
        process_input(s);
        std::cout << "process completes." << std::endl;
    }

    if (!sin.is_readready(2)) DosSleep(1000);

    biosockinet s2(sin.accept());
    process_input(s2);
    return 0;
}
