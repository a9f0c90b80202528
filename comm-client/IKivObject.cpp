/*
 * Gives the shared base its self-reference and name accessors, which copy the name in or out under
 * the object's recursive lock.
 */
#include "IKivObject.h"

std::shared_ptr<IKivObject> IKivObject::getObject() { return shared_from_this(); }

std::string IKivObject::getName() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_name;
}

void IKivObject::setName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_name = name;
}
