// Socket errors: the text table, the predicates and severity, sockoob, the
// throw convention with its recorded site and log entry, and the mapping of
// Linux errno values to socket error numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "iexception.h"
#include "sockplat.h"
#include "sockstream.h"

namespace {

// Expected for any number without a row in the text table; it is compared by content, not by
// pointer.
constexpr const char* unknown = "Unknown network errno";

// ---- texts -------------------------------------------------------------------

struct TextRow {
    // Socket error number in the 10000-based numbering that socket_error_number produces; text is
    // the exact expected string, leading and trailing blanks included.
    int number;
    const char* text;
};

// Exact texts, blanks included.
const TextRow textTable[] = {
    {10001, " Not owner "},
    {10003, " No such process "},
    {10004, " Interrupted system call "},
    {10006, " No such device or address "},
    {10009, " Bad file number "},
    {10013, " Permission denied "},
    {10014, " Bad address "},
    {10022, " Invalid argument "},
    {10024, " Too many open files "},
    {10032, " Broken pipe "},
    {10035, " Operation would block "},
    {10036, " Operation now in progress "},
    {10037, " Operation already in progress "},
    {10038, " Socket operation on non-socket "},
    {10039, " Destination address required "},
    {10040, " Message too long "},
    {10041, " Protocol wrong type for socket "},
    {10042, " Protocol not available "},
    {10043, " Protocol not supported "},
    {10044, " Socket type not supported "},
    {10045, " Operation not supported on socket "},
    {10046, " Protocol family not supported "},
    {10047, " Address family not supported by protocol family "},
    {10048, " Address already in use "},
    {10049, " Can't assign requested address "},
    {10050, " Network is down "},
    {10051, " Network is unreachable "},
    {10052, " Network dropped connection on reset "},
    {10053, " Software caused connection abort "},
    {10054, " Connection reset by peer "},
    {10055, " No buffer space available "},
    {10056, " Socket is already connected "},
    {10057, " Socket is not connected "},
    {10058, " Can't send after socket shutdown "},
    {10059, " Too many references: can't splice "},
    {10060, " Connection timed out "},
    {10061, " Connection refused "},
    {10062, " Too many levels of symbolic links "},
    {10063, " File name too long "},
    {10064, " Host is down "},
    {10065, " No route to host "},
    {10066, " Directory not empty "},
    {10100, " OS/2 Error "},
};

// Checks both directions: each table number yields its row's text, and every gap, such as 10002 or
// 10005, yields the unknown text. A sockerr built from the same number must report it back
// unchanged with the same text.
TEST(SockStrerror, EveryNumberHasItsExactText) {
    // Every number from 0 to 10200 not in the table is unknown.
    for (int n = 0; n <= 10200; ++n) {
        // find_if returns the end iterator when n has no row, which selects the unknown text.
        const auto row = std::find_if(std::begin(textTable), std::end(textTable),
                                      [n](const TextRow& r) { return r.number == n; });
        const char* want = row == std::end(textTable) ? unknown : row->text;
        // ASSERT stops at the first mismatch so a broken table does not report thousands of
        // failures; the streamed n names the number.
        ASSERT_STREQ(sock_strerror(n), want) << n;
        const sockerr e(n);
        ASSERT_EQ(e.serrno(), n);
        ASSERT_STREQ(e.errstr(), want) << n;
    }
}

TEST(SockStrerror, NumbersOutsideTheTableAreUnknown) {
    // Neighbours of table entries (10034, 10067, 10099, 10101), raw errno values (4, 38), zero,
    // negative values and one number above the range; none may be taken for a table entry.
    for (int n : {10034, 10067, 10002, 10000, 10099, 10101, 4, 38, 0, -1, -10035, 11123}) {
        EXPECT_STREQ(sock_strerror(n), unknown) << n;
    }
}

// ---- sockerr -----------------------------------------------------------------

TEST(Sockerr, PredicatesAndSeverity) {
    // The would-block family, the only numbers for which isRecoverable is expected to be 1.
    const std::set<int> io{10035, 10036, 10037};
    const std::set<int> conn{10054, 10056, 10057, 10060, 10061};
    const std::set<int> addr{10048, 10049};
    // Mixes socket numbers with the bare value 38, which must count as benign too, while 4 and 35,
    // also tested, must not.
    const std::set<int> benign{10004, 10035, 38};
    // The 9990..10110 span crosses every range edge, so the arg range 10038..10049 and the op
    // range 10050..10066 are each checked one below and one above.
    std::vector<int> numbers{-1, 0, 4, 35, 38, 48, 60};
    for (int n = 9990; n <= 10110; ++n) numbers.push_back(n);
    for (int n : numbers) {
        SCOPED_TRACE(n);
        const sockerr e(n);
        // Predicates are compared with exactly 1 or 0, so any other nonzero truth value fails.
        EXPECT_EQ(e.io(), io.count(n) ? 1 : 0);
        EXPECT_EQ(e.arg(), n >= 10038 && n <= 10049 ? 1 : 0);
        EXPECT_EQ(e.op(), n >= 10050 && n <= 10066 ? 1 : 0);
        EXPECT_EQ(e.conn(), conn.count(n) ? 1 : 0);
        EXPECT_EQ(e.addr(), addr.count(n) ? 1 : 0);
        EXPECT_EQ(e.benign(), benign.count(n) ? 1 : 0);
        // Only the would-block family is recoverable; a time-out is not.
        EXPECT_EQ(e.isRecoverable(), io.count(n) ? 1 : 0);
    }
}

TEST(Sockerr, IdentityAndCopy) {
    // 10060 is not in the would-block family, so isRecoverable stays 0, also in the copy.
    sockerr e(10060);
    EXPECT_STREQ(e.name(), "sockerr");
    EXPECT_EQ(e.errorId(), 10060u);
    EXPECT_STREQ(e.errstr(), " Connection timed out ");
    // text(0) is expected to give the same string as errstr.
    EXPECT_STREQ(e.text(0), " Connection timed out ");
    e.addLocation(IExceptionLocation("a.cpp", "f()", 1));
    e.addLocation(IExceptionLocation("b.cpp", "g(int) const", 2));
    // The copy keeps both recorded locations in the order they were added; index 1 is the second.
    const sockerr copy(e);
    EXPECT_EQ(copy.serrno(), 10060);
    EXPECT_EQ(copy.isRecoverable(), 0);
    ASSERT_EQ(copy.locationCount(), 2u);
    EXPECT_STREQ(copy.locationAtIndex(1)->functionName(), "g(int) const");
    EXPECT_EQ(copy.locationAtIndex(1)->lineNumber(), 2u);
}

TEST(Sockerr, CaughtAsDeviceErrorAndException) {
    // The static_assert checks inheritance at compile time; the EXPECT_THROW lines check that
    // handlers for either base catch it at run time.
    static_assert(std::is_base_of_v<IDeviceError, sockerr>);
    EXPECT_THROW(throw sockerr(10054), IDeviceError);
    EXPECT_THROW(throw sockerr(10054), IException);
}

// ---- sockoob -----------------------------------------------------------------

TEST(Sockoob, IdentityAndHandlers) {
    static_assert(std::is_base_of_v<IDeviceError, sockoob>);
    // sockoob is a device error but not a sockerr, so a handler for sockerr lets it pass.
    static_assert(!std::is_base_of_v<sockerr, sockoob>);
    const sockoob o;
    // 10036 is also the table's number for an operation in progress, yet sockoob has its own text
    // and is recoverable.
    EXPECT_EQ(o.errorId(), 10036u);
    EXPECT_EQ(o.isRecoverable(), 1);
    EXPECT_STREQ(o.text(0), "Out of band data detected on read");
    EXPECT_STREQ(o.name(), "sockoob");
    EXPECT_EQ(o.locationCount(), 0u);

    bool bySockerr = false, byDeviceError = false;
    // The inner handler catches only sockerr, so the sockoob must reach the outer IDeviceError
    // handler, where name() through the base reference must still give the derived name.
    try {
        try {
            throw sockoob();
        } catch (const sockerr&) {
            bySockerr = true;
        }
    } catch (const IDeviceError& e) {
        byDeviceError = true;
        EXPECT_STREQ(e.name(), "sockoob");
    }
    EXPECT_FALSE(bySockerr);
    EXPECT_TRUE(byDeviceError);
}

// ---- the throw convention ------------------------------------------------------

// Counts log entries and keeps what each showed.
class SockerrThrowConvention : public testing::Test {
protected:
    // Snapshot taken when an exception is logged: name, id, location count and the last location's
    // function, empty when there is none.
    struct Entry {
        std::string name;
        unsigned long id;
        unsigned long locations;
        std::string lastFunction;
    };

