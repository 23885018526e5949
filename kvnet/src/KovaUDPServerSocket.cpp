// KovaUDPServerSocket: not written yet.
