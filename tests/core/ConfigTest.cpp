/*
 * Checks how KivGlobalInfoManager::loadConfig reads config/config.ini from the current directory.
 * The fixture gives each case a fresh temporary directory. load() writes the file and reloads the
 * shared singleton, returning what reached stderr, and expectServeInfo compares the resulting
 * server address. Table-driven cases cover the IPInfo keys, strtol-style port parsing with its
 * 1-65535 range, lines longer than the 199 bytes inih reads at once, a leading UTF-8 byte order
 * mark, and the Trust section's SM2 keys and key-file password. Since one instance serves every
 * case, the tests expect each load to reset whatever the file leaves out.
 */
#include "KivGlobalInfoManager.h"
#include "crypto/Sm2.h"

#include <unistd.h>

#include <INIReader.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ConsoleCapture.h"

namespace fs = std::filesystem;

namespace {

// The config subdirectory does not exist in a fresh temporary directory, so it is created first.
// The temporary ofstream is flushed and closed at the end of the statement.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs each case in a fresh temporary current directory and goes back afterwards.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previousDir = fs::current_path();
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern string itself becomes the
        // new directory's path.
        std::string pattern = (fs::temp_directory_path() / "kiv-config-XXXXXX").string();
        // A fatal assertion in SetUp makes gtest skip the test body.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        // loadConfig is expected to find config/config.ini relative to the current directory, so
        // every case runs from here.
        fs::current_path(m_dir);
    }
    void TearDown() override {
        // The process leaves the directory before it is removed, so it never sits in a deleted
        // working directory.
        fs::current_path(m_previousDir);
        fs::remove_all(m_dir);
    }

    // Loads text as the current directory's config/config.ini; returns what stderr got.
    std::string load(const std::string& text) {
        writeFile(m_dir / "config" / "config.ini", text);
        return loadAsIs();
    }
    std::string loadAsIs() {
        kivtest::ConsoleCapture capture(kivtest::ConsoleCapture::Stream::Stderr);
        KivGlobalInfoManager::getInstance()->loadConfig();
        return capture.take();
    }
    // Loads the text of a table row and checks the server address and what stderr got.
    void expectServeInfo(const std::string& text, const std::string& ip, int port, const std::string& stderrText) {
        EXPECT_EQ(load(text), stderrText);
        const STServeInfo info = KivGlobalInfoManager::getInstance()->getServeInfo();
        EXPECT_EQ(info.ip, ip);
        EXPECT_EQ(info.port, port);
    }

    fs::path m_previousDir;
    fs::path m_dir;
};

}  // namespace

