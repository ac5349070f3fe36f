#include "ops/ops.hpp"
#include "rules.hpp"
#include "runner.hpp"

// certbot keeps the certificate in its own store; installing it is left to
// the server's own configuration. certbot locks its own store, so two runs
// need no lock of ours.
void le_install(CommandLine& command) {
    std::string domain = take_argument(command, 2);
    if (auto refusal = web_domain_refusal(domain)) refuse(*refusal);
    run_step("/usr/bin/certbot",
             {"certonly", "--nginx", "--key-type", "rsa", "--rsa-key-size", "3072", "-d", domain},
             "failed to execute process");
}
