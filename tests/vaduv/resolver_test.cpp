// SPDX-License-Identifier: MIT
// Host names against the give-up time: a resolver that never answers (a stand-in for the
// system's, through the library's seam) must cost a call no more than the usual ~2 s, and
// many such calls no more than a few threads; names in the hosts file never wait for it.
#include "vaduv/error.h"
#include "vaduv/hosts_file.h"
#include "vaduv/listener.h"
#include "vaduv/protocol.h"
#include "vaduv/resolver.h"
#include "vaduv/sender.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A resolver that answers nothing until released.
class SilentResolver {
public:
    SilentResolver() { vaduv::setSystemLookUp(&SilentResolver::lookUp); }
    ~SilentResolver()
    {
        {
            std::lock_guard lock(s_mutex);
            s_released = true;
        }
        s_wake.notify_all();
        // The look-ups nobody waits for any more are skipped; the workers then end.
        const auto until = Clock::now() + 5s;
        while (vaduv::lookUpThreads() > 0 && Clock::now() < until)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(vaduv::lookUpThreads(), 0);
        vaduv::setSystemLookUp(nullptr);
        std::lock_guard lock(s_mutex);
        s_released = false;
        s_calls = 0;
    }
    static int calls() { return s_calls; }

private:
    static std::vector<vaduv::platform::Address> lookUp(const char *, std::uint16_t)
    {
        ++s_calls;
        std::unique_lock lock(s_mutex);
        s_wake.wait(lock, [] { return s_released; });
        return {};
    }
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_wake;
    static inline bool s_released = false;
    static inline std::atomic<int> s_calls{0};
};

// A hosts file of the test's own in place of the system's.
class HostsFile {
public:
    explicit HostsFile(const std::string &text)
    {
        char path[] = "/tmp/vaduv-hosts-XXXXXX";
        const int fd = ::mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        ::close(fd);
        m_path = path;
        vaduv::setHostsFile(m_path.c_str());
    }
    ~HostsFile()
    {
        vaduv::setHostsFile(nullptr);
        std::remove(m_path.c_str());
    }

private:
    std::string m_path;
};

int ping(const char *host, std::uint16_t port)
{
    vaduv::proto::Message m;
    m.header.type = vaduv::proto::Type::Ping;
    vaduv::clearError();
    return vaduv::exchange(host, port, m);
}

TEST(Resolver, ASilentResolverCountsAgainstTheGiveUpTime)
{
    SilentResolver silent;
    const auto start = Clock::now();
    EXPECT_EQ(ping("recorder.example", 9), -1);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(vaduv::lastError(), VADUV_ERR_UNRESOLVED);
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 3s);
}

TEST(Resolver, ManyCallersOfASilentResolverShareAFewThreads)
{
    SilentResolver silent;
    std::atomic<int> failed{0}, most{0};
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done) {
            most = std::max(most.load(), vaduv::lookUpThreads());
            std::this_thread::sleep_for(10ms);
        }
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < 40; ++i) {
        // Half ask for one name (one look-up between them), half for names of their own.
        const std::string name = i % 2 ? "shared.example" : "host" + std::to_string(i) + ".example";
        callers.emplace_back([&, name] { failed += ping(name.c_str(), 9) == -1; });
    }
    const auto start = Clock::now();
    for (auto &t : callers)
        t.join();
    done = true;
    watch.join();
    EXPECT_EQ(failed, 40);
    EXPECT_LT(Clock::now() - start, 3500ms);
    EXPECT_LE(most, vaduv::kLookUpThreads);
    EXPECT_LE(SilentResolver::calls(), vaduv::kLookUpThreads);
}

// RFC 6761: "localhost" and names under it are loopback, whatever (or whether) a resolver answers.
TEST(Resolver, LocalhostIsLoopbackWithoutAskingTheResolver)
{
    SilentResolver silent;
    ASSERT_EQ(vaduv::enable(0), 0);
    const std::uint16_t port = vaduv::boundPort();
    for (const char *name : {"localhost", "LocalHost.", "recorder.localhost", "a.b.localhost."}) {
        const auto start = Clock::now();
        EXPECT_GE(ping(name, port), 0) << name;
        EXPECT_LT(Clock::now() - start, 1s) << name;
    }
    EXPECT_EQ(SilentResolver::calls(), 0);
    EXPECT_EQ(vaduv::disable(), 0);
}

// Every worker hangs in the resolver and the queue is full of names nobody will answer: a
// name the hosts file lists, and a numeric address, are still answered.
TEST(Resolver, ASlowNameNeverDelaysAHostsFileNameOrANumericAddress)
{
    SilentResolver silent;
    HostsFile hosts("# test\n127.0.0.1 recorder.test station\n::1\trecorder6.test\n");
    ASSERT_EQ(vaduv::enable(0), 0);
    const std::uint16_t port = vaduv::boundPort();
    std::vector<std::thread> slow;
    for (int i = 0; i < int(vaduv::kQueuedNames) + 2 * vaduv::kLookUpThreads; ++i)
        slow.emplace_back([i] { ping(("slow" + std::to_string(i) + ".example").c_str(), 9); });
    const auto until = Clock::now() + 2s;
    while (vaduv::lookUpThreads() < vaduv::kLookUpThreads && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    for (const char *name : {"recorder.test", "STATION.", "recorder6.test", "127.0.0.1", "::1"}) {
        vaduv::clearError();
        EXPECT_GE(ping(name, port), 0) << name << ": " << vaduv::errorText(vaduv::lastError());
    }
    for (auto &t : slow)
        t.join();
    EXPECT_EQ(vaduv::disable(), 0);
}

// Everything a hosts file may hold: comments, aliases, blanks, lines to skip.
TEST(HostsFile, GivesANamesAddressesInTheFilesOrder)
{
    const std::string text = "# a comment line\n"
                             "127.0.0.1\tlocalhost\n"
                             "192.0.2.7  recorder.example  Recorder  # the station\n"
                             "2001:db8::7 recorder.example\n"
                             "192.0.2.7 recorder.example\n"
                             "not-an-address recorder.example\n"
                             "192.0.2.8 other.example#recorder.example\n"
                             "198.51.100.1 RECORDER.example.\r\n"
                             "   \n"
                             "192.0.2.9\n"
                             "192.0.2.10 last.example";
    struct Case {
        const char *name;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"recorder.example", {"192.0.2.7:0", "[2001:db8::7]:0", "198.51.100.1:0"}},
        {"Recorder.Example.", {"192.0.2.7:0", "[2001:db8::7]:0", "198.51.100.1:0"}},
        {"recorder", {"192.0.2.7:0"}},
        {"other.example", {"192.0.2.8:0"}},
        {"last.example", {"192.0.2.10:0"}},
        {"recorder.exampl", {}},
        {"192.0.2.9", {}},
        {"the", {}},
        {"", {}},
        {".", {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> got;
        for (const auto &a : vaduv::hostsFileAddresses(text, c.name))
            got.push_back(vaduv::platform::toText(a));
        EXPECT_EQ(got, c.expected) << c.name;
    }
    EXPECT_TRUE(vaduv::lookUpHostsFile("/nonexistent/hosts", "localhost").empty());
}

} // namespace
