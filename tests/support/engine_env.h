// One real engine for all the tests of a program: started before the first test, stopped after the last.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine.h"

// Registers the engine with the test framework; call once, at namespace
// scope. zone is the server's own zone: one far from UTC shows a time
// read in it. Its ports are the kernel's, known once it has started.
// user and password: a user besides default, with a password.
::testing::Environment *add_program_engine(const char *zone, const char *user = nullptr,
                                           const char *password = nullptr);
// The engine, or nullptr when it is not installed or did not start.
ch_server *program_engine();
// Its HTTP port once it has started (0 before, or without it); a reference,
// so that one taken at namespace scope reads the port the engine got.
const std::uint16_t &program_engine_http();
const std::string &program_engine_failure();

#define REQUIRE_PROGRAM_ENGINE()                                            \
    do {                                                                    \
        REQUIRE_CLICKHOUSE();                                               \
        ASSERT_NE(program_engine(), nullptr) << program_engine_failure();   \
    } while (0)
