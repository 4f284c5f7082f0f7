// A preload library for the tests: makes one socket call of the server fail.
//
//   UDP_ECHO_FAULT=NAME:N:ERRNO
//
// fails the Nth call (counted from 1) of NAME, one of socket, bind,
// getsockname, select, recvfrom or sendto, with the error number ERRNO, without
// calling the real function: the socket is left as it was, so a datagram whose
// receive failed is still queued. Every other call goes to the system.
#include <dlfcn.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct Fault {
    char call[32] = {};
    long nth = 0;
    int error = 0;
    long seen = 0;
};

Fault read_fault()
{
    Fault fault;
    const char *setting = std::getenv("UDP_ECHO_FAULT");
    if (setting == nullptr) {
        return fault;
    }
    const char *colon = std::strchr(setting, ':');
    if (colon == nullptr || static_cast<std::size_t>(colon - setting) >= sizeof fault.call) {
        return fault;
    }
    std::memcpy(fault.call, setting, static_cast<std::size_t>(colon - setting));
    char *end = nullptr;
    fault.nth = std::strtol(colon + 1, &end, 10);
    if (*end == ':') {
        fault.error = static_cast<int>(std::strtol(end + 1, nullptr, 10));
    }
    return fault;
}

// True when this call of `call` is the one to fail; errno is then set.
bool fails_now(const char *call)
{
    static Fault fault = read_fault();
    if (std::strcmp(fault.call, call) != 0) {
        return false;
    }
    if (++fault.seen != fault.nth) {
        return false;
    }
    errno = fault.error;
    return true;
}

template <typename Function> Function real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int socket(int domain, int type, int protocol) noexcept
{
    static auto next = real<int (*)(int, int, int)>("socket");
    return fails_now("socket") ? -1 : next(domain, type, protocol);
}

int bind(int fd, const sockaddr *address, socklen_t length) noexcept
{
    static auto next = real<int (*)(int, const sockaddr *, socklen_t)>("bind");
    return fails_now("bind") ? -1 : next(fd, address, length);
}

int getsockname(int fd, sockaddr *address, socklen_t *length) noexcept
{
    static auto next = real<int (*)(int, sockaddr *, socklen_t *)>("getsockname");
    return fails_now("getsockname") ? -1 : next(fd, address, length);
}

int select(int count, fd_set *read_set, fd_set *write_set, fd_set *except_set, timeval *timeout)
{
    static auto next = real<int (*)(int, fd_set *, fd_set *, fd_set *, timeval *)>("select");
    return fails_now("select") ? -1 : next(count, read_set, write_set, except_set, timeout);
}

ssize_t recvfrom(int fd, void *buffer, size_t size, int flags, sockaddr *address, socklen_t *length)
{
    static auto next = real<ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *)>("recvfrom");
    return fails_now("recvfrom") ? -1 : next(fd, buffer, size, flags, address, length);
}

ssize_t sendto(int fd, const void *buffer, size_t size, int flags, const sockaddr *address, socklen_t length)
{
    static auto next = real<ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t)>("sendto");
    return fails_now("sendto") ? -1 : next(fd, buffer, size, flags, address, length);
}

} // extern "C"
