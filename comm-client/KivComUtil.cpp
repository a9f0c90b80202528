/*
 * Reads host network facts from the kernel's interface list and from sysfs. Both lookups walk the
 * list that getifaddrs returns, held in a unique_ptr so that freeifaddrs runs on every return
 * path. getCurIP takes the first IPv4 entry that is neither loopback nor named vir*. getMacWithIp
 * finds the interface holding the address, then reads the MAC from that interface's address file
 * under /sys/class/net.
 */
#include "KivComUtil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include "KivConsole.h"

namespace {

using InterfaceList = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

// An empty list when the kernel cannot be asked.
InterfaceList interfaceAddresses() {
    ifaddrs* list = nullptr;
    // A failed call yields a null list, which the loops treat as having no entries.
    if (getifaddrs(&list) != 0) list = nullptr;
    return InterfaceList(list, &freeifaddrs);
}

bool isIpv4(const ifaddrs& entry) { return entry.ifa_addr != nullptr && entry.ifa_addr->sa_family == AF_INET; }

// Valid only after isIpv4 has held, because the cast assumes an AF_INET sockaddr.
in_addr ipv4Of(const ifaddrs& entry) { return reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr; }

bool isHostInterface(const char* name) { return std::strcmp(name, "lo") != 0 && std::strncmp(name, "vir", 3) != 0; }

}  // namespace

std::string KivComUtil::getCurIP() {
    const InterfaceList list = interfaceAddresses();
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (!isIpv4(*entry) || !isHostInterface(entry->ifa_name)) continue;
        char text[INET_ADDRSTRLEN] = {};
        const in_addr address = ipv4Of(*entry);
        // A conversion failure ends the search with an empty string instead of trying the next
        // interface.
        if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
        return text;
    }
    return {};
}

std::string KivComUtil::getMacWithIp(const std::string& ip) {
    in_addr wanted{};
    if (inet_aton(ip.c_str(), &wanted) == 0) return {};

    char name[16] = {};  // IFNAMSIZ: the longest name has 15 characters
    {
        const InterfaceList list = interfaceAddresses();
        for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
            if (isIpv4(*entry) && ipv4Of(*entry).s_addr == wanted.s_addr) {
                // At most 15 bytes are copied, so name[15] keeps its zero and a long name stays
                // terminated.
                std::strncpy(name, entry->ifa_name, sizeof name - 1);
                break;
            }
        }
    }
    // Reached when no IPv4 entry carries the wanted address, including when the list is empty.
    if (name[0] == '\0') return {};
    KivConsole::out().writef("%s \n", name);

    std::ifstream file(std::string("/sys/class/net/") + name + "/address");
    if (!file) return {};
    std::string mac;
    std::getline(file, mac);
    return mac;
}

void KivComUtil::removeStr(std::string& str, char ch) { str.erase(std::remove(str.begin(), str.end(), ch), str.end()); }
