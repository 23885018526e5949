// KovaSSLServerSocket: not written yet.
