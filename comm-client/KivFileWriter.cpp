#include "KivFileWriter.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

#include "KivAsyncLog.h"
#include "KivConsole.h"

namespace KivAsyncLog {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kOpenCheckInterval{1};

// A line for the operator on standard error; the log cannot say it about itself.
void tell_operator(const std::string& line) { KivConsole::err().write(line); }

} // namespace

FileWriter::FileWriter(const std::string& dir, const std::string& name, uint32_t rollSizeMb)
    : m_rollSize(rollSizeMb * 1024 * 1024),
      m_baseName(dir + name),
      m_maxFiles(m_logConfigPtr->keptFiles),
      m_logDir(dir),
      m_flushInterval(static_cast<uint32_t>(m_logConfigPtr->flushInterval)),
      m_lastFlush(std::chrono::steady_clock::now()),
      m_flushBytes(static_cast<uint64_t>(m_logConfigPtr->flushThreshold) * 1024) {
    roll_file();
}

void FileWriter::write(const KivLogLine& line) {
    append(line);
    flush_if_due();
}

void FileWriter::append(const KivLogLine& line) {
    check_file();
    const uint64_t before = m_stream->position();
    line.stringify(*m_stream);
    const uint64_t after = m_stream->position();
    // What a failed write could not write does not count; after a write, what the
    // file holds counts, also when someone else has truncated it.
    m_bytesWritten = static_cast<int64_t>(after);
    m_unflushed += after > before ? after - before : 0;

    if (m_unflushed >= m_flushBytes) {
        flush();
    }
    if (m_bytesWritten > static_cast<int64_t>(m_rollSize)) {
        // Only bytes that reach the disk count, as the file holds them after the write;
        // the roll would flush them anyway.
        flush();
        m_bytesWritten = static_cast<int64_t>(m_stream->position());
        if (m_bytesWritten > static_cast<int64_t>(m_rollSize)) {
            roll_file();
        }
    }
}

void FileWriter::flush_if_due() {
    const auto sinceFlush = std::chrono::steady_clock::now() - m_lastFlush;
    if (static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(sinceFlush).count()) >=
        m_flushInterval) {
        flush();
    }
}

void FileWriter::flush() {
    m_stream->flush();
    m_unflushed = 0;
    m_lastFlush = std::chrono::steady_clock::now();
}

void FileWriter::close() noexcept {
    if (m_stream) {
        m_stream->close();
    }
    m_unflushed = 0;
    m_lastFlush = std::chrono::steady_clock::now();
}

void FileWriter::roll_file() {
    if (is_open()) {
        close();
    }
    ++m_fileNumber;
    open_file();
}

std::string FileWriter::current_path() const {
    return m_baseName + "." + std::to_string(m_fileNumber) + ".txt";
}

void FileWriter::open_file() {
    const std::string path = current_path();
    m_stream = std::make_unique<LogFileStream>(path);
    // Bytes of an earlier run under the same name count toward the roll size.
    m_bytesWritten = static_cast<int64_t>(m_stream->position());
    m_lastOpenCheck = std::chrono::steady_clock::now();
    if (!m_stream->is_open()) {
        if (!m_openFailureReported) {
            tell_operator("kivsecRovav: cannot open log file " + path + ": " +
                          std::strerror(m_stream->open_error()) + "; logging to the console only until it opens\n");
            m_openFailureReported = true;
        }
        return;
    }
    m_openFailureReported = false;
    // Only a file that opened: a failed open must not cost an older log.
    deleteLogFile(m_logDir, m_maxFiles, fs::path(path).filename().string());
}

void FileWriter::check_file() {
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastOpenCheck < kOpenCheckInterval) {
        return;
    }
    m_lastOpenCheck = now;
    if (!is_open()) {
        std::error_code ec;
        fs::create_directories(m_logDir, ec);
        open_file();
    } else if (!m_stream->is_at(current_path())) {
        // Removed, or moved away by a rotation: what it gets now no one reads.
        close();
        open_file();
    }
}

void FileWriter::deleteLogFile(const std::string& dir, int maxFiles, const std::string& keepName) {
    struct Entry {
        fs::path path;
        int32_t mtime; // whole seconds
        bool keep;
    };
    std::vector<Entry> entries;

    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statusEc;
        if (fs::is_directory(it->status(statusEc))) {
            continue;
        }
        // An entry whose time cannot be read (a dangling link) sorts as oldest.
        struct stat st{};
        const int32_t mtime = ::stat(it->path().c_str(), &st) == 0 ? static_cast<int32_t>(st.st_mtime) : 0;
        const bool keep = !keepName.empty() && it->path().filename() == keepName;
        entries.push_back({it->path(), mtime, keep});
    }

    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.keep != b.keep) {
            return a.keep;
        }
        return a.mtime > b.mtime;
    });
    for (size_t i = static_cast<size_t>(std::max(maxFiles, 0)); i < entries.size(); ++i) {
        if (!entries[i].keep) {
            std::error_code removeEc;
            fs::remove(entries[i].path, removeEc);
        }
    }
}

} // namespace KivAsyncLog
