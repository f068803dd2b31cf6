// SPDX-License-Identifier: MIT
// 6. Start-up time to the window shown, and resident memory, of each program against a
// minimal Qt Widgets program. Needs an X display without a window manager (bench/run.sh
// starts one with xvfb-run): the time runs from just before fork to the MapNotify of the
// program's first top-level window, seen on the root window; memory is the process's peak
// resident set (VmHWM) 300 ms after that, once the window has painted.
// Usage: vaduv_bench_startup [--runs N] NAME=PROGRAM...  (the first is the anchor)
#include "common.h"

#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Launch {
    double ms = -1;   // to the window mapped; -1 when it never showed
    double rssMb = 0; // VmHWM
};

double peakRssMb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

Launch launch(Display *dpy, const std::string &program)
{
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, True); // forget events of earlier runs
    Launch r;
    const auto t0 = bench::Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    const auto giveUp = t0 + std::chrono::seconds(20);
    const int xfd = ConnectionNumber(dpy);
    while (bench::Clock::now() < giveUp && r.ms < 0) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == MapNotify && !ev.xmap.override_redirect) {
                r.ms = bench::microsSince(t0) / 1000.0;
                break;
            }
        }
        if (r.ms >= 0)
            break;
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(xfd, &fds);
        timeval tv{0, 20000};
        ::select(xfd + 1, &fds, nullptr, nullptr, &tv);
    }
    ::usleep(300000);
    r.rssMb = peakRssMb(pid);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 15;
    std::vector<std::pair<std::string, std::string>> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::stoi(argv[++i]);
        } else if (const auto eq = a.find('='); eq != std::string::npos) {
            programs.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        }
    }
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy || programs.empty()) {
        std::fprintf(stderr, "usage (with DISPLAY set): %s [--runs N] NAME=PROGRAM...\n", argv[0]);
        return 2;
    }
    std::vector<std::vector<double>> ms(programs.size()), rss(programs.size());
    std::vector<int> failed(programs.size(), 0);
    for (std::size_t p = 0; p < programs.size(); ++p)
        launch(dpy, programs[p].second); // warm the page cache
    for (int run = 0; run < runs; ++run) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            const Launch l = launch(dpy, programs[p].second);
            if (l.ms < 0) {
                ++failed[p];
                continue;
            }
            ms[p].push_back(l.ms);
            rss[p].push_back(l.rssMb);
        }
    }
    XCloseDisplay(dpy);

    bench::printHeader(("6. Start-up to window shown (Xvfb, " + std::to_string(runs) +
                        " launches each) and peak resident memory").c_str());
    const auto anchorMs = bench::summarize(ms[0]);
    const auto anchorRss = bench::summarize(rss[0]);
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const auto t = bench::summarize(ms[p]);
        const auto m = bench::summarize(rss[p]);
        // The second program is a second anchor when more follow it.
        const bool anchor = p == 0 || (p == 1 && programs.size() > 2);
        std::string fails = failed[p] ? "no window " + std::to_string(failed[p]) : "";
        // Beside the second anchor too, when there is one (the window with text).
        std::string vsSecond, vsSecondRss;
        if (programs.size() > 2 && p >= 2) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.2fx of %s", t.median / bench::summarize(ms[1]).median, "2nd anchor");
            vsSecond = buf;
            std::snprintf(buf, sizeof buf, "%.2fx of %s", m.median / bench::summarize(rss[1]).median, "2nd anchor");
            vsSecondRss = buf;
        }
        bench::printRow({programs[p].first + " start-up" + (p == 0 ? " (anchor)" : anchor ? " (2nd anchor)" : ""), "ms", t,
                         fails.empty() ? vsSecond : fails,
                         p == 0 ? std::nullopt : std::optional(t.median / anchorMs.median),
                         anchor ? std::nullopt : std::optional(1.2)});
        bench::printRow({programs[p].first + " peak RSS" + (p == 0 ? " (anchor)" : anchor ? " (2nd anchor)" : ""), "MiB", m, vsSecondRss,
                         p == 0 ? std::nullopt : std::optional(m.median / anchorRss.median),
                         anchor ? std::nullopt : std::optional(1.2)});
    }
    return 0;
}
