// Runs a fuzz entry point over every file of the given folders, without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz.h"

// Replays stored inputs: walks each directory argument recursively and passes every regular file,
// read whole, to the linked fuzz entry point. All run in one process, so static state there
// carries over between files.
int main(int argc, char **argv)
{
    int files = 0;
    for (int i = 1; i < argc; i++) {
        std::error_code ec;
        if (!std::filesystem::is_directory(argv[i], ec))
            continue;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(argv[i])) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
            files++;
        }
    }
    std::printf("%d inputs ran\n", files);
    // Arguments that are not directories are skipped silently, so a mistyped path shows up here as
    // a failure.
    if (files == 0) {
        std::fprintf(stderr, "no corpus files found\n");
        return 1;
    }
    return 0;
}
