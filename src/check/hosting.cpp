// The surveys of check: what requests made, or began to make and left.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "check/parsers.hpp"
#include "formats.hpp"
#include "host/guard.hpp"
#include "host/layout.hpp"
#include "output.hpp"
#include "check/check.hpp"
#include "host/hosting.hpp"
#include "rules.hpp"
#include "system.hpp"

void Faults::add(std::string problem, std::string fix) {
    problems.push_back(std::move(problem));
    fixes.push_back(std::move(fix));
}

Finding Faults::finding() const {
    if (problems.empty()) return ok();
    std::string problem, fix;
    for (const std::string& p : problems) problem += (problem.empty() ? "" : ", ") + p;
    std::vector<std::string> once;
    for (const std::string& f : fixes)
        if (std::find(once.begin(), once.end(), f) == once.end()) once.push_back(f);
    for (const std::string& f : once) fix += (fix.empty() ? "" : ", then ") + f;
    return fail(problem, fix);
}

namespace {

// One pass over the passwd database, so that a host with many accounts costs
// time in proportion, and once a run for the surveys that go over them.
const std::vector<HostingAccount>& find_hosting_accounts() {
    static std::vector<HostingAccount> found;
    static bool looked = false;
    if (looked) return found;
    looked = true;
    std::optional<Group> ht = group_named(layout::hosting_group);
    if (!ht) return found;
    each_account([&](const Account& account) {
        if (is_hosting_account(account, ht->gid)) found.push_back({account.name, account.uid, account.gid});
        return true;
    });
    return found;
}

// The mode that useradd gives each new ht/, from the skeleton's; nullopt
// without one, which the skeleton's row reports.
std::optional<mode_t> skeleton_ht_mode() {
    struct stat st;
    std::string ht = std::string(layout::skeleton) + "/ht";
    if (lstat(ht.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return st.st_mode & 07777;
}

// The three marks of a suspension, as suspend-user leaves them: the
// password locked (a "!" before a real hash: useradd's "!" alone is no
// password yet), the account expired, the home closed to every other account.
struct Marks {
    bool locked = false, expired = false, closed = false;
    int count() const { return locked + expired + closed; }
};

// A password field that holds no password: useradd's "!" until chpasswd
// has run, or one emptied.
bool no_password(std::string_view field) {
    while (field.starts_with('!')) field.remove_prefix(1);
    return field.empty() || field.starts_with('*');
}

long today() { return static_cast<long>(std::time(nullptr) / 86400); }

// twins and nginx read the site through ht/, so it keeps the skeleton's mode.
void check_home(const HostingAccount& account, std::optional<mode_t> ht_mode, Marks* marks, Faults* faults) {
    std::string home = home_path(account.name);
    struct stat st;
    if (lstat(home.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) {
        faults->add("no home directory " + home,
                    "valtoadm remove-user " + account.name + ", then setup-user " + account.name + " again");
        return;
    }
    marks->closed = st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == layout::closed_home_mode;
    if (!marks->closed && (st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 07777) != layout::home_mode))
        faults->add("home " + home + " is " + account_name_or_id(st.st_uid) + ":" + group_name_or_id(st.st_gid) + " " +
                        mode_text(st.st_mode) + ", not root:root 0755",
                    "chown root:root " + home + " && chmod 755 " + home);
    std::string ht = home + "/ht";
    if (lstat(ht.c_str(), &st) < 0 || !S_ISDIR(st.st_mode))
        faults->add("no directory " + ht, "install -d -o " + account.name + " -g ht -m 755 " + ht);
    else {
        if (st.st_uid != account.uid)
            faults->add(ht + " belongs to " + account_name_or_id(st.st_uid), "chown -h " + account.name + ":ht " + ht);
        if (ht_mode && (st.st_mode & 07777) != *ht_mode)
            faults->add(ht + " is mode " + mode_text(st.st_mode) + ", not the skeleton's " + mode_text(*ht_mode),
                        "chmod " + mode_text(*ht_mode, 3) + " " + ht);
    }
}

void check_password(const HostingAccount& account, const Shadow* shadow, Marks* marks, Faults* faults) {
    std::string_view field = shadow ? std::string_view(shadow->password) : "";
    marks->expired = shadow && shadow->expires >= 0 && shadow->expires <= today();
    if (no_password(field))
        faults->add("password locked or empty",
                    "valtoadm set-password " + account.name + " (the password on standard input)");
    else
        marks->locked = field.starts_with('!');
}

// One or two marks: a suspend-user or resume-user that was stopped, or one
// made by hand. Which way to finish is the administrator's to say.
void check_marks(const HostingAccount& account, const Marks& marks, Faults* faults) {
    if (marks.count() == 0 || marks.count() == 3) return;
    std::string have, lack;
    for (auto [mark, word] : {std::pair{marks.locked, "password locked"}, std::pair{marks.expired, "account expired"},
                              std::pair{marks.closed, "home closed"}})
        (mark ? have : lack) += (((mark ? have : lack).empty()) ? "" : ", ") + std::string(word);
    faults->add("half suspended (" + have + "; not: " + lack + ")",
                "valtoadm suspend-user " + account.name + ", or valtoadm resume-user " + account.name);
}

}  // namespace

std::vector<AccountJudgement> judge_hosting_accounts() {
    const QuotaReport& report = quota_report_of_srv_ht();
    std::unordered_map<uid_t, QuotaLine> quotas;
    if (report.made)
        for (const QuotaLine& line : quota_lines(report.result.out.view())) quotas.emplace(line.uid, line);
    std::unordered_map<std::string, Shadow> shadows;
    for (Shadow& entry : shadow_entries()) shadows.emplace(entry.name, std::move(entry));
    std::optional<mode_t> ht_mode = skeleton_ht_mode();
    std::vector<AccountJudgement> judged;
    for (const HostingAccount& account : find_hosting_accounts()) {
        AccountJudgement j{account.name, account.uid, AccountState::active, {}, std::nullopt};
        Marks marks;
        auto shadow = shadows.find(account.name);
        check_home(account, ht_mode, &marks, &j.faults);
        check_password(account, shadow == shadows.end() ? nullptr : &shadow->second, &marks, &j.faults);
        check_marks(account, marks, &j.faults);
        if (auto line = quotas.find(account.uid); line != quotas.end()) j.quota = line->second;
        bool limited = j.quota && j.quota->limited();
        // Without quotas on /srv/ht there is no report, and the quota row
        // already says so. remove-user clears the limits right before the
        // account goes: the prototype's would bring it back half-removed.
        if (report.made && !limited)
            j.faults.add("no quota limits", "edquota -p valto-quota " + account.name + ", unless a remove-user " +
                                                account.name + " was stopped: then valtoadm remove-user " +
                                                account.name + " finishes it");
        j.state = !j.faults.problems.empty() ? AccountState::incomplete
                  : marks.count() == 3       ? AccountState::suspended
                                             : AccountState::active;
        judged.push_back(std::move(j));
    }
    return judged;
}

// remove-user begins as a suspension: a suspended account may be one whose
// removal was stopped.
std::vector<Line> hosting_accounts(const Row&) {
    std::vector<Line> lines;
    for (const AccountJudgement& j : judge_hosting_accounts()) {
        Finding finding = j.faults.finding();
        if (j.state == AccountState::suspended)
            finding = ok("suspended; if it was being removed: valtoadm remove-user " + j.name);
        lines.push_back({j.name, std::move(finding)});
    }
    return lines;
}

// setup-user stops on an entry of /srv/ht that has the name it would make
// but no account.
std::vector<Line> leftover_homes(const Row&) {
    std::vector<Line> lines;
    DIR* dir = opendir(std::string(layout::homes).c_str());
    if (!dir) return lines;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (is_string_lowercase(entry->d_name)) names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    std::unordered_set<std::string> accounts;
    each_account([&](const Account& account) {
        accounts.insert(account.name);
        return true;
    });
    for (const std::string& name : names) {
        if (accounts.contains(name)) continue;
        std::string path = home_path(name);
        lines.push_back({path, warn("there is no account " + name + ", so setup-user " + name + " stops on it",
                                    "move it out of /srv/ht, or remove it: rm -r --one-file-system " + path)});
    }
    return lines;
}

// remove-user renames a home into a tree of its own there before its account
// goes, and empties it after; one that stays was stopped or killed then, and
// its files still count against a user id that a new account may hold.
std::vector<Line> unfinished_removals(const Row&) {
    const std::string path(layout::removals);
    struct stat st;
    if (lstat(path.c_str(), &st) < 0) {
        if (errno == ENOENT) return {};
        return {{path, fail(os_error(errno))}};
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077))
        return {{path, fail(std::string(S_ISDIR(st.st_mode) ? "" : "not a directory, ") + account_name_or_id(st.st_uid) +
                                " " + mode_text(st.st_mode) + ", not root's alone, so every remove-user stops on it",
                            "chown root:root " + path + " && chmod 700 " + path)}};
    std::vector<Line> lines;
    DIR* dir = opendir(path.c_str());
    if (!dir) return {{path, fail(os_error(errno))}};
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
            names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string tree = path + "/" + name, owner;
        if (lstat((tree + "/home").c_str(), &st) == 0) owner = ", owned by user id " + std::to_string(st.st_uid);
        lines.push_back({tree, warn("the rest of a removed home" + owner +
                                        ", which the next remove-user of any account finishes; until then it counts "
                                        "against that user id's quota",
                                    "valtoadm remove-user of any account, or rm -r --one-file-system " + tree)});
    }
    return lines;
}

