// The texts of the socket error numbers. Each text but the last carries one
// leading and one trailing blank, which belong to it.
#include "sockstream.h"

namespace {

// Entry k holds the text for error number 10035 + k, so 10048 sits at index 13. The table is only
// reached through the range check in sock_strerror, which keeps every index inside it.
const char* const nerr_list[] = {
    " Operation would block ",                            // 10035
    " Operation now in progress ",                        // 10036
    " Operation already in progress ",                    // 10037
    " Socket operation on non-socket ",                   // 10038
    " Destination address required ",                     // 10039
    " Message too long ",                                 // 10040
    " Protocol wrong type for socket ",                   // 10041
    " Protocol not available ",                           // 10042
    " Protocol not supported ",                           // 10043
    " Socket type not supported ",                        // 10044
    " Operation not supported on socket ",                // 10045
    " Protocol family not supported ",                    // 10046
    " Address family not supported by protocol family ",  // 10047
    " Address already in use ",                           // 10048
    " Can't assign requested address ",                   // 10049
    " Network is down ",                                  // 10050
    " Network is unreachable ",                           // 10051
    " Network dropped connection on reset ",              // 10052
    " Software caused connection abort ",                 // 10053
    " Connection reset by peer ",                         // 10054
    " No buffer space available ",                        // 10055
    " Socket is already connected ",                      // 10056
    " Socket is not connected ",                          // 10057
    " Can't send after socket shutdown ",                 // 10058
    " Too many references: can't splice ",                // 10059
    " Connection timed out ",                             // 10060
    " Connection refused ",                               // 10061
    " Too many levels of symbolic links ",                // 10062
    " File name too long ",                               // 10063
    " Host is down ",                                     // 10064
    " No route to host ",                                 // 10065
    " Directory not empty ",                              // 10066
};
// The count must equal the 32 numbers 10035..10066 that sock_strerror sends to the table. Adding
// or removing an entry without changing that range stops the build here.
static_assert(sizeof nerr_list / sizeof nerr_list[0] == 32);

}  // namespace

// Maps an error number to a static text and never returns null. The block 10035..10066 is looked
// up in the table, a few scattered lower numbers and 10100 are listed in the switch, and any other
// number gets the fallback, zero and negative numbers included. The pointer refers to a string
// literal, so the caller must neither free nor change it.
const char* sock_strerror(int nerrno) {
    // For example, 10061 passes both bounds and yields nerr_list[26], the refused-connection text.
    if (nerrno >= 10035 && nerrno <= 10066) return nerr_list[nerrno - 10035];
    switch (nerrno) {
        case 10001: return " Not owner ";
        case 10003: return " No such process ";
        case 10004: return " Interrupted system call ";
        case 10006: return " No such device or address ";
        case 10009: return " Bad file number ";
        case 10013: return " Permission denied ";
        case 10014: return " Bad address ";
        case 10022: return " Invalid argument ";
        case 10024: return " Too many open files ";
        case 10032: return " Broken pipe ";
        case 10100: return " OS/2 Error ";
        // Any number outside both the table range and the listed cases lands here, for example
        // 10002 or 10067.
        default: return "Unknown network errno";
    }
}