TEST_F(ConfigTest, FileContentsGiveTheServerAddressWithThePortReadLikeStrtolBaseZeroInsideTheTcpRange) {
    struct Case {
        const char* name;
        const char* text;
        const char* ip;
        int port;
        const char* stderrText;
    };
    const Case cases[] = {
        {"both keys", "[IPInfo]\nIP=192.0.2.7\nPORT=7400\n", "192.0.2.7", 7400, ""},
        {"empty IP is kept", "[IPInfo]\nIP=\nPORT=7400\n", "", 7400, ""},
        {"names without regard to case", "[ipinfo]\nip=192.0.2.8\nport=7401\n", "192.0.2.8", 7401, ""},
        {"comments and colon separator", "; head\n[IPInfo]\n# note\nIP: 192.0.2.9\nPORT : 7402\n", "192.0.2.9",
         7402, ""},
        {"key given twice", "[IPInfo]\nIP=192.0.2.1\nIP=192.0.2.2\nPORT=7403\nPORT=7404\n", "192.0.2.1\n192.0.2.2",
         7403, ""},
        {"malformed line in between", "[IPInfo]\nIP=192.0.2.3\nthis is no key\nPORT=7405\n", "192.0.2.3", 7405, ""},
        {"other section only", "[Other]\nIP=192.0.2.4\nPORT=7406\n", "0.0.0.0", 7300, ""},
        {"empty file", "", "0.0.0.0", 7300, ""},
        {"PORT=0x1C84", "[IPInfo]\nIP=10.1.2.3\nPORT=0x1C84\n", "10.1.2.3", 7300, ""},
        {"PORT=0x1F90", "[IPInfo]\nIP=10.1.2.3\nPORT=0x1F90\n", "10.1.2.3", 8080, ""},
        {"PORT=017", "[IPInfo]\nIP=10.1.2.3\nPORT=017\n", "10.1.2.3", 15, ""},
        {"PORT=8080abc", "[IPInfo]\nIP=10.1.2.3\nPORT=8080abc\n", "10.1.2.3", 8080, ""},
        {"PORT=abc", "[IPInfo]\nIP=10.1.2.3\nPORT=abc\n", "10.1.2.3", 7300, ""},
        {"PORT=", "[IPInfo]\nIP=10.1.2.3\nPORT=\n", "10.1.2.3", 7300, ""},
        {"PORT=1", "[IPInfo]\nIP=10.1.2.3\nPORT=1\n", "10.1.2.3", 1, ""},
        {"PORT=65535", "[IPInfo]\nIP=10.1.2.3\nPORT=65535\n", "10.1.2.3", 65535, ""},
        {"PORT=70000", "[IPInfo]\nIP=10.1.2.3\nPORT=70000\n", "10.1.2.3", 7300,
         "config.ini: PORT 70000 is outside 1-65535, using 7300\n"},
        {"PORT=-1", "[IPInfo]\nIP=10.1.2.3\nPORT=-1\n", "10.1.2.3", 7300,
         "config.ini: PORT -1 is outside 1-65535, using 7300\n"},
        {"PORT=0", "[IPInfo]\nIP=10.1.2.3\nPORT=0\n", "10.1.2.3", 7300,
         "config.ini: PORT 0 is outside 1-65535, using 7300\n"},
        // Would narrow to 7300 as an int.
        {"PORT=4294974596", "[IPInfo]\nIP=10.1.2.3\nPORT=4294974596\n", "10.1.2.3", 7300,
         "config.ini: PORT 4294974596 is outside 1-65535, using 7300\n"},
    };
    for (const auto& c : cases) {
        // The loop body is shared, so the case name is attached to every failure raised inside
        // expectServeInfo.
        SCOPED_TRACE(c.name);
        expectServeInfo(c.text, c.ip, c.port, c.stderrText);
    }
}

namespace {

// inih reads at most this many bytes of a line at a time and parses what follows them
// as a line of its own.
constexpr std::size_t kIniRead = 199;

// head, filled up to the bytes inih reads at once, then tail: where inih would start
// a new line.
std::string overlong(const std::string& head, const std::string& tail, char fill = '.') {
    // head must be at most kIniRead bytes, or the unsigned subtraction wraps. For example,
    // overlong("# ", "PORT=7777") gives "# ", then 197 dots, then PORT=7777, which starts at byte
    // 200.
    return head + std::string(kIniRead - head.size(), fill) + tail;
}

// The result is exactly length bytes long. ofLength(199, "IP=") is IP= followed by 196 a's, the
// a196 value the 199-byte cases expect.
std::string ofLength(std::size_t length, const std::string& head) {
    return head + std::string(length - head.size(), 'a');
}

// Builds the warning expected when a line's value is refused. line counts from 1 in the file, and
// key is empty for a key with no name.
std::string refusal(int line, const char* key) {
    return "config.ini: line " + std::to_string(line) + " is longer than 199 bytes, ignoring the value of " + key +
           "\n";
}

}  // namespace

