#pragma once

#include <memory>
#include <string>
#include <vector>

#include "IKivObject.h"

class IKivAuditUploadManager;
class IKivDbManager;
class IKivSessionManager;
class IKivTcpClientMgr;
class IKivTcpServerManager;
class IKivThreadManager;

// The registry's interface; every manager is handed out under its own interface.
class IKivManagerFactory {
public:
    virtual std::shared_ptr<IKivDbManager> getDbManager() = 0;
    virtual std::shared_ptr<IKivThreadManager> getThreadManager() = 0;
    virtual std::shared_ptr<IKivSessionManager> getSessionManager() = 0;
    virtual std::shared_ptr<IKivTcpServerManager> getTcpServerManager() = 0;
    virtual std::shared_ptr<IKivTcpClientMgr> getTcpClientManager() = 0;
    virtual std::shared_ptr<IKivAuditUploadManager> getAuditUploadManager() = 0;
};

// Process-wide registry: creates each manager on first request, names it and keeps
// it until the process ends.
class KivManagerFactory : public IKivManagerFactory, public IKivObject {
public:
    static KivManagerFactory* getInstance();

    // First registered object with exactly this name, in creation order; empty if none.
    std::shared_ptr<IKivObject> getObject(const std::string& name);
    using IKivObject::getObject;

    std::shared_ptr<IKivDbManager> getDbManager() override;
    std::shared_ptr<IKivThreadManager> getThreadManager() override;
    std::shared_ptr<IKivSessionManager> getSessionManager() override;
    std::shared_ptr<IKivTcpServerManager> getTcpServerManager() override;
    std::shared_ptr<IKivTcpClientMgr> getTcpClientManager() override;
    std::shared_ptr<IKivAuditUploadManager> getAuditUploadManager() override;

private:
    KivManagerFactory() = default;

    template <typename Interface, typename Manager>
    std::shared_ptr<Interface> getOrCreate(const std::string& name);

    struct Registered {
        std::string name;  // the object's name, fixed at registration
        std::shared_ptr<IKivObject> object;
    };
    std::vector<Registered> m_objectList;  // in creation order; guarded by m_mutex
};