    // Routes every logged IException into log with this fixture as context; TearDown removes the
    // sink so later tests do not write into a destroyed fixture.
    void SetUp() override { IException::setLogSink(&SockerrThrowConvention::record, this); }
    void TearDown() override { IException::setLogSink(nullptr, nullptr); }

    // Static to fit the sink signature; self carries the fixture. The last location is read only
    // when the count is nonzero.
    static void record(const IException& e, void* self) {
        const unsigned long n = e.locationCount();
        const IExceptionLocation* last = n ? e.locationAtIndex(n - 1) : nullptr;
        static_cast<SockerrThrowConvention*>(self)->log.push_back(
            {e.name(), e.errorId(), n, last && last->functionName() ? last->functionName() : ""});
    }

    // Treats null as empty and compares only the tail, so the test does not depend on the path
    // form __FILE__ gives.
    static bool endsWith(const char* s, const std::string& tail) {
        const std::string str = s ? s : "";
        return str.size() >= tail.size() && str.compare(str.size() - tail.size(), tail.size(), tail) == 0;
    }

    std::vector<Entry> log;
};

TEST_F(SockerrThrowConvention, ThrowRecordsOneSiteAndLogsOnce) {
    unsigned long line = 0;
    try {
        // Must stay directly above the macro so it matches the __LINE__ the macro records.
        line = __LINE__ + 1;
        SOCKERR_THROW(10054, "sockbuf::demo(int,const char*) const");
    } catch (const sockerr& e) {
        // Logged once, with its site, before the first handler.
        ASSERT_EQ(log.size(), 1u);
        // The entry exists inside the handler already, so logging happens at throw time, with the
        // site recorded.
        EXPECT_EQ(log[0].name, "sockerr");
        EXPECT_EQ(log[0].id, 10054u);
        EXPECT_EQ(log[0].locations, 1u);

        EXPECT_EQ(e.serrno(), 10054);
        EXPECT_STREQ(e.errstr(), " Connection reset by peer ");
        ASSERT_EQ(e.locationCount(), 1u);
        const IExceptionLocation* l = e.locationAtIndex(0);
        EXPECT_TRUE(endsWith(l->fileName(), "test_sockerr.cpp")) << l->fileName();
        EXPECT_STREQ(l->functionName(), "sockbuf::demo(int,const char*) const");
        EXPECT_EQ(l->lineNumber(), line);

        // A copy keeps the recorded site and line.
        const sockerr copy(e);
        ASSERT_EQ(copy.locationCount(), 1u);
        EXPECT_EQ(copy.locationAtIndex(0)->lineNumber(), line);
    }
    // Still one entry after the handler: catching does not log again.
    EXPECT_EQ(log.size(), 1u);
}

// EXCEPTION_PASS_ON adds a location to the copy and logs it, while the bare throw rethrows the
// original, which keeps only its one site.
TEST_F(SockerrThrowConvention, PassOnMarksTheCopyAndRethrowsTheOriginal) {
    try {
        try {
            SOCKERR_THROW(10061, "inner()");
        } catch (const sockerr& caught) {
            sockerr copy(caught);  // handlers mark a copy, as by-value catching does
            EXCEPTION_PASS_ON(copy, "handler(sockAddr&)");
            EXPECT_EQ(copy.locationCount(), 2u);
            throw;
        }
    } catch (const sockerr& original) {
        EXPECT_EQ(original.locationCount(), 1u);
        EXPECT_STREQ(original.locationAtIndex(0)->functionName(), "inner()");
    }
    // One entry from SOCKERR_THROW and one from the pass-on; the second shows both locations with
    // the handler last.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].locations, 2u);
    EXPECT_EQ(log[1].lastFunction, "handler(sockAddr&)");
}

// A plain throw of sockoob records no site and logs nothing, so the only entry comes from the
// pass-on, with one location.
TEST_F(SockerrThrowConvention, PassOnOfSockoobLeavesOriginalWithoutLocation) {
    try {
        try {
            throw sockoob();  // the default handler: no site, no log
        } catch (const sockoob& caught) {
            sockoob copy(caught);
            EXPECT_TRUE(log.empty());
            EXPECT_EQ(copy.locationCount(), 0u);
            EXCEPTION_PASS_ON(copy, "sockbuf::recv(void*,int,int)");
            EXPECT_EQ(copy.locationCount(), 1u);
            throw;
        }
    } catch (const sockoob& original) {
        EXPECT_EQ(original.locationCount(), 0u);
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].name, "sockoob");
    EXPECT_EQ(log[0].locations, 1u);
}

