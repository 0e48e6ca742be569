// The process-wide critical section.
//
// Linux cannot hold the other threads of a process still, so the critical
// section is one recursive mutex for the whole process: an ICritSec enters it
// when built and leaves it when destroyed; entries of one thread nest. Every
// redirection of a handle and every child start hold it, so none of them
// overlap; code that does neither is not held back.
#ifndef SEQIO_PLATFORM_ICRITSEC_H
#define SEQIO_PLATFORM_ICRITSEC_H

class ICritSec {
public:
    // Blocks until no other thread holds the section.
    ICritSec();
    ~ICritSec();

    ICritSec(const ICritSec&) = delete;
    ICritSec& operator=(const ICritSec&) = delete;
};

#endif
