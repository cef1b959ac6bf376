// Test-only settings from the environment: one reader for every shortened
// wait and test clock of the agents, the managers and the web agent.
#pragma once
#include <cerrno>
#include <cstdlib>

// The variable's value when it is a decimal from `least` to `most`, else `normal`.
inline long test_setting(const char *variable, long normal, long least, long most) {
    const char *v = std::getenv(variable);
    if (!v || !*v) return normal;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    return *end == '\0' && errno == 0 && n >= least && n <= most ? n : normal;
}

// A shortening of a wait: the variable's value when it is a decimal from 0
// to `normal_ms`, else `normal_ms`.
inline unsigned test_wait_ms(const char *variable, unsigned normal_ms) {
    return static_cast<unsigned>(test_setting(variable, static_cast<long>(normal_ms), 0, static_cast<long>(normal_ms)));
}