namespace {

// The names of a directory that could be a user's or an onion service's, sorted.
std::vector<std::string> lowercase_names(int directory) {
    std::vector<std::string> names;
    int fd = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        if (fd >= 0) close(fd);
        return names;
    }
    while (dirent* entry = readdir(dir))
        if (is_string_lowercase(entry->d_name)) names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// A directory below one already open, never through a link: the user owns
// everything below ht/.
Fd open_below(int directory, const std::string& name) {
    return Fd(open_at(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK));
}

}  // namespace

// export-tor makes its copy as ht/DIR/.hostname.new and renames it over
// hostname once it is whole; one that was killed in between leaves it.
// Running it again replaces it; the user, whose directory it is, can
// remove it, where root would act by name in a directory that the user
// may change under it.
std::vector<Line> unfinished_copies(const Row&) {
    std::vector<Line> lines;
    Fd homes(open_at(AT_FDCWD, std::string(layout::homes).c_str(), O_RDONLY | O_DIRECTORY));
    if (homes.fd < 0) return lines;
    for (const HostingAccount& account : find_hosting_accounts()) {
        Fd home = open_below(homes.fd, account.name);
        Fd ht = home.fd < 0 ? Fd() : open_below(home.fd, "ht");
        if (ht.fd < 0) continue;
        for (const std::string& service : lowercase_names(ht.fd)) {
            Fd directory = open_below(ht.fd, service);
            struct stat st;
            if (directory.fd < 0 || fstatat(directory.fd, ".hostname.new", &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
            std::string path = home_path(account.name) + "/ht/" + service + "/.hostname.new";
            lines.push_back({path, warn("a copy of an onion service's host name that export-tor did not finish",
                                        "valtoadm export-tor " + account.name + " " + service +
                                            ", which replaces it, or as the user: runuser -u " + account.name +
                                            " -- rm " + path)});
        }
    }
    return lines;
}

namespace {

// twins owns the files and may rewrite or grow them at any moment: a key or
// certificate is a few kilobytes, and a larger one (a sparse file of any
// size, say) is never read.
constexpr off_t pair_file_limit = 64 * 1024;

// Adds the fault of a file that is not read.
std::nullopt_t unread(Faults* faults, std::string problem, const std::string& fix) {
    faults->add(std::move(problem), fix);
    return std::nullopt;
}

// Up to `limit` + 1 bytes, so that a file that grew past the limit shows it.
std::optional<std::string> read_at_most(int fd, std::size_t limit) {
    std::string bytes(limit + 1, '\0');
    std::size_t size = 0;
    while (size < bytes.size()) {
        ssize_t n = retry([&] { return read(fd, bytes.data() + size, bytes.size() - size); });
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    bytes.resize(size);
    return bytes;
}

// Either file, read once through one descriptor, so that what is judged,
// and what openssl is given, is what was read. twins reads both files;
// nobody else may.
std::optional<std::string> read_pair_file(const std::string& path, Faults* faults, const std::string& fix) {
    Fd file(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (file.fd < 0 && errno == ELOOP) return unread(faults, path + " is not a regular file", fix);
    if (file.fd < 0 || fstat(file.fd, &st) < 0) return unread(faults, path + ": " + absence(errno), fix);
    if (!S_ISREG(st.st_mode)) return unread(faults, path + " is not a regular file", fix);
    std::string owner = account_name_or_id(st.st_uid) + ":" + group_name_or_id(st.st_gid);
    if (owner != "twins:twins" || (st.st_mode & 07777) != layout::key_mode)
        faults->add(path + " is " + owner + " " + mode_text(st.st_mode) + ", not twins:twins 0400", fix);
    std::string too_large = ", more than the " + std::to_string(pair_file_limit) + " that a key or certificate may be";
    if (st.st_size > pair_file_limit)
        return unread(faults, path + " is " + std::to_string(st.st_size) + " bytes" + too_large, fix);
    std::optional<std::string> bytes = read_at_most(file.fd, static_cast<std::size_t>(pair_file_limit));
    if (!bytes) return unread(faults, path + ": " + os_error(errno), fix);
    if (bytes->size() > static_cast<std::size_t>(pair_file_limit))
        return unread(faults, path + " grew as it was read" + too_large, fix);
    return bytes;
}

// The public key in PEM, as openssl prints it from the bytes read, given on
// its standard input: never the path, which twins may have rewritten since.
std::optional<std::string> public_key(const std::vector<std::string>& arguments, const std::string& bytes,
                                      Faults* faults, const std::string& fix) {
    const char* openssl = layout::openssl;
    Fd input(memfd_create("valtoadm-check", MFD_CLOEXEC));
    if (input.fd < 0) return unread(faults, "cannot hand the file to openssl: " + os_error(errno), fix);
    if (int e = write_all(input.fd, bytes)) return unread(faults, "cannot hand the file to openssl: " + os_error(e), fix);
    if (lseek(input.fd, 0, SEEK_SET) < 0)
        return unread(faults, "cannot hand the file to openssl: " + os_error(errno), fix);
    StepResult result;
    int error = capture_tool(openssl, arguments, &result, input.fd);
    if (!error && result.status.success()) return std::string(result.out.view());
    faults->add(query_failure(openssl, error, result), fix);
    return std::nullopt;
}

// twins may make its key an encrypted one, which it cannot load itself, and
// whose pass phrase openssl would derive at any cost twins chose (a count of
// PBKDF2 iterations that takes hours), so it is never tried; and twins
// loads PEM alone.
void check_key_form(const std::string& path, const std::string& bytes, Faults* faults, const std::string& fix) {
    switch (key_form(bytes)) {
        case KeyForm::pem: return;
        case KeyForm::encrypted:
            return faults->add(path + " is an encrypted key, which twins cannot load (check does not try to "
                                      "decrypt it)",
                               fix);
        case KeyForm::not_pem: return faults->add(path + " is not a key in PEM, the one form twins loads", fix);
    }
}

}  // namespace

// A request killed between openssl's two writes leaves a new key beside the
// old certificate, and twins then serves neither.
std::vector<Line> gemini_pairs(const Row&) {
    std::vector<std::string> domains;
    DIR* dir = opendir(std::string(layout::twins_tls).c_str());
    if (!dir) return {};
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        for (std::string_view suffix : {".key", ".crt"})
            if (name.size() > suffix.size() && name.ends_with(suffix))
                domains.push_back(name.substr(0, name.size() - suffix.size()));
    }
    closedir(dir);
    std::sort(domains.begin(), domains.end());
    domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
    std::vector<Line> lines;
    for (const std::string& domain : domains) {
        std::string stem = std::string(layout::twins_tls) + domain, fix = "valtoadm gemini-new-certificate " + domain;
        Faults faults;
        std::optional<std::string> key = read_pair_file(stem + ".key", &faults, fix);
        std::optional<std::string> certificate = read_pair_file(stem + ".crt", &faults, fix);
        if (key && faults.problems.empty()) check_key_form(stem + ".key", *key, &faults, fix);
        if (faults.problems.empty()) {
            // PEM alone, and an empty pass phrase should a key still be
            // encrypted: openssl would otherwise ask for one on the terminal
            // of whoever runs check, and wait.
            auto of_key = public_key({"pkey", "-inform", "PEM", "-passin", "pass:", "-pubout"}, *key, &faults, fix);
            auto of_certificate = public_key({"x509", "-inform", "PEM", "-noout", "-pubkey"}, *certificate, &faults, fix);
            if (of_key && of_certificate && *of_key != *of_certificate)
                faults.add("the certificate is not for this key", fix);
        }
        lines.push_back({stem + ".{key,crt}", faults.finding()});
    }
    return lines;
}
