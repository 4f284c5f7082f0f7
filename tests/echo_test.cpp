// Echoing: every datagram comes back unchanged to its sender, and the log
// lists it byte for byte.
#include "serving.h"

#include <arpa/inet.h>

#include <numeric>

namespace udp_echo_test {
namespace {

Bytes counting(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return bytes;
}

struct Datagram {
    const char *name;
    Bytes sent;
    std::size_t echoed; // how many of its bytes come back
};

void PrintTo(const Datagram &c, std::ostream *os) { *os << c.name; }

class EchoOf : public testing::WithParamInterface<Datagram>, public Serving {};

// The lines reach the log pipe while the server goes on running, not only
// when it ends: the log is complete whenever the server is idle.
TEST_P(EchoOf, ComesBackUnchangedAndIsListedByteForByte)
{
    const Datagram &c = GetParam();
    const Bytes echoed(c.sent.begin(), c.sent.begin() + static_cast<std::ptrdiff_t>(c.echoed));
    const UdpClient client;
    client.send(port(), c.sent);

    std::uint16_t from = 0;
    EXPECT_EQ(client.receive(read_deadline, &from), echoed);
    EXPECT_EQ(from, port());
    EXPECT_EQ(log_through(sent_line(c.echoed)), echo_log(client.port(), echoed));
    EXPECT_EQ(server().err(), "");
    EXPECT_TRUE(server().running());
}

Bytes all_byte_values()
{
    Bytes bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(Cases, EchoOf,
                         testing::Values(Datagram{"Empty", {}, 0},
                                         Datagram{"Text", {'a', 'b', 'c'}, 3},
                                         Datagram{"ZeroAndFF", {0x00, 0xff, 0x0a, 0x25}, 4},
                                         Datagram{"AllByteValues", all_byte_values(), 256},
                                         Datagram{"AtTheLimit", counting(request_limit), request_limit},
                                         Datagram{"BeyondTheLimitIsCut", counting(1500), request_limit},
                                         Datagram{"FarBeyondTheLimit", counting(65000), request_limit}),
                         [](const testing::TestParamInfo<Datagram> &param) { return param.param.name; });

// Written out by hand, so the listing does not only agree with itself.
TEST_F(Serving, ReportOfThreeBytesOfText)
{
    const UdpClient client;
    client.send(port(), {'a', 'b', 'c'});
    EXPECT_TRUE(client.receive(read_deadline));
    EXPECT_EQ(log_through(sent_line(3)), "Received from 127.0.0.1:" + std::to_string(client.port()) +
                                             " request 3 bytes. Content: 61 62 63\nResponse sent with 3 bytes\n");
}

// The sender's address as inet_ntoa writes it, for octets of one, two and
// three digits and for zeros, in each position.
TEST_F(Serving, ReportNamesTheSenderAddressInDottedDecimal)
{
    const in_addr_t senders[] = {0x7f000001, 0x7ffffffe, 0x7f000a64, 0x7f010203, 0x7f6300c8, 0x7fc80909};
    for (const in_addr_t host : senders) {
        in_addr address{htonl(host)};
        const std::string text = inet_ntoa(address);
        SCOPED_TRACE(text);
        const UdpClient client(host);
        client.send(port(), {'x'});
        EXPECT_EQ(client.receive(read_deadline), Bytes{'x'});
        const std::string expected = "Received from " + text + ":" + std::to_string(client.port()) +
                                     " request 1 bytes. Content: 78\nResponse sent with 1 bytes\n";
        EXPECT_NE(log_through(expected).find(expected), std::string::npos);
    }
}

TEST_F(Serving, EachOfTwoSendersGetsItsOwnRepliesAtItsOwnPort)
{
    const UdpClient a;
    const UdpClient b;
    const Bytes a1{'a', '1'};
    const Bytes b1{'b', '1', 'x'};
    const Bytes a2{'a', '2', 'y', 'z'};
    const Bytes b2{'b', '2', 'w', 'v', 'u'};
    a.send(port(), a1);
    b.send(port(), b1);
    a.send(port(), a2);
    b.send(port(), b2);

    EXPECT_EQ(a.receive(read_deadline), a1);
    EXPECT_EQ(a.receive(read_deadline), a2);
    EXPECT_EQ(b.receive(read_deadline), b1);
    EXPECT_EQ(b.receive(read_deadline), b2);
    EXPECT_EQ(a.receive(100ms), std::nullopt);
    EXPECT_EQ(b.receive(100ms), std::nullopt);
    EXPECT_EQ(log_through(sent_line(b2.size())),
              echo_log(a.port(), a1) + echo_log(b.port(), b1) + echo_log(a.port(), a2) + echo_log(b.port(), b2));
}

// A few hundred datagrams kept in flight a window at a time, so none is
// dropped by the socket buffers: all come back in order, and the log has them
// all in that order.
TEST_F(Serving, BurstIsEchoedAndReportedInOrder)
{
    constexpr std::size_t total = 400;
    constexpr std::size_t window = 32;
    const UdpClient client;
    std::vector<Bytes> payloads;
    for (std::size_t i = 0; i < total; ++i) {
        Bytes p = counting(1 + (i * 37) % 200);
        p[0] = static_cast<unsigned char>(i);
        payloads.push_back(p);
    }

    std::size_t sent = 0;
    std::size_t echoed = 0;
    while (echoed < total) {
        while (sent < total && sent - echoed < window) {
            client.send(port(), payloads[sent++]);
        }
        server().collect();
        const auto echo = client.receive(read_deadline);
        ASSERT_TRUE(echo) << "no echo for datagram " << echoed;
        ASSERT_EQ(*echo, payloads[echoed]) << "datagram " << echoed;
        ++echoed;
    }

    std::string expected;
    for (const Bytes &p : payloads) {
        expected += echo_log(client.port(), p);
    }
    server().read_until([&](const std::string &out, const std::string &) { return out.size() >= expected.size(); });
    EXPECT_EQ(log(), expected);
}

} // namespace
} // namespace udp_echo_test
