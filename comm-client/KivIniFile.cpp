#include "KivIniFile.h"

#include <ini.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

// The buffer holds the line and the terminating NUL.
static_assert(kIniLongestLine == INI_MAX_LINE - 1, "kIniLongestLine must follow inih's line buffer");

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trimLeft(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view trimRight(std::string_view text) {
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trim(std::string_view text) { return trimLeft(trimRight(text)); }

// Text before inih's inline comment: a ';' right after a blank.
std::string_view withoutInlineComment(std::string_view text) {
    for (std::size_t at = text.find(';'); at != std::string_view::npos; at = text.find(';', at + 1)) {
        if (at > 0 && isBlank(text[at - 1])) return text.substr(0, at);
    }
    return text;
}

// A line as inih's rules read it.
struct IniLine {
    enum class Kind {
        Neutral,       // blank, comment, or no section and no key: sets nothing
        Section,       // name
        Key,           // name and value
        Continuation,  // value: one more line of the value of the key before
    };
    Kind kind = Kind::Neutral;
    std::string_view name;
    std::string_view value;
};

// continuable: a key is open, so that an indented line extends its value.
IniLine parseIniLine(std::string_view line, bool continuable) {
    const std::string_view start = trim(line);
    if (start.empty() || start.front() == ';' || start.front() == '#') return {};
    if (continuable && isBlank(line.front())) return {IniLine::Kind::Continuation, {}, start};

    const std::string_view code = withoutInlineComment(start);
    if (code.front() == '[') {
        const std::size_t close = code.find(']');
        if (close == std::string_view::npos) return {};
        return {IniLine::Kind::Section, code.substr(1, close - 1), {}};
    }
    const std::size_t separator = code.find_first_of("=:");
    if (separator == std::string_view::npos) return {};
    return {IniLine::Kind::Key, trimRight(code.substr(0, separator)), trim(code.substr(separator + 1))};
}

// The shortest line that inih reads as it reads the line parsed.
std::string shortestForm(const IniLine& parsed) {
    switch (parsed.kind) {
        case IniLine::Kind::Neutral:
            return {};
        case IniLine::Kind::Section:
            // No section we read has so long a name; inih keeps far fewer of its bytes anyway.
            return "[" + std::string(parsed.name.substr(0, kIniLongestLine - 2)) + "]";
        case IniLine::Kind::Key:
            return std::string(parsed.name) + "=" + std::string(parsed.value);
        case IniLine::Kind::Continuation:
            return " " + std::string(parsed.value);
    }
    return {};
}

std::optional<std::string> fitted(std::string_view line, const IniLine& parsed) {
    // Blanks in front mean something only to a continuation line; without them no other
    // line is taken for one where a refused key line before it is left out.
    if (parsed.kind != IniLine::Kind::Continuation) line = trimLeft(line);
    if (line.size() <= kIniLongestLine) return std::string(line);
    std::string shortest = shortestForm(parsed);
    if (shortest.size() <= kIniLongestLine) return shortest;
    return std::nullopt;
}

// The key whose value an indented line extends.
struct OpenValue {
    std::string key;                 // empty: none
    std::vector<std::size_t> lines;  // its lines among the prepared ones
    bool refused = false;
};

KivIniText prepare(std::string_view text) {
    KivIniText result;
    std::vector<std::string> lines;
    OpenValue open;
    const bool marked = text.substr(0, kUtf8Bom.size()) == kUtf8Bom;
    if (marked) text.remove_prefix(kUtf8Bom.size());
    for (std::size_t begin = 0, number = 1; begin < text.size(); ++number) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        std::string_view line = text.substr(begin, end - begin);
        begin = end + 1;
        // inih sees a line as a C string; the NUL would end the whole buffer.
        line = line.substr(0, line.find('\0'));

        const IniLine parsed = parseIniLine(line, !open.key.empty());
        std::optional<std::string> prepared = fitted(line, parsed);
        switch (parsed.kind) {
            case IniLine::Kind::Neutral:
                break;
            case IniLine::Kind::Section:
                open = {};
                break;
            case IniLine::Kind::Key:
                open = {std::string(parsed.name), {}, false};
                [[fallthrough]];
            case IniLine::Kind::Continuation:
                if (!prepared && !open.refused) {
                    // Left out whole: a part of it would be a value nobody wrote.
                    for (const std::size_t earlier : open.lines) lines[earlier].clear();
                    open.refused = true;
                    result.refusals.push_back({number, open.key});
                }
                if (open.refused) {
                    prepared.reset();
                } else {
                    open.lines.push_back(lines.size());
                }
                break;
        }
        lines.push_back(prepared.value_or(std::string()));
    }
    // inih skips a byte order mark at the start of its first line only. On a line of its
    // own, the file's mark is the one it skips, as it does reading the file itself: a
    // second one stays in the first line, and that line keeps its 199 bytes.
    if (marked) result.text = std::string(kUtf8Bom) + '\n';
    for (const std::string& line : lines) result.text += line + '\n';
    return result;
}

}  // namespace

KivIniText readIniFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return prepare(text);
}
