// A strict reader of the JSON lines that "kvnet sink --json" prints.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>

namespace kvtest {

// A strict reader of one JSON text, enough to tell a valid line from an invalid one and to take
// an object's members apart (each kept as its raw JSON text).
class JsonReader {
public:
    explicit JsonReader(const std::string& s) : m_s(s), m_i(0) {}

    // True when the whole text is one JSON object; its members go to members.
    bool object(std::map<std::string, std::string>& members) {
        skipBlanks();
        if (!readObject(&members)) {
            return false;
        }
        skipBlanks();
        return m_i == m_s.size();
    }

private:
    // Both the outer object and each token go through here, so blanks are accepted between tokens
    // but never skipped inside a string.
    void skipBlanks() {
        while (m_i < m_s.size() && std::strchr(" \t\r\n", m_s[m_i])) {
            ++m_i;
        }
    }
    // Blanks are consumed even when c isn't there, but the other character stays unread, so a
    // caller can try one token after another, as readObject does with '}' and then a key.
    bool eat(char c) {
        skipBlanks();
        if (m_i < m_s.size() && m_s[m_i] == c) {
            ++m_i;
            return true;
        }
        return false;
    }
    bool readString(std::string* pText) {
        if (!eat('"')) {
            return false;
        }
        std::string s;
        while (m_i < m_s.size()) {
            // Unsigned, so that UTF-8 bytes of 0x80 and above don't turn negative and fail the
            // control character test below.
            unsigned char c = static_cast<unsigned char>(m_s[m_i++]);
            if (c == '"') {
                if (pText) {
                    *pText = s;
                }
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            // The character after a backslash is consumed here, so an escaped quote can't end the
            // string in the main loop.
            if (c == '\\') {
                if (m_i >= m_s.size()) {
                    return false;
                }
                char e = m_s[m_i++];
                if (e == 'u') {
                    // The length is tested first, as substr would return fewer than four
                    // characters near the end and the digit check would pass them.
                    if (m_i + 4 > m_s.size() ||
                        m_s.substr(m_i, 4).find_first_not_of("0123456789abcdefABCDEF") !=
                            std::string::npos) {
                        return false;
                    }
                    m_i += 4;
                } else if (!std::strchr("\"\\/bfnrt", e)) {
                    return false;
                }
            }
            s += static_cast<char>(c);
        }
        return false;
    }
    bool readValue() {
        skipBlanks();
        if (m_i >= m_s.size()) {
            return false;
        }
        char c = m_s[m_i];
        if (c == '{') {
            return readObject(nullptr);
        }
        if (c == '"') {
            return readString(nullptr);
        }
        for (const char* pszWord : {"true", "false", "null"}) {
            if (m_s.compare(m_i, std::strlen(pszWord), pszWord) == 0) {
                m_i += std::strlen(pszWord);
                return true;
            }
        }
        // What is left must be an integer. A lone "-" fails on the last test; in 1.5 the reading
        // stops at the '.', which readObject then rejects because it is neither ',' nor '}'.
        std::size_t nStart = m_i;
        if (m_s[m_i] == '-') {
            ++m_i;
        }
        while (m_i < m_s.size() && std::isdigit(static_cast<unsigned char>(m_s[m_i]))) {
            ++m_i;
        }
        return m_i > nStart && std::isdigit(static_cast<unsigned char>(m_s[m_i - 1]));
    }
    // Fills pMembers for the outer object; nested ones come with null and are only checked. {"a":
    // 12, "b":{"c":1}} gives a as 12 and b as {"c":1}. A repeated key keeps its last value.
    bool readObject(std::map<std::string, std::string>* pMembers) {
        if (!eat('{')) {
            return false;
        }
        if (eat('}')) {
            return true;
        }
        // After a comma another key is required, so {"a":1,} fails in readString.
        do {
            std::string sKey;
            if (!readString(&sKey) || !eat(':')) {
                return false;
            }
            skipBlanks();
            std::size_t nStart = m_i;
            if (!readValue()) {
                return false;
            }
            if (pMembers) {
                (*pMembers)[sKey] = m_s.substr(nStart, m_i - nStart);
            }
        } while (eat(','));
        return eat('}');
    }

    // A reference, so the text must outlive the reader.
    const std::string& m_s;
    std::size_t m_i;
};

using JsonObject = std::map<std::string, std::string>;

// A bad line fails the test without ending it, and the members read up to the fault are still
// returned.
inline JsonObject parseJsonObject(const std::string& sLine) {
    JsonObject members;
    EXPECT_TRUE(JsonReader(sLine).object(members)) << "not one JSON object: " << sLine;
    return members;
}

} // namespace kvtest
