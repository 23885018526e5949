// KovaSocketConnection: not written yet.
