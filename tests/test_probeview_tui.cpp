// The viewer's full-screen view run for real inside tmux: tables with names, rates and bars; q and Ctrl-C quit cleanly.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "pcapwrite.h"
#include "proc.h"
#include "viewer.h"

namespace {

// A tmux server of this test alone (its own socket name), removed at the end.
struct tmux_server {
    std::string sock = "pvtest-" + std::to_string(getpid());

    proc_result run(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"tmux", "-u", "-L", sock});
        return run_program(args, 10000);
    }
    std::string pane() const
    {
        return run({"capture-pane", "-p", "-t", "pv"}).out;
    }
    std::string alternate() const
    {
        return run({"display-message", "-p", "-t", "pv", "#{alternate_on}"}).out;
    }
    std::string cursor_shown() const
    {
        return run({"display-message", "-p", "-t", "pv", "#{cursor_flag}"}).out;
    }
    // Polls the pane until text shows up; false after timeout_ms.
    bool wait_for(const std::string &text, int timeout_ms) const
    {
        for (int waited = 0; waited < timeout_ms; waited += 50) {
            if (pane().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~tmux_server()
    {
        run({"kill-server"});
    }
};

bool have_tmux()
{
    return run_program({"tmux", "-V"}).status == 0;
}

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

void run_view_and_quit(const char *quit_key)
{
    if (!have_tmux()) {
        if (running_in_ci())
            FAIL() << "tmux is missing, and CI=true";
        GTEST_SKIP() << "tmux is not installed; it runs the full-screen view for this test";
    }
    const std::string file = write_mixed_capture();
    const std::uint16_t port = free_udp_port();
    tmux_server t;
    const std::string cmd = "LANG=C.UTF-8 LC_ALL=C.UTF-8 " + std::string(PROBEVIEW_BIN) + " -port " +
                            std::to_string(port) + "; echo VIEWER-EXITED $?; sleep 60";
    // bash goes on after a child that caught Ctrl-C and ended normally, so the
    // exit status gets printed; a plain sh would die of the same SIGINT.
    const proc_result s = t.run({"new-session", "-d", "-s", "pv", "-x", "160", "-y", "50", "bash", "-c", cmd});
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_TRUE(t.wait_for("waiting for reports", 10000)) << t.pane();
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
    run_view_and_quit("q");
}

TEST(ProbeviewScreen, QuitsOnCtrlC)
{
    run_view_and_quit("C-c");
}

} // namespace
