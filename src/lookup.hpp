// The reentrant passwd and group lookups, with the buffer they need.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <shadow.h>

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

// The usual four lookups, each false when there is no entry.
inline bool account_named(const char* name, passwd* entry, std::vector<char>* buffer) {
    return lookup_entry([&](passwd* e, char* b, std::size_t n, passwd** r) { return getpwnam_r(name, e, b, n, r); },
                        entry, buffer);
}

inline bool account_with_id(uid_t uid, passwd* entry, std::vector<char>* buffer) {
    return lookup_entry([&](passwd* e, char* b, std::size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); },
                        entry, buffer);
}

inline bool group_named(const char* name, group* entry, std::vector<char>* buffer) {
    return lookup_entry([&](group* e, char* b, std::size_t n, group** r) { return getgrnam_r(name, e, b, n, r); },
                        entry, buffer);
}

inline bool group_with_id(gid_t gid, group* entry, std::vector<char>* buffer) {
    return lookup_entry([&](group* e, char* b, std::size_t n, group** r) { return getgrgid_r(gid, e, b, n, r); },
                        entry, buffer);
}

inline bool shadow_named(const char* name, spwd* entry, std::vector<char>* buffer) {
    return lookup_entry([&](spwd* e, char* b, std::size_t n, spwd** r) { return getspnam_r(name, e, b, n, r); },
                        entry, buffer);
}

// Calls `visit(entry)` for each account of the passwd database in its order,
// until it returns false.
template <class Visit>
void each_account(Visit&& visit) {
    std::vector<char> buffer(2048);
    passwd entry;
    passwd* result;
    setpwent();
    for (;;) {
        int e = getpwent_r(&entry, buffer.data(), buffer.size(), &result);
        if (e == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (e != 0 || result == nullptr || !visit(entry)) break;
    }
    endpwent();
}
