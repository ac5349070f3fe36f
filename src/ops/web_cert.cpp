#include "host/guard.hpp"
#include "host/layout.hpp"
#include "ops/ops.hpp"
#include "rules.hpp"
#include "runner.hpp"

// certbot keeps the certificate in its own store; installing it is left to
// the server's own configuration. certbot gives up on a second run with
// "Another instance of Certbot is already running", so ours wait for each
// other instead, for longer than other requests. Its nginx plugin starts nginx
// when it finds it stopped: that daemon inherits no lock, as no tool does.
void le_install(CommandLine& command) {
    std::string domain = take_argument(command, 2);
    if (auto refusal = web_domain_refusal(domain)) refuse(*refusal);
    Fd lock = lock_area("certbot", certbot_lock_wait_seconds);
    run_step(layout::certbot,
             {"certonly", "--nginx", "--key-type", "rsa", "--rsa-key-size", "3072", "-d", domain},
             "failed to execute process");
}
