/// @file
/// The abstract connection of every transport: typed values in network byte order over the
/// transport's raw transfer/receive, lazy establishment, the service request and line reading.
/// A transport supplies establishImpl, disconnect and the three raw byte operations.
#pragma once

#include "KovaNetExport.hpp"
#include "KovaObjectBase.hpp"
#include "KovaString.hpp"

namespace KovaNet {

using KovaSupport::KovaString;

/// The abstract connection: typed values over a transport's raw byte operations.
///
/// A connection is created unconnected and performs no I/O in its constructor; the first typed
/// operation connects it through establish(). Typed values are written back to back with no
/// separator (reader and writer agree on the sequence), all integers most significant byte
/// first. Every typed operation, get() and put() throw KovaSupport::KovaException on failure;
/// the raw byte operations never throw for a transport error. Nothing is rolled back after a
/// failure. The class takes no locks: one thread uses a connection at a time. Connections are
/// reference counted and normally held in a KovaSmartPointer; they cannot be copied.
class KVNET_API KovaConnection : public KovaSupport::KovaObjectBase {
public:
    /// An unconnected connection with no remote name, not marked as a client side.
    KovaConnection();
    /// An unconnected connection; bClientConnection marks the client side and sRemoteName
    /// names the peer (host, pipe or client name). Both are only stored.
    KovaConnection(bool bClientConnection, const KovaString& sRemoteName);
    /// As above, with the raw flag bRaw (stored; see setRaw()).
    KovaConnection(bool bClientConnection, bool bRaw, const KovaString& sRemoteName);
    /// Releases the strings only; each transport's destructor closes its own descriptor.
    ~KovaConnection() override;

    /// Closes the transport; the next typed operation establishes it again.
    virtual void disconnect() = 0;

    /// Writes a string: its byte length as an int, then the bytes (none when empty), no
    /// terminator. Throws KovaException "KovaConnection::put: transfer failed." (EMSGSIZE for a
    /// string longer than an int can count, before anything is sent) or an establishment
    /// failure.
    virtual void transfer(const KovaString& sValue);
    /// Writes an int as 4 bytes. Throws KovaException when establishment or the write fails.
    virtual void transfer(int nValue);
    /// Writes a short as 2 bytes. Throws KovaException when establishment or the write fails.
    virtual void transfer(short nValue);
    /// Writes a long as 8 bytes: its low 32 bits, then four zero bytes (bits 32 to 63 are not
    /// sent). Throws KovaException when establishment or the write fails.
    virtual void transfer(long nValue);
    /// Writes a bool as the short 1 or 0. Throws KovaException when the write fails.
    virtual void transfer(bool bValue);
    /// Writes a string literal as a string, not as a bool; a null pointer writes the empty
    /// string. Throws as transfer(const KovaString&).
    void transfer(const char* pszValue) { transfer(KovaString(pszValue ? pszValue : "")); }
    /// Reads a string written by transfer(const KovaString&). The value ends at its first zero
    /// byte (the rest is read and dropped). Throws KovaException "KovaConnection::get: failed
    /// read" when fewer bytes arrive, or with EBADMSG for a negative length.
    virtual KovaString receiveString();
    /// Reads a 4-byte int. Throws KovaException "KovaConnection::get: failed read" when fewer
    /// bytes arrive, or an establishment failure.
    virtual int receiveInt();
    /// Reads a 2-byte short (also a bool or one half of an acknowledgement record). Throws as
    /// receiveInt().
    virtual short receiveShort();
    /// Reads 8 bytes; the result is the first four as an unsigned 32-bit number (0 to
    /// 4294967295), the last four are ignored. Throws as receiveInt().
    virtual long receiveLong();
    /// Writes the acknowledgement record: the shorts 1 and 0. Throws KovaException when the
    /// write fails (the first short may already be on the wire).
    virtual void transferACK();
    /// Writes the error record: the shorts 1 and -1. Throws as transferACK().
    virtual void transferError();

    /// The peer's name given at construction.
    virtual const KovaString& getRemoteName() const;
    /// The service requested right after connecting; empty for none.
    virtual const KovaString& getServiceName() const;
    /// Sets the service to request on the next establishment (see connectToService()).
    virtual void setServiceName(const KovaString& sServiceName);

    /// Reads exactly nSize bytes into pBuffer; does not establish. Returns nSize. Throws
    /// KovaException "KovaConnection::get: failed read" with the transport's error code when
    /// fewer bytes arrive (EINVAL for a negative nSize).
    virtual int get(void* pBuffer, int nSize);
    /// Writes nSize bytes of pBuffer; does not establish. Throws KovaException
    /// "KovaConnection::put: transfer failed." with the transport's error code (EINVAL for a
    /// negative nSize).
    virtual void put(void* pBuffer, int nSize);

