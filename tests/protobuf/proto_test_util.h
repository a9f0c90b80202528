// Helpers shared by the schema tests: hex byte strings, messages by full name,
// and the runtime's report lines on standard error.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <vector>

namespace kivtest {

// "0A 0b ff" -> bytes; blanks are ignored, anything else but hex digits aborts.
std::string fromHex(const std::string& hex);
std::string toHex(const std::string& bytes);

// A fresh generated message of the given full name, or null when the pool has none.
std::unique_ptr<google::protobuf::Message> newMessage(const std::string& fullName);

// One line of a message in text form, unknown fields by number.
std::string singleLineText(const google::protobuf::Message& msg);

// Reports of the protobuf runtime in its own form "[libprotobuf LEVEL file:line] text".
struct RuntimeReport {
    std::string level;
    std::string text;
};

// Splits captured standard error into report lines; a line of any other
// form is returned with an empty level and the whole line as text.
std::vector<RuntimeReport> parseRuntimeReports(const std::string& captured);

} // namespace kivtest
