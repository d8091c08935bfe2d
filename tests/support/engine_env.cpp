// One real engine for all the tests of a program: started before the first test, stopped after the last.
#include "engine_env.h"

#include "pcapwrite.h"

namespace {

// Null unless the engine is running, which is what REQUIRE_PROGRAM_ENGINE tests.
ch_server *server;
std::string failure;
std::uint16_t http_port;

class engine_env : public ::testing::Environment {
public:
    engine_env(const char *zone, const char *user, const char *password)
        : timezone_(zone), user_(user), password_(password)
    {
    }
    void SetUp() override
    {
        // No failure text is needed: REQUIRE_CLICKHOUSE already skips or fails each test that asks
        // for the engine.
        if (!have_clickhouse())
            return;
        server = new ch_server;
        ch_config c;
        c.dir = temp_file("ch");
        c.timezone = timezone_;
        // A user needs a password that is not null, since it is copied into a string.
        if (user_ != nullptr) {
            c.user = user_;
            c.password = password_;
        }
        // Nothing is reported here, so tests that do not need the engine still run.
        if (!ch_start(*server, c, &failure)) {
            delete server;
            server = nullptr;
            return;
        }
        http_port = server->cfg.http_port;
    }
    void TearDown() override
    {
        // The destructor stops the server.
        delete server;
        server = nullptr;
        http_port = 0;
    }

private:
    // Only the pointers are kept, so the strings must last until SetUp.
    const char *timezone_;
    const char *user_;     // a user besides default, with a password
    const char *password_;
};

} // namespace

::testing::Environment *add_program_engine(const char *zone, const char *user, const char *password)
{
    // The framework owns the environment and deletes it.
    return ::testing::AddGlobalTestEnvironment(new engine_env(zone, user, password));
}

const std::uint16_t &program_engine_http()
{
    return http_port;
}

ch_server *program_engine()
{
    return server;
}

const std::string &program_engine_failure()
{
    return failure;
}
