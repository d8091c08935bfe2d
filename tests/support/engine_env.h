// One real engine for all the tests of a program: started before the first test, stopped after the last.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine.h"

struct engine_ports {
    std::uint16_t http;
    std::uint16_t tcp;
    std::uint16_t interserver;
    const char *timezone;  // the server's own zone; one far from UTC shows a time read in it
    const char *user = nullptr;      // a user besides default, with a password
    const char *password = nullptr;
};

// Registers the engine with the test framework; call once, at namespace scope.
::testing::Environment *add_program_engine(const engine_ports &p);
// The engine, or nullptr when it is not installed or did not start.
ch_server *program_engine();
const std::string &program_engine_failure();

#define REQUIRE_PROGRAM_ENGINE()                                            \
    do {                                                                    \
        REQUIRE_CLICKHOUSE();                                               \
        ASSERT_NE(program_engine(), nullptr) << program_engine_failure();   \
    } while (0)
