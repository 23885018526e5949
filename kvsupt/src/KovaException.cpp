/*
 * Holds an exception's text in wide and narrow form, with a code and a stack of messages. Both
 * setText overloads rewrite both forms, so the getters convert nothing.
 */
#include "KovaException.hpp"

namespace KovaSupport {

namespace {

std::wstring widen(const KovaString& s) {
    std::wstring w;
    w.reserve(s.size());
    // Going through unsigned char keeps bytes above 127 positive: 0xE9 becomes U+00E9. Each byte
    // becomes one wide character, with no UTF-8 decoding.
    for (unsigned char c : s) {
        w.push_back(static_cast<wchar_t>(c));
    }
    return w;
}

KovaString narrow(const std::wstring& w) {
    KovaString s;
    s.reserve(w.size());
    for (wchar_t c : w) {
        // U+00E9 fits in one byte and is kept, while U+20AC becomes '?'.
        s.push_back(c >= 0 && c < 256 ? static_cast<char>(c) : '?');
    }
    return s;
}

} // namespace

KovaException::KovaException(const KovaString& sText, int nCode)
    : m_sText(widen(sText)), m_sNarrowText(sText), m_nCode(nCode) {}

KovaException::~KovaException() = default;

KovaString KovaException::getText() const {
    return m_sNarrowText;
}

std::wstring KovaException::getUText() const {
    return m_sText;
}

void KovaException::setText(const KovaString& sText) {
    m_sNarrowText = sText;
    m_sText = widen(sText);
}

void KovaException::setText(const std::wstring& sText) {
    m_sText = sText;
    m_sNarrowText = narrow(sText);
}

int KovaException::getCode() const {
    return m_nCode;
}

void KovaException::setCode(int nCode) {
    m_nCode = nCode;
}

void KovaException::pushMessage(const std::wstring& sMessage) {
    m_messages.push_back(sMessage);
}

std::wstring KovaException::popMessage() {
    // back() on an empty vector is undefined, so an empty stack yields an empty string.
    if (m_messages.empty()) {
        return std::wstring();
    }
    std::wstring s = m_messages.back();
    m_messages.pop_back();
    return s;
}

std::wstring KovaException::getCallStack() const {
    std::wstring s;
    // Newest message first, unlike getFormattedMessages, which lists them in the order pushed.
    for (auto it = m_messages.rbegin(); it != m_messages.rend(); ++it) {
        s += *it;
        s += L'\n';
    }
    return s;
}

std::wstring KovaException::getFormattedMessages() const {
    std::wstring s = m_sText;
    s += L" (code ";
    s += std::to_wstring(m_nCode);
    s += L')';
    for (const auto& m : m_messages) {
        s += L"\n  ";
        s += m;
    }
    return s;
}

} // namespace KovaSupport