// ---- errno mapping -------------------------------------------------------------

struct ErrnoRow {
    // Linux errno value and the socket error number it must map to.
    int linuxErrno;
    int number;
};

TEST(SocketErrorNumber, MapsLinuxErrnoToBsdNumbering) {
    // EAGAIN and EWOULDBLOCK must both give 10035, whether or not the platform defines them as one
    // value.
    const ErrnoRow rows[] = {
        {EPERM, 10001},         {EINTR, 10004},           {EBADF, 10009},
        {EACCES, 10013},        {EINVAL, 10022},          {EMFILE, 10024},
        {EPIPE, 10032},         {EAGAIN, 10035},          {EWOULDBLOCK, 10035},
        {EINPROGRESS, 10036},   {EALREADY, 10037},        {ENOTSOCK, 10038},
        {EDESTADDRREQ, 10039},  {EOPNOTSUPP, 10045},      {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},        {ECONNRESET, 10054},
        {ENOTCONN, 10057},      {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},  {ELOOP, 10062},           {ENAMETOOLONG, 10063},
        {EHOSTDOWN, 10064},     {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
    };
    for (const ErrnoRow& r : rows) {
        EXPECT_EQ(socket_error_number(r.linuxErrno), r.number) << "errno " << r.linuxErrno;
    }
}

TEST(SocketErrorNumber, UnmappedErrnoIsNeverAnotherError) {
    // Linux numbers that collide with BSD ones (35, 37, 38, 48, ...) must not
    // pass for them.
    for (int e : {ENOMEDIUM, EDEADLK, ENOLCK, ENOSYS, ENOSR}) {
        SCOPED_TRACE(e);
        // Whatever number comes back, it must have the unknown text and make no predicate true.
        const int n = socket_error_number(e);
        EXPECT_STREQ(sock_strerror(n), unknown);
        const sockerr err(n);
        EXPECT_FALSE(err.io() || err.arg() || err.op() || err.conn() || err.addr() || err.benign());
    }
}

TEST(SocketErrorNumber, SockErrnoReadsCallingThreadsErrno) {
    // sock_errno reads errno at call time; setting errno directly avoids a failing system call,
    // and the two values show the result follows the current errno.
    errno = ECONNREFUSED;
    EXPECT_EQ(sock_errno(), 10061);
    errno = EAGAIN;
    EXPECT_EQ(sock_errno(), 10035);
}

}  // namespace
