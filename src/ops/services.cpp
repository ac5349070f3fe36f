#include "host/guard.hpp"
#include "host/layout.hpp"
#include "ops/ops.hpp"
#include "runner.hpp"

namespace {

// A panel's double submit must not send the second reload into the first:
// twins restarts on a reload, and a reload of a unit that is not running
// fails. Each service has a lock of its own, so a reload of nginx never waits
// for one of tor. A reload takes a second or so; a minute means the first one
// is stuck.
void reload(const char* unit, const char* area, const char* launch_failure_message) {
    Fd lock = lock_area(area);
    run_step(layout::systemctl, {"reload", unit}, launch_failure_message);
}

}  // namespace

void reload_nginx(CommandLine&) { reload("nginx", "nginx", "Error while reloading Nginx config"); }
void reload_tor(CommandLine&) { reload("tor@valto", "tor", "Error while reloading Tor config"); }
void reload_twins(CommandLine&) { reload("twins", "twins", "Error while reloading Twins"); }
