/*
 * Wraps descriptors, the clock, file reading and the account databases. Lookups and walks share
 * one pattern: a reentrant libc call fills an entry whose strings point into a local buffer, and a
 * converter copies them into a struct that owns its strings before the buffer is reused or freed.
 * The walks also depend on the database position that libc keeps for the whole process, so each
 * rewinds it first and closes the database afterwards.
 */
#include "system.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <time.h>
#include <unistd.h>

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave -1 behind.
    if (this != &other) {
        reset();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

// close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
void Fd::reset() {
    if (fd >= 0) close(fd);
    fd = -1;
}

long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Rounds down: 5 s and 250999999 ns give 5250.
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int open_at(int directory, const char* name, int flags, mode_t mode) {
    return retry([&] { return openat(directory, name, flags | O_CLOEXEC | O_NOCTTY, mode); });
}

std::optional<std::string> read_file(const char* path) {
    Fd file(open_at(AT_FDCWD, path, O_RDONLY));
    if (file.fd < 0) return std::nullopt;
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        // A read may return less than the buffer holds, so only 0 counts as the end of the file.
        ssize_t n = retry([&] { return read(file.fd, buffer, sizeof buffer); });
        if (n < 0) return std::nullopt;
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

namespace {

// Runs `lookup(entry, buffer, size, &result)` from a 2048-byte buffer,
// doubling it while the lookup reports it too small; `take` copies what is
// wanted out of the entry, whose strings live in the buffer.
template <class Entry, class Lookup, class Take>
auto lookup_entry(Lookup&& lookup, Take&& take) -> std::optional<decltype(take(std::declval<Entry&>()))> {
    std::vector<char> buffer(2048);
    for (;;) {
        Entry entry;
        Entry* result = nullptr;
        int e = lookup(&entry, buffer.data(), buffer.size(), &result);
        if (e == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A missing entry is reported as 0 with a null result; callers get nullopt for that and
        // for a failed lookup alike.
        if (e != 0 || result == nullptr) return std::nullopt;
        return take(entry);
    }
}

Account account_of(const passwd& p) {
    return {p.pw_name, p.pw_uid, p.pw_gid, p.pw_dir ? p.pw_dir : "", p.pw_shell ? p.pw_shell : ""};
}

Group group_of(const group& g) {
    Group taken{g.gr_name, g.gr_gid, {}};
    // The list ends with a null pointer. It need not name users who have this group only as their
    // primary one.
    for (char** member = g.gr_mem; member && *member; ++member) taken.members.emplace_back(*member);
    return taken;
}

}  // namespace

std::optional<Account> account_named(std::string_view name) {
    // A string_view need not end in a null byte, which getpwnam_r relies on.
    std::string key(name);
    return lookup_entry<passwd>(
        [&](passwd* e, char* b, std::size_t n, passwd** r) { return getpwnam_r(key.c_str(), e, b, n, r); }, account_of);
}

std::optional<Account> account_with_id(uid_t uid) {
    return lookup_entry<passwd>([&](passwd* e, char* b, std::size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); },
                                account_of);
}

std::optional<Group> group_named(std::string_view name) {
    std::string key(name);
    return lookup_entry<group>(
        [&](group* e, char* b, std::size_t n, group** r) { return getgrnam_r(key.c_str(), e, b, n, r); }, group_of);
}

std::optional<Group> group_with_id(gid_t gid) {
    return lookup_entry<group>([&](group* e, char* b, std::size_t n, group** r) { return getgrgid_r(gid, e, b, n, r); },
                               group_of);
}

namespace {

// Walks a database with its reentrant getXXent_r, doubling the buffer as
// the lookups do, until `visit` says stop.
template <class Entry, class Next, class Visit>
void each_entry(Next&& next, Visit&& visit) {
    // Kept outside the loop, so a size reached for one long entry serves the rest of the walk.
    std::vector<char> buffer(2048);
    Entry entry;
    Entry* result;
    for (;;) {
        int e = next(&entry, buffer.data(), buffer.size(), &result);
        if (e == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // The order matters: `visit` sees an entry only after the call has filled it.
        if (e != 0 || result == nullptr || !visit(entry)) return;
    }
}

}  // namespace

void each_account(const std::function<bool(const Account&)>& visit) {
    // Rewinds to the first entry. `visit` must not start another walk of this database, which
    // would move the position under this one.
    setpwent();
    each_entry<passwd>(getpwent_r, [&](const passwd& p) { return visit(account_of(p)); });
    endpwent();
}

std::vector<Shadow> shadow_entries() {
    std::vector<Shadow> entries;
    setspent();
    each_entry<spwd>(getspent_r, [&](const spwd& s) {
        entries.push_back({s.sp_namp, s.sp_pwdp ? s.sp_pwdp : "", s.sp_expire});
        return true;
    });
    endspent();
    return entries;
}

std::string account_name_or_id(uid_t uid) {
    std::optional<Account> account = account_with_id(uid);
    // With no entry for 1000 the result is "1000", and a lookup that fails gives the same.
    return account ? account->name : std::to_string(uid);
}

std::string group_name_or_id(gid_t gid) {
    std::optional<Group> group = group_with_id(gid);
    return group ? group->name : std::to_string(gid);
}
