#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Kiv.ComDefine.pb.h"
#include "net/SocketChannel.h"

using Kiv::ComDefine::ECmdType;
using Kiv::ComDefine::EModuleType;
using Kiv::ComDefine::EPackDataType;

// Kind of a connection, and the key under which the session registry keeps its session.
enum ESessionType : int {
    Session_Local = 0,     // local security service, Unix stream socket
    Session_Policy = 1,    // management server, policy connection
    Session_Audit = 2,     // management server, audit connection
    Session_LocalLog = 3,  // local log service, TCP
};

// One request to send, with an optional answer callback that receives the answer's
// command data ("" when it carries none) once, on a worker thread.
struct STReqParams {
    std::string body;
    ECmdType cmd;
    EModuleType module;
    std::shared_ptr<std::function<void(std::string)>> callback;
    // Set instead of callback by a caller that must tell an error answer (PackDataErr)
    // from an answer: it also receives the answer's frame kind.
    std::shared_ptr<std::function<void(std::string, EPackDataType)>> kindCallback = nullptr;
};

// The session registry as its users see it. When no session of the named kind is
// registered, a sendData sends nothing and never calls the callback of its params.
class IKivSessionManager {
public:
    virtual void addSession(ESessionType type, int fd, std::shared_ptr<net::SocketChannel> channel) = 0;
    // A request without a callback; a non-zero extra is remembered under its sequence number.
    virtual void sendData(ESessionType type, const std::string& body, ECmdType cmd, EModuleType module,
                          int extra) = 0;
    // One frame body as it is, without a new envelope.
    virtual void sendData(ESessionType type, const std::string& body) = 0;
    virtual void sendData(ESessionType type, STReqParams& params) = 0;
    // The server-address watch has found the policy connection up and ends: from now on a
    // local session keyed later is told whether the daemon is online. On the policy
    // connection's loop thread, before the watch's online report.
    virtual void watchEnded() = 0;
};
