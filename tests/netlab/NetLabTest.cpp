// tarnwixd and our relay over an emulated bad link (tarnwix-netlab): 100 Mbit/s,
// 40 ms round trip, then the link goes down, goes silent, or downloads are
// abandoned in the middle, and what a user would see is checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "NetLab.h"

namespace tarnwix::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kPath = {"--delay", "20", "--rate", "100", "--queue", "262144"};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class LabTest : public ::testing::Test {
protected:
    void StartLab(bool tls) {
        lab = std::make_unique<TNetLab>(kPath);
        if (!lab->Unavailable().empty()) GTEST_SKIP() << lab->Unavailable();
        deployment = std::make_unique<TLabDeployment>(*lab, tls);
        const std::string why = deployment->Start();
        ASSERT_TRUE(why.empty()) << why;
    }
    void TearDown() override {
        if (HasFailure() && deployment)
            std::cerr << "relay:\n" << deployment->RelayLog() << "tarnwixd:\n" << deployment->DaemonLog();
        deployment.reset();
        lab.reset();
    }

    // Waits until the download being written to out has at least bytes.
    bool WaitForBytes(const std::string& out, std::uintmax_t bytes, std::chrono::seconds limit) {
        for (const auto deadline = Clock::now() + limit; deployment->SizeOf(out) < bytes;
             std::this_thread::sleep_for(20ms))
            if (Clock::now() > deadline) return false;
        return true;
    }

    double MedianSmallFetch(int count) {
        std::vector<double> times;
        for (int i = 0; i < count; ++i) {
            const TFetch f = deployment->Fetch("small", "small", 10);
            EXPECT_EQ(f.status, 0) << f.error;
            times.push_back(f.seconds);
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

    std::unique_ptr<TNetLab> lab;
    std::unique_ptr<TLabDeployment> deployment;
};

// What `ip` prints in the client's namespace.
std::string InClientOutput(const TNetLab& lab, const std::vector<std::string>& ipArgs) {
    std::vector<std::string> argv = {"/bin/ip"};
    argv.insert(argv.end(), ipArgs.begin(), ipArgs.end());
    Process ip(lab.InClient(argv), {}, (lab.Dir() / "ip.err").string());
    std::string all, line;
    while (ip.ReadLine(line, 5000)) all += line + "\n";
    ip.Wait(5000);
    return all;
}

// The tests below rely on a link-down that the client's system sees (the
// interface and its routes go) and that ends by itself with the route back.
TEST(NetLabEmulator, LinkDownTakesTheClientsInterfaceAndRouteForItsTime) {
    TNetLab lab(kPath);
    if (!lab.Unavailable().empty()) GTEST_SKIP() << lab.Unavailable();
    EXPECT_NE(InClientOutput(lab, {"route"}).find("default dev tl0"), std::string::npos);

    EXPECT_NE(lab.Control("link down 1").find("link down"), std::string::npos);
    EXPECT_EQ(InClientOutput(lab, {"link", "show", "tl0"}).find(",UP"), std::string::npos);
    EXPECT_EQ(InClientOutput(lab, {"route"}), "");

    const auto deadline = Clock::now() + 10s;
    while (lab.Control("show").find("link up") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(InClientOutput(lab, {"link", "show", "tl0"}).find(",UP"), std::string::npos);
    EXPECT_NE(InClientOutput(lab, {"route"}).find("default dev tl0"), std::string::npos);

    EXPECT_EQ(lab.Control("link sideways").rfind("error: unknown command", 0), 0u);
    EXPECT_EQ(lab.Control("loss many").rfind("error: not a number", 0), 0u);
}

// Each test against the plain and the TLS relay.
class NetLab : public LabTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { StartLab(GetParam()); }
};

class NetLabPlain : public LabTest {
protected:
    void SetUp() override { StartLab(false); }
};

INSTANTIATE_TEST_SUITE_P(Relay, NetLab, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(NetLab, DownloadOverTheCleanPathIsByteExact) {
    const TFetch f = deployment->Fetch("big", "big", 120);
    ASSERT_EQ(f.status, 0) << f.error;
    EXPECT_TRUE(deployment->SameAsServed("big", "big"));
    std::cout << "64 MiB in " << f.seconds << " s\n";
}

// The channel carries a connection through a 20 s outage, as TCP does: the
// link's loss and return are network events, and the test after the return
// waits for TCP's next retransmission instead of replacing the connection.
TEST_P(NetLab, DownloadRunsThroughATwentySecondLinkDown) {
    const auto curl = deployment->StartFetch("big", "big", 180);
    ASSERT_TRUE(WaitForBytes("big", 8u << 20, 60s)) << curl->ErrorOutput();
    ASSERT_EQ(lab->Control("link down 20").rfind("ok", 0), 0u);
    ASSERT_EQ(curl->Wait(200000), 0) << curl->ErrorOutput() << " after " << deployment->SizeOf("big") << " bytes";
    EXPECT_TRUE(deployment->SameAsServed("big", "big"));
}

// Both ends give a channel that has gone silent up; the client's reconnect
// reaches the relay as soon as the path carries again.
TEST_F(NetLabPlain, FirstRequestAfterASilentBlackHoleSucceedsWithinFiveSeconds) {
    ASSERT_EQ(deployment->Fetch("small", "small", 10).status, 0);
    ASSERT_EQ(lab->Control("blackhole on").rfind("ok", 0), 0u);
    std::this_thread::sleep_for(180s);
    ASSERT_EQ(lab->Control("blackhole off").rfind("ok", 0), 0u);
    const auto back = Clock::now();
    double firstSuccess = -1;
    while (firstSuccess < 0 && Clock::now() - back < 90s)
        if (deployment->Fetch("small", "small", 5).status == 0) firstSuccess = Seconds(Clock::now() - back);
    std::cout << "first success " << firstSuccess << " s after the link came back\n";
    EXPECT_GE(firstSuccess, 0);
    EXPECT_LT(firstSuccess, 5);

    // The relay has ended the channel whose client went silent, and said so.
    const std::string log = deployment->RelayLog();
    const std::size_t login = log.find(" logged in");
    ASSERT_NE(login, std::string::npos) << log;
    const std::size_t from = log.rfind("relay ", login);
    const std::string firstChannel = log.substr(from, log.find(" account", from) - from);
    EXPECT_NE(log.find(firstChannel + " account \"lab@example.org\" session end"), std::string::npos);
}

// What was queued for the abandoned downloads' nodes is dropped at once, and
// the small request's frames go ahead of any bulk data.
TEST_P(NetLab, SmallRequestAfterEightAbandonedDownloadsIsPrompt) {
    const double idle = MedianSmallFetch(7);
    std::vector<std::unique_ptr<Process>> downloads;
    for (int i = 0; i < 8; ++i) downloads.push_back(deployment->StartFetch("big", "big" + std::to_string(i), 60));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(WaitForBytes("big" + std::to_string(i), 6u << 20, 30s));
    downloads.clear();  // killed: their connections close in the middle
    const TFetch next = deployment->Fetch("small", "small", 30);
    std::cout << "idle median " << idle << " s, after the abandoned downloads " << next.seconds << " s\n";
    ASSERT_EQ(next.status, 0) << next.error;
    EXPECT_LT(next.seconds, 2 * idle);
}

}  // namespace
}  // namespace tarnwix::test
