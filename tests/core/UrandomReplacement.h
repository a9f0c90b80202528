#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kivtest {

// Puts something else at /dev/urandom until it goes out of scope, for this process and
// the daemons it starts. Only ever inside the test namespace, whose mounts are private.
class UrandomReplacement {
public:
    // Bytes: a file of the given bytes; Directory: a directory, which opens but cannot
    // be read; NoDevice: a device node without a driver, which cannot be opened.
    enum class Kind { Bytes, Directory, NoDevice };

    explicit UrandomReplacement(Kind kind, const std::string& bytes = {}) {
        if (std::getenv("KIV_IN_NAMESPACE") == nullptr) throw std::runtime_error("not inside the test namespace");
        if (kind == Kind::Directory) {
            // A directory cannot be bound over a file: a fresh /dev holds one under the name.
            mount("tmpfs", "/dev", "tmpfs", 0, "mode=755");
            m_target = "/dev";
            if (mkdir("/dev/urandom", 0755) != 0) throw std::runtime_error(std::strerror(errno));
            return;
        }
        m_source = "/tmp/kiv-urandom-" + std::to_string(getpid());
        if (kind == Kind::Bytes) {
            std::ofstream(m_source, std::ios::binary) << bytes;
        } else if (mknod(m_source.c_str(), S_IFCHR | 0666, makedev(0, 0)) != 0) {
            throw std::runtime_error(std::strerror(errno));
        }
        if (mount(m_source.c_str(), "/dev/urandom", nullptr, MS_BIND, nullptr) != 0) {
            throw std::runtime_error(std::strerror(errno));
        }
        m_target = "/dev/urandom";
    }
    ~UrandomReplacement() {
        umount2(m_target.c_str(), MNT_DETACH);
        if (!m_source.empty()) std::filesystem::remove(m_source);
    }
    UrandomReplacement(const UrandomReplacement&) = delete;
    UrandomReplacement& operator=(const UrandomReplacement&) = delete;

private:
    std::string m_target;
    std::string m_source;
};

}  // namespace kivtest
