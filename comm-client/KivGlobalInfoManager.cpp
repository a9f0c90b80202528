#include "KivGlobalInfoManager.h"

#include <INIReader.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

constexpr char kServeSection[] = "IPInfo";
constexpr char kDefaultIp[] = "0.0.0.0";
constexpr int kDefaultPort = 7300;
constexpr long kMinPort = 1;
constexpr long kMaxPort = 65535;

// Without a current directory there is no configuration to find: the defaults hold.
std::string configPath() {
    std::error_code error;
    const auto cwd = std::filesystem::current_path(error);
    if (error) return {};
    return cwd.string() + "/config/config.ini";
}

}  // namespace

KivGlobalInfoManager* KivGlobalInfoManager::getInstance() {
    static KivGlobalInfoManager instance;
    return &instance;
}

void KivGlobalInfoManager::loadConfig() {
    const INIReader reader(configPath());
    std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
    readServeInfo(reader);
}

STServeInfo KivGlobalInfoManager::getServeInfo() {
    std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
    return STServeInfo{m_ip, m_port};
}

void KivGlobalInfoManager::readServeInfo(const INIReader& reader) {
    m_ip = reader.Get(kServeSection, "IP", kDefaultIp);
    // GetInteger converts like strtol with base 0 and yields the default when
    // nothing converts. A port outside the TCP range would otherwise be narrowed
    // into some other port.
    const long port = reader.GetInteger(kServeSection, "PORT", kDefaultPort);
    if (port < kMinPort || port > kMaxPort) {
        std::fprintf(stderr, "config.ini: PORT %ld is outside %ld-%ld, using %d\n", port, kMinPort, kMaxPort,
                     kDefaultPort);
        m_port = kDefaultPort;
    } else {
        m_port = static_cast<int>(port);
    }
}
