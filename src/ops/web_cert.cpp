#include "ops/ops.hpp"
#include "runner.hpp"

// certbot keeps the certificate in its own store; installing it is left to
// the server's own configuration.
void le_install(CommandLine& command) {
    std::string domain = take_argument(command, 2);
    run_step("/usr/bin/certbot",
             {"certonly", "--nginx", "--key-type", "rsa", "--rsa-key-size", "3072", "-d", domain},
             "failed to execute process");
}
