// The reentrant passwd and group lookups, with the buffer they need.
#pragma once

#include <cerrno>
#include <cstddef>
#include <vector>

// Runs `lookup(entry, buffer, size, &result)` from a 2048-byte buffer,
// doubling it while the lookup reports it too small. The entry's strings live
// in `buffer`. False when there is no entry or the lookup failed.
template <class Entry, class Lookup>
bool lookup_entry(Lookup&& lookup, Entry* entry, std::vector<char>* buffer) {
    buffer->assign(2048, 0);
    for (;;) {
        Entry* result = nullptr;
        int e = lookup(entry, buffer->data(), buffer->size(), &result);
        if (e != ERANGE) return e == 0 && result != nullptr;
        buffer->resize(buffer->size() * 2);
    }
}
