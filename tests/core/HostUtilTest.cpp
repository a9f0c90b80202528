/*
 * Tests KivComUtil's host lookups inside a private network namespace. getCurIP picks an IPv4
 * address from the getifaddrs list by skipping some interfaces. getMacWithIp maps an address to
 * its interface's MAC, reading it from sysfs, and prints the interface name. removeStr strips a
 * character from a string. The fixture requires loopback alone at the start of each case, builds
 * interfaces with the ip tool, and deletes every link but lo afterwards.
 */
#include "KivComUtil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ConsoleCapture.h"

namespace {

// Runs in the network namespace of nsrun, where lo is the only interface; each
// case removes what it added, so the cases also pass in one namespace together.
class HostUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        // nsrun is expected to set this variable; without it the case fails here, before its body
        // adds any interface.
        ASSERT_NE(std::getenv("KIV_IN_NAMESPACE"), nullptr) << "needs the private namespaces of tests/e2e/nsrun";
        // Starting from loopback alone keeps the getifaddrs order in each case predictable.
        ASSERT_EQ(ipv4Order(), (std::vector<std::string>{"lo"}));
    }
    void TearDown() override {
        // The split drops the @peer suffix that ip prints for veth ends; deleting one end of a
        // veth pair also removes its peer, so errors for names already gone are silenced.
        std::system("ip -o link show | awk -F': ' '{ split($2, n, \"@\"); if (n[1] != \"lo\") print n[1] }' "
                    "| xargs -r -n1 ip link del 2>/dev/null");
    }

    static void run(const std::string& command) {
        // std::system returns the shell's exit status; any nonzero status fails the case and names
        // the command.
        ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
    }
    // A veth pair whose far end is named <name>p; only the near end gets the address.
    static void addVeth(const std::string& name, const std::string& address) {
        // The peer name keeps at most 14 characters plus p, which stays within Linux's
        // 15-character limit on interface names.
        run("ip link add " + name + " type veth peer name " + name.substr(0, 14) + "p");
        run("ip link set " + name + " up");
        // An empty address leaves the link up but with no address.
        if (!address.empty()) run("ip addr add " + address + " dev " + name);
    }

    // Interface names of the IPv4 entries of getifaddrs, in its order.
    static std::vector<std::string> ipv4Order() {
        std::vector<std::string> names;
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return names;
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // Entries with no address and IPv6 entries are skipped, so an IPv6-only link never
            // appears.
            if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) names.push_back(entry->ifa_name);
        }
        freeifaddrs(list);
        return names;
    }
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(HostUtilTest, CurrentIpOfOnlyLoopbackOrVirInterfacesIsEmpty) {
    // With only loopback present, nothing qualifies, and the result is the empty string.
    EXPECT_EQ(KivComUtil::getCurIP(), "");
    run("ip link add virbr0 type bridge && ip addr add 192.168.122.1/24 dev virbr0");
    addVeth("eth0", "fd00::5/64");  // IPv6 only
    // virbr0 carries IPv4 but is skipped by its name, and eth0 has only IPv6, so nothing
    // qualifies.
    ASSERT_EQ(ipv4Order(), (Names{"lo", "virbr0"}));
    EXPECT_EQ(KivComUtil::getCurIP(), "");
}

TEST_F(HostUtilTest, CurrentIpSkipsLoAndVirAndTakesTheFirstOtherInterface) {
    run("ip link add virbr0 type bridge && ip addr add 192.168.122.1/24 dev virbr0");
    addVeth("eth0", "10.0.0.5/24");
    addVeth("eth1", "10.0.1.5/24");
    ASSERT_EQ(ipv4Order(), (Names{"lo", "virbr0", "eth0", "eth1"}));
    // The first qualifying entry in getifaddrs order wins, so eth1 is never reached.
    EXPECT_EQ(KivComUtil::getCurIP(), "10.0.0.5");
}

