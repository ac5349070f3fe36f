#include "ops/ops.hpp"
#include "runner.hpp"

namespace {

void reload(const char* unit, const char* launch_failure_message) {
    run_step("/usr/bin/systemctl", {"reload", unit}, launch_failure_message);
}

}  // namespace

void reload_nginx(CommandLine&) { reload("nginx", "Error while reloading Nginx config"); }
void reload_tor(CommandLine&) { reload("tor@valto", "Error while reloading Tor config"); }
void reload_twins(CommandLine&) { reload("twins", "Error while reloading Twins"); }
