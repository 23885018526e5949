// KovaSSLSocketConnection: not written yet.
