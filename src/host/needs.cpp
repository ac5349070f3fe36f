/*
 * Looks at parts of the host layout and turns each look into a Finding, which line_text renders as
 * one line. Probes that build on another return its failure unchanged, so the first cause is the
 * one reported. require runs the probes in the caller's order and stops at the first failure; a
 * warning does not stop it.
 */
#include "host/needs.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "output.hpp"
#include "system.hpp"
#include "utf8.hpp"

Finding fail(std::string problem, std::optional<std::string> fix) {
    return {Status::fail, std::move(problem), std::move(fix)};
}

Finding warn(std::string problem, std::optional<std::string> fix) {
    return {Status::warn, std::move(problem), std::move(fix)};
}

Finding ok(std::string note) { return {Status::ok, std::move(note), std::nullopt}; }

std::string absence(int error) { return error == ENOENT ? "missing" : os_error(error); }

Finding is_there_as(const std::string& path, mode_t type) {
    struct stat st;
    if (stat(path.c_str(), &st) < 0) return fail(absence(errno));
    if ((st.st_mode & S_IFMT) != type) return fail(type == S_IFDIR ? "not a directory" : "not a regular file");
    return ok();
}

std::string line_text(std::string_view kind, std::string_view subject, const Finding& finding,
                      std::string_view item_fix, bool prepare_host_fixes) {
    std::string text(kind);
    if (!subject.empty()) text.append(" ").append(subject);
    std::string detail = finding.problem;
    // A finding's own fix replaces the item's and is never joined by prepare-host. With the
    // item's, a missing ht reads: group ht: no such group; fix: groupadd --system ht, or run
    // prepare-host.
    std::string fix = finding.fix ? *finding.fix : std::string(item_fix);
    if (!finding.fix && prepare_host_fixes && !fix.empty()) fix += ", or run prepare-host";
    if (finding.status != Status::ok && !fix.empty()) detail += "; fix: " + fix;
    if (!detail.empty()) text.append(": ").append(detail);
    std::string safe;
    // Done last, over the whole line, so that a line feed in any part becomes a question mark and
    // cannot begin a second line.
    decode_utf8_lossy(text, [&](std::string_view run) {
        for (char c : run) safe += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    });
    return safe;
}

Finding group_is_there(std::string_view name) {
    if (!group_named(name)) return fail("no such group");
    return ok();
}

Finding account_is_there(std::string_view name) {
    if (!account_named(name)) return fail("no such account");
    return ok();
}

// An owner NAME:NAME needs the group as well as the account.
Finding account_with_own_group(std::string_view name) {
    Finding account = account_is_there(name);
    if (account.status != Status::ok) return account;
    // The account exists here, so the item's useradd advice would not help: this finding brings
    // its own.
    if (!group_named(name)) return fail("no group " + std::string(name), "groupadd --system " + std::string(name));
    return ok();
}

Finding skeleton_holds_ht(std::string_view path) {
    Finding skeleton = is_there_as(std::string(path), S_IFDIR);
    if (skeleton.status != Status::ok) return skeleton;
    std::string ht = std::string(path) + "/ht";
    struct stat st;
    // lstat, not stat: a link named ht fails as not a directory, even if it leads to one.
    if (lstat(ht.c_str(), &st) < 0) return fail("holds no ht/ (" + ht + ": " + absence(errno) + ")");
    if (!S_ISDIR(st.st_mode)) return fail(ht + " is not a directory");
    return ok();
}

void require(std::initializer_list<const Need*> items, std::source_location where) {
    for (const Need* need : items) {
        Finding finding = need->probe(need->subject);
        if (finding.status == Status::fail)
            fatal_stop(line_text(need->kind, need->subject, finding, need->fix, need->prepare_host_fixes), where);
    }
}
