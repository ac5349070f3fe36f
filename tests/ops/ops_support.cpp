/*
 * Builds bash fragments that suites splice into a request's scripts, and judges the Outcome of a
 * finished run. The builders return text that takes effect when bash runs it; names and paths are
 * pasted in unescaped, so they must hold no quote characters. The fatal checks share one matcher
 * that tests exit status, then the report's shape, then its message, so a failure names the first
 * mismatch.
 */
#include "ops_support.hpp"

#include <functional>
#include <regex>

namespace ops_test {

std::vector<std::string> without(std::vector<std::string> tools, const std::string& path) {
    // Drops every equal entry from the by-value copy, so the shared tool lists stay intact; an
    // absent path changes nothing.
    std::erase(tools, path);
    return tools;
}

std::string not_executable_script(const std::string& path) {
    return "install -m 644 /dev/null /run/not-executable && mount --bind /run/not-executable '" + path + "'\n";
}

std::vector<Argv> argvs(const harness::Outcome& run) {
    std::vector<Argv> all;
    for (const auto& call : run.calls) all.push_back(call.argv());
    return all;
}

namespace {

::testing::AssertionResult fatal_matching(const harness::Outcome& run, const std::string& wanted,
                                          const std::function<bool(const std::string&)>& matches) {
    if (run.exit_status != 101)
        return ::testing::AssertionFailure()
               << "exit status " << run.exit_status << " (signal " << run.signal << "), not 101; stderr: "
               << ::testing::PrintToString(run.err);
    std::optional<std::string> message = harness::fatal_message(run.err);
    if (!message)
        return ::testing::AssertionFailure()
               << "stderr is not one fatal-stop report: " << ::testing::PrintToString(run.err);
    if (!matches(*message))
        return ::testing::AssertionFailure() << "fatal stop " << ::testing::PrintToString(*message)
                                             << ", wanted " << wanted;
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult is_fatal(const harness::Outcome& run, const std::string& message) {
    return fatal_matching(run, ::testing::PrintToString(message),
                          [&](const std::string& got) { return got == message; });
}

::testing::AssertionResult is_fatal_os_error(const harness::Outcome& run, const std::string& prefix) {
    // Matches whole text such as "No space left on device (os error 28)"; zero, a leading zero or
    // a trailing newline fails.
    static const std::regex os_error("[A-Za-z][^()\n]* \\(os error [1-9][0-9]*\\)");
    return fatal_matching(run, ::testing::PrintToString(prefix) + " and an OS error", [&](const std::string& got) {
        // The prefix test must come first: it fails for a message shorter than the prefix, where
        // substr would throw.
        return got.compare(0, prefix.size(), prefix) == 0 && std::regex_match(got.substr(prefix.size()), os_error);
    });
}

::testing::AssertionResult is_fatal_like(const harness::Outcome& run, const std::string& pattern) {
    return fatal_matching(run, "one like " + ::testing::PrintToString(pattern),
                          [&](const std::string& got) { return std::regex_match(got, std::regex(pattern)); });
}

::testing::AssertionResult is_refusal(const harness::Outcome& run, const std::string& message) {
    if (run.exit_status != 0 || run.err != harness::refusal(message) || !run.out.empty())
        return ::testing::AssertionFailure()
               << "exit status " << run.exit_status << ", stdout " << ::testing::PrintToString(run.out)
               << ", stderr " << ::testing::PrintToString(run.err) << "; wanted exit 0 and the refusal "
               << ::testing::PrintToString(message);
    return ::testing::AssertionSuccess();
}

std::string account(const std::string& name, int uid, const std::string& group, const std::string& home) {
    // The group number is looked up when the script runs, so the group must exist by then.
    return "echo \"" + name + ":x:" + std::to_string(uid) + ":$(getent group " + group + " | cut -d: -f3)::" +
           (home.empty() ? "/srv/ht/" + name : home) + ":/usr/sbin/nologin\" >> /etc/passwd\n";
}

std::string left_running(const std::string& name) {
    // Fifty rounds 0.02 seconds apart make the second. The pattern reads "PID (NAME) STATE"; a
    // process that exits before its stat is read is skipped. The kernel cuts that name to 15
    // bytes, so a longer one would never match.
    return "for i in $(seq 50); do alive=\n"
           "  for s in /proc/[0-9]*/stat; do\n"
           "    line=$(cat \"$s\" 2>/dev/null) || continue\n"
           "    case $line in *'(" + name + ") '[!Z]*) alive=1 ;; esac\n"
           "  done\n"
           "  [ -z \"$alive\" ] && break; sleep 0.02\n"
           "done\n"
           "echo ${alive:+" + name + " left running}\n";
}

std::string describe_script(const std::vector<std::string>& paths) {
    std::string s;
    for (const auto& p : paths) {
        s += "p='" + p + "'\n";
        // Links are tested first because -e and -f follow them: a dangling link would otherwise
        // print as missing.
        s += R"sh(if [ -L "$p" ]; then printf '%s: link to %s\n' "$p" "$(readlink "$p")"
elif [ -e "$p" ]; then stat -c '%n: %F %U:%G %a %h' "$p"; if [ -f "$p" ]; then printf '<'; cat "$p"; printf '>\n'; fi
else printf '%s: missing\n' "$p"; fi
)sh";
    }
    return s;
}

}  // namespace ops_test
