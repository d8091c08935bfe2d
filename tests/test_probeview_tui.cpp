// The viewer's full-screen view run for real inside tmux: tables with names, rates and bars; q and Ctrl-C quit cleanly, in a large and a small terminal.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frames.h"
#include "pcapwrite.h"
#include "proc.h"
#include "tmux.h"
#include "viewer.h"

namespace {

// Five seconds of traffic, ten frames a second, cycling through kinds whose
// names the view must show: HTTPS, DNS, ICMP, GRE and ARP.
std::string write_mixed_capture()
{
    const std::vector<frame> kinds = {
        ether(0x0800, ipv4(6, "192.0.2.10", "198.51.100.20", tcp(40000, 443, 1000))),
        ether(0x0800, ipv4(17, "192.0.2.10", "198.51.100.53", udp(33000, 53, 200))),
        ether(0x0800, ipv4(1, "192.0.2.10", "198.51.100.20", zeros(100))),
        ether(0x0800, ipv4(47, "192.0.2.11", "198.51.100.20", zeros(300))),
        ether(0x0806, zeros(28)),
    };
    std::vector<pcap_record> recs;
    for (int i = 0; i < 50; i++)
        recs.push_back({kinds[static_cast<std::size_t>(i) % kinds.size()], 0, 1600000000 + i / 10, (i % 10) * 100000});
    const std::string file = temp_file("mixed.pcap");
    EXPECT_TRUE(write_pcap(file, DLT_EN10MB, recs));
    return file;
}

void run_view_and_quit(const char *quit_key, int cols, int lines)
{
    REQUIRE_TMUX();
    const std::string file = write_mixed_capture();
    std::uint16_t port = 0;
    tmux_server t;
    ASSERT_TRUE(start_viewer_screen(t, cols, lines, [](std::uint16_t p) {
        return "LANG=C.UTF-8 LC_ALL=C.UTF-8 " + std::string(PROBEVIEW_BIN) + " -port " + std::to_string(p) +
               "; echo VIEWER-EXITED $?; sleep 60";
    }, &port)) << t.pane();
    EXPECT_EQ(t.alternate(), "1\n") << "the view runs on the alternate screen";
    EXPECT_EQ(t.cursor_shown(), "0\n") << "the view hides the cursor";

    const proc_result p = run_program({PROBE_BIN, "-read", file, "-port", std::to_string(port), "127.0.0.1"});
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    ASSERT_TRUE(t.wait_for("HOST", 10000)) << t.pane();
    // The whole burst is in: the title counts every report the probe sent.
    ASSERT_TRUE(t.wait_for("reports 6 ", 5000)) << t.pane();
    const std::string screen = t.pane();
    // Reports at capture times 0, 1, 2, 3, 4 and 4.9 s (the file's last frame):
    // the newest interval is 0.9 s.
    for (const char *want : {"probeview  port ", "probe 127.0.0.1:", "net ", "interval 0.90 s", "lost 0",
                             "PROTOCOL", "LAST MINUTE", "tcp   443 https", "udp   53 domain", "ip    1 icmp",
                             "ip    47 gre", "eth   0x0800 ip", "eth   0x0806 arp", "host  192.0.2.10",
                             "host  198.51.100.20", "kb/s", "% ###", "\u2588"})
        EXPECT_NE(screen.find(want), std::string::npos) << "missing \"" << want << "\" in\n" << screen;

    ASSERT_EQ(t.run({"send-keys", "-t", "pv", quit_key}).status, 0);
    ASSERT_TRUE(t.wait_for("VIEWER-EXITED", 5000)) << t.pane();
    const std::string after = t.pane();
    EXPECT_NE(after.find("VIEWER-EXITED 0"), std::string::npos) << after;
    EXPECT_EQ(t.alternate(), "0\n") << "the terminal is back on its normal screen";
    EXPECT_EQ(t.cursor_shown(), "1\n") << "the cursor is visible again";
    EXPECT_EQ(after.find("PROTOCOL"), std::string::npos) << "the view is gone from the restored screen:\n" << after;
}

TEST(ProbeviewScreen, QuitsOnQ)
{
    run_view_and_quit("q", 160, 50);
}

TEST(ProbeviewScreen, QuitsOnCtrlC)
{
    run_view_and_quit("C-c", 160, 50);
}

TEST(ProbeviewScreen, QuitsOnQInASmallTerminal)
{
    run_view_and_quit("q", 80, 24);
}

TEST(ProbeviewScreen, QuitsOnCtrlCInASmallTerminal)
{
    run_view_and_quit("C-c", 80, 24);
}

} // namespace
