// Shared bits of the end-to-end suite: the real binary in tools/sandbox.
#pragma once

#include <csignal>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {

using namespace harness;

// A signal set as /proc/PID/status shows it: bit N-1 stands for signal N.
inline std::uint64_t signal_bits(std::initializer_list<int> signals) {
    std::uint64_t bits = 0;
    for (int s : signals) bits |= std::uint64_t{1} << (s - 1);
    return bits;
}

inline const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace e2e
