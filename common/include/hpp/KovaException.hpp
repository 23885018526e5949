/// @file
/// The one exception type of the suite's libraries: a text, an int code (an errno value, or 0
/// where a library refuses by itself) and a stack of further messages.
#pragma once

#include "KovaString.hpp"
#include "KovaSupportExport.hpp"

#include <exception>
#include <string>
#include <vector>

namespace KovaSupport {

/// The exception of the suite's libraries: a text, an int code and a stack of messages.
///
/// The text is kept narrow and wide: the wide form widens each byte, the narrow form of a
/// wide text replaces each character above 255 by "?". The code is the errno value of the
/// failed system call, or 0 where a library refuses by itself. Copyable.
class KVSUPT_API KovaException : public std::exception {
public:
    /// An exception with the text sText and the code nCode, and no further messages.
    KovaException(const KovaString& sText, int nCode);
    /// Copies text, code and messages.
    KovaException(const KovaException&) = default;
    /// Copies text, code and messages.
    KovaException& operator=(const KovaException&) = default;
    /// Releases text and messages.
    ~KovaException() override;

    /// The text, narrow.
    virtual KovaString getText() const;
    /// The text, wide.
    virtual std::wstring getUText() const;
    /// Replaces the text.
    virtual void setText(const KovaString& sText);
    /// Replaces the text with a wide one.
    virtual void setText(const std::wstring& sText);
    /// The code: an errno value, or 0.
    virtual int getCode() const;
    /// Replaces the code.
    virtual void setCode(int nCode);
    /// Pushes a copy of sMessage onto the stack of further messages.
    virtual void pushMessage(const std::wstring& sMessage);
    /// Removes and returns the newest message; empty when there is none.
    virtual std::wstring popMessage();
    /// The messages, newest first, each followed by a line feed.
    virtual std::wstring getCallStack() const;
    /// The text, " (code N)", then each message, oldest first, on a line of its own.
    virtual std::wstring getFormattedMessages() const;

    /// The narrow text; valid while the exception lives and its text is not replaced.
    const char* what() const noexcept override { return m_sNarrowText.c_str(); }

private:
    std::wstring m_sText;
    KovaString m_sNarrowText;
    int m_nCode;
    std::vector<std::wstring> m_messages;
};

} // namespace KovaSupport
