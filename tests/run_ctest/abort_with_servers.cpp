// A test process that aborts while fixture servers of its own run: a PulseAudio daemon with a
// recorder, and an HTTP server. It prints its private home (the mark its children carry) and the
// servers' process ids first, for the verdict test to check that none is left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/fixtures/audio/pulse_harness.h"
#include "tests/fixtures/http/http_fixture.h"

namespace {

TEST(AbortWithServers, AbortsWhileItsServersRun) {
    auto pulse = vl::fixture::PulseServer::start();
    ASSERT_TRUE(pulse) << pulse.error();
    ASSERT_TRUE((*pulse)->add_null_sink({.name = "out"}));
    auto recording = (*pulse)->start_recording("out.monitor", 16000, 1);
    ASSERT_TRUE(recording) << recording.error();
    vl::testing::HttpFixture http;
    std::printf("home: %s\n", std::getenv("VELLORAN_PRIVATE_HOME"));
    std::printf("pulseaudio: %d\n", int((*pulse)->daemon_pid()));
    std::fflush(stdout);
    std::abort();
}

}  // namespace
