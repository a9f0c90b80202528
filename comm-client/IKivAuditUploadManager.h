#pragma once

#include <string>

#include "Kiv.PolicyNotify.pb.h"

// The audit upload manager as the connection manager and the registry see it.
class IKivAuditUploadManager {
public:
    virtual void init() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void setMacaddr(const std::string& mac) = 0;
    virtual void updateCount(Kiv::PolicyNotify::EAuditUpType type, int position) = 0;
    // Starts an upload run now.
    virtual void reqLastUploadRecord() = 0;
    // Starts an upload run 5 s from now.
    virtual void delayGetUploadRecord() = 0;
};
