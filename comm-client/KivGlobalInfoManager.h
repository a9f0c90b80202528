#pragma once

#include <mutex>
#include <string>

class INIReader;

struct STServeInfo {
    std::string ip;
    int port = 0;
};

// Holds what the configuration file says; read once at start-up.
class KivGlobalInfoManager {
public:
    static KivGlobalInfoManager* getInstance();

    // Reads <current directory>/config/config.ini; a missing file leaves the defaults.
    void loadConfig();
    STServeInfo getServeInfo();

    KivGlobalInfoManager(const KivGlobalInfoManager&) = delete;
    KivGlobalInfoManager& operator=(const KivGlobalInfoManager&) = delete;

private:
    KivGlobalInfoManager() = default;

    void readServeInfo(const INIReader& reader);

    std::string m_ip;
    int m_port = 7300;
    std::recursive_mutex m_infoMutex;  // guards m_ip and m_port
};
