/*
 * Each IException copies its text into a fixed buffer and records up to maxLocations throw sites.
 * logExceptionData writes one line per exception to the destination chosen by SEQIO_EXCEPTION_LOG
 * and then to an optional test sink, both under one mutex. A terminate handler, installed during
 * static initialisation, reports an uncaught exception on the error stream and ends the program
 * with a failure status.
 */
#include "iexception.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

IExceptionLocation::IExceptionLocation(const char* fileName, const char* functionName,
                                       unsigned long lineNumber) noexcept
    : file_(fileName), function_(functionName), line_(lineNumber) {}

namespace {

std::mutex logMutex;
IException::LogSink logSink = nullptr;
void* logSinkContext = nullptr;

// The log destination is read once: the environment of a running program
// does not change where its log goes.
std::FILE* logFile() {
    // The lambda runs once, on first use. An unset or empty variable turns logging off, "stderr"
    // selects the error stream, and any other value is a path opened for appending. A failed fopen
    // yields null, which also leaves logging off.
    static std::FILE* const file = [] () -> std::FILE* {
        const char* where = std::getenv("SEQIO_EXCEPTION_LOG");
        if (!where || !*where) return nullptr;
        if (std::strcmp(where, "stderr") == 0) return stderr;
        return std::fopen(where, "a");
    }();
    return file;
}

const char* orEmpty(const char* s) { return s ? s : ""; }

// An exception that nobody catches ends the program with a clear line on the
// error stream and a failure status. Every stream is flushed first so that
// what the program wrote before the failure is not lost: _Exit writes none.
[[noreturn]] void reportUncaught() {
    std::cout.flush();
    std::clog.flush();
    std::fflush(nullptr);
    // This is null when terminate was reached with no exception being handled; only the generic
    // line is printed then.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const IException& e) {
            // This handler must come before the std::exception one, because IException derives
            // from it and would otherwise be caught there.
            std::fprintf(stderr, "%s: %s (error %lu)\n", e.name(), orEmpty(e.text()), e.errorId());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "uncaught exception: %s\n", e.what());
        } catch (int sent) {
            // A thrown int is reported as the number of bytes sent before a send failed.
            std::fprintf(stderr, "send failed after %d bytes were sent\n", sent);
        } catch (...) {
            std::fprintf(stderr, "uncaught exception of unknown type\n");
        }
    } else {
        std::fprintf(stderr, "program terminated\n");
    }
    std::fflush(stderr);
    // _Exit runs no atexit handlers or static destructors, so the flushes above are the only ones
    // that happen.
    std::_Exit(EXIT_FAILURE);
}

// The comma expression lets a namespace-scope constant carry the call, so the handler is set
// during static initialisation.
const bool terminateHandlerInstalled = (std::set_terminate(reportUncaught), true);

}  // namespace

IException::IException(const char* errorText, unsigned long errorId, Severity severity) noexcept
    : text_(), hasText_(errorText != nullptr), id_(errorId), severity_(severity) {
    if (hasText_) {
        const std::size_t n = ::strnlen(errorText, maxText - 1);
        std::memcpy(text_, errorText, n);
    }
}

IException::~IException() = default;

int IException::isRecoverable() const noexcept { return severity_ == recoverable; }

IException& IException::addLocation(const IExceptionLocation& location) noexcept {
    // Once maxLocations sites are held, further locations are dropped and the call still returns
    // the exception.
    if (locationCount_ < maxLocations) locations_[locationCount_++] = location;
    return *this;
}

const char* IException::name() const noexcept { return "IException"; }

IException& IException::logExceptionData() {
    (void)terminateHandlerInstalled;
    std::lock_guard<std::mutex> lock(logMutex);
    if (std::FILE* f = logFile()) {
        std::fprintf(f, "%s %lu \"%s\"", name(), id_, text_);
        for (unsigned long i = 0; i < locationCount_; ++i) {
            const IExceptionLocation& l = locations_[i];
            std::fprintf(f, " at %s:%s:%lu", orEmpty(l.fileName()), orEmpty(l.functionName()),
                         l.lineNumber());
        }
        std::fputc('\n', f);
        std::fflush(f);
    }
    // The sink runs while logMutex is held, so it must not call setLogSink or logExceptionData.
    if (logSink) logSink(*this, logSinkContext);
    return *this;
}

void IException::terminate() { std::terminate(); }

IException& IException::setSeverity(Severity severity) noexcept {
    severity_ = severity;
    return *this;
}

const char* IException::text(unsigned long indexFromTop) const noexcept {
    return indexFromTop == 0 && hasText_ ? text_ : nullptr;
}

const IExceptionLocation* IException::locationAtIndex(unsigned long index) const noexcept {
    return index < locationCount_ ? &locations_[index] : nullptr;
}

// With no text given, what() falls back to the class name.
const char* IException::what() const noexcept { return hasText_ ? text_ : name(); }

void IException::setLogSink(LogSink sink, void* context) noexcept {
    std::lock_guard<std::mutex> lock(logMutex);
    logSink = sink;
    logSinkContext = context;
}

const char* IDeviceError::name() const noexcept { return "IDeviceError"; }
const char* IAccessError::name() const noexcept { return "IAccessError"; }
const char* IInvalidParameter::name() const noexcept { return "IInvalidParameter"; }
const char* IResourceExhausted::name() const noexcept { return "IResourceExhausted"; }
const char* IOutOfSystemResource::name() const noexcept { return "IOutOfSystemResource"; }
