// seqbuf's two rings driven by a random sequence of stream operations over a
// scripted device that keeps the device contract with random amounts. A
// simple model follows along: the bytes the device is given are the bytes
// written, in order, and the bytes read are the device's input in order,
// with put-backs in front and the input that sync() drops skipped.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzzpeer.h"
#include "sequen.h"

namespace {

// Amounts come from the fuzzer's bytes; when they run out the device moves
// as much as it may.
struct Device {
    // Points at the fuzzer's provider during the run; it is swapped for an empty one before the
    // buffer is deleted, so amounts taken in the destructor are all maxima.
    FuzzedDataProvider* fdp = nullptr;
    std::string input;
    std::size_t rpos = 0;
    std::string output;

    // Gives a count in [atleast, max], with atleast first clamped into [0, max], or max once the
    // fuzzer's bytes run out: atleast 10 and max 4 give 4, and atleast -3 allows 0.
    int amount(int atleast, int max) {
        const int lo = std::clamp(atleast, 0, max);
        if (fdp->remaining_bytes() == 0) return max;
        return fdp->ConsumeIntegralInRange<int>(lo, max);
    }

    // Hands out the next input bytes from rpos, but never past the end of input, so near the end
    // it may return fewer than atleast: a wish of 100 with 30 bytes left gives 30, and 0 at the
    // very end.
    int read(char* buf, int atleast, int maxr) {
        CHECK(maxr >= 0);
        const int want = amount(atleast, maxr);
        const int n = static_cast<int>(
            std::min<std::size_t>(static_cast<std::size_t>(want), input.size() - rpos));
        std::memcpy(buf, input.data() + rpos, static_cast<std::size_t>(n));
        rpos += static_cast<std::size_t>(n);
        return n;
    }

    // Accepts exactly the chosen amount from the front of buf and appends it to output, so seqbuf
    // must handle partial writes.
    int write(const char* buf, int atleast, int maxw) {
        CHECK(maxw >= 0);
        const int n = amount(atleast, maxw);
        output.append(buf, static_cast<std::size_t>(n));
        return n;
    }
};

class FuzzBuf : public seqbuf {
public:
    FuzzBuf(Device& d, int omode) : seqbuf(omode), dev(d) {}
    FuzzBuf(Device& d, char* area, int n, int omode) : seqbuf(area, n, omode), dev(d) {}
    // Syncing here sends pending output to the device before the buffer goes; noexcept(false) lets
    // an exception from sync leave the destructor instead of ending the program.
    ~FuzzBuf() noexcept(false) override { sync(); }

    using seqbuf::showmanyc;

    bool outputInHead() const { return pptr() && pptr() > pbase(); }
    bool inputInSegment() const { return gptr() && gptr() < egptr(); }

    // The get pointers must stay ordered inside [gbase, gend], and a segment starting past gbase
    // must run to gend; likewise the put segment may stop short of pend only when it starts at
    // pbeg.
    void checkInvariants() const {
        if (gptr()) {
            CHECK(gbase() <= eback() && eback() <= gptr() && gptr() <= egptr() &&
                  egptr() <= gend());
            if (eback() > gbase()) CHECK(egptr() == gend());
        }
        if (pptr()) {
            CHECK(pbeg() <= pbase() && pbase() <= pptr() && pptr() <= epptr() && epptr() <= pend());
            if (epptr() < pend()) CHECK(pbase() == pbeg());
        }
    }

protected:
    int readAtLeast(char* buf, int atleast, int maxr) override {
        return dev.read(buf, atleast, maxr);
    }
    int writeAtLeast(const char* buf, int atleast, int maxw) override {
        return dev.write(buf, atleast, maxw);
    }

private:
    Device& dev;
};

// What the reader should see next: put-back characters, then the input from
// `consumed` on.
struct Model {
    explicit Model(const Device& d) : dev(d) {}

    const Device& dev;
    // Put-back characters, newest first, so push_front makes the latest the next one read.
    std::deque<char> front;
    // Index into the device's input of the next character the reader should see once front is
    // empty.
    std::size_t consumed = 0;
    std::string written;
    std::size_t checked = 0;  // bytes of output already compared

