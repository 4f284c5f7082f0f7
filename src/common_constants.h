// Constants that more than one module of the program uses.
#ifndef UDP_ECHO_COMMON_CONSTANTS_H
#define UDP_ECHO_COMMON_CONSTANTS_H

// poll's time-out for a wait that lasts until the descriptor is ready.
inline constexpr int no_time_limit = -1;

// The port argument is read, and every number in the log written, in decimal.
inline constexpr int decimal_base = 10;

#endif
