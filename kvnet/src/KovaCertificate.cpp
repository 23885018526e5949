/*
 * Keeps the names of a certificate file and its key file, each paired with a type value that
 * toType derives once, at construction. It opens and checks neither file here, so an empty or
 * wrong name is stored as given.
 */
#include "KovaCertificate.hpp"

namespace KovaNet {

KovaCertificate::KovaCertificate(const KovaString& sFile, const KovaString& sType,
                                 const KovaString& sKeyFile, const KovaString& sKeyType)
    : m_sFile(sFile), m_type(toType(sType)), m_sKeyFile(sKeyFile), m_keyType(toType(sKeyType)) {}

KovaCertificate::KovaCertificate(const KovaCertificate& other)
    : m_sFile(other.m_sFile), m_type(other.m_type), m_sKeyFile(other.m_sKeyFile),
      m_keyType(other.m_keyType) {}

KovaCertificate& KovaCertificate::operator=(const KovaCertificate& other) {
    if (this != &other) {
        m_sFile = other.m_sFile;
        m_type = other.m_type;
        m_sKeyFile = other.m_sKeyFile;
        m_keyType = other.m_keyType;
    }
    return *this;
}

KovaCertificate::~KovaCertificate() = default;

KovaCertificate::Type KovaCertificate::toType(const KovaString&) {
    return 0;
}

// The reference is to the member itself: it ends with the certificate, and a later assignment to
// the object changes the text a caller sees through it.
const KovaString& KovaCertificate::getFile() const {
    return m_sFile;
}

KovaCertificate::Type KovaCertificate::getType() const {
    return m_type;
}

const KovaString& KovaCertificate::getKeyFile() const {
    return m_sKeyFile;
}

KovaCertificate::Type KovaCertificate::getKeyType() const {
    return m_keyType;
}

} // namespace KovaNet
