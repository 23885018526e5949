// KovaUDPSocketConnection: not written yet.
