#pragma once

#include <string>

// Host facts reported to the peers; no state.
class KivComUtil {
public:
    // Dotted IPv4 address of the first interface that is neither "lo" nor named
    // vir*; empty when there is none.
    static std::string getCurIP();
    // MAC text of the interface holding that IPv4 address, as /sys/class/net shows
    // it; empty when unknown. Prints "<interface> \n" to stdout when one matches.
    static std::string getMacWithIp(const std::string& ip);
    // Removes every occurrence of ch in place.
    static void removeStr(std::string& str, char ch);
};
