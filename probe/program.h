// The probe's name, as each of its messages begins.
#ifndef UDP_ECHO_PROBE_PROGRAM_H
#define UDP_ECHO_PROBE_PROGRAM_H

inline constexpr char program_name[] = "udp-echo-probe";

#endif
