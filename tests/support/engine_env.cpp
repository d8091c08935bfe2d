// One real engine for all the tests of a program: started before the first test, stopped after the last.
#include "engine_env.h"

#include "pcapwrite.h"

namespace {

ch_server *server;
std::string failure;

class engine_env : public ::testing::Environment {
public:
    explicit engine_env(const engine_ports &p) : p_(p) {}
    void SetUp() override
    {
        if (!have_clickhouse())
            return;
        server = new ch_server;
        ch_config c;
        c.dir = temp_file("ch");
        c.http_port = p_.http;
        c.tcp_port = p_.tcp;
        c.interserver_port = p_.interserver;
        c.timezone = p_.timezone;
        if (p_.user != nullptr) {
            c.user = p_.user;
            c.password = p_.password;
        }
        if (!ch_start(*server, c, &failure)) {
            delete server;
            server = nullptr;
        }
    }
    void TearDown() override
    {
        delete server;
        server = nullptr;
    }

private:
    engine_ports p_;
};

} // namespace

::testing::Environment *add_program_engine(const engine_ports &p)
{
    return ::testing::AddGlobalTestEnvironment(new engine_env(p));
}

ch_server *program_engine()
{
    return server;
}

const std::string &program_engine_failure()
{
    return failure;
}