    /// Looks at the next CR LF line without consuming it. On entry nSize is the size of
    /// pBuffer (at least 1); on return it holds the number of bytes peeked and nErrorCode what
    /// the peek reported (EINVAL when nSize is below 1). True when pBuffer holds a complete
    /// line of printable characters, without its CR LF and zero-terminated. A peek that finds
    /// nothing is tried twice more, 100 ms apart. Does not throw for a transport error.
    virtual bool peekLine(char* pBuffer, int& nSize, int& nErrorCode);
    /// Reads one line as peekLine() accepts it and consumes it with its CR LF. Returns
    /// pszBuffer holding the zero-terminated line, or null when no acceptable line is there or
    /// the peek failed (nErrorCode then holds the code). Throws KovaException when consuming
    /// the peeked line fails.
    virtual char* getLine(char* pszBuffer, int nBufferLen, int& nErrorCode);

    /// Raw write of bufLen bytes: returns the number written and always stores 0 or an error
    /// code in *error. Never throws for a transport error.
    virtual long transfer(const char* buf, long bufLen, long* error) = 0;
    /// Raw read of up to toRead bytes into bufPtr: returns the number read or -1 and always
    /// stores 0 or an error code in *error. With bWaitForAll it returns only when toRead bytes
    /// have arrived or on failure. Never throws for a transport error.
    virtual long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) = 0;
    /// Raw peek: copies up to nSize available bytes into pBuffer without consuming them,
    /// stores the number copied in nSize and 0 or an error code in nErrorCode. The result is
    /// the transport's own success flag. Never throws for a transport error.
    virtual bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) = 0;

    /// Stores the raw flag; false also runs initialize(). No operation of the library reads
    /// the flag: its meaning is the program's.
    virtual void setRaw(bool bRaw);
    /// The local address of the connection; empty unless the transport knows it (TCP).
    virtual KovaString getServerName();
    /// The local port of the connection as text; empty unless the transport knows it (TCP).
    virtual KovaString getPortName();
    /// True when the peer is on this host (set by the server that handed the connection out:
    /// always for pipes, for 127.0.0.1 over TCP and UDP).
    virtual bool getLocalAccess() const;
    /// Sets what getLocalAccess() reports; servers call it on every connection they hand out.
    virtual void setLocalAccess(bool bLocalAccess);
    /// The access rights granted to the peer: 1 unless a transport knows better (a pipe
    /// connection reports what its server granted).
    virtual unsigned int getAccessRights() const;

    /// Connects the transport unless it is connected (runs establishImpl() every time; a
    /// connected transport returns at once). Throws KovaException with the transport's text
    /// and code when establishImpl() fails or leaves a message.
    void establish();
    /// Runs the service request (see connectToServiceImpl()). Throws KovaException
    /// "KovaConnection::connectToService: connection to remote service failed." (code 0) when
    /// the request cannot be sent, no answer comes or the peer refuses.
    void connectToService();

protected:
    /// Hook run after each establishment and by setRaw(false); does nothing in the base.
    virtual void initialize();
    /// Marks the connection unconnected; the transports' disconnect() leads here.
    virtual void cleanup();
    /// Sends the service name and CR LF as one raw write and reads one answer byte; true when
    /// no service is named or the answer is "+". Does not throw.
    virtual bool connectToServiceImpl();
    /// Connects the transport; returns 0 at once when connected. Returns an error code and/or
    /// fills sExceptionMessage on failure, having closed what it opened; establish() throws
    /// that.
    virtual int establishImpl(KovaString& sExceptionMessage) = 0;

    /// The transport is established; set by establishImpl(), cleared by cleanup().
    bool m_bConnected;
    /// Created as the client side of a connection; stored only.
    bool m_bClientConnection;
    /// The peer's name given at construction.
    KovaString m_sRemoteName;
    /// The raw flag; stored only (see setRaw()).
    bool m_bRaw;
    /// The service to request after connecting; empty for none.
    KovaString m_sServiceName;
    /// Cached local address; filled by the TCP connection.
    KovaString m_sServerName;
    /// Cached local port as text; filled by the TCP connection.
    KovaString m_sPortName;
    /// The peer is on this host (see getLocalAccess()).
    bool m_bLocalAccess;

private:
    // Throws the failure of an establishment; kept out of line so establish stays small.
    [[noreturn]] static void raiseEstablishFailure(const KovaString& sExceptionMessage, int rc);

    KovaConnection(const KovaConnection&);
    KovaConnection& operator=(const KovaConnection&);
};

} // namespace KovaNet

#include "inline/KovaConnection.inl"
