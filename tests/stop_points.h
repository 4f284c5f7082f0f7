// Points at which the server stops itself (the preload library's "stop"),
// chosen where a buffered log would still hold every line written so far:
// none of them comes after an idle flush that could have written them.
#ifndef UDP_ECHO_TESTS_STOP_POINTS_H
#define UDP_ECHO_TESTS_STOP_POINTS_H

#include <gtest/gtest.h>

#include <ostream>

namespace udp_echo_test {

struct StopPoint {
    const char *name;
    const char *call; // the server stops itself at its first call that does this
    bool listening;   // whether all the start-up lines are written by then
    bool datagram;    // whether a datagram is sent first
};

inline void PrintTo(const StopPoint &c, std::ostream *os) { *os << c.name; }

inline const auto stop_points =
    testing::Values(StopPoint{"BeforeTheSocketIsMade", "socket", false, false},
                    StopPoint{"AtTheFirstWait", "poll/no-limit", true, false},
                    StopPoint{"BeforeTheReplyIsSent", "sendmsg", true, true});

inline std::string stop_point_name(const testing::TestParamInfo<StopPoint> &param) { return param.param.name; }

} // namespace udp_echo_test

#endif