    bool atEnd() const { return front.empty() && consumed == dev.input.size(); }
    // Put-backs plus bytes the device handed out but the reader has not taken: rpos 50, consumed
    // 40 and two put-backs give 12.
    int buffered() const { return static_cast<int>(front.size() + (dev.rpos - consumed)); }

    // Matches each character read against the put-backs first, then the input; consumed must stay
    // below rpos, so the reader never sees bytes the device has not yet delivered.
    void took(const char* s, int n) {
        for (int i = 0; i < n; ++i) {
            if (!front.empty()) {
                CHECK(front.front() == s[i]);
                front.pop_front();
            } else {
                CHECK(consumed < dev.rpos);
                CHECK(dev.input[consumed] == s[i]);
                ++consumed;
            }
        }
    }
    // After sync, input already delivered but unread and all put-backs are gone; reading goes on
    // from the device's current position.
    void dropInput() {
        front.clear();
        consumed = dev.rpos;
    }
    // The device has only ever been given a prefix of what was written.
    void checkOutput() {
        // Compares only the bytes added since the last check, so each step's check covers new
        // output alone.
        CHECK(dev.output.size() <= written.size());
        CHECK(std::memcmp(dev.output.data() + checked, written.data() + checked,
                          dev.output.size() - checked) == 0);
        checked = dev.output.size();
    }
    void checkFlushed() {
        checkOutput();
        CHECK(dev.output.size() == written.size());
    }
};

// A length in [0, max] filled from a one-byte seed, so blocks of up to 40000 bytes cost only a few
// fuzzer bytes.
std::string payload(FuzzedDataProvider& fdp, std::size_t max) {
    const std::size_t n = fdp.ConsumeIntegralInRange<std::size_t>(0, max);
    std::string s(n, '\0');
    const unsigned char seed = fdp.ConsumeIntegral<unsigned char>();
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 8));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    Device dev;
    dev.fdp = &fdp;
    // Bit 1 turns input on and bit 2 output, as in and out below; 3 gives both.
    const int omode = fdp.ConsumeIntegralInRange<int>(1, 3);
    const bool ownArea = fdp.ConsumeBool();
    const int areaSize = fdp.ConsumeIntegralInRange<int>(2, 64);
    dev.input = payload(fdp, 40000);

    // The caller's area is declared before the buffer and still exists when the buffer is deleted
    // at the end.
    std::vector<char> area(static_cast<std::size_t>(areaSize));
    FuzzBuf* b = ownArea ? new FuzzBuf(dev, omode) : new FuzzBuf(dev, area.data(), areaSize, omode);
    std::streambuf* face = b->face();
    Model m(dev);
    const bool in = omode & 1, out = omode & 2;

    // Device amounts are drawn from the same provider, so operations and transfer sizes interleave
    // in the fuzzer's bytes.
    for (int step = 0; step < 400 && fdp.remaining_bytes() > 0; ++step) {
        const int op = fdp.ConsumeIntegralInRange<int>(0, 13);
        switch (op) {
            case 0: {  // one character out
                const char c = fdp.ConsumeIntegral<char>();
                const int r = face->sputc(c);
                if (out) {
                    CHECK(r == static_cast<unsigned char>(c));
                    m.written.push_back(c);
                } else {
                    CHECK(r == EOF);
                }
                break;
            }
            case 1: {  // a block out, short or longer than the region
                // Sizes up to 20000 exceed any region (at most 64 bytes), so long blocks go past
                // the buffer as well as through it.
                const std::string s = payload(fdp, fdp.ConsumeBool() ? 64 : 20000);
                const std::streamsize r =
                    face->sputn(s.data(), static_cast<std::streamsize>(s.size()));
                if (out) {
                    CHECK(r == static_cast<std::streamsize>(s.size()));
                    m.written += s;
                } else {
                    CHECK(r == 0);
                }
                break;
            }
            case 2:  // overflow(EOF): everything pending goes out
                if (out) {
                    // Sending everything pending must report success, and afterwards the device
                    // holds every byte written.
                    CHECK(b->overflow(EOF) == 0);
                    m.checkFlushed();
                }
                break;
            case 3:  // the library's sync: flush, drop input
                b->sync();
                if (out) m.checkFlushed();
                if (in) m.dropInput();
                break;
            case 4:
                // No effect on the model is assumed; the checks after the switch still hold the
                // buffer to its invariants and output prefix.
                b->maybewrite();
                break;
            case 5: {  // one character in
                const int c = face->sbumpc();
                if (c == EOF) {
                    if (in) CHECK(m.atEnd());
                } else {
                    CHECK(in);
                    const char ch = static_cast<char>(c);
                    m.took(&ch, 1);
                }
                break;
            }
            case 6: {  // peek
                const int c = face->sgetc();
                if (c == EOF) {
                    if (in) CHECK(m.atEnd());
                } else {
                    CHECK(in);
                    CHECK(m.buffered() > 0);
                    CHECK(static_cast<char>(c) ==
                          (m.front.empty() ? dev.input[m.consumed] : m.front.front()));
                }
                break;
            }
            case 7: {  // a block in
                const int n = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<int>(0, 64)
                                                : fdp.ConsumeIntegralInRange<int>(0, 20000);
                // One extra byte keeps data() valid when n is 0.
                std::vector<char> got(static_cast<std::size_t>(n) + 1);
                const std::streamsize r = face->sgetn(got.data(), n);
                CHECK(r >= 0 && r <= n);
                if (!in) {
                    CHECK(r == 0);
                    break;
                }
                m.took(got.data(), static_cast<int>(r));
                // A short block read is allowed only when nothing is left to read.
                if (r < n) CHECK(m.atEnd());
                break;
            }
            case 8: {  // put back: the next character read is this one
                const char c = fdp.ConsumeIntegral<char>();
                const int r = face->sputbackc(c);
                // A put-back may be refused; only an accepted character enters the model.
                if (r != EOF) {
                    CHECK(in);
                    m.front.push_front(c);
                }
                break;
            }
            case 9:
                b->mayberead();
                break;
            case 10:
                // showmanyc must count exactly what is buffered, put-backs included.
                if (in) CHECK(b->showmanyc() == m.buffered());
                break;
            case 11: {  // the stream runtime's flush
                // Both states are taken before pubsync changes the pointers: pending output means
                // a flush, otherwise a live input segment means a flush plus dropped input.
                const bool head = b->outputInHead();
                const bool segment = b->inputInSegment();
                face->pubsync();
                if (head) {
                    m.checkFlushed();
                } else if (segment) {
                    if (out) m.checkFlushed();
                    m.dropInput();
                }
                break;
            }
            case 12: {  // advance, then look
                // snextc skips one character and then peeks, so the model takes the first and
                // compares the next.
                const int c = face->snextc();
                if (c == EOF) {
                    // The character skipped may have been the last.
                    if (in && !m.atEnd()) {
                        const char ch = m.front.empty() ? dev.input[m.consumed] : m.front.front();
                        m.took(&ch, 1);
                    }
                    if (in) CHECK(m.atEnd());
                } else {
                    CHECK(in);
                    const char first = m.front.empty() ? dev.input[m.consumed] : m.front.front();
                    m.took(&first, 1);
                    CHECK(static_cast<char>(c) ==
                          (m.front.empty() ? dev.input[m.consumed] : m.front.front()));
                }
                break;
            }
            case 13:
                // in_avail may report less than is buffered but never more.
                if (in) CHECK(face->in_avail() <= m.buffered());
                break;
        }
        b->checkInvariants();
        if (out) m.checkOutput();
        // The reader never gets ahead of what the device delivered.
        if (in) CHECK(m.consumed <= dev.rpos);
    }

    // The destructor writes out whatever is pending.
    FuzzedDataProvider none(nullptr, 0);
    // With the provider empty, amount returns max, so the destructor's sync can push out all
    // pending output at once.
    dev.fdp = &none;
    delete b;
    // The model still refers to dev, which outlives the buffer, so the final output check is
    // valid.
    if (out) m.checkFlushed();
    return 0;
}
