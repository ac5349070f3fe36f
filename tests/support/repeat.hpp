// Long arguments and inputs for the tables, built from a piece: header-only,
// since the unit suite links no harness.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline std::string repeat(std::string_view piece, std::size_t times) {
    std::string s;
    s.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}
