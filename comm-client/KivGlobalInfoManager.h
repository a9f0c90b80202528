#pragma once

#include <mutex>
#include <string>

#include "crypto/Bytes.h"

class INIReader;

struct STServeInfo {
    std::string ip;
    int port = 0;
};

// The SM2 public keys (x then y, 32 bytes each) against which the peers' key offers
// are verified.
struct STTrustKeys {
    crypto::ByteArray<64> serverKey;  // policy and audit connections
    crypto::ByteArray<64> localKey;   // local security service and local log service
};

// Holds what the configuration file says; read once at start-up.
class KivGlobalInfoManager {
public:
    static KivGlobalInfoManager* getInstance();

    // Reads <current directory>/config/config.ini; a missing file leaves the defaults.
    void loadConfig();
    STServeInfo getServeInfo();
    STTrustKeys getTrustKeys();
    // Password of the long-term signing key file of the offering half of the key exchange.
    std::string getKeyFilePassword();

    KivGlobalInfoManager(const KivGlobalInfoManager&) = delete;
    KivGlobalInfoManager& operator=(const KivGlobalInfoManager&) = delete;

private:
    KivGlobalInfoManager();

    void readServeInfo(const INIReader& reader);
    void readTrustInfo(const INIReader& reader);

    std::string m_ip;
    int m_port = 7300;
    STTrustKeys m_trustKeys;
    std::string m_keyFilePassword;
    std::recursive_mutex m_infoMutex;  // guards every member above
};
