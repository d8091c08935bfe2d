// web_pageload: times the web page in headless chromium: the fleet, and one probe with its charts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chromium.h"

namespace {

// Drives one browser session through a list of pages, loads each several times, and prints the
// median and the slowest load. Each load ends when the page records a named performance mark,
// whose start time is the result. A failed open or wait exits at once, so a printed line rests on
// a full set of runs.
double median(std::vector<double> v)
{
    // v is a copy, so the caller's order stays as it was. With an even count the upper middle
    // value is taken: of four, the third smallest.
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Loads url afresh and waits for the page's mark; milliseconds from the start of navigation.
double load(browser &b, const std::string &url, const std::string &mark)
{
    std::string why;
    // The blank page in between forces a new document. Addresses that differ only after the #
    // would otherwise keep the old one, with its marks and time origin.
    if (!browser_open(b, "about:blank", &why) || !browser_open(b, url, &why)) {
        std::fprintf(stderr, "web_pageload: %s\n", why.c_str());
        std::exit(1);
    }
    // The mark is pasted into a single-quoted script string, so it must hold no quote itself.
    const std::string has = "return performance.getEntriesByName('" + mark + "').length > 0;";
    if (!browser_wait(b, has, 30000, &why)) {
        std::fprintf(stderr, "web_pageload: %s never came: %s\n", mark.c_str(), why.c_str());
        std::exit(1);
    }
    return browser_eval(b, "return performance.getEntriesByName('" + mark + "')[0].startTime;").get<double>();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: web_pageload base-url probe [runs]\n");
        return 1;
    }
    const std::string base = argv[1];
    const std::string probe = argv[2];
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    if (!have_chromium()) {
        std::fprintf(stderr, "web_pageload: chromium and chromedriver are needed\n");
        return 1;
    }
    browser b;
    std::string why;
    if (!browser_start(b, 1280, 1000, &why)) {
        std::fprintf(stderr, "web_pageload: %s\n", why.c_str());
        return 1;
    }
    struct page {
        const char *what;
        std::string url;
        const char *mark;
    };
    // Entries may share an address and differ only in the mark; each is still timed over its own
    // loads.
    const page pages[] = {
        {"fleet table", base + "#/?span=3600", "fleet-rendered"},
        {"fleet table laid out, painted", base + "#/?span=3600", "fleet-painted"},
        {"fleet top keys, last hour", base + "#/?span=3600", "top-rendered"},
        {"probe tables", base + "#/probe/" + probe + "?span=3600", "probe-rendered"},
        {"probe charts, last hour", base + "#/probe/" + probe + "?span=3600", "charts-rendered"},
    };
    for (const page &p : pages) {
        std::vector<double> ms;
        for (int i = 0; i < runs; i++)
            ms.push_back(load(b, p.url, p.mark));
        std::printf("page %-28s median %7.1f ms  max %7.1f ms  (%d loads)\n", p.what, median(ms),
                    *std::max_element(ms.begin(), ms.end()), runs);
    }
    // The loop above ends on a probe page, so the fleet is loaded again and its mark awaited
    // before the rows are counted.
    load(b, base + "#/?span=3600", "fleet-rendered");
    std::printf("fleet rows shown: %d\n",
                browser_eval(b, "return document.querySelectorAll('#fleet-table tbody tr[data-probe]').length;").get<int>());
    return 0;
}
