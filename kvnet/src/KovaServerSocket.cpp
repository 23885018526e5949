// KovaServerSocket: not written yet.
