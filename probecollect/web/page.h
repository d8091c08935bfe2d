// The page's static files: built into the program, with the chart library read from the system's package.
#pragma once

#include <cstddef>
#include <string>

#include "http/server.h"

// A file of the page, embedded at build time.
struct pc_web_file {
    const char *path;          // as requested, "/" for the page itself
    const char *content_type;
    const unsigned char *data;
    std::size_t size;
};
extern const pc_web_file PC_WEB_FILES[];
extern const std::size_t PC_WEB_NFILES;

class pc_web {
public:
    // chartjs: the chart library's file; the page works without it, minus the charts.
    explicit pc_web(const std::string &chartjs);
    // Answers path when it is one of the page's files; false otherwise.
    bool answer(const std::string &path, pc_http_reply *out) const;
    bool have_charts() const { return !chart_.empty(); }
    const std::string &chart_path() const { return chart_path_; }

private:
    std::string chart_;
    std::string chart_path_;
};

// Where the build found the chart library.
extern const char PC_CHARTJS_PATH[];
