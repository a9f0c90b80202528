/*
 * Checks that KivManagerFactory acts as a process-wide registry. Concurrent first requests for the
 * thread manager get one shared instance, which can also be found under its registered name.
 * Unknown or empty names return null and create no entry. The TCP server and client managers are
 * handed out under their own names. Separately, IKivObject's getObject is shown to need a shared
 * owner.
 */
#include "KivManagerFactory.h"
#include "KivTcpClientMgr.h"
#include "KivTcpServerManager.h"
#include "KivThreadManager.h"
#include "JoiningThread.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

TEST(KivManagerFactory, ConcurrentFirstCallsGetOneNamedInstance) {
    constexpr int kCallers = 8;
    KivManagerFactory* registry = KivManagerFactory::getInstance();
    std::vector<std::shared_ptr<IKivThreadManager>> got(kCallers);
    std::vector<kivtest::JoiningThread> callers;
    for (int i = 0; i < kCallers; ++i) {
        // All callers start before any is joined, so they race on the first creation; each writes
        // only its own slot, so no lock is needed on got.
        callers.emplace_back([&got, registry, i] { got[i] = registry->getThreadManager(); });
    }
    for (auto& caller : callers) caller.join();

    ASSERT_NE(got[0], nullptr);
    for (const auto& manager : got) EXPECT_EQ(manager, got[0]);
    // A later call and a second getInstance must return the very same objects.
    EXPECT_EQ(registry->getThreadManager(), got[0]);
    EXPECT_EQ(KivManagerFactory::getInstance(), registry);

    const auto object = std::dynamic_pointer_cast<IKivObject>(got[0]);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(registry->getObject("ThreadManager"), object);
    EXPECT_EQ(object->getName(), "ThreadManager");
    // getObject returns a pointer to the object itself that shares ownership with the registry's
    // copy.
    EXPECT_EQ(object->getObject(), object);
}

TEST(KivManagerFactory, UnknownOrEmptyNamesFindNothingAndRegisterNothing) {
    KivManagerFactory* registry = KivManagerFactory::getInstance();
    // Registering the thread manager first makes its lookup below succeed, whichever test runs
    // first.
    registry->getThreadManager();
    for (const char* name : {"", "threadmanager", "ThreadManager ", "DbManager", "NoSuchManager"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(registry->getObject(name), nullptr);
        // The second lookup checks that the failed first one did not create an entry under that
        // name.
        EXPECT_EQ(registry->getObject(name), nullptr);
    }
    EXPECT_NE(registry->getObject("ThreadManager"), nullptr);
}

TEST(IKivObject, GetObjectNeedsASharedOwner) {
    IKivObject unowned;
    // With no shared_ptr owning it, getObject throws std::bad_weak_ptr, and an unnamed object's
    // name is empty.
    EXPECT_THROW(unowned.getObject(), std::bad_weak_ptr);
    EXPECT_EQ(unowned.getName(), "");

    auto owned = std::make_shared<IKivObject>();
    EXPECT_EQ(owned->getObject(), owned);
}

TEST(KivManagerFactory, ServerAndConnectionManagersAreHandedOutUnderTheirNames) {
    KivManagerFactory* registry = KivManagerFactory::getInstance();
    const auto server = registry->getTcpServerManager();
    const auto client = registry->getTcpClientManager();
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(registry->getTcpServerManager(), server);
    EXPECT_EQ(registry->getTcpClientManager(), client);
    // The names differ in form, TcpServerManager against TcpClientMgr, and each must match
    // exactly.
    EXPECT_EQ(std::dynamic_pointer_cast<IKivTcpServerManager>(registry->getObject("TcpServerManager")), server);
    EXPECT_EQ(std::dynamic_pointer_cast<IKivTcpClientMgr>(registry->getObject("TcpClientMgr")), client);
}
