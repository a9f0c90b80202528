#include "KivManagerFactory.h"

#include "KivAuditUploadManager.h"
#include "KivDbManager.h"
#include "KivTcpClientMgr.h"
#include "KivTcpServerManager.h"
#include "KivThreadManager.h"
#include "session/KivSessionManager.h"

KivManagerFactory* KivManagerFactory::getInstance() {
    static KivManagerFactory instance;
    return &instance;
}

// The lookup compares the names kept beside the objects: taking each object's own
// lock here, under the registry's, would deadlock with a manager that holds its lock
// while it asks the registry for another manager.
std::shared_ptr<IKivObject> KivManagerFactory::getObject(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const auto& entry : m_objectList) {
        if (entry.name == name) return entry.object;
    }
    return nullptr;
}

// Lookup and creation are one step under the registry's lock, so concurrent first
// calls get one instance; the lock is recursive for constructors that ask for
// another manager.
template <typename Interface, typename Manager>
std::shared_ptr<Interface> KivManagerFactory::getOrCreate(const std::string& name) {
    std::shared_ptr<IKivObject> object;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        object = getObject(name);
        if (!object) {
            auto manager = std::make_shared<Manager>();
            manager->setName(name);
            m_objectList.push_back({name, manager});
            object = std::move(manager);
        }
    }
    return std::dynamic_pointer_cast<Interface>(object);
}

std::shared_ptr<IKivDbManager> KivManagerFactory::getDbManager() {
    return getOrCreate<IKivDbManager, KivDbManager>("DbManager");
}

std::shared_ptr<IKivThreadManager> KivManagerFactory::getThreadManager() {
    return getOrCreate<IKivThreadManager, KivThreadManager>("ThreadManager");
}

std::shared_ptr<IKivSessionManager> KivManagerFactory::getSessionManager() {
    return getOrCreate<IKivSessionManager, KivSessionManager>("SessionManager");
}

std::shared_ptr<IKivTcpServerManager> KivManagerFactory::getTcpServerManager() {
    return getOrCreate<IKivTcpServerManager, KivTcpServerManager>("TcpServerManager");
}

std::shared_ptr<IKivTcpClientMgr> KivManagerFactory::getTcpClientManager() {
    return getOrCreate<IKivTcpClientMgr, KivTcpClientMgr>("TcpClientMgr");
}

std::shared_ptr<IKivAuditUploadManager> KivManagerFactory::getAuditUploadManager() {
    return getOrCreate<IKivAuditUploadManager, KivAuditUploadManager>("AuditUploadManager");
}
