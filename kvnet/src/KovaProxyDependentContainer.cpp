// KovaProxyDependentContainer: not written yet.
