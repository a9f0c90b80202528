#pragma once

#include <string>

#include "session/KivSessionTypes.h"

// The report that tells the local security service whether the daemon is online. Each
// sender writes its own "netState" record beside it.
struct KivOnlineReport {
    static constexpr ECmdType kCmd = Kiv::ComDefine::systemconfig_configServerOnline;
    static constexpr EModuleType kModule = Kiv::ComDefine::Module_systemConfig;

    // The serialized RovavOnlineState.
    static std::string body(bool online);
};
