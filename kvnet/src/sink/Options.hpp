// The callback sink's options checked and settled, the host its address names, and the
// record it keeps of itself for listings.
#pragma once

#include "platform/SinkRecord.hpp"
#include "sink/SinkOptionsState.hpp"

#include "KovaString.hpp"

namespace KovaNet {
namespace detail {

// What a sink's options settle: the transport, a chosen name or port, the addresses.
struct SinkSetup {
    bool bConfigured = false;
    KovaString sTransport; // empty: as the environment says
    bool bHasPipeName = false;
    KovaString sPipeName;
    int nPort = -1; // -1: from 5023 up
    KovaString sBindAddress;
    KovaString sAdvertisedHost;
};

// Checks the options (KovaException with EINVAL for a wrong one); the transport left open is
// settled as the environment would.
SinkSetup checkOptions(const SinkOptionsState& options);
// The host of the callback address: the advertised one, else the address listened on.
KovaString hostOf(const SinkSetup& setup, const KovaString& sIpAddr);
// Whether a dotted address is in 127.0.0.0/8.
bool isLoopback(const KovaString& sAddress);
// Writes the sink's record; a sink runs without one when the directory cannot take it.
void writeRecord(SinkRecordFile& record, const KovaString& sType, const KovaString& sAddress,
                 const KovaString& sBind, int nPort);

} // namespace detail
} // namespace KovaNet
