// KovaCertificate: not written yet.
