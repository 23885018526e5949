// KovaPipeConnection: not written yet.
