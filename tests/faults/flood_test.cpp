// Nothing lost: a tool writes 1 GiB to each of its streams in irregular
// interleaved chunks with ill-formed UTF-8 sprinkled in. The report must be
// exactly the decoding that Python's own UTF-8 decoder gives for the same
// stream, built independently by flood_reference.py; the run must not
// deadlock; and valtoadm may hold no more than the captured bytes and a small
// constant. Both digests are taken from streams, never held whole.
//
// FLOOD_BYTES=N (per stream) and FLOOD_SEED=N in the environment change the
// stream.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.hpp"

namespace {

std::string from_environment(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

class Flood : public harness::SandboxTest {};

TEST_F(Flood, GibibytesOnBothStreamsArriveWhole) {
    const std::string bytes = from_environment("FLOOD_BYTES", "1073741824");
    const std::string seed = from_environment("FLOOD_SEED", "20261220");
    const std::string reference = std::string("/usr/bin/python3 ") + FLOOD_REFERENCE;
    harness::Request req;
    req.binary = "/bin/bash";
    req.argv0 = "bash";
    // The reference works alongside valtoadm; the pipeline digests what
    // valtoadm prints as it prints it.
    req.args = {"-c",
                "set -u; d=$STANDIN_DIR\n"
                "mount --bind " FLOOD_TOOL " /usr/bin/systemctl || exit 125\n" +
                    reference + " expect " + seed + " " + bytes + " >$d/expected &\n" +
                    "ref=$!\n"
                    PEAK_RUN " $d/status \"$1\" reload-nginx | " + reference + " digest >$d/got\n" +
                    "wait $ref\n",
                "flood", harness::valtoadm_binary()};
    req.env = {"FLOOD_BYTES=" + bytes, "FLOOD_SEED=" + seed};
    req.timeout_seconds = 300;
    harness::Outcome r = run(req);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    int exit_status = -1, signal = -1;
    long maxrss_kib = 0;
    long long ms = 0;
    std::string status = harness::read_file(dir() + "/status");
    ASSERT_EQ(std::sscanf(status.c_str(), "%d %d %ld %lld", &exit_status, &signal, &maxrss_kib, &ms), 4) << status;
    EXPECT_EQ(exit_status, 0);
    EXPECT_EQ(signal, 0);

    std::string expected = harness::read_file(dir() + "/expected"), got = harness::read_file(dir() + "/got");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(got, expected) << "digest and length of the report, then of its reference decoding";

    std::uint64_t captured = 2 * std::stoull(bytes);
    std::uint64_t peak = static_cast<std::uint64_t>(maxrss_kib) * 1024;
    std::printf("captured %llu bytes; valtoadm ran %lld ms with a peak resident size of %llu bytes (%+lld over)\n",
                static_cast<unsigned long long>(captured), ms, static_cast<unsigned long long>(peak),
                static_cast<long long>(peak) - static_cast<long long>(captured));
    EXPECT_LE(peak, captured + (16u << 20));
}

}  // namespace
