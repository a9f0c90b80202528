/*
 * Serializes the online flag as 1 or 0 in a RovavOnlineState.
 */
#include "session/KivOnlineReport.h"

#include "Kiv.SystemConfig.pb.h"

std::string KivOnlineReport::body(bool online) {
    Kiv::SystemConfig::RovavOnlineState state;
    state.set_nonline(online ? 1 : 0);
    return state.SerializeAsString();
}
