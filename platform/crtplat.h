// Runtime-library functions the programs were written against that glibc
// lacks, or has in another form, and the programs' check of their standard
// streams.
//   rand15()   the classic 15-bit rand: 0..32767, never seeded, so every run
//              draws the same sequence (glibc's rand goes up to 2^31-1)
//   memicmp()  compares n bytes without regard to the case of letters
//   guard_std_streams()
//              keeps a closed standard descriptor from being taken by
//              another file, and makes lost standard output and unreadable
//              standard input end a program with a message and status 1
//   message_outcomes
//              names on the error stream the message files that a mailing
//              program could not get accepted
//   words_cross_whole()
//              refuses arguments that would not reach a peer as one word
//   single_line()
//              refuses a text that would split its protocol line
#ifndef SEQIO_PLATFORM_CRTPLAT_H
#define SEQIO_PLATFORM_CRTPLAT_H

#include <cstddef>

inline constexpr int RAND15_MAX = 32767;

// The next value, 0..RAND15_MAX. One sequence per process; not for
// concurrent use.
int rand15() noexcept;

// <0, 0 or >0 as the first n bytes of a compare below, equal to or above
// those of b, letters of either case counting as lower case.
int memicmp(const void* a, const void* b, std::size_t n) noexcept;

// Call it once, first thing in main, before anything is opened.
//
// A standard descriptor (0, 1 or 2) that the program was started without
// would be taken by the first socket, pipe or file it opens, and what it
// prints would then go to a peer, or what it reads come from one. Each
// closed one gets /dev/null, opened in the direction its stream does not
// use, so that its first use fails as on a closed descriptor. When that
// cannot be done, the program ends at once with status 1.
//
// Then it registers a check that runs when the program ends by returning
// from main or through exit(): standard output is flushed, and when any of
// it could not be written (a full disk, a closed descriptor) or standard
// input could not be read (a directory, a closed descriptor, an I/O error:
// the runtime reports them like the end of the input), a line naming the
// program (as invoked) and the stream goes to the error stream and the
// status becomes 1; what the program wrote to its other streams (a log
// file) is written all the same.
void guard_std_streams() noexcept;

// A port number given on a command line, read as atoi reads it (leading
// white space and a sign are taken, digits up to the first other character
// count, text that is not a number is 0), or -1 when that number lies
// outside 0..65535, one too large for an int included: such a port would
// otherwise wrap around into another. `text` must not be null.
int port_number(const char* text) noexcept;

// What became of the message files of a program that mails each file as a
// message of its own (mailsend, docdispatch), said on the error stream, each
// line beginning with the program's name:
//   "the message of F was not accepted"  a reply refused it; said at once,
//                                        before anything more is sent, so
//                                        that a server that closes right
//                                        after the refusal still leaves it
//                                        named
//   "the message of F was not sent"      the connection ended before it was
//                                        through: the message under way
//                                        (unless refused already) and every
//                                        file after it
class message_outcomes {
public:
    // files: the names of the count files, in the order they are sent.
    message_outcomes(const char* prog, char** files, int count)
        : prog_(prog), files_(files), count_(count) {}

    // The next file's dialogue begins.
    void begin() {
        pending_ = true;
        ++next_;
    }
    // A reply about the message under way: a refusal names it.
    void judge(bool accepted);
    // The message under way is accepted, or named already.
    void settled() { pending_ = false; }
    // The connection has ended: neither the message under way, unless
    // named already, nor the files after it got through.
    void end_early();
    // 1 once any message was refused, else 0.
    int status() const { return refused_ ? 1 : 0; }
    // The server ended the connection instead of answering QUIT. With every
    // message accepted the job is done (a user who retried would mail it all
    // twice): that is said, and the answer is true. Otherwise false, and
    // nothing is said.
    bool quit_unanswered() const;

private:
    void say(const char* file, const char* what) const;

    const char* prog_;
    char** files_;
    int count_;
    int next_ = 0;          // the first file whose dialogue has not begun
    bool pending_ = false;  // the message under way is neither accepted nor named
    bool refused_ = false;
};

// The white space that the streams' formatted extraction skips before an
// item and ends a word at: blank, tab, line feed, vertical tab, form feed
// and carriage return (isspace in the "C" locale, the streams' own).
inline constexpr char extraction_white_space[] = " \t\n\v\f\r";

// For a program that sends av[from] to av[ac-1] as words for its peer to
// read back by word extraction: true when each arrives as that one word (it
// is not empty and holds none of extraction_white_space). Otherwise it would
// arrive as no word or as several, and every word after it would be out of
// place: the first such one is named on the error stream ("PROG: argument
// N is empty or holds white space") and the answer is false.
bool words_cross_whole(const char* prog, int ac, char** av, int from);

// For a program that sends `text` inside one protocol line: true when it
// holds no line break (CR or LF), or is null. Otherwise the rest would pass
// for a command of its own: "PROG: WHAT holds a line break" is said on the
// error stream and the answer is false.
bool single_line(const char* prog, const char* what, const char* text);

#endif
