// SPDX-License-Identifier: MIT
// A test fixture: the library's listener on a free port, its handlers recording into Recorder.
// After the test the listener is off and the handlers are cleared, so the next test starts
// from nothing.
#ifndef TESTS_SUPPORT_RECORDING_LISTENER_H
#define TESTS_SUPPORT_RECORDING_LISTENER_H

#include "handler_recorder.h"
#include "ports.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vaduv::test {

class RecordingListener : public ::testing::Test {
protected:
    void SetUp() override
    {
        Recorder::instance().clear();
        vaduv_SetCallback(&Recorder::onCommand, &Recorder::onStatus);
        port = enableOnFreePort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        vaduv_Disable();
        vaduv_SetCallback(nullptr, nullptr);
    }

    std::uint16_t port = 0;
};

} // namespace vaduv::test

#endif
