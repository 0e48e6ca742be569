// The exception framework the library reports its failures through.
//
// IException carries a constant text, an error id, a severity and the throw
// sites recorded with addLocation(). It derives from std::exception, so an
// exception nobody catches still ends the program with its text.
//
// Logging is off by default. SEQIO_EXCEPTION_LOG names a file to append each
// logged exception to, or "stderr"; tests may install a sink instead.
#ifndef SEQIO_PLATFORM_IEXCEPTION_H
#define SEQIO_PLATFORM_IEXCEPTION_H

#include <cstddef>
#include <exception>

// One recorded throw site. The two texts must outlive the location (they are
// string literals at every throw site of the library).
class IExceptionLocation {
public:
    IExceptionLocation(const char* fileName = nullptr, const char* functionName = nullptr,
                       unsigned long lineNumber = 0) noexcept;

    const char* fileName() const noexcept { return file_; }
    const char* functionName() const noexcept { return function_; }
    unsigned long lineNumber() const noexcept { return line_; }

private:
    const char* file_;
    const char* function_;
    unsigned long line_;
};

class IException : public std::exception {
public:
    enum Severity { unrecoverable, recoverable };

    // The text is copied (at most maxText - 1 bytes of it), so a text built
    // for the occasion may end with its builder.
    explicit IException(const char* errorText, unsigned long errorId = 0,
                        Severity severity = unrecoverable) noexcept;
    IException(const IException&) noexcept = default;
    IException& operator=(const IException&) noexcept = default;
    ~IException() override;

    virtual int isRecoverable() const noexcept;
    virtual IException& addLocation(const IExceptionLocation& location) noexcept;
    virtual const char* name() const noexcept;
    virtual IException& logExceptionData();
    virtual void terminate();

    IException& setSeverity(Severity severity) noexcept;
    unsigned long errorId() const noexcept { return id_; }
    // The most recent text; only one text is ever given.
    const char* text(unsigned long indexFromTop = 0) const noexcept;
    unsigned long textCount() const noexcept { return hasText_ ? 1 : 0; }

    static constexpr std::size_t maxText = 1024;
    // Locations in the order they were added. At most maxLocations are kept.
    static constexpr std::size_t maxLocations = 8;
    unsigned long locationCount() const noexcept { return locationCount_; }
    const IExceptionLocation* locationAtIndex(unsigned long index) const noexcept;

    const char* what() const noexcept override;

    // Test hook: every logExceptionData() call is passed to the sink as well
    // as to the configured log. Null removes the sink.
    using LogSink = void (*)(const IException&, void* context);
    static void setLogSink(LogSink sink, void* context) noexcept;

private:
    // Held in the exception itself: no allocation while a failure is
    // reported, and every copy carries its own text.
    char text_[maxText];
    bool hasText_;
    unsigned long id_;
    Severity severity_;
    unsigned long locationCount_ = 0;
    IExceptionLocation locations_[maxLocations];
};

class IDeviceError : public IException {
public:
    using IException::IException;
    const char* name() const noexcept override;
};

class IAccessError : public IException {
public:
    using IException::IException;
    const char* name() const noexcept override;
};

class IInvalidParameter : public IException {
public:
    using IException::IException;
    const char* name() const noexcept override;
};

class IResourceExhausted : public IException {
public:
    using IException::IException;
    const char* name() const noexcept override;
};

class IOutOfSystemResource : public IResourceExhausted {
public:
    using IResourceExhausted::IResourceExhausted;
    const char* name() const noexcept override;
};

#endif
