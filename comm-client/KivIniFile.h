#pragma once

#include <cstddef>
#include <string>
#include <vector>

// inih reads at most this many bytes of a line at a time and parses what follows them
// as a line of its own; the '\n' after a line of just this length reads as an empty line,
// which changes nothing.
constexpr std::size_t kIniLongestLine = 199;

// A value left out because one of its lines does not fit in kIniLongestLine bytes.
struct KivIniRefusal {
    std::size_t lineNumber;  // of the line too long, from 1
    std::string key;
};

// A configuration file as inih can take it: for INIReader(const char*, std::size_t).
struct KivIniText {
    std::string text;
    std::vector<KivIniRefusal> refusals;
};

// Every line of the file fits in what inih reads at once and means what the whole line
// would mean to inih: a longer line is given in its shortest form of the same meaning
// (without its comment, inline comment or surplus blanks), and where even that is too
// long, the value it belongs to is left out whole and named in refusals. A missing or
// unreadable file reads as empty.
KivIniText readIniFile(const std::string& path);
