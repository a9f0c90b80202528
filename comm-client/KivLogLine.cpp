/*
 * Encodes a log record as raw bytes and later decodes them as text. The constructor writes a fixed
 * header, and each operator<< appends a tag byte and then the value. The buffer starts inline and
 * moves to the heap once a record outgrows it. render reads the bytes back in the same order: a
 * bracketed header line, each argument followed by a blank, and a closing empty line. stringify
 * hands that text to the stream in one write. For file, function and literals only the pointer is
 * stored and read at render time; copied strings carry their own bytes.
 */
#include "KivLogLine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <thread>

namespace KivAsyncLog {

namespace {

// Header: time stamp, thread id, file name address, function name address,
// line, level; no tags.
constexpr size_t kHeaderSize = 8 + 8 + 8 + 8 + 4 + 1;

// Each argument's value follows one of these bytes, and render picks the value's size and form
// from it; a byte above kTagCopiedString ends decoding.
enum ArgTag : uint8_t {
    kTagChar = 0,
    kTagUint32 = 1,
    kTagUint64 = 2,
    kTagInt32 = 3,
    kTagInt64 = 4,
    kTagDouble = 5,
    kTagLiteral = 6,
    kTagCopiedString = 7,
};

static_assert(sizeof(std::thread::id) == 8 && std::is_trivially_copyable_v<std::thread::id>,
              "the thread id is stored as 8 raw bytes");

// Cached per thread, so each record's header costs no get_id call.
std::thread::id this_thread_id() {
    thread_local const std::thread::id id = std::this_thread::get_id();
    return id;
}

uint64_t now_micros() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Divisors for the six microsecond digits in format_timestamp.
constexpr unsigned long long kPowersOfTen[6] = {1, 10, 100, 1000, 10000, 100000};

// Buffer bytes carry no alignment, so values are copied out rather than cast in place.
template <typename T>
T read_at(const char*& cursor) {
    T value;
    std::memcpy(&value, cursor, sizeof(T));
    cursor += sizeof(T);
    return value;
}

// The forms an ostream with default settings gives, built without a stream.
template <typename Integer>
void append_number(std::string& out, Integer value) {
    // 24 bytes hold any 64-bit value in decimal with its sign, so to_chars cannot fail here.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, result.ptr);
}

void append_double(std::string& out, double value) {
    char digits[32];
    // Six significant digits: 0.1 prints "0.1", 1234567.0 prints "1.23457e+06"; the min keeps a
    // truncated result inside the buffer.
    const int length = std::snprintf(digits, sizeof(digits), "%.*g", 6, value);
    if (length > 0) {
        out.append(digits, std::min<size_t>(static_cast<size_t>(length), sizeof(digits) - 1));
    }
}

void append_thread_id(std::string& out, std::thread::id id) {
    // A default-constructed id prints this text instead of a number.
    if (id == std::thread::id()) {
        out += "thread::id of a non-executing thread";
        return;
    }
    unsigned long native;
    static_assert(sizeof(native) == sizeof(id), "the thread id is the native handle");
    std::memcpy(&native, &id, sizeof(native));
    append_number(out, native);
}

// A null name prints nothing, as it would on a stream (which would also fail).
void append_text(std::string& out, const char* text) {
    if (text != nullptr) {
        out += text;
    }
}

} // namespace

const char* level_name(LogLevel level) {
    switch (level) {
    case LogLevel::INFO: return "INFO";
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::WARN: return "WARN";
    case LogLevel::ERROR: return "ERROR";
    }
    return "XXXX";
}

// Printable ASCII passes through, and a backslash is doubled. Other bytes become escapes: bytes
// 'a', '\n', 0x01 give a\n\x01 as six visible characters.
std::string peer_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7e && c != '\\') {
            out += c;
            continue;
        }
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
        }
    }
    return out;
}

