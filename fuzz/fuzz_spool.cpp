// Fuzz entry point: any bytes as a file of the collector's spool, read back as a restart would.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz.h"
#include "store/spool.h"

namespace {

char spool_path[32];  // a plain array: the clean-up at exit runs after static strings are gone

void clear_dir(const char *dir)
{
    char path[96];
    for (const char *name : {"0000000000000001.spool", "0000000000000002.spool", "ack", "ack.new", "lock"}) {
        std::snprintf(path, sizeof path, "%s/%s", dir, name);
        unlink(path);
    }
}

const char *spool_dir()
{
    if (spool_path[0] == '\0') {
        std::snprintf(spool_path, sizeof spool_path, "/tmp/fuzz-spool-XXXXXX");
        if (mkdtemp(spool_path) == nullptr)
            std::abort();
        std::atexit([] {
            clear_dir(spool_path);
            rmdir(spool_path);
        });
    }
    return spool_path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string dir = spool_dir();
    clear_dir(dir.c_str());
    if (FILE *f = std::fopen((dir + "/0000000000000001.spool").c_str(), "wb")) {
        if (size > 0 && std::fwrite(data, 1, size, f) != size)
            std::abort();
        std::fclose(f);
    }
    {
        pc_spool s(dir, 1ull << 30);
        std::uint64_t damaged = 0;
        s.on_corrupt([&damaged](const std::string &) { damaged++; });
        std::string err;
        if (!s.open(&err))
            std::abort();
        const std::uint64_t announced = s.stats().rows;
        std::uint64_t rows = 0;
        for (;;) {
            std::vector<pc_spooled> got;
            if (!s.take(got, 100000))
                break;
            std::vector<std::uint64_t> t;
            for (const pc_spooled &b : got) {
                std::size_t sum = 0;
                for (const auto &[k, p] : b.batch.parts)
                    sum += p.rows;
                // What a block hands out adds up, however the file was made.
                if (sum != b.batch.rows || b.batch.rows == 0)
                    __builtin_trap();
                rows += b.batch.rows;
                t.push_back(b.ticket);
            }
            s.done(t);
        }
        if (rows > announced || s.stats().rows != 0 || damaged != s.stats().corrupt)
            __builtin_trap();
    }
    clear_dir(dir.c_str());
    return 0;
}
