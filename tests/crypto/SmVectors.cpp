/*
 * Reads the known-answer file named by KIV_SM_VECTORS once per suite, as name=hex lines, into a
 * static map that every fixture shares. SetUp fails each test when the file could not be read, and
 * bytes looks names up in the map.
 */
#include "SmVectors.h"

#include <fstream>
#include <stdexcept>

namespace crypto::test {

std::optional<std::map<std::string, std::string>> SmVectorsTest::s_vectors;

std::string from_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        throw std::invalid_argument("odd hex length");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

void SmVectorsTest::SetUpTestSuite()
{
    // The map is static, so a suite that runs later reuses what an earlier one loaded.
    if (s_vectors)
        return;
    std::ifstream file(KIV_SM_VECTORS);
    // An unreadable file leaves s_vectors empty, which SetUp then reports in each test.
    if (!file)
        return;
    std::map<std::string, std::string> vectors;
    std::string line;
    while (std::getline(file, line)) {
        const auto equals = line.find('=');
        // Blank lines, lines starting with # and lines without = are skipped; when a name repeats,
        // the last value wins.
        if (line.empty() || line[0] == '#' || equals == std::string::npos)
            continue;
        vectors[line.substr(0, equals)] = from_hex(line.substr(equals + 1));
    }
    s_vectors = std::move(vectors);
}

void SmVectorsTest::SetUp()
{
    ASSERT_TRUE(s_vectors) << "known-answer vectors not readable at " << KIV_SM_VECTORS;
}

std::string SmVectorsTest::bytes(const std::string& name)
{
    const auto found = s_vectors->find(name);
    EXPECT_NE(found, s_vectors->end()) << "no vector " << name;
    // A missing name has already failed the test; an empty string lets the test go on.
    return found == s_vectors->end() ? std::string() : found->second;
}

} // namespace crypto::test
