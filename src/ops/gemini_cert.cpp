#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "formats.hpp"
#include "host/guard.hpp"
#include "host/layout.hpp"
#include "host/needs.hpp"
#include "check/check.hpp"
#include "ops/ops.hpp"
#include "rules.hpp"
#include "runner.hpp"

namespace {

// openssl exits 0 on a full file system with both files empty: a step
// that reported success must not give twins an empty key to serve. Opened
// without following a link, and without waiting on a FIFO.
void require_written(const std::string& path) {
    Fd file(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (file.fd < 0) fatal_errno("openssl did not make " + path + ": ", errno);
    struct stat st;
    if (fstat(file.fd, &st) < 0) fatal_errno("couldn't check " + path + ": ", errno);
    if (!S_ISREG(st.st_mode)) fatal_stop("openssl did not make " + path + ": not a regular file");
    if (st.st_size == 0) fatal_stop("openssl did not make " + path + ": it is empty");
}

}  // namespace

// openssl, chmod and chown all act on names in the directory. Should any
// account but root be able to change what a name there stands for (twins is
// a network daemon), it could have root write, chmod and chown through a
// link of its choosing; so the whole chain is checked before the first step.
void gemini_new_certificate(CommandLine& command) {
    std::string domain = take_argument(command, 2);
    if (auto refusal = gemini_domain_refusal(domain)) refuse(*refusal);

    const std::string directory(layout::twins_tls);
    if (auto unsafe = unsafe_directory_chain(directory)) fatal_stop(unsafe->message);
    // openssl writes into an existing key file and keeps its owner; chown
    // then fails for a removed account, and the new key stays readable by
    // the old account's uid, which the next account made may get.
    require({&needs::twins});
    // A key and a certificate from two runs would not make a pair.
    Fd lock = lock_area("twins-tls");
    std::string key = directory + domain + ".key";
    std::string certificate = directory + domain + ".crt";
    run_step(layout::openssl,
             {"req", "-subj", "/CN=" + domain, "-new", "-newkey", "ED25519", "-days", "3650",
              "-nodes", "-x509", "-keyout", key, "-out", certificate},
             "failed to execute process");
    require_written(key);
    require_written(certificate);
    const std::string mode = mode_text(layout::key_mode, 3), owner = std::string(layout::twins) + ":" + std::string(layout::twins);
    run_step(layout::chmod, {mode, key}, "Failed to change key file mode to 400");
    run_step(layout::chown, {owner, key}, "Failed to chown key file to twins:twins");
    run_step(layout::chmod, {mode, certificate}, "Failed to change key file mode to 400");
    run_step(layout::chown, {owner, certificate}, "Failed to chown key file to twins:twins");
}
