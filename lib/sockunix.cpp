#include "sockunix.h"

#include <cstddef>
#include <cstring>

// The socket calls take the whole record whatever the path's length.
static_assert(sizeof(sockaddr_un) == 110);
static_assert(sizeof(sockaddr_un::sun_path) == 108);

// ---- addresses ----

sockunixaddr::sockunixaddr(const char* path) : sockaddr_un{} {
    sun_family = AF_UNIX;
    if (!path) return;
    // Measured within the room there is, so a long path is never read or
    // copied past what sun_path can hold.
    const size_t n = ::strnlen(path, sizeof sun_path);
    if (n == sizeof sun_path) SOCKERR_THROW(10063, "sockunixaddr::sockunixaddr(const char*)");
    std::memcpy(sun_path, path, n);  // the NUL is already there
}

sockunixaddr::sockunixaddr(const sockunixaddr& suna) : sockAddr(), sockaddr_un{} {
    sun_family = AF_UNIX;
    // sun_path is public: the source may have been filled to the last byte.
    std::memcpy(sun_path, suna.sun_path, sizeof sun_path - 1);
}

// ---- the Unix-domain socket buffer ----

sockunixbuf::sockunixbuf(const sockbuf::sockdesc& sd, int omode) : sockbuf(sd, omode) {}

sockunixbuf::sockunixbuf(sockbuf::type ty, int proto, int omode)
    : sockbuf(af_unix, ty, proto, omode) {}

sockunixbuf::~sockunixbuf() noexcept(false) {}

namespace {
// With the whole record's length, Linux reads a path that begins with NUL
// as a name in its abstract namespace, which has no file: the empty path
// would bind or connect where no path can reach, and nobody could remove it.
bool unnamed(sockAddr& sa) {
    if (sa.family() != AF_UNIX || sa.size() <= static_cast<int>(offsetof(sockaddr_un, sun_path)))
        return false;
    return reinterpret_cast<const sockaddr_un*>(sa.addr())->sun_path[0] == '\0';
}
}  // namespace

void sockunixbuf::bind(sockAddr& sa) {
    if (unnamed(sa)) SOCKERR_THROW(10022, "sockunixbuf::bind(sockAddr&)");
    sockbuf::bind(sa);
}

void sockunixbuf::connect(sockAddr& sa) {
    if (unnamed(sa)) SOCKERR_THROW(10022, "sockunixbuf::connect(sockAddr&)");
    sockbuf::connect(sa);
}

// The path forms go through the virtual operations, so a derived buffer
// sees each call.

void sockunixbuf::bind(const char* path) {
    sockunixaddr sa(path);
    bind(sa);
}

void sockunixbuf::connect(const char* path) {
    sockunixaddr sa(path);
    connect(sa);
}