TEST_F(ConfigTest, LongLinesMeanWhatTheWholeLineSaysOrTheirValueIsRefusedWithItsLineNumber) {
    using namespace std::string_literals;
    // The value of a 199-byte line IP=aaa…, the longest line whose value is still taken.
    const std::string a196(196, 'a');
    struct Case {
        const char* name;
        std::string text;
        std::string ip;
        int port;
        std::string stderrText;
    };
    const Case cases[] = {
        {"long comment with a key where inih starts a new line",
         "[IPInfo]\nIP=127.0.0.5\n" + overlong("; the old server was at ", "IP=127.0.0.6") + "\n", "127.0.0.5",
         7300, ""},
        {"long indented comment after a key, blanks where inih starts a new line",
         "[IPInfo]\nIP=192.0.2.1\n" + overlong("    ; ", "   192.0.2.66") + "\nPORT=7400\n", "192.0.2.1", 7400,
         ""},
        {"long # comment", "[IPInfo]\nIP=192.0.2.1\n" + overlong("# ", "PORT=7777") + "\n", "192.0.2.1", 7300, ""},
        {"long comment inside a multiline value",
         "[IPInfo]\nIP=192.0.2.1\n  192.0.2.2\n" + overlong("; ", "PORT=7777") + "\n  192.0.2.3\n",
         "192.0.2.1\n192.0.2.2\n192.0.2.3", 7300, ""},
        {"long line with no key before its inline comment",
         "[IPInfo]\nIP=192.0.2.1\n" + overlong("no key ; here ", "IP=192.0.2.66") + "\n", "192.0.2.1", 7300, ""},
        {"long section name opens a section of its own",
         "[IPInfo]\nIP=192.0.2.1\n[" + std::string(250, 's') + "]\nIP=192.0.2.2\nPORT=7400\n", "192.0.2.1", 7300,
         ""},
        {"long text after a section's ]", "[Other]\n" + overlong("[IPInfo] ", "PORT=7777") + "\nIP=192.0.2.4\n",
         "192.0.2.4", 7300, ""},
        {"long section line first after a UTF-8 BOM", "\xEF\xBB\xBF" + overlong("[IPInfo] ", "x") + "\nIP=192.0.2.5\n",
         "192.0.2.5", 7300, ""},
        {"long inline comment after a value", "[IPInfo]\n" + overlong("IP=192.0.2.1 ; ", "PORT=7777") + "\n",
         "192.0.2.1", 7300, ""},
        {"long blanks before an inline comment",
         "[IPInfo]\nIP=192.0.2.1" + std::string(200, ' ') + "; note\nPORT=7400\n", "192.0.2.1", 7400, ""},
        {"long blanks around =", "[IPInfo]\n" + overlong("IP", "= 192.0.2.1", ' ') + "\nPORT=7400\n", "192.0.2.1",
         7400, ""},
        {"long value", "[IPInfo]\nIP=" + std::string(250, 'a') + "\nPORT=7400\n", "0.0.0.0", 7400, refusal(2, "IP")},
        {"long value of blanks inside", "[IPInfo]\nIP=192.0.2.1\n" + overlong("PORT=7400", "x", ' ') + "\n",
         "192.0.2.1", 7300, refusal(3, "PORT")},
        {"long continuation line refuses the whole value",
         "[IPInfo]\nIP=192.0.2.1\n  192.0.2.2\n  " + std::string(250, 'b') + "\n  192.0.2.3\nPORT=7400\n",
         "0.0.0.0", 7400, refusal(4, "IP")},
        {"lines continuing a refused value go with it",
         "[IPInfo]\nIP=192.0.2.1\nPORT=" + std::string(250, '1') + "\n; note\n  8080\n", "192.0.2.1", 7300,
         refusal(3, "PORT")},
        {"a refused first key leaves the second", "[IPInfo]\nIP=" + std::string(250, 'a') + "\nIP=192.0.2.2\n",
         "192.0.2.2", 7300, refusal(2, "IP")},
        // A key of no name opens no value to continue.
        {"an indented line after a refused key of no name",
         "[IPInfo]\nIP=192.0.2.1\n=" + std::string(250, 'x') + "\n  PORT=7400\n", "192.0.2.1", 7400,
         refusal(3, "")},
        {"a NUL byte ends its line only", "[IPInfo]\nIP=192.0.2.1\0PORT=7777\nPORT=7400\n"s, "192.0.2.1", 7400, ""},
        // Lengths before the line end.
        {"199 bytes", "[IPInfo]\n" + ofLength(199, "IP=") + "\nPORT=7400\n", a196, 7400, ""},
        {"200 bytes", "[IPInfo]\n" + ofLength(200, "IP=") + "\nPORT=7400\n", "0.0.0.0", 7400, refusal(2, "IP")},
        {"199 bytes, then a line of the value", "[IPInfo]\n" + ofLength(199, "IP=") + "\n  192.0.2.2\n",
         a196 + "\n192.0.2.2", 7300, ""},
        // The mark is not counted, nor does it move the line numbers.
        {"199 bytes after a UTF-8 BOM", "\xEF\xBB\xBF" + ofLength(199, "IP=") + "\n[IPInfo]\nPORT=7400\n", "0.0.0.0",
         7400, ""},
        {"200 bytes after a UTF-8 BOM", "\xEF\xBB\xBF" + ofLength(200, "IP=") + "\n[IPInfo]\nPORT=7400\n", "0.0.0.0",
         7400, refusal(1, "IP")},
        {"199 bytes, CRLF", "[IPInfo]\r\n" + ofLength(199, "IP=") + "\r\nPORT=7400\r\n", a196, 7400, ""},
        {"200 bytes, CRLF", "[IPInfo]\r\n" + ofLength(200, "IP=") + "\r\nPORT=7400\r\n", "0.0.0.0", 7400,
         refusal(2, "IP")},
        {"199 bytes, last line without a line end", "[IPInfo]\nPORT=7400\n" + ofLength(199, "IP="), a196, 7400, ""},
        {"200 bytes, last line without a line end", "[IPInfo]\nPORT=7400\n" + ofLength(200, "IP="), "0.0.0.0", 7400,
         refusal(3, "IP")},
    };
    // The length cases show neither CR nor a missing final line end counts toward the 199 bytes. A
    // 200-byte line before any section is still refused with its warning.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectServeInfo(c.text, c.ip, c.port, c.stderrText);
    }
}

