// The collector's folders include only what lies below them, so that each job can be read on its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// What each part of the collector may include of the collector's own headers. "" is
// the small headers at its top (command line, names, counters, keys), which every
// folder may use and which themselves use no folder; main.cpp and the command line's
// source stand above everything.
const std::map<std::string, std::set<std::string>> MAY_INCLUDE = {
    {"", {""}},
    {"store", {"", "store"}},
    {"receive", {"", "store", "receive"}},
    {"alerts", {"", "store", "alerts"}},
    {"http", {"", "http"}},
    {"web", {"", "store", "alerts", "http", "web"}},
};
const std::set<std::string> ABOVE_ALL = {"main.cpp", "options.cpp"};

// The folder of a collector header named in an #include, "" for the top, or nothing
// for a header that is not the collector's (the shared library, the system's).
std::optional<std::string> part_of(const fs::path &root, const std::string &included)
{
    if (!fs::exists(root / included))
        return std::nullopt;
    const fs::path p(included);
    return p.has_parent_path() ? p.begin()->string() : std::string();
}

// The file of an #include "...", or "" for any other line.
std::string quoted_include(const std::string &line)
{
    const std::size_t hash = line.find_first_not_of(" \t");
    if (hash == std::string::npos || line.compare(hash, 8, "#include") != 0)
        return "";
    const std::size_t open = line.find('"', hash + 8);
    const std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    return close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

TEST(CollectorLayers, NoFolderIncludesOneAboveIt)
{
    const fs::path root = fs::path(PROBE_SOURCE_DIR) / "probecollect";
    int files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        const fs::path &f = entry.path();
        if (f.extension() != ".h" && f.extension() != ".cpp")
            continue;
        const fs::path rel = fs::relative(f, root);
        if (ABOVE_ALL.count(rel.string()) != 0)
            continue;
        const std::string part = rel.has_parent_path() ? rel.begin()->string() : std::string();
        const auto allowed = MAY_INCLUDE.find(part);
        ASSERT_NE(allowed, MAY_INCLUDE.end()) << rel << " is in a folder the layering does not know";
        files++;
        std::ifstream in(f);
        std::string line;
        int no = 0;
        while (std::getline(in, line)) {
            no++;
            const std::string included = quoted_include(line);
            if (included.empty())
                continue;
            const auto to = part_of(root, included);
            if (to) {
                EXPECT_EQ(allowed->second.count(*to), 1u)
                    << rel.string() << ":" << no << " includes " << included << ", above its own part";
            }
        }
    }
    EXPECT_GT(files, 20) << "the collector's sources were not found under " << root;
}

} // namespace