void format_timestamp(std::string& out, uint64_t microsSinceEpoch) {
    // Records of one second share their date and time: each thread converts a second
    // once (localtime_r takes a process-wide lock, and the zone is read only once).
    struct Second {
        // -1 makes the first call on each thread convert its second.
        std::time_t seconds = -1;
        char text[48];
        size_t length = 0;
    };
    thread_local Second last;
    const std::time_t seconds = static_cast<std::time_t>(microsSinceEpoch / 1000000);
    if (seconds != last.seconds) {
        std::tm local{};
        localtime_r(&seconds, &local);
        last.length = std::strftime(last.text, sizeof(last.text), "%Y-%m-%d %T.", &local);
        last.seconds = seconds;
    }
    char micros[6];
    // For fraction 123456, digit 5 gets 123456/1%10 = 6 and digit 0 gets 123456/100000%10 = 1,
    // giving "123456", zero-padded to six places.
    const unsigned long long fraction = microsSinceEpoch % 1000000;
    for (int digit = 5; digit >= 0; --digit) {
        micros[digit] = static_cast<char>('0' + fraction / kPowersOfTen[5 - digit] % 10);
    }
    out.append(last.text, last.length);
    out.append(micros, sizeof(micros));
}

// Makes no room itself: callers reserve first, except the constructor, whose header must fit in
// the inline buffer.
template <typename T>
void KivLogLine::put(const T& value) {
    std::memcpy(buffer() + m_bytesUsed, &value, sizeof(T));
    m_bytesUsed += sizeof(T);
}

// One tag byte, then the value's raw bytes.
template <typename T>
void KivLogLine::encode(T value, uint8_t tag) {
    resize_buffer_if_needed(1 + sizeof(T));
    put(tag);
    put(value);
}

KivLogLine::KivLogLine(LogLevel level, const char* file, const char* function, uint32_t line)
    : m_bytesUsed(0), m_bufferSize(kInlineSize), m_level(level) {
    put(now_micros());
    put(this_thread_id());
    put(file);
    put(function);
    put(line);
    put(level);
}

KivLogLine::~KivLogLine() = default;

// Starts as an empty inline record so the assignment below has a valid state to overwrite.
KivLogLine::KivLogLine(KivLogLine&& other) noexcept
    : m_bytesUsed(0), m_bufferSize(kInlineSize), m_level(other.m_level) {
    *this = std::move(other);
}

KivLogLine& KivLogLine::operator=(KivLogLine&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    m_bytesUsed = other.m_bytesUsed;
    m_bufferSize = other.m_bufferSize;
    m_level = other.m_level;
    m_heapBuffer = std::move(other.m_heapBuffer);
    // With no heap buffer, the data lives inline in other and has to be copied byte by byte.
    if (!m_heapBuffer) {
        std::memcpy(m_inlineBuffer, other.m_inlineBuffer, m_bytesUsed);
    }
    // other's heap pointer is already taken; with 0 bytes used, it renders nothing.
    other.m_bytesUsed = 0;
    other.m_bufferSize = kInlineSize;
    return *this;
}

char* KivLogLine::buffer() {
    return m_heapBuffer ? m_heapBuffer.get() : m_inlineBuffer;
}

const char* KivLogLine::buffer() const {
    return m_heapBuffer ? m_heapBuffer.get() : m_inlineBuffer;
}

void KivLogLine::resize_buffer_if_needed(size_t additionalBytes) {
    const size_t required = m_bytesUsed + additionalBytes;
    if (required <= m_bufferSize) {
        return;
    }
    // The first spill takes at least 512 bytes, and later growth at least doubles. Example: a heap
    // buffer of 550 bytes that needs 600 grows to max(1100, 600) = 1100.
    const size_t newSize = m_heapBuffer ? std::max(2 * m_bufferSize, required)
                                        : std::max<size_t>(512, required);
    std::unique_ptr<char[]> grown(new char[newSize]);
    std::memcpy(grown.get(), buffer(), m_bytesUsed);
    m_heapBuffer = std::move(grown);
    m_bufferSize = newSize;
}

void KivLogLine::encode_literal(const char* literal) {
    encode<const char*>(literal, kTagLiteral);
}

// A null pointer stores nothing, so no tag appears for it.
void KivLogLine::encode_c_string(const char* text) {
    if (text != nullptr) {
        encode_c_string(text, std::strlen(text), false);
    }
}

// Stores tag, text, optional blank and a terminating NUL, i.e. stored + 2 bytes. "ab" with a blank
// takes 5 bytes, while an empty string without a blank takes none.
void KivLogLine::encode_c_string(const char* text, size_t length, bool trailingBlank) {
    const size_t stored = length + (trailingBlank ? 1 : 0);
    if (stored == 0) {
        return;
    }
    resize_buffer_if_needed(stored + 2);
    char* out = buffer() + m_bytesUsed;
    *out++ = static_cast<char>(kTagCopiedString);
    std::memcpy(out, text, length);
    out += length;
    if (trailingBlank) {
        *out++ = ' ';
    }
    *out = '\0';
    m_bytesUsed += stored + 2;
}

