// KovaProxyDependent: not written yet.
