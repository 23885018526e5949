/// @file
/// Host name and IPv4 address resolution for the programs of the suite, and the two exceptions
/// that callers raise when a lookup fails. The functions are safe to call from several threads.
#pragma once

#include "KovaException.hpp"
#include "KovaNetExport.hpp"
#include "KovaString.hpp"
#include "KovaStringVector.hpp"

namespace KovaNet {

using KovaSupport::KovaString;
using KovaSupport::KovaStringVector;

/// Appends the dotted IPv4 addresses of host sName to addresses, in the resolver's order.
/// False when the name does not resolve: addresses is unchanged and sExcepMessage says why.
/// Does not throw (beyond std::bad_alloc); the lookup may ask the system's name services.
KVNET_API bool KovaNameToAddressImpl(const KovaString& sName, KovaStringVector& addresses,
                                     KovaString& sExcepMessage);

/// Puts the official host name of the dotted address sIPAddress into sName. False when the
/// address does not resolve: sName is unchanged and sExcepMessage says why. Does not throw
/// (beyond std::bad_alloc).
KVNET_API bool KovaAddressToNameImpl(const KovaString& sIPAddress, KovaString& sName,
                                     KovaString& sExcepMessage);

/// Raised by callers when a host name does not resolve: text
/// "KovaUnableToResolveNameException - " followed by the message, code 0.
class KVNET_API KovaUnableToResolveNameException : public KovaSupport::KovaException {
public:
    /// The text "KovaUnableToResolveNameException - " followed by sMessageName; code 0.
    explicit KovaUnableToResolveNameException(const KovaString& sMessageName);
    /// Releases the text.
    ~KovaUnableToResolveNameException() override;
};

/// Raised by callers when an address does not resolve: text
/// "KovaUnableToResolveAddressException - " followed by the message, code 0.
class KVNET_API KovaUnableToResolveAddressException : public KovaSupport::KovaException {
public:
    /// The text "KovaUnableToResolveAddressException - " followed by sMessageName; code 0.
    explicit KovaUnableToResolveAddressException(const KovaString& sMessageName);
    /// Releases the text.
    ~KovaUnableToResolveAddressException() override;
};

} // namespace KovaNet