// inih skips one UTF-8 byte order mark at the start of the file it reads; the daemon
// reads what inih reads from the file itself, wherever the lines fit inih's buffer.
TEST_F(ConfigTest, OneByteOrderMarkIsSkippedAsInihSkipsItReadingTheFile) {
    const std::string mark = "\xEF\xBB\xBF";
    const std::string serveInfo = "IP=192.0.2.1\nPORT=7400\n";
    struct Case {
        const char* name;
        std::string text;
        const char* ip;
        int port;
        // What inih reads from the file itself where a line does not fit its buffer
        // there; unset: the same as the daemon.
        const char* fileIp = nullptr;
    };
    // Each case is read twice: by the daemon's loader and by INIReader opening the same file. The
    // two must agree except where fileIp is set.
    const Case cases[] = {
        {"no mark", "[IPInfo]\n" + serveInfo, "192.0.2.1", 7400},
        {"one mark", mark + "[IPInfo]\n" + serveInfo, "192.0.2.1", 7400},
        // The second is part of the first line, which then names no section.
        {"two marks", mark + mark + "[IPInfo]\n" + serveInfo, "0.0.0.0", 7300},
        {"two marks on a line of their own", mark + mark + "\n[IPInfo]\n" + serveInfo, "192.0.2.1", 7400},
        // inih reads the mark and 196 bytes of the line at once, and the rest as a line
        // of its own, which sets nothing.
        {"one mark before an overlong first line", mark + overlong("[IPInfo] ; ", "x") + "\n" + serveInfo,
         "192.0.2.1", 7400},
        // A line of 199 bytes fits apart from the mark, and the daemon reads it whole: a
        // section line. With the mark in front it does not: inih reading the file takes
        // the last three bytes for a line of their own, which sets IP in [IPInfo].
        {"one mark before a 199-byte section line", overlong(mark + "[IPInfo]", "IP=") + "\nPORT=7400\n", "0.0.0.0",
         7400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectServeInfo(c.text, c.ip, c.port, "");
        // The file load() wrote is still in place, so INIReader parses exactly what loadConfig
        // read.
        const INIReader direct((m_dir / "config" / "config.ini").string());
        // Only the last case sets fileIp. There inih, reading the file, sees "IP=" with an empty
        // value, while the daemon keeps the default 0.0.0.0.
        EXPECT_EQ(direct.Get("IPInfo", "IP", "0.0.0.0"), c.fileIp ? c.fileIp : c.ip) << "inih reading the file";
        // Both readers must agree on PORT in every case, including the last, where each gets 7400.
        EXPECT_EQ(direct.GetInteger("IPInfo", "PORT", 7300), c.port) << "inih reading the file";
    }
}

TEST_F(ConfigTest, MissingFileGivesTheDefaults) {
    // A file with non-default values is loaded first, so the defaults checked below show that a
    // missing file resets the values.
    load("[IPInfo]\nIP=192.0.2.5\nPORT=7500\n");
    fs::remove(m_dir / "config" / "config.ini");
    // A missing file writes nothing to stderr.
    EXPECT_EQ(loadAsIs(), "");
    const STServeInfo info = KivGlobalInfoManager::getInstance()->getServeInfo();
    EXPECT_EQ(info.ip, "0.0.0.0");
    EXPECT_EQ(info.port, 7300);
}

TEST_F(ConfigTest, FileIsFoundInTheCurrentDirectoryNotBesideTheExecutable) {
    // /proc/self/exe is the Linux link to the running test binary, so its parent is the directory
    // that holds it.
    const fs::path besideExecutable = fs::read_symlink("/proc/self/exe").parent_path() / "config";
    fs::remove_all(besideExecutable);  // left by an interrupted run
    // The planted directory is removed however the test ends, including after a failed
    // expectation. TearDown removes only m_dir.
    struct RemoveAtEnd {
        fs::path path;
        ~RemoveAtEnd() { fs::remove_all(path); }
    } removeAtEnd{besideExecutable};
    writeFile(besideExecutable / "config.ini", "[IPInfo]\nIP=192.0.2.6\nPORT=7600\n");
    writeFile(m_dir / "elsewhere" / "config" / "config.ini", "[IPInfo]\nIP=192.0.2.7\nPORT=7601\n");

    // The current directory is the fresh m_dir, which has no config yet. Defaults here show the
    // file beside the executable was not read.
    EXPECT_EQ(loadAsIs(), "");
    const STServeInfo info = KivGlobalInfoManager::getInstance()->getServeInfo();
    EXPECT_EQ(info.ip, "0.0.0.0");
    EXPECT_EQ(info.port, 7300);

    // Changing into elsewhere makes its config/config.ini the one that is found.
    fs::current_path(m_dir / "elsewhere");
    loadAsIs();
    EXPECT_EQ(KivGlobalInfoManager::getInstance()->getServeInfo().ip, "192.0.2.7");
}

namespace {

// Renders the 64 key bytes as 128 hex digits, high nibble first. The bool upper selects table 0 or
// 1.
std::string hexOf(const crypto::ByteArray<64>& key, bool upper) {
    static const char* const digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
    std::string text;
    for (const auto byte : key) {
        text += digits[upper][byte >> 4];
        text += digits[upper][byte & 0xf];
    }
    return text;
}

}  // namespace

TEST_F(ConfigTest, TrustKeysAreTakenWhenTheyAreCurvePointsOtherwiseTheBuiltInKeysStay) {
    // An empty file leaves the built-in keys, which must be valid points and differ from each
    // other.
    load("");
    const STTrustKeys builtIn = KivGlobalInfoManager::getInstance()->getTrustKeys();
    EXPECT_TRUE(crypto::sm2_public_key_from_bytes(builtIn.serverKey));
    EXPECT_TRUE(crypto::sm2_public_key_from_bytes(builtIn.localKey));
    EXPECT_NE(builtIn.serverKey, builtIn.localKey);

    const auto server = crypto::sm2_key_generate();
    const auto local = crypto::sm2_key_generate();
    ASSERT_TRUE(server && local);
    auto offCurve = server->publicKey();
    // Flipping the low bit of the last byte changes one coordinate; the case below expects that
    // point to be rejected as off the curve.
    offCurve[63] ^= 1;
    const std::string serverHex = hexOf(server->publicKey(), false);

    struct Case {
        const char* name;
        std::string serverText;
        bool serverTaken;
        const char* stderrText;
    };
    // Every case also sets a valid upper-case LocalKey and an IP. A rejected ServerKey must
    // therefore neither block LocalKey nor the IPInfo section. The rejected forms are 127 or 129
    // digits, a non-hex first digit, an off-curve point and an empty value.
    const Case cases[] = {
        {"lower case", serverHex, true, ""},
        {"upper case", hexOf(server->publicKey(), true), true, ""},
        {"one digit short", serverHex.substr(1), false,
         "config.ini: ServerKey is not 128 hex digits of an SM2 public key, using the built-in key\n"},
        {"one digit more", serverHex + "0", false,
         "config.ini: ServerKey is not 128 hex digits of an SM2 public key, using the built-in key\n"},
        {"not hex", "g" + serverHex.substr(1), false,
         "config.ini: ServerKey is not 128 hex digits of an SM2 public key, using the built-in key\n"},
        {"not on the curve", hexOf(offCurve, false), false,
         "config.ini: ServerKey is not 128 hex digits of an SM2 public key, using the built-in key\n"},
        {"empty", "", false,
         "config.ini: ServerKey is not 128 hex digits of an SM2 public key, using the built-in key\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load("[Trust]\nServerKey=" + c.serverText + "\nLocalKey=" + hexOf(local->publicKey(), true) +
                       "\n[IPInfo]\nIP=192.0.2.1\n"),
                  c.stderrText);
        const STTrustKeys keys = KivGlobalInfoManager::getInstance()->getTrustKeys();
        EXPECT_EQ(keys.serverKey, c.serverTaken ? server->publicKey() : builtIn.serverKey);
        EXPECT_EQ(keys.localKey, local->publicKey());
        EXPECT_EQ(KivGlobalInfoManager::getInstance()->getServeInfo().ip, "192.0.2.1");
    }

    // As the README writes it, with its comment: longer than inih reads of a line at once.
    EXPECT_EQ(load("[Trust]\nServerKey=" + serverHex +
                   "   ; SM2 public key x||y that key offers of the policy and audit connections"
                   " must be signed with\n"),
              "");
    // The key and its name take 138 bytes, and only the trailing comment runs past 199. As in the
    // long-comment cases, the key is still taken.
    EXPECT_EQ(KivGlobalInfoManager::getInstance()->getTrustKeys().serverKey, server->publicKey());

    // This load names only an invalid LocalKey. LocalKey returns to the built-in key, and so does
    // ServerKey, which is missing from this file.
    EXPECT_EQ(load("[Trust]\nLocalKey=00\n"),
              "config.ini: LocalKey is not 128 hex digits of an SM2 public key, using the built-in key\n");
    EXPECT_EQ(KivGlobalInfoManager::getInstance()->getTrustKeys().localKey, builtIn.localKey);
    EXPECT_EQ(KivGlobalInfoManager::getInstance()->getTrustKeys().serverKey, builtIn.serverKey);
}

TEST_F(ConfigTest, KeyFilePasswordIsTextAndEmptyWithoutSetting) {
    // Spaces inside the value are kept as written.
    load("[Trust]\nKeyFilePassword=kiv pass 12345\n");
    EXPECT_EQ(KivGlobalInfoManager::getInstance()->getKeyFilePassword(), "kiv pass 12345");
    // A later load without the setting clears the earlier password instead of keeping it.
    load("[IPInfo]\nIP=192.0.2.1\n");
    EXPECT_EQ(KivGlobalInfoManager::getInstance()->getKeyFilePassword(), "");
}
