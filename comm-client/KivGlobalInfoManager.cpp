#include "KivGlobalInfoManager.h"

#include <INIReader.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "KivConsole.h"
#include "KivIniFile.h"
#include "crypto/Sm2.h"

namespace {

constexpr char kServeSection[] = "IPInfo";
constexpr char kDefaultIp[] = "0.0.0.0";
constexpr int kDefaultPort = 7300;
constexpr long kMinPort = 1;
constexpr long kMaxPort = 65535;

constexpr char kTrustSection[] = "Trust";
// Public halves only; the matching private keys are held by nobody, so a deployment
// must configure the keys of its own peers.
constexpr char kDefaultServerKey[] =
    "F271352B7FB4892F4C416F74CF6432BE9621F8B90CB0325910AEC9E055C17F73"
    "58620B0175CFFE3B239DDDA8489B4AD5E3BD128C25924FA58CCBC6049D9C2EEA";
constexpr char kDefaultLocalKey[] =
    "F5E07D221998D825D8DC4E1D5FE0D7A91102C92A4A734F809D05CDDB361F5072"
    "0974DD3FCA9E88159C5A90D04FBFA994629672DA4926AF2F60603B8B09B7E193";

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 128 hex digits (x then y) that name a point of the SM2 curve; nullopt otherwise.
std::optional<crypto::ByteArray<64>> parseTrustKey(std::string_view text) {
    crypto::ByteArray<64> key;
    if (text.size() != 2 * key.size()) return std::nullopt;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    if (!crypto::sm2_public_key_from_bytes(key)) return std::nullopt;
    return key;
}

crypto::ByteArray<64> builtInKey(const char* hex) { return parseTrustKey(hex).value(); }

// An absent key gives the built-in one; a malformed one is reported and gives it too.
crypto::ByteArray<64> readTrustKey(const INIReader& reader, const char* name, const char* builtIn) {
    if (!reader.HasValue(kTrustSection, name)) return builtInKey(builtIn);
    if (const auto key = parseTrustKey(reader.Get(kTrustSection, name, ""))) return *key;
    KivConsole::err().writef("config.ini: %s is not 128 hex digits of an SM2 public key, using the built-in key\n",
                             name);
    return builtInKey(builtIn);
}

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

KivGlobalInfoManager::KivGlobalInfoManager()
    : m_trustKeys{builtInKey(kDefaultServerKey), builtInKey(kDefaultLocalKey)} {}

void KivGlobalInfoManager::loadConfig() {
    const KivIniText file = readIniFile(configPath());
    for (const KivIniRefusal& refusal : file.refusals) {
        KivConsole::err().writef("config.ini: line %zu is longer than %zu bytes, ignoring the value of %s\n",
                                 refusal.lineNumber, kIniLongestLine, refusal.key.c_str());
    }
    const INIReader reader(file.text.data(), file.text.size());
    std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
    readServeInfo(reader);
    readTrustInfo(reader);
}

STServeInfo KivGlobalInfoManager::getServeInfo() {
    std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
    return STServeInfo{m_ip, m_port};
}

STTrustKeys KivGlobalInfoManager::getTrustKeys() {
    std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
    return m_trustKeys;
}

std::string KivGlobalInfoManager::getKeyFilePassword() {
    std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
    return m_keyFilePassword;
}

void KivGlobalInfoManager::readServeInfo(const INIReader& reader) {
    m_ip = reader.Get(kServeSection, "IP", kDefaultIp);
    // GetInteger converts like strtol with base 0 and yields the default when
    // nothing converts. A port outside the TCP range would otherwise be narrowed
    // into some other port.
    const long port = reader.GetInteger(kServeSection, "PORT", kDefaultPort);
    if (port < kMinPort || port > kMaxPort) {
        KivConsole::err().writef("config.ini: PORT %ld is outside %ld-%ld, using %d\n", port, kMinPort, kMaxPort,
                                 kDefaultPort);
        m_port = kDefaultPort;
    } else {
        m_port = static_cast<int>(port);
    }
}

void KivGlobalInfoManager::readTrustInfo(const INIReader& reader) {
    m_trustKeys.serverKey = readTrustKey(reader, "ServerKey", kDefaultServerKey);
    m_trustKeys.localKey = readTrustKey(reader, "LocalKey", kDefaultLocalKey);
    m_keyFilePassword = reader.Get(kTrustSection, "KeyFilePassword", "");
}