TEST_F(HostUtilTest, CurrentIpCountsNamesThatOnlyLookLikeLoOrVir) {
    run("ip link add lo0 type bridge && ip addr add 10.0.2.5/24 dev lo0");
    run("ip link add docker0 type bridge && ip addr add 10.0.3.5/24 dev docker0");
    ASSERT_EQ(ipv4Order(), (Names{"lo", "lo0", "docker0"}));
    // Only the exact name lo is skipped, so lo0 is taken; once it is removed, the choice falls to
    // the next bridge.
    EXPECT_EQ(KivComUtil::getCurIP(), "10.0.2.5");
    run("ip link del lo0");
    EXPECT_EQ(KivComUtil::getCurIP(), "10.0.3.5");
}

TEST_F(HostUtilTest, MacOfTheInterfaceHoldingAnAddress) {
    addVeth("enp0s20f0u1u2c2", "10.0.0.7/24");
    run("ip link set dev enp0s20f0u1u2c2 address 52:54:00:ab:cd:ef");
    run("ip link add virbr0 type bridge && ip addr add 192.168.122.1/24 dev virbr0");
    run("ip link set dev virbr0 address 52:54:00:12:34:56");

    struct Case {
        const char* ip;
        const char* mac;
        const char* printed;
    };
    // The short dotted form matches the same address, and loopback's MAC is still returned; an
    // unmatched, malformed or empty input returns an empty MAC and prints nothing.
    const Case cases[] = {
        {"10.0.0.7", "52:54:00:ab:cd:ef", "enp0s20f0u1u2c2 \n"},  // 15-character name
        {"10.7", "52:54:00:ab:cd:ef", "enp0s20f0u1u2c2 \n"},      // short form of 10.0.0.7
        {"192.168.122.1", "52:54:00:12:34:56", "virbr0 \n"},
        {"127.0.0.1", "00:00:00:00:00:00", "lo \n"},
        {"10.0.0.99", "", ""},
        {"not-an-address", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        // Each case gets a fresh capture, so its printed text is compared alone.
        kivtest::ConsoleCapture capture(kivtest::ConsoleCapture::Stream::Stdout);
        const std::string mac = KivComUtil::getMacWithIp(c.ip);
        EXPECT_EQ(capture.take(), c.printed);
        EXPECT_EQ(mac, c.mac);
    }
}

TEST_F(HostUtilTest, MacIsEmptyWhenTheInterfaceHasNoAddressFile) {
    addVeth("kivmac0", "10.0.0.8/24");
    // Without this namespace's sysfs the interface has no address file.
    ASSERT_EQ(umount2("/sys", MNT_DETACH), 0);
    ASSERT_FALSE(std::filesystem::exists("/sys/class/net/kivmac0"));
    kivtest::ConsoleCapture capture(kivtest::ConsoleCapture::Stream::Stdout);
    EXPECT_EQ(KivComUtil::getMacWithIp("10.0.0.8"), "");
    // The interface is still found and printed, even though its MAC cannot be read.
    EXPECT_EQ(capture.take(), "kivmac0 \n");
    // This restores /sys for the later cases; it runs even when an expectation above fails,
    // because EXPECT does not return.
    EXPECT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
}

TEST(KivComUtil, RemoveStrErasesEveryOccurrence) {
    struct Case {
        const char* text;
        char ch;
        const char* expected;
    };
    // The cases cover removal in the middle, no occurrence, nothing but occurrences, empty input,
    // and adjacent repeats.
    const Case cases[] = {
        {"52:54:00:ab:cd:ef", ':', "525400abcdef"},
        {"525400abcdef", ':', "525400abcdef"},
        {":::", ':', ""},
        {"", ':', ""},
        {"a-b--c", '-', "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        // removeStr edits the string in place.
        KivComUtil::removeStr(text, c.ch);
        EXPECT_EQ(text, c.expected);
    }
}
