#include "namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace udp_echo_test {

namespace {
// Unguarded by the reply guard, and below Linux's default range.
constexpr char peer_port_range[] = "10000 19999";
} // namespace

NamedNamespace::NamedNamespace()
    : name_("udp-echo-test-" + std::to_string(getpid()) + "-" + std::to_string(count_.fetch_add(1)))
{
    if (run_command({"ip", "netns", "add", name_}) != 0) {
        failure_ = "ip netns add " + name_ + " failed (is iproute2 installed?)";
        return;
    }
    // A peer's ports that the system chooses come from a range of their own,
    // below the server's: a sender on the server's own port is rightly not
    // answered, and two namespaces can otherwise draw the same number by
    // chance.
    if (run_command({"ip", "netns", "exec", name_, "sh", "-c",
                     "echo " + std::string(peer_port_range) + " > /proc/sys/net/ipv4/ip_local_port_range"}) != 0) {
        failure_ = "setting the port range of " + name_ + " failed";
    }
}

NamedNamespace::~NamedNamespace()
{
    // A name that could not be added is not deleted, as it may belong to a namespace made
    // elsewhere.
    if (failure_.empty()) {
        run_command({"ip", "netns", "delete", name_});
    }
}

bool NamedNamespace::ip(const std::vector<std::string> &arguments) const
{
    std::vector<std::string> command = {"ip", "-n", name_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command) == 0;
}

int NamedNamespace::socket_inside(int domain, int type, int protocol) const
{
    const Descriptor here(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    const Descriptor there(open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    if (here.get() < 0 || there.get() < 0 || setns(there.get(), CLONE_NEWNET) != 0) {
        return -1;
    }
    // A socket stays in the namespace it was made in, so it is still the peer's once the thread
    // has gone back.
    const int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    if (setns(here.get(), CLONE_NEWNET) != 0) {
        std::abort(); // a test thread left in another namespace would mislead every test after it
    }
    return fd;
}

void ServerNetwork::SetUp()
{
    if (!is_root()) {
        UDP_ECHO_SKIP_OR_FAIL("network namespaces of the test's own need root");
    }
    server_side_.emplace(CLONE_NEWNET);
    if (!server_side_->failure().empty()) {
        UDP_ECHO_SKIP_OR_FAIL("the server's network needs a namespace of its own: " + server_side_->failure());
    }
    if (run_command({"ip", "link", "set", "lo", "up"}) != 0) {
        UDP_ECHO_SKIP_OR_FAIL("ip link set lo up failed (is iproute2 installed?)");
    }
}

void ServerNetwork::TearDown()
{
    peers_.clear();
    server_side_.reset();
}

const NamedNamespace &ServerNetwork::peer()
{
    // Each peer is on the heap, so references handed out earlier stay valid when the vector grows.
    peers_.push_back(std::make_unique<NamedNamespace>());
    return *peers_.back();
}

} // namespace udp_echo_test
