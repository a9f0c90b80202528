#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::e2e {

// A tmpfs of a few MiB mounted on a directory, which a filler file (in the
// subdirectory "fill", which log pruning neither counts nor removes) can make
// full. Usable only inside tests/e2e/nsrun, whose private mount namespace the
// mount stays in; elsewhere it fails the test and mounts nothing.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& mountPoint, uint64_t sizeBytes) : m_mountPoint(mountPoint) {
        if (std::getenv("KIV_IN_NAMESPACE") == nullptr) {
            ADD_FAILURE() << "run through tests/e2e/nsrun";
            return;
        }
        std::filesystem::create_directories(mountPoint);
        const std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0755";
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            ADD_FAILURE() << "mount tmpfs on " << mountPoint << ": " << std::strerror(errno);
            return;
        }
        m_mounted = true;
    }
    ~SmallDisk() {
        if (m_mounted) {
            ::umount2(m_mountPoint.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_mounted; }

    static uint64_t page() { return static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)); }

    uint64_t freeBytes() const {
        struct statvfs fs{};
        return ::statvfs(m_mountPoint.c_str(), &fs) == 0 ? fs.f_bfree * fs.f_frsize : 0;
    }

    // Fills the disk up to `leftBytes` (whole pages) with the filler file.
    void fillLeaving(uint64_t leftBytes) {
        std::filesystem::create_directories(fillerPath().parent_path());
        const int fd = ::open(fillerPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::vector<char> chunk(page(), 'f');
        uint64_t size = 0;
        for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) {
            size += static_cast<uint64_t>(n);
        }
        const int writeErrno = errno;
        ASSERT_EQ(writeErrno, ENOSPC);
        ASSERT_GE(size, leftBytes);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size - leftBytes)), 0);
        ::close(fd);
        ASSERT_EQ(freeBytes(), leftBytes);
    }

    void removeFiller() { std::filesystem::remove(fillerPath()); }

private:
    std::filesystem::path fillerPath() const { return m_mountPoint / "fill" / "filler"; }

    std::filesystem::path m_mountPoint;
    bool m_mounted = false;
};

}  // namespace kiv::e2e
