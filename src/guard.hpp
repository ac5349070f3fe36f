// Directories that root writes into on behalf of the server's other accounts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <source_location>
#include <string>

#include "runner.hpp"

// The first directory on the way to a path that an account other than root
// could change.
struct UnsafeDirectory {
    enum Fault { unexaminable, not_a_directory, not_roots, writable, writable_through_acl } fault;
    std::string path;     // that directory
    std::string message;  // what a stop says: the directory, its owner, mode and why
};

// Walks from / to `path`, resolving links and checking their targets too:
// each directory must be root's, and writable by nobody else through its
// mode or its access ACL. nullopt when every one is.
std::optional<UnsafeDirectory> unsafe_directory_chain(const std::string& path);

// An exclusive flock(2) on the directory `path` for as long as the returned
// descriptor lives, so that requests acting on the same files run one after
// the other. The kernel drops it with the process, whichever way it ends.
// Any account that can open the directory can flock it too, so only a lock
// held by a live process of root's is waited for; another is a fatal stop.
Fd lock_directory(const char* path, std::source_location where = std::source_location::current());

// "0755"
std::string mode_text(mode_t mode);
