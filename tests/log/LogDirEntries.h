#pragma once

// Directory contents for the pruning tests: entries of every kind with chosen
// modification times.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace logtest {

namespace fs = std::filesystem;

inline void set_mtime(const fs::path& path, std::time_t seconds, bool followLink = true) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, followLink ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline void make_file(const fs::path& path, std::time_t mtime) {
    std::ofstream(path) << "old";
    set_mtime(path, mtime);
}

inline void make_socket(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
}

inline std::set<std::string> entry_names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// 36 old files, a link to the newest, a dangling link, a fifo and a socket
// (40 entries that count) and a subdirectory, which does not.
inline void populate_forty_entries(const fs::path& dir, std::time_t base) {
    for (int i = 0; i < 36; ++i) {
        char name[8];
        std::snprintf(name, sizeof(name), "r%02d", i);
        make_file(dir / name, base + i);
    }
    fs::create_symlink(dir / "r35", dir / "lnk");
    fs::create_symlink(dir / "gone", dir / "dng");
    ASSERT_EQ(mkfifo((dir / "ff").c_str(), 0600), 0);
    set_mtime(dir / "ff", base + 50);
    make_socket(dir / "sk");
    set_mtime(dir / "sk", base + 51);
    fs::create_directory(dir / "sub");
    make_file(dir / "sub" / "inner", base);
    set_mtime(dir / "sub", base - 1000);
}

// What remains of that directory once pruned to 30 around `newFile`.
inline std::set<std::string> pruned_forty_entries(const std::string& newFile) {
    std::set<std::string> kept = {newFile, "lnk", "ff", "sk", "sub"};
    for (int i = 10; i < 36; ++i) {
        char name[8];
        std::snprintf(name, sizeof(name), "r%02d", i);
        kept.insert(name);
    }
    return kept;
}

} // namespace logtest