KivLogLine& KivLogLine::operator<<(char arg) {
    encode<char>(arg, kTagChar);
    return *this;
}

KivLogLine& KivLogLine::operator<<(int32_t arg) {
    encode<int32_t>(arg, kTagInt32);
    return *this;
}

KivLogLine& KivLogLine::operator<<(uint32_t arg) {
    encode<uint32_t>(arg, kTagUint32);
    return *this;
}

KivLogLine& KivLogLine::operator<<(int64_t arg) {
    encode<int64_t>(arg, kTagInt64);
    return *this;
}

KivLogLine& KivLogLine::operator<<(uint64_t arg) {
    encode<uint64_t>(arg, kTagUint64);
    return *this;
}

KivLogLine& KivLogLine::operator<<(double arg) {
    encode<double>(arg, kTagDouble);
    return *this;
}

KivLogLine& KivLogLine::operator<<(const std::string& arg) {
    // The stored copy is NUL-terminated: text after an embedded NUL is cut so
    // that rendering stays in step with the tags that follow.
    const size_t length = std::min(arg.size(), arg.find('\0'));
    encode_c_string(arg.data(), length, true);
    return *this;
}

// Decodes in exactly the order the constructor and operator<< wrote; any change to one side has to
// be made on the other.
void KivLogLine::render(std::string& out) const {
    if (m_bytesUsed < kHeaderSize) {
        return; // a moved-from record
    }
    const char* cursor = buffer();
    const char* const end = cursor + m_bytesUsed;

    const auto timestamp = read_at<uint64_t>(cursor);
    const auto threadId = read_at<std::thread::id>(cursor);
    const auto file = read_at<const char*>(cursor);
    const auto function = read_at<const char*>(cursor);
    const auto line = read_at<uint32_t>(cursor);
    const auto level = read_at<LogLevel>(cursor);

    out += '[';
    format_timestamp(out, timestamp);
    out += "][";
    out += level_name(level);
    out += "][";
    append_thread_id(out, threadId);
    out += "][";
    append_text(out, file);
    out += ':';
    append_text(out, function);
    out += ':';
    append_number(out, line);
    out += "行]\n";

    while (cursor < end) {
        const auto tag = read_at<uint8_t>(cursor);
        // An unknown tag stops decoding here, since its value's size cannot be known.
        if (tag > kTagCopiedString) {
            break;
        }
        switch (tag) {
        case kTagChar: out += read_at<char>(cursor); break;
        case kTagUint32: append_number(out, read_at<uint32_t>(cursor)); break;
        case kTagUint64: append_number(out, read_at<uint64_t>(cursor)); break;
        case kTagInt32: append_number(out, read_at<int32_t>(cursor)); break;
        case kTagInt64: append_number(out, read_at<int64_t>(cursor)); break;
        case kTagDouble: append_double(out, read_at<double>(cursor)); break;
        case kTagLiteral: append_text(out, read_at<const char*>(cursor)); break;
        case kTagCopiedString: {
            // The copied string runs up to the NUL that encode_c_string wrote; the cursor then
            // skips past it.
            const size_t length = std::strlen(cursor);
            out.append(cursor, length);
            cursor += length + 1;
            continue; // a copied string carries its own blank, if any
        }
        }
        // Every value except a copied string is followed by one blank.
        out += ' ';
    }
    // The record ends with an empty line, which the console echo and the file stream use to find
    // record ends.
    out += "\n\n";
}

void KivLogLine::stringify(std::ostream& os) const {
    // One buffer per thread, reused: the text is built off the stream and handed over
    // in one piece.
    thread_local std::string text;
    // The per-thread string keeps its capacity between records, so steady logging stops allocating
    // here.
    text.clear();
    render(text);
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Levels ordered above WARN are flushed at once. A moved-from record writes zero bytes and
    // never flushes.
    if (m_bytesUsed >= kHeaderSize && m_level > LogLevel::WARN) {
        os.flush();
    }
}

std::string KivLogLine::getLineLogInfo() const {
    std::string text;
    // Sized for the header line plus the inline arguments, to avoid regrowth in the common case.
    text.reserve(kInlineSize + 96);
    render(text);
    return text;
}

} // namespace KivAsyncLog
