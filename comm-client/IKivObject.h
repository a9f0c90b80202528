#pragma once

#include <memory>
#include <mutex>
#include <string>

// Base of every manager and session: shared ownership with a self-reference, a
// recursive lock for the object's own state and the name the registry gives it.
// The destructor is deliberately not virtual: objects are made with make_shared of
// their concrete class and destroyed by that control block, never through this base.
class IKivObject : public std::enable_shared_from_this<IKivObject> {
public:
    // Throws std::bad_weak_ptr when the object is not owned by a shared pointer.
    virtual std::shared_ptr<IKivObject> getObject();

    std::string getName() const;
    void setName(const std::string& name);

protected:
    mutable std::recursive_mutex m_mutex;
    std::string m_name;  // guarded by m_mutex
};
