#include "guard.hpp"
#include "layout.hpp"
#include "ops/ops.hpp"
#include "rules.hpp"
#include "runner.hpp"

namespace {

// certbot gives up on a second run with "Another instance of Certbot is
// already running", so ours wait for each other instead. A run can take
// minutes: every request to the ACME server may take 45 seconds, and the
// validation and the issuance are each polled for up to a minute and a half.
constexpr int certbot_wait_seconds = 600;

}  // namespace

// certbot keeps the certificate in its own store; installing it is left to
// the server's own configuration. Its nginx plugin starts nginx when it finds
// it stopped, and a lock that certbot inherited could reach that daemon and
// be held for as long as it runs: the lock stays with this process. A certbot left running by a killed
// request still keeps a second one out, through certbot's own lock.
void le_install(CommandLine& command) {
    std::string domain = take_argument(command, 2);
    if (auto refusal = web_domain_refusal(domain)) refuse(*refusal);
    Fd lock = lock_area("certbot", certbot_wait_seconds, LockHolders::request_alone);
    run_step(layout::certbot,
             {"certonly", "--nginx", "--key-type", "rsa", "--rsa-key-size", "3072", "-d", domain},
             "failed to execute process");
}
