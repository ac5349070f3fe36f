// The system calls the program makes, in one place: descriptors, retrying a
// call that a signal interrupted, reading a whole file, and the account
// databases.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A descriptor owned by one scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int d) : fd(d) {}
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset();
};

// Calls `call` again while it fails with EINTR; its result, errno set.
template <class Call>
auto retry(Call&& call) {
    auto r = call();
    while (r < 0 && errno == EINTR) r = call();
    return r;
}

// Milliseconds of CLOCK_MONOTONIC, for the program's bounded waits.
long long monotonic_ms();

// openat(2), close-on-exec and never a controlling terminal; -1 with errno.
int open_at(int directory, const char* name, int flags, mode_t mode = 0);
// The whole content of `path`, or nullopt with errno.
std::optional<std::string> read_file(const char* path);

struct Account {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::string home;
    std::string shell;
};

struct Group {
    std::string name;
    gid_t gid;
    std::vector<std::string> members;
};

std::optional<Account> account_named(std::string_view name);
std::optional<Account> account_with_id(uid_t uid);
std::optional<Group> group_named(std::string_view name);
std::optional<Group> group_with_id(gid_t gid);
// Every account of the passwd database in its order, until `visit` says stop.
void each_account(const std::function<bool(const Account&)>& visit);
// An account's entry of the shadow database: its password field and the day
// (since 1970-01-01) it expires on, -1 for never.
struct Shadow {
    std::string name;
    std::string password;
    long expires = -1;
};

// Every entry, in one pass over the shadow database.
std::vector<Shadow> shadow_entries();
// The name, or the number when there is no entry.
std::string account_name_or_id(uid_t uid);
std::string group_name_or_id(gid_t gid);
