// The abstract connection of every transport: typed values in network byte order over the
// transport's raw transfer/receive, lazy establishment, the service request and line reading.
// A transport supplies establishImpl, disconnect and the three raw byte operations.
#pragma once

#include "KovaNetExport.hpp"
#include "KovaObjectBase.hpp"
#include "KovaString.hpp"

namespace KovaNet {

using KovaSupport::KovaString;

class KVNET_API KovaConnection : public KovaSupport::KovaObjectBase {
public:
    KovaConnection();
    KovaConnection(bool bClientConnection, const KovaString& sRemoteName);
    KovaConnection(bool bClientConnection, bool bRaw, const KovaString& sRemoteName);
    ~KovaConnection() override;

    virtual void disconnect() = 0;

    virtual void transfer(const KovaString& sValue);
    virtual void transfer(int nValue);
    virtual void transfer(short nValue);
    virtual void transfer(long nValue);
    virtual void transfer(bool bValue);
    // A string literal is a string, not a bool.
    void transfer(const char* pszValue) { transfer(KovaString(pszValue ? pszValue : "")); }
    virtual KovaString receiveString();
    virtual int receiveInt();
    virtual short receiveShort();
    virtual long receiveLong();
    virtual void transferACK();
    virtual void transferError();

    virtual const KovaString& getRemoteName() const;
    virtual const KovaString& getServiceName() const;
    virtual void setServiceName(const KovaString& sServiceName);

    // Reads exactly nSize bytes or throws "KovaConnection::get: failed read".
    virtual int get(void* pBuffer, int nSize);
    // Writes nSize bytes or throws "KovaConnection::put: transfer failed.".
    virtual void put(void* pBuffer, int nSize);

    virtual bool peekLine(char* pBuffer, int& nSize, int& nErrorCode);
    virtual char* getLine(char* pszBuffer, int nBufferLen, int& nErrorCode);

    // Raw byte operations: never throw for a transport error; *error gets 0 or a code.
    virtual long transfer(const char* buf, long bufLen, long* error) = 0;
    virtual long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) = 0;
    virtual bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) = 0;

    virtual void setRaw(bool bRaw);
    virtual KovaString getServerName();
    virtual KovaString getPortName();
    virtual bool getLocalAccess() const;
    virtual void setLocalAccess(bool bLocalAccess);
    virtual unsigned int getAccessRights() const;

    // Connects the transport unless it is connected; throws KovaException on failure.
    void establish();
    // Runs the service request; throws when the peer refuses it.
    void connectToService();

protected:
    virtual void initialize();
    virtual void cleanup();
    virtual bool connectToServiceImpl();
    virtual int establishImpl(KovaString& sExceptionMessage) = 0;

    bool m_bConnected;
    bool m_bClientConnection;
    KovaString m_sRemoteName;
    bool m_bRaw;
    KovaString m_sServiceName;
    KovaString m_sServerName;
    KovaString m_sPortName;
    bool m_bLocalAccess;

private:
    // Throws the failure of an establishment; kept out of line so establish stays small.
    [[noreturn]] static void raiseEstablishFailure(const KovaString& sExceptionMessage, int rc);

    KovaConnection(const KovaConnection&);
    KovaConnection& operator=(const KovaConnection&);
};

} // namespace KovaNet

#include "inline/KovaConnection.inl"
