#include "ops/ops.hpp"
#include "rules.hpp"
#include "runner.hpp"

void gemini_new_certificate(CommandLine& command) {
    std::string domain = take_argument(command, 2);
    if (auto refusal = gemini_domain_refusal(domain)) refuse(*refusal);

    const std::string directory = "/var/local/twins/tls/";
    std::string key = directory + domain + ".key";
    std::string certificate = directory + domain + ".crt";
    run_step("/usr/bin/openssl",
             {"req", "-subj", "/CN=" + domain, "-new", "-newkey", "ED25519", "-days", "3650",
              "-nodes", "-x509", "-keyout", key, "-out", certificate},
             "failed to execute process");
    for (const std::string& file : {key, certificate}) {
        run_step("/usr/bin/chmod", {"400", file}, "Failed to change key file mode to 400");
        run_step("/usr/bin/chown", {"twins:twins", file}, "Failed to chown key file to twins:twins");
    }
}
