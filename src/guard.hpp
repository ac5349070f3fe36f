// Directories that root writes into on behalf of the server's other accounts.
#pragma once

#include <optional>
#include <source_location>
#include <string>

#include "runner.hpp"

// Why an account other than root could change what a name below `path`
// stands for: the first directory on the way from / (links resolved, and
// their targets checked too) that is not root's or that another account may
// write. nullopt when there is none.
std::optional<std::string> unsafe_directory_chain(const std::string& path);

// An exclusive flock(2) on the directory `path` for as long as the returned
// descriptor lives, so that requests acting on the same files run one after
// the other. The kernel drops it with the process, whichever way it ends.
Fd lock_directory(const char* path, std::source_location where = std::source_location::current());
