// The test and conversion of the port argument.
#ifndef UDP_ECHO_PORT_ARGUMENT_H
#define UDP_ECHO_PORT_ARGUMENT_H

#include <cstdint>

// Accepts optional white space, one optional sign and one or more decimal
// digits, with nothing after them. The port is the low 16 bits of the value,
// which saturates at the limits of a signed 32-bit number. Returns whether the
// argument was accepted; `port` is set only then.
bool parse_port(const char *argument, std::uint16_t *port);

#endif
