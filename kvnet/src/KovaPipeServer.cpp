// KovaPipeServer: not written yet.
