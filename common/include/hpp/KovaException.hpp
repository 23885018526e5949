// The one exception type of the suite's libraries: a text, an int code (an errno value, or 0
// where a library refuses by itself) and a stack of further messages.
#pragma once

#include "KovaString.hpp"
#include "KovaSupportExport.hpp"

#include <exception>
#include <string>
#include <vector>

namespace KovaSupport {

class KVSUPT_API KovaException : public std::exception {
public:
    KovaException(const KovaString& sText, int nCode);
    KovaException(const KovaException&) = default;
    KovaException& operator=(const KovaException&) = default;
    ~KovaException() override;

    virtual KovaString getText() const;
    virtual std::wstring getUText() const;
    virtual void setText(const KovaString& sText);
    virtual void setText(const std::wstring& sText);
    virtual int getCode() const;
    virtual void setCode(int nCode);
    virtual void pushMessage(const std::wstring& sMessage);
    // Removes and returns the newest message; empty when there is none.
    virtual std::wstring popMessage();
    virtual std::wstring getCallStack() const;
    virtual std::wstring getFormattedMessages() const;

    const char* what() const noexcept override { return m_sNarrowText.c_str(); }

private:
    std::wstring m_sText;
    KovaString m_sNarrowText;
    int m_nCode;
    std::vector<std::wstring> m_messages;
};

} // namespace KovaSupport
