/// @file
/// Names the certificate and key files (and their types) that an SSL server socket is
/// configured with. Nothing reads the files; every type text maps to type 0.
#pragma once

#include "KovaNetExport.hpp"
#include "KovaString.hpp"

namespace KovaNet {

using KovaSupport::KovaString;

/// The names of a certificate file and its key file, with their types.
///
/// A plain value: copying copies the names. The files are neither opened nor checked.
class KVNET_API KovaCertificate {
public:
    /// A file type; every type text gives 0.
    typedef int Type;

    /// Keeps the certificate file sFile and the key file sKeyFile; the type texts sType and
    /// sKeyType are converted with toType().
    KovaCertificate(const KovaString& sFile, const KovaString& sType, const KovaString& sKeyFile,
                    const KovaString& sKeyType);
    /// Copies the names and types of other.
    KovaCertificate(const KovaCertificate& other);
    /// Copies the names and types of other.
    KovaCertificate& operator=(const KovaCertificate& other);
    /// Does nothing beyond releasing the names.
    virtual ~KovaCertificate();

    /// The type of a type text: 0 for every text.
    static Type toType(const KovaString& sType);

    /// The certificate file's name.
    virtual const KovaString& getFile() const;
    /// The certificate file's type.
    virtual Type getType() const;
    /// The key file's name.
    virtual const KovaString& getKeyFile() const;
    /// The key file's type.
    virtual Type getKeyType() const;

private:
    KovaCertificate();

    KovaString m_sFile;
    Type m_type;
    KovaString m_sKeyFile;
    Type m_keyType;
};

} // namespace KovaNet
