#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace KivAsyncLog {

enum class LogLevel : uint8_t { INFO = 0, DEBUG = 1, WARN = 2, ERROR = 3 };

// "INFO", "DEBUG", "WARN", "ERROR", or "XXXX" for a value outside the enumeration.
const char* level_name(LogLevel level);

// Appends a time stamp in microseconds since the epoch as local time,
// "%Y-%m-%d %T." followed by the microseconds in six digits.
void format_timestamp(std::string& out, uint64_t microsSinceEpoch);

// Text that came from a peer, as a record may carry it: printable ASCII stays, the
// backslash becomes "\\" and every other byte an escape such as "\n" or "\x9b", so that
// the text cannot start a record of its own or steer a terminal, and reads back as it came.
std::string peer_text(std::string_view text);

// One log record: a fixed binary header followed by tagged arguments, rendered
// to text only when it is written (or echoed).
class KivLogLine {
public:
    // The two names must have static storage: only their addresses are kept.
    KivLogLine(LogLevel level, const char* file, const char* function, uint32_t line);
    ~KivLogLine();

    KivLogLine(KivLogLine&& other) noexcept;
    KivLogLine& operator=(KivLogLine&& other) noexcept;
    KivLogLine(const KivLogLine&) = delete;
    KivLogLine& operator=(const KivLogLine&) = delete;

    KivLogLine& operator<<(char arg);
    KivLogLine& operator<<(int32_t arg);
    KivLogLine& operator<<(uint32_t arg);
    KivLogLine& operator<<(int64_t arg);
    KivLogLine& operator<<(uint64_t arg);
    KivLogLine& operator<<(long long arg) { return *this << static_cast<int64_t>(arg); }
    KivLogLine& operator<<(unsigned long long arg) { return *this << static_cast<uint64_t>(arg); }
    KivLogLine& operator<<(double arg);
    KivLogLine& operator<<(const std::string& arg);

    // A string literal: only its address is stored, so it must outlive the record.
    template <size_t N>
    KivLogLine& operator<<(const char (&arg)[N]) {
        encode_literal(arg);
        return *this;
    }

    // A writable character array may change or vanish before the writer renders
    // it: its characters are copied.
    template <size_t N>
    KivLogLine& operator<<(char (&arg)[N]) {
        encode_c_string(arg);
        return *this;
    }

    // Character pointers are copied. Templates, so that a literal prefers the
    // array overload above instead of decaying to a pointer.
    template <typename Arg>
    std::enable_if_t<std::is_same_v<Arg, const char*> || std::is_same_v<Arg, char*>, KivLogLine&>
    operator<<(const Arg& arg) {
        encode_c_string(arg);
        return *this;
    }

    void resize_buffer_if_needed(size_t additionalBytes);
    // Appends the record's text.
    void render(std::string& out) const;
    // Writes the text to the stream in one piece; flushes it after an ERROR record.
    void stringify(std::ostream& os) const;
    std::string getLineLogInfo() const;

    LogLevel level() const { return m_level; }
    size_t buffer_size() const { return m_bufferSize; }

private:
    static constexpr size_t kInlineSize = 216;

    char* buffer();
    const char* buffer() const;
    // Appends raw bytes; the caller has made room.
    template <typename T>
    void put(const T& value);
    template <typename T>
    void encode(T value, uint8_t tag);
    void encode_literal(const char* literal);
    void encode_c_string(const char* text);
    void encode_c_string(const char* text, size_t length, bool trailingBlank);

    size_t m_bytesUsed;
    size_t m_bufferSize;
    LogLevel m_level;
    std::unique_ptr<char[]> m_heapBuffer;
    char m_inlineBuffer[kInlineSize];
};

} // namespace KivAsyncLog
