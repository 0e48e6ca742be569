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
#ifndef SEQIO_PROGRAMS_MESSAGE_OUTCOMES_H
#define SEQIO_PROGRAMS_MESSAGE_OUTCOMES_H

#include <iostream>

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
    void judge(bool accepted) {
        if (accepted || !pending_) return;
        say(files_[next_ - 1], "was not accepted");
        pending_ = false;
        refused_ = true;
    }
    // The message under way is accepted, or named already.
    void settled() { pending_ = false; }
    // The connection has ended: neither the message under way, unless
    // named already, nor the files after it got through.
    void end_early() {
        if (pending_) say(files_[next_ - 1], "was not sent");
        pending_ = false;
        for (; next_ < count_; ++next_) say(files_[next_], "was not sent");
    }
    // 1 once any message was refused, else 0.
    int status() const { return refused_ ? 1 : 0; }

private:
    void say(const char* file, const char* what) const {
        std::cerr << prog_ << ": the message of " << file << ' ' << what << std::endl;
    }

    const char* prog_;
    char** files_;
    int count_;
    int next_ = 0;          // the first file whose dialogue has not begun
    bool pending_ = false;  // the message under way is neither accepted nor named
    bool refused_ = false;
};

#endif
