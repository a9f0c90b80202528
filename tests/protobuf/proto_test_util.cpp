/*
 * Converts between spaced hex text and raw byte strings, builds fresh generated messages from a
 * full type name, prints a message as one line of protobuf text, and splits captured standard
 * error into runtime report records. The functions share no state and can be called in any order.
 * parseRuntimeReports hands each line to parseReportLine and keeps any line that does not match as
 * a record with an empty level.
 */
#include "proto_test_util.h"

#include <google/protobuf/text_format.h>

#include <cctype>
#include <sstream>
#include <stdexcept>

namespace kivtest {

std::string fromHex(const std::string& hex)
{
    std::string bytes;
    // Holds the high nibble of the byte being built, or -1 when none is open; for "0A", 0 is held,
    // then 0*16+10 pushes the byte 0x0A.
    int pending = -1;
    for (char c : hex) {
        if (c == ' ')
            continue;
        // The cast keeps chars above 0x7F from reaching isxdigit as negative values, which the C
        // library does not accept.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw std::invalid_argument("not a hex digit in: " + hex);
        int nibble = std::stoi(std::string(1, c), nullptr, 16);
        if (pending < 0) {
            pending = nibble;
        } else {
            bytes.push_back(static_cast<char>(pending * 16 + nibble));
            pending = -1;
        }
    }
    // An odd digit count leaves one nibble pending, so the input cannot be split into whole bytes.
    if (pending >= 0)
        throw std::invalid_argument("odd number of hex digits in: " + hex);
    return bytes;
}

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char b : bytes) {
        // A blank goes only between bytes, so the output has the "0A 0B" form that fromHex reads
        // back; an empty input gives an empty string.
        if (!hex.empty())
            hex.push_back(' ');
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0x0F]);
    }
    return hex;
}

std::unique_ptr<google::protobuf::Message> newMessage(const std::string& fullName)
{
    const auto* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
    if (descriptor == nullptr)
        return nullptr;
    const auto* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    if (prototype == nullptr)
        return nullptr;
    // New() gives a fresh message of the prototype's type, owned by the returned pointer.
    return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

std::string singleLineText(const google::protobuf::Message& msg)
{
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    std::string text;
    printer.PrintToString(msg, &text);
    // Strips trailing blanks the single-line printer may leave, so expected texts in the tests
    // carry none.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// One line "[libprotobuf LEVEL file:line] text"; false for any other form.
static bool parseReportLine(const std::string& line, RuntimeReport& report)
{
    static const std::string prefix = "[libprotobuf ";
    // rfind from position 0 can only match at the very start, so this is a prefix test.
    if (line.rfind(prefix, 0) != 0)
        return false;
    const auto levelEnd = line.find(' ', prefix.size());
    const auto locationEnd = line.find("] ", prefix.size());
    // The level word must end before the "] " that closes the location.
    if (levelEnd == std::string::npos || locationEnd == std::string::npos || levelEnd > locationEnd)
        return false;
    const std::string level = line.substr(prefix.size(), levelEnd - prefix.size());
    const std::string location = line.substr(levelEnd + 1, locationEnd - levelEnd - 1);
    const auto colon = location.rfind(':');
    // Needs a non-empty level, a non-empty file part before the last colon and at least one
    // character after it.
    if (level.empty() || colon == std::string::npos || colon == 0 || colon + 1 == location.size())
        return false;
    for (char c : level)
        if (!std::isupper(static_cast<unsigned char>(c)))
            return false;
    for (size_t i = colon + 1; i < location.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(location[i])))
            return false;
    // The text is everything after "] ", taken from the whole line.
    report = {level, line.substr(locationEnd + 2)};
    return true;
}

std::vector<RuntimeReport> parseRuntimeReports(const std::string& captured)
{
    std::vector<RuntimeReport> reports;
    std::istringstream lines(captured);
    std::string line;
    while (std::getline(lines, line)) {
        RuntimeReport report;
        // A line of any other form is still counted, so tests that expect an exact number of
        // reports also catch stray output.
        if (!parseReportLine(line, report))
            report = {"", line};
        reports.push_back(report);
    }
    return reports;
}

} // namespace kivtest
