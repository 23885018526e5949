// Names the certificate and key files (and their types) that an SSL server socket is
// configured with. Nothing reads the files; every type text maps to type 0.
#pragma once

#include "KovaNetExport.hpp"
#include "KovaString.hpp"

namespace KovaNet {

using KovaSupport::KovaString;

class KVNET_API KovaCertificate {
public:
    typedef int Type;

    KovaCertificate(const KovaString& sFile, const KovaString& sType, const KovaString& sKeyFile,
                    const KovaString& sKeyType);
    KovaCertificate(const KovaCertificate& other);
    KovaCertificate& operator=(const KovaCertificate& other);
    virtual ~KovaCertificate();

    // 0 for every text.
    static Type toType(const KovaString& sType);

    virtual const KovaString& getFile() const;
    virtual Type getType() const;
    virtual const KovaString& getKeyFile() const;
    virtual Type getKeyType() const;

private:
    KovaCertificate();

    KovaString m_sFile;
    Type m_type;
    KovaString m_sKeyFile;
    Type m_keyType;
};

} // namespace KovaNet
