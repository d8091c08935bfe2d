// The page's static files: built into the program, with the chart library read from the system's package.
#include "web/page.h"

#include <fstream>
#include <sstream>

namespace {

// Answers requests for the page's static files out of memory. The chart library is read once, when
// pc_web is constructed, so a later change of that file is not seen; the rest comes from the
// embedded table.
constexpr const char *CHART_URL = "/static/chart.js";

} // namespace

pc_web::pc_web(const std::string &chartjs) : chart_path_(chartjs)
{
    std::ifstream f(chartjs, std::ios::binary);
    if (!f)
        return;
    std::ostringstream s;
    s << f.rdbuf();
    chart_ = s.str();
}

bool pc_web::answer(const std::string &path, pc_http_reply *out) const
{
    if (path == CHART_URL) {
        // A missing library still counts as answered, with 404 and a hint, which leaves false to
        // mean a path not known here.
        if (chart_.empty()) {
            out->status = 404;
            out->body = "the chart library was not found at " + chart_path_ + " (Debian package libjs-chart.js)\n";
            return true;
        }
        out->status = 200;
        out->content_type = "text/javascript; charset=utf-8";
        out->body = chart_;
        return true;
    }
    const std::string want = path == "/index.html" ? "/" : path;
    for (std::size_t i = 0; i < PC_WEB_NFILES; i++) {
        const pc_web_file &w = PC_WEB_FILES[i];
        if (want != w.path)
            continue;
        out->status = 200;
        out->content_type = w.content_type;
        out->body.assign(reinterpret_cast<const char *>(w.data), w.size);
        return true;
    }
    return false;
}
